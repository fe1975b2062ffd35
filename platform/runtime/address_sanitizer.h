// Whether this build runs under AddressSanitizer, and the poisoning of memory it then offers.
// GCC says so with __SANITIZE_ADDRESS__; clang does not define that and answers through
// __has_feature instead, so both are asked: a clang build that missed it would hand the driver
// pool and request buffers without bounds.
// Runs on: the poisoning on the thread that allocates or frees the memory, at its IRQL.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef STANDIN_ADDRESS_SANITIZER
#define STANDIN_ADDRESS_SANITIZER 0
#endif

#if STANDIN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#define STANDIN_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define STANDIN_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#define STANDIN_IS_POISONED(address) (__asan_address_is_poisoned(address) != 0)
#else
#define STANDIN_POISON(address, bytes) ((void)(address), (void)(bytes))
#define STANDIN_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#define STANDIN_IS_POISONED(address) ((void)(address), false)
#endif
