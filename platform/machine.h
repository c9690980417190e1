// The machine surface: what tests, benchmarks, fuzzers and the Linux host drive.
//
// A Machine is one emulated computer running the kernel and NDIS services of platform/include.
// It boots with N emulated processors, loads a driver image, starts its adapters from registry
// values, plays the bound protocol (sends packets, issues OID requests, records what the adapter
// indicates) and the I/O manager (opens control devices by their link names and issues read,
// write, device-control, cancel and close requests on them). Its verifier checks what the real
// system would stop for, and its fault injector makes chosen services fail.
//
// One machine exists at a time in a process; the kernel services act on it.
#pragma once

#include <ndis.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

using Bytes = std::vector<uint8_t>;

// Pool tags are written as their four bytes in memory: Tag("QEVA").
constexpr ULONG Tag(const char (&text)[5]) {
    return ULONG(uint8_t(text[0])) | ULONG(uint8_t(text[1])) << 8 | ULONG(uint8_t(text[2])) << 16 |
           ULONG(uint8_t(text[3])) << 24;
}
std::string TagText(ULONG tag);

enum class DpcMode {
    Manual,    // queued DPCs run when the test calls RunQueuedDpcs (or a flush runs them)
    Threaded,  // queued DPCs run at DISPATCH_LEVEL on the emulated processors
};

enum class VerifierAction {
    Abort,   // print the violation and stop the process, as the real machine would
    Record,  // print it and keep it for Violations(); the offending call is made harmless
};

struct MachineOptions {
    unsigned processors = 2;
    DpcMode dpc_mode = DpcMode::Manual;
    // NdisMSleep(us) waits us * sleep_scale microseconds of real time.
    double sleep_scale = 0.001;
    VerifierAction on_violation = VerifierAction::Record;
    // Keep a short call stack with every pool block, for leak reports. Costs time per allocation.
    bool record_allocation_stacks = true;
};

// How the machine goes down: an orderly shutdown calls the shutdown handlers at PASSIVE_LEVEL;
// the crash path calls them at HIGH_LEVEL, where they may not sleep, wait, take a lock, allocate
// or free, and then nothing more of the driver runs (its unload routine included).
enum class ShutdownPath { Orderly, Crash };

// Who issues a request: an administrator, an ordinary user, or the kernel itself.
enum class Identity { Administrator, User, Kernel };

struct RegistryValue {
    enum class Type { Integer, String, Binary } type = Type::Integer;
    uint32_t integer = 0;
    std::string text;
    Bytes binary;

    static RegistryValue Integer(uint32_t value) { return {Type::Integer, value, {}, {}}; }
    static RegistryValue String(std::string value) {
        return {Type::String, 0, std::move(value), {}};
    }
    static RegistryValue Binary(Bytes value) { return {Type::Binary, 0, {}, std::move(value)}; }
};
// Value names compare without regard to case, as the registry's do.
struct RegistryNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Registry = std::map<std::string, RegistryValue, RegistryNameLess>;

using AdapterId = uint32_t;
using FileHandle = uint64_t;  // an open handle of a control device; 0 is never a handle
using RequestId = uint64_t;

// A packet handed to the send handler: its buffer chain, and optionally what a faulty caller
// could get wrong.
struct PacketSpec {
    std::vector<Bytes> buffers;
    std::optional<uint32_t> stated_length;  // the total length the packet claims, if not the sum
    int faulting_buffer = -1;               // reading this buffer raises a fault
    int unmappable_buffer = -1;             // mapping this buffer raises a fault

    static PacketSpec Frame(Bytes frame) { return PacketSpec{{std::move(frame)}, {}, -1, -1}; }
};

// A packet built once and sent many times (benchmarks): no allocation per send.
class Packet {
  public:
    explicit Packet(const PacketSpec& spec);
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    PNDIS_PACKET get() { return &packet_; }

  private:
    NDIS_PACKET packet_{};
    std::vector<MDL> mdls_;
    std::vector<Bytes> data_;
};

struct OidResult {
    NDIS_STATUS status = 0;
    ULONG bytes_written_or_read = 0;  // BytesWritten for a query, BytesRead for a set
    ULONG bytes_needed = 0;
    bool bytes_written_or_read_set = false;  // whether the handler wrote the word at all
    bool bytes_needed_set = false;
    Bytes data;  // a query's buffer after the call, as long as the buffer given
};

