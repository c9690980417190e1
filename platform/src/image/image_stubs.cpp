#include "platform/src/image/image_stubs.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/src/image/image_thread.h"

namespace qev::image {

namespace {

// What the stubs name, for as long as the process lives, as the stubs do: held from a global so
// that it stays reachable, and never destroyed, for a thread may still call a stub at exit.
struct NamedSlot {
    ServiceSlot slot;
    std::string module;
    std::string name;
};
std::deque<NamedSlot>* const g_slots = new std::deque<NamedSlot>();

std::mutex g_stubs_mu;
std::map<std::tuple<void*, std::string, std::string>, void*> g_stubs;

}  // namespace

std::vector<void*> MakeBoundaryStubs(const std::vector<BoundaryRequest>& requests, size_t stub_size,
                                     StubWriter write) {
    std::lock_guard<std::mutex> lock(g_stubs_mu);
    std::vector<void*> stubs(requests.size(), nullptr);
    std::vector<size_t> fresh;
    for (size_t i = 0; i < requests.size(); ++i) {
        auto key = std::make_tuple(requests[i].routine, requests[i].module, requests[i].name);
        auto it = g_stubs.find(key);
        if (it != g_stubs.end()) {
            stubs[i] = it->second;
        } else {
            fresh.push_back(i);
        }
    }
    if (fresh.empty()) {
        return stubs;
    }
    // New stubs go on pages of their own, written once and then only executed: a page that
    // another thread runs is never made writable again.
    const size_t bytes = (fresh.size() * stub_size + kImagePage - 1) / kImagePage * kImagePage;
    void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        fprintf(stderr, "qev image: no page for boundary stubs (%s)\n", strerror(errno));
        abort();
    }
    uint8_t* at = static_cast<uint8_t*>(page);
    for (size_t i : fresh) {
        const BoundaryRequest& request = requests[i];
        NamedSlot& named = g_slots->emplace_back();
        named.module = request.module;
        named.name = request.name;
        named.slot.routine = request.routine;
        named.slot.module = named.module.c_str();
        named.slot.name = named.name.c_str();
        write(at, &named.slot, request);
        stubs[i] = at;
        g_stubs.emplace(std::make_tuple(request.routine, request.module, request.name), at);
        at += stub_size;
    }
    mprotect(page, bytes, PROT_READ | PROT_EXEC);
    return stubs;
}

void* BoundaryStub(void* routine, const std::string& module, const std::string& name,
                   CallConvention convention, uint16_t stack_bytes) {
    return BoundaryStubs({BoundaryRequest{routine, module, name, convention, stack_bytes}})[0];
}

}  // namespace qev::image
