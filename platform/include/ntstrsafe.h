// Bounded string formatting, emulated in user space on Linux.
#pragma once

#include "ntddk.h"

using NTSTRSAFE_PSTR = char*;
using NTSTRSAFE_PCSTR = const char*;

#define NTSTRSAFE_MAX_CCH 2147483647

// The low byte of the flags is the fill byte of the FILL_* flags.
#define STRSAFE_IGNORE_NULLS 0x00000100
#define STRSAFE_FILL_BEHIND_NULL 0x00000200
#define STRSAFE_FILL_ON_FAILURE 0x00000400
#define STRSAFE_NULL_ON_FAILURE 0x00000800
#define STRSAFE_NO_TRUNCATION 0x00001000

// Formats into a buffer of cbDest bytes, always NUL-terminated when cbDest is not 0.
//  - the text fits: STATUS_SUCCESS;
//  - it does not: the first cbDest - 1 characters and a NUL, STATUS_BUFFER_OVERFLOW;
//  - cbDest 0: nothing written; STATUS_BUFFER_OVERFLOW with a destination, and
//    STATUS_INVALID_PARAMETER without one;
//  - cbDest above NTSTRSAFE_MAX_CCH: nothing written, STATUS_INVALID_PARAMETER.
// A NULL %s argument prints "(null)". With STRSAFE_IGNORE_NULLS a NULL format counts as "".
// The arguments are passed and read as Windows passes them: a variadic routine keeps the C
// convention, which on x64 is the one convention there is.
#if defined(__x86_64__)
#define NTSTRSAFEDDIV NTSTATUS __attribute__((ms_abi))
#else
#define NTSTRSAFEDDIV NTSTATUS
#endif
NTSTRSAFEDDIV RtlStringCbPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                   NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcbRemaining, ULONG dwFlags,
                                   NTSTRSAFE_PCSTR pszFormat, ...)
    __attribute__((format(printf, 6, 7)));