// What the bound protocol saw of one receive indication.
struct ReceivedFrame {
    AdapterId adapter = 0;
    Bytes header;     // HeaderBuffer, HeaderBufferSize bytes
    Bytes lookahead;  // LookaheadBuffer, LookaheadBufferSize bytes
    UINT packet_size = 0;
    bool completed = false;  // NdisMEthIndicateReceiveComplete followed
    Bytes Frame() const;     // header + lookahead
};

struct StatusIndication {
    AdapterId adapter = 0;
    NDIS_STATUS status = 0;
    bool completed = false;  // NdisMIndicateStatusComplete followed
};

// The completion record of one request, as its issuer got it back.
struct Completion {
    RequestId id = 0;
    bool completed = false;
    NTSTATUS status = 0;        // IoStatus.Status
    ULONG_PTR information = 0;  // IoStatus.Information
    CCHAR boost = 0;
    bool pending_returned = false;  // the dispatch routine returned STATUS_PENDING
    NTSTATUS dispatch_result = 0;   // what the dispatch routine returned
    // Completed before its dispatch routine returned (served at once). Unlike pending_returned,
    // a completion callback can rely on it: it is known when the request completes.
    bool during_dispatch = false;
    // False only for a look-up of a request whose record the machine no longer holds (never
    // issued, or its place taken by a later request); such a look-up is also a violation.
    bool known = true;
    Bytes data;  // for reads and device control: the returned bytes (information of them)
};

// How a request's buffer behaves.
struct BufferOptions {
    bool no_buffer = false;   // no MDL (direct I/O) or no system buffer (buffered)
    bool unmappable = false;  // the MDL cannot be mapped
    bool faulting = false;    // copies into or out of the buffer raise a fault
    // The buffer starts filled with 0xA5, so that the bytes the driver left untouched show.
    // Otherwise it holds whatever it held before, as a real caller's buffer is not cleared.
    bool poisoned = false;
};

// Where a file stands in its teardown.
enum class FileState {
    Unknown,       // no such handle was ever given out
    Open,          // its handle takes requests
    ClosePending,  // cleaned up; IRP_MJ_CLOSE waits for its outstanding requests
    Closed,        // IRP_MJ_CLOSE has been sent (or the handle never opened)
};

struct PoolTagStats {
    ULONG tag = 0;
    int64_t live_blocks = 0;
    int64_t live_bytes = 0;
    int64_t high_water_bytes = 0;
    uint64_t total_allocations = 0;
};

// Services that can be made to fail through Faults().FailNext.
enum class Service {
    RegisterMiniport,   // NdisMRegisterMiniport returns the given status
    OpenConfiguration,  // NdisOpenConfiguration
    RegisterDevice,     // NdisMRegisterDevice
    AnsiToUnicode,      // RtlAnsiStringToUnicodeString
    UnicodeToAnsi,      // RtlUnicodeStringToAnsiString
    CreateSecurityDescriptor,
    CreateAcl,
    AddAccessAllowedAce,
    SetDaclSecurityDescriptor,
    OpenFile,           // ZwOpenFile
    SetSecurityObject,  // ZwSetSecurityObject
    Close,              // ZwClose
    Format,             // RtlStringCbPrintfExA, or for an image the kernel's _vsnprintf (which
                        // the kernel headers' inline RtlStringCbPrintfExA calls): it returns -1
    MapLockedPages,     // MmMapLockedPagesSpecifyCache returns NULL
};

class FaultInjector {
  public:
    // The nth allocation from now (1 is the next one) fails; 0 cancels.
    void FailAllocation(uint64_t nth);
    // Every allocation of this tag fails until cleared.
    void FailAllocationsOfTag(ULONG tag);
    void ClearAllocationFaults();
    // The nth call of a service from now fails with the given status (for MapLockedPages the
    // status is ignored: the call returns NULL).
    void FailNext(Service service, NTSTATUS status = STATUS_UNSUCCESSFUL, unsigned nth = 1);
    // The next `count` receive or status indications raise a fault inside the call.
    void FaultIndications(unsigned count = 1);
    void Clear();

    // Used by the services.
    bool ShouldFailAllocation(ULONG tag);
    std::optional<NTSTATUS> ShouldFail(Service service);
    bool ShouldFaultIndication();
    uint64_t AllocationCount() const;  // allocations attempted since boot

