// The I/O manager: requests and their completion and cancellation, device handles and their
// security, cleanup and close of files, and the kernel's own opens of devices.
//
// A request lives in a pooled block that carries all its state; it is found by its id through
// a fixed ring of slots, and its state is guarded by one of a set of stripe locks chosen by the
// id, so that requests on different processors and files do not wait on one lock.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/src/asan_poison.h"
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

constexpr ULONG_PTR kFileOpened = 1;
// A recycled request's buffer up to this size is kept for the next one; larger ones (a process
// reading with room for any frame) go back to the heap rather than pile up.
[[maybe_unused]] constexpr size_t kKeptTransfer = 4096;  // sanitizer builds free them all
// What a poisoned buffer starts filled with.
constexpr uint8_t kPoisonByte = 0xA5;
// The part of a block that the driver sees.
constexpr size_t kDriverPart = sizeof(RequestDriverPart);

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLEANUP:
            return "IRP_MJ_CLEANUP";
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

std::string RequestText(const RequestBlock& block) {
    return Format("request %llu (%s)", static_cast<unsigned long long>(block.id),
                  MajorName(block.major));
}

// The block of an IRP that the I/O manager issued, or NULL. An IRP from anywhere else is not
// followed past its end where the sanitizer guards the memory around it.
RequestBlock* BlockOf(PIRP irp) {
    if (irp == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<RequestBlock*>(reinterpret_cast<RequestDriverPart*>(irp));
#ifdef QEV_ASAN
    if (__asan_region_is_poisoned(&block->state, sizeof(block->state) + sizeof(block->id)) !=
        nullptr) {
        return nullptr;
    }
#endif
    uint32_t state = __atomic_load_n(&block->state, __ATOMIC_RELAXED);
    if (state != kBlockIssued && state != kBlockCompleted && state != kBlockOrphaned &&
        state != kBlockFree) {
        return nullptr;
    }
    return block;
}

// Zeroes the IRP, stack location and MDL of a block for its next request. A string instruction
// costs more to start than these few lines take to store one by one, so the stores are written
// out: as a loop the compiler would turn them back into one.
#if defined(__SSE2__)
template <size_t... Line>
void ZeroLines(__m128i* lines, std::index_sequence<Line...>) {
    const __m128i zero = _mm_setzero_si128();
    (_mm_storeu_si128(lines + Line, zero), ...);
}
#endif
void ClearDriverPart(RequestBlock& block) {
#if defined(__SSE2__)
    static_assert(kDriverPart % sizeof(__m128i) == 0);
    ZeroLines(reinterpret_cast<__m128i*>(static_cast<RequestDriverPart*>(&block)),
              std::make_index_sequence<kDriverPart / sizeof(__m128i)>());
#else
    memset(static_cast<RequestDriverPart*>(&block), 0, kDriverPart);
#endif
}

// Makes room for `length` bytes of the caller's buffer; its contents are whatever the block's
// last request left, as a real caller's buffer is not cleared for it.
void ReserveTransfer(RequestBlock& block, size_t length) {
    if (block.transfer_capacity < length) {
        free(block.transfer);
        block.transfer = static_cast<uint8_t*>(malloc(length));
        if (block.transfer == nullptr) {
            abort();
        }
        block.transfer_capacity = length;
    }
    block.transfer_length = length;
}

}  // namespace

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
// Blocks

RequestId Machine::Impl::TakeIdLocked(RequestShard& shard) {
    // A batch left half used long ago (by a thread that has gone) is dropped: its ids would
    // land on the slots of requests issued since, whose records are still looked up.
    if (shard.next_id == shard.batch_end ||
        next_request.load(std::memory_order_relaxed) - shard.next_id > kSlots / 4) {
        shard.next_id = next_request.fetch_add(kIdBatch, std::memory_order_relaxed);
        shard.batch_end = shard.next_id + kIdBatch;
    }
    return shard.next_id++;
}

void Machine::Impl::TakeBlockLocked(RequestShard& shard, RequestBlock** block,
                                    RequestShard::Spare* spare, RequestId* id) {
    *id = TakeIdLocked(shard);
    AddLocked(shard.issued, 1);
    if (shard.free_count != 0) {
        *block = shard.free[--shard.free_count];
    }
    if (shard.spare_count != 0) {
        RequestShard::Spare& kept = shard.spares[--shard.spare_count];
        spare->transfer = kept.transfer;
        spare->capacity = kept.capacity;
        spare->data.swap(kept.data);
    }
}

RequestBlock* Machine::Impl::NewRequest(OpenFile* file, UCHAR major, bool counted) {
    const unsigned index = ThreadShard();
    RequestBlock* block = nullptr;
    RequestShard::Spare spare;
    RequestId id;
    {
        std::lock_guard<SpinMutex> lock(ShardLock(index));
        TakeBlockLocked(shards[index], &block, &spare, &id);
    }
    return StartRequest(block, spare, id, index, file, major, counted);
}

