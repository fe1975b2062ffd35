#include "fuzz/booted_driver.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernel/model.h"
#include "platform/scsiport/srb_text.h"

namespace fuzz {
namespace {

using bulkscsi::test::TestSrb;

constexpr std::uint64_t kBlocksPerUnit = 64;  // few, so that addresses reach both ends
// A busy answer goes again from the port driver's one-second timer, up to 20 times.
constexpr int kSettleRounds = 5000;
constexpr std::uint64_t kIdleWait = 30'000'000;  // past a reset's 4 s hold and the busy retries

[[noreturn]] void Broken(const std::string &oracle, const std::string &what)
{
    std::fprintf(stderr, "driver fuzzer: %s: %s\n", oracle.c_str(), what.c_str());
    std::abort();
}

// The statuses the driver and the port driver give; PENDING is never a final one, and only an
// error carries sense.
bool DefinedStatus(UCHAR status)
{
    UCHAR base = SRB_STATUS(status);
    bool autosense = (status & SRB_STATUS_AUTOSENSE_VALID) != 0;
    switch (base) {
    case SRB_STATUS_ERROR:
        return true;
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_ABORT_FAILED:
    case SRB_STATUS_BUSY:
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_SELECTION_TIMEOUT:
        return !autosense;
    default:
        return false;
    }
}

}  // namespace

BootedDriver::BootedDriver(unsigned units, bool targetSystem)
{
    time_.emplace(sim::Timing::HandDriven,
                  targetSystem ? standin::PortProfile::Nt() : standin::PortProfile::Ideal());
    port_ = &time_->Port();
    device::DiskSettings disk;
    disk.capacityBlocks = kBlocksPerUnit;
    // Removable, so that a fuzzed START STOP UNIT can take the medium out and put it back too.
    disk.removable = true;
    stick_.emplace(std::vector<device::DiskSettings>(units, disk));
    // At start-up the bus scan waits for its answers: the work items run as they are queued.
    port_->SetIdleHook([](std::uint64_t) { return standin::RunNextWorkItem(); });
    adapter_ = boot_.Run(*port_, &DriverEntry);
    if (adapter_ == nullptr) {
        Broken("boot", *boot_.Problem() + " with a stick attached");
    }
    port_->SetIdleHook(nullptr);
    adapter_->SetLogging(false);
}

BootedDriver::~BootedDriver()
{
    stick_.reset();
    port_ = nullptr;
    time_.reset();
    kernel_.End();
    for (const auto &finding : verifier_.Findings()) {
        if (!Expected(finding)) {
            Broken("verifier", std::string(standin::RuleText(finding.rule)) + ": " + finding.object);
        }
    }
}

bool BootedDriver::Expected(const standin::VerifierFinding &finding) const
{
    if (finding.rule != standin::Rule::SrbNeverCompleted) {
        return false;
    }
    bool wedged = Wedged();
    for (const auto &sent : sent_) {
        std::string named = "SRB " + standin::DescribeAddress(sent->srb->get()) + " ";
        if ((sent->letGo || wedged) && sent->completions == 0 &&
            finding.object.rfind(named, 0) == 0) {
            return true;
        }
    }
    return false;
}

BootedDriver::Sent &BootedDriver::Keep(std::unique_ptr<TestSrb> srb, bool direct)
{
    sent_.push_back(std::make_unique<Sent>());
    sent_.back()->srb = std::move(srb);
    sent_.back()->direct = direct;
    return *sent_.back();
}

void BootedDriver::Submit(std::unique_ptr<TestSrb> srb)
{
    PSCSI_REQUEST_BLOCK request = Keep(std::move(srb), false).srb->get();
    adapter_->Submit(request, [this](PSCSI_REQUEST_BLOCK done) { Completed(done); });
}

// A direct call has no sender to tell: the SRB is done once the driver gives it a final status,
// in HwStartIo or in a later poll.
void BootedDriver::StartIo(std::unique_ptr<TestSrb> srb)
{
    PSCSI_REQUEST_BLOCK request = Keep(std::move(srb), true).srb->get();
    adapter_->StartIo(request);
    CollectDirect();
}

void BootedDriver::ResetBus(ULONG pathId) { adapter_->ResetBus(pathId); }

bool BootedDriver::AnswerOne() { return standin::RunNextWorkItem(); }

void BootedDriver::Advance(std::uint64_t microseconds)
{
    port_->Advance(microseconds);
    CollectDirect();
}

// Twice completed is the verifier's to see: the port driver knows every RequestComplete.
void BootedDriver::CollectDirect()
{
    for (auto &sent : sent_) {
        if (sent->direct && sent->completions == 0 &&
            sent->srb->get()->SrbStatus != SRB_STATUS_PENDING) {
            Completed(sent->srb->get());
        }
    }
}

void BootedDriver::Completed(PSCSI_REQUEST_BLOCK srb)
{
    for (auto &sent : sent_) {
        if (sent->srb->get() != srb) {
            continue;
        }
        if (++sent->completions > 1) {
            Broken("SRB completed more than once", standin::DescribeSrb(srb));
        }
        if (!DefinedStatus(srb->SrbStatus)) {
            Broken("SRB completed with a status the driver never gives", standin::DescribeSrb(srb));
        }
        NoteLetGo(*srb);
        return;
    }
}

// The adapter works on one request at a time and answers any other busy. A request answered
// otherwise while another is out means the driver let go of that one (an abort, a reset or
// an unknown function does so by design): it need not come back.
void BootedDriver::NoteLetGo(const SCSI_REQUEST_BLOCK &answered)
{
    if (SRB_STATUS(answered.SrbStatus) == SRB_STATUS_BUSY) {
        return;
    }
    for (auto &sent : sent_) {
        if (sent->srb->get() != &answered && sent->completions == 0) {
            sent->letGo = true;
        }
    }
}

bool BootedDriver::AllBack() const
{
    for (const auto &sent : sent_) {
        if (!sent->letGo && sent->completions == 0) {
            return false;
        }
    }
    return true;
}

// A queued request let go with a time-out stays outstanding, so the port driver resets the bus
// once per time-out period for as long as the run lasts, and holds its queue after each reset:
// what waits behind it need not come back, nor the adapter take commands again.
bool BootedDriver::Wedged() const
{
    for (const auto &sent : sent_) {
        if (sent->letGo && !sent->direct && sent->completions == 0 &&
            sent->srb->get()->TimeOutValue != 0) {
            return true;
        }
    }
    return false;
}

void BootedDriver::Settle()
{
    port_->SetIdleHook([](std::uint64_t) { return standin::RunNextWorkItem(); });
    // Settled: every answer has come and the poll has stopped (it re-arms while a command is
    // out), and every SRB that must come back is back.
    auto settled = [&] {
        return AllBack() && standin::QueuedWorkItems().empty() && !adapter_->TimerArmed();
    };
    for (int round = 0; round < kSettleRounds; ++round) {
        standin::RunWorkItems();
        if (settled() || Wedged()) {
            break;
        }
        std::uint64_t due = 0;
        if (!port_->NextDue(due)) {
            break;
        }
        Advance(due > port_->Now() ? due - port_->Now() : 1);
    }
    if (Wedged()) {
        return;
    }
    for (const auto &sent : sent_) {
        if (!sent->letGo && sent->completions == 0) {
            Broken("SRB never completed", standin::DescribeSrb(sent->srb->get()));
        }
    }
    ExpectIdle();
}

// Every answer has come: the adapter takes a command again, and answers it.
void BootedDriver::ExpectIdle()
{
    auto probe = std::make_unique<TestSrb>();
    probe->Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    PSCSI_REQUEST_BLOCK request = probe->get();
    Sent &sent = Keep(std::move(probe), false);
    adapter_->Submit(request, [this](PSCSI_REQUEST_BLOCK done) { Completed(done); });
    if (!adapter_->WaitFor(request, kIdleWait) || sent.completions != 1 ||
        SRB_STATUS(request->SrbStatus) == SRB_STATUS_BUSY) {
        Broken("adapter not idle once every answer came", standin::DescribeSrb(request));
    }
}

}  // namespace fuzz