  private:
    friend class Machine;
    struct State;
    std::shared_ptr<State> state_;
};

struct AdapterInfo {
    AdapterId id = 0;
    std::string instance_name;
    NDIS_HANDLE context = nullptr;  // what the driver gave NdisMSetAttributesEx
    ULONG attribute_flags = 0;
    UINT check_for_hang_seconds = 0;
    NDIS_INTERFACE_TYPE interface_type = NdisInterfaceInternal;
    bool shutdown_handler_registered = false;
    bool started = false;
    bool halted = false;
    bool shut_down = false;
};

struct DeviceInfo {
    std::string name;
    std::string link;
    ULONG flags = 0;
    bool open_to_users = false;              // an ordinary user may open it for reading and writing
    bool users_may_change_security = false;  // an ordinary user may rewrite its DACL
    PDEVICE_OBJECT object = nullptr;
};

class Machine {
  public:
    explicit Machine(MachineOptions options = {});
    // Stops the processors. Reports what is still allocated or pending as violations.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    static Machine& Current();  // aborts when no machine is booted
    static Machine* CurrentOrNull();
    const MachineOptions& options() const;

    // ----- Driver image
    // Loads a driver image and calls its entry point: a shared object that exports DriverEntry,
    // or a Windows x64 kernel image (a file that begins with the MZ signature, or a .sys), which
    // is mapped, bound to the emulation's exports and run on the small stack and with the
    // exception handling of a Windows x64 kernel (platform/src/image/). Every later call into
    // the driver's routines goes the same way. Names in reports of an image come from its link
    // map (`map_path`, or the .map file beside the image) or else its function table. A refused
    // file (unreadable, damaged, for another machine, importing what the emulation lacks) gives
    // a message that names the fault, in *error when given, else on stderr.
    NTSTATUS LoadDriver(const std::string& image_path, std::string* error = nullptr,
                        const std::string& map_path = {});
    // The same for a driver linked into the program.
    NTSTATUS LoadDriver(DRIVER_INITIALIZE* entry);
    // Calls the unload handler, then checks that nothing of the driver is left: pool blocks,
    // requests never completed, devices, DPCs. Each finding is a violation.
    void UnloadDriver();
    bool DriverLoaded() const;

    // ----- Adapters (the machine plays NDIS and the bound protocol)
    AdapterId AddAdapter(std::string instance_name, Registry registry);
    Registry& RegistryOf(AdapterId adapter);
    NDIS_STATUS StartAdapter(AdapterId adapter, std::vector<NDIS_MEDIUM> media = {NdisMedium802_3},
                             UINT* selected_medium = nullptr);
    // Waits for handler calls in progress, then calls the halt handler.
    void HaltAdapter(AdapterId adapter);
    // Calls the shutdown handler of every running adapter that registered one, as a machine
    // going down; nothing more is called for those adapters afterwards. After a crash the
    // control devices still take requests, so that a test can see what the driver left running;
    // UnloadDriver then calls nothing and discards what the driver still held.
    void Shutdown(ShutdownPath path = ShutdownPath::Orderly);
    AdapterInfo Adapter(AdapterId adapter) const;
    std::vector<AdapterId> Adapters() const;

    // Calls the send handler at the given IRQL from the calling thread. A halted or shut-down
    // adapter is not called: the result is NDIS_STATUS_FAILURE.
    NDIS_STATUS Send(AdapterId adapter, const PacketSpec& packet, KIRQL irql = PASSIVE_LEVEL);
    NDIS_STATUS Send(AdapterId adapter, Packet& packet, KIRQL irql = PASSIVE_LEVEL);
    OidResult QueryOid(AdapterId adapter, NDIS_OID oid, ULONG buffer_length);
    OidResult SetOid(AdapterId adapter, NDIS_OID oid, const Bytes& data);

    // What the bound protocol saw: the latest indications (at least the last 4096 of each kind;
    // older ones are dropped, so that a long run costs the same per indication). Handlers, when
    // set, are called from the indicating thread instead of recording (the Linux host writes
    // frames to its interface from there).
    std::vector<ReceivedFrame> Received(AdapterId adapter) const;
    std::vector<ReceivedFrame> TakeReceived(AdapterId adapter);
    std::vector<StatusIndication> StatusIndications(AdapterId adapter) const;
    void OnReceive(std::function<void(AdapterId, const uint8_t* frame, size_t length)> handler);
    void OnStatus(std::function<void(AdapterId, NDIS_STATUS)> handler);

