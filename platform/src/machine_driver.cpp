// The machine playing NDIS and the bound protocol: loading and unloading the driver image,
// starting, halting and shutting down adapters, sends, information requests and what the
// protocol saw indicated.
#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// Plays the operating system's side towards a driver: it loads one from a shared object, a Windows
// image or a linked-in entry point, calls its handlers and checks what it leaves behind.
// LoadDriver leads to EnterDriver, after which adapters can be added, started, used and halted,
// and UnloadDriver ends the cycle. Sends and information requests pass through EnterHandler and
// LeaveHandler, whose gate and count let a halt or shutdown wait for calls in progress. Adapter
// state is guarded by adapters_mu, devices and file references by io_mu, and received frames and
// callbacks by indications_mu; driver code is called with none of them held.
constexpr ULONG kOutputUntouched = 0xA5A5A5A5;
const char16_t kRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qev";
const char16_t kDriverName[] = u"\\Driver\\qev";

// Lengths are in bytes, and only the maximum includes the terminator: the 11 characters of
// "\Driver\qev" give 22 and 24. The result points into text, which must outlive it and stay
// unchanged.
UNICODE_STRING Counted(std::u16string& text) {
    return UNICODE_STRING{USHORT(text.size() * sizeof(WCHAR)),
                          USHORT((text.size() + 1) * sizeof(WCHAR)), text.data()};
}

// A Windows kernel image rather than a shared object: the file begins with the MZ signature,
// or is named as Windows names drivers (so that a damaged one is reported as a damaged image).
bool IsWindowsImage(const std::string& path) {
    char magic[2] = {};
    std::ifstream in(path, std::ios::binary);
    // A file shorter than two bytes fails the read and is then judged by its name alone.
    if (in.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z') {
        return true;
    }
    // The length test comes first because the pointer would otherwise start before a name shorter
    // than four characters.
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".sys") == 0;
}

}  // namespace

// Together with the span this gives the address range of the mapped Windows image; UnmapImage sets
// both back to zero.
std::atomic<uintptr_t> g_image_low{0};
std::atomic<uintptr_t> g_image_span{0};

Bytes ReceivedFrame::Frame() const {
    Bytes frame = header;
    frame.insert(frame.end(), lookahead.begin(), lookahead.end());
    return frame;
}

AdapterRecord* Machine::Impl::RecordOfLocked(AdapterId id) const {
    // Covers the lookup only. The returned pointer stays good afterwards because the map owns each
    // record through a unique_ptr, so adding adapters does not move it.
    std::lock_guard<std::mutex> lock(adapters_mu);
    auto it = adapters.find(id);
    return it == adapters.end() ? nullptr : it->second.get();
}

// A handler call counts itself in, then looks at the gate; a halt closes the gate, then waits
// for the count to reach zero. Either the call sees the gate closed or the halt sees the call.
bool Machine::Impl::EnterHandler(AdapterRecord* record, NDIS_HANDLE* context) {
    // Counting and then reading the gate touches two separate variables, as does closing the gate
    // and then reading the count. Sequential consistency is what rules out both sides missing each
    // other; acquire and release would not be enough.
    record->calls_in_progress[ThreadShard()].value.fetch_add(1, std::memory_order_seq_cst);
    if (!record->accepting.load(std::memory_order_seq_cst)) {
        // Backs out through the normal exit, because a halt may already have seen this short-lived
        // count and be waiting for it to drop.
        LeaveHandler(record);
        return false;
    }
    *context = record->context;
    return true;
}

