// The machine's own state, shared by the service implementations in platform/src.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ntifs.h>

#include "platform/machine.h"

namespace qev {

// The Windows C convention, which on x86-64 is the Windows x64 one, and an argument list in the
// form Windows passes it. A service calling a routine of the host's convention saves the
// registers that the host lets a routine change and Windows does not; on the common paths the
// services call only routines of this convention, which spares them that.
#if defined(__x86_64__)
#define QEV_WINDOWS_C __attribute__((ms_abi))
using WindowsVaList = __builtin_ms_va_list;
#define QEV_WINDOWS_VA_START __builtin_ms_va_start
#define QEV_WINDOWS_VA_END __builtin_ms_va_end
#else
#define QEV_WINDOWS_C
using WindowsVaList = va_list;
#define QEV_WINDOWS_VA_START va_start
#define QEV_WINDOWS_VA_END va_end
#endif

// ---------------------------------------------------------------------------------------------
// Access to the booted machine from the services.

// The calling thread's share of per-processor state (pool, request blocks, counters): threads
// are spread over the shares as they first ask.
constexpr unsigned kShards = 16;
// Read on every request and pool call: inline, with the static TLS model (the platform is
// linked into its programs, never loaded late).
// Constant-initialised, so that a read is one load, without the check for a first use.
extern thread_local constinit unsigned t_shard __attribute__((tls_model("initial-exec")));
unsigned AssignThreadShard();
inline unsigned ThreadShard() {
    unsigned shard = t_shard;
    return shard != ~0u ? shard : AssignThreadShard();
}

// A counter changed only under a lock and read without one: a plain load and store, no locked
// instruction. Returns the new value.
template <class T>
T AddLocked(std::atomic<T>& counter, std::type_identity_t<T> delta) {
    T value = counter.load(std::memory_order_relaxed) + delta;
    counter.store(value, std::memory_order_relaxed);
    return value;
}

// A lock for the platform's own short critical sections (a pool or request shard, a request's
// stripe): one exchange to take it and a store to give it back, where a pthread mutex costs two
// calls and two read-modify-writes. A waiter spins a little, then yields to the holder.
class SpinMutex {
  public:
    void lock() {
        if (!held_.exchange(true, std::memory_order_acquire)) [[likely]] {
            return;
        }
        LockContended();
    }
    bool try_lock() {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { held_.store(false, std::memory_order_release); }

  private:
    void LockContended();
    std::atomic<bool> held_{false};
};

// A reader-writer lock whose readers take only their own processor's share (one uncontended
// spin lock, no line passed between processors); a writer takes every share, in order.
class ShardedSharedMutex {
  public:
    void lock_shared() { shares_[ThreadShard()].mu.lock(); }
    // The share a reader on `shard` takes: for a caller that knows its shard already.
    SpinMutex& share(unsigned shard) { return shares_[shard].mu; }
    void unlock_shared() { shares_[ThreadShard()].mu.unlock(); }
    void lock() {
        for (Share& share : shares_) {
            share.mu.lock();
        }
    }
    void unlock() {
        for (Share& share : shares_) {
            share.mu.unlock();
        }
    }

  private:
    struct alignas(64) Share {
        SpinMutex mu;
    };
    Share shares_[kShards];
};

// The machine the services act on; prints what was called and aborts when none is booted.
// Every service asks first, so the look is inline.
extern std::atomic<Machine*> g_machine;
[[noreturn]] void QEV_WINDOWS_C NoMachineBooted(const char* service);
inline Machine::Impl& CurrentImpl(const char* service) {
    Machine* machine = g_machine.load(std::memory_order_acquire);
    if (machine == nullptr) [[unlikely]] {
        NoMachineBooted(service);
    }
    return machine->impl();
}

// The verifier: reports one violation of the booted machine.
void ReportViolation(const std::string& message);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string PointerText(const void* pointer);
// A counted Unicode string as text: characters above 0x7F become '?', as the ANSI conversion does.
std::string Narrow(PCUNICODE_STRING text);
// Where a code address lies: "Function+0x1c (image)", or the bare address.
std::string SymbolText(void* address);

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks (kernel_sync.cpp)

// The calling thread's IRQL and count of spin locks held, read inline by the services that
// check them.
extern thread_local constinit KIRQL t_irql __attribute__((tls_model("initial-exec")));
extern thread_local constinit int t_held_locks __attribute__((tls_model("initial-exec")));
inline KIRQL CurrentIrql() {
    return t_irql;
}
// Spin locks held by the calling thread, for the "held when the IRQL drops" check.
int HeldSpinLocks();
// The emulated processor that the calling thread is.
void SetCurrentProcessor(ULONG processor);
// Sets the calling thread's IRQL without the raise/lower checks (the machine entering a
// routine at a chosen level) and returns the previous one.
KIRQL SwapIrql(KIRQL level);
// True when the calling thread holds the I/O manager's cancel spin lock.
bool HoldsCancelSpinLock();
// Releases the cancel spin lock on behalf of a cancel routine that returned holding it.
void ForceReleaseCancelSpinLock(KIRQL restore);

// Runs a driver routine on the calling thread at `level`, then checks that it came back at
// that level with no spin lock held (reporting `what` otherwise) and restores the thread.
// Entered around every dispatch and handler call: inline, the reports out of line.
class DriverCallScope {
  public:
    DriverCallScope(KIRQL level, const char* what)
        : level_(level), saved_(t_irql), held_before_(t_held_locks), what_(what) {
        t_irql = level;
    }
    ~DriverCallScope() {
        if (t_held_locks != held_before_ || t_irql != level_) [[unlikely]] {
            ReportReturn();
        }
        t_irql = saved_;
    }
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

