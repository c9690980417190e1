// What structured exception handling names alike on x64 and x86: the exception flags, the
// status codes of the exceptions the emulation raises, and the dispositions a handler answers.
#pragma once

#include <cstdint>

namespace qev::image {

constexpr uint32_t kExceptionNoncontinuable = 0x01;
constexpr uint32_t kExceptionUnwinding = 0x02;
constexpr uint32_t kExceptionExitUnwind = 0x04;
constexpr uint32_t kExceptionTargetUnwind = 0x20;
constexpr uint32_t kExceptionCollidedUnwindFlag = 0x40;
constexpr uint32_t kExceptionUnwind = kExceptionUnwinding | kExceptionExitUnwind |
                                      kExceptionTargetUnwind | kExceptionCollidedUnwindFlag;

constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusIllegalInstruction = 0xC000001D;
constexpr uint32_t kStatusIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kStatusIntegerOverflow = 0xC0000095;
constexpr uint32_t kStatusPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kStatusFloatInvalidOperation = 0xC0000090;

enum ExceptionDisposition : int32_t {
    kExceptionContinueExecution = 0,
    kExceptionContinueSearch = 1,
    kExceptionNestedException = 2,
    kExceptionCollidedUnwind = 3,
};

}  // namespace qev::image
