// What /proc tells about a process that called into the control file.
#pragma once

#include <sys/types.h>

namespace qevhost {

// The process (thread group) of a thread; 0 when the thread is gone.
pid_t ThreadGroupOf(pid_t thread);

// True while the process is on its way out: every thread of it is exiting and one of them has
// not finished (a process killed with AIO in flight waits there for it to complete). False for
// a live process, a zombie, or one that is gone.
bool ProcessExiting(pid_t process);

}  // namespace qevhost