  private:
    // Reports a routine that came back holding spin locks or at another level, and puts the
    // thread's count of held locks right.
    void ReportReturn();
    KIRQL level_;
    KIRQL saved_;
    int held_before_;
    const char* what_;
};

// ---------------------------------------------------------------------------------------------
// Driver routines in a loaded image (image_driver.cpp): an x64 image on x86-64, an x86 image in
// the 32-bit build.

#if defined(__x86_64__) || defined(__i386__)
#define QEV_IMAGE_HOST 1
#else
#define QEV_IMAGE_HOST 0
#endif

// Where the loaded image lies ([low, low + span); an empty span while none is), looked at on
// every call into the driver: a routine inside it is called on the image's own stack, with its
// exception handling, and a linked driver's routine directly.
extern std::atomic<uintptr_t> g_image_low;
extern std::atomic<uintptr_t> g_image_span;
inline bool InDriverImage(const void* routine) {
    return reinterpret_cast<uintptr_t>(routine) - g_image_low.load(std::memory_order_relaxed) <
           g_image_span.load(std::memory_order_relaxed);
}
// What a call into the image that had to be abandoned (its report made) returns: failure, as
// STATUS_UNSUCCESSFUL and NDIS_STATUS_FAILURE both read it.
constexpr uint64_t kAbandonedImageCall = 0xC0000001;
uint64_t CallImageDriverRoutine(const void* routine, const uint64_t* arguments, size_t count);

template <class Argument>
inline uint64_t ImageWord(Argument argument) {
    if constexpr (std::is_pointer_v<Argument>) {
        return reinterpret_cast<uint64_t>(argument);
    } else {
        return static_cast<uint64_t>(argument);
    }
}

// Calls a driver routine (handler, dispatch, cancel, DPC, unload or shutdown routine, entry
// point) with the driver's own arguments, wherever the driver lies.
template <class Routine, class... Arguments>
inline auto CallDriver(Routine routine, Arguments... arguments) -> decltype(routine(arguments...)) {
#if QEV_IMAGE_HOST
    using Result = decltype(routine(arguments...));
    if (InDriverImage(reinterpret_cast<const void*>(routine))) [[unlikely]] {
        const uint64_t words[sizeof...(Arguments) + 1] = {ImageWord(arguments)..., 0};
        const uint64_t value = CallImageDriverRoutine(reinterpret_cast<const void*>(routine), words,
                                                      sizeof...(Arguments));
        if constexpr (std::is_void_v<Result>) {
            (void)value;
            return;
        } else {
            return static_cast<Result>(value);
        }
    }
#endif
    return routine(arguments...);
}

// ---------------------------------------------------------------------------------------------
// Pool (pool.cpp)

constexpr int kStackDepth = 6;

// What the pool keeps beside each block, just in front of it: the tag, size and allocation site
// for leak reports, the links of its processor's list of live blocks, and a state word that
// tells a live block from a freed one. A guard of known bytes follows the block.
struct alignas(16) PoolHeader {
    // The links come first: the rest, nearest the block, is poisoned while the block lives.
    PoolHeader* prev;
    PoolHeader* next;
    uint64_t magic;
    ULONG tag;
    uint32_t shard;  // whose list and counters the block is on
    size_t size;
    void* caller;
    int frame_count;
    int tag_slot;
    void* frames[kStackDepth];
    std::string* where;  // symbolized before the image that allocated it goes away
};

class PoolState {
  public:
    PoolState();
    ~PoolState();
    void* Allocate(size_t size, ULONG tag, void* caller, int skip_frames);
    // False when the free was refused (reported as a violation).
    bool Free(void* block, size_t size);
    std::vector<PoolTagStats> Stats() const;
    PoolTagStats StatsOf(ULONG tag) const;
    int64_t LiveBlocks() const;
    uint64_t Allocations() const;  // attempted since the machine booted, failed ones included
    std::vector<std::string> LiveReport() const;
    // Pins the allocation sites of live blocks to text while the code that made them is mapped.
    void SymbolizeLive();
    // Frees every block still live or held back; the machine is going away.
    void ReleaseAll();

