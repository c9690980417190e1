// The records that exception dispatch hands to the image, in the Windows x64 layout: the
// image's filters read them through GetExceptionInformation() and GetExceptionCode(), and its
// language handler (__C_specific_handler, ours) reads the dispatcher context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/src/image/exception_codes.h"

namespace qev::image {

#define QEV_MS_ABI __attribute__((ms_abi))

struct alignas(16) M128 {
    uint64_t low;
    int64_t high;
};

// The Windows x64 CONTEXT record (1232 bytes). Integer registers are indexed in the x86
// encoding order (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8..r15), as unwind codes number them.
struct alignas(16) X64Context {
    uint64_t home[6];
    uint32_t context_flags;
    uint32_t mxcsr;
    uint16_t seg_cs, seg_ds, seg_es, seg_fs, seg_gs, seg_ss;
    uint32_t eflags;
    uint64_t dr[6];
    uint64_t gpr[16];
    uint64_t rip;
    // The legacy FXSAVE area: x87 and control words, then xmm0..xmm15.
    uint8_t flt_header[32];
    M128 flt_registers[8];
    M128 xmm[16];
    uint8_t flt_reserved[96];
    M128 vector_register[26];
    uint64_t vector_control;
    uint64_t debug_control;
    uint64_t last_branch_to_rip;
    uint64_t last_branch_from_rip;
    uint64_t last_exception_to_rip;
    uint64_t last_exception_from_rip;
};
static_assert(sizeof(X64Context) == 1232);
static_assert(offsetof(X64Context, context_flags) == 0x30);
static_assert(offsetof(X64Context, eflags) == 0x44);
static_assert(offsetof(X64Context, gpr) == 0x78);
static_assert(offsetof(X64Context, rip) == 0xF8);
static_assert(offsetof(X64Context, xmm) == 0x1A0);

enum Gpr : unsigned {
    kRax = 0,
    kRcx = 1,
    kRdx = 2,
    kRbx = 3,
    kRsp = 4,
    kRbp = 5,
    kRsi = 6,
    kRdi = 7,
    kR8 = 8,
    kR9 = 9,
    kR10 = 10,
    kR11 = 11,
    kR12 = 12,
    kR13 = 13,
    kR14 = 14,
    kR15 = 15,
};

// CONTEXT_AMD64 | CONTROL | INTEGER | FLOATING_POINT: what a captured record holds.
constexpr uint32_t kContextFull = 0x0010000B;

constexpr unsigned kExceptionMaximumParameters = 15;

struct X64ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    X64ExceptionRecord* chained;
    uint64_t address;
    uint32_t number_parameters;
    uint64_t information[kExceptionMaximumParameters];
};
static_assert(sizeof(X64ExceptionRecord) == 152);
static_assert(offsetof(X64ExceptionRecord, address) == 16);
static_assert(offsetof(X64ExceptionRecord, information) == 32);

struct X64ExceptionPointers {
    X64ExceptionRecord* record;
    X64Context* context;
};

struct X64DispatcherContext;
using LanguageHandler = ExceptionDisposition(QEV_MS_ABI*)(X64ExceptionRecord* record,
                                                          uint64_t establisher_frame,
                                                          X64Context* context,
                                                          X64DispatcherContext* dispatcher);

struct X64DispatcherContext {
    uint64_t control_pc;
    uint64_t image_base;
    const void* function_entry;  // the image's RUNTIME_FUNCTION
    uint64_t establisher_frame;
    uint64_t target_ip;
    X64Context* context;
    LanguageHandler language_handler;
    const void* handler_data;
    void* history_table;
    uint32_t scope_index;
    uint32_t fill;
};
static_assert(offsetof(X64DispatcherContext, handler_data) == 56);
static_assert(offsetof(X64DispatcherContext, scope_index) == 72);

}  // namespace qev::image
