// Frame-based structured exception dispatch on x86, from the published formats: the thread's
// chain of registration records, headed by the first word of the block %fs addresses, is walked
// from the innermost record out, each record's handler asked in turn; the image's records name
// _except_handler3 (ours), which runs the filters of its frame's scopes from the innermost try
// level out. The first filter that takes the exception has the chain unwound up to its record
// (each handler called again to run its __finally blocks) and its own frame's deeper scopes
// unwound, and control goes to its __except block in its function's frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/src/image/image_fault.h"
#include "platform/src/image/image_machine.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

namespace qev::image {

namespace {

constexpr int kMaxRecords = 256;
// More levels than a frame's scope table can hold: a table whose enclosing levels go round.
constexpr int kMaxLevels = 4096;
// What _except_handler3 answers for a scope table that does not fit in the image.
constexpr int32_t kScopeTableDamaged = 0x51;

// The exception an __except block is entered for, where GetExceptionCode() and
// GetExceptionInformation() in the block find it: the dispatcher's copies lie beneath the
// block's stack pointer, which the block is free to reuse.
thread_local X86ExceptionRecord t_handled_record;
thread_local X86Context t_handled_context;
thread_local X86ExceptionPointers t_handled_pointers;

[[noreturn]] void StopBadChain(FaultFacts* facts, const X86Context& context, uint32_t record,
                               const char* why) {
    facts->kind = FaultKind::kBadChain;
    const std::string text = Format("the registration record at 0x%x %s", record, why);
    SetDetail(facts, text.c_str());
    Bugcheck(facts, context);
}

[[noreturn]] void StopHandlerAnswer(FaultFacts* facts, const X86Context& context, const char* what,
                                    int32_t answer) {
    facts->kind = FaultKind::kHandlerAnswer;
    const std::string text =
        answer == kScopeTableDamaged
            ? std::string("the scope table of a frame does not fit in the image")
        : answer < 0 ? std::string(what)
                     : Format("%s (disposition %d)", what, answer);
    SetDetail(facts, text.c_str());
    Bugcheck(facts, context);
}

// Whether a registration record's handler is code: the image's, or the emulation's own
// _except_handler3.
bool HandlerIsCode(uint32_t handler) {
    if (handler == reinterpret_cast<uint32_t>(&qev_except_handler3)) {
        return true;
    }
    const PeImage* image = FindLoadedImage(handler);
    return image != nullptr && image->Executable(handler - image->base());
}

// Where the records of the innermost call into the image may lie: above `esp`, beneath the
// call's own stack pointer. Records beyond belong to calls further out, which a service called
// in between: an exception does not cross the emulation's frames.
struct ChainWindow {
    StackBounds bounds;
    uint32_t low;
    uint32_t high;
};
ChainWindow WindowFor(uint32_t esp) {
    ChainWindow window{BoundsForCurrentThread(esp), esp, 0};
    const EntryRecord* entry = t_image.entry;
    window.high = entry != nullptr && window.bounds.Holds(entry->call_esp, 0) ? entry->call_esp
                                                                              : window.bounds.high;
    return window;
}

enum class RecordCheck { kInside, kBeyond, kBad };
RecordCheck CheckRecord(const ChainWindow& window, uint32_t at) {
    if (at == kEndOfChain || (at >= window.high && window.bounds.Holds(at, 0))) {
        return RecordCheck::kBeyond;
    }
    if (at % 4 != 0 || at < window.low || !window.bounds.Holds(at, sizeof(X86Registration))) {
        return RecordCheck::kBad;
    }
    return RecordCheck::kInside;
}

// Calls a registration record's handler as the dispatcher does, in the C convention.
ImageCallResult CallHandler(uint32_t handler, X86ExceptionRecord* record, uint32_t registration,
                            X86Context* context) {
    return CallImageRoutine(reinterpret_cast<const void*>(handler), record, registration, context,
                            0u);
}

// Unwinds the chain down to `target`: each record before it has its handler called to run its
// frame's __finally blocks, and is taken off the chain. False when a handler failed.
bool UnwindChain(uint32_t target, X86ExceptionRecord* record, X86Context* context,
                 FaultFacts* facts) {
    X86ThreadInformationBlock* tib = t_image.tib;
    // The records before the target lie between the exception's stack pointer and the target.
    const ChainWindow window{BoundsForCurrentThread(context->esp), context->esp, target};
    const uint32_t flags = record->flags;
    record->flags |= kExceptionUnwinding;
    for (int i = 0; i < kMaxRecords && tib->exception_list != target; ++i) {
        const uint32_t at = tib->exception_list;
        if (CheckRecord(window, at) != RecordCheck::kInside) {
            StopBadChain(facts, *context, at,
                         "was met while the chain was unwound, short of the frame that takes "
                         "the exception");
        }
        const auto* registration = reinterpret_cast<const X86Registration*>(at);
        if (!HandlerIsCode(registration->handler)) {
            StopBadChain(facts, *context, at, "names a handler that lies in no code");
        }
        bool completed;
        int32_t answer;
        {
            ImageCallResult call = CallHandler(registration->handler, record, at, context);
            completed = call.completed;
            answer = int32_t(call.value);
        }
        if (!completed || answer == kExceptionNestedException) {
            return false;
        }
        if (answer != kExceptionContinueSearch) {
            StopHandlerAnswer(facts, *context,
                              "a handler answered an unwind with what only a collided unwind "
                              "would",
                              answer);
        }
        tib->exception_list = registration->next;
    }
    record->flags = flags;
    return tib->exception_list == target;
}

// The scope table's entry at `level`, when it lies in the image.
bool ReadScope(const PeImage* image, uint32_t table, int32_t level, X86ScopeEntry* entry) {
    if (image == nullptr || level < 0 || level >= kMaxLevels) {
        return false;
    }
    const uint64_t at = uint64_t(table) + uint64_t(level) * sizeof(X86ScopeEntry);
    if (!image->Readable(at - image->base(), sizeof(X86ScopeEntry)) || at < image->base()) {
        return false;
    }
    memcpy(entry, reinterpret_cast<const void*>(uint32_t(at)), sizeof *entry);
    return true;
}

bool IsImageCode(const PeImage* image, uint32_t address) {
    return image != nullptr && image->Contains(address) &&
           image->Executable(address - image->base());
}

// Runs the frame's __finally blocks from its try level out to `stop` (exclusive), each level
// left before its block runs, so that an unwind that meets the frame again goes on behind it.
int32_t UnwindFrame(X86Eh3Frame* frame, const PeImage* image, int32_t stop) {
    const uint32_t ebp = reinterpret_cast<uint32_t>(&frame->next) + kEh3RegistrationToEbp;
    for (int i = 0; i < kMaxLevels && frame->try_level != stop; ++i) {
        if (frame->try_level == kTopLevel) {
            return kExceptionContinueSearch;
        }
        X86ScopeEntry scope;
        if (!ReadScope(image, frame->scope_table, frame->try_level, &scope)) {
            return kScopeTableDamaged;
        }
        frame->try_level = scope.enclosing_level;
        if (scope.filter == 0) {
            if (!IsImageCode(image, scope.handler)) {
                return kScopeTableDamaged;
            }
            bool completed;
            { completed = CallWithFrame(scope.handler, ebp).completed; }
            if (!completed) {
                return kExceptionNestedException;
            }
        }
    }
    return kExceptionContinueSearch;
}

}  // namespace

bool WalkForReport(const X86Context& context, const EntryRecord* entry, FaultFacts* facts) {
    facts->frame_count = 0;
    const StackBounds bounds = BoundsFor(t_image, context.esp);
    if (entry == nullptr || bounds.high == 0 || context.esp >= entry->call_esp ||
        !bounds.Holds(entry->call_esp, 0)) {
        return false;
    }
    // The frames by their frame pointers, as far as they lead (a frame without one ends it).
    if (FindLoadedImage(context.eip) != nullptr) {
        facts->frames[facts->frame_count++] = context.eip;
    }
    uint32_t ebp = context.ebp;
    while (facts->frame_count < kReportFrames && ebp % 4 == 0 && ebp >= context.esp &&
           ebp < entry->call_esp && bounds.Holds(ebp, 8)) {
        const uint32_t* words = reinterpret_cast<const uint32_t*>(ebp);
        if (FindLoadedImage(words[1]) == nullptr || words[0] <= ebp) {
            break;
        }
        facts->frames[facts->frame_count++] = words[1];
        ebp = words[0];
    }
    return true;
}

int ImageCallerFrames(uintptr_t* frames, int max) {
    const ImportFrame* call = t_image.import_frame;
    if (call == nullptr || max <= 0) {
        return 0;
    }
    // The call's return address, then the image's frames by their frame pointers, as far as
    // they lead inside the call into the image that made it.
    X86Context context{};
    context.eip = call->eip;
    context.ebp = call->ebp;
    context.esp = call->esp;
    FaultFacts facts;
    if (!WalkForReport(context, EntryHolding(call->esp), &facts)) {
        frames[0] = call->eip;
        return 1;
    }
    const int count = std::min(facts.frame_count, max);
    for (int i = 0; i < count; ++i) {
        frames[i] = facts.frames[i];
    }
    return count;
}

EntryRecord* EntryHolding(uint32_t esp) {
    EntryRecord* entry = t_image.entry;
    const StackBounds bounds = BoundsFor(t_image, esp);
    while (entry != nullptr && !(esp < entry->call_esp && bounds.Holds(entry->call_esp, 0))) {
        entry = entry->previous;
    }
    return entry;
}

void Bugcheck(FaultFacts* facts, const X86Context& context) {
    // The innermost call that the faulting code runs under: the dispatcher's own calls of the
    // image's handlers, beneath it, go with it.
    EntryRecord* entry = EntryHolding(context.esp);
    if (WalkForReport(context, entry, facts)) {
        entry->facts = *facts;
        entry->abandoned = true;
        qev_image_resume(entry->resume_esp, entry->resume_eip);
    }
    const std::string text = DescribeFault(*facts);
    fprintf(stderr,
            "qev image: %s\nqev image: the fault lies in no call into the image that could be "
            "abandoned: stopping\n",
            text.c_str());
    abort();
}

void DispatchException(X86ExceptionRecord* record, X86Context* context, FaultFacts* origin) {
    const ChainWindow window = WindowFor(context->esp);
    uint32_t at = t_image.tib->exception_list;
    for (int i = 0; i < kMaxRecords; ++i) {
        const RecordCheck check = CheckRecord(window, at);
        if (check == RecordCheck::kBeyond) {
            break;
        }
        if (check == RecordCheck::kBad) {
            StopBadChain(origin, *context, at,
                         "lies outside the stack of the call that raised the exception, or is "
                         "misaligned");
        }
        const auto* registration = reinterpret_cast<const X86Registration*>(at);
        if (!HandlerIsCode(registration->handler)) {
            StopBadChain(origin, *context, at, "names a handler that lies in no code");
        }
        bool completed;
        int32_t answer;
        {
            ImageCallResult call = CallHandler(registration->handler, record, at, context);
            completed = call.completed;
            answer = int32_t(call.value);
        }
        if (!completed || answer == kExceptionNestedException) {
            origin->kind = FaultKind::kNestedFault;
            Bugcheck(origin, *context);
        }
        if (answer == kExceptionContinueExecution) {
            if (record->flags & kExceptionNoncontinuable) {
                StopHandlerAnswer(origin, *context,
                                  "a handler asked to continue after a noncontinuable exception",
                                  answer);
            }
            ResumeContext(*context);
        }
        if (answer != kExceptionContinueSearch) {
            StopHandlerAnswer(origin, *context, "a handler answered what is no disposition",
                              answer);
        }
        at = registration->next;
    }
    origin->kind = FaultKind::kUnhandled;
    Bugcheck(origin, *context);
}

}  // namespace qev::image