    bool record_stacks = true;

  private:
    static constexpr int kTagSlots = 256;
    static constexpr size_t kRecentFrees = 64;
    static constexpr size_t kCached = 32;
    // Per processor: counters per tag slot, changed under the shard's lock and summed when
    // asked.
    struct TagCounters {
        std::atomic<int64_t> live_blocks{0};
        std::atomic<int64_t> live_bytes{0};
        std::atomic<int64_t> high_water{0};
        std::atomic<uint64_t> total{0};
    };
    struct alignas(64) Shard {
        mutable SpinMutex mu;
        PoolHeader* live = nullptr;  // this processor's live blocks
        int64_t live_count = 0;
        std::atomic<uint64_t> allocations{0};  // changed under the lock, read without it
        // Freed blocks are held a while, their bodies poisoned, so that a second free of one
        // is told apart from a free of memory the pool never gave out.
        PoolHeader* recent[kRecentFrees] = {};
        // Beside each: its size, and whether its site was pinned to text (then it goes back
        // to the heap), so that a block leaving the ring is placed without a look at its
        // header, long out of the cache.
        size_t recent_size[kRecentFrees] = {};
        bool recent_pinned[kRecentFrees] = {};
        size_t next_recent = 0;
        // Blocks past the freed ring, kept for the next allocation of their size rather than
        // given back to the heap (sanitizer builds give them back, for its own quarantine).
        PoolHeader* cached[kCached] = {};
        size_t cached_size[kCached] = {};  // each block's size, matched without its header
        size_t cached_count = 0;
        TagCounters counters[kTagSlots];
    };
    struct TagSlot {
        std::atomic<int> state{0};  // 0 free, 1 being claimed, 2 in use
        std::atomic<ULONG> tag{0};
    };

    int SlotFor(ULONG tag);
    int FindSlot(ULONG tag) const;
    static std::string Describe(const PoolHeader& header);
    PoolTagStats Sum(int slot, ULONG tag) const;

