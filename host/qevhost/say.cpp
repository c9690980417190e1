/*
 * Formats printf-style arguments to stderr and adds the newline itself, so callers' formats end
 * without one.
 */
#include "host/qevhost/say.h"

#include <cstdarg>
#include <cstdio>

namespace qevhost {

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("qevhost: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

}  // namespace qevhost
