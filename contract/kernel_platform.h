// The platform's kernel declarations for the kernel code this project ships: from the kit
// headers when it is built for Windows, from the project's own declarations of the same names
// otherwise. Each driver's own door to the platform includes this first and adds what that
// driver alone needs.
#pragma once

#if defined(_WIN32)
// The mingw-w64 kit headers compile as C++ only with these two intrinsics marked as defined.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#else
#include "standin/kernel.h"
#endif