RequestBlock* Machine::Impl::StartRequest(RequestBlock* block, RequestShard::Spare& spare,
                                          RequestId id, unsigned index, OpenFile* file, UCHAR major,
                                          bool counted) {
    RequestShard& shard = shards[index];
    if (block == nullptr) {
        block = new RequestBlock();
    }
    block->transfer = spare.transfer;
    block->transfer_capacity = spare.capacity;
    block->data = std::move(spare.data);
    ClearDriverPart(*block);
    block->major = major;
    block->device = file->device.get();
    block->file = file;
    block->counted = counted;
    // The record's bytes stay unused (and empty): the rest is cleared field by field.
    block->record.id = 0;
    block->record.completed = false;
    block->record.status = 0;
    block->record.information = 0;
    block->record.boost = 0;
    block->record.pending_returned = false;
    block->record.dispatch_result = 0;
    block->references = 2;  // the issuer's and the driver's
    block->waiters = 0;
    block->cancels = 0;
    block->transfer_length = 0;
    block->output_length = 0;
    block->returns_data = block->async = block->keep_data = false;
    block->faulting = block->unmappable = false;
    block->dispatch_returned = block->gave_up = block->pending_at_completion = false;
    // An id whose slot still holds a live request is passed over.
    for (size_t attempt = 0;; ++attempt) {
        if (attempt == kSlots) {
            fprintf(stderr, "qev platform: more than %zu requests outstanding\n", kSlots);
            abort();
        }
        if (attempt > 0) {
            std::lock_guard<SpinMutex> lock(ShardLock(index));
            id = TakeIdLocked(shard);
        }
        RequestStripe& stripe = StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        RequestSlot& slot = SlotOf(id);
        if (slot.live != nullptr) {
            continue;
        }
        slot.id = id;
        slot.live = block;
        slot.kept = false;
        block->id = id;
        block->record.id = id;
        block->state = kBlockIssued;
        break;
    }
    return block;
}

bool Machine::Impl::DropLocked(RequestBlock* block) {
    return --block->references == 0;
}

bool Machine::Impl::Recycle(RequestBlock* block, OpenFile* release) {
    bool release_later = false;
    block->state = kBlockFree;
    block->done = nullptr;
    block->input.clear();
    // The caller's buffer leaves with the request. Under AddressSanitizer it is freed, so that
    // the sanitizer's quarantine catches a write into it after the completion.
    RequestShard::Spare spare{block->transfer, block->transfer_capacity, std::move(block->data)};
    block->transfer = nullptr;
    block->transfer_capacity = 0;
#ifdef QEV_ASAN
    const bool keep = false;
#else
    const bool keep = spare.transfer != nullptr && spare.capacity <= kKeptTransfer;
#endif
    QEV_POISON(static_cast<RequestDriverPart*>(block), kDriverPart);
    const unsigned index = ThreadShard();
    RequestShard& shard = shards[index];
    RequestBlock* oldest = nullptr;
    {
        std::lock_guard<SpinMutex> lock(ShardLock(index));
        if (release != nullptr) {
            // The request lets go of its file in the same hold.
            release_later = !FileShareDoneLocked(release, index);
        }
        if (keep && shard.spare_count < RequestShard::kSpares) {
            RequestShard::Spare& kept = shard.spares[shard.spare_count++];
            kept.transfer = spare.transfer;
            kept.capacity = spare.capacity;
            kept.data.swap(spare.data);
            spare.transfer = nullptr;
        }
        if (shard.quarantine_count == RequestShard::kQuarantine) {
            oldest = shard.quarantine[shard.quarantine_next];
        } else {
            ++shard.quarantine_count;
        }
        shard.quarantine[shard.quarantine_next] = block;
        shard.quarantine_next = (shard.quarantine_next + 1) % RequestShard::kQuarantine;
        if (oldest != nullptr) {
            QEV_UNPOISON(static_cast<RequestDriverPart*>(oldest), kDriverPart);
#ifndef QEV_ASAN
            // Under AddressSanitizer blocks past the quarantine are freed, so that its own,
            // longer quarantine catches a late use.
            if (shard.free_count < RequestShard::kFree) {
                shard.free[shard.free_count++] = oldest;
                oldest = nullptr;
            }
#endif
        }
    }
    free(spare.transfer);
    if (oldest != nullptr) {
        delete oldest;
    }
    return release_later;
}

// ---------------------------------------------------------------------------------------------
// Issuing a request

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] NTSTATUS Machine::Impl::Issue(FileHandle handle, ACCESS_MASK needed, UCHAR major,
                                               RequestBlock** issued, KPROCESSOR_MODE* mode) {
    // The handle's share of the lock is the processor's request shard lock too: the look-up,
    // the count on the file and the block are taken in one hold.
    const unsigned index = ThreadShard();
    RequestBlock* block = nullptr;
    RequestShard::Spare spare;
    RequestId id;
    OpenFile* open;
    {
        std::unique_lock<SpinMutex> lock(ShardLock(index));
        open = OpenFileLocked(handle);
        if (open == nullptr) {
            lock.unlock();
            return IssueOnReferencedFile(handle, needed, major, issued, mode);
        }
        if (!open->device->registered) {
            return STATUS_NO_SUCH_DEVICE;
        }
        if (open->who != Identity::Kernel && (needed & ~open->granted) != 0) {
            // A handle opened without the right to read (or write) cannot be used to.
            return STATUS_ACCESS_DENIED;
        }
        // The share of the lock held is this processor's: its count is changed under it.
        ++open->request_shares[index].count;
        TakeBlockLocked(shards[index], &block, &spare, &id);
    }
    *mode = open->who == Identity::Kernel ? KernelMode : UserMode;
    *issued = StartRequest(block, spare, id, index, open, major, true);
    return STATUS_SUCCESS;
}

