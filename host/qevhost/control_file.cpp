// The control folder's mount and the server's life: the files served, mounting and unmounting,
// running until a stop signal, closing every open file. The server's insides are in
// control_server.h.
#include "host/qevhost/control_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/qevhost/control_mount.h"
#include "host/qevhost/control_server.h"

namespace qevhost {
namespace {

constexpr char kLinkPrefix[] = "\\DosDevices\\Global\\";

}  // namespace

ControlFileServer::ControlFileServer(qev::Machine& machine, FrameCapture* capture,
                                     const uint8_t adapter_mac[6], QueueGate* gate)
    : impl_(std::make_unique<Impl>(machine, capture, adapter_mac, gate)) {
    clock_gettime(CLOCK_REALTIME, &impl_->start_time);
    for (const auto& device : machine.Devices()) {
        if (device.link.rfind(kLinkPrefix, 0) == 0) {
            impl_->entries.push_back({device.link.substr(sizeof(kLinkPrefix) - 1), device.link});
        }
    }
}

ControlFileServer::~ControlFileServer() {
    CloseAll();
    Unmount();
}

bool ControlFileServer::Mount(const std::string& dir, std::string* error) {
    const std::string prefix = "cannot mount the control folder " + dir + ": ";
    if (impl_->entries.empty()) {
        *error = prefix + "the adapter has no control device";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *error = prefix + "/dev/fuse: " + std::strerror(errno) +
                 (errno == ENOENT ? " (load the fuse module)" : " (run as root)");
        return false;
    }
    if (!PrepareMountPoint(dir, &impl_->made_dir, error))
        return false;
    impl_->dir = dir;
    impl_->mount_lock = LockMountPoint(dir, error);
    if (impl_->mount_lock < 0) {
        impl_->made_dir = false;  // the other qevhost mounts on it now
        Unmount();
        return false;
    }
    // Resolved now: once our server stops, nothing may look at the mounted folder again.
    impl_->mount_path = MountTablePath(dir);

    static fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = &Impl::OnInit;
        o.lookup = &Impl::OnLookup;
        o.getattr = &Impl::OnGetattr;
        o.setattr = &Impl::OnSetattr;
        o.readdir = &Impl::OnReaddir;
        o.open = &Impl::OnOpen;
        o.release = &Impl::OnRelease;
        o.flush = &Impl::OnFlush;
        o.read = &Impl::OnRead;
        o.write = &Impl::OnWrite;
        o.ioctl = &Impl::OnIoctl;
        o.poll = &Impl::OnPoll;
        return o;
    }();
    // Other users reach the files (allow_other); the kernel checks the file modes
    // (default_permissions), which follow the device's access policy. The source names this
    // process, so that another qevhost can say whose the folder is. Where it can be had, the
    // mount goes with the process however it ends (auto_unmount).
    std::string options = "allow_other,default_permissions,subtype=qev,fsname=" + OwnMountSource();
    if (AutoUnmountAvailable())
        options += ",auto_unmount";
    char arg0[] = "qevhost";
    char arg1[] = "-o";
    char* argv[] = {arg0, arg1, options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    impl_->session =
        fuse_session_new(&args, &ops, sizeof(ops), static_cast<FileContext*>(impl_.get()));
    fuse_opt_free_args(&args);
    if (impl_->session == nullptr) {
        *error = prefix + "cannot start a FUSE session";
        Unmount();
        return false;
    }
    if (fuse_session_mount(impl_->session, dir.c_str()) != 0) {
        *error = prefix + "the FUSE mount failed";
        Unmount();
        return false;
    }
    impl_->mounted = true;
    return true;
}

void ControlFileServer::OnQuietWrite(std::function<void()> before, std::function<void()> done) {
    impl_->quiet_write_before = std::move(before);
    impl_->quiet_write_done = std::move(done);
}

void ControlFileServer::Run() {
    if (impl_->session)
        impl_->Serve();
}

void ControlFileServer::CloseAll() {
    std::vector<std::shared_ptr<OpenFile>> files;
    {
        std::lock_guard<std::mutex> lock(impl_->files_mutex);
        impl_->closing = true;
        for (auto& [key, file] : impl_->files)
            files.push_back(file);
        impl_->files.clear();
    }
    // The processes' calls end with ENODEV: the device is going away.
    for (auto& file : files)
        impl_->Closed(file, ENODEV);
    impl_->StopReaper();
}

std::optional<QueueDepth> ControlFileServer::Depth() {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(impl_->files_mutex);
        if (impl_->files.empty())
            return std::nullopt;
        file = impl_->files.begin()->second;  // one open at a time
    }
    return file->Depth();
}

void ControlFileServer::Unmount() {
    if (impl_->session) {
        if (impl_->mounted) {
            // Only our own mount: whatever else was mounted over it since is not ours to remove.
            if (IsOwnMount(impl_->mount_path))
                fuse_session_unmount(impl_->session);
            impl_->mounted = false;
        }
        fuse_session_destroy(impl_->session);
        impl_->session = nullptr;
    }
    if (impl_->made_dir) {
        rmdir(impl_->dir.c_str());
        impl_->made_dir = false;
    }
    if (impl_->mount_lock >= 0) {
        close(impl_->mount_lock);
        impl_->mount_lock = -1;
    }
}

std::vector<std::string> ControlFileServer::Paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : impl_->entries)
        paths.push_back(impl_->dir + "/" + entry.name);
    return paths;
}

}  // namespace qevhost
