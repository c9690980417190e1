// The control file server's insides, which the files beside it share: the folder's entries
// and attributes (control_folder.cpp), opens, releases and the hand-over of each file request to
// its OpenFile (control_opens.cpp), and the serving of the FUSE device, its lanes, the watcher of
// the stop signals and the reaper (control_serving.cpp). control_file.cpp mounts and unmounts.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/qevhost/control_file.h"
#include "host/qevhost/open_file.h"
#include "host/qevhost/request_lane.h"

namespace qevhost {

// Threads that serve opens and releases, so that an open can wait for a release being served.
constexpr unsigned kWaitingServers = 2;

struct Entry {
    std::string name;  // "{GUID}.qev"
    std::string link;  // "\\DosDevices\\Global\\{GUID}.qev"
};

// Every request's userdata is the server, as the context that its open files share.
struct ControlFileServer::Impl : FileContext {
    Impl(qev::Machine& m, FrameCapture* c, const uint8_t mac[6], QueueGate* g)
        : FileContext{m, c, {}, g} {
        std::memcpy(adapter_mac, mac, 6);
    }

    std::vector<Entry> entries;
    std::string dir;
    std::string mount_path;  // dir as the mount table shows it
    bool made_dir = false;
    fuse_session* session = nullptr;
    bool mounted = false;
    int mount_lock = -1;  // the folder's lock, held while the mount lives (see LockMountPoint)
    timespec start_time{};

    std::mutex files_mutex;  // the files and the counters below
    std::map<uint64_t, std::shared_ptr<OpenFile>> files;
    uint64_t next_file = 1;
    bool closing = false;
    uint64_t releases = 0;   // device closes served so far
    unsigned releasing = 0;  // releases being served now
    std::condition_variable released;

    // Serving (see Serve).
    RequestLane writes{1};                   // writes and control codes, in order
    RequestLane may_wait{kWaitingServers};   // opens and releases
    std::atomic<bool> receiver_done{false};  // the watcher's stop
    std::function<void()> quiet_write_before, quiet_write_done;
    bool page_cache_read = false;  // the receiving thread serves such a read (IsPageCacheRead)
    std::thread reaper;            // see Reap
    std::mutex reap_mutex;
    std::condition_variable reap_wake;
    bool reap_stop = false;

    static Impl* Of(fuse_req_t req) {
        return static_cast<Impl*>(static_cast<FileContext*>(fuse_req_userdata(req)));
    }

    // ----- Opens and releases (control_opens.cpp)
    std::shared_ptr<OpenFile> FindFile(uint64_t key);
    std::shared_ptr<OpenFile> TakeFile(uint64_t key);
    void Closed(const std::shared_ptr<OpenFile>& file, int error = EINTR);
    NTSTATUS OpenDevice(const std::string& link, qev::Identity who, ACCESS_MASK access,
                        qev::FileHandle* handle);
    static void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
    static void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

    // ----- A file's requests, handed to its OpenFile (control_opens.cpp)
    static void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi);
    static void OnWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t offset,
                        fuse_file_info* fi);
    static void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                        unsigned flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz);
    static void OnPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph);

    // ----- The folder (control_folder.cpp)
    bool FileMode(size_t entry, mode_t* mode);
    bool Attributes(fuse_ino_t ino, struct stat* st);
    static void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);
    static void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int to_set,
                          fuse_file_info*);
    static void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info*);

    // ----- Serving (control_serving.cpp)
    enum class Lane { Here, Writes, MayWait };
    static Lane LaneOf(const fuse_buf& buf);
    static bool IsPageCacheRead(const fuse_buf& buf);
    static bool IsWrite(const fuse_buf& buf);
    void Reap();
    void StopReaper();
    void Watch(pthread_t receiver);
    static bool NoneWaiting(int fd);
    void Serve();
    static void OnInit(void* userdata, fuse_conn_info* conn);
};

}  // namespace qevhost