NTSTATUS Machine::Impl::IssueOnReferencedFile(FileHandle handle, ACCESS_MASK needed, UCHAR major,
                                              RequestBlock** issued, KPROCESSOR_MODE* mode) {
    OpenFile* open;
    {
        std::lock_guard<std::mutex> lock(io_mu);
        auto it = referenced_files.find(handle);
        if (it == referenced_files.end()) {
            return STATUS_INVALID_HANDLE;
        }
        open = it->second.file.get();
        if (!open->device->registered) {
            return STATUS_NO_SUCH_DEVICE;
        }
        if (open->who != Identity::Kernel && (needed & ~open->granted) != 0) {
            return STATUS_ACCESS_DENIED;
        }
        // The handle is closed, so requests count on the whole; the caller's reference keeps
        // that count above zero, and the close back, while this one joins it.
        open->references.fetch_add(1, std::memory_order_relaxed);
    }
    *mode = open->who == Identity::Kernel ? KernelMode : UserMode;
    *issued = NewRequest(open, major, true);
    return STATUS_SUCCESS;
}

Completion Machine::Impl::Refuse(NTSTATUS status, std::function<void(const Completion&)> done) {
    Completion record;
    {
        const unsigned index = ThreadShard();
        std::lock_guard<SpinMutex> lock(ShardLock(index));
        record.id = TakeIdLocked(shards[index]);
    }
    record.completed = true;
    record.status = status;
    record.dispatch_result = status;
    if (done) {
        {
            RequestStripe& stripe = StripeOf(record.id);
            std::lock_guard<SpinMutex> lock(stripe.mu);
            RequestSlot& slot = SlotOf(record.id);
            if (slot.live == nullptr) {
                slot.id = record.id;
                slot.kept = true;
                slot.record = record;
            }
        }
        done(record);
    }
    return record;
}

