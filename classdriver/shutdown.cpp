// The system going down, as the target system's disk class driver handled it: SYNCHRONIZE
// CACHE(10) twice to each disk it had brought up, so that writes a device has acknowledged
// but holds in its cache reach the medium before the power goes.
// Runs on: the class-driver model's thread (the driving thread), at PASSIVE_LEVEL.
#include "classdriver/class_driver.h"

namespace classdriver {
namespace {

constexpr int kFlushesAtShutdown = 2;

}  // namespace

void ClassDriver::Shutdown()
{
    for (UnitInfo &unit : units_) {
        if (unit.identity.deviceType != kDirectAccessDevice || !unit.ready) {
            continue;
        }
        for (int flush = 0; flush < kFlushesAtShutdown && !Unusable(); ++flush) {
            Execute(unit, Piece::NoData(SynchronizeCache10Cdb()));
        }
    }
}

}  // namespace classdriver
