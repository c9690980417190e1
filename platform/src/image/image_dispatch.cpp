// Structured exception dispatch in the image's frames, from the x64 exception-handling format:
// the frames are unwound one by one from where the exception happened; each frame's language
// handler (the image's __C_specific_handler, ours) runs the filters of the scopes that hold the
// frame's address; the first that takes the exception has the frames unwound again, up to its
// own, running the termination handlers (__finally) on the way, and control goes to its
// __except block with the frame's registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/src/image/image_fault.h"
#include "platform/src/image/image_machine.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

namespace qev::image {

namespace {

// Bounds each walk that uses it. A dispatch that gets this far without a taker ends as unhandled,
// an unwind as a bad stack.
constexpr int kMaxFrames = 256;
// What __C_specific_handler answers for a scope table that does not fit in the image.
constexpr int32_t kScopeTableDamaged = 0x51;
// The filter constant that clang writes in place of a filter's address.
constexpr uint32_t kExecuteHandlerConstant = 1;

// The string lives in a block of its own because Bugcheck may leave through qev_image_resume,
// which runs no destructors: a string still alive at that call would never be freed. The other
// Stop function and the blocks around ImageCallResult follow the same rule.
[[noreturn]] void StopBadStack(FaultFacts* facts, const X64Context& context, uint64_t at) {
    facts->kind = FaultKind::kBadStack;
    {
        std::string text = "the frame at " + AddressName(at) + " cannot be unwound";
        SetDetail(facts, text.c_str());
    }
    Bugcheck(facts, context);
}

// The answer selects the text: kScopeTableDamaged has a sentence of its own, a negative answer
// means there is no disposition to print and leaves `what` alone, and 7 would add "(disposition
// 7)".
[[noreturn]] void StopHandlerAnswer(FaultFacts* facts, const X64Context& context, const char* what,
                                    int32_t answer) {
    facts->kind = FaultKind::kHandlerAnswer;
    {
        std::string text =
            answer == kScopeTableDamaged
                ? std::string("the scope table of a frame does not fit in the image's code")
            : answer < 0 ? std::string(what)
                         : Format("%s (disposition %d)", what, answer);
        SetDetail(facts, text.c_str());
    }
    Bugcheck(facts, context);
}

// Unwinds the frames from `original` up to the one whose establisher frame is `target_frame`,
// calling each frame's termination handlers, and goes on at `target_ip` in it with rax =
// `value`.
[[noreturn]] void UnwindTo(uint64_t target_frame, uint64_t target_ip, X64ExceptionRecord* record,
                           uint64_t value, const X64Context* original) {
    // Set before any handler runs: it is by the record's flags that qev_C_specific_handler knows
    // to run __finally blocks rather than filters.
    record->flags |= kExceptionUnwinding;
    FaultFacts facts = FactsOf(*record, *original);
    const StackBounds bounds = BoundsForCurrentThread(original->gpr[kRsp]);
    X64Context walk = *original;
    X64Context frame;
    for (int i = 0; i < kMaxFrames; ++i) {
        const PeImage* image = FindLoadedImage(walk.rip);
        if (image == nullptr) {
            break;
        }
        const uint64_t control_pc = walk.rip;
        const uint64_t rsp_before = walk.gpr[kRsp];
        // UnwindFrame turns `walk` into the caller's state, so the frame's own registers are kept
        // here. They are what its handler is given and, in the target frame, what execution goes
        // on with.
        frame = walk;
        FrameStep step;
        // The stack pointer must rise at each step, since even a function that pushed nothing
        // gives back its 8-byte return address. A step that does not raise it could repeat the
        // same frame.
        if (UnwindFrame(*image, kUnwFlagUHandler, &walk, bounds, &step) != UnwindStatus::kOk ||
            walk.gpr[kRsp] <= rsp_before) {
            StopBadStack(&facts, *original, control_pc);
        }
        // A frame without a function entry has no scopes to land in, so it is never the target,
        // whatever its establisher.
        const bool target = step.function != nullptr && step.establisher == target_frame;
        if (target) {
            // Must be set before the handler call below, so that the target's own handler stops at
            // the __except scope being entered and leaves the scopes around it alone.
            record->flags |= kExceptionTargetUnwind;
        }
        if (step.handler != nullptr) {
            if (!image->Executable(reinterpret_cast<uint64_t>(step.handler) - image->base())) {
                StopHandlerAnswer(&facts, *original, "a frame's language handler lies in no code",
                                  -1);
            }
            // A new, zeroed record for each frame, so scope_index starts at the first scope. Its
            // context is the caller's state, already unwound, while the handler's third argument
            // is the state of the frame itself.
            X64DispatcherContext dispatcher{};
            dispatcher.control_pc = control_pc;
            dispatcher.image_base = image->base();
            dispatcher.function_entry = step.function;
            dispatcher.establisher_frame = step.establisher;
            dispatcher.target_ip = target_ip;
            dispatcher.context = &walk;
            dispatcher.language_handler = step.handler;
            dispatcher.handler_data = step.handler_data;
            bool completed;
            int32_t answer;
            {
                ImageCallResult call =
                    CallImageRoutine(reinterpret_cast<const void*>(step.handler), record,
                                     step.establisher, &frame, &dispatcher);
                completed = call.completed;
                answer = int32_t(call.value);
            }
            // An abandoned call has no disposition to look at, so `completed` is tested before the
            // answer.
            if (!completed || answer == kExceptionNestedException) {
                facts.kind = FaultKind::kNestedFault;
                Bugcheck(&facts, *original);
            }
            if (answer != kExceptionContinueSearch) {
                StopHandlerAnswer(&facts, *original,
                                  "a language handler answered an unwind with what only a "
                                  "collided unwind would",
                                  answer);
            }
        }
        // The target's inner __finally blocks have run by now. Its saved registers are used with
        // only rip and rax replaced, so the __except block finds its function's stack pointer and
        // preserved registers; for an access violation rax holds 0xC0000005.
        if (target) {
            frame.rip = target_ip;
            frame.gpr[kRax] = value;
            ResumeContext(frame);
        }
    }
    // Reached when the walk leaves the image or uses up kMaxFrames before meeting the target. The
    // termination handlers of the frames passed have already run, so going back to the search is
    // not possible.
    facts.kind = FaultKind::kBadStack;
    {
        std::string text = Format("the frame to unwind to (0x%llx) is none of the image's",
                                  static_cast<unsigned long long>(target_frame));
        SetDetail(&facts, text.c_str());
    }
    Bugcheck(&facts, *original);
}

}  // namespace

// Fills the report's frames and also decides whether the call can be abandoned. The walk goes on
// after the report is full because the decision depends on where the frames end; on a failed step
// the addresses gathered so far stay in `facts`.
bool WalkForReport(const X64Context& context, const StackBounds& bounds, const EntryRecord* entry,
                   FaultFacts* facts) {
    X64Context walk = context;
    facts->frame_count = 0;
    for (int i = 0; i < kMaxFrames; ++i) {
        const PeImage* image = FindLoadedImage(walk.rip);
        if (image == nullptr) {
            break;
        }
        if (facts->frame_count < kReportFrames) {
            facts->frames[facts->frame_count++] = walk.rip;
        }
        const uint64_t rsp_before = walk.gpr[kRsp];
        FrameStep step;
        if (UnwindFrame(*image, 0, &walk, bounds, &step) != UnwindStatus::kOk ||
            walk.gpr[kRsp] <= rsp_before) {
            return false;
        }
    }
    // Each call through qev_image_enter has the same return address, so rip alone cannot tell
    // nested calls apart. The stack pointer left after the last frame must also be the one this
    // entry recorded.
    return entry != nullptr && walk.rip == reinterpret_cast<uint64_t>(&qev_image_enter_returned) &&
           walk.gpr[kRsp] == entry->call_rsp;
}

// A frame that cannot be unwound ends the list early instead of raising a fault: the caller gets
// the addresses found up to there. A `max` of 0 or less gives 0.
int ImageCallerFrames(uintptr_t* frames, int max) {
    const ImportFrame* call = t_image.import_frame;
    if (call == nullptr) {
        return 0;
    }
    X64Context walk = ContextAtCall(*call);
    const StackBounds bounds = BoundsForCurrentThread(walk.gpr[kRsp]);
    int count = 0;
    while (count < max) {
        const PeImage* image = FindLoadedImage(walk.rip);
        if (image == nullptr) {
            break;
        }
        frames[count++] = walk.rip;
        const uint64_t rsp_before = walk.gpr[kRsp];
        FrameStep step;
        if (UnwindFrame(*image, 0, &walk, bounds, &step) != UnwindStatus::kOk ||
            walk.gpr[kRsp] <= rsp_before) {
            break;
        }
    }
    return count;
}

// Does not return. A null entry makes WalkForReport answer false, so the entry is only touched
// when there is one.
void Bugcheck(FaultFacts* facts, const X64Context& context) {
    EntryRecord* entry = t_image.entry;
    const StackBounds bounds = BoundsForCurrentThread(context.gpr[kRsp]);
    if (WalkForReport(context, bounds, entry, facts)) {
        // Copied before the jump, since `facts` may be a local of a frame that the resume
        // discards, as it is in UnwindTo.
        entry->facts = *facts;
        entry->abandoned = true;
        qev_image_resume(entry->resume_rsp, entry->resume_rip);
    }
    const std::string text = DescribeFault(*facts);
    fprintf(stderr,
            "qev image: %s\nqev image: the frames do not lead back to a call into the image that "
            "could be abandoned: stopping\n",
            text.c_str());
    abort();
}

// The first of the two passes: it looks for a taker and leaves `context` itself unwalked, because
// the second pass, UnwindTo, starts again from it. When a filter takes the exception, control
// leaves from inside the handler call and does not come back to this loop.
void DispatchException(X64ExceptionRecord* record, X64Context* context, FaultFacts* origin) {
    const StackBounds bounds = BoundsForCurrentThread(context->gpr[kRsp]);
    X64Context walk = *context;
    for (int i = 0; i < kMaxFrames; ++i) {
        const PeImage* image = FindLoadedImage(walk.rip);
        if (image == nullptr) {
            break;
        }
        const uint64_t control_pc = walk.rip;
        const uint64_t rsp_before = walk.gpr[kRsp];
        FrameStep step;
        if (UnwindFrame(*image, kUnwFlagEHandler, &walk, bounds, &step) != UnwindStatus::kOk ||
            walk.gpr[kRsp] <= rsp_before) {
            StopBadStack(origin, *context, control_pc);
        }
        if (step.handler == nullptr) {
            continue;
        }
        // Filters reach their function's locals through the establisher frame, so it has to be an
        // aligned address within the stack before it is handed to image code.
        if (step.establisher % 8 != 0 || !bounds.Holds(step.establisher, 8)) {
            StopBadStack(origin, *context, control_pc);
        }
        if (!image->Executable(reinterpret_cast<uint64_t>(step.handler) - image->base())) {
            StopHandlerAnswer(origin, *context, "a frame's language handler lies in no code", -1);
        }
        X64DispatcherContext dispatcher{};
        dispatcher.control_pc = control_pc;
        dispatcher.image_base = image->base();
        dispatcher.function_entry = step.function;
        dispatcher.establisher_frame = step.establisher;
        dispatcher.context = &walk;
        dispatcher.language_handler = step.handler;
        dispatcher.handler_data = step.handler_data;
        bool completed;
        int32_t answer;
        {
            // Unlike in UnwindTo, the third argument is the state at the exception and not this
            // frame's: filters of outer frames too see the registers of the fault, and what they
            // change there takes effect if execution continues.
            ImageCallResult call = CallImageRoutine(reinterpret_cast<const void*>(step.handler),
                                                    record, step.establisher, context, &dispatcher);
            completed = call.completed;
            answer = int32_t(call.value);
        }
        if (!completed || answer == kExceptionNestedException) {
            origin->kind = FaultKind::kNestedFault;
            Bugcheck(origin, *context);
        }
        // Resumes from the record the handlers were given, with any register a filter corrected.
        if (answer == kExceptionContinueExecution) {
            if (record->flags & kExceptionNoncontinuable) {
                StopHandlerAnswer(origin, *context,
                                  "a handler asked to continue after a noncontinuable exception",
                                  answer);
            }
            ResumeContext(*context);
        }
        if (answer != kExceptionContinueSearch) {
            StopHandlerAnswer(origin, *context,
                              "a language handler answered what is no "
                              "disposition",
                              answer);
        }
    }
    origin->kind = FaultKind::kUnhandled;
    Bugcheck(origin, *context);
}

}  // namespace qev::image