using namespace qev::image;

extern "C" ExceptionDisposition qev_except_handler3(X86ExceptionRecord* record,
                                                    X86Registration* registration,
                                                    X86Context* context, void*) {
    const uint32_t record_at = reinterpret_cast<uint32_t>(registration);
    auto* frame = reinterpret_cast<X86Eh3Frame*>(record_at - kEh3RegistrationToSavedEsp);
    const uint32_t ebp = record_at + kEh3RegistrationToEbp;
    // The frame's scope table lies in the image whose code registered the frame.
    const PeImage* image = FindLoadedImage(frame->scope_table);
    if ((record->flags & kExceptionUnwind) != 0) {
        // An unwind passes through the frame: every __finally block of it runs.
        return ExceptionDisposition(UnwindFrame(frame, image, kTopLevel));
    }
    X86ExceptionPointers pointers{reinterpret_cast<uint32_t>(record),
                                  reinterpret_cast<uint32_t>(context)};
    frame->exception_pointers = reinterpret_cast<uint32_t>(&pointers);
    int32_t level = frame->try_level;
    for (int i = 0; i < kMaxLevels && level != kTopLevel; ++i) {
        X86ScopeEntry scope;
        if (!ReadScope(image, frame->scope_table, level, &scope)) {
            return ExceptionDisposition(kScopeTableDamaged);
        }
        if (scope.filter != 0) {
            if (!IsImageCode(image, scope.filter) || !IsImageCode(image, scope.handler)) {
                return ExceptionDisposition(kScopeTableDamaged);
            }
            bool completed;
            int32_t verdict;
            {
                ImageCallResult call = CallWithFrame(scope.filter, ebp);
                completed = call.completed;
                verdict = int32_t(call.value);
            }
            if (!completed) {
                return kExceptionNestedException;
            }
            if (verdict < 0) {
                return kExceptionContinueExecution;
            }
            if (verdict > 0) {
                FaultFacts facts = FactsOf(*record, *context);
                if (!UnwindChain(record_at, record, context, &facts)) {
                    return kExceptionNestedException;
                }
                const int32_t unwound = UnwindFrame(frame, image, level);
                if (unwound != kExceptionContinueSearch) {
                    return ExceptionDisposition(unwound);
                }
                frame->try_level = scope.enclosing_level;
                t_handled_record = *record;
                t_handled_context = *context;
                t_handled_pointers = {reinterpret_cast<uint32_t>(&t_handled_record),
                                      reinterpret_cast<uint32_t>(&t_handled_context)};
                frame->exception_pointers = reinterpret_cast<uint32_t>(&t_handled_pointers);
                ForgetCallsBelow(frame->saved_esp);
                qev_image_jump_with_frame(scope.handler, ebp, frame->saved_esp);
            }
        }
        level = scope.enclosing_level;
    }
    return kExceptionContinueSearch;
}
