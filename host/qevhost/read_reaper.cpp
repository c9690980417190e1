// The ends of reads that nobody takes any more: those a process still has waiting when it closes
// a descriptor, those a process left in flight when it was killed or destroyed its AIO context,
// and those of a process held in its exec.
#include <chrono>
#include <unordered_map>
#include <vector>

#include "host/qevhost/open_file.h"
#include "host/qevhost/pending_read.h"
#include "host/qevhost/process_state.h"

namespace qevhost {

void OpenFile::EndReadsOf(uint64_t owner) {
    std::vector<std::shared_ptr<PendingRead>> ending;
    {
        std::lock_guard<std::mutex> lock(context_.mutex);
        for (auto& [serial, weak] : context_.reads) {
            auto read = weak.lock();
            if (read && read->file.get() == this && read->owner == owner)
                ending.push_back(read);
        }
    }
    for (auto& read : ending)
        Cancel(read);
}

uint64_t OpenFile::ReapDead(FileContext& context, uint64_t before) {
    std::vector<std::shared_ptr<PendingRead>> old;
    uint64_t next;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        next = context.next_read;
        for (auto it = context.reads.begin(); it != context.reads.end() && it->first < before;
             ++it) {
            auto read = it->second.lock();
            if (read && read->process != 0)
                old.push_back(read);
        }
    }
    std::unordered_map<pid_t, bool> abandons;  // by process: each is looked at once a round
    DestroyCalls destroying;
    for (auto& read : old) {
        context.looking_since = std::chrono::steady_clock::now().time_since_epoch().count();
        context.looking_at = read->process;
        // A thread number taken since by another process would name the wrong one.
        const pid_t now = ThreadGroupOf(read->thread);
        bool ending = false;
        if (now == 0 || now == read->process) {
            auto known = abandons.find(read->process);
            if (known == abandons.end())
                known =
                    abandons
                        .emplace(read->process, ProcessAbandonsReads(
                                                    read->process, context.destroying, &destroying))
                        .first;
            ending = known->second;
        }
        context.looking_at = 0;
        if (ending)
            read->file->Cancel(read);
    }
    context.destroying.swap(destroying);
    return next;
}

void OpenFile::EndReadsOfStuck(FileContext& context, std::chrono::nanoseconds limit) {
    const pid_t process = context.looking_at.load();
    if (process == 0)
        return;
    const std::chrono::steady_clock::time_point since(
        std::chrono::steady_clock::duration(context.looking_since.load()));
    if (std::chrono::steady_clock::now() - since < limit || process != context.looking_at.load())
        return;
    std::vector<std::shared_ptr<PendingRead>> ending;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        for (auto& [serial, weak] : context.reads) {
            auto read = weak.lock();
            if (read && read->process == process)
                ending.push_back(read);
        }
    }
    for (auto& read : ending)
        read->file->Cancel(read);
}

}  // namespace qevhost
