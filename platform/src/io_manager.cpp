// The I/O manager: requests and their completion and cancellation, device handles and their
// security, and the kernel's own opens of devices.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/src/machine_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define QEV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEV_ASAN 1
#endif
#endif
#ifdef QEV_ASAN
#include <sanitizer/asan_interface.h>
#define QEV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QEV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QEV_POISON(address, size) ((void)(address), (void)(size))
#define QEV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace qev {

namespace {

constexpr size_t kQuarantine = 256;
// Blocks past the quarantine are reused rather than freed. Under AddressSanitizer they are
// freed, so that its own, longer quarantine catches a late use.
[[maybe_unused]] constexpr size_t kIrpPool = 1024;
constexpr size_t kKeptCompletions = 1 << 16;
constexpr ULONG_PTR kFileOpened = 1;

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_READ:
            return "IRP_MJ_READ";
        case IRP_MJ_WRITE:
            return "IRP_MJ_WRITE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        default:
            return "request";
    }
}

HANDLE KernelHandle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(uintptr_t(handle));
}
FileHandle FromKernelHandle(HANDLE handle) {
    return FileHandle(reinterpret_cast<uintptr_t>(handle));
}

std::string RequestText(const qev::Request& request) {
    return Format("request %llu (%s)", static_cast<unsigned long long>(request.id),
                  MajorName(request.major));
}

}  // namespace

Request::~Request() {
    if (faulting) {
        UnregisterFaultingRange(buffer.data());
    }
    if (unmappable) {
        UnregisterUnmappable(&mdl);
    }
}

