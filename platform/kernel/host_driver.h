// A driver object for a device driver of the emulated world (the companion USB bulk driver and
// its test doubles). Every major function answers STATUS_INVALID_DEVICE_REQUEST until the
// driver puts its own routine into MajorFunction, as a driver's entry routine does.
// Destroying it deletes the devices it still has.
#pragma once

#include "standin/kernel.h"

namespace standin {

class HostDriver {
public:
    HostDriver();
    ~HostDriver();
    HostDriver(const HostDriver &) = delete;
    HostDriver &operator=(const HostDriver &) = delete;

    PDRIVER_OBJECT get() { return &object_; }

private:
    DRIVER_OBJECT object_{};
};

}  // namespace standin