using namespace qev::image;

// Serves both passes, told apart by the record's flags. The table is a 32-bit count followed by
// records of four 32-bit fields, offsets from the image base except for the constant filter. A
// zero `jump` marks a __finally scope, whose `handler` is the termination code; otherwise
// `handler` is the filter and `jump` the __except block.
extern "C" QEV_MS_ABI ExceptionDisposition
qev_C_specific_handler(X64ExceptionRecord* record, uint64_t establisher_frame, X64Context* context,
                       X64DispatcherContext* dispatcher) {
    const uint64_t base = dispatcher->image_base;
    const PeImage* image = FindLoadedImage(base);
    const auto* table = static_cast<const uint8_t*>(dispatcher->handler_data);
    const uint64_t table_rva = reinterpret_cast<uint64_t>(table) - base;
    if (image == nullptr || !image->Readable(table_rva, 4)) {
        return ExceptionDisposition(kScopeTableDamaged);
    }
    const uint32_t count = ReadLe<uint32_t>(table);
    // Checks the whole table once, so that `scope` can read any record below `count` unchecked.
    // The product is taken in 64 bits: with 16-byte records a count of 0x10000001 would wrap to 16
    // in 32 bits and pass.
    if (!image->Readable(table_rva + 4, uint64_t(count) * kScopeRecordSize)) {
        return ExceptionDisposition(kScopeTableDamaged);
    }
    const uint32_t pc = uint32_t(dispatcher->control_pc - base);
    struct Scope {
        uint32_t begin, end, handler, jump;
    };
    auto scope = [&](uint32_t i) {
        const uint8_t* at = table + 4 + i * kScopeRecordSize;
        return Scope{ReadLe<uint32_t>(at), ReadLe<uint32_t>(at + 4), ReadLe<uint32_t>(at + 8),
                     ReadLe<uint32_t>(at + 12)};
    };
    if ((record->flags & kExceptionUnwind) == 0) {
        // Dispatch: the filters of the scopes that hold the address, innermost first.
        X64ExceptionPointers pointers{record, context};
        for (uint32_t i = dispatcher->scope_index; i < count; ++i) {
            const Scope s = scope(i);
            // The range is half open: for a scope from 0x1000 to 0x1020, 0x101F is inside and
            // 0x1020 is not. __finally scopes have no say in who takes the exception.
            if (pc < s.begin || pc >= s.end || s.jump == 0) {
                continue;
            }
            if (!image->Executable(s.jump)) {
                return ExceptionDisposition(kScopeTableDamaged);
            }
            // The verdict when the table holds the constant: the scope takes every exception and
            // there is no filter to call.
            int32_t verdict = 1;
            if (s.handler != kExecuteHandlerConstant) {
                if (!image->Executable(s.handler)) {
                    return ExceptionDisposition(kScopeTableDamaged);
                }
                bool completed;
                {
                    ImageCallResult call =
                        CallImageRoutine(reinterpret_cast<const void*>(base + s.handler), &pointers,
                                         establisher_frame);
                    completed = call.completed;
                    verdict = int32_t(call.value);
                }
                if (!completed) {
                    return kExceptionNestedException;
                }
            }
            // Negative continues where the exception happened, positive takes it, and zero falls
            // through to the next enclosing scope.
            if (verdict < 0) {
                return kExceptionContinueExecution;
            }
            if (verdict > 0) {
                // Does not return. The unwind starts from the exception's own context and comes
                // back to this handler in its other pass, for this frame as well.
                UnwindTo(establisher_frame, base + s.jump, record, record->code, context);
            }
        }
        return kExceptionContinueSearch;
    }
    // Unwind: the termination handlers of the scopes that hold the address, up to the scope
    // whose __except block the unwind goes to.
    const uint64_t target = dispatcher->target_ip - base;
    for (uint32_t i = dispatcher->scope_index; i < count; ++i) {
        const Scope s = scope(i);
        if (pc < s.begin || pc >= s.end) {
            continue;
        }
        // The flag is needed besides the address: in a recursive function an inner activation has
        // the same `jump`, yet it is being left entirely and all its matching __finally blocks
        // must run. In the target frame the scopes behind this one enclose the __except block and
        // stay active.
        if ((record->flags & kExceptionTargetUnwind) != 0 && s.jump != 0 && s.jump == target) {
            break;
        }
        if (s.jump == 0) {
            if (!image->Executable(s.handler)) {
                return ExceptionDisposition(kScopeTableDamaged);
            }
            // A termination handler that unwinds again resumes behind this scope.
            dispatcher->scope_index = i + 1;
            bool completed;
            {
                // The first argument, 1, tells the __finally block that it runs because of an
                // unwind, which is what AbnormalTermination reports.
                ImageCallResult call = CallImageRoutine(
                    reinterpret_cast<const void*>(base + s.handler), 1, establisher_frame);
                completed = call.completed;
            }
            if (!completed) {
                return kExceptionNestedException;
            }
        }
    }
    // The only answer UnwindTo accepts, for the target frame as for the others; UnwindTo itself
    // decides when the target is reached.
    return kExceptionContinueSearch;
}