std::shared_ptr<Device> Machine::Impl::FindDeviceLocked(const std::string& name) const {
    for (const auto& device : devices) {
        if (strcasecmp(device->link.c_str(), name.c_str()) == 0 ||
            strcasecmp(device->name.c_str(), name.c_str()) == 0) {
            return device;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Issuing a request

std::shared_ptr<qev::Request> Machine::Impl::Issue(
    FileHandle handle, UCHAR major, ACCESS_MASK needed,
    const std::function<void(qev::Request&, IRP&, ULONG flags)>& prepare,
    std::function<void(const Completion&)> done) {
    auto request = std::make_shared<qev::Request>();
    request->major = major;
    request->async = bool(done);
    request->done = std::move(done);
    NTSTATUS refusal = STATUS_SUCCESS;
    KPROCESSOR_MODE mode = UserMode;
    IrpBlock* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        request->id = next_request++;
        request->record.id = request->id;
        auto it = handles.find(handle);
        if (it == handles.end()) {
            refusal = STATUS_INVALID_HANDLE;
        } else if (!it->second.device->registered) {
            refusal = STATUS_NO_SUCH_DEVICE;
        } else if (it->second.who != Identity::Kernel && (needed & ~it->second.granted) != 0) {
            // A handle opened without the right to read (or write) cannot be used to.
            refusal = STATUS_ACCESS_DENIED;
        } else {
            request->device = it->second.device.get();
            request->file = it->second.file.get();
            mode = it->second.who == Identity::Kernel ? KernelMode : UserMode;
        }
        if (refusal != STATUS_SUCCESS) {
            // Refused by the I/O manager itself: the driver never sees it.
            request->record.completed = true;
            request->record.status = refusal;
            request->record.dispatch_result = refusal;
            if (request->async) {
                KeepLocked(request->record, false);
            }
        } else {
            if (!irp_pool.empty()) {
                block = irp_pool.back();
                irp_pool.pop_back();
                memset(static_cast<void*>(block), 0, sizeof(IrpBlock));
            } else {
                block = static_cast<IrpBlock*>(calloc(1, sizeof(IrpBlock)));
                if (block == nullptr) {
                    abort();
                }
            }
            request->block = block;
            requests.emplace(request->id, request);
            live_irps.emplace(&block->irp, request);
        }
    }
    if (refusal != STATUS_SUCCESS) {
        if (request->done) {
            request->done(request->record);
        }
        return request;
    }

    // Nobody completes the request before its dispatch routine sees it, so it is filled in
    // outside the lock.
    IRP& irp = block->irp;
    irp.Type = 6;
    irp.Size = USHORT(sizeof(IRP));
    irp.StackCount = 1;
    irp.CurrentLocation = 1;
    irp.RequestorMode = mode;
    irp.Tail.Overlay.CurrentStackLocation = &block->stack;
    block->stack.MajorFunction = major;
    block->stack.DeviceObject = &request->device->object;
    block->stack.FileObject = request->file;
    prepare(*request, irp, request->device->object.Flags);
    Dispatch(request);
    return request;
}

void Machine::Impl::Dispatch(const std::shared_ptr<qev::Request>& request) {
    PIRP irp = &request->block->irp;
    PDEVICE_OBJECT object = &request->device->object;
    PDRIVER_DISPATCH routine = request->device->dispatch[request->major];
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        ReportViolation(Format("%s issued at IRQL %d; dispatch runs at PASSIVE_LEVEL",
                               RequestText(*request).c_str(), int(KeGetCurrentIrql())));
    }
    NTSTATUS result;
    if (routine == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        result = STATUS_INVALID_DEVICE_REQUEST;
        CompleteRequest(irp, IO_NO_INCREMENT);
    } else {
        DriverCallScope scope(PASSIVE_LEVEL, "dispatch routine");
        result = routine(object, irp);
    }
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        request->dispatch_returned = true;
        request->record.dispatch_result = result;
        if (result == STATUS_PENDING) {
            request->record.pending_returned = true;
            // A request still pending is alive; one completed already left its mark behind.
            bool marked = request->record.completed
                              ? request->pending_at_completion
                              : (request->block->stack.Control & SL_PENDING_RETURNED) != 0;
            if (!marked) {
                problem = Format(
                    "dispatch routine returned STATUS_PENDING for %s without IoMarkIrpPending",
                    RequestText(*request).c_str());
            }
        } else if (!request->record.completed) {
            request->gave_up = true;
            problem = Format(
                "dispatch routine returned 0x%08X for %s without completing it (only "
                "STATUS_PENDING may leave a request uncompleted)",
                unsigned(result), RequestText(*request).c_str());
        } else if (result != request->record.status) {
            // The caller of a request served at once sees the returned status, a waiting one
            // the completed status: they must agree.
            problem = Format(
                "dispatch routine returned 0x%08X for %s but completed it with 0x%08X",
                unsigned(result), RequestText(*request).c_str(),
                unsigned(request->record.status));
        }
        if (request->async && request->record.completed) {
            // Completed before its dispatch routine returned: the kept record learns the rest.
            if (Completion* kept_record = KeptLocked(request->id)) {
                kept_record->dispatch_result = result;
                kept_record->pending_returned = request->record.pending_returned;
            }
        }
    }
    io_cv.notify_all();
    if (!problem.empty()) {
        ReportViolation(problem);
    }
}

Completion Machine::Impl::Wait(const std::shared_ptr<qev::Request>& request,
                               std::optional<std::chrono::milliseconds> timeout, bool forget) {
    std::unique_lock<std::mutex> lock(io_mu);
    auto finished = [&] {
        return request->record.completed || request->gave_up || request->orphaned;
    };
    if (timeout) {
        io_cv.wait_for(lock, *timeout, finished);
    } else {
        io_cv.wait(lock, finished);
    }
    // The waiter of a synchronous request is the last one to read its record.
    if (forget && request->record.completed) {
        return std::move(request->record);
    }
    return request->record;
}

void Machine::Impl::KeepLocked(const Completion& record, bool with_data) {
    if (kept.empty()) {
        kept.resize(kKeptCompletions);
    }
    Completion& slot = kept[record.id % kKeptCompletions];
    Bytes data = with_data ? record.data : Bytes();
    slot = Completion{
        record.id,    record.completed,        record.status,          record.information,
        record.boost, record.pending_returned, record.dispatch_result, std::move(data)};
}

