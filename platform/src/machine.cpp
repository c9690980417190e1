// The machine: boot and power-off, the verifier, pool inspection and the fault injector.
#include <cxxabi.h>
#include <dlfcn.h>

#include <strings.h>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/src/machine_impl.h"
#if QEV_IMAGE_HOST
#include "platform/src/image/image_call.h"
#include "platform/src/image/pe_image.h"
#endif

namespace qev {

// Keeps at most one machine alive per process and gives the rest of the platform a way to find it,
// report to it and make its services fail on request. The constructor prepares the fault state,
// publishes itself in g_machine and then starts the DPC dispatcher; the destructor works backwards
// and clears g_machine last. Reports from free code pass through ReportViolation to
// Machine::Violation, which aborts or stores the message under violations_mu. The fault injector's
// tests read atomic flags first and take the state's mutex only when a fault is armed.
std::atomic<Machine*> g_machine{nullptr};

void NoMachineBooted(const char* service) {
    fprintf(stderr, "qev platform: %s called with no machine booted\n", service);
    abort();
}

// Entry point for code that holds no machine. With none booted there is nowhere to record the
// finding, so the process ends instead of losing it.
void ReportViolation(const std::string& message) {
    Machine* machine = g_machine.load(std::memory_order_acquire);
    if (machine == nullptr) {
        fprintf(stderr, "qev verifier: %s (no machine booted)\n", message.c_str());
        abort();
    }
#if QEV_IMAGE_HOST
    // A service that a loaded image called: the report says where in the image.
    if (const uintptr_t caller = image::ImageCaller(); caller != 0) {
        machine->Violation(message + " (called from " + image::ImageAddressText(caller) + ")");
        return;
    }
#endif
    machine->Violation(message);
}

// Formats into a stack buffer first and allocates an exact buffer only when the text does not fit.
// A formatting error yields the bare format string rather than an empty report.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        return format;
    }
    if (size_t(length) < sizeof buffer) {
        return std::string(buffer, size_t(length));
    }
    // The extra byte holds the terminator vsnprintf writes: a length of 1500 needs 1501 bytes
    // here, and the resize below trims the text back to 1500.
    std::string text(size_t(length) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started afresh for the second
    // pass.
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(size_t(length));
    return text;
}

std::string PointerText(const void* pointer) {
    return Format("%p", pointer);
}

namespace {

// Hidden functions (the driver image exports only its entry point) have no dynamic symbol;
// addr2line names them from the debug information. Only reports come here, so the cost of a
// child process per new address is acceptable.
std::string LineOf(const char* image, size_t offset) {
    static std::mutex mu;
    static std::map<std::pair<std::string, size_t>, std::string> cache;
    // Held across the child process as well, so two threads asking for the same address start only
    // one addr2line.
    std::lock_guard<std::mutex> lock(mu);
    auto key = std::make_pair(std::string(image), offset);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    // Stays empty when no name is found, which SymbolText takes as its cue to print module and
    // offset alone.
    std::string text;
    // A return address points behind its call; the call's line is one byte before.
    std::string command = Format("addr2line -f -C -e '%s' 0x%zx 2>/dev/null", image,
                                 offset == 0 ? offset : offset - 1);
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char function[512] = {};
        char line[512] = {};
        // With -f the tool answers in two lines, the function name and then file:line; both are
        // needed before either is used.
        if (fgets(function, sizeof function, pipe) != nullptr &&
            fgets(line, sizeof line, pipe) != nullptr) {
            function[strcspn(function, "\n")] = '\0';
            line[strcspn(line, "\n")] = '\0';
            const char* file = strrchr(line, '/');
            if (strcmp(function, "??") != 0) {
                // A known function with an unknown line is still worth naming, so only the
                // location is dropped.
                text = strncmp(line, "??", 2) == 0
                           ? std::string(function)
                           : Format("%s at %s", function, file != nullptr ? file + 1 : line);
            }
        }
        pclose(pipe);
    }
    // Failures are cached too, as empty text, so an address that cannot be named costs one child
    // process and not one per report.
    cache.emplace(key, text);
    return text;
}

}  // namespace

// Tries the sources from most to least specific: the loaded Windows image, the dynamic symbol
// table, the debug information, and finally the raw pointer.
std::string SymbolText(void* address) {
#if QEV_IMAGE_HOST
    std::string in_image = image::ImageAddressText(reinterpret_cast<uintptr_t>(address));
    if (!in_image.empty()) {
        return in_image;
    }
#endif
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return PointerText(address);
    }
    const char* image = info.dli_fname != nullptr ? info.dli_fname : "?";
    // Only the base name is printed, while LineOf below still gets the full path, which addr2line
    // needs to open the file.
    if (const char* slash = strrchr(image, '/')) {
        image = slash + 1;
    }
    if (info.dli_sname == nullptr) {
        size_t offset = size_t(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase));
        std::string where = LineOf(info.dli_fname, offset);
        return where.empty() ? Format("%s+0x%zx", image, offset)
                             : Format("%s (%s+0x%zx)", where.c_str(), image, offset);
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that are not C++ mangled fail to demangle and are shown as they stand. The text is
    // copied here because the demangler's buffer is freed on the next line; free accepts null.
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    free(demangled);
    return Format("%s+0x%zx (%s)", name.c_str(),
                  size_t(static_cast<char*>(address) - static_cast<char*>(info.dli_saddr)), image);
}