namespace {

// Fills in the parts of the IRP that every request has. Nobody completes the request before
// its dispatch routine sees it, so this needs no lock.
void PrepareIrp(RequestBlock& block, KPROCESSOR_MODE mode) {
    IRP& irp = block.irp;
    irp.Type = 6;
    irp.Size = USHORT(sizeof(IRP));
    irp.StackCount = 1;
    irp.CurrentLocation = 1;
    irp.RequestorMode = mode;
    irp.Tail.Overlay.CurrentStackLocation = &block.stack;
    block.stack.MajorFunction = block.major;
    block.stack.DeviceObject = &block.device->object;
    block.stack.FileObject = &block.file->file;
}

// Gives the driver the caller's buffer in the form the device asked for.
void PrepareTransfer(RequestBlock& block, const BufferOptions& options) {
    IRP& irp = block.irp;
    ULONG flags = block.device->object.Flags;
    ULONG length = ULONG(block.transfer_length);
    if (options.poisoned && length > 0) {
        memset(block.transfer, kPoisonByte, length);
    }
    if (options.faulting && length > 0) {
        RegisterFaultingRange(block.transfer, length);
        block.faulting = true;
    }
    if (options.no_buffer) {
        return;
    }
    if (flags & DO_DIRECT_IO) {
        // A transfer of no bytes comes without a descriptor.
        if (length == 0) {
            return;
        }
        DescribeBuffer(&block.mdl, block.transfer, length, MDL_PAGES_LOCKED);
        irp.MdlAddress = &block.mdl;
        if (options.unmappable) {
            RegisterUnmappable(&block.mdl);
            block.unmappable = true;
        }
    } else if (flags & DO_BUFFERED_IO) {
        irp.AssociatedIrp.SystemBuffer = length == 0 ? nullptr : block.transfer;
    } else {
        irp.UserBuffer = length == 0 ? nullptr : block.transfer;
    }
}

}  // namespace

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] void Machine::Impl::Dispatch(RequestBlock* block) {
    PIRP irp = &block->irp;
    PDEVICE_OBJECT object = &block->device->object;
    PDRIVER_DISPATCH routine = block->device->dispatch[block->major];
    if (CurrentIrql() != PASSIVE_LEVEL) {
        ReportViolation(Format("%s issued at IRQL %d; dispatch runs at PASSIVE_LEVEL",
                               RequestText(*block).c_str(), int(CurrentIrql())));
    }
    NTSTATUS result;
    if (routine == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        result = STATUS_INVALID_DEVICE_REQUEST;
        CompleteRequest(irp, IO_NO_INCREMENT);
    } else {
        DriverCallScope scope(PASSIVE_LEVEL, "dispatch routine");
        result = CallDriver(routine, object, irp);
    }
    std::string problem;
    bool recycle = false;
    {
        RequestStripe& stripe = StripeOf(block->id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        block->dispatch_returned = true;
        block->record.dispatch_result = result;
        const bool completed = block->record.completed;
        if (result == STATUS_PENDING) {
            block->record.pending_returned = true;
            // A request still pending is alive; one completed already left its mark behind.
            bool marked = completed ? block->pending_at_completion
                                    : (block->stack.Control & SL_PENDING_RETURNED) != 0;
            if (!marked) {
                problem = Format(
                    "dispatch routine returned STATUS_PENDING for %s without IoMarkIrpPending",
                    RequestText(*block).c_str());
            }
        } else if (!completed) {
            block->gave_up = true;
            problem = Format(
                "dispatch routine returned 0x%08X for %s without completing it (only "
                "STATUS_PENDING may leave a request uncompleted)",
                unsigned(result), RequestText(*block).c_str());
        } else if (result != block->record.status) {
            // The caller of a request served at once sees the returned status, a waiting one
            // the completed status: they must agree.
            problem = Format("dispatch routine returned 0x%08X for %s but completed it with 0x%08X",
                             unsigned(result), RequestText(*block).c_str(),
                             unsigned(block->record.status));
        }
        if (block->async) {
            if (completed) {
                // Completed before its dispatch routine returned: the kept record learns the
                // rest.
                RequestSlot& slot = SlotOf(block->id);
                if (slot.id == block->id && slot.kept) {
                    slot.record.dispatch_result = result;
                    slot.record.pending_returned = block->record.pending_returned;
                }
            }
            recycle = DropLocked(block);
        }
        if (block->waiters > 0) {
            stripe.cv.notify_all();
        }
    }
    if (recycle) {
        Recycle(block);
    }
    if (!problem.empty()) {
        ReportViolation(problem);
    }
}

Completion Machine::Impl::Wait(RequestBlock* block,
                               std::optional<std::chrono::milliseconds> timeout) {
    RequestStripe& stripe = StripeOf(block->id);
    std::unique_lock<SpinMutex> lock(stripe.mu);
    auto finished = [&] {
        return block->record.completed || block->gave_up || block->state == kBlockOrphaned;
    };
    ++block->waiters;
    if (timeout) {
        stripe.cv.wait_for(lock, *timeout, finished);
    } else {
        stripe.cv.wait(lock, finished);
    }
    --block->waiters;
    Completion result = block->record;
    if (block->record.completed) {
        result.data = std::move(block->data);
    }
    bool recycle = DropLocked(block);
    lock.unlock();
    if (recycle) {
        Recycle(block);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Completion

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] void Machine::Impl::CompleteRequest(PIRP irp, CCHAR boost) {
    RequestBlock* block = BlockOf(irp);
    RequestId id = block != nullptr ? __atomic_load_n(&block->id, __ATOMIC_RELAXED) : 0;
    bool twice = false;
    bool routine_set = false;
    bool recycle = false;
    bool issued = false;
    bool async = false;
    Completion out;
    std::function<void(const Completion&)> done;
    UCHAR major = 0;
    OpenFile* file = nullptr;
    if (block != nullptr) {
        RequestStripe& stripe = StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        issued = block->id == id && block->state == kBlockIssued;
        twice = !issued && (block->state == kBlockCompleted || block->state == kBlockFree);
        if (issued) {
            // From here this thread owns the completion: no other one can find the request.
            block->state = kBlockCompleted;
            AddLocked(stripe.completed, 1);
            major = block->major;
            file = block->counted ? block->file : nullptr;
            // A routine still set is taken back, so that no cancel calls it; the look comes
            // first, as nearly always there is none and the exchange would lock the bus.
            routine_set = __atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr &&
                          __atomic_exchange_n(&irp->CancelRoutine, PDRIVER_CANCEL(nullptr),
                                              __ATOMIC_SEQ_CST) != nullptr;
            // The caller's buffer goes back to the caller: what the driver returned moves into
            // the record, and the buffer's special behaviour ends with the request.
            if (block->faulting) {
                UnregisterFaultingRange(block->transfer);
                block->faulting = false;
            }
            if (block->unmappable) {
                UnregisterUnmappable(&block->mdl);
                block->unmappable = false;
            }
            size_t returned = 0;
            if (block->returns_data) {
                size_t limit = block->transfer_length;
                if (block->major == IRP_MJ_DEVICE_CONTROL) {
                    limit = std::min<size_t>(limit, block->output_length);
                }
                returned = std::min<size_t>(limit, irp->IoStatus.Information);
            }
            Completion& r = block->record;
            r.completed = true;
            r.status = irp->IoStatus.Status;
            r.information = irp->IoStatus.Information;
            r.boost = boost;
            r.during_dispatch = !block->dispatch_returned;
            block->pending_at_completion = (block->stack.Control & SL_PENDING_RETURNED) != 0;
            RequestSlot& slot = SlotOf(id);
            if (slot.live == block) {
                slot.live = nullptr;
            }
            if (block->async) {
                slot.kept = true;
                slot.record.id = r.id;
                slot.record.completed = true;
                slot.record.status = r.status;
                slot.record.information = r.information;
                slot.record.boost = r.boost;
                slot.record.pending_returned = r.pending_returned;
                slot.record.dispatch_result = r.dispatch_result;
                slot.record.during_dispatch = r.during_dispatch;
                if (block->keep_data) {
                    slot.record.data.assign(block->transfer, block->transfer + returned);
                } else {
                    slot.record.data.clear();
                }
                out.id = r.id;
                out.completed = true;
                out.status = r.status;
                out.information = r.information;
                out.boost = r.boost;
                out.pending_returned = r.pending_returned;
                out.dispatch_result = r.dispatch_result;
                out.during_dispatch = r.during_dispatch;
                out.data.swap(block->data);
                out.data.assign(block->transfer, block->transfer + returned);
            } else {
                block->data.assign(block->transfer, block->transfer + returned);
            }
            // Nobody may touch the IRP once it is completed, but a cancel under way still uses
            // it (and poisons it when done); the last reference recycles the block.
            if (block->cancels == 0) {
                QEV_POISON(static_cast<RequestDriverPart*>(block), kDriverPart);
            }
            recycle = DropLocked(block);
            // The last holder calls the callback where it lies; otherwise it leaves with the
            // completion, as another holder may recycle the block meanwhile.
            async = block->async;
            if (async && !recycle) {
                done = std::move(block->done);
            }
            if (block->waiters > 0) {
                stripe.cv.notify_all();
            }
        }
    }
    if (!issued) {
        ReportViolation(twice ? Format("IofCompleteRequest: request %s completed twice",
                                       PointerText(irp).c_str())
                              : Format("IofCompleteRequest: %s is not a pending request (completed "
                                       "twice, or never issued by the I/O manager)",
                                       PointerText(irp).c_str()));
        return;
    }
    if (routine_set) {
        ReportViolation(
            Format("IofCompleteRequest: request %llu (%s) completed while its "
                   "CancelRoutine is set",
                   static_cast<unsigned long long>(id), MajorName(major)));
    }
    if (async) {
        std::function<void(const Completion&)>& callback = recycle ? block->done : done;
        if (callback) {
            callback(out);
        }
    }
    if (recycle) {
        // The callback's bytes go back with the block, for the next request's use.
        block->data.swap(out.data);
        if (Recycle(block, file)) {
            FileRequestDoneSlow(file);
        }
    } else if (file != nullptr) {
        FileRequestDone(file);
    }
}

void Machine::Impl::OrphanPendingRequests() {
    std::vector<std::string> findings;
    for (size_t i = 0; i < kSlots; ++i) {
        RequestStripe& stripe = StripeOfSlot(i);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        RequestBlock* block = slots[i].live;
        if (block == nullptr || block->state != kBlockIssued) {
            continue;
        }
        // The block stays in its slot, so that its record can still be looked up, until the
        // machine goes away.
        block->state = kBlockOrphaned;
        AddLocked(stripe.completed, 1);
        findings.push_back(
            Format("%s issued to the driver was never completed", RequestText(*block).c_str()));
        stripe.cv.notify_all();
    }
    for (const std::string& finding : findings) {
        ReportViolation(finding);
    }
}

void Machine::Impl::ReleaseRequests() {
    StopCloses();
    auto release = [](RequestBlock* block) {
        QEV_UNPOISON(static_cast<RequestDriverPart*>(block), kDriverPart);
        if (block->transfer != nullptr) {
            QEV_UNPOISON(block->transfer, block->transfer_capacity);
        }
        if (block->faulting) {
            UnregisterFaultingRange(block->transfer);
        }
        if (block->unmappable) {
            UnregisterUnmappable(&block->mdl);
        }
        free(block->transfer);
        delete block;
    };
    for (size_t i = 0; i < kSlots; ++i) {
        if (slots[i].live != nullptr) {
            release(slots[i].live);
            slots[i].live = nullptr;
        }
    }
    for (RequestShard& shard : shards) {
        for (size_t i = 0; i < shard.quarantine_count; ++i) {
            release(shard.quarantine[i]);
        }
        shard.quarantine_count = 0;
        for (size_t i = 0; i < shard.free_count; ++i) {
            release(shard.free[i]);
        }
        shard.free_count = 0;
        for (size_t i = 0; i < shard.spare_count; ++i) {
            free(shard.spares[i].transfer);
            shard.spares[i] = RequestShard::Spare{};
        }
        shard.spare_count = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Opens, cleanups, closes and security

NTSTATUS Machine::Impl::OpenDevice(const std::string& name, Identity who, ACCESS_MASK access,
                                   FileHandle* handle) {
    auto file = std::make_shared<OpenFile>();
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
        file->device = device;
        file->who = who;
        file->granted = wanted;
        file->file.Type = 5;
        file->file.Size = CSHORT(sizeof(FILE_OBJECT));
        file->file.DeviceObject = &device->object;
    }
    // The create is issued on the file before its handle exists.
    file->handle = next_handle.fetch_add(1);
    RequestBlock* block = NewRequest(file.get(), IRP_MJ_CREATE, false);
    PrepareIrp(*block, who == Identity::Kernel ? KernelMode : UserMode);
    Dispatch(block);
    Completion result = Wait(block, std::nullopt);
    NTSTATUS status = result.completed ? result.status : result.dispatch_result;
    if (!NT_SUCCESS(status) || status == STATUS_PENDING) {
        return status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
    }
    {
        std::unique_lock<ShardedSharedMutex> lock(handles_mu);
        handles.emplace(file->handle, file);
        if (file->handle < kFastHandles) {
            fast_handles[file->handle] = file.get();
        }
    }
    *handle = file->handle;
    return status;
}

// Sends a file's IRP_MJ_CLOSE and forgets the file.
NTSTATUS Machine::Impl::SendClose(const std::shared_ptr<OpenFile>& file) {
    NTSTATUS status = STATUS_SUCCESS;
    if (file->device->registered) {
        RequestBlock* block = NewRequest(file.get(), IRP_MJ_CLOSE, false);
        PrepareIrp(*block, file->who == Identity::Kernel ? KernelMode : UserMode);
        Dispatch(block);
        Completion result = Wait(block, std::nullopt);
        status = result.completed ? result.status : result.dispatch_result;
    }
    {
        std::lock_guard<std::mutex> lock(io_mu);
        closing.erase(file->handle);
    }
    close_cv.notify_all();
    return status;
}

bool Machine::Impl::FileShareDoneLocked(OpenFile* file, unsigned shard) {
    if (file->counted_in_shares) [[likely]] {
        --file->request_shares[shard].count;
        return true;
    }
    return false;
}

void Machine::Impl::FileRequestDone(OpenFile* file) {
    const unsigned shard = ThreadShard();
    {
        std::lock_guard<SpinMutex> lock(ShardLock(shard));
        if (FileShareDoneLocked(file, shard)) {
            return;
        }
    }
    FileRequestDoneSlow(file);
}

void Machine::Impl::FileRequestDoneSlow(OpenFile* file) {
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // The last request on a file whose handle is gone: its close is sent at PASSIVE_LEVEL by
    // the I/O manager's worker, not from inside the driver's completion.
    std::lock_guard<std::mutex> lock(io_mu);
    auto it = closing.find(file->handle);
    if (it == closing.end()) {
        return;
    }
    close_queue.push_back(it->second);
    if (!close_worker.joinable()) {
        close_worker = std::thread([this] { CloseWorker(); });
    }
    close_cv.notify_all();
}

void Machine::Impl::CloseWorker() {
    std::unique_lock<std::mutex> lock(io_mu);
    for (;;) {
        close_cv.wait(lock, [&] { return close_stop || !close_queue.empty(); });
        if (close_queue.empty()) {
            return;
        }
        std::shared_ptr<OpenFile> file = std::move(close_queue.front());
        close_queue.pop_front();
        ++closes_in_progress;
        lock.unlock();
        SendClose(file);
        lock.lock();
        --closes_in_progress;
        close_cv.notify_all();
    }
}

void Machine::Impl::DrainCloses() {
    std::unique_lock<std::mutex> lock(io_mu);
    close_cv.wait(lock, [&] { return close_queue.empty() && closes_in_progress == 0; });
}

void Machine::Impl::StopCloses() {
    {
        std::lock_guard<std::mutex> lock(io_mu);
        close_stop = true;
    }
    close_cv.notify_all();
    if (close_worker.joinable()) {
        close_worker.join();
    }
}

NTSTATUS Machine::Impl::CloseHandle(FileHandle handle) {
    std::shared_ptr<OpenFile> file;
    {
        std::unique_lock<ShardedSharedMutex> lock(handles_mu);
        auto it = handles.find(handle);
        if (it == handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        file = std::move(it->second);
        handles.erase(it);
        if (handle < kFastHandles) {
            fast_handles[handle] = nullptr;
        }
        // No request can be issued on the file now; those out count on the whole from here.
        int64_t outstanding = 0;
        for (OpenFile::RequestShare& share : file->request_shares) {
            outstanding += share.count;
            share.count = 0;
        }
        file->counted_in_shares = false;
        file->references.fetch_add(outstanding, std::memory_order_relaxed);
    }
    // The file stays until its last request is done, also when its device is gone already: a
    // driver may still complete a request of a device it deregistered.
    {
        std::lock_guard<std::mutex> lock(io_mu);
        closing.emplace(handle, file);
    }
    // The last handle is gone: IRP_MJ_CLEANUP at once. A device without a cleanup routine has
    // nothing to clean up; its default answer (an unknown request) is no failure of the close.
    // A device that is gone is sent nothing (nor the close, see SendClose).
    NTSTATUS cleanup = STATUS_SUCCESS;
    if (file->device->registered && file->device->dispatch[IRP_MJ_CLEANUP] != nullptr) {
        RequestBlock* block = NewRequest(file.get(), IRP_MJ_CLEANUP, false);
        PrepareIrp(*block, file->who == Identity::Kernel ? KernelMode : UserMode);
        Dispatch(block);
        Completion result = Wait(block, std::nullopt);
        cleanup = result.completed ? result.status : result.dispatch_result;
    }
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Nothing outstanding: the close follows at once.
        return SendClose(file);
    }
    return cleanup;
}

NTSTATUS Machine::Impl::SetHandleSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor) {
    std::shared_lock<ShardedSharedMutex> lock(handles_mu);
    auto it = handles.find(handle);
    if (it == handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    OpenFile& open = *it->second;
    if (!open.device->registered) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (open.who != Identity::Kernel && !(open.granted & WRITE_DAC)) {
        return STATUS_ACCESS_DENIED;
    }
    DeviceSecurity security;
    NTSTATUS status = DaclOf(descriptor, &security);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> io_lock(io_mu);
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

bool Machine::ReferenceFile(FileHandle handle) {
    std::shared_lock<ShardedSharedMutex> lock(impl_->handles_mu);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) {
        return false;
    }
    // Under the handle lock: a close of the handle folds its count in after this.
    it->second->references.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> io_lock(impl_->io_mu);
    Impl::FileReference& reference = impl_->referenced_files[handle];
    reference.file = it->second;
    ++reference.count;
    return true;
}

void Machine::DereferenceFile(FileHandle handle) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(impl_->io_mu);
        auto it = impl_->referenced_files.find(handle);
        if (it == impl_->referenced_files.end()) {
            return;
        }
        file = it->second.file;
        if (--it->second.count == 0) {
            impl_->referenced_files.erase(it);
        }
    }
    // As the last request of a closed handle would.
    impl_->FileRequestDoneSlow(file.get());
}

FileState Machine::StateOfFile(FileHandle handle) const {
    {
        std::shared_lock<ShardedSharedMutex> lock(impl_->handles_mu);
        if (impl_->handles.count(handle) != 0) {
            return FileState::Open;
        }
    }
    std::lock_guard<std::mutex> lock(impl_->io_mu);
    if (impl_->closing.count(handle) != 0) {
        return FileState::ClosePending;
    }
    return handle != 0 && handle < impl_->next_handle.load() ? FileState::Closed
                                                             : FileState::Unknown;
}

bool Machine::WaitForClose(FileHandle handle, std::chrono::milliseconds timeout) {
    {
        std::shared_lock<ShardedSharedMutex> lock(impl_->handles_mu);
        if (impl_->handles.count(handle) != 0) {
            return false;
        }
    }
    std::unique_lock<std::mutex> lock(impl_->io_mu);
    return impl_->close_cv.wait_for(lock, timeout,
                                    [&] { return impl_->closing.count(handle) == 0; });
}

NTSTATUS Machine::SetSecurity(FileHandle handle, PSECURITY_DESCRIPTOR descriptor) {
    return impl_->SetHandleSecurity(handle, descriptor);
}

// A read's IRP: its buffer of `length` bytes, as the caller asked for it.
static void PrepareRead(RequestBlock& block, KPROCESSOR_MODE mode, ULONG length,
                        const BufferOptions& options) {
    block.returns_data = true;
    ReserveTransfer(block, length);
    PrepareIrp(block, mode);
    block.stack.Parameters.Read.Length = length;
    PrepareTransfer(block, options);
}

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] RequestId Machine::ReadAsync(FileHandle handle, ULONG length,
                                              std::function<void(const Completion&)> done,
                                              BufferOptions options) {
    // Every asynchronous read reports through a callback, so that its record is kept; with
    // no callback of the caller's the kept record holds the bytes too.
    const bool keep_data = !done;
    if (!done) {
        done = [](const Completion&) {};
    }
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    KPROCESSOR_MODE mode = UserMode;
    NTSTATUS refusal = m.Issue(handle, FILE_READ_DATA, IRP_MJ_READ, &block, &mode);
    if (refusal != STATUS_SUCCESS) {
        return m.Refuse(refusal, std::move(done)).id;
    }
    RequestId id = block->id;
    block->async = true;
    block->keep_data = keep_data;
    block->done = std::move(done);
    PrepareRead(*block, mode, length, options);
    m.Dispatch(block);
    return id;
}

Completion Machine::Read(FileHandle handle, ULONG length, BufferOptions options,
                         std::optional<std::chrono::milliseconds> timeout) {
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    KPROCESSOR_MODE mode = UserMode;
    NTSTATUS refusal = m.Issue(handle, FILE_READ_DATA, IRP_MJ_READ, &block, &mode);
    if (refusal != STATUS_SUCCESS) {
        return m.Refuse(refusal, {});
    }
    PrepareRead(*block, mode, length, options);
    m.Dispatch(block);
    return m.Wait(block, timeout);
}

Completion Machine::Write(FileHandle handle, const Bytes& data, BufferOptions options) {
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    KPROCESSOR_MODE mode = UserMode;
    NTSTATUS refusal = m.Issue(handle, FILE_WRITE_DATA, IRP_MJ_WRITE, &block, &mode);
    if (refusal != STATUS_SUCCESS) {
        return m.Refuse(refusal, {});
    }
    ReserveTransfer(*block, data.size());
    if (!data.empty()) {
        memcpy(block->transfer, data.data(), data.size());
    }
    PrepareIrp(*block, mode);
    block->stack.Parameters.Write.Length = ULONG(data.size());
    options.poisoned = false;  // the caller's bytes are the buffer
    PrepareTransfer(*block, options);
    m.Dispatch(block);
    return m.Wait(block, std::nullopt);
}

Completion Machine::DeviceControl(FileHandle handle, ULONG code, const Bytes& input,
                                  ULONG output_length, BufferOptions options) {
    // The code's access bits say what the handle needs (FILE_ANY_ACCESS: nothing).
    ACCESS_MASK needed =
        ((code >> 14) & 1 ? FILE_READ_DATA : 0) | ((code >> 14) & 2 ? FILE_WRITE_DATA : 0);
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    KPROCESSOR_MODE mode = UserMode;
    NTSTATUS refusal = m.Issue(handle, needed, IRP_MJ_DEVICE_CONTROL, &block, &mode);
    if (refusal != STATUS_SUCCESS) {
        return m.Refuse(refusal, {});
    }
    PrepareIrp(*block, mode);
    auto& parameters = block->stack.Parameters.DeviceIoControl;
    parameters.OutputBufferLength = output_length;
    parameters.InputBufferLength = ULONG(input.size());
    parameters.IoControlCode = code;
    block->returns_data = true;
    block->output_length = output_length;
    IRP& irp = block->irp;
    bool buffer = false;
    if ((code & 3) == METHOD_BUFFERED) {
        size_t size = std::max<size_t>(input.size(), output_length);
        if (!options.no_buffer && size != 0) {
            // One system buffer: the input, then what the driver leaves of the output room.
            ReserveTransfer(*block, size);
            if (options.poisoned) {
                memset(block->transfer, kPoisonByte, size);
            }
            if (!input.empty()) {
                memcpy(block->transfer, input.data(), input.size());
            }
            irp.AssociatedIrp.SystemBuffer = block->transfer;
            buffer = true;
        }
    } else if (!options.no_buffer) {
        // Other methods hand over the caller's own buffers.
        block->input = input;
        ReserveTransfer(*block, output_length);
        if (options.poisoned && output_length > 0) {
            memset(block->transfer, kPoisonByte, output_length);
        }
        parameters.Type3InputBuffer = block->input.empty() ? nullptr : block->input.data();
        irp.UserBuffer = output_length == 0 ? nullptr : block->transfer;
        buffer = output_length > 0;
    }
    if (options.faulting && buffer) {
        RegisterFaultingRange(block->transfer, block->transfer_length);
        block->faulting = true;
    }
    m.Dispatch(block);
    return m.Wait(block, std::nullopt);
}

