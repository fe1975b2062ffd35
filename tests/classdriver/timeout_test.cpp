// A request the adapter holds: every SRB carries a time-out, so the port driver resets the
// bus once per period, and the class-driver model gives the request up after a bounded number
// of resets instead of waiting for ever. Real time and real worker threads, as in the
// simulator: the stick keeps the request pending until the test lets go of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include "tests/classdriver/class_driver_fixture.h"
#include "tests/support/test_srb.h"

namespace bulkscsi::test {
namespace {

using classdriver::IoStatus;

class HeldRequest : public ClassDriverTest {
protected:
    HeldRequest() : ClassDriverTest(sim::Timing::RealTime) {}

    void BootAndHold(classdriver::ClassDriverSettings settings)
    {
        Boot(settings);
        stick.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {bulkscsi::test::Finish::Held});
    }

    // The held request is let go and comes back through the poll before the session ends.
    void TearDown() override
    {
        stick.ReleaseHeld();
        if (model) {
            EXPECT_TRUE(model->Settle(5000000));
        }
        ClassDriverTest::TearDown();
    }
};

TEST_F(HeldRequest, ThePortDriverResetsTheBusAndTheModelGivesUp)
{
    classdriver::ClassDriverSettings settings;
    settings.timeoutSeconds = 1;
    settings.resetsBeforeGivingUp = 2;
    BootAndHold(settings);
    std::vector<std::uint8_t> data(kBlockSize);
    std::size_t resetsBefore = adapter->ResetsOnTimeout();
    std::uint64_t startedAt = port->Now();

    auto result = model->Read(0, 7, data);

    EXPECT_EQ(result.status, IoStatus::Hung);
    EXPECT_GE(adapter->ResetsOnTimeout() - resetsBefore, 2u);
    // Two time-out periods, and given up soon after the second reset.
    std::uint64_t held = port->Now() - startedAt;
    EXPECT_GE(held, 2000000u);
    EXPECT_LT(held, 2900000u);
    ASSERT_TRUE(model->Hang().has_value());
    EXPECT_NE(model->Hang()->find("READ(10) to LUN 0 at block 7"), std::string::npos);

    // Once hung, nothing more is sent.
    std::size_t sent = stick.Requests().size();
    EXPECT_EQ(model->Write(0, 0, data).status, IoStatus::Hung);
    EXPECT_EQ(stick.Requests().size(), sent);
}

// Where a read's data go: the SRB's own buffer, or the caller's, lent to the SRB.
enum class ReadBuffer { Own, Lent };

class LetGoRead : public HeldRequest, public ::testing::WithParamInterface<ReadBuffer> {};

// An abort while the companion holds the read lets go of it: the driver never completes it.
// The port driver keeps it outstanding, as the platform's does: the model is not told, so it
// neither frees nor reuses the SRB; it times out and the bus is reset until the model gives
// it up. Without a bounce buffer the companion's late answer goes straight into the SRB's
// buffer, which must still be the SRB's (AddressSanitizer would stop a write into freed
// memory), even once the model itself is gone, and once the caller has let go of a buffer it
// lent. The end of the run names the SRB.
TEST_P(LetGoRead, StaysOutstandingAndIsNamedAtTheEnd)
{
    standin::FailAllocationsOfSize(kBounceBufferBytes);
    classdriver::ClassDriverSettings settings;
    settings.timeoutSeconds = 1;
    settings.resetsBeforeGivingUp = 2;
    BootAndHold(settings);
    std::vector<std::uint8_t> medium(8 * kBlockSize);
    std::fill(medium.begin() + 7 * kBlockSize, medium.end(), std::uint8_t{0x7E});
    WriteMedium(medium);
    const bool lent = GetParam() == ReadBuffer::Lent;
    auto owner = std::make_shared<standin::SystemBuffer>(kBlockSize);
    std::weak_ptr<standin::SystemBuffer> lentBuffer = owner;
    std::vector<std::uint8_t> copied(kBlockSize);
    std::span<std::uint8_t> data = lent ? std::span(owner->data(), kBlockSize) : std::span(copied);
    std::size_t resetsBefore = adapter->ResetsOnTimeout();
    std::thread reader([&] {
        EXPECT_EQ(model->Read(0, 7, data, lent ? owner : nullptr).status, IoStatus::Hung);
    });
    ASSERT_TRUE(stick.WaitForHeld(1));
    TestSrb abort(SRB_FUNCTION_ABORT_COMMAND);
    adapter->StartIo(abort.get());
    EXPECT_EQ(abort->SrbStatus, SRB_STATUS_SUCCESS);
    reader.join();

    EXPECT_GE(adapter->ResetsOnTimeout() - resetsBefore, 2u) << "it timed out as usual";
    EXPECT_FALSE(model->Settle(100000)) << "the port driver never hands it back";
    auto read = stick.Requests().back();
    ASSERT_TRUE(read.command.has_value());
    auto *buffer = static_cast<std::uint8_t *>(bulkscsi::test::DataAddress(*read.command));
    EXPECT_EQ(buffer == owner->data(), lent) << "the SRB carries a lent buffer, and only that";
    owner.reset();
    model.reset();
    stick.ReleaseHeld();
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(!lentBuffer.expired(), lent) << "the SRB still holds the buffer it was lent";
    EXPECT_TRUE(std::all_of(buffer, buffer + kBlockSize, [](std::uint8_t b) { return b == 0x7E; }))
        << "the companion's answer is in the SRB's buffer, still the SRB's";

    port = nullptr;
    time.reset();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::SrbNeverCompleted);
    EXPECT_NE(findings[0].object.find("(READ(10), LUN 0)"), std::string::npos) << findings[0].object;
}

INSTANTIATE_TEST_SUITE_P(Buffers, LetGoRead, ::testing::Values(ReadBuffer::Own, ReadBuffer::Lent),
                         [](const auto &test) {
                             return test.param == ReadBuffer::Own ? "OwnBuffer" : "LentBuffer";
                         });

TEST_F(HeldRequest, TheStopFlagEndsTheWait)
{
    std::atomic<bool> stop{false};
    classdriver::ClassDriverSettings settings;
    settings.stop = &stop;
    BootAndHold(settings);
    std::thread stopper([&] {
        stick.WaitForHeld(1);
        stop = true;
    });
    std::vector<std::uint8_t> data(kBlockSize);

    auto result = model->Read(0, 0, data);
    stopper.join();

    EXPECT_EQ(result.status, IoStatus::Stopped);
    EXPECT_FALSE(model->Hang().has_value());
}

}  // namespace
}  // namespace bulkscsi::test