    // ----- Control devices (the machine plays the I/O manager)
    // Opens by symbolic link name ("\DosDevices\Global\{...}.qev"). The access check against the
    // device's security runs first, then the device's dispatch routine sees IRP_MJ_CREATE.
    // On success *handle is set.
    NTSTATUS Open(const std::string& link_name, Identity who, FileHandle* handle,
                  ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
    // The last handle is gone, as on the real I/O manager: IRP_MJ_CLEANUP goes to the driver at
    // once, and IRP_MJ_CLOSE once every request issued on the file has completed. With nothing
    // outstanding (also when the cleanup completed the last of them) the close follows at once
    // and its status is returned; otherwise the cleanup's status is returned and the close is
    // sent, at PASSIVE_LEVEL from the machine's own worker, after the last completion. A device
    // with no IRP_MJ_CLEANUP routine is sent none (the cleanup counts as STATUS_SUCCESS). Either
    // way the handle takes no more requests, unless its file is referenced (ReferenceFile).
    NTSTATUS Close(FileHandle handle);
    // Takes a reference to the handle's file, as a thread does that is about to build a request
    // on it: on the real I/O manager such a request (an overlapped one in flight) can reach the
    // driver after the last handle is closed and the file cleaned up. While a reference is held,
    // the file's IRP_MJ_CLOSE waits, and requests issued on the closed handle still go to the
    // file. False when the handle is not open.
    bool ReferenceFile(FileHandle handle);
    // Lets go of one reference; the last one of a cleaned-up file with nothing outstanding sends
    // its close, from the machine's worker.
    void DereferenceFile(FileHandle handle);
    FileState StateOfFile(FileHandle handle) const;
    // Waits until the file's IRP_MJ_CLOSE has been sent and answered; false at the timeout or
    // when the handle is still open.
    bool WaitForClose(FileHandle handle, std::chrono::milliseconds timeout);
    // Rewrites the device's DACL through the handle; refused unless it was opened with WRITE_DAC.
    NTSTATUS SetSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor);

    // Issues a read and waits for its completion (give a timeout in manual DPC mode if the read
    // may pend). A read that is still pending at the timeout is returned uncompleted.
    Completion Read(FileHandle handle, ULONG length, BufferOptions options = {},
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Issues a read; `done` is called once from the completing thread. Returns at once.
    RequestId ReadAsync(FileHandle handle, ULONG length,
                        std::function<void(const Completion&)> done = {},
                        BufferOptions options = {});
    Completion Write(FileHandle handle, const Bytes& data, BufferOptions options = {});
    Completion DeviceControl(FileHandle handle, ULONG code, const Bytes& input, ULONG output_length,
                             BufferOptions options = {});
    // Any major function, for requests the device does not handle.
    Completion SendRequest(FileHandle handle, UCHAR major_function);
    // The I/O manager's cancel protocol. False when the request is already completed.
    bool Cancel(RequestId request);
    // The record of a request issued asynchronously: completed or still pending. The machine
    // holds the records of the latest 16384 requests; a look-up of an older one answers nothing
    // (known is false) and is reported as a violation, so that no test takes a recycled record
    // for its request. A test over more requests keeps what it needs from the completion
    // callbacks.
    Completion Request(RequestId request) const;
    // False at the timeout, and for a request whose record is gone (a violation, as above).
    bool WaitForCompletion(RequestId request, std::chrono::milliseconds timeout);
    size_t PendingRequests() const;

    std::vector<DeviceInfo> Devices() const;

    // ----- DPCs, time, processors
    // Runs the DPCs queued so far (manual mode); returns how many ran.
    size_t RunQueuedDpcs();
    size_t QueuedDpcs() const;

    // ----- Verifier, pool, faults
    std::vector<std::string> Violations() const;
    void ClearViolations();
    std::vector<PoolTagStats> Pool() const;
    PoolTagStats PoolOf(ULONG tag) const;
    int64_t LiveBlocks() const;  // all tags
    // One line per live block: tag, size and where it was allocated.
    std::vector<std::string> LiveBlockReport() const;
    FaultInjector& Faults();

    // Reports a violation (used by the services).
    void Violation(const std::string& message);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qev