    TagSlot slots_[kTagSlots];
    std::unique_ptr<Shard[]> shards_;
    std::mutex held_mu_;
    std::vector<PoolHeader*>
        held_back_;  // blocks whose free was refused while a DPC in them was live
};

// Describes a queued or running DPC object inside [block, block + size), or "" (dpc.cpp).
std::string ActiveDpcIn(const void* block, size_t size);

// Platform tag of the counted strings that the conversions allocate for the driver.
constexpr ULONG kStringTag = Tag("Strg");

void* PlatformAllocate(size_t size, ULONG tag, void* caller);
void PlatformFree(void* block, size_t size);

// ---------------------------------------------------------------------------------------------
// DPCs (dpc.cpp)

class DpcEngine {
  public:
    ~DpcEngine();
    void Start(DpcMode mode, unsigned processors);
    void Stop();
    void Initialize(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
    BOOLEAN Insert(PKDPC dpc, PVOID argument1, PVOID argument2);
    BOOLEAN Remove(PKDPC dpc);
    // Manual mode: runs what is queued now. Threaded mode: waits until it has run.
    void Flush();
    size_t RunQueued();
    size_t Queued() const;
    std::string ActiveIn(const void* block, size_t size);
    bool AnyActive() const { return active_.load(std::memory_order_relaxed) != 0; }
    // Takes every queued DPC off the queue (their image is going away).
    std::vector<PKDPC> DropQueued();
    // The DPCs whose routines are running now.
    std::vector<PKDPC> Running() const;
    // Waits until no routine runs.
    void WaitIdle();

  private:
    struct Entry {
        PKDPC dpc;
        uint64_t sequence;
    };
    void Processor(unsigned index);
    void RunFront(std::unique_lock<std::mutex>& lock);

    DpcMode mode_ = DpcMode::Manual;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    std::deque<Entry> queue_;
    // With the sequence of the insertion that queued them, so that a flush waits only for
    // what was queued before it.
    std::vector<Entry> running_;
    uint64_t next_sequence_ = 1;
    std::atomic<int> active_{0};  // queued entries and running routines
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------------------------
// Faulting buffers (strings_and_memory.cpp)

// Copies that touch a registered range raise a platform fault.
void RegisterFaultingRange(const void* start, size_t length);
void UnregisterFaultingRange(const void* start);
bool TouchesFaultingRange(const void* start, size_t length);
// Raises a platform fault when the range touches a faulting buffer.
void CheckReadable(const void* start, size_t length, const char* what);

// The Windows C library's formatting (strings_and_memory.cpp). Formats as Windows' printf family
// does (a LONG is `l`, 64 bits are `ll` or `I64`, `I` is a pointer's width; a NULL %s prints
// "(null)") and appends to `out`; false for a format it does not know (%n among them), with
// `out` then undefined.
bool FormatWindows(std::string* out, const char* format, WindowsVaList* args);
// _vsnprintf: at most `count` characters; a NUL behind them when they fit with room to spare;
// the count of characters, or -1 when the text is longer than `count` or the format is unknown.
int QEV_WINDOWS_C WindowsVsnprintf(char* buffer, size_t count, const char* format,
                                   WindowsVaList args);

// MDLs that cannot be mapped (mdl_and_packet.cpp).
void RegisterUnmappable(PMDL mdl);
void UnregisterUnmappable(PMDL mdl);
// Fills an MDL that describes `length` bytes at `data`.
void DescribeBuffer(PMDL mdl, void* data, ULONG length, USHORT flags);

}  // namespace qev

// The injector's state, defined here so that the machine can reset it.
struct qev::FaultInjector::State {
    static constexpr int kServices = int(Service::MapLockedPages) + 1;
    struct Pending {
        uint64_t at;
        NTSTATUS status;
    };
    // Allocations attempted: those that went ahead are counted by the pool, per processor.
    const qev::PoolState* pool = nullptr;
    std::atomic<uint64_t> failed_allocations{0};
    // Nothing is armed on the common path: then a service counts nothing and takes no lock.
    std::atomic<bool> allocation_armed{false};  // an nth allocation is to fail
    std::atomic<bool> any_tag{false};
    std::atomic<unsigned> indication_faults{0};
    std::atomic<int> armed[kServices] = {};
    std::mutex mu;
    uint64_t allocations_left = 0;  // while armed: the failing one's place from here
    std::vector<ULONG> tags;
    // Calls are counted only while a failure of the service is armed: "the nth from now".
    uint64_t calls[kServices] = {};
    std::vector<Pending> pending[kServices];
};

namespace qev {

// ---------------------------------------------------------------------------------------------
// Security (security.cpp)

struct AllowedAce {
    std::vector<uint8_t> sid;
    ACCESS_MASK mask;
};
// A device's DACL; no DACL at all lets everyone do everything.
struct DeviceSecurity {
    bool has_dacl = true;
    std::vector<AllowedAce> aces;
};
ACCESS_MASK MapGenericAccess(ACCESS_MASK access);
ACCESS_MASK AllowedAccess(const DeviceSecurity& security, Identity who);
DeviceSecurity DefaultDeviceSecurity();
// Copies the DACL of an absolute security descriptor; an error status when it is malformed.
NTSTATUS DaclOf(PSECURITY_DESCRIPTOR descriptor, DeviceSecurity* security);

// ---------------------------------------------------------------------------------------------
// The I/O manager (io_manager.cpp)

struct Device {
    std::string name;
    std::string link;
    PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    DEVICE_OBJECT object{};
    DeviceSecurity security;
    std::atomic<bool> registered{true};  // read by requests without the I/O lock
};

// An open file of a device. Requests issued on it and not yet completed hold it, as the
// handle does; IRP_MJ_CLOSE goes out when the last of them lets go (after IRP_MJ_CLEANUP).
struct OpenFile {
    std::shared_ptr<Device> device;
    Identity who = Identity::Kernel;
    ACCESS_MASK granted = 0;
    FileHandle handle = 0;
    FILE_OBJECT file{};
    // While the handle is open, a request is counted on the share of the processor that issues
    // or completes it, under that share of the handle lock, so that processors issuing requests
    // on one file do not pass one counter's line between them. Closing the handle folds the
    // shares into `references` (under the whole lock); from then on requests count there, and
    // the last one to let go sends the close.
    struct alignas(64) RequestShare {
        int64_t count = 0;  // issued minus completed on this share; may be negative
    };
    RequestShare request_shares[kShards];
    bool counted_in_shares = true;       // guarded by Impl::handles_mu
    std::atomic<int64_t> references{1};  // the handle's own, then the requests still out
};

constexpr uint32_t kBlockIssued = 0x49737364;     // handed to the driver, not yet completed
constexpr uint32_t kBlockCompleted = 0x446F6E65;  // completed; the issuer may still read it
constexpr uint32_t kBlockOrphaned = 0x4F727068;   // its driver went away before completing it
constexpr uint32_t kBlockFree = 0x46726565;       // in quarantine or on a free list

// One request: the IRP the driver sees, with its one stack location and MDL, followed by the
// I/O manager's own state of the request. Blocks are pooled; while a block waits in
// quarantine its driver-visible part and its buffer are poisoned. The state is guarded by the
// stripe lock of the request's id.
struct alignas(16) RequestDriverPart {
    IRP irp;
    IO_STACK_LOCATION stack;
    MDL mdl;
};
struct RequestBlock : RequestDriverPart {
    uint32_t state = kBlockFree;
    RequestId id = 0;
    UCHAR major = 0;
    Device* device = nullptr;  // devices live as long as the machine (retired ones too)
    OpenFile* file = nullptr;  // held by the request while `counted`
    Completion record;         // its data is unused: the bytes live in `transfer`
    std::function<void(const Completion&)> done;
    uint8_t* transfer = nullptr;  // the caller's buffer (read or write data, or system buffer)
    size_t transfer_capacity = 0;
    size_t transfer_length = 0;
    Bytes input;  // device control input when the method is not buffered
    Bytes data;   // the returned bytes handed out (kept for reuse with the block)
    ULONG output_length = 0;
    int references = 0;  // the driver's (until completion), the issuer's, cancels and waiters
    int waiters = 0;
    int cancels = 0;       // cancels under way, which still use the IRP
    bool counted = false;  // holds a reference on its file
    bool returns_data = false;
    bool async = false;      // its issuer returned at once; the record is kept for look-ups
    bool keep_data = false;  // the kept record holds the returned bytes (no callback took them)
    bool faulting = false;
    bool unmappable = false;
    bool dispatch_returned = false;
    bool gave_up = false;  // dispatch returned without completing or pending it
    bool pending_at_completion = false;
};

// Where a request is found by its id: the latest request whose id falls on the slot, while it
// is live or, for an asynchronous one, by its kept record once completed.
struct alignas(64) RequestSlot {
    RequestId id = 0;
    RequestBlock* live = nullptr;  // issued and not completed (or orphaned)
    bool kept = false;
    Completion record;
};

struct alignas(64) RequestStripe {
    SpinMutex mu;
    // Requests of the stripe that left the driver's hands (completed or orphaned), changed
    // under the lock that the completion holds anyway and read without it.
    std::atomic<int64_t> completed{0};
    std::condition_variable_any cv;  // waited on only by issuers that wait for a completion
};

// A processor's share of the request blocks: its quarantine and its free blocks, and its count
// of requests issued.
struct alignas(64) RequestShard {
    static constexpr size_t kQuarantine = 256;
    static constexpr size_t kFree = 256;
    // Guarded by the processor's share of the handle lock (Impl::ShardLock).
    RequestBlock* quarantine[kQuarantine] = {};
    size_t quarantine_next = 0;
    size_t quarantine_count = 0;
    RequestBlock* free[kFree] = {};
    size_t free_count = 0;
    // The buffers of recycled requests, taken again last in, first out while still in the
    // cache; the blocks themselves wait in quarantine.
    struct Spare {
        uint8_t* transfer = nullptr;
        size_t capacity = 0;
        Bytes data;
    };
    static constexpr size_t kSpares = 32;
    Spare spares[kSpares];
    size_t spare_count = 0;
    // Requests issued on this processor, changed under its lock and read without it; less
    // those the stripes saw leave, they are the requests in the driver's hands.
    std::atomic<int64_t> issued{0};
    // Ids are taken from the machine's counter a batch at a time, so that processors issuing
    // requests do not pass one counter's line between them for every request.
    RequestId next_id = 0;
    RequestId batch_end = 0;
};

// ---------------------------------------------------------------------------------------------
// NDIS (ndis_library.cpp, machine_driver.cpp)

// The handlers that NDIS calls, taken out of the miniport's characteristics when it registers.
struct MiniportHandlers {
    W_HALT_HANDLER HaltHandler = nullptr;
    W_INITIALIZE_HANDLER InitializeHandler = nullptr;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler = nullptr;
    W_RESET_HANDLER ResetHandler = nullptr;
    W_SEND_HANDLER SendHandler = nullptr;
    W_SET_INFORMATION_HANDLER SetInformationHandler = nullptr;
    W_TRANSFER_DATA_HANDLER TransferDataHandler = nullptr;
    W_SEND_PACKETS_HANDLER SendPacketsHandler = nullptr;
};

struct Wrapper {
    PDRIVER_OBJECT driver = nullptr;
    bool terminated = false;
    bool miniport = false;
    MiniportHandlers characteristics{};
    PDRIVER_UNLOAD unload = nullptr;
};

struct AdapterRecord;

constexpr uint32_t kAdapterMagic = 0x41647074;
constexpr uint32_t kConfigContextMagic = 0x43666743;

// What MiniportAdapterHandle points at: NDIS's miniport block, whose handlers the indications
// call, followed by the platform's own part.
struct AdapterBlock {
    NDIS_MINIPORT_BLOCK ndis;
    uint32_t magic;
    AdapterRecord* record;
};
static_assert(offsetof(AdapterBlock, ndis.MiniportName) == NDIS50_MINIPORT_BLOCK_NAME_OFFSET,
              "the adapter name lies behind four pointer-sized fields");

struct ConfigContext {
    uint32_t magic;
    AdapterRecord* record;
};

struct ParameterStorage {
    NDIS_CONFIGURATION_PARAMETER parameter{};
    std::u16string text;
    Bytes binary;
};

struct OpenConfiguration {
    AdapterRecord* record = nullptr;
    std::vector<std::unique_ptr<ParameterStorage>> parameters;
};

// Fills in a new adapter's block: its name, the indication handlers and the platform's part.
void InitializeMiniportBlock(AdapterRecord* record);
// Gives the block the indication handlers for the driver loaded: the services themselves for a
// linked driver, their boundary stubs for an image, which calls them through the block's
// pointers (a fault raised inside an indication then lands in the image's own guard).
void SetIndicationHandlers(AdapterRecord* record, bool through_boundaries);
// The boundary stub of an emulation routine that an image calls through a pointer.
// On x86 the stub pops `stack_bytes` of stdcall arguments.
void* ImageBoundary(void* routine, const char* module, const char* name, uint16_t stack_bytes);

struct AdapterRecord {
    AdapterId id = 0;
    std::string name;
    std::u16string wide_name;
    Registry registry;
    AdapterBlock block{};
    ConfigContext config_context{};
    // Guarded by Impl::adapters_mu.
    NDIS_HANDLE context = nullptr;
    ULONG attribute_flags = 0;
    UINT check_for_hang_seconds = 0;
    NDIS_INTERFACE_TYPE interface_type = NdisInterfaceInternal;
    ADAPTER_SHUTDOWN_HANDLER shutdown_handler = nullptr;
    PVOID shutdown_context = nullptr;
    bool shutdown_registered = false;
    bool started = false;
    bool halted = false;
    bool shut_down = false;
    bool halting = false;
    // Handler calls under way, counted on the caller's share so that processors sending at once
    // do not pass one counter between them; a halt sums the shares.
    struct alignas(64) CallCount {
        std::atomic<int> value{0};
    };
    CallCount calls_in_progress[kShards];
    int CallsInProgress() const {
        int sum = 0;
        for (const CallCount& count : calls_in_progress) {
            sum += count.value.load(std::memory_order_seq_cst);
        }
        return sum;
    }
    // Handlers may be called: started, not halting, halted or shut down, the driver loaded.
    std::atomic<bool> accepting{false};
    std::vector<OpenConfiguration*> open_configurations;
    // Guarded by Impl::indications_mu. Only the latest indications are kept (see KeepBounded),
    // so that a machine nobody asks stays as fast at its millionth as at its first.
    std::vector<ReceivedFrame> received;
    std::vector<StatusIndication> statuses;
    size_t received_uncompleted = 0;  // the latest entries not yet followed by a complete
    size_t statuses_uncompleted = 0;
};

// The bound protocol's record of indications holds at most the latest kKeptIndications (and
// up to as many more before the oldest are dropped at once); a complete marks only the entries
// since the last one.
constexpr size_t kKeptIndications = 4096;
template <class Entry>
void KeepBounded(std::vector<Entry>& entries, size_t& uncompleted, Entry entry) {
    if (entries.size() >= 2 * kKeptIndications) {
        entries.erase(entries.begin(), entries.begin() + kKeptIndications);
    }
    entries.push_back(std::move(entry));
    uncompleted = std::min(uncompleted + 1, entries.size());
}
template <class Entry>
void MarkCompleted(std::vector<Entry>& entries, size_t& uncompleted) {
    for (size_t i = entries.size() - std::min(uncompleted, entries.size()); i < entries.size();
         ++i) {
        entries[i].completed = true;
    }
    uncompleted = 0;
}

// ---------------------------------------------------------------------------------------------
// The machine

struct Machine::Impl {
    explicit Impl(Machine* machine, MachineOptions options);

