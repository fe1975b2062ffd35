// The class-driver model on the real driver: the driver booted from DriverEntry on the port
// driver model, the emulated stick behind it with one disk the test may script, and every SRB
// the model sends recorded for the test to read. By default the world's time is hand-driven
// (world/world_time.h): the clock and the work queue move when the test or a wait moves them,
// and the stick answers at once, so that every test runs the same way each time. Black-box:
// the tests see the driver only through what it registers, the SRBs and the stick's requests.
// Runs on: hand-driven time: the test's thread, for all of it; real time: the test's thread sends
// and waits, the port's timer thread and the system worker threads run the rest (docs/time.md);
// PASSIVE_LEVEL, DISPATCH_LEVEL inside a miniport routine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classdriver/class_driver.h"
#include "tests/support/companion_double.h"
#include "platform/kernel/model.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"
#include "tests/support/driver_facts.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {

// The block size of a disk unit.
inline constexpr std::uint32_t kBlockSize = 512;

// The disk behind the stick: fixed, as the target system's stick said of itself, with
// kBlockSize-byte blocks in memory.
inline device::DiskSettings ScriptedDisk(std::uint64_t blocks)
{
    device::DiskSettings disk;
    disk.vendor = "SCRIPTED";
    disk.product = "Test Disk";
    disk.revision = "0001";
    disk.capacityBlocks = blocks;
    return disk;
}

// The same disk with a removable medium, as a card reader's.
inline device::DiskSettings RemovableDisk(std::uint64_t blocks)
{
    device::DiskSettings disk = ScriptedDisk(blocks);
    disk.removable = true;
    return disk;
}

class ClassDriverTest : public KernelTest {
protected:
    static constexpr std::uint32_t kDiskBlocks = 4096;

    explicit ClassDriverTest(sim::Timing timing = sim::Timing::HandDriven)
        : ClassDriverTest({ScriptedDisk(kDiskBlocks)}, timing)
    {
    }
    // A stick with these units in place of the one disk.
    explicit ClassDriverTest(std::vector<device::DiskSettings> units,
                             sim::Timing timing = sim::Timing::HandDriven)
        : KernelTest(timing), stick(std::move(units)), timing_(timing)
    {
    }

    // DriverEntry, then the model's bring-up of every unit the bus scan found; its SRBs are in
    // `startup`, those that come after in `records`.
    void Boot(classdriver::ClassDriverSettings settings = {})
    {
        time.emplace(timing_, standin::PortProfile::Nt());
        port = &time->Port();
        port->SetDriverParameter(driverParameter);
        adapter = boot_.Run(*port, &DriverEntry);
        ASSERT_NE(adapter, nullptr) << *boot_.Problem();
        model.emplace(*port, *adapter, settings);
        model->SetObserver([this](const classdriver::SrbRecord &record) {
            records.push_back(record);
        });
        model->StartUnits();
        startup = std::move(records);
        records.clear();
    }

    // The SCSI commands of this operation code since the start-up; with another function, its
    // requests.
    std::vector<classdriver::SrbRecord> RecordsOf(UCHAR operationCode,
                                                  UCHAR function = SRB_FUNCTION_EXECUTE_SCSI) const
    {
        return Matching(records, operationCode, function);
    }
    static std::vector<classdriver::SrbRecord> Matching(
        const std::vector<classdriver::SrbRecord> &among, UCHAR operationCode,
        UCHAR function = SRB_FUNCTION_EXECUTE_SCSI)
    {
        std::vector<classdriver::SrbRecord> matching;
        for (const auto &record : among) {
            if (record.function == function && record.cdb.OperationCode() == operationCode) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    // The medium's bytes from this block on: what an image tool would read or write. Only
    // while no command runs.
    std::vector<std::uint8_t> MediumBytes(std::uint64_t firstBlock, std::size_t bytes) const
    {
        std::vector<std::uint8_t> medium(bytes);
        EXPECT_TRUE(stick.Medium(0).Read(firstBlock * kBlockSize, medium));
        return medium;
    }
    void WriteMedium(const std::vector<std::uint8_t> &bytes)
    {
        ASSERT_TRUE(stick.Medium(0).Write(0, bytes));
    }

    // The world's time, and the port driver with it, goes after the stick: a request the stick
    // holds is completed into the adapter's state when the stick goes.
    std::optional<sim::WorldTime> time;
    standin::PortDriver *port = nullptr;  // the world's, once booted
    // The service's DriverParameter, which the find routine gets; none unless a test sets it.
    std::optional<std::string> driverParameter;
    bulkscsi::test::CompanionDouble stick;
    standin::PortAdapter *adapter = nullptr;
    std::optional<classdriver::ClassDriver> model;
    std::vector<classdriver::SrbRecord> startup;
    std::vector<classdriver::SrbRecord> records;

private:
    sim::Timing timing_;
    standin::DriverBoot boot_;
};

}  // namespace bulkscsi::test
