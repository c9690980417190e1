// Poisoning of platform memory under AddressSanitizer: a block's bookkeeping, a guard, or a
// request that the driver must not touch again. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QEV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEV_ASAN 1
#endif
#endif

#ifdef QEV_ASAN
#include <sanitizer/asan_interface.h>
#define QEV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QEV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QEV_POISON(address, size) ((void)(address), (void)(size))
#define QEV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif
