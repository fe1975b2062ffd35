// The driver the integration tests boot: the one compiled into the tests, or a driver file
// (bulkscsi.sys as the i386 build made it) that the stand-in's loader mapped, when the tests are
// run with --driver=PATH.
#pragma once

#include "platform/loader/loaded_driver.h"

namespace bulkscsi::test {

PDRIVER_INITIALIZE BootedDriverEntry();
// The loaded file, or nullptr when the tests boot the compiled-in driver.
const standin::LoadedDriver *LoadedDriverFile();

}  // namespace bulkscsi::test