void Machine::Impl::LeaveHandler(AdapterRecord* record) {
    record->calls_in_progress[ThreadShard()].value.fetch_sub(1, std::memory_order_seq_cst);
    // With the gate open nobody waits for the count, so the usual exit costs no lock and no
    // wake-up.
    if (!record->accepting.load(std::memory_order_seq_cst)) {
        // A halt may be waiting: the lock keeps its wake-up from slipping between its check
        // and its wait.
        { std::lock_guard<std::mutex> lock(adapters_mu); }
        adapters_cv.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Loading and unloading

NTSTATUS Machine::Impl::EnterDriver(DRIVER_INITIALIZE* entry) {
    // The previous driver object is set aside rather than destroyed, so a pointer still held to it
    // does not dangle after a reload.
    if (driver_object) {
        old_driver_objects.push_back(std::move(driver_object));
    }
    driver_object = std::make_unique<DRIVER_OBJECT>();
    driver_object->Type = 4;
    driver_object->Size = CSHORT(sizeof(DRIVER_OBJECT));
    // The text lives in a member because the counted string only points at it; the same goes for
    // the registry path below.
    driver_name_text = kDriverName;
    driver_name = Counted(driver_name_text);
    driver_object->DriverName = driver_name;
    registry_path_text = kRegistryPath;
    registry_path = Counted(registry_path_text);
    NTSTATUS status;
    {
        DriverCallScope scope(PASSIVE_LEVEL, "DriverEntry");
        status = CallDriver(entry, driver_object.get(), &registry_path);
    }
    // A driver counts as registered if it has a miniport wrapper or has created at least one
    // device.
    bool registered = MiniportWrapper() != nullptr;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        registered = registered || !devices.empty();
    }
    // Starts false when there are no wrappers, so a driver that never made one is not mistaken for
    // one that terminated them all.
    bool all_terminated = !wrappers.empty();
    for (auto& wrapper : wrappers) {
        all_terminated = all_terminated && wrapper->terminated;
    }
    // A successful entry stays loaded unless it terminated every wrapper it made and registered
    // nothing. No wrappers and no devices still loads; one terminated wrapper and no device does
    // not.
    if (NT_SUCCESS(status) && (registered || !all_terminated)) {
        std::lock_guard<std::mutex> lock(adapters_mu);
        loaded = true;
        return status;
    }
    // The image goes away at once: whatever it left behind is a leak.
    CheckLeftovers(NT_SUCCESS(status) ? "a driver entry that registered nothing"
                                      : "a failed driver entry");
    wrappers.clear();
    // This can be a success status although nothing is loaded, so callers have to look at loaded
    // as well.
    return status;
}

void Machine::Impl::CheckLeftovers(const char* when) {
    // Findings are gathered under the locks and reported after they are released, since reporting
    // runs other code and may abort.
    std::vector<std::string> findings;
    {
        std::lock_guard<std::mutex> lock(adapters_mu);
        for (auto& [id, record] : adapters) {
            if (record->started && !record->halted && !record->shut_down) {
                findings.push_back(Format("adapter %u (%s) was never halted before %s",
                                          unsigned(id), record->name.c_str(), when));
                // Marking it halted keeps a later check from reporting the same adapter again and
                // lets StartAdapter start it anew.
                record->halted = true;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(io_mu);
        // A reference the surface handed out and never took back: the file's close cannot reach
        // the driver, which would go on as though its device had no file.
        for (auto& [handle, reference] : referenced_files) {
            if (reference.reported) {
                continue;
            }
            // Each reference is reported once, even if this check runs again after a later load.
            reference.reported = true;
            findings.push_back(Format("handle %llu's file still referenced %d time(s) after %s: "
                                      "a ReferenceFile without its DereferenceFile",
                                      static_cast<unsigned long long>(handle), reference.count,
                                      when));
        }
        for (auto& device : devices) {
            findings.push_back(Format("device %s (%s) still registered after %s",
                                      device->name.c_str(), device->link.c_str(), when));
            device->registered = false;
            // Retired devices are kept, marked unregistered, so that what still refers to them
            // does not find them gone.
            retired.push_back(device);
        }
        devices.clear();
    }
    for (PKDPC dpc : dpcs.DropQueued()) {
        findings.push_back(Format("DPC %s still queued after %s", PointerText(dpc).c_str(), when));
    }
    // A routine still running would go on in an image about to be unmapped: it is reported
    // at once, then waited for (and what it queued meanwhile dropped).
    for (int round = 0; round < 100; ++round) {
        std::vector<PKDPC> running = dpcs.Running();
        if (running.empty()) {
            break;
        }
        for (PKDPC dpc : running) {
            ReportViolation(
                Format("DPC %s still running after %s", PointerText(dpc).c_str(), when));
        }
        dpcs.WaitIdle();
        for (PKDPC dpc : dpcs.DropQueued()) {
            findings.push_back(
                Format("DPC %s queued again after %s", PointerText(dpc).c_str(), when));
        }
    }
    for (auto& wrapper : wrappers) {
        // Wrappers with a miniport are left out here; only one that was set up, never terminated
        // and never given a miniport is a leftover.
        if (!wrapper->terminated && !wrapper->miniport) {
            findings.push_back(Format("NDIS wrapper %s never terminated before %s",
                                      PointerText(wrapper.get()).c_str(), when));
        }
    }
    for (const std::string& finding : findings) {
        ReportViolation(finding);
    }
    OrphanPendingRequests();
    // Names for the allocation sites must be resolved while the driver's code is still mapped;
    // afterwards its addresses mean nothing.
    pool.SymbolizeLive();
    for (const std::string& block : pool.LiveReport()) {
        ReportViolation(Format("pool block still allocated after %s: %s", when, block.c_str()));
    }
}

NTSTATUS Machine::LoadDriver(const std::string& image_path, std::string* error,
                             const std::string& map_path) {
    std::string why;
    NTSTATUS status = impl_->LoadFile(image_path, map_path, &why);
    // The reason goes either to the caller or to stderr, so a failure is not silent when no error
    // string was passed.
    if (error != nullptr) {
        *error = std::move(why);
    } else if (!why.empty()) {
        fprintf(stderr, "qev platform: cannot load %s: %s\n", image_path.c_str(), why.c_str());
    }
    return status;
}

NTSTATUS Machine::Impl::LoadFile(const std::string& path, const std::string& map_path,
                                 std::string* error) {
    if (loaded) {
        *error = "a driver is loaded already";
        return STATUS_UNSUCCESSFUL;
    }
    // Opening the file first separates a missing or unreadable file, with the system's reason,
    // from one that is there but cannot be loaded.
    if (!std::ifstream(path, std::ios::binary)) {
        *error = strerror(errno);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (IsWindowsImage(path)) {
        return LoadImage(path, map_path, error);
    }
    // RTLD_NOW resolves every function at load time, so a missing one fails here and not in the
    // middle of a driver call; RTLD_LOCAL keeps the driver's symbols from being used by libraries
    // loaded later.
    void* shared = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (shared == nullptr) {
        *error = dlerror();
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* entry = reinterpret_cast<DRIVER_INITIALIZE*>(dlsym(shared, "DriverEntry"));
    if (entry == nullptr) {
        *error = "it exports no DriverEntry";
        dlclose(shared);
        return STATUS_INVALID_PARAMETER;
    }
    // Set before the entry point runs, so the handle is already in place if the driver stays
    // loaded.
    image = shared;
    NTSTATUS status = EnterDriver(entry);
    // Tests loaded rather than the status, because an entry that succeeds but registers nothing is
    // closed again too.
    if (!loaded) {
        dlclose(shared);
        image = nullptr;
    }
    return status;
}

#if !QEV_IMAGE_HOST
NTSTATUS Machine::Impl::LoadImage(const std::string& path, const std::string&, std::string* error) {
    *error = path + ": Windows images run on an x86-64 or i386 host only";
    return STATUS_NOT_SUPPORTED;
}
#endif

void Machine::Impl::UnmapImage() {
    if (!driver_image) {
        return;
    }
    // The published range is zeroed before the image is freed, so it does not go on describing
    // memory that is no longer mapped.
    g_image_span.store(0, std::memory_order_relaxed);
    g_image_low.store(0, std::memory_order_relaxed);
    driver_image.reset();
}

// For an entry point linked into the program: no handle or image is recorded, so unloading later
// has nothing to close.
NTSTATUS Machine::LoadDriver(DRIVER_INITIALIZE* entry) {
    if (impl_->loaded) {
        fprintf(stderr, "qev platform: LoadDriver while a driver is loaded\n");
        return STATUS_UNSUCCESSFUL;
    }
    return impl_->EnterDriver(entry);
}

// After a crash nothing of the driver runs again: what it held goes with the machine, unchecked.
void Machine::Impl::DiscardAfterCrash() {
    {
        std::lock_guard<std::mutex> lock(adapters_mu);
        loaded = false;
    }
    // Dropped twice around the wait: the first empties the queue, the wait lets running routines
    // finish, and the second removes whatever they queued meanwhile.
    dpcs.DropQueued();
    dpcs.WaitIdle();
    dpcs.DropQueued();
    {
        std::lock_guard<std::mutex> lock(io_mu);
        for (auto& device : devices) {
            device->registered = false;
            retired.push_back(device);
        }
        devices.clear();
    }
    ReleaseRequests();
    pool.ReleaseAll();
    wrappers.clear();
    // Cleared last, so the next driver loaded gets the normal unload with all its checks.
    crashed = false;
}

void Machine::UnloadDriver() {
    Impl& m = *impl_;
    if (!m.loaded) {
        return;
    }
    // A crashed driver must not be called again, so its unload routine and the leftover checks are
    // both skipped.
    if (m.crashed) {
        m.DiscardAfterCrash();
        m.UnloadImage();
        return;
    }
    // Closes that wait for a file's last completion reach the driver before it goes.
    m.DrainCloses();
    // The driver object's routine is the default. A routine set on a wrapper takes its place, and
    // with several the last one wins.
    PDRIVER_UNLOAD unload = m.driver_object->DriverUnload;
    for (auto& wrapper : m.wrappers) {
        if (wrapper->unload != nullptr) {
            unload = wrapper->unload;
        }
    }
    if (unload != nullptr) {
        // Entered without any lock held, because the unload routine calls back into services that
        // may take them.
        DriverCallScope scope(PASSIVE_LEVEL, "unload routine");
        CallDriver(unload, m.driver_object.get());
    }
    {
        std::lock_guard<std::mutex> lock(m.adapters_mu);
        // Cleared in the same hold of the lock that closes every gate, so a start or halt checking
        // under it does not see half the change.
        m.loaded = false;
        for (auto& [id, record] : m.adapters) {
            record->accepting.store(false);
        }
    }
    // Must come before the next two lines: it reads the wrappers, and its pool report needs the
    // driver's symbols.
    m.CheckLeftovers("the driver unloaded");
    m.wrappers.clear();
    m.UnloadImage();
}

// The driver's code goes away: nothing of it can run any more, and the leak reports have named
// what it left from its own names.
void Machine::Impl::UnloadImage() {
    // Null for a linked-in driver and for a Windows image, which UnmapImage below handles.
    if (image != nullptr) {
        dlclose(image);
        image = nullptr;
    }
    UnmapImage();
}

bool Machine::DriverLoaded() const {
    return impl_->loaded;
}

// ---------------------------------------------------------------------------------------------
// Adapters

AdapterId Machine::AddAdapter(std::string instance_name, Registry registry) {
    auto record = std::make_unique<AdapterRecord>();
    record->name = std::move(instance_name);
    for (char c : record->name) {
        // Each byte above 0x7F becomes one '?', so a two-byte UTF-8 letter turns into two. The
        // cast to unsigned matters because plain char may be signed, and such bytes would then
        // pass as below 0x80.
        record->wide_name += UCHAR(c) < 0x80 ? char16_t(UCHAR(c)) : u'?';
    }
    record->registry = std::move(registry);
    InitializeMiniportBlock(record.get());
    // Lets the context handed to the initialize handler lead back to its record. The record is on
    // the heap, so this pointer survives the move into the map.
    record->config_context = ConfigContext{kConfigContextMagic, record.get()};
    std::lock_guard<std::mutex> lock(impl_->adapters_mu);
    record->id = impl_->next_adapter++;
    AdapterId id = record->id;
    // Low ids are also published in an array that can be read without the lock. The release store
    // comes after the id and all other fields are set, so a reader that acquires the pointer sees
    // a complete record.
    if (id < Impl::kFastRecords) {
        impl_->fast_records[id].store(record.get(), std::memory_order_release);
    }
    impl_->adapters.emplace(id, std::move(record));
    return id;
}

Registry& Machine::RegistryOf(AdapterId adapter) {
    AdapterRecord* record = impl_->RecordOf(adapter);
    // There is no registry to return a reference to, so an unknown id ends the process rather than
    // failing softly.
    if (record == nullptr) {
        fprintf(stderr, "qev platform: RegistryOf(%u): no such adapter\n", unsigned(adapter));
        abort();
    }
    return record->registry;
}

NDIS_STATUS Machine::StartAdapter(AdapterId adapter, std::vector<NDIS_MEDIUM> media,
                                  UINT* selected_medium) {
    Impl& m = *impl_;
    AdapterRecord* record = m.RecordOf(adapter);
    Wrapper* wrapper = m.MiniportWrapper();
    if (record == nullptr || !m.loaded || wrapper == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    {
        std::lock_guard<std::mutex> lock(m.adapters_mu);
        // A running adapter cannot be started twice, but one that was halted or shut down may be
        // started again.
        if (record->started && !record->halted && !record->shut_down) {
            return NDIS_STATUS_FAILURE;
        }
    }
    // In place before the initialize handler runs, since the driver may use the block from its
    // first instruction on.
    SetIndicationHandlers(record, m.driver_image != nullptr);
    NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
    // Starts as an index no list can contain, so a handler that succeeds without choosing a medium
    // is caught by the range check below.
    UINT selected = UINT(-1);
    NDIS_STATUS status;
    {
        DriverCallScope scope(PASSIVE_LEVEL, "initialize handler");
        status =
            CallDriver(wrapper->characteristics.InitializeHandler, &open_error, &selected,
                       media.data(), UINT(media.size()), &record->block, &record->config_context);
    }
    std::vector<std::string> findings;
    {
        std::lock_guard<std::mutex> lock(m.adapters_mu);
        // A configuration is expected to be closed before the handler returns, whatever its
        // status, so leftovers are reported and freed in either case.
        if (!record->open_configurations.empty()) {
            findings.push_back(
                Format("initialize handler of adapter %u left %zu configuration(s) "
                       "open (NdisCloseConfiguration never called)",
                       unsigned(adapter), record->open_configurations.size()));
            for (OpenConfiguration* configuration : record->open_configurations) {
                delete configuration;
            }
            record->open_configurations.clear();
        }
        if (status == NDIS_STATUS_SUCCESS) {
            // With two media, 0 and 1 are valid and 2 is reported. The adapter still starts, as
            // the handler itself claimed success.
            if (selected >= media.size()) {
                findings.push_back(
                    Format("initialize handler of adapter %u selected medium index "
                           "%u of %zu",
                           unsigned(adapter), selected, media.size()));
            }
            record->started = true;
            record->halted = false;
            record->shut_down = false;
            record->halting = false;
            // The gate opens last, when the handler has returned and the flags describe a running
            // adapter; until then sends and requests are refused.
            record->accepting.store(true);
        } else if (record->shutdown_registered) {
            findings.push_back(
                Format("initialize handler of adapter %u failed (0x%08X) but left "
                       "its shutdown handler registered",
                       unsigned(adapter), unsigned(status)));
            // The failed adapter's handler is forgotten so that a later shutdown cannot call it.
            record->shutdown_registered = false;
            record->shutdown_handler = nullptr;
        }
    }
    for (const std::string& finding : findings) {
        ReportViolation(finding);
    }
    if (selected_medium != nullptr) {
        *selected_medium = selected;
    }
    return status;
}

// Closes the gate, waits for calls in progress and then runs the halt handler. It must not be
// called from inside a handler call of the same adapter, because that call's own count would keep
// the wait from ending.
void Machine::HaltAdapter(AdapterId adapter) {
    Impl& m = *impl_;
    AdapterRecord* record = m.RecordOf(adapter);
    Wrapper* wrapper = m.MiniportWrapper();
    if (record == nullptr || wrapper == nullptr) {
        return;
    }
    NDIS_HANDLE context;
    {
        std::unique_lock<std::mutex> lock(m.adapters_mu);
        if (!m.loaded || !record->started || record->halted || record->shut_down ||
            record->halting) {
            return;
        }
        // The wait below releases the lock, so this flag is what turns away a second halt or a
        // shutdown that arrives meanwhile.
        record->halting = true;
        record->accepting.store(false);
        // No new call can pass the closed gate, so the count can only drain apart from callers
        // that count in and back out at once. LeaveHandler's notification rechecks it.
        m.adapters_cv.wait(lock, [&] { return record->CallsInProgress() == 0; });
        context = record->context;
    }
    {
        // The lock was released above, so the halt handler is free to call services that need it.
        DriverCallScope scope(PASSIVE_LEVEL, "halt handler");
        CallDriver(wrapper->characteristics.HaltHandler, context);
    }
    std::lock_guard<std::mutex> lock(m.adapters_mu);
    record->halted = true;
    record->halting = false;
}

void Machine::Shutdown(ShutdownPath path) {
    Impl& m = *impl_;
    bool crash = path == ShutdownPath::Crash;
    // Works on a copy of the ids, so adapters_mu is not held across the shutdown handlers.
    for (AdapterId id : Adapters()) {
        AdapterRecord* record = m.RecordOf(id);
        ADAPTER_SHUTDOWN_HANDLER handler;
        PVOID context;
        {
            std::unique_lock<std::mutex> lock(m.adapters_mu);
            // Adapters without a registered shutdown handler are skipped and stay as they were:
            // not marked as shut down, their gate still open.
            if (!m.loaded || !record->started || record->halted || record->shut_down ||
                record->halting || !record->shutdown_registered) {
                continue;
            }
            record->halting = true;
            record->accepting.store(false);
            m.adapters_cv.wait(lock, [&] { return record->CallsInProgress() == 0; });
            // Handler and context are copied under the lock after the calls have drained, because
            // the call itself is made without it.
            handler = record->shutdown_handler;
            context = record->shutdown_context;
        }
        {
            // A crash runs the handler at HIGH_LEVEL and an orderly shutdown at PASSIVE_LEVEL, so
            // the services it may use differ between the two paths.
            DriverCallScope scope(crash ? HIGH_LEVEL : PASSIVE_LEVEL, "shutdown handler");
            CallDriver(handler, context);
        }
        std::lock_guard<std::mutex> lock(m.adapters_mu);
        record->shut_down = true;
        record->halting = false;
    }
    // Remembered for UnloadDriver, which then discards everything without calling the driver or
    // looking for leaks.
    if (crash && m.loaded) {
        m.crashed = true;
    }
}

AdapterInfo Machine::Adapter(AdapterId adapter) const {
    AdapterRecord* record = impl_->RecordOf(adapter);
    if (record == nullptr) {
        return AdapterInfo{};
    }
    // One hold of the lock covers all the fields, so the flags in the copy agree with each other.
    std::lock_guard<std::mutex> lock(impl_->adapters_mu);
    return AdapterInfo{record->id,
                       record->name,
                       record->context,
                       record->attribute_flags,
                       record->check_for_hang_seconds,
                       record->interface_type,
                       record->shutdown_registered,
                       record->started,
                       record->halted,
                       record->shut_down};
}

std::vector<AdapterId> Machine::Adapters() const {
    std::lock_guard<std::mutex> lock(impl_->adapters_mu);
    std::vector<AdapterId> ids;
    for (const auto& [id, record] : impl_->adapters) {
        ids.push_back(id);
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Sends and information requests

NDIS_STATUS Machine::Send(AdapterId adapter, const PacketSpec& packet, KIRQL irql) {
    // The packet need only live until the handler returns, since that is when it goes back to its
    // sender; it is destroyed at the end of this function.
    qev::Packet built(packet);
    return Send(adapter, built, irql);
}

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] NDIS_STATUS Machine::Send(AdapterId adapter, qev::Packet& packet, KIRQL irql) {
    Impl& m = *impl_;
    AdapterRecord* record = m.RecordOf(adapter);
    Wrapper* wrapper = m.MiniportWrapper();
    NDIS_HANDLE context = nullptr;
    if (record == nullptr || wrapper == nullptr || !m.EnterHandler(record, &context)) {
        return NDIS_STATUS_FAILURE;
    }
    const MiniportHandlers& c = wrapper->characteristics;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    {
        DriverCallScope scope(irql, "send handler");
        PNDIS_PACKET p = packet.get();
        // The single-packet handler is preferred. The other takes an array, here of one packet,
        // and returns nothing, so the status stays at success.
        if (c.SendHandler != nullptr) {
            status = CallDriver(c.SendHandler, context, p, UINT(0));
        } else {
            CallDriver(c.SendPacketsHandler, context, &p, UINT(1));
        }
    }
    // Left before any report is made, so a halt does not wait for the reporting.
    m.LeaveHandler(record);
    if (status == NDIS_STATUS_PENDING) {
        ReportViolation(
            Format("send handler of adapter %u returned NDIS_STATUS_PENDING; the "
                   "packet goes back to its sender when the handler returns",
                   unsigned(adapter)));
    }
    return status;
}

OidResult Machine::QueryOid(AdapterId adapter, NDIS_OID oid, ULONG buffer_length) {
    Impl& m = *impl_;
    OidResult result;
    AdapterRecord* record = m.RecordOf(adapter);
    Wrapper* wrapper = m.MiniportWrapper();
    NDIS_HANDLE context = nullptr;
    if (record == nullptr || wrapper == nullptr || !m.EnterHandler(record, &context)) {
        result.status = NDIS_STATUS_FAILURE;
        return result;
    }
    // Zero-filled, so bytes the handler does not write read as zero and not as leftover memory.
    result.data.assign(buffer_length, 0);
    // A marker that shows whether the handler wrote the value at all: if it writes 4, the result
    // holds 4 with its flag set; if it writes nothing, the result holds 0 with its flag clear. A
    // handler that wrote exactly the marker would count as silent.
    ULONG written = kOutputUntouched;
    ULONG needed = kOutputUntouched;
    {
        DriverCallScope scope(DISPATCH_LEVEL, "query information handler");
        result.status = CallDriver(wrapper->characteristics.QueryInformationHandler, context, oid,
                                   result.data.empty() ? nullptr : result.data.data(),
                                   buffer_length, &written, &needed);
    }
    m.LeaveHandler(record);
    result.bytes_written_or_read_set = written != kOutputUntouched;
    result.bytes_needed_set = needed != kOutputUntouched;
    result.bytes_written_or_read = result.bytes_written_or_read_set ? written : 0;
    result.bytes_needed = result.bytes_needed_set ? needed : 0;
    return result;
}

OidResult Machine::SetOid(AdapterId adapter, NDIS_OID oid, const Bytes& data) {
    Impl& m = *impl_;
    OidResult result;
    AdapterRecord* record = m.RecordOf(adapter);
    Wrapper* wrapper = m.MiniportWrapper();
    NDIS_HANDLE context = nullptr;
    if (record == nullptr || wrapper == nullptr || !m.EnterHandler(record, &context)) {
        result.status = NDIS_STATUS_FAILURE;
        return result;
    }
    // The handler works on this copy, so changes it makes to the buffer show up in the result and
    // leave the caller's data alone.
    result.data = data;
    ULONG read = kOutputUntouched;
    ULONG needed = kOutputUntouched;
    {
        DriverCallScope scope(DISPATCH_LEVEL, "set information handler");
        result.status = CallDriver(wrapper->characteristics.SetInformationHandler, context, oid,
                                   result.data.empty() ? nullptr : result.data.data(),
                                   ULONG(result.data.size()), &read, &needed);
    }
    m.LeaveHandler(record);
    // The same marker test as in QueryOid, here for the count of bytes the handler says it read.
    result.bytes_written_or_read_set = read != kOutputUntouched;
    result.bytes_needed_set = needed != kOutputUntouched;
    result.bytes_written_or_read = result.bytes_written_or_read_set ? read : 0;
    result.bytes_needed = result.bytes_needed_set ? needed : 0;
    return result;
}

// ---------------------------------------------------------------------------------------------
// What the protocol saw

std::vector<ReceivedFrame> Machine::Received(AdapterId adapter) const {
    AdapterRecord* record = impl_->RecordOf(adapter);
    if (record == nullptr) {
        return {};
    }
    std::lock_guard<std::mutex> lock(impl_->indications_mu);
    // Returns a copy and leaves the list in place, so repeated calls see the same frames;
    // TakeReceived empties it.
    return record->received;
}

std::vector<ReceivedFrame> Machine::TakeReceived(AdapterId adapter) {
    AdapterRecord* record = impl_->RecordOf(adapter);
    if (record == nullptr) {
        return {};
    }
    std::lock_guard<std::mutex> lock(impl_->indications_mu);
    std::vector<ReceivedFrame> taken;
    // Swapping takes all frames at once under the lock, so a frame indicated at the same moment
    // lands in either this batch or the next, never in both or neither.
    taken.swap(record->received);
    // Reset with the list in the same hold of the lock, so it does not refer to frames already
    // handed out.
    record->received_uncompleted = 0;
    return taken;
}

std::vector<StatusIndication> Machine::StatusIndications(AdapterId adapter) const {
    AdapterRecord* record = impl_->RecordOf(adapter);
    if (record == nullptr) {
        return {};
    }
    std::lock_guard<std::mutex> lock(impl_->indications_mu);
    return record->statuses;
}

void Machine::OnReceive(
    std::function<void(AdapterId, const uint8_t* frame, size_t length)> handler) {
    std::lock_guard<std::mutex> lock(impl_->indications_mu);
    // Held through a shared_ptr so that code which has copied the pointer can go on calling the
    // old handler while it is replaced here. An empty function becomes null, so one test covers
    // having no handler.
    impl_->on_receive =
        handler ? std::make_shared<std::function<void(AdapterId, const uint8_t*, size_t)>>(
                      std::move(handler))
                : nullptr;
}

void Machine::OnStatus(std::function<void(AdapterId, NDIS_STATUS)> handler) {
    std::lock_guard<std::mutex> lock(impl_->indications_mu);
    // Same scheme as for received frames: passing an empty function removes the handler.
    impl_->on_status =
        handler ? std::make_shared<std::function<void(AdapterId, NDIS_STATUS)>>(std::move(handler))
                : nullptr;
}

}  // namespace qev
