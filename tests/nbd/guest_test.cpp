// A real operating system's file system on the export: a Linux guest (Debian's own kernel,
// under QEMU's software emulation, with a small initramfs made by the build) gets the export as
// its virtio disk over nbdkit's socket, makes ext4 on it, writes a tree of files, checks the
// file system and reads every file back against its checksum (tests/guest/init). The host then
// reads the export back through the driver and checks the file system once more.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/guest_machine.h"
#include "tests/support/nbdkit_command.h"

namespace bulkscsi::test {
namespace {

constexpr std::uintmax_t kDiskBytes = 64 << 20;

TEST(LinuxGuest, Ext4OnTheExportIsWrittenCheckedAndReadBack)
{
    ASSERT_EQ(MissingGuest(BULKSCSI_GUEST_IMAGE), "");
    ScratchFolder guest;
    std::string disk = (guest / "disk.img").string();
    { std::ofstream(disk, std::ios::binary); }
    std::filesystem::resize_file(disk, kDiskBytes);

    ProcessResult run = Serve({{}, {"image=" + disk},
                               GuestMachine(BULKSCSI_GUEST_IMAGE) +
                                   " -drive file=\"$uri\",format=raw,if=virtio,cache=none"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_NE(run.out.find("bulkscsi-guest: PASS"), std::string::npos)
        << "the guest's console:\n" << run.out << "\nnbdkit:\n" << run.err;

    std::string copy = (guest / "copy.img").string();
    ProcessResult back = Serve({{"-r"}, {"image=" + disk}, "nbdcopy \"$uri\" " + Quoted(copy)});
    ASSERT_EQ(back.exitStatus, 0) << back.err;
    ProcessResult checked = RunProcess({"e2fsck", "-fn", copy}, std::chrono::seconds(60));
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace bulkscsi::test