    Machine* self;
    MachineOptions options;
    FaultInjector faults;
    // The injector's state, looked at inline by every allocation: with no allocation failure
    // armed, the pool asks the injector nothing.
    FaultInjector::State* fault_state = nullptr;
    bool AllocationMayFail() const {
        return fault_state->allocation_armed.load(std::memory_order_relaxed) ||
               fault_state->any_tag.load(std::memory_order_relaxed);
    }
    // The same for a service on a path every frame takes: unarmed, the injector counts nothing.
    bool ServiceMayFail(Service service) const {
        return fault_state->armed[int(service)].load(std::memory_order_acquire) != 0;
    }

    mutable std::mutex violations_mu;
    std::vector<std::string> violations;

    PoolState pool;
    DpcEngine dpcs;

    // ----- I/O manager
    mutable std::mutex io_mu;                      // devices, files being closed, the close worker
    std::vector<std::shared_ptr<Device>> devices;  // registered
    std::vector<std::shared_ptr<Device>> retired;  // deregistered; objects stay valid
    // Taken shared by every request on a handle and by its completion; each share is also
    // its processor's request shard lock (ShardLock).
    mutable ShardedSharedMutex handles_mu;
    std::map<FileHandle, std::shared_ptr<OpenFile>> handles;  // open
    // The first handles' files, found by a request without a walk of the map; guarded by
    // handles_mu as the map is.
    static constexpr FileHandle kFastHandles = 256;
    OpenFile* fast_handles[kFastHandles] = {};
    OpenFile* OpenFileLocked(FileHandle handle) const {
        if (handle < kFastHandles) {
            return fast_handles[handle];
        }
        auto it = handles.find(handle);
        return it == handles.end() ? nullptr : it->second.get();
    }
    std::map<FileHandle, std::shared_ptr<OpenFile>> closing;  // cleaned up, close to follow
    // Files that a caller holds references to (Machine::ReferenceFile), each with the count of
    // its references; guarded by io_mu.
    struct FileReference {
        std::shared_ptr<OpenFile> file;
        int count = 0;
        bool reported = false;  // named at an unload already
    };
    std::map<FileHandle, FileReference> referenced_files;
    std::atomic<FileHandle> next_handle{1};
    std::deque<std::shared_ptr<OpenFile>> close_queue;
    std::condition_variable close_cv;
    std::thread close_worker;
    bool close_stop = false;
    int closes_in_progress = 0;

