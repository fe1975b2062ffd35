// The companion driver under test: its entry routine fills a host driver object, the
// plug-and-play manager adds its device above the scripted bus's PDO and starts it, and the test
// sends it the contract's requests as the adapter driver does.
// Runs on: the test's thread, which plays the plug-and-play manager and the adapter, or a thread
// it starts to send a record while it ends held transfers; PASSIVE_LEVEL.
#pragma once

#include <memory>

#include "platform/kernel/host_driver.h"
#include "tests/support/kernel_test.h"
#include "tests/companion/contract_requests.h"
#include "tests/companion/scripted_bus.h"
#include "companion/companion.h"

namespace bulkscsi::test {

class CompanionTest : public KernelTest {
protected:
    CompanionTest();
    void TearDown() override;

    // AddDevice and start; the start's own URBs are forgotten.
    NTSTATUS Start();
    // Surprise removal, then removal, as when the device is pulled out.
    void Unplug();

    PDEVICE_OBJECT Device() const { return bus_->Pdo()->AttachedDevice; }
    PCOMPANION_EXTENSION Extension() const;
    // One request of the contract, waited for; its final status.
    NTSTATUS Request(ULONG ioControlCode, PVOID argument)
    {
        return ContractRequest(driver_->get()->DeviceObject, ioControlCode, argument);
    }

    // A fresh command record with a data buffer of the given size in system memory.
    USB_COMMAND_BLOCK &Record(const Bytes &cdb, ULONG flags, ULONG dataLength)
    {
        return record_.Build(cdb, flags, dataLength);
    }
    NTSTATUS SendRecord() { return Request(IOCTL_BULK_SEND_COMMAND, record_.get()); }
    UCHAR DeviceStatus() const { return record_.DeviceStatus(); }
    PUCHAR Data() const { return record_.Data(); }

    // The URBs since the last start or ForgetSeen, as (function, pipe).
    std::vector<std::pair<USHORT, USBD_PIPE_HANDLE>> Urbs() const;
    // The CBW of the command, as it went out.
    Bytes LastCbw() const;

    std::unique_ptr<ScriptedBus> bus_ = std::make_unique<ScriptedBus>();
    std::unique_ptr<standin::HostDriver> driver_ = std::make_unique<standin::HostDriver>();

private:
    CommandRecord record_;
    bool removed_ = false;
};

// The URB functions as the story names them.
inline constexpr USHORT kBulk = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
inline constexpr USHORT kResetPipe = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
inline constexpr USHORT kAbortPipe = URB_FUNCTION_ABORT_PIPE;
inline constexpr USHORT kClass = URB_FUNCTION_CLASS_INTERFACE;

}  // namespace bulkscsi::test
