// A driver object for a driver the host runs: the USB bus model's, a companion USB bulk driver's
// (the emulated one, a test double, or a driver whose entry routine fills this object). Opens
// and closes (IRP_MJ_CREATE, IRP_MJ_CLOSE) succeed and every other major function answers
// STATUS_INVALID_DEVICE_REQUEST until the driver puts its own routine into MajorFunction, as a
// driver's entry routine does. Destroying it calls the driver's unload routine, if it named one
// and the model has not unloaded it already (a plug-and-play driver goes with its last device),
// and deletes the devices it still has; those a file object still holds then lead to a driver
// that is gone.
//
// Runs on: made and destroyed by the driving thread, at PASSIVE_LEVEL; its default routines on
// whichever thread sends the request, at that thread's IRQL.
#pragma once

#include "standin/kernel.h"

namespace standin {

// Ends a request with `status` and no information, completed at once: what a dispatch routine
// of a driver the host runs (or the kernel itself, for a request no routine can take) does
// with a request it answers on the spot. Returns `status`, the dispatch routine's own answer.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status);

class HostDriver {
public:
    HostDriver();
    ~HostDriver();
    HostDriver(const HostDriver &) = delete;
    HostDriver &operator=(const HostDriver &) = delete;

    PDRIVER_OBJECT get() { return &object_; }

private:
    DRIVER_OBJECT object_{};
    DRIVER_EXTENSION extension_{};
};

}  // namespace standin
