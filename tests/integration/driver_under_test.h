// The drivers the integration tests boot: those compiled into the tests, or the driver files
// (bulkscsi.sys and bulkusb.sys as the i386 build made them) that the stand-in's loader mapped,
// when the tests are run with --driver=PATH and --companion-driver=PATH.
// Runs on: the test's thread, which boots the entry it gives, at PASSIVE_LEVEL.
#pragma once

#include "platform/loader/loaded_driver.h"

namespace bulkscsi::test {

PDRIVER_INITIALIZE BootedDriverEntry();
// The companion USB bulk driver's entry that the sticks of the tests load.
PDRIVER_INITIALIZE BootedCompanionEntry();
// The loaded file, or nullptr when the tests boot the compiled-in driver.
const standin::LoadedDriver *LoadedDriverFile();

}  // namespace bulkscsi::test
