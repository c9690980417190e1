// The decoder of the privileged instructions that the image's trap meets: exactly the CR8 moves
// are served; every other privileged form is named for refusal; the rest is no privileged
// instruction at all (a general protection fault of an access, dispatched as one).
#include <gtest/gtest.h>

#include <vector>

#include "platform/src/image/image_runtime.h"

namespace qev::test {
namespace {

using image::DecodePrivileged;
using image::PrivilegedKind;

// Runs a table of hand-encoded instructions through DecodePrivileged and compares the kind it
// names; for a CR8 move the general register's number and the length must match too. The rows are
// independent, and each carries the text that a failure prints. Near misses of the CR8 encodings
// stand among them, so a decoder that goes by the opcode alone does not pass.
struct DecodeCase {
    const char* what;
    std::vector<uint8_t> code;
    PrivilegedKind kind;
    unsigned reg;
};

TEST(PrivilegedDecode, OnlyTheCr8MovesAreServed) {
    // In these moves REX.R lifts the ModRM reg field from 0 to 8, which names CR8, and REX.B does
    // the same for the general register: in 45 0F 20 C5 the rm field is 5, so the register is 5 +
    // 8 = 13. With ModRM C8 the reg field is 1 and REX.R makes it CR9.
    const DecodeCase cases[] = {
        {"mov rax, cr8", {0x44, 0x0F, 0x20, 0xC0}, PrivilegedKind::kCr8Read, 0},
        {"mov r13, cr8", {0x45, 0x0F, 0x20, 0xC5}, PrivilegedKind::kCr8Read, 13},
        {"mov rdi, cr8 with REX.W", {0x4C, 0x0F, 0x20, 0xC7}, PrivilegedKind::kCr8Read, 7},
        {"mov cr8, rbx", {0x44, 0x0F, 0x22, 0xC3}, PrivilegedKind::kCr8Write, 3},
        {"mov cr8, r15", {0x45, 0x0F, 0x22, 0xC7}, PrivilegedKind::kCr8Write, 15},
        {"mov rax, cr0 (no REX.R)", {0x0F, 0x20, 0xC0}, PrivilegedKind::kOther, 0},
        {"mov rax, cr3", {0x0F, 0x20, 0xD8}, PrivilegedKind::kOther, 0},
        {"mov rax, cr9", {0x44, 0x0F, 0x20, 0xC8}, PrivilegedKind::kOther, 0},
        {"mov rax, cr8 with REX.X", {0x46, 0x0F, 0x20, 0xC0}, PrivilegedKind::kOther, 0},
        {"mov cr8 with a memory operand's encoding",
         {0x44, 0x0F, 0x20, 0x00},
         PrivilegedKind::kOther,
         0},
        {"lock mov eax, cr0 (AMD's CR8 alias)",
         {0xF0, 0x0F, 0x20, 0xC0},
         PrivilegedKind::kOther,
         0},
        {"mov dr7, rax", {0x0F, 0x23, 0xF8}, PrivilegedKind::kOther, 0},
        {"cli", {0xFA}, PrivilegedKind::kOther, 0},
        {"sti", {0xFB}, PrivilegedKind::kOther, 0},
        {"hlt", {0xF4}, PrivilegedKind::kOther, 0},
        {"wrmsr", {0x0F, 0x30}, PrivilegedKind::kOther, 0},
        {"rdmsr", {0x0F, 0x32}, PrivilegedKind::kOther, 0},
        {"in al, dx", {0xEC}, PrivilegedKind::kOther, 0},
        {"out 0x80, al", {0xE6, 0x80}, PrivilegedKind::kOther, 0},
        {"int 0x29 (fast fail)", {0xCD, 0x29}, PrivilegedKind::kOther, 0},
        {"lgdt", {0x0F, 0x01, 0x10}, PrivilegedKind::kOther, 0},
        {"mov rax, [rcx] (a load)", {0x48, 0x8B, 0x01}, PrivilegedKind::kNone, 0},
        {"a REX and 0F 20 cut short", {0x44, 0x0F, 0x20}, PrivilegedKind::kOther, 0},
        {"nothing", {}, PrivilegedKind::kNone, 0},
    };
    for (const DecodeCase& c : cases) {
        // The row without bytes passes length 0 and a pointer that may be null, so the length has
        // to be checked before the first read.
        const image::PrivilegedInstruction decoded = DecodePrivileged(c.code.data(), c.code.size());
        EXPECT_EQ(decoded.kind, c.kind) << c.what;
        // In the other rows reg is a filler 0 and is not compared.
        if (c.kind == PrivilegedKind::kCr8Read || c.kind == PrivilegedKind::kCr8Write) {
            EXPECT_EQ(decoded.reg, c.reg) << c.what;
            // One byte each for REX, 0F, 20 or 22, and ModRM.
            EXPECT_EQ(decoded.length, 4u) << c.what;
        }
    }
}

}  // namespace
}  // namespace qev::test
