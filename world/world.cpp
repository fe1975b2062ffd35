#include "world/world.h"

#include "platform/kernel/model.h"

namespace sim {
namespace {

// Long enough for the SRBs queued behind a released request to run over the slowest link.
constexpr std::uint64_t kSettleMicroseconds = 60'000'000;

std::unique_ptr<device::BackingStore> StoreFor(const UnitPlan &unit)
{
    if (unit.image) {
        auto image = std::make_unique<device::ImageFileStore>(
            *unit.image,
            unit.readOnly ? device::StoreAccess::ReadOnly : device::StoreAccess::ReadWrite);
        // The disk would leave a tail shorter than a block out of every command's reach, and
        // the run would neither read nor write it, nor say so. (One without a whole block at
        // all the disk refuses itself.)
        std::uint32_t blockSize = device::BlockSizeOf(unit.kind);
        std::uint64_t tail = image->Size() % blockSize;
        if (image->Size() >= blockSize && tail != 0) {
            throw std::invalid_argument(
                "cannot use image file '" + unit.image->string() + "': its " +
                std::to_string(image->Size()) + " bytes are no whole number of " +
                std::to_string(blockSize) + "-byte blocks, and its last " + std::to_string(tail) +
                " bytes would be out of reach; give an image of whole blocks");
        }
        return image;
    }
    return std::make_unique<device::MemoryStore>(unit.bytes);
}

// A medium a unit cannot have is named after its image, when it has one. The unit's store can
// be told to corrupt blocks; `corruption`, when given, is where that store is.
std::unique_ptr<device::UsbDisk> MakeUnit(const UnitPlan &unit, CorruptingStore **corruption)
{
    device::DiskSettings settings;
    settings.kind = unit.kind;
    settings.removable = unit.removable;
    auto store =
        std::make_unique<CorruptingStore>(StoreFor(unit), device::BlockSizeOf(unit.kind));
    if (corruption != nullptr) {
        *corruption = store.get();
    }
    try {
        return std::make_unique<device::UsbDisk>(settings, std::move(store));
    } catch (const std::invalid_argument &error) {
        if (!unit.image) {
            throw;
        }
        throw std::invalid_argument("cannot use image file '" + unit.image->string() +
                                    "': " + error.what());
    }
}

Timing TimingOf(const WorldPlan &plan) { return plan.virtualClock ? Timing::Virtual : Timing::RealTime; }

}  // namespace

std::vector<std::uint64_t> CheckUnits(const WorldPlan &plan)
{
    std::vector<std::uint64_t> blocks;
    for (const UnitPlan &unit : plan.units) {
        blocks.push_back(MakeUnit(unit, nullptr)->CapacityBlocks());
    }
    return blocks;
}

World::World(const WorldPlan &plan)
    : plan_(plan),
      session_(std::make_unique<standin::KernelSession>(TimingOf(plan))),
      time_(std::make_unique<WorldTime>(TimingOf(plan), plan.profile)),
      gate_(std::make_unique<device::CompletionGate>(time_->Completions(plan.speed)))
{
    BuildStick(plan);
}

void World::BuildStick(const WorldPlan &plan)
{
    device::UsbStickSettings stick;
    stick.speed = plan.speed;
    stick.controllerLatency = plan.profile.usbControllerLatency;
    stick.companionEntry = plan.companionEntry;
    if (plan.usbCapture) {
        capture_ = std::make_unique<standin::usb::UsbmonCapture>(*plan.usbCapture);
    }
    stick.observer = [capture = capture_.get(), observer = plan.usbObserver](const auto &event) {
        if (capture != nullptr) {
            capture->Record(event);
        }
        if (observer) {
            observer(event);
        }
    };
    if (plan.realDevice) {
        // A real device that leaves is a surprise removal, told from the world's clock as an
        // unplugging fault is; the transfer that found it gone holds the bus.
        realDevice_ = std::make_unique<realusb::RealDevice>(
            *plan.realDevice, realusb::RealDeviceSettings{plan.allowWrites, [this] {
                At(std::chrono::microseconds(0), [this] {
                    if (stick_->Plugged()) {
                        stick_->Unplug();
                    }
                });
            }});
        stick_ = std::make_unique<device::UsbStick>(*realDevice_, *gate_, std::move(stick));
        return;
    }
    std::vector<std::unique_ptr<device::UsbDisk>> units;
    for (const UnitPlan &unit : plan.units) {
        CorruptingStore *corruption = nullptr;
        units.push_back(MakeUnit(unit, &corruption));
        corruption_.push_back(corruption);
    }
    stick_ = std::make_unique<device::UsbStick>(std::move(units), *gate_, std::move(stick));
}

std::uint64_t World::UsbCommands()
{
    return realDevice_ ? realDevice_->Commands() : stick_->Device().Transport().Commands();
}

// Down in an order that leaves nobody waiting: the SRBs first (Finish), then the stick (pulled
// out, its companion driver removed), the world's time (its schedulers run at once what they
// still hold, the worker threads finish, then the port driver goes), and last the kernel
// session with its leak check.
World::~World()
{
    if (!finished_) {
        Finish();
    }
    *armed_ = false;
    classDriver_.reset();
    stick_.reset();
    realDevice_.reset();  // the system's driver gets the device back
    gate_.reset();
    time_.reset();
    session_->End();
}

std::optional<std::string> World::Boot(classdriver::SrbObserver observer,
                                       standin::PortAdapter::ResetObserver resets,
                                       standin::PortAdapter::RoutineObserver routines)
{
    if (boot_.Run(time_->Port(), plan_.driverEntry) == nullptr) {
        return boot_.Problem();
    }
    standin::PortAdapter &adapter = *boot_.Adapter();
    adapter.SetLogging(false);
    adapter.SetResetObserver(std::move(resets));
    adapter.SetRoutineObserver(std::move(routines));
    classDriver_ =
        std::make_unique<classdriver::ClassDriver>(time_->Port(), adapter, plan_.classDriver);
    classDriver_->SetObserver(std::move(observer));
    if (classDriver_->StartUnits().empty()) {
        return "the port driver's bus scan found no logical unit";
    }
    return std::nullopt;
}

void World::At(std::chrono::microseconds delay, std::function<void()> action)
{
    time_->Clock().Schedule(delay, [armed = armed_, action = std::move(action)] {
        if (*armed) {
            action();
        }
    });
}

std::optional<std::string> World::Finish()
{
    finished_ = true;
    *armed_ = false;
    gate_->Release();
    std::optional<std::string> problem;
    if (classDriver_) {
        if (!classDriver_->Settle(kSettleMicroseconds)) {
            problem = "SRBs still with the adapter at the end of the run";
        }
        classDriver_->Shutdown();
    }
    try {
        if (stick_->Emulated()) {
            stick_->Device().Flush();
        }
    } catch (const device::StoreError &error) {
        problem = error.what();
    }
    try {
        if (capture_) {
            capture_->Flush();  // the stick's removal still comes, written as the file closes
        }
    } catch (const std::runtime_error &error) {
        problem = error.what();
    }
    return problem;
}

}  // namespace sim
