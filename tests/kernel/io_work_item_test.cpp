// The I/O manager's work items: run with their device and context, holding the device across a
// deletion until they have run, and the verifier's checks on their misuse.
#include <vector>

#include "platform/kernel/host_driver.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// Allocates I/O work items for a device, queues them and runs them by hand through
// standin::RunWorkItems, so that a test can act between queuing and running. Record is the routine
// queued; it writes what it was given into the Ran that arrives as its context. The other tests
// misuse items or leave one unfreed, and compare the rules of the findings.
class IoWorkItemTest : public KernelTest {
protected:
    IoWorkItemTest()
    {
        IoCreateDevice(driver_.get(), 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
    }

    standin::HostDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
};

struct Ran {
    PDEVICE_OBJECT device = nullptr;
    PVOID context = nullptr;
    ULONG deviceType = 0;  // read from the device as it ran: its memory is still there
    // When set before queuing, makes Record free its own item.
    PIO_WORKITEM freeMe = nullptr;
};

VOID NTAPI Record(PDEVICE_OBJECT device, PVOID context)
{
    auto *ran = static_cast<Ran *>(context);
    ran->device = device;
    ran->context = context;
    // Reads through the pointer while the item runs, which is valid after IoDeleteDevice only
    // because the queued item holds the device.
    ran->deviceType = device->DeviceType;
    if (ran->freeMe != nullptr) {
        IoFreeWorkItem(ran->freeMe);
    }
}

TEST_F(IoWorkItemTest, RunsOnTheQueueWithItsDeviceAndContextAndMayFreeItself)
{
    PIO_WORKITEM item = IoAllocateWorkItem(device_);
    ASSERT_NE(item, nullptr);
    Ran ran;
    ran.freeMe = item;
    IoQueueWorkItem(item, Record, DelayedWorkQueue, &ran);
    ASSERT_EQ(standin::QueuedWorkItems().size(), 1u);
    EXPECT_EQ(standin::QueuedWorkItems()[0].queue, DelayedWorkQueue);
    EXPECT_EQ(standin::RunWorkItems(), 1u);
    EXPECT_EQ(ran.device, device_);
    EXPECT_EQ(ran.context, &ran);
    EXPECT_EQ(standin::OutstandingPool(standin::kIoWorkItemTag).blocks, 0u);
}

// Its driver deletes the device while the item waits: the device's memory stays for the item.
TEST_F(IoWorkItemTest, HoldsItsDeviceUntilItHasRun)
{
    PIO_WORKITEM item = IoAllocateWorkItem(device_);
    Ran ran;
    IoQueueWorkItem(item, Record, CriticalWorkQueue, &ran);
    IoDeleteDevice(device_);
    // The driver loses sight of the device at once, even though its memory is still held.
    EXPECT_EQ(driver_.get()->DeviceObject, nullptr);
    standin::RunWorkItems();
    EXPECT_EQ(ran.device, device_);
    EXPECT_EQ(ran.deviceType, static_cast<ULONG>(FILE_DEVICE_UNKNOWN));
    // Record did not free it, as freeMe was left null; unfreed, it would count as leaked pool.
    IoFreeWorkItem(item);
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(IoWorkItemTest, MisuseIsNamed)
{
    struct Case {
        const char *label;
        void (*misuse)(PDEVICE_OBJECT device);
        std::vector<standin::Rule> rules;
    };
    // Static, because the lambdas below must capture nothing to convert to the plain function
    // pointer in Case.
    static Ran ran;
    const Case cases[] = {
        {"an item for a device that does not exist",
         [](PDEVICE_OBJECT device) {
             EXPECT_EQ(IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(device + 1)), nullptr);
         },
         {standin::Rule::IoWorkItemOfUnknownDevice}},
        {"freed twice",
         [](PDEVICE_OBJECT device) {
             PIO_WORKITEM item = IoAllocateWorkItem(device);
             IoFreeWorkItem(item);
             IoFreeWorkItem(item);
         },
         {standin::Rule::IoWorkItemFreeOfUnknown}},
        {"freed while queued, then queued again while still queued",
         [](PDEVICE_OBJECT device) {
             PIO_WORKITEM item = IoAllocateWorkItem(device);
             IoQueueWorkItem(item, Record, DelayedWorkQueue, &ran);
             IoFreeWorkItem(item);
             // The refused free left the item valid and still queued, so this second queuing is
             // what gets reported. Once the item has run, the last free is in order and adds no
             // finding.
             IoQueueWorkItem(item, Record, DelayedWorkQueue, &ran);
             standin::RunWorkItems();
             IoFreeWorkItem(item);
         },
         {standin::Rule::IoWorkItemFreedWhileQueued, standin::Rule::WorkItemQueuedTwice}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.misuse(device_);
        std::vector<standin::Rule> rules;
        // Taking the findings after each case keeps them apart, and the comparison covers their
        // order too.
        for (const auto &finding : TakeFindings()) {
            rules.push_back(finding.rule);
        }
        EXPECT_EQ(rules, c.rules);
    }
}

TEST_F(IoWorkItemTest, AnItemNeverFreedIsLeakedPool)
{
    IoAllocateWorkItem(device_);
    // The leak is found when the session ends, so this must come before the findings are taken.
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PoolLeaked);
    EXPECT_NE(findings[0].object.find("'IoWI'"), std::string::npos) << findings[0].object;
}

}  // namespace
}  // namespace bulkscsi::test
