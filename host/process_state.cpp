#include "host/process_state.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qevhost {
namespace {

constexpr unsigned long kExitingFlag = 0x00000004;  // PF_EXITING

// The state letter and flags of /proc/<process>/task/<thread>/stat; false when it is gone.
bool ThreadState(const std::string& path, char* state, unsigned long* flags) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    char text[1024];
    size_t got = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // The name in parentheses may hold anything, blanks and parentheses too: the fields
    // follow the last ')'.
    const char* end = std::strrchr(text, ')');
    if (!end)
        return false;
    // state ppid pgrp session tty_nr tpgid flags
    int ppid, pgrp, session, tty, tpgid;
    return std::sscanf(end + 1, " %c %d %d %d %d %d %lu", state, &ppid, &pgrp, &session, &tty,
                       &tpgid, flags) == 7;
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

bool ProcessExiting(pid_t process) {
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    bool any = false, all_exiting = true, unfinished = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char state;
        unsigned long flags;
        if (!ThreadState(tasks + "/" + entry->d_name + "/stat", &state, &flags))
            continue;  // finished meanwhile
        any = true;
        if (!(flags & kExitingFlag))
            all_exiting = false;
        else if (state != 'Z' && state != 'X')
            unfinished = true;
    }
    closedir(dir);
    return any && all_exiting && unfinished;
}

}  // namespace qevhost
