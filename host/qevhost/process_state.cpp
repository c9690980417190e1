/*
 * Looks into /proc to tell which process a thread belongs to, and whether that process has given
 * up on the reads it has waiting. The second answer comes from a walk over the process's threads
 * that joins each one's state, flags and pending signals with the system call it waits in. No
 * state is kept here between looks: the caller passes in the calls seen last time and receives
 * those seen now, so a waiting io_destroy counts only from its second sighting.
 */
#include "host/qevhost/process_state.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qevhost {
namespace {

constexpr unsigned long kExitingFlag = 0x00000004;  // PF_EXITING

struct ThreadState {
    char state = 0;
    unsigned long flags = 0;
    unsigned long pending = 0;  // the thread's pending signals, the first 64
};

// /proc/<process>/task/<thread>/stat; false when it is gone.
bool ReadThreadState(const std::string& path, ThreadState* thread) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    char text[1024];
    size_t got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // The name in parentheses may hold anything, blanks and parentheses too: the fields
    // follow the last ')', one word each, from the state (the third field) on.
    char* field = std::strrchr(text, ')');
    if (!field)
        return false;
    // Field numbers count from 1, and the first word after the name is number 3. For "7 (a) b) S 1
    // ..." the last ')' is the one after b, so S is the state and the flags come six words later.
    constexpr int kState = 3, kFlags = 9, kPending = 31;
    int number = kState;
    char* rest = nullptr;
    for (char* word = strtok_r(field + 1, " \n", &rest); word;
         word = strtok_r(nullptr, " \n", &rest)) {
        if (number == kState)
            thread->state = word[0];
        else if (number == kFlags)
            thread->flags = std::strtoul(word, nullptr, 10);
        else if (number == kPending) {
            thread->pending = std::strtoul(word, nullptr, 10);
            return true;
        }
        ++number;
    }
    // A line that ends before field 31 counts as unreadable, even though the state and flags may
    // be filled in by then.
    return false;
}

// The system call the thread waits in, with its arguments, from
// /proc/<process>/task/<thread>/syscall; empty when it runs or cannot be read.
std::string CurrentCall(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return "";
    char line[512];
    const bool got = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    return got ? std::string(line) : "";
}

}  // namespace

pid_t ThreadGroupOf(pid_t thread) {
    FILE* file = std::fopen(("/proc/" + std::to_string(thread) + "/status").c_str(), "re");
    if (!file)
        return 0;
    char line[256];
    pid_t group = 0;
    while (std::fgets(line, sizeof(line), file)) {
        if (std::sscanf(line, "Tgid: %d", &group) == 1)
            break;
    }
    std::fclose(file);
    return group;
}

bool ProcessAbandonsReads(pid_t process, const DestroyCalls& before, DestroyCalls* now) {
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    // all_exiting starts out true, so any is needed to keep a process with no readable thread from
    // passing as exiting.
    bool any = false, all_exiting = true, unfinished = false, abandons = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string thread = tasks + "/" + entry->d_name;
        ThreadState state;
        if (!ReadThreadState(thread + "/stat", &state))
            continue;  // finished meanwhile
        any = true;
        if (!(state.flags & kExitingFlag))
            all_exiting = false;
        else if (state.state != 'Z' && state.state != 'X')
            unfinished = true;
        if (state.state == 'Z' || state.state == 'X')
            continue;
        // Signal n is bit n - 1: SIGKILL, 9, is tested as 1 << 8.
        if ((state.pending & (1UL << (SIGKILL - 1))) != 0)
            abandons = true;
        const std::string call = CurrentCall(thread + "/syscall");
        // A line that starts with a word instead of a number, such as "running", parses as 0 and
        // does not match.
        if (!call.empty() && std::strtol(call.c_str(), nullptr, 10) == SYS_io_destroy) {
            // The key holds the thread and the whole line with its arguments, so a destroy of
            // another context by the same thread is a new sighting.
            const std::string seen = std::string(entry->d_name) + " " + call;
            now->insert(seen);
            if (before.count(seen))
                abandons = true;
        }
    }
    closedir(dir);
    return abandons || (any && all_exiting && unfinished);
}

}  // namespace qevhost
