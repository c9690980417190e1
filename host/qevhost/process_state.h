// What /proc tells about a process that called into the control file.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace qevhost {

// The process (thread group) of a thread; 0 when the thread is gone.
pid_t ThreadGroupOf(pid_t thread);

// The io_destroy calls seen waiting, one word per thread and call.
using DestroyCalls = std::set<std::string>;

// True while nobody is left to take the frames of the reads the process has waiting, and its
// own calls wait for those reads to end. The kernel tells the file's server nothing of any of
// these: asynchronous reads are never interrupted, and io_destroy has no way to cancel them.
// - It is on its way out: every thread of it is exiting and one of them has not finished (a
//   process killed with AIO in flight waits there for it to complete).
// - It has been killed (SIGKILL pending) but cannot die yet: a thread of it waits, unkillably,
//   for such reads.
// - A thread of it destroys an AIO context, and io_destroy waits, unkillably, for every read
//   of that context to complete: the thread was seen in the same call at the look before
//   (`before`), a destroy with nothing in flight being over in moments. The calls seen now are
//   added to `now`.
// False for a live process, a zombie, or one that is gone.
bool ProcessAbandonsReads(pid_t process, const DestroyCalls& before, DestroyCalls* now);

}  // namespace qevhost