// Reads the tag from its low byte up, which is the order its characters have in memory on a
// little-endian machine: 0x31766551 gives "Qev1". Bytes outside printable ASCII become '?', so the
// result always has four characters.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Names that differ only in case compare as equivalent, so a container ordered by this treats them
// as one key.
bool RegistryNameLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// ---------------------------------------------------------------------------------------------
// Fault injector

namespace {

template <class State>
State& StateOf(const std::shared_ptr<State>& state) {
    if (!state) {
        fprintf(stderr, "qev platform: fault injector used without a machine\n");
        abort();
    }
    return *state;
}

}  // namespace

// Counts from now: 1 fails the next allocation, 3 lets two pass (3, 2, 1) and fails the third, and
// 0 disarms. A new call replaces the countdown already running.
void FaultInjector::FailAllocation(uint64_t nth) {
    State& state = StateOf(state_);
    std::lock_guard<std::mutex> lock(state.mu);
    state.allocations_left = nth;
    state.allocation_armed.store(nth != 0);
}

// Unlike the countdown, a tag keeps failing on every allocation until the allocation faults are
// cleared.
void FaultInjector::FailAllocationsOfTag(ULONG tag) {
    State& state = StateOf(state_);
    std::lock_guard<std::mutex> lock(state.mu);
    state.tags.push_back(tag);
    state.any_tag.store(true);
}

void FaultInjector::ClearAllocationFaults() {
    State& state = StateOf(state_);
    std::lock_guard<std::mutex> lock(state.mu);
    state.allocations_left = 0;
    state.allocation_armed.store(false);
    state.tags.clear();
    state.any_tag.store(false);
}

void FaultInjector::FailNext(Service service, NTSTATUS status, unsigned nth) {
    State& state = StateOf(state_);
    int index = int(service);
    std::lock_guard<std::mutex> lock(state.mu);
    // The target is stored as an absolute call number: with 7 calls counted and nth 2, call 9
    // fails. Calls are counted only while the service is armed, so this still means the second
    // call from now after a quiet period. An nth of 0 is taken as 1.
    state.pending[index].push_back(
        State::Pending{state.calls[index] + (nth == 0 ? 1 : nth), status});
    // Set after the entry is queued and under the lock, so a caller that sees the flag and then
    // takes the lock finds the entry.
    state.armed[index].store(1);
}

void FaultInjector::FaultIndications(unsigned count) {
    StateOf(state_).indication_faults.store(count);
}

void FaultInjector::Clear() {
    State& state = StateOf(state_);
    // Must come before the lock below: it takes the same non-recursive mutex itself. The call
    // counters are left running, since FailNext works relative to them.
    ClearAllocationFaults();
    std::lock_guard<std::mutex> lock(state.mu);
    for (int index = 0; index < State::kServices; ++index) {
        state.pending[index].clear();
        state.armed[index].store(0);
    }
    state.indication_faults.store(0);
}