Completion* Machine::Impl::KeptLocked(RequestId id) {
    if (kept.empty()) {
        return nullptr;
    }
    Completion& slot = kept[id % kKeptCompletions];
    return slot.id == id ? &slot : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Completion

void Machine::Impl::CompleteRequest(PIRP irp, CCHAR boost) {
    std::shared_ptr<qev::Request> request;
    bool twice = false;
    bool routine_set = false;
    Completion record;
    std::function<void(const Completion&)> done;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        auto it = live_irps.find(irp);
        if (it == live_irps.end()) {
            // Only a violation comes here: a scan of the quarantine is cheap enough.
            for (const IrpBlock* held : quarantine) {
                twice = twice || &held->irp == irp;
            }
        } else {
            request = std::move(it->second);
            live_irps.erase(it);
            // From here this thread owns the request: no other completion can find it.
            routine_set = __atomic_exchange_n(&irp->CancelRoutine, PDRIVER_CANCEL(nullptr),
                                              __ATOMIC_SEQ_CST) != nullptr;
            // The caller's buffer goes back to the caller: what the driver returned moves into
            // the record, and the buffer's special behaviour ends with the request.
            if (request->faulting) {
                UnregisterFaultingRange(request->buffer.data());
                request->faulting = false;
            }
            if (request->unmappable) {
                UnregisterUnmappable(&request->mdl);
                request->unmappable = false;
            }
            Bytes data;
            if (request->returns_data) {
                size_t limit = request->buffer.size();
                if (request->major == IRP_MJ_DEVICE_CONTROL) {
                    limit = std::min<size_t>(limit, request->output_length);
                }
                request->buffer.resize(std::min<size_t>(limit, irp->IoStatus.Information));
                data = std::move(request->buffer);
            }
            request->buffer = Bytes();
            request->input = Bytes();
            Completion& r = request->record;
            r.completed = true;
            r.status = irp->IoStatus.Status;
            r.information = irp->IoStatus.Information;
            r.boost = boost;
            request->pending_at_completion =
                (request->block->stack.Control & SL_PENDING_RETURNED) != 0;
            requests.erase(request->id);
            if (request->async) {
                done = std::move(request->done);
                record = r;
                record.data = std::move(data);
                KeepLocked(record, request->keep_data);
            } else {
                r.data = std::move(data);
            }
            // A cancel under way still uses the IRP; it frees it when it is done.
            if (request->cancel_references == 0) {
                FreeIrpLocked(*request);
            }
        }
    }
    if (!request) {
        ReportViolation(twice ? Format("IofCompleteRequest: request %s completed twice",
                                       PointerText(irp).c_str())
                              : Format("IofCompleteRequest: %s is not a pending request (completed "
                                       "twice, or never issued by the I/O manager)",
                                       PointerText(irp).c_str()));
        return;
    }
    if (routine_set) {
        ReportViolation(Format("IofCompleteRequest: %s completed while its CancelRoutine is set",
                               RequestText(*request).c_str()));
    }
    io_cv.notify_all();
    if (done) {
        done(record);
    }
}

void Machine::Impl::FreeIrpLocked(qev::Request& request) {
    if (request.irp_freed || request.block == nullptr) {
        return;
    }
    request.irp_freed = true;
    IrpBlock* block = request.block;
    quarantine.push_back(block);
    QEV_POISON(block, sizeof(IrpBlock));
    if (quarantine.size() > kQuarantine) {
        IrpBlock* oldest = quarantine.front();
        quarantine.pop_front();
        QEV_UNPOISON(oldest, sizeof(IrpBlock));
#ifdef QEV_ASAN
        free(oldest);
#else
        if (irp_pool.size() < kIrpPool) {
            irp_pool.push_back(oldest);
        } else {
            free(oldest);
        }
#endif
    }
}