    static constexpr size_t kSlots = size_t(1) << 14;
    static constexpr size_t kStripes = 64;
    std::unique_ptr<RequestSlot[]> slots;
    RequestStripe stripes[kStripes];
    RequestShard shards[kShards];
    std::atomic<RequestId> next_request{kIdBatch};  // ids below the first batch are never used

    // Ids are handed to a processor a batch at a time. Consecutive ids fall on different
    // stripes, and each slot has lines of its own, so that a request completed on another
    // processor (a frame handed to the oldest read, issued elsewhere) shares neither its stripe
    // lock nor a line of its slot with the next request its issuer makes.
    static constexpr RequestId kIdBatch = 64;
    static_assert(kSlots % kStripes == 0);
    RequestStripe& StripeOf(RequestId id) { return stripes[id % kStripes]; }
    RequestSlot& SlotOf(RequestId id) { return slots[id % kSlots]; }
    // The stripe that guards the slot at `index` of the ring.
    RequestStripe& StripeOfSlot(size_t index) { return stripes[index % kStripes]; }

    // A processor's request shard is guarded by its share of the handle lock: a request on a
    // handle is looked up, counted on its file and given a block in one hold, and its
    // completion recycles the block and lets go of the file in another.
    SpinMutex& ShardLock(unsigned index) { return handles_mu.share(index); }
    // Takes a block for a request on `file` and gives it an id and a slot; the issuer's and
    // the driver's references are held.
    RequestBlock* NewRequest(OpenFile* file, UCHAR major, bool counted);
    // The same for a request on an open handle, counted on its file; an error status when the
    // handle cannot take one that needs `needed`.
    NTSTATUS Issue(FileHandle handle, ACCESS_MASK needed, UCHAR major, RequestBlock** block,
                   KPROCESSOR_MODE* mode);
    // The same for a closed handle whose file is still referenced.
    NTSTATUS IssueOnReferencedFile(FileHandle handle, ACCESS_MASK needed, UCHAR major,
                                   RequestBlock** block, KPROCESSOR_MODE* mode);
    // Under the shard lock: the next id, a free block and a spare buffer, if there are.
    void TakeBlockLocked(RequestShard& shard, RequestBlock** block, RequestShard::Spare* spare,
                         RequestId* id);
    // Makes the block (a new one when none was free) the request's and gives it its slot.
    RequestBlock* StartRequest(RequestBlock* block, RequestShard::Spare& spare, RequestId id,
                               unsigned index, OpenFile* file, UCHAR major, bool counted);
    // The next id of the calling processor's batch; call with the shard's lock held.
    RequestId TakeIdLocked(RequestShard& shard);
    // A request refused by the I/O manager itself: the driver never sees it.
    Completion Refuse(NTSTATUS status, std::function<void(const Completion&)> done);
    void Dispatch(RequestBlock* block);
    Completion Wait(RequestBlock* block, std::optional<std::chrono::milliseconds> timeout);
    void CompleteRequest(PIRP irp, CCHAR boost);
    // Drops one reference; the last one sends the block to quarantine. Call with the stripe
    // lock held; returns whether the block went.
    bool DropLocked(RequestBlock* block);
    // Sends a block to quarantine. With `release`, the request lets go of its file in the
    // same hold; true when that is still to be done (the file's handle is closed: see
    // FileRequestDoneSlow).
    bool Recycle(RequestBlock* block, OpenFile* release = nullptr);
    void FileRequestDone(OpenFile* file);
    // Under the shard's lock: the request lets go of its file on the shard's count; false when
    // the file's handle is closed and FileRequestDoneSlow is to do it.
    bool FileShareDoneLocked(OpenFile* file, unsigned shard);
    // A request lets go of a file whose handle is closed; the last one queues its close.
    void FileRequestDoneSlow(OpenFile* file);
    NTSTATUS SendClose(const std::shared_ptr<OpenFile>& file);
    void CloseWorker();
    // Waits until no deferred close is queued or under way.
    void DrainCloses();
    void StopCloses();
    NTSTATUS OpenDevice(const std::string& name, Identity who, ACCESS_MASK access,
                        FileHandle* handle);
    NTSTATUS CloseHandle(FileHandle handle);
    NTSTATUS SetHandleSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor);
    std::shared_ptr<Device> FindDeviceLocked(const std::string& name) const;
    // Reports requests that the driver never completed and forgets them.
    void OrphanPendingRequests();
    void ReleaseRequests();

