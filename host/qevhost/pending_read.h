// One read(2) of a control file from the time FUSE hands it over until it is answered, as the
// read path and the reaper of abandoned reads share it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/include/qev_control.h"
#include "host/qevhost/open_file.h"

namespace qevhost {

struct PendingRead {
    uint64_t serial = 0;
    fuse_req_t req = nullptr;
    size_t size = 0;
    std::shared_ptr<OpenFile> file;
    std::mutex mutex;
    qev::RequestId id = 0;  // the machine's read, once issued
    bool interrupted = false;
    bool nonblocking = false;  // the file is O_NONBLOCK
    bool would_block = false;  // cancelled for it: it found no frame
    bool done = false;         // answered
    uint64_t owner = 0;        // the caller's lock owner
    pid_t thread = 0;          // the caller
    pid_t process = 0;         // its process
};

// The errno a machine request's completion is answered with.
inline int ErrnoOf(const qev::Completion& completion) {
    return completion.completed ? qev_status_to_errno(completion.status) : EIO;
}

}  // namespace qevhost