bool FaultInjector::ShouldFailAllocation(ULONG tag) {
    // An allocation that goes ahead is counted by the pool, under its processor's lock; only
    // the ones failed here are counted here.
    State& state = StateOf(state_);
    // Keeps ordinary allocations off the mutex. The flags are only a hint; the decision is made
    // again from the guarded fields below.
    if (!state.allocation_armed.load(std::memory_order_relaxed) &&
        !state.any_tag.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state.mu);
    // The countdown comes before the tags, so an allocation that fails for its tag still uses up
    // one step. Reaching zero disarms it, which makes this fault a single shot.
    if (state.allocations_left != 0 && --state.allocations_left == 0) {
        state.allocation_armed.store(false);
        state.failed_allocations.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    for (ULONG failing : state.tags) {
        if (failing == tag) {
            state.failed_allocations.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

namespace {

// The armed case, kept out of line so that the common one stays a load and a return.
template <class State>
[[gnu::noinline]] std::optional<NTSTATUS> ArmedFailure(State& state, int index) {
    std::lock_guard<std::mutex> lock(state.mu);
    // Counted before the search, so numbering starts at 1 and agrees with the targets FailNext
    // stores.
    uint64_t call = ++state.calls[index];
    auto& pending = state.pending[index];
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->at == call) {
            NTSTATUS status = it->status;
            pending.erase(it);
            // Dropping the flag with the last entry sends later calls back to the lock-free path
            // in ShouldFail.
            if (pending.empty()) {
                state.armed[index].store(0);
            }
            return status;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<NTSTATUS> FaultInjector::ShouldFail(Service service) {
    State& state = StateOf(state_);
    int index = int(service);
    if (state.armed[index].load(std::memory_order_acquire) == 0) [[likely]] {
        // The empty answer made whole in a register: returned as std::nullopt, it is a store of
        // its flag byte that the caller reads back as a word, which stalls the load.
        static_assert(sizeof(std::optional<NTSTATUS>) == sizeof(uint64_t) &&
                      std::is_trivially_copyable_v<std::optional<NTSTATUS>>);
        return std::bit_cast<std::optional<NTSTATUS>>(uint64_t(0));
    }
    return ArmedFailure(state, index);
}

bool FaultInjector::ShouldFaultIndication() {
    State& state = StateOf(state_);
    unsigned left = state.indication_faults.load();
    // A failed exchange reloads left, so racing threads cannot use the same unit twice: a count of
    // 3 makes exactly three calls return true.
    while (left > 0) {
        if (state.indication_faults.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

uint64_t FaultInjector::AllocationCount() const {
    const State& state = StateOf(state_);
    return state.failed_allocations.load(std::memory_order_relaxed) +
           (state.pool != nullptr ? state.pool->Allocations() : 0);
}

// ---------------------------------------------------------------------------------------------
// Machine

Machine::Impl::Impl(Machine* machine, MachineOptions machine_options)
    : self(machine), options(machine_options) {
    pool.record_stacks = options.record_allocation_stacks;
    slots = std::make_unique<RequestSlot[]>(kSlots);
}

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(this, options)) {
    // The fault state must be complete before the exchange below, because other threads can reach
    // this machine as soon as it is published.
    impl_->faults.state_ = std::make_shared<FaultInjector::State>();
    impl_->faults.state_->pool = &impl_->pool;
    // A borrowed pointer to the state that faults owns.
    impl_->fault_state = impl_->faults.state_.get();
    Machine* expected = nullptr;
    if (!g_machine.compare_exchange_strong(expected, this)) {
        fprintf(stderr, "qev platform: a second machine booted while one is running\n");
        abort();
    }
    // Started last, so that code run by the dispatcher already finds the machine through
    // g_machine.
    impl_->dpcs.Start(options.dpc_mode, options.processors);
}

// The order matters: dispatching stops before requests and memory are released, the image goes
// before the pool is emptied, and g_machine is cleared last so that reports made on the way still
// reach this machine.
Machine::~Machine() {
    Impl& m = *impl_;
    if (m.loaded) {
        Violation("the machine stopped with the driver still loaded");
    }
    m.dpcs.Stop();
    m.ReleaseRequests();
    {
        std::lock_guard<std::mutex> lock(m.adapters_mu);
        for (auto& [id, record] : m.adapters) {
            // Configurations are held by raw pointer, so those never closed have to be deleted by
            // hand.
            for (OpenConfiguration* configuration : record->open_configurations) {
                delete configuration;
            }
            record->open_configurations.clear();
        }
    }
    m.UnloadImage();
    m.pool.ReleaseAll();
    g_machine.store(nullptr, std::memory_order_release);
}

Machine& Machine::Current() {
    Machine* machine = g_machine.load(std::memory_order_acquire);
    if (machine == nullptr) {
        fprintf(stderr, "qev platform: no machine booted\n");
        abort();
    }
    return *machine;
}

Machine* Machine::CurrentOrNull() {
    return g_machine.load(std::memory_order_acquire);
}

const MachineOptions& Machine::options() const {
    return impl_->options;
}

void Machine::Violation(const std::string& message) {
    fprintf(stderr, "qev verifier: %s\n", message.c_str());
    // The message is printed before the abort, so it is not lost; only the other setting reaches
    // the stored list.
    if (impl_->options.on_violation == VerifierAction::Abort) {
        abort();
    }
    std::lock_guard<std::mutex> lock(impl_->violations_mu);
    impl_->violations.push_back(message);
}

std::vector<std::string> Machine::Violations() const {
    std::lock_guard<std::mutex> lock(impl_->violations_mu);
    return impl_->violations;
}

void Machine::ClearViolations() {
    std::lock_guard<std::mutex> lock(impl_->violations_mu);
    impl_->violations.clear();
}

std::vector<PoolTagStats> Machine::Pool() const {
    return impl_->pool.Stats();
}

PoolTagStats Machine::PoolOf(ULONG tag) const {
    return impl_->pool.StatsOf(tag);
}

int64_t Machine::LiveBlocks() const {
    return impl_->pool.LiveBlocks();
}

std::vector<std::string> Machine::LiveBlockReport() const {
    return impl_->pool.LiveReport();
}

FaultInjector& Machine::Faults() {
    return impl_->faults;
}

size_t Machine::RunQueuedDpcs() {
    // Only manual mode leaves running the queue to the caller; in other modes this does nothing
    // and reports zero run.
    if (impl_->options.dpc_mode != DpcMode::Manual) {
        return 0;
    }
    return impl_->dpcs.RunQueued();
}

size_t Machine::QueuedDpcs() const {
    return impl_->dpcs.Queued();
}

}  // namespace qev
