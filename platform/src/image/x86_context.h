// The records of frame-based structured exception handling on x86, in the Windows x86 layout:
// what the image's filters read through GetExceptionInformation() and GetExceptionCode(), the
// registration records the image chains from the thread information block's first word, and the
// frame and scope table that its language handler (_except_handler3, ours) works from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/src/image/exception_codes.h"

namespace qev::image {

// The thread information block that %fs addresses: the image reads and writes the head of the
// registration chain at %fs:0.
struct X86ThreadInformationBlock {
    uint32_t exception_list;  // the innermost registration record, or kEndOfChain
    uint32_t stack_base;      // the stack's high end
    uint32_t stack_limit;     // its low end
    uint32_t sub_system_tib;
    uint32_t fiber_data;
    uint32_t arbitrary_user_pointer;
    uint32_t self;  // the block's own address
};
static_assert(offsetof(X86ThreadInformationBlock, self) == 0x18);

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// The Windows x86 CONTEXT record (716 bytes).
struct X86Context {
    uint32_t context_flags;
    uint32_t dr[6];  // Dr0-Dr3, Dr6, Dr7
    uint8_t float_save[112];
    uint32_t seg_gs, seg_fs, seg_es, seg_ds;
    uint32_t edi, esi, ebx, edx, ecx, eax;
    uint32_t ebp, eip, seg_cs, eflags, esp, seg_ss;
    uint8_t extended_registers[512];
};
static_assert(sizeof(X86Context) == 716);
static_assert(offsetof(X86Context, seg_gs) == 0x8C);
static_assert(offsetof(X86Context, edi) == 0x9C);
static_assert(offsetof(X86Context, eax) == 0xB0);
static_assert(offsetof(X86Context, ebp) == 0xB4);
static_assert(offsetof(X86Context, eip) == 0xB8);
static_assert(offsetof(X86Context, esp) == 0xC4);
static_assert(offsetof(X86Context, extended_registers) == 0xCC);

// CONTEXT_i386 | CONTROL | INTEGER | SEGMENTS: what a captured record holds.
constexpr uint32_t kX86ContextFull = 0x00010007;

constexpr unsigned kX86ExceptionMaximumParameters = 15;

struct X86ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    uint32_t chained;  // an X86ExceptionRecord*
    uint32_t address;
    uint32_t number_parameters;
    uint32_t information[kX86ExceptionMaximumParameters];
};
static_assert(sizeof(X86ExceptionRecord) == 80);
static_assert(offsetof(X86ExceptionRecord, information) == 20);

struct X86ExceptionPointers {
    uint32_t record;   // X86ExceptionRecord*
    uint32_t context;  // X86Context*
};

// A registration record in the chain: the next (outer) one, and the handler the dispatcher calls
// as handler(record, registration, context, dispatcher context), in the C convention.
struct X86Registration {
    uint32_t next;
    uint32_t handler;
};

// The frame _except_handler3 works in: the registration record, extended by the compiler with
// the scope table and the try level, sits 16 bytes below the function's frame pointer; beneath
// it are the exception pointers (GetExceptionInformation) and the stack pointer that the
// __except block restores.
struct X86Eh3Frame {
    uint32_t saved_esp;           // ebp - 0x18
    uint32_t exception_pointers;  // ebp - 0x14
    uint32_t next;                // ebp - 0x10: the registration record
    uint32_t handler;
    uint32_t scope_table;
    int32_t try_level;  // the innermost scope the code is in, or -1
    uint32_t ebp;       // ebp: the frame the scopes' code runs with
};
static_assert(offsetof(X86Eh3Frame, next) == 8);
constexpr uint32_t kEh3RegistrationToEbp = 0x10;
constexpr uint32_t kEh3RegistrationToPointers = 4;  // below the record
constexpr uint32_t kEh3RegistrationToSavedEsp = 8;  // below the record

// One scope of the table: its enclosing scope's level (-1: none), its filter (null for a
// __finally) and its handler (the __except block, or the __finally's code).
struct X86ScopeEntry {
    int32_t enclosing_level;
    uint32_t filter;
    uint32_t handler;
};
static_assert(sizeof(X86ScopeEntry) == 12);
constexpr int32_t kTopLevel = -1;

}  // namespace qev::image
