// The x64 unwinder on a synthetic image: every unwind code, partial prologues, epilogues,
// chained unwind information, machine frames, leaves and handlers, each frame undone over a
// stack laid out by the test; and unwind data that the loader must refuse.
#include <functional>

#include "image_fixture.h"
#include "platform/src/image/unwind.h"

namespace qev::test {
namespace {

using image::FrameStep;
using image::PeImage;
using image::StackBounds;
using image::UnwindFrame;
using image::UnwindStatus;
using image::X64Context;

// Builds a small PE image in memory whose functions carry hand-written unwind data, then undoes
// one frame at a time with UnwindFrame and compares the registers with what the test put on its
// stack. BuildSynthetic encodes the data through Code and UnwindInfo, and PeImage::LoadBytes loads
// the result. Each Case sets up a Stack and a context for one program counter, and its check reads
// the unwound context. The last test damages the unwind data before the image is built and expects
// the load to fail with a fitting message.
enum Op : uint8_t {
    kPush = 0,
    kAllocLarge = 1,
    kAllocSmall = 2,
    kSetFpreg = 3,
    kSave = 4,
    kSaveFar = 5,
    // The numbers 6 and 7 have no name here; the damage test uses 7 as the unknown code.
    kSaveXmm = 8,
    kSaveXmmFar = 9,
    kMachframe = 10,
};
// The x64 register numbers, used both in unwind codes and as indexes into X64Context::gpr. The gap
// after kR8 is why kR12 has its value written out.
enum Reg : uint8_t {
    kRax,
    kRcx,
    kRdx,
    kRbx,
    kRsp,
    kRbp,
    kRsi,
    kRdi,
    kR8,
    kR12 = 12,
    kR13,
    kR14,
    kR15
};

// One unwind slot: the prologue offset in the low byte, the operation in the low nibble of the
// high byte and its operand above that. Code(6, kAllocSmall, 4) is 0x4206: at offset 6, an
// allocation of 4 * 8 + 8 = 0x28 bytes.
uint16_t Code(uint8_t offset, uint8_t op, uint8_t info) {
    return uint16_t(offset | (op | info << 4) << 8);
}

// UNWIND_INFO: version 1, the codes (slots), then `tail` (a handler and its data, or a chained
// entry).
Bytes UnwindInfo(uint8_t flags, uint8_t prologue, uint8_t frame_register, uint8_t frame_offset,
                 std::vector<uint16_t> slots, Bytes tail = {}) {
    // The version fills the low three bits and the flags the five above, so flags 3 gives 0x19.
    // The slot count is taken here, before any padding, because the padding slot must not be
    // counted as a code.
    Bytes info = {uint8_t(1 | flags << 3), prologue, uint8_t(slots.size()),
                  uint8_t(frame_register | frame_offset << 4)};
    // The format keeps the slot array at an even length, so that the tail starts on a 4-byte
    // boundary. Without this slot a handler's or chained entry's address would be read two bytes
    // off.
    if (slots.size() % 2 != 0) {
        slots.push_back(0);
    }
    // Slots are stored low byte first, so a code's prologue offset comes before its operation.
    for (uint16_t slot : slots) {
        info.push_back(uint8_t(slot));
        info.push_back(uint8_t(slot >> 8));
    }
    info.insert(info.end(), tail.begin(), tail.end());
    return info;
}

Bytes Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// These addresses go into the unwind data before PeBuilder runs, so they have to agree with where
// it places the first and second section.
constexpr uint32_t kText = 0x1000;   // section 0
constexpr uint32_t kRdata = 0x2000;  // section 1
// Every function gets the same room, which its code must fit into. The eight of them take 0x200
// bytes of the section.
constexpr uint32_t kFunctionSize = 0x40;
// Past the last function but still inside the 0x400 bytes of code, so the loader finds the handler
// within the image.
constexpr uint32_t kHandlerRva = kText + 0x3F0;

// The order sets each function's address through Begin and its place in the function table, which
// must be sorted by address. A new function goes before kFunctionCount.
enum Function : unsigned {
    kPushAlloc,     // push rbp; push rbx; sub rsp, 0x28 ... add rsp, 0x28; pop rbx; pop rbp; ret
    kFramePointer,  // push rbp; sub rsp, 0x100; lea rbp, [rsp+0x20]; saves of rsi and xmm6
    kFarCodes,      // a 32-bit allocation, far saves of r12 and xmm15
    kMachineError,  // an interrupt frame with an error code
    kMachine,       // an interrupt frame
    kFragment,      // push r13, chained to kPushAlloc
    kWithHandler,   // push rbx, with an exception and a termination handler
    kTailCall,      // add rsp, 0x28; jmp elsewhere
    kFunctionCount
};

uint32_t Begin(Function f) {
    return kText + f * kFunctionSize;
}

// The finished file, and where each function's unwind data landed in it; the addresses are needed
// again for the function table and the chained entry.
struct Synthetic {
    Bytes file;
    uint32_t unwind_rva[kFunctionCount] = {};
};

// A code section with the functions' bytes (nops where only the unwind data matters) and a
// read-only section with their unwind data and the function table.
Synthetic BuildSynthetic(std::function<void(std::vector<Bytes>&)> damage = {},
                         uint32_t rdata_characteristics = PeBuilder::kRdata) {
    Bytes text(0x400, 0x90);
    // Overwrites nops in place and does not grow the section, so the offset plus the code must
    // stay within it.
    auto put = [&](Function f, uint32_t offset, Bytes code) {
        std::copy(code.begin(), code.end(), text.begin() + (Begin(f) - kText) + offset);
    };
    // The instructions end at offsets 1, 2 and 6, the prologue offsets that the unwind codes below
    // name.
    put(kPushAlloc, 0, {0x55, 0x53, 0x48, 0x83, 0xEC, 0x28});
    put(kPushAlloc, 0x10, {0x48, 0x83, 0xC4, 0x28, 0x5B, 0x5D, 0xC3});
    // lea rsp, [rbp+0xE0]; pop rbp; ret
    put(kFramePointer, 0x30, {0x48, 0x8D, 0xA5, 0xE0, 0x00, 0x00, 0x00, 0x5D, 0xC3});
    // add rsp, 0x28; jmp to the section's end, outside the function
    put(kTailCall, 0x10, {0x48, 0x83, 0xC4, 0x28, 0xE9, 0x00, 0x01, 0x00, 0x00});
    // jmp within the function: no epilogue
    put(kTailCall, 0x20, {0xE9, 0x04, 0x00, 0x00, 0x00});

    std::vector<Bytes> infos(kFunctionCount);
    // Codes are listed from the last prologue step to the first, the order in which they are
    // undone.
    infos[kPushAlloc] = UnwindInfo(
        0, 6, 0, 0, {Code(6, kAllocSmall, 4), Code(2, kPush, kRbx), Code(1, kPush, kRbp)});
    // The slot after a save or a large allocation holds its scaled operand: xmm6 at 3 * 16 = 0x30,
    // rsi at 9 * 8 = 0x48, and 0x20 * 8 = 0x100 bytes allocated. The frame offset 2 is scaled by
    // 16 too and stands for the 0x20 of the lea.
    infos[kFramePointer] =
        UnwindInfo(0, 0x16, kRbp, 2,
                   {Code(0x16, kSaveXmm, 6), 3, Code(0x12, kSave, kRsi), 9, Code(13, kSetFpreg, 0),
                    Code(8, kAllocLarge, 0), 0x20, Code(1, kPush, kRbp)});
    // The far forms take an unscaled 32-bit operand in two slots, low half first: xmm15 at
    // 0x10010, r12 at 0x10008, and an allocation of 0x12340 bytes. The nine slots also make
    // UnwindInfo pad.
    infos[kFarCodes] =
        UnwindInfo(0, 24, 0, 0,
                   {Code(24, kSaveXmmFar, 15), 0x0010, 0x0001, Code(15, kSaveFar, kR12), 0x0008,
                    0x0001, Code(7, kAllocLarge, 1), 0x2340, 0x0001});
    infos[kMachineError] = UnwindInfo(0, 0, 0, 0, {Code(0, kMachframe, 1)});
    infos[kMachine] = UnwindInfo(0, 0, 0, 0, {Code(0, kMachframe, 0)});
    // The chained entry is kPushAlloc's own; its unwind address is filled in below.
    infos[kFragment] = UnwindInfo(4, 2, 0, 0, {Code(2, kPush, kR13)}, Bytes(12, 0));
    // Flags 3 asks for the handler in both the exception and the termination pass. The tail is the
    // handler's address followed by its data, one recognizable word.
    infos[kWithHandler] = UnwindInfo(3, 1, 0, 0, {Code(1, kPush, kRbx)}, [] {
        Bytes tail = Le32(kHandlerRva);
        Bytes data = Le32(0xD00DFEED);
        tail.insert(tail.end(), data.begin(), data.end());
        return tail;
    }());
    infos[kTailCall] = UnwindInfo(0, 4, 0, 0, {Code(4, kAllocSmall, 4)});
    // Runs before the layout, so a damaged entry may change its size and the addresses computed
    // below still fit.
    if (damage) {
        damage(infos);
    }

    Synthetic synthetic;
    Bytes rdata;
    for (unsigned f = 0; f < kFunctionCount; ++f) {
        // Unwind data has to start on a 4-byte boundary; the address is recorded only after the
        // padding.
        while (rdata.size() % 4 != 0) {
            rdata.push_back(0);
        }
        synthetic.unwind_rva[f] = kRdata + uint32_t(rdata.size());
        rdata.insert(rdata.end(), infos[f].begin(), infos[f].end());
    }
    // The fragment's chained entry: kPushAlloc's function entry.
    const size_t chained = synthetic.unwind_rva[kFragment] - kRdata + infos[kFragment].size() - 12;
    // Damage may have replaced the fragment's data or its flags, and then there may be no chained
    // entry to fill in. The size test also keeps the offset above from being used when the
    // subtraction has wrapped.
    if (infos[kFragment].size() >= 12 && (infos[kFragment][0] >> 3) == 4) {
        Bytes entry = Le32(Begin(kPushAlloc));
        Bytes end = Le32(Begin(kPushAlloc) + kFunctionSize);
        Bytes unwind = Le32(synthetic.unwind_rva[kPushAlloc]);
        entry.insert(entry.end(), end.begin(), end.end());
        entry.insert(entry.end(), unwind.begin(), unwind.end());
        std::copy(entry.begin(), entry.end(), rdata.begin() + long(chained));
    }
    while (rdata.size() % 4 != 0) {
        rdata.push_back(0);
    }
    // The function table follows the last unwind data: per function 12 bytes with its begin, its
    // end and the address of its unwind data.
    const uint32_t pdata = kRdata + uint32_t(rdata.size());
    for (unsigned f = 0; f < kFunctionCount; ++f) {
        for (uint32_t value :
             {Begin(Function(f)), Begin(Function(f)) + kFunctionSize, synthetic.unwind_rva[f]}) {
            Bytes word = Le32(value);
            rdata.insert(rdata.end(), word.begin(), word.end());
        }
    }
    PeBuilder builder;
    builder.entry = Begin(kPushAlloc);
    builder.sections.push_back({".text", PeBuilder::kCode, text});
    builder.sections.push_back({".rdata", rdata_characteristics, rdata});
    // Directory 3 of a PE file is the exception directory, where the loader finds the function
    // table.
    builder.directory_rva[3] = pdata;
    builder.directory_size[3] = kFunctionCount * 12;
    synthetic.file = builder.Build();
    return synthetic;
}

// A stack the test lays out: words at offsets from its `sp`.
struct Stack {
    // Large enough for the far frame, whose return address lies 0x12340 bytes above sp.
    std::vector<uint64_t> words = std::vector<uint64_t>(0x6000, 0);  // 192 KiB
    // Leaves 0x1000 bytes below sp inside the bounds. The value points into this object's own
    // vector, so it has to be taken from the Stack that is passed to the unwinder.
    uint64_t sp() const { return reinterpret_cast<uint64_t>(words.data()) + 0x1000; }
    // Offsets count upward from sp and are not checked; they must stay below 0x2F000, where the
    // vector ends.
    void Put(uint64_t offset, uint64_t value) {
        *reinterpret_cast<uint64_t*>(sp() + offset) = value;
    }
    StackBounds bounds() const {
        const uint64_t low = reinterpret_cast<uint64_t>(words.data());
        return StackBounds{low, low + words.size() * 8};
    }
};

// Distinctive, so that a return address read from the wrong slot shows up as a wrong rip.
constexpr uint64_t kReturn = 0x1122334455667788;

// One program counter with the machine state that belongs to it. setup may change both the stack
// and the context; check sees the context after the unwind.
struct Case {
    const char* what;
    Function function;
    uint32_t pc;  // offset into the function
    std::function<void(Stack&, X64Context&)> setup;
    std::function<void(const Stack&, const X64Context&, const FrameStep&)> check;
};

std::vector<Case> Cases() {
    // In the body the 0x28 allocated bytes lie lowest, then the pushes in reverse order, then the
    // return address. Undoing them leaves rsp at 0x38 + 8 = 0x40.
    auto push_alloc_frame = [](Stack& s, X64Context&) {
        s.Put(0x28, 0xB0B0);  // rbx
        s.Put(0x30, 0xBB00);  // rbp
        s.Put(0x38, kReturn);
    };
    // Where only the two pushes are on the stack (the allocation not yet made, or undone) and
    // where neither is.
    auto both_pushed = [](Stack& s, X64Context&) {
        s.Put(0x00, 0xB0B0);
        s.Put(0x08, 0xBB00);
        s.Put(0x10, kReturn);
    };
    // Nothing is saved yet, or all is popped again, so both values are still in their registers
    // and must come through the unwind unchanged.
    auto none_pushed = [](Stack& s, X64Context& c) {
        c.gpr[kRbx] = 0xB0B0;
        c.gpr[kRbp] = 0xBB00;
        s.Put(0x00, kReturn);
    };
    // The expected state is the same wherever the frame is interrupted; only the distance from sp
    // to the caller's rsp differs. The offset is captured by copy because the returned lambda
    // outlives this call.
    auto push_alloc_result = [](uint64_t rsp_offset) {
        return [rsp_offset](const Stack& s, const X64Context& c, const FrameStep& step) {
            EXPECT_EQ(c.rip, kReturn);
            EXPECT_EQ(c.gpr[kRsp], s.sp() + rsp_offset);
            EXPECT_EQ(c.gpr[kRbx], 0xB0B0u);
            EXPECT_EQ(c.gpr[kRbp], 0xBB00u);
            // A leaf reports no function, so this shows that the function table was used.
            EXPECT_NE(step.function, nullptr);
        };
    };
    return {
        {"push and alloc, in the body", kPushAlloc, 0x08, push_alloc_frame,
         push_alloc_result(0x40)},
        {"push and alloc, after both pushes of the prologue", kPushAlloc, 0x02, both_pushed,
         push_alloc_result(0x18)},
        {"push and alloc, after the first push", kPushAlloc, 0x01,
         [](Stack& s, X64Context& c) {
             // Only rbp is on the stack at this point. If the unwinder undid the push of rbx as
             // well, it would take 0xBB00 for rbx and misplace everything after it.
             c.gpr[kRbx] = 0xB0B0;
             s.Put(0x00, 0xBB00);
             s.Put(0x08, kReturn);
         },
         push_alloc_result(0x10)},
        {"push and alloc, at its first instruction", kPushAlloc, 0x00, none_pushed,
         push_alloc_result(0x08)},
        {"push and alloc, at the epilogue's add", kPushAlloc, 0x10, push_alloc_frame,
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             // No handler may be named in an epilogue, since the frame is already being taken
             // down.
             EXPECT_TRUE(step.in_epilogue);
             EXPECT_EQ(step.handler, nullptr);
             EXPECT_EQ(c.rip, kReturn);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x40);
             EXPECT_EQ(c.gpr[kRbx], 0xB0B0u);
             EXPECT_EQ(c.gpr[kRbp], 0xBB00u);
         }},
        {"push and alloc, at the epilogue's first pop", kPushAlloc, 0x14, both_pushed,
         push_alloc_result(0x18)},
        {"push and alloc, at the epilogue's ret", kPushAlloc, 0x16, none_pushed,
         push_alloc_result(0x08)},
        {"frame pointer with saves, below a dynamic allocation", kFramePointer, 0x20,
         [](Stack& s, X64Context& c) {
             // The frame base (the stack pointer after the fixed allocation) is sp + 0x80: the
             // body has allocated 0x80 more since.
             const uint64_t base = s.sp() + 0x80;
             // The base can be found only through rbp, as rbp - 0x20. An unwinder that started
             // from rsp would read every slot 0x80 too low.
             c.gpr[kRbp] = base + 0x20;
             s.Put(0x80 + 0x30, 0x6666666666666666);
             s.Put(0x80 + 0x38, 0x6767676767676767);
             s.Put(0x80 + 0x48, 0x5151);  // rsi
             s.Put(0x80 + 0x100, 0xBB00);
             s.Put(0x80 + 0x108, kReturn);
         },
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             EXPECT_EQ(step.establisher, s.sp() + 0x80);
             EXPECT_EQ(c.rip, kReturn);
             // 0x100 bytes of allocation, the saved rbp and the return address make 0x110 above
             // the base.
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x80 + 0x110);
             EXPECT_EQ(c.gpr[kRbp], 0xBB00u);
             EXPECT_EQ(c.gpr[kRsi], 0x5151u);
             EXPECT_EQ(c.xmm[6].low, 0x6666666666666666u);
             EXPECT_EQ(uint64_t(c.xmm[6].high), 0x6767676767676767u);
         }},
        {"frame pointer, in the prologue before the frame register is set", kFramePointer, 0x08,
         [](Stack& s, X64Context& c) {
             c.gpr[kRbp] = 0xBB00;
             c.gpr[kRsi] = 0x5151;
             // Differs from the 0xBB00 in the register, so the check can tell a restored rbp from
             // one left alone.
             s.Put(0x100, 0xBB01);
             s.Put(0x108, kReturn);
         },
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             // rbp still belongs to the caller here, so the frame has to be taken from rsp.
             EXPECT_EQ(step.establisher, s.sp());
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x110);
             EXPECT_EQ(c.gpr[kRbp], 0xBB01u);
             EXPECT_EQ(c.gpr[kRsi], 0x5151u) << "the save has not happened yet";
             EXPECT_EQ(c.rip, kReturn);
         }},
        {"frame pointer, at an epilogue that restores the stack from it", kFramePointer, 0x30,
         [](Stack& s, X64Context& c) {
             // Any other base would make the epilogue's lea miss the slots filled below.
             c.gpr[kRbp] = s.sp() + 0x20;  // rsp = rbp + 0xE0 = sp + 0x100
             s.Put(0x100, 0xBB00);
             s.Put(0x108, kReturn);
         },
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             EXPECT_TRUE(step.in_epilogue);
             EXPECT_EQ(c.gpr[kRbp], 0xBB00u);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x110);
             EXPECT_EQ(c.rip, kReturn);
         }},
        {"a 32-bit allocation and far saves", kFarCodes, 0x20,
         [](Stack& s, X64Context&) {
             // The offsets are above 64 KiB, so an operand cut to its low half would read 0x0008
             // or 0x0010 instead.
             s.Put(0x10008, 0x1212);
             s.Put(0x10010, 0x1515151515151515);
             s.Put(0x10018, 0x5151515151515151);
             s.Put(0x12340, kReturn);
         },
         [](const Stack& s, const X64Context& c, const FrameStep&) {
             EXPECT_EQ(c.gpr[kR12], 0x1212u);
             EXPECT_EQ(c.xmm[15].low, 0x1515151515151515u);
             EXPECT_EQ(uint64_t(c.xmm[15].high), 0x5151515151515151u);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x12348);
             EXPECT_EQ(c.rip, kReturn);
         }},
        {"a machine frame with an error code", kMachineError, 0x04,
         [](Stack& s, X64Context&) {
             // With operand 1 the error code sits below the frame and is skipped. Then come rip,
             // the code segment, the flags and rsp, each in a word of its own.
             s.Put(0x00, 0xE);  // the error code
             s.Put(0x08, kReturn);
             s.Put(0x10, 0x10);
             s.Put(0x18, 0x246);
             s.Put(0x20, 0xABCDEF00);
         },
         [](const Stack&, const X64Context& c, const FrameStep&) {
             EXPECT_EQ(c.rip, kReturn);
             // The interrupted rsp is taken from the frame itself, not counted up from sp.
             EXPECT_EQ(c.gpr[kRsp], 0xABCDEF00u);
             EXPECT_EQ(c.eflags, 0x246u);
         }},
        {"a machine frame", kMachine, 0x04,
         [](Stack& s, X64Context&) {
             // The same frame without an error code, so each word lies 8 bytes lower.
             s.Put(0x00, kReturn);
             s.Put(0x08, 0x10);
             s.Put(0x10, 0x202);
             s.Put(0x18, 0xABCDEF00);
         },
         [](const Stack&, const X64Context& c, const FrameStep&) {
             EXPECT_EQ(c.rip, kReturn);
             EXPECT_EQ(c.gpr[kRsp], 0xABCDEF00u);
         }},
        {"a fragment chained to its function's unwind information", kFragment, 0x08,
         [](Stack& s, X64Context&) {
             // The fragment's push is the newest and so lies lowest; the whole frame of kPushAlloc
             // follows 8 bytes higher. The final rsp is therefore 8 + 0x40 = 0x48 above sp.
             s.Put(0x00, 0x1313);  // r13, the fragment's own push
             s.Put(0x08 + 0x28, 0xB0B0);
             s.Put(0x08 + 0x30, 0xBB00);
             s.Put(0x08 + 0x38, kReturn);
         },
         [](const Stack& s, const X64Context& c, const FrameStep&) {
             EXPECT_EQ(c.gpr[kR13], 0x1313u);
             EXPECT_EQ(c.gpr[kRbx], 0xB0B0u);
             EXPECT_EQ(c.gpr[kRbp], 0xBB00u);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x48);
             EXPECT_EQ(c.rip, kReturn);
         }},
        {"a tail call's epilogue", kTailCall, 0x10,
         [](Stack& s, X64Context&) { s.Put(0x28, kReturn); },
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             // The jump ends at offset 0x19 and goes 0x100 further, to 0x119, outside the
             // function's 0x40 bytes. That makes the add and the jmp an epilogue.
             EXPECT_TRUE(step.in_epilogue);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x30);
             EXPECT_EQ(c.rip, kReturn);
         }},
        {"a jump within the function is no epilogue", kTailCall, 0x20,
         [](Stack& s, X64Context&) { s.Put(0x28, kReturn); },
         [](const Stack& s, const X64Context& c, const FrameStep& step) {
             // This jump ends at 0x25 and goes to 0x29, still inside the function, so the frame is
             // undone through the unwind codes. The resulting rsp is the same 0x30, and only
             // in_epilogue tells the two ways apart.
             EXPECT_FALSE(step.in_epilogue);
             EXPECT_EQ(c.gpr[kRsp], s.sp() + 0x30);
             EXPECT_EQ(c.rip, kReturn);
         }},
    };
}

