// A device of a test's own driver whose requests a test answers with a lambda: enough of a
// device driver to exercise the I/O manager without the companion in the way.
// Runs on: the handler on the thread that calls IoCallDriver (the test's), at its IRQL; made and
// destroyed on the test's thread.
#pragma once

#include <functional>
#include <stdexcept>

#include "platform/kernel/host_driver.h"

namespace bulkscsi::test {

class ScriptedDevice {
public:
    using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

    explicit ScriptedDevice(CCHAR stackSize = 1)
    {
        if (!NT_SUCCESS(IoCreateDevice(driver_.get(), sizeof(ScriptedDevice *), nullptr,
                                       FILE_DEVICE_UNKNOWN, 0, FALSE, &device_))) {
            throw std::runtime_error("the kernel model could not create a device");
        }
        device_->StackSize = stackSize;
        *static_cast<ScriptedDevice **>(device_->DeviceExtension) = this;
    }

    PDEVICE_OBJECT get() const { return device_; }
    PDRIVER_OBJECT driver() { return driver_.get(); }

    void OnRequest(UCHAR majorFunction, Handler handler)
    {
        handler_ = std::move(handler);
        driver_.get()->MajorFunction[majorFunction] = Dispatch;
    }

private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        return (*static_cast<ScriptedDevice **>(device->DeviceExtension))->handler_(device, irp);
    }

    standin::HostDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    Handler handler_;
};

}  // namespace bulkscsi::test