    // ----- NDIS and the driver
    std::unique_ptr<DRIVER_OBJECT> driver_object;
    std::vector<std::unique_ptr<DRIVER_OBJECT>> old_driver_objects;
    std::u16string registry_path_text;
    UNICODE_STRING registry_path{};
    std::u16string driver_name_text;
    UNICODE_STRING driver_name{};
    void* image = nullptr;  // a shared object's handle
    // A loaded Windows image of the host's machine (an image::PeImage, held type-erased so that
    // this header needs none of the loader's), for as long as its driver is loaded.
    std::shared_ptr<void> driver_image;
    // Loads the Windows image at `path`, binds it to the emulation's exports and calls its entry
    // point; on a refusal *error says why.
    NTSTATUS LoadImage(const std::string& path, const std::string& map_path, std::string* error);
    // Loads the driver in a file, a shared object or a Windows image; on a refusal *error says why.
    NTSTATUS LoadFile(const std::string& path, const std::string& map_path, std::string* error);
    // Unmaps the image once nothing of its driver can run any more.
    void UnmapImage();
    // Unloads the driver's code, whichever kind it is.
    void UnloadImage();
    bool loaded = false;
    bool crashed = false;  // shut down on the crash path
    void DiscardAfterCrash();
    std::vector<std::unique_ptr<Wrapper>> wrappers;