void Machine::Impl::OrphanPendingRequests() {
    std::vector<std::string> findings;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        for (auto& [irp, request] : live_irps) {
            request->orphaned = true;
            requests.emplace(request->id, request);
            findings.push_back(Format("%s issued to the driver was never completed",
                                      RequestText(*request).c_str()));
        }
        live_irps.clear();
    }
    io_cv.notify_all();
    for (const std::string& finding : findings) {
        ReportViolation(finding);
    }
}

void Machine::Impl::ReleaseRequests() {
    std::lock_guard<std::mutex> lock(io_mu);
    for (auto& [id, request] : requests) {
        if (request->block != nullptr && !request->irp_freed) {
            free(request->block);
            request->irp_freed = true;
        }
    }
    for (auto& [irp, request] : live_irps) {
        if (request->block != nullptr && !request->irp_freed) {
            free(request->block);
            request->irp_freed = true;
        }
    }
    live_irps.clear();
    requests.clear();
    for (IrpBlock* block : quarantine) {
        QEV_UNPOISON(block, sizeof(IrpBlock));
        free(block);
    }
    quarantine.clear();
    for (IrpBlock* block : irp_pool) {
        free(block);
    }
    irp_pool.clear();
}

// ---------------------------------------------------------------------------------------------
// Opens, closes and security

NTSTATUS Machine::Impl::OpenDevice(const std::string& name, Identity who, ACCESS_MASK access,
                                   FileHandle* handle) {
    FileHandle id;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        std::shared_ptr<Device> device = FindDeviceLocked(name);
        if (!device) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        ACCESS_MASK wanted = MapGenericAccess(access);
        if (who != Identity::Kernel && (wanted & ~AllowedAccess(device->security, who)) != 0) {
            return STATUS_ACCESS_DENIED;
        }
        id = next_handle++;
        OpenHandle& open = handles[id];
        open.device = device;
        open.who = who;
        open.granted = wanted;
        open.file = std::make_unique<FILE_OBJECT>();
        open.file->Type = 5;
        open.file->Size = CSHORT(sizeof(FILE_OBJECT));
        open.file->DeviceObject = &device->object;
    }
    auto request = Issue(id, IRP_MJ_CREATE, 0, [](qev::Request&, IRP&, ULONG) {}, {});
    Completion result = Wait(request, std::nullopt, true);
    NTSTATUS status = result.completed ? result.status : result.dispatch_result;
    if (!NT_SUCCESS(status) || status == STATUS_PENDING) {
        std::lock_guard<std::mutex> lock(io_mu);
        handles.erase(id);
        return status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
    }
    *handle = id;
    return status;
}