class SyntheticUnwind : public ::testing::Test {
  protected:
    // Each test gets a freshly loaded image. The assertion stops a test before it would use a null
    // image_.
    void SetUp() override {
        synthetic_ = BuildSynthetic();
        std::string error;
        image_ = PeImage::LoadBytes(synthetic_.file, "synthetic.sys", {}, &error);
        ASSERT_NE(image_, nullptr) << error;
    }
    // The context as it stands at an offset into a function: rip is absolute, from the loaded
    // base, and the registers not set here are zero.
    X64Context At(Function f, uint32_t pc, const Stack& stack) const {
        X64Context context{};
        context.rip = image_->base() + Begin(f) + pc;
        context.gpr[kRsp] = stack.sp();
        return context;
    }
    Synthetic synthetic_;
    std::unique_ptr<PeImage> image_;
};

TEST_F(SyntheticUnwind, EachCodeAndFrameShapeIsUndone) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        Stack stack;
        X64Context context = At(c.function, c.pc, stack);
        // Has to follow At, which starts from a blank context and would lose the registers that
        // setup fills in.
        c.setup(stack, context);
        FrameStep step;
        // A failed unwind ends the test, as the context would mean nothing to the check.
        ASSERT_EQ(UnwindFrame(*image_, 0, &context, stack.bounds(), &step), UnwindStatus::kOk);
        c.check(stack, context, step);
    }
}