    Wrapper* WrapperOf(NDIS_HANDLE handle);
    Wrapper* MiniportWrapper();
    NTSTATUS EnterDriver(DRIVER_INITIALIZE* entry);
    void CheckLeftovers(const char* when);

    mutable std::mutex adapters_mu;
    std::condition_variable adapters_cv;
    std::map<AdapterId, std::unique_ptr<AdapterRecord>> adapters;
    static constexpr AdapterId kFastRecords = 64;
    std::atomic<AdapterRecord*> fast_records[kFastRecords] = {};
    AdapterId next_adapter = 1;
    AdapterRecord* AdapterOf(NDIS_HANDLE handle, const char* service);
    // Records stay as long as the machine: the first ones are found without the lock, inline,
    // as every send asks.
    AdapterRecord* RecordOf(AdapterId id) const {
        if (id < kFastRecords) {
            AdapterRecord* record = fast_records[id].load(std::memory_order_acquire);
            if (record != nullptr) [[likely]] {
                return record;
            }
        }
        return RecordOfLocked(id);
    }
    // The look-up under the lock, for the records past the first ones (or not yet listed).
    AdapterRecord* RecordOfLocked(AdapterId id) const;
    // Counts a handler call in; false when the adapter takes no more calls.
    bool EnterHandler(AdapterRecord* record, NDIS_HANDLE* context);
    void LeaveHandler(AdapterRecord* record);

    mutable std::mutex indications_mu;
    std::shared_ptr<std::function<void(AdapterId, const uint8_t*, size_t)>> on_receive;
    std::shared_ptr<std::function<void(AdapterId, NDIS_STATUS)>> on_status;
};

// Whether any DPC is queued or running at all: a free need not look further when none is.
inline bool AnyDpcActive() {
    Machine* machine = g_machine.load(std::memory_order_acquire);
    return machine != nullptr && machine->impl().dpcs.AnyActive();
}

}  // namespace qev