NTSTATUS Machine::Impl::CloseHandle(FileHandle handle) {
    {
        std::lock_guard<std::mutex> lock(io_mu);
        auto it = handles.find(handle);
        if (it == handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        if (!it->second.device->registered) {
            handles.erase(it);
            return STATUS_SUCCESS;
        }
    }
    auto request = Issue(handle, IRP_MJ_CLOSE, 0, [](qev::Request&, IRP&, ULONG) {}, {});
    Completion result = Wait(request, std::nullopt, true);
    std::lock_guard<std::mutex> lock(io_mu);
    handles.erase(handle);
    return result.completed ? result.status : result.dispatch_result;
}

NTSTATUS Machine::Impl::SetHandleSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor) {
    std::lock_guard<std::mutex> lock(io_mu);
    auto it = handles.find(handle);
    if (it == handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    OpenHandle& open = it->second;
    if (!open.device->registered) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (open.who != Identity::Kernel && !(open.granted & WRITE_DAC)) {
        return STATUS_ACCESS_DENIED;
    }
    DeviceSecurity security;
    NTSTATUS status = DaclOf(descriptor, &security);
    if (NT_SUCCESS(status)) {
        open.device->security = std::move(security);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Machine surface

NTSTATUS Machine::Open(const std::string& link_name, Identity who, FileHandle* handle,
                       ACCESS_MASK access) {
    return impl_->OpenDevice(link_name, who, access, handle);
}

NTSTATUS Machine::Close(FileHandle handle) {
    return impl_->CloseHandle(handle);
}

NTSTATUS Machine::SetSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor) {
    return impl_->SetHandleSecurity(handle, descriptor);
}

namespace {

// Gives the driver the caller's buffer in the form the device asked for.
void PrepareTransfer(Request& request, IRP& irp, ULONG flags, const BufferOptions& options) {
    ULONG length = ULONG(request.buffer.size());
    if (options.faulting && length > 0) {
        RegisterFaultingRange(request.buffer.data(), length);
        request.faulting = true;
    }
    if (options.no_buffer) {
        return;
    }
    if (flags & DO_DIRECT_IO) {
        // A transfer of no bytes comes without a descriptor.
        if (length == 0) {
            return;
        }
        DescribeBuffer(&request.mdl, request.buffer.data(), length, MDL_PAGES_LOCKED);
        irp.MdlAddress = &request.mdl;
        if (options.unmappable) {
            RegisterUnmappable(&request.mdl);
            request.unmappable = true;
        }
    } else if (flags & DO_BUFFERED_IO) {
        irp.AssociatedIrp.SystemBuffer = length == 0 ? nullptr : request.buffer.data();
    } else {
        irp.UserBuffer = request.buffer.data();
    }
}

}  // namespace

RequestId Machine::ReadAsync(FileHandle handle, ULONG length,
                             std::function<void(const Completion&)> done, BufferOptions options) {
    // Every asynchronous read reports through a callback, so that its record is kept; with
    // no callback of the caller's the kept record holds the bytes too.
    const bool keep_data = !done;
    if (!done) {
        done = [](const Completion&) {};
    }
    auto request = impl_->Issue(
        handle, IRP_MJ_READ, FILE_READ_DATA,
        [&](qev::Request& r, IRP& irp, ULONG flags) {
            r.buffer.assign(length, 0);
            r.returns_data = true;
            r.keep_data = keep_data;
            irp.Tail.Overlay.CurrentStackLocation->Parameters.Read.Length = length;
            PrepareTransfer(r, irp, flags, options);
        },
        std::move(done));
    return request->id;
}

Completion Machine::Read(FileHandle handle, ULONG length, BufferOptions options,
                         std::optional<std::chrono::milliseconds> timeout) {
    auto request = impl_->Issue(handle, IRP_MJ_READ, FILE_READ_DATA,
                                [&](qev::Request& r, IRP& irp, ULONG flags) {
                                    r.buffer.assign(length, 0);
                                    r.returns_data = true;
                                    irp.Tail.Overlay.CurrentStackLocation->Parameters.Read.Length =
                                        length;
                                    PrepareTransfer(r, irp, flags, options);
                                },
                                {});
    return impl_->Wait(request, timeout, true);
}

Completion Machine::Write(FileHandle handle, const Bytes& data, BufferOptions options) {
    auto request = impl_->Issue(handle, IRP_MJ_WRITE, FILE_WRITE_DATA,
                                [&](qev::Request& r, IRP& irp, ULONG flags) {
                                    r.buffer = data;
                                    irp.Tail.Overlay.CurrentStackLocation->Parameters.Write.Length =
                                        ULONG(data.size());
                                    PrepareTransfer(r, irp, flags, options);
                                },
                                {});
    return impl_->Wait(request, std::nullopt, true);
}

Completion Machine::DeviceControl(FileHandle handle, ULONG code, const Bytes& input,
                                  ULONG output_length, BufferOptions options) {
    // The code's access bits say what the handle needs (FILE_ANY_ACCESS: nothing).
    ACCESS_MASK needed =
        ((code >> 14) & 1 ? FILE_READ_DATA : 0) | ((code >> 14) & 2 ? FILE_WRITE_DATA : 0);
    auto request = impl_->Issue(
        handle, IRP_MJ_DEVICE_CONTROL, needed,
        [&](qev::Request& r, IRP& irp, ULONG) {
            auto& parameters = irp.Tail.Overlay.CurrentStackLocation->Parameters.DeviceIoControl;
            parameters.OutputBufferLength = output_length;
            parameters.InputBufferLength = ULONG(input.size());
            parameters.IoControlCode = code;
            r.returns_data = true;
            r.output_length = output_length;
            size_t size = std::max<size_t>(input.size(), output_length);
            if ((code & 3) == METHOD_BUFFERED) {
                if (options.no_buffer || size == 0) {
                    return;
                }
                r.buffer.assign(size, 0);
                std::copy(input.begin(), input.end(), r.buffer.begin());
                irp.AssociatedIrp.SystemBuffer = r.buffer.data();
            } else {
                // Other methods hand over the caller's own buffers.
                if (options.no_buffer) {
                    return;
                }
                r.input = input;
                r.buffer.assign(output_length, 0);
                parameters.Type3InputBuffer = r.input.empty() ? nullptr : r.input.data();
                irp.UserBuffer = r.buffer.empty() ? nullptr : r.buffer.data();
            }
            if (options.faulting && !r.buffer.empty()) {
                RegisterFaultingRange(r.buffer.data(), r.buffer.size());
                r.faulting = true;
            }
        },
        {});
    return impl_->Wait(request, std::nullopt, true);
}

Completion Machine::SendRequest(FileHandle handle, UCHAR major_function) {
    if (major_function > IRP_MJ_MAXIMUM_FUNCTION) {
        Completion refused;
        refused.completed = true;
        refused.status = STATUS_INVALID_PARAMETER;
        return refused;
    }
    auto request = impl_->Issue(handle, major_function, 0, [](qev::Request&, IRP&, ULONG) {}, {});
    return impl_->Wait(request, std::nullopt, true);
}

bool Machine::Cancel(RequestId id) {
    std::shared_ptr<qev::Request> request;
    {
        std::lock_guard<std::mutex> lock(impl_->io_mu);
        auto it = impl_->requests.find(id);
        if (it == impl_->requests.end()) {
            return false;
        }
        request = it->second;
        if (request->record.completed || request->orphaned || request->block == nullptr) {
            return false;
        }
        // Keeps the IRP from being freed by a completion that races with the cancel.
        ++request->cancel_references;
    }
    PIRP irp = &request->block->irp;
    PDEVICE_OBJECT object = &request->device->object;
    __atomic_store_n(&irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    KIRQL caller_irql = KeGetCurrentIrql();
    int held_before = HeldSpinLocks();
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    KIRQL cancel_irql = irp->CancelIrql;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine != nullptr) {
        routine(object, irp);
        if (HoldsCancelSpinLock()) {
            ReportViolation(Format(
                "cancel routine of request %llu returned without releasing the cancel spin lock",
                static_cast<unsigned long long>(id)));
            ForceReleaseCancelSpinLock(cancel_irql);
        }
        if (HeldSpinLocks() != held_before) {
            ReportViolation(Format("cancel routine of request %llu returned holding a spin lock",
                                   static_cast<unsigned long long>(id)));
        }
        if (KeGetCurrentIrql() != caller_irql) {
            ReportViolation(Format("cancel routine of request %llu returned at IRQL %d",
                                   static_cast<unsigned long long>(id), int(KeGetCurrentIrql())));
            SwapIrql(caller_irql);
        }
    } else {
        IoReleaseCancelSpinLock(cancel_irql);
    }
    std::lock_guard<std::mutex> lock(impl_->io_mu);
    if (--request->cancel_references == 0 && request->record.completed) {
        impl_->FreeIrpLocked(*request);
    }
    return routine != nullptr;
}

Completion Machine::Request(RequestId id) const {
    std::lock_guard<std::mutex> lock(impl_->io_mu);
    auto it = impl_->requests.find(id);
    if (it != impl_->requests.end()) {
        return it->second->record;
    }
    if (const Completion* kept = impl_->KeptLocked(id)) {
        return *kept;
    }
    Completion unknown;
    unknown.id = id;
    return unknown;
}

bool Machine::WaitForCompletion(RequestId id, std::chrono::milliseconds timeout) {
    std::shared_ptr<qev::Request> request;
    {
        std::lock_guard<std::mutex> lock(impl_->io_mu);
        auto it = impl_->requests.find(id);
        if (it == impl_->requests.end()) {
            const Completion* kept = impl_->KeptLocked(id);
            return kept != nullptr && kept->completed;
        }
        request = it->second;
    }
    return impl_->Wait(request, timeout, false).completed;
}

size_t Machine::PendingRequests() const {
    std::lock_guard<std::mutex> lock(impl_->io_mu);
    return impl_->live_irps.size();
}

std::vector<DeviceInfo> Machine::Devices() const {
    std::lock_guard<std::mutex> lock(impl_->io_mu);
    std::vector<DeviceInfo> result;
    const ACCESS_MASK read_write = MapGenericAccess(GENERIC_READ | GENERIC_WRITE);
    for (const auto& device : impl_->devices) {
        ACCESS_MASK user = AllowedAccess(device->security, Identity::User);
        result.push_back(DeviceInfo{device->name, device->link, device->object.Flags,
                                    (read_write & ~user) == 0, (user & WRITE_DAC) != 0,
                                    &device->object});
    }
    return result;
}

}  // namespace qev

// ---------------------------------------------------------------------------------------------
// Kernel services

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    qev::CurrentImpl("IofCompleteRequest").CompleteRequest(Irp, PriorityBoost);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
    (void)ShareAccess;
    (void)OpenOptions;
    qev::Machine::Impl& machine = qev::CurrentImpl("ZwOpenFile");
    if (auto status = machine.faults.ShouldFail(qev::Service::OpenFile)) {
        return *status;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        qev::ReportViolation(
            qev::Format("ZwOpenFile called at IRQL %d; it waits, so it needs "
                        "PASSIVE_LEVEL",
                        int(KeGetCurrentIrql())));
    }
    if (ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    qev::FileHandle handle = 0;
    NTSTATUS status = machine.OpenDevice(qev::Narrow(ObjectAttributes->ObjectName),
                                         qev::Identity::Kernel, DesiredAccess, &handle);
    if (IoStatusBlock != nullptr) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = NT_SUCCESS(status) ? qev::kFileOpened : 0;
    }
    if (NT_SUCCESS(status)) {
        *FileHandle = qev::KernelHandle(handle);
    }
    return status;
}

NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor) {
    qev::Machine::Impl& machine = qev::CurrentImpl("ZwSetSecurityObject");
    if (auto status = machine.faults.ShouldFail(qev::Service::SetSecurityObject)) {
        return *status;
    }
    if (!(SecurityInformation & DACL_SECURITY_INFORMATION)) {
        // Owner and group are not kept by this machine.
        std::lock_guard<std::mutex> lock(machine.io_mu);
        return machine.handles.count(qev::FromKernelHandle(Handle)) ? STATUS_SUCCESS
                                                                    : STATUS_INVALID_HANDLE;
    }
    return machine.SetHandleSecurity(qev::FromKernelHandle(Handle), SecurityDescriptor);
}

NTSTATUS ZwClose(HANDLE Handle) {
    qev::Machine::Impl& machine = qev::CurrentImpl("ZwClose");
    if (auto status = machine.faults.ShouldFail(qev::Service::Close)) {
        return *status;
    }
    return machine.CloseHandle(qev::FromKernelHandle(Handle));
}
