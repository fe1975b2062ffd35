// libFuzzer target on the USB path: the input is a device. The emulated stick is reshaped by the
// input on its way to the bus (FuzzedDevice: its configuration descriptor, its GET MAX LUN
// answer, stalls, transaction errors, short packets, changed CSW bytes, removal at any point);
// the companion driver runs on the USB bus model with the adapter driver above it, booted from
// DriverEntry on the port driver model; then the input sends the class driver's commands.
//
// The oracles: the sanitizers; every verifier rule; each SRB completed once, with a status the
// driver gives, and none left waiting (no hang); and no data the device did not send reported
// as good: every caller's buffer is filled with a marker first, the medium holds bytes that are
// neither the marker nor zero, so a successful staged data-in command (whose bounce buffer the
// adapter clears) holds none of either, and a successful direct one holds no marker byte.
//
// The world runs on virtual time: the companion's transfers wait on worker fibers, and its
// time-outs count on the clock the port driver moves when everything waits, so that a device that
// NAKs until the companion gives up takes the companion's abort path in milliseconds, not seconds.
//
// The seeds in fuzz/corpus/usb_fuzzer are named for what they play (a Bulk-Only case, a mended
// fault); they were laid out for the order in which this file and FuzzedDevice read the input,
// and a change to that order leaves them inputs like any other.
// Runs on: libFuzzer's thread, as the world's driving thread in virtual time, the companion's
// transfers on worker fibers inside it; PASSIVE_LEVEL, DISPATCH_LEVEL inside a miniport routine.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "devices/emulated/backing_store.h"
#include "devices/emulated/usb_stick.h"
#include "fuzz/fuzzed_device.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"
#include "tests/support/test_srb.h"
#include "world/world_time.h"

namespace {

using bulkscsi::test::TestSrb;

constexpr std::uint64_t kBlocks = 64;
constexpr int kMostCommands = 24;
constexpr UCHAR kMarker = 0xA5;
// Far past every time-out of the port driver and the companion: an SRB not back by then hangs.
constexpr std::uint64_t kLongestWait = 120'000'000;

[[noreturn]] void Broken(const std::string &oracle, const std::string &what)
{
    std::fprintf(stderr, "usb fuzzer: %s: %s\n", oracle.c_str(), what.c_str());
    std::abort();
}

// The medium's bytes: never zero, never the marker.
UCHAR MediumByte(std::uint64_t offset, UCHAR phase) { return static_cast<UCHAR>(1 + (offset + phase) % 100); }

std::unique_ptr<device::UsbDisk> Unit()
{
    auto store = std::make_unique<device::MemoryStore>(kBlocks * 512);
    std::vector<std::uint8_t> bytes(kBlocks * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = MediumByte(i, 0);
    }
    store->Write(0, bytes);
    device::DiskSettings settings;
    settings.capacityBlocks = kBlocks;
    return std::make_unique<device::UsbDisk>(settings, std::move(store));
}

struct Command {
    std::vector<UCHAR> cdb;
    ULONG length = 0;
    ULONG flags = 0;
    bool staged = false;  // READ(10) or WRITE(10)
};

Command Transfer10(ULONG lba, USHORT blocks, bool write)
{
    return {{static_cast<UCHAR>(write ? SCSIOP_WRITE : SCSIOP_READ), 0, 0, 0, 0, static_cast<UCHAR>(lba), 0,
             static_cast<UCHAR>(blocks >> 8), static_cast<UCHAR>(blocks), 0},
            static_cast<ULONG>(blocks) * 512u,
            static_cast<ULONG>(write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN),
            true};
}

// A READ(10) or WRITE(10), mostly as a class driver sends it; else with a transfer length or a
// direction that disagrees with the CDB, so that the device meets the host/device cases of the
// Bulk-Only Transport where the two differ.
Command Transfer(FuzzedDataProvider &input)
{
    bool write = input.ConsumeBool();
    ULONG lba = input.ConsumeIntegralInRange<ULONG>(0, kBlocks - 1);
    auto blocks = static_cast<USHORT>(input.ConsumeIntegralInRange<ULONG>(1, std::min<ULONG>(kBlocks - lba, 128)));
    Command command = Transfer10(lba, blocks, write);
    switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: command.length -= 512; break;
    case 1: command.length = std::min<ULONG>(command.length + 512, 0x10000); break;
    case 2: command.length = input.ConsumeIntegralInRange<ULONG>(0, 0x10000); break;
    case 3: command.flags ^= SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT; break;
    default: break;
    }
    return command;
}

