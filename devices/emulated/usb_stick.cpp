/*
 * Brings a USB device up under the companion driver and takes it down again. Both constructors end
 * in Load, which plugs the device into the bus, then runs the driver's entry, AddDevice and the
 * start request, and throws at the first step that fails. plugged_ records that the driver has
 * joined the device's stack, so that the destructor knows whether removal is still due.
 */
#include "devices/emulated/usb_stick.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/driver_call.h"
#include "scsitext/hex.h"
#include "platform/kernel/model.h"

namespace device {
namespace {

// Overwrites whatever packet size the caller set, so that the device's descriptors and transport
// agree with the bus. The settings are a copy, and the caller's stay unchanged.
MassStorageSettings ForSpeed(MassStorageSettings settings, standin::usb::BusSpeed speed)
{
    settings.bulkPacket = standin::usb::TimingOf(speed).bulkPacket;
    return settings;
}

void Require(NTSTATUS status, const char *step)
{
    // NTSTATUS is signed and failures are negative; the cast to ULONG gives the hex text the plain
    // 32-bit pattern.
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error(std::string("the companion USB bulk driver did not take the stick: ") +
                                 step + " returned " + scsitext::Hex(static_cast<ULONG>(status), 8));
    }
}

// A start the companion refused: in its own words, from its debug output, when it gave any.
void RequireStarted(NTSTATUS status, std::vector<std::string> said)
{
    // Load calls this only with a failed status, so both paths throw. Without debug output the
    // message has just the status; otherwise it quotes the last line, the one nearest the failure.
    if (said.empty()) {
        Require(status, "the start request");
        return;
    }
    throw std::runtime_error(std::string("the companion USB bulk driver did not take the stick: the start "
                                         "request returned ") +
                             scsitext::Hex(static_cast<ULONG>(status), 8) + " (" + said.back() +
                             "); the companion cannot drive this device");
}

}  // namespace

// device_ is declared before bus_, so it is built first and destroyed after the bus that refers to
// it.
UsbStick::UsbStick(std::vector<std::unique_ptr<UsbDisk>> units, standin::CompletionScheduler &scheduler,
                   UsbStickSettings settings)
    : device_(std::make_unique<UsbMassStorage>(std::move(units), scheduler,
                                               ForSpeed(settings.device, settings.speed))),
      bus_(scheduler, settings.speed, settings.controllerLatency)
{
    Load(*device_, settings);
}

// device_ stays null here: Emulated() answers false, and Device() must not be called.
UsbStick::UsbStick(standin::usb::UsbFunction &device, standin::CompletionScheduler &scheduler,
                   UsbStickSettings settings)
    : bus_(scheduler, settings.speed, settings.controllerLatency)
{
    Load(device, settings);
}

void UsbStick::Load(standin::usb::UsbFunction &device, UsbStickSettings &settings)
{
    // The observer has to be in place before Plug, or it would miss the transfers of the
    // enumeration.
    bus_.SetObserver(std::move(settings.observer));
    PDEVICE_OBJECT pdo = bus_.Plug(device);
    NTSTATUS entered = STATUS_UNSUCCESSFUL;
    {
        standin::DriverCall call("DriverEntry");
        entered = settings.companionEntry(companion_.get(), nullptr);
    }
    Require(entered, "the companion's DriverEntry");
    Require(standin::AddDevice(companion_.get(), pdo), "AddDevice");
    // Set before the start request, because after AddDevice the companion is in the stack and has
    // to be removed even if the start fails.
    plugged_ = true;
    // Remembers how long the debug log was, so that a failed start quotes only its own lines: with
    // 10 lines before and 13 after, the first 10 are erased and 3 remain.
    std::size_t earlier = standin::DebugOutput().size();
    NTSTATUS started = standin::SendPnpRequest(pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(started)) {
        // Copied before Unplug, so that output from the removal does not end up as the quoted
        // reason. Unplug has to be called here, since a constructor that throws never reaches the
        // destructor.
        std::vector<std::string> said = standin::DebugOutput();
        said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, said.size())));
        Unplug();  // the companion leaves the stack before its device goes
        RequireStarted(started, std::move(said));
    }
}

UsbStick::~UsbStick()
{
    if (plugged_) {
        Unplug();
    }
}

void UsbStick::Unplug()
{
    // Cleared first so that the destructor does not remove the device twice. Unplug does not test
    // the flag itself; callers check Plugged() first. The device leaves the bus before the driver
    // hears of it, and the surprise removal comes before the final removal, as Windows orders
    // them.
    plugged_ = false;
    bus_.Unplug();
    standin::SendPnpRequest(bus_.PhysicalDevice(), IRP_MN_SURPRISE_REMOVAL);
    standin::SendPnpRequest(bus_.PhysicalDevice(), IRP_MN_REMOVE_DEVICE);
}

}  // namespace device
