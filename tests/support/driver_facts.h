// What anyone may know of the driver from outside, as its documentation and a pool listing show
// it. Black-box tests name these facts here instead of reading the driver's own headers.
// Runs on: no code of its own.
#pragma once

#include "platform/kernel/model.h"

namespace bulkscsi::test {

// The pool tag of every allocation the driver makes.
inline constexpr ULONG kDriverPoolTag = standin::PoolTag("Wdm ");

// The nonpaged buffer the driver stages reads and writes through; its size is also the
// adapter's MaximumTransferLength.
inline constexpr ULONG kBounceBufferBytes = 64 * 1024;

}  // namespace bulkscsi::test