Command NextCommand(FuzzedDataProvider &input)
{
    switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0: return {{SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0};
    // The device means to send nothing where the host waits for data, and the other way round.
    case 6: return {{SCSIOP_INQUIRY, 0, 0, 0, 0, 0}, 36, SRB_FLAGS_DATA_IN};
    case 7: return {{SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 0, 0}, 8, SRB_FLAGS_DATA_OUT};
    case 1: return {{SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36, SRB_FLAGS_DATA_IN};
    case 2: return {{SCSIOP_INQUIRY, 0, 0, 0, 255, 0}, 255, SRB_FLAGS_DATA_IN};
    case 3: return {{SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_FLAGS_DATA_IN};
    case 4: return {{SCSIOP_MODE_SENSE, 0, 0x3F, 0, 192, 0}, 192, SRB_FLAGS_DATA_IN};
    case 5: return {{SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_IN};
    default: return Transfer(input);
    }
}

class UsbWorld {
public:
    explicit UsbWorld(FuzzedDataProvider &input) : input_(input)
    {
        time_.emplace(kTiming, standin::PortProfile::Nt());
        standin::CompletionScheduler &bus = time_->Completions(standin::usb::BusSpeed::Instant);
        std::vector<std::unique_ptr<device::UsbDisk>> units;
        units.push_back(Unit());
        emulated_.emplace(std::move(units), bus);
        device_.emplace(*emulated_, input_);
        try {
            stick_.emplace(*device_, bus);
        } catch (const std::runtime_error &) {
            return;  // the device does not enumerate, or the companion does not take it
        }
        adapter_ = boot_.Run(time_->Port(), &DriverEntry);
        if (adapter_ == nullptr) {
            return;  // the adapter found no companion that accepted the probe
        }
        adapter_->SetLogging(false);
    }

    ~UsbWorld()
    {
        stick_.reset();
        time_.reset();
        kernel_.End();
        for (const auto &finding : verifier_.Findings()) {
            Broken("verifier", std::string(standin::RuleText(finding.rule)) + ": " + finding.object);
        }
    }

    void Run()
    {
        if (adapter_ == nullptr) {
            return;
        }
        // The class driver's bring-up: the adapter takes reads and writes once a unit has
        // answered TEST UNIT READY.
        Send({{SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0}, 0);
        Send({{SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_FLAGS_DATA_IN}, 0);
        for (int i = 0; i < kMostCommands && input_.remaining_bytes() != 0; ++i) {
            if (device_->Gone() && stick_->Plugged()) {
                stick_->Unplug();
            }
            Send(NextCommand(input_), static_cast<UCHAR>(i));
        }
    }

private:
    void Send(const Command &command, UCHAR phase)
    {
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, command.length);
        std::copy(command.cdb.begin(), command.cdb.end(), srb->Cdb);
        srb->CdbLength = static_cast<UCHAR>(command.cdb.size());
        srb->SrbFlags = command.flags;
        srb->TimeOutValue = 10;
        bool out = (command.flags & SRB_FLAGS_DATA_OUT) != 0;
        for (ULONG i = 0; i < command.length; ++i) {
            srb.data()[i] = out ? MediumByte(i, phase) : kMarker;
        }
        int completions = 0;
        adapter_->Submit(srb.get(), [&](PSCSI_REQUEST_BLOCK) { ++completions; });
        if (!adapter_->WaitFor(srb.get(), kLongestWait) || completions != 1) {
            Broken("SRB not completed once", standin::DescribeSrb(srb.get()));
        }
        if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS && !out) {
            CheckData(command, srb);
        }
    }

    static void CheckData(const Command &command, const TestSrb &srb)
    {
        const UCHAR *data = srb.data();
        const UCHAR *end = data + command.length;
        if (std::find(data, end, kMarker) != end) {
            Broken("success with bytes the device did not send", standin::DescribeSrb(srb.get()));
        }
        if (command.staged && std::find(data, end, 0) != end) {
            Broken("staged data-in success with bytes the medium does not hold", standin::DescribeSrb(srb.get()));
        }
    }

    FuzzedDataProvider &input_;
    standin::VerifierRecorder verifier_;
    static constexpr sim::Timing kTiming = sim::Timing::Virtual;
    standin::KernelSession kernel_{kTiming};
    std::optional<sim::WorldTime> time_;
    std::optional<device::UsbMassStorage> emulated_;
    std::optional<fuzz::FuzzedDevice> device_;
    std::optional<device::UsbStick> stick_;
    standin::PortAdapter *adapter_ = nullptr;
    standin::DriverBoot boot_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    UsbWorld world(input);
    world.Run();
    return 0;
}
