// The x64 unwinder, from the unwind data format. A frame is undone by running its prologue's
// unwind codes backwards (only those the prologue has reached), or, when the frame stands in an
// epilogue, by running the rest of that epilogue forward; both end with the return address.
#include "platform/src/image/unwind.h"

#include <cstdio>

#include "platform/src/image/pe_image.h"

namespace qev::image {

namespace {

// Undoes one stack frame of a loaded x64 image, turning the register context of a function into
// that of its caller. CheckFunctionUnwind walks an entry's unwind information and the chain behind
// it, and UnwindFrame later walks the same bytes with far fewer tests, so the check has to come
// first. UnwindFrame looks up the entry for rip, lets RunEpilogue try the instructions there, and
// falls back on the unwind codes when they form no epilogue. Both write straight into the caller's
// X64Context and read the stack through the ReadStack helpers, so a failed step can leave the
// context partly undone. The constant below bounds both chain walks, so a chain that loops back on
// itself still ends.
constexpr int kMaxChain = 32;

// How many 16-bit slots a code takes; 0 for a code this unwinder does not know.
unsigned SlotsOf(uint8_t op, uint8_t info) {
    // The count includes the code's own slot, and the rest hold its operand. Callers advance by
    // this number, so a wrong count would make them read an operand as the next code.
    switch (op) {
        case kUwopPushNonvol:
        case kUwopAllocSmall:
        case kUwopSetFpreg:
            return 1;
        case kUwopAllocLarge:
            // Info 0 has one operand slot (a size in units of 8 bytes), info 1 has two (a size in
            // bytes).
            return info == 0 ? 2 : info == 1 ? 3 : 0;
        case kUwopSaveNonvol:
        case kUwopSaveXmm128:
            return 2;
        case kUwopSaveNonvolFar:
        case kUwopSaveXmm128Far:
            return 3;
        case kUwopPushMachframe:
            return info <= 1 ? 1 : 0;
        default:
            return 0;
    }
}

// Finds what follows the code array: a handler's RVA, or the chained entry. The array is padded to
// an even number of slots, so 3 codes take 4 slots and the field starts 8 bytes after the header.
const uint8_t* HandlerField(const uint8_t* info) {
    return info + kUnwindInfoHeaderSize + ((info[2] + 1u) & ~1u) * 2;
}

RuntimeFunction ReadFunction(const uint8_t* at) {
    return RuntimeFunction{ReadLe<uint32_t>(at), ReadLe<uint32_t>(at + 4),
                           ReadLe<uint32_t>(at + 8)};
}

// The operand lies in the slot after the code itself, hence i + 1. The value comes back unscaled,
// and the caller multiplies by 8 or 16 as the operation requires.
uint32_t SlotValue16(const uint8_t* codes, unsigned i) {
    return ReadLe<uint16_t>(codes + 2 * (i + 1));
}
// Joins two operand slots, the low half first: 0x0010 followed by 0x0002 gives 0x20010. This form
// is a byte count and is not scaled.
uint32_t SlotValue32(const uint8_t* codes, unsigned i) {
    return ReadLe<uint16_t>(codes + 2 * (i + 1)) | uint32_t(ReadLe<uint16_t>(codes + 2 * (i + 2)))
                                                       << 16;
}

bool ReadStack(const StackBounds& bounds, uint64_t address, uint64_t* value) {
    if (!bounds.Holds(address, 8)) {
        return false;
    }
    *value = *reinterpret_cast<const uint64_t*>(address);
    return true;
}

bool ReadStack128(const StackBounds& bounds, uint64_t address, M128* value) {
    if (!bounds.Holds(address, 16)) {
        return false;
    }
    // M128 is declared with 16-byte alignment, which a corrupt or odd stack address may lack;
    // copying bytes does not depend on it.
    memcpy(value, reinterpret_cast<const void*>(address), sizeof *value);
    return true;
}

// Whether the prologue has set the frame register by `offset` bytes into it.
bool FrameRegisterSet(const uint8_t* info, uint32_t offset) {
    // A code's first byte is the prologue offset just after its instruction, so an equal offset
    // means that instruction has already run.
    const uint8_t* codes = info + kUnwindInfoHeaderSize;
    for (unsigned i = 0; i < info[2];) {
        const uint8_t op = codes[2 * i + 1] & 0xF;
        if (op == kUwopSetFpreg) {
            return codes[2 * i] <= offset;
        }
        const unsigned slots = SlotsOf(op, codes[2 * i + 1] >> 4);
        if (slots == 0) {
            // Checked at load; met here only if the codes were written to since.
            return false;
        }
        i += slots;
    }
    return false;
}

// An epilogue is an optional `add rsp, N` or `lea rsp, [frame register + N]`, pops of
// nonvolatile registers, and a return or a jump out of the function (a tail call). When the
// code at rip is one, the rest of it is run on the context and true is returned.
bool RunEpilogue(const PeImage& image, const RuntimeFunction& function, uint8_t frame_register,
                 X64Context* context, const StackBounds& bounds, UnwindStatus* status) {
    const uint64_t pc = context->rip;
    // An epilogue lies inside its function, which the loader found readable.
    const uint64_t function_end = image.base() + function.end;
    // The caller passes the entry that holds rip, so the subtraction cannot wrap. Bytes past the
    // function's end stay zero in the buffer, and zero matches none of the opcodes tested below.
    const size_t available = size_t(std::min<uint64_t>(function_end - pc, 32));
    uint8_t code[32] = {};
    memcpy(code, reinterpret_cast<const void*>(pc), available);
    size_t i = 0;
    // Works on a local copy, since the bytes may turn out to be no epilogue and the context must
    // then be left as it was for the unwind codes.
    uint64_t rsp = context->gpr[kRsp];
    // The stack adjustment.
    if (code[0] == 0x48 && code[1] == 0x83 && code[2] == 0xC4) {
        // The immediate is signed and is widened before the addition: 48 83 C4 28 adds 0x28 and
        // takes 4 bytes.
        rsp += uint64_t(int64_t(int8_t(code[3])));
        i = 4;
    } else if (code[0] == 0x48 && code[1] == 0x81 && code[2] == 0xC4) {
        rsp += uint64_t(int64_t(ReadLe<int32_t>(code + 3)));
        i = 7;
    } else if ((code[0] & 0xFE) == 0x48 && code[1] == 0x8D && frame_register != 0) {
        const uint8_t modrm = code[2];
        const unsigned mod = modrm >> 6;
        const unsigned reg = (modrm >> 3) & 7;
        const unsigned rm = (modrm & 7) | ((code[0] & 1) << 3);
        // A lea into another register, or from another base, is ordinary body code. For lea rsp,
        // [rbp + 0x20], encoded 48 8D 65 20, the byte 0x65 gives mod 1, reg 4 (rsp) and rm 5
        // (rbp).
        if (reg != kRsp || rm != frame_register || (mod != 1 && mod != 2)) {
            return false;
        }
        size_t at = 3 + ((modrm & 7) == 4 ? 1 : 0);  // r12 as a base needs a SIB byte
        int64_t displacement = mod == 1 ? int8_t(code[at]) : ReadLe<int32_t>(code + at);
        rsp = context->gpr[frame_register] + uint64_t(displacement);
        i = at + (mod == 1 ? 1 : 4);
    }
    // The pops, counted first: only a sequence that ends in a return is an epilogue.
    size_t pops_at = i;
    // When rip already stands past the adjustment or between two pops, the scan simply starts
    // there, and only the pops still to run are counted.
    while (i + 1 < sizeof code) {
        if (code[i] >= 0x58 && code[i] <= 0x5F) {
            i += 1;
        } else if (code[i] == 0x41 && code[i + 1] >= 0x58 && code[i + 1] <= 0x5F) {
            i += 2;
        } else {
            break;
        }
    }
    bool ends = false;
    uint64_t extra = 0;
    const uint8_t* t = code + i;
    // The tests below look at up to three bytes from t, and the return's operand is read from
    // there too, so they must lie in the buffer.
    if (i + 4 > sizeof code) {
        return false;
    }
    if (t[0] == 0xC3 || (t[0] == 0xF3 && t[1] == 0xC3)) {
        ends = true;
    } else if (t[0] == 0xC2) {
        ends = true;
        extra = ReadLe<uint16_t>(t + 1);
    } else if (t[0] == 0xE9 || t[0] == 0xEB) {
        const size_t length = t[0] == 0xE9 ? 5 : 2;
        // Also keeps the four-byte displacement of an E9 jump inside the buffer: with i at 28 it
        // would need byte 32, one past the end.
        if (i + length > available) {
            return false;
        }
        const int64_t relative = t[0] == 0xE9 ? ReadLe<int32_t>(t + 1) : int8_t(t[1]);
        const uint64_t target = pc + i + length + uint64_t(relative);
        const uint64_t begin = image.base() + function.begin;
        const uint64_t end = image.base() + function.end;
        // A jump that stays within the function is a branch of its body, so the unwind codes must
        // handle it instead.
        ends = target < begin || target >= end;
    } else if ((t[0] == 0xFF && t[1] == 0x25) || (t[0] == 0x48 && t[1] == 0xFF && t[2] == 0x25)) {
        // The target itself does not matter here: the jump leaves the stack alone, so the return
        // address is already on top.
        ends = true;  // a tail call through an import slot
    } else if ((t[0] == 0x48 || t[0] == 0x49) && t[1] == 0xFF && (t[2] & 0xF8) == 0xE0) {
        ends = true;  // a tail call through a register
    }
    if (!ends) {
        return false;
    }
    // Run what remains of the epilogue.
    for (size_t at = pops_at; at < i;) {
        unsigned reg;
        if (code[at] == 0x41) {
            reg = 8 + (code[at + 1] - 0x58);
            at += 2;
        } else {
            reg = code[at] - 0x58;
            at += 1;
        }
        uint64_t value;
        if (!ReadStack(bounds, rsp, &value)) {
            *status = UnwindStatus::kStackBounds;
            // True although the read failed: the epilogue was recognised and some pops may be
            // written already, so the caller must return the status and not go on to the unwind
            // codes.
            return true;
        }
        context->gpr[reg] = value;
        rsp += 8;
    }
    uint64_t return_address;
    if (!ReadStack(bounds, rsp, &return_address)) {
        *status = UnwindStatus::kStackBounds;
        return true;
    }
    context->rip = return_address;
    // The return takes 8 bytes, and a return with an operand drops that many more: C2 10 00 moves
    // rsp up by 24 in all.
    context->gpr[kRsp] = rsp + 8 + extra;
    *status = UnwindStatus::kOk;
    return true;
}

}  // namespace

// Follows the entry through at most one indirection and then along its chain, testing each range
// before reading it. The first fault ends the walk with its text in *why, which is left alone on
// success. UnwindFrame relies on what is established here, so an operation added there needs its
// slot count and its conditions here as well.
bool CheckFunctionUnwind(const uint8_t* image,
                         const std::function<bool(uint64_t rva, uint64_t length)>& readable,
                         const RuntimeFunction& function, std::string* why) {
    char text[160];
    auto fail = [&](const char* format, auto... values) {
        snprintf(text, sizeof text, format, values...);
        *why = text;
        return false;
    };
    auto inside = [&](uint64_t rva, uint64_t length) { return readable(rva, length); };
    RuntimeFunction current = function;
    if (current.unwind & kRuntimeFunctionIndirect) {
        const uint32_t at = current.unwind & ~kRuntimeFunctionIndirect;
        if (!inside(at, kRuntimeFunctionSize)) {
            return fail("the entry it refers to (RVA 0x%x) lies in no readable part of the image",
                        at);
        }
        current = ReadFunction(image + at);
        if (current.unwind & kRuntimeFunctionIndirect) {
            return fail("the entry it refers to (RVA 0x%x) refers to another", at);
        }
    }
    for (int depth = 0; depth < kMaxChain; ++depth) {
        const uint32_t at = current.unwind;
        // This must pass before the header bytes are read, since the RVA comes from the file and
        // may point anywhere.
        if (!inside(at, kUnwindInfoHeaderSize)) {
            return fail("the unwind information (RVA 0x%x) lies in no readable part of the image",
                        at);
        }
        const uint8_t* info = image + at;
        // The first byte packs two fields: the version in the low three bits and the flags in the
        // upper five.
        const unsigned version = info[0] & 7;
        const unsigned flags = info[0] >> 3;
        const unsigned count = info[2];
        const unsigned frame_register = info[3] & 0xF;
        if (version != 1) {
            return fail("unwind information of version %u (RVA 0x%x); only version 1 is known",
                        version, at);
        }
        if (frame_register == kRsp) {
            return fail("rsp is named as the frame register (RVA 0x%x)", at);
        }
        // Counts the padding slot too, because the handler or chained entry is found after it.
        const uint64_t codes_size = ((count + 1u) & ~1u) * 2;
        if (!inside(uint64_t(at) + kUnwindInfoHeaderSize, codes_size)) {
            return fail("its %u unwind codes (RVA 0x%x) run past the readable part of the image",
                        count, at);
        }
        const uint8_t* codes = info + kUnwindInfoHeaderSize;
        for (unsigned i = 0; i < count;) {
            const uint8_t op = codes[2 * i + 1] & 0xF;
            const uint8_t op_info = codes[2 * i + 1] >> 4;
            const unsigned slots = SlotsOf(op, op_info);
            if (slots == 0) {
                return fail(
                    "unwind code %u (operation %u, info %u) is not one this unwinder "
                    "knows (RVA 0x%x)",
                    i, op, op_info, at);
            }
            // Keeps operand reads within the array: a two-slot code in the last slot would take
            // its operand from whatever follows.
            if (i + slots > count) {
                return fail("unwind code %u runs past the %u codes (RVA 0x%x)", i, count, at);
            }
            // Number 0 means that no frame register is used, so undoing this code would load rsp
            // from rax.
            if (op == kUwopSetFpreg && frame_register == 0) {
                return fail("a frame register is set but none is named (RVA 0x%x)", at);
            }
            i += slots;
        }
        // Widened to 64 bits before adding, so that an RVA near the top of the 32-bit range cannot
        // wrap to a small one that passes the test.
        const uint64_t tail = uint64_t(at) + kUnwindInfoHeaderSize + codes_size;
        if (flags & kUnwFlagChainInfo) {
            // The handler's address and the chained entry occupy the same place after the codes,
            // so only one of them can be present.
            if (flags & (kUnwFlagEHandler | kUnwFlagUHandler)) {
                return fail("chained unwind information names a handler too (RVA 0x%x)", at);
            }
            if (!inside(tail, kRuntimeFunctionSize)) {
                return fail("the chained entry (RVA 0x%llx) lies in no readable part of the image",
                            static_cast<unsigned long long>(tail));
            }
            current = ReadFunction(image + tail);
            continue;
        }
        if (flags & (kUnwFlagEHandler | kUnwFlagUHandler)) {
            if (!inside(tail, 4)) {
                return fail(
                    "the handler's address (RVA 0x%llx) lies in no readable part of the image",
                    static_cast<unsigned long long>(tail));
            }
            const uint32_t handler = ReadLe<uint32_t>(image + tail);
            if (handler == 0 || !readable(handler, 1)) {
                return fail("the handler (RVA 0x%x) lies in no readable part of the image",
                            handler);
            }
        }
        return true;
    }
    return fail("a chain of more than %d unwind entries (a loop?)", kMaxChain);
}

// Tries three ways in turn: no function entry means a leaf, then comes the epilogue, then the
// unwind codes. The context is updated in place, so after any status but kOk a caller should not
// treat it as a complete frame. The handler is reported only for a rip in the function's body, as
// neither a prologue nor an epilogue is covered by it.
UnwindStatus UnwindFrame(const PeImage& image, uint8_t handler_flags, X64Context* context,
                         const StackBounds& bounds, FrameStep* step) {
    *step = FrameStep{};
    const uint64_t pc = context->rip;
    if (!image.Contains(pc)) {
        return UnwindStatus::kNotInImage;
    }
    const uint8_t* base = reinterpret_cast<const uint8_t*>(image.base());
    const uint32_t rva = uint32_t(pc - image.base());
    // A reference into the context: each change to rsp below is at once a change to the caller's
    // record.
    uint64_t& rsp = context->gpr[kRsp];
    const RuntimeFunction* entry = image.FunctionAt(rva);
    if (entry == nullptr) {
        // A leaf: nothing pushed, nothing allocated, the return address on top.
        step->establisher = rsp;
        uint64_t return_address;
        if (!ReadStack(bounds, rsp, &return_address)) {
            return UnwindStatus::kStackBounds;
        }
        context->rip = return_address;
        rsp += 8;
        return UnwindStatus::kOk;
    }
    step->function = entry;
    RuntimeFunction function = *entry;
    if (function.unwind & kRuntimeFunctionIndirect) {
        function = ReadFunction(base + (function.unwind & ~kRuntimeFunctionIndirect));
    }
    const uint8_t* info = base + function.unwind;
    const uint8_t frame_register = info[3] & 0xF;
    const uint8_t frame_offset = info[3] >> 4;

    UnwindStatus status = UnwindStatus::kOk;
    // Saved first because RunEpilogue moves rsp in the context, and the establisher is the value
    // from before that.
    const uint64_t rsp_before = rsp;
    // Takes *entry, not the resolved function, because the range that holds rip is needed to limit
    // the code read and to tell a tail call from an inner jump.
    if (RunEpilogue(image, *entry, frame_register, context, bounds, &status)) {
        step->in_epilogue = true;
        step->establisher = rsp_before;
        return status;
    }

    const uint32_t offset = rva - entry->begin;
    const bool in_prologue = offset < info[1];
    // The frame base: the stack pointer after the fixed allocation, which the frame register
    // keeps (at its offset) once it is set; the saves are relative to it.
    uint64_t frame_base = rsp;
    // Early in the prologue the register still holds the caller's value, so rsp is used until the
    // set has run. With a frame offset of 2, the base lies 32 bytes below the register.
    if (frame_register != 0 && (!in_prologue || FrameRegisterSet(info, offset))) {
        frame_base = context->gpr[frame_register] - 16u * frame_offset;
    }
    step->establisher = frame_base;

    bool machine_frame = false;
    // In the body every code counts as reached, since no one-byte offset exceeds the maximum
    // value.
    uint32_t reached = in_prologue ? offset : ~0u;
    const uint8_t* primary = info;
    for (int depth = 0; depth < kMaxChain; ++depth) {
        const unsigned count = info[2];
        const uint8_t* codes = info + kUnwindInfoHeaderSize;
        // The codes are stored last prologue step first, so walking forward undoes the steps in
        // reverse.
        for (unsigned i = 0; i < count;) {
            const uint8_t code_offset = codes[2 * i];
            const uint8_t op = codes[2 * i + 1] & 0xF;
            const uint8_t op_info = codes[2 * i + 1] >> 4;
            const unsigned slots = SlotsOf(op, op_info);
            if (slots == 0) {
                return UnwindStatus::kMalformed;
            }
            // Take push rbx ending at offset 1 and sub rsp, 0x20 ending at offset 5. With rip at
            // offset 1 the allocation is skipped, as 5 > 1, and the push is undone.
            if (code_offset > reached) {
                i += slots;
                continue;
            }
            uint64_t value;
            switch (op) {
                case kUwopPushNonvol:
                    if (!ReadStack(bounds, rsp, &value)) {
                        return UnwindStatus::kStackBounds;
                    }
                    context->gpr[op_info] = value;
                    rsp += 8;
                    break;
                case kUwopAllocLarge:
                    // The short form counts units of 8 bytes: an operand of 0x20 frees 256 bytes.
                    rsp += op_info == 0 ? SlotValue16(codes, i) * 8u : SlotValue32(codes, i);
                    break;
                case kUwopAllocSmall:
                    // Info runs from 0 to 15, giving 8 to 128 bytes; info 3 undoes sub rsp, 0x20.
                    rsp += op_info * 8u + 8u;
                    break;
                case kUwopSetFpreg:
                    // Discards whatever the body did to rsp after the register was set, so the
                    // codes that follow start from a known position.
                    rsp = context->gpr[frame_register] - 16u * frame_offset;
                    break;
                case kUwopSaveNonvol:
                case kUwopSaveNonvolFar: {
                    const uint64_t at =
                        frame_base + (op == kUwopSaveNonvol ? SlotValue16(codes, i) * 8u
                                                            : SlotValue32(codes, i));
                    // Saves are read relative to frame_base and do not move rsp, which other codes
                    // may already have changed by now.
                    if (!ReadStack(bounds, at, &value)) {
                        return UnwindStatus::kStackBounds;
                    }
                    context->gpr[op_info] = value;
                    break;
                }
                case kUwopSaveXmm128:
                case kUwopSaveXmm128Far: {
                    const uint64_t at =
                        frame_base + (op == kUwopSaveXmm128 ? SlotValue16(codes, i) * 16u
                                                            : SlotValue32(codes, i));
                    if (!ReadStack128(bounds, at, &context->xmm[op_info])) {
                        return UnwindStatus::kStackBounds;
                    }
                    break;
                }
                case kUwopPushMachframe: {
                    // What the processor pushed: [error code], rip, cs, rflags, rsp, ss.
                    const uint64_t frame = rsp + (op_info == 1 ? 8 : 0);
                    uint64_t rip;
                    uint64_t flags;
                    uint64_t old_rsp;
                    if (!ReadStack(bounds, frame, &rip) || !ReadStack(bounds, frame + 16, &flags) ||
                        !ReadStack(bounds, frame + 24, &old_rsp)) {
                        return UnwindStatus::kStackBounds;
                    }
                    context->rip = rip;
                    context->eflags = uint32_t(flags);
                    rsp = old_rsp;
                    // The interrupted rip and rsp came from the machine frame, so there is no
                    // return address left to pop.
                    machine_frame = true;
                    break;
                }
                default:
                    break;  // refused at load
            }
            i += slots;
        }
        // The last entry of the chain is the primary one, and it alone may name a handler.
        if (((info[0] >> 3) & kUnwFlagChainInfo) == 0) {
            primary = info;
            break;
        }
        // The chained entry's prologue has run whole.
        const RuntimeFunction chained = ReadFunction(HandlerField(info));
        info = base + chained.unwind;
        // Offsets in the chained information count from another function's start, so they cannot
        // be compared with this rip.
        reached = ~0u;
    }
    if (!machine_frame) {
        uint64_t return_address;
        if (!ReadStack(bounds, rsp, &return_address)) {
            return UnwindStatus::kStackBounds;
        }
        context->rip = return_address;
        rsp += 8;
    }
    const uint8_t flags = primary[0] >> 3;
    // The caller's flag selects the kind of handler, so a frame whose handler serves only the
    // other phase reports none.
    if (!in_prologue && (flags & handler_flags) != 0) {
        const uint8_t* field = HandlerField(primary);
        step->handler = reinterpret_cast<LanguageHandler>(image.base() + ReadLe<uint32_t>(field));
        // The handler's own data begins right after its 4-byte RVA and is passed on as a pointer
        // into the image, not copied.
        step->handler_data = field + 4;
    }
    return UnwindStatus::kOk;
}

}  // namespace qev::image
