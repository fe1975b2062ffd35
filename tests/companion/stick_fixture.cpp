#include "tests/companion/stick_fixture.h"

#include <algorithm>

#include "platform/kernel/model.h"
#include "tests/devices/emulated/disk_harness.h"

namespace bulkscsi::test {

StickTest::StickTest() : device_(device::test::Units(1, kUnitBlocks), clock_) {}

void StickTest::Plug()
{
    stick_.emplace(link_, clock_);
    // The started companion asks for the adapter driver's load; none is installed here.
    standin::RunWorkItems();
}

void StickTest::TearDown()
{
    stick_.reset();
    KernelTest::TearDown();
}

NTSTATUS StickTest::Send(const Bytes &cdb, ULONG flags, ULONG dataLength, const Bytes &out)
{
    record_.Build(cdb, flags, dataLength);
    std::fill_n(Data(), record_.Room(), kMarker);
    std::copy(out.begin(), out.end(), Data());
    return ContractRequest(Companion(), IOCTL_BULK_SEND_COMMAND, record_.get());
}

Bytes StickTest::ReadBlock(ULONG lba)
{
    if (Send(Read10(lba, 1), kStagedIn, 512) != STATUS_SUCCESS || DeviceStatus() != CMD_STATUS_SUCCESS) {
        return {};
    }
    return Bytes(Data(), Data() + 512);
}

}  // namespace bulkscsi::test