TEST_F(SyntheticUnwind, ALeafFunctionReturnsFromTheTopOfTheStack) {
    Stack stack;
    X64Context context{};
    // The functions end at 0x200 into the section, so no table entry covers this address.
    context.rip = image_->base() + kText + 0x300;  // in no function
    context.gpr[kRsp] = stack.sp();
    stack.Put(0, kReturn);
    FrameStep step;
    ASSERT_EQ(UnwindFrame(*image_, 0, &context, stack.bounds(), &step), UnwindStatus::kOk);
    EXPECT_EQ(step.function, nullptr);
    EXPECT_EQ(context.rip, kReturn);
    EXPECT_EQ(context.gpr[kRsp], stack.sp() + 8);
}

// Asks for handler kind 1 (exception), 2 (termination) and 0 (none). At offset 0 the prologue has
// not run, so no handler is given even when one is asked for.
TEST_F(SyntheticUnwind, TheHandlerOfTheAskedKindIsGivenOutsideThePrologue) {
    struct HandlerCase {
        uint8_t asked;
        uint32_t pc;
        bool given;
    } cases[] = {{1, 4, true}, {2, 4, true}, {0, 4, false}, {1, 0, false}};
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "asked " << int(c.asked) << " at " << c.pc);
        Stack stack;
        X64Context context = At(kWithHandler, c.pc, stack);
        stack.Put(0, 0xB0B0);
        stack.Put(8, kReturn);
        // At offset 0 rbx is not pushed and the return address is on top; at offset 4 the saved
        // rbx is on top and the return address sits above it.
        stack.Put(0, c.pc == 0 ? kReturn : 0xB0B0);
        FrameStep step;
        ASSERT_EQ(UnwindFrame(*image_, c.asked, &context, stack.bounds(), &step),
                  UnwindStatus::kOk);
        EXPECT_EQ(context.rip, kReturn);
        if (c.given) {
            EXPECT_EQ(reinterpret_cast<uint64_t>(step.handler), image_->base() + kHandlerRva);
            ASSERT_NE(step.handler_data, nullptr);
            // The data starts right after the handler's 4-byte address, and the pointer leads to
            // the word that BuildSynthetic wrote there.
            EXPECT_EQ(*static_cast<const uint32_t*>(step.handler_data), 0xD00DFEEDu);
        } else {
            EXPECT_EQ(step.handler, nullptr);
        }
    }
}