Completion Machine::SendRequest(FileHandle handle, UCHAR major_function) {
    if (major_function > IRP_MJ_MAXIMUM_FUNCTION) {
        Completion refused;
        refused.completed = true;
        refused.status = STATUS_INVALID_PARAMETER;
        return refused;
    }
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    KPROCESSOR_MODE mode = UserMode;
    NTSTATUS refusal = m.Issue(handle, 0, major_function, &block, &mode);
    if (refusal != STATUS_SUCCESS) {
        return m.Refuse(refusal, {});
    }
    PrepareIrp(*block, mode);
    m.Dispatch(block);
    return m.Wait(block, std::nullopt);
}

bool Machine::Cancel(RequestId id) {
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    {
        RequestStripe& stripe = m.StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        RequestSlot& slot = m.SlotOf(id);
        if (slot.id != id || slot.live == nullptr || slot.live->state != kBlockIssued) {
            return false;
        }
        block = slot.live;
        // Keeps the block from being recycled, and its IRP from being poisoned, by a completion
        // that races with the cancel.
        ++block->references;
        ++block->cancels;
    }
    PIRP irp = &block->irp;
    PDEVICE_OBJECT object = &block->device->object;
    __atomic_store_n(&irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    KIRQL caller_irql = KeGetCurrentIrql();
    int held_before = HeldSpinLocks();
    IoAcquireCancelSpinLock(&irp->CancelIrql);
    KIRQL cancel_irql = irp->CancelIrql;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine != nullptr) {
        CallDriver(routine, object, irp);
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
    bool recycle = false;
    {
        RequestStripe& stripe = m.StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        if (--block->cancels == 0 && block->state == kBlockCompleted) {
            QEV_POISON(static_cast<RequestDriverPart*>(block), kDriverPart);
        }
        recycle = m.DropLocked(block);
    }
    if (recycle) {
        m.Recycle(block);
    }
    return routine != nullptr;
}

namespace {

// A look-up of a request whose slot holds another one: answering from that slot would describe
// the wrong request.
void ReportUnknownRequest(const char* surface, RequestId id, RequestId holder) {
    ReportViolation(Format(
        "%s: request %llu is unknown to the machine (%s); keep what a test needs of many requests "
        "from their completion callbacks",
        surface, static_cast<unsigned long long>(id),
        holder > id ? Format("its record was recycled by request %llu: the machine keeps the "
                             "latest %zu",
                             static_cast<unsigned long long>(holder), Machine::Impl::kSlots)
                          .c_str()
                    : "never issued"));
}

}  // namespace

Completion Machine::Request(RequestId id) const {
    Impl& m = *impl_;
    RequestId holder = 0;
    {
        RequestStripe& stripe = m.StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        RequestSlot& slot = m.SlotOf(id);
        if (slot.id == id) {
            if (slot.live != nullptr) {
                Completion record = slot.live->record;
                return record;
            }
            if (slot.kept) {
                return slot.record;
            }
        }
        holder = slot.id;
    }
    // The report takes locks of its own: it is made outside the stripe's.
    ReportUnknownRequest("Machine::Request", id, holder);
    Completion unknown;
    unknown.id = id;
    unknown.known = false;
    return unknown;
}

bool Machine::WaitForCompletion(RequestId id, std::chrono::milliseconds timeout) {
    Impl& m = *impl_;
    RequestBlock* block = nullptr;
    RequestId holder = id;
    {
        RequestStripe& stripe = m.StripeOf(id);
        std::lock_guard<SpinMutex> lock(stripe.mu);
        RequestSlot& slot = m.SlotOf(id);
        if (slot.id == id) {
            if (slot.live == nullptr) {
                return slot.kept && slot.record.completed;
            }
            block = slot.live;
            ++block->references;
        } else {
            holder = slot.id;
        }
    }
    if (block == nullptr) {
        ReportUnknownRequest("Machine::WaitForCompletion", id, holder);
        return false;
    }
    return m.Wait(block, timeout).completed;
}

size_t Machine::PendingRequests() const {
    int64_t live = 0;
    for (const RequestShard& shard : impl_->shards) {
        live += shard.issued.load(std::memory_order_relaxed);
    }
    for (const RequestStripe& stripe : impl_->stripes) {
        live -= stripe.completed.load(std::memory_order_relaxed);
    }
    return live < 0 ? 0 : size_t(live);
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

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    qev::CurrentImpl("IofCompleteRequest").CompleteRequest(Irp, PriorityBoost);
}

NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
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

NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                   PSECURITY_DESCRIPTOR SecurityDescriptor) {
    qev::Machine::Impl& machine = qev::CurrentImpl("ZwSetSecurityObject");
    if (auto status = machine.faults.ShouldFail(qev::Service::SetSecurityObject)) {
        return *status;
    }
    if (!(SecurityInformation & DACL_SECURITY_INFORMATION)) {
        // Owner and group are not kept by this machine.
        std::shared_lock<qev::ShardedSharedMutex> lock(machine.handles_mu);
        return machine.handles.count(qev::FromKernelHandle(Handle)) ? STATUS_SUCCESS
                                                                    : STATUS_INVALID_HANDLE;
    }
    return machine.SetHandleSecurity(qev::FromKernelHandle(Handle), SecurityDescriptor);
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    qev::Machine::Impl& machine = qev::CurrentImpl("ZwClose");
    if (auto status = machine.faults.ShouldFail(qev::Service::Close)) {
        return *status;
    }
    return machine.CloseHandle(qev::FromKernelHandle(Handle));
}
