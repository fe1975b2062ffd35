// The class-driver model on the real driver: the driver booted from DriverEntry on the port
// driver model, the companion double in front of a scripted disk, and every SRB the model
// sends recorded for the test to read. By default the clock and the work queue are driven by
// hand, and the companion answers at once, so that every test runs the same way each time.
#pragma once

#include <optional>
#include <vector>

#include "classdriver/class_driver.h"
#include "platform/kernel/model.h"
#include "platform/scsiport/port_driver.h"
#include "tests/classdriver/scripted_disk.h"
#include "tests/support/companion_double.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {

// The pool tag of every allocation the driver makes, "Wdm " in memory: what a pool listing
// shows of it from outside.
inline constexpr ULONG kDriverPoolTag = 0x206D6457;

class ClassDriverTest : public KernelTest {
protected:
    static constexpr std::uint32_t kDiskBlocks = 4096;

    explicit ClassDriverTest(standin::ClockMode clock = standin::ClockMode::Manual)
        : KernelTest(clock == standin::ClockMode::Manual ? standin::WorkMode::Manual
                                                         : standin::WorkMode::Threads),
          clock_(clock)
    {
        companion.AnswerCommands(disk.Run());
    }

    // DriverEntry, then the model's bring-up of every unit the bus scan found.
    void Boot(classdriver::ClassDriverSettings settings = {})
    {
        port.emplace(clock_);
        if (clock_ == standin::ClockMode::Manual) {
            port->SetIdleHook([] { return standin::RunWorkItems() != 0; });
        }
        ASSERT_EQ(DriverEntry(&driverObject_, &registryPath_), STATUS_SUCCESS);
        adapter = port->Adapters().at(0);
        model.emplace(*port, *adapter, settings);
        model->SetObserver([this](const classdriver::SrbRecord &record) {
            records.push_back(record);
        });
        model->StartUnits();
    }

    std::vector<classdriver::SrbRecord> RecordsOf(UCHAR operationCode) const
    {
        std::vector<classdriver::SrbRecord> matching;
        for (const auto &record : records) {
            if (record.cdb.OperationCode() == operationCode) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    // The port driver goes after the companion: a request the companion holds is completed
    // into the adapter's state when the companion goes.
    std::optional<standin::PortDriver> port;
    ScriptedDisk disk{kDiskBlocks};
    CompanionDouble companion;
    standin::PortAdapter *adapter = nullptr;
    std::optional<classdriver::ClassDriver> model;
    std::vector<classdriver::SrbRecord> records;

private:
    standin::ClockMode clock_;
    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING registryPath_{};
};

}  // namespace bulkscsi::test
