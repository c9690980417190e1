// The control folder as FUSE asks about it: its entries, one file for each control device, and
// their attributes, which follow the devices' access policy.
#include <cerrno>
#include <cstring>

#include "host/qevhost/control_server.h"

namespace qevhost {
namespace {

constexpr double kAttributeSeconds = 1.0;
// The file's size: a stream without end, as far as the kernel asks. It serves an asynchronous
// read (AIO) only inside the size, at whatever offset it is given, and a write with O_APPEND
// at the size, which must leave room below the largest file (each such write moves the size
// the kernel holds until it asks again). FIONREAD is answered by the kernel from the size
// alone, before qevhost sees it: its low 32 bits make that answer negative, no count of bytes,
// however much was appended meanwhile.
constexpr off_t kStreamSize = 0x3FFFFFFF80000000;

}  // namespace

bool ControlFileServer::Impl::FileMode(size_t entry, mode_t* mode) {
    for (const auto& device : machine.Devices()) {
        if (device.link == entries[entry].link) {
            *mode = S_IFREG | (device.open_to_users ? 0666 : 0600);
            return true;
        }
    }
    return false;
}

bool ControlFileServer::Impl::Attributes(fuse_ino_t ino, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_atim = st->st_mtim = st->st_ctim = start_time;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    if (ino < 2 || ino - 2 >= entries.size())
        return false;
    mode_t mode;
    if (!FileMode(ino - 2, &mode))
        return false;
    st->st_mode = mode;
    st->st_nlink = 1;
    st->st_size = kStreamSize;
    return true;
}

void ControlFileServer::Impl::OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl* self = Of(req);
    if (parent != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (size_t i = 0; i < self->entries.size(); ++i) {
        if (self->entries[i].name == name) {
            fuse_entry_param entry{};
            entry.ino = 2 + i;
            entry.attr_timeout = kAttributeSeconds;
            entry.entry_timeout = kAttributeSeconds;
            if (self->Attributes(entry.ino, &entry.attr)) {
                fuse_reply_entry(req, &entry);
                return;
            }
        }
    }
    fuse_reply_err(req, ENOENT);
}

void ControlFileServer::Impl::OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    if (!Of(req)->Attributes(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, kAttributeSeconds);
}

void ControlFileServer::Impl::OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int to_set,
                                        fuse_file_info*) {
    // The mode follows the device's access policy; only a truncation (an open with
    // O_TRUNC) is accepted, and it changes nothing.
    struct stat st;
    if (!Of(req)->Attributes(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const int allowed = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
                        FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
    if (to_set & ~allowed) {
        fuse_reply_err(req, EPERM);
        return;
    }
    fuse_reply_attr(req, &st, kAttributeSeconds);
}

void ControlFileServer::Impl::OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                                        fuse_file_info*) {
    Impl* self = Of(req);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", FUSE_ROOT_ID},
                                                             {"..", FUSE_ROOT_ID}};
    for (size_t i = 0; i < self->entries.size(); ++i)
        names.push_back({self->entries[i].name, 2 + i});
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = size_t(offset); i < names.size(); ++i) {
        struct stat st {};
        st.st_ino = names[i].second;
        st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                        names[i].first.c_str(), &st, off_t(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

}  // namespace qevhost