TEST_F(SyntheticUnwind, AReadOutsideTheStackIsRefusedNotMade) {
    Stack stack;
    // In the body the first word needed is the saved rbx at sp + 0x28, beyond the upper bound of
    // sp + 0x20 set below.
    X64Context context = At(kPushAlloc, 0x08, stack);
    // The bounds end before the saved registers and the return address.
    const StackBounds bounds{stack.bounds().low, stack.sp() + 0x20};
    FrameStep step;
    EXPECT_EQ(UnwindFrame(*image_, 0, &context, bounds, &step), UnwindStatus::kStackBounds);
    X64Context outside{};
    // An absolute address, not one relative to the image, so the lookup fails before any stack
    // word matters.
    outside.rip = 0x1000;
    EXPECT_EQ(UnwindFrame(*image_, 0, &outside, bounds, &step), UnwindStatus::kNotInImage);
}

// Each row spoils one entry and names a piece of the expected message, which shows that the load
// failed for that reason and not for another.
TEST(SyntheticUnwindData, DamagedUnwindDataIsRefusedAtLoad) {
    struct Bad {
        const char* what;
        std::function<void(std::vector<Bytes>&)> damage;
        const char* message;
    } cases[] = {
        {"version 2", [](std::vector<Bytes>& i) { i[kPushAlloc][0] = 2; }, "version 2"},
        {"an unknown code", [](std::vector<Bytes>& i) { i[kPushAlloc][5] = 0x07; },
         "not one this unwinder knows"},
        {"a code running past the count",
         [](std::vector<Bytes>& i) {
             // A far save takes three slots, but the count says one.
             i[kMachine] = UnwindInfo(0, 0, 0, 0, {Code(0, kSaveFar, 3)});
         },
         "runs past"},
        {"a frame register set but not named",
         [](std::vector<Bytes>& i) {
             // Register number 0 in the header means that the function has no frame register.
             i[kMachine] = UnwindInfo(0, 0, 0, 0, {Code(0, kSetFpreg, 0)});
         },
         "none is named"},
        {"rsp as the frame register",
         [](std::vector<Bytes>& i) {
             i[kMachine] = UnwindInfo(0, 0, kRsp, 0, {Code(0, kPush, 3)});
         },
         "rsp is named"},
        {"a handler outside the image",
         [](std::vector<Bytes>& i) {
             i[kWithHandler] = UnwindInfo(1, 1, 0, 0, {Code(1, kPush, kRbx)}, Le32(0x7FFFFFF0));
         },
         "the handler"},
        {"chained information with a handler",
         [](std::vector<Bytes>& i) { i[kFragment][0] = uint8_t(1 | (4 | 1) << 3); },
         "names a handler too"},
    };
    for (const Bad& bad : cases) {
        // The damage is applied to a fresh build, so no row inherits another's.
        Synthetic synthetic = BuildSynthetic(bad.damage);
        std::string error;
        auto image = PeImage::LoadBytes(synthetic.file, "synthetic.sys", {}, &error);
        EXPECT_EQ(image, nullptr) << bad.what;
        EXPECT_NE(error.find(bad.message), std::string::npos) << bad.what << ": " << error;
    }
    // Unwind data that could not be read once the image is protected (a fuzzer's find).
    {
        // The section keeps its other flags and loses only the one that allows reading.
        Synthetic unreadable = BuildSynthetic({}, PeBuilder::kRdata & ~0x40000000u);
        std::string error;
        EXPECT_EQ(PeImage::LoadBytes(unreadable.file, "synthetic.sys", {}, &error), nullptr);
        EXPECT_NE(error.find("in no readable part of the image"), std::string::npos) << error;
    }
    // The undamaged build loads.
    std::string error;
    // The control: without damage the same build is accepted, so the refusals above come from the
    // damage.
    EXPECT_NE(PeImage::LoadBytes(BuildSynthetic().file, "synthetic.sys", {}, &error), nullptr)
        << error;
}

}  // namespace
}  // namespace qev::test
