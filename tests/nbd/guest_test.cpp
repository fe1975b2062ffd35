// A real operating system's file system on the export: a Linux guest (Debian's own kernel,
// under QEMU's software emulation, with a small initramfs made here) gets the export as its
// virtio disk over nbdkit's socket, makes ext4 on it, writes a tree of files, checks the file
// system and reads every file back against its checksum (tests/nbd/guest/init). The host then
// reads the export back through the driver and checks the file system once more.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/nbd/nbdkit_command.h"

namespace bulkscsi::test {
namespace {

constexpr std::uintmax_t kDiskBytes = 64 << 20;

std::string QemuCommand(const ScratchFolder &guest)
{
    // qboot, QEMU's own small firmware, boots the kernel straight from its fw_cfg files. KVM
    // is not to be had on these machines: software emulation (TCG) only.
    return "qemu-system-x86_64 -accel tcg -M pc -bios /usr/share/qemu/qboot.rom -m 256 "
           "-smp 1 -nodefaults -no-user-config -display none -serial stdio -no-reboot -kernel " +
           Quoted((guest / "vmlinuz").string()) + " -initrd " +
           Quoted((guest / "initramfs.cpio").string()) +
           " -append 'console=ttyS0 quiet panic=-1'"
           " -drive file=\"$uri\",format=raw,if=virtio,cache=none";
}

TEST(LinuxGuest, Ext4OnTheExportIsWrittenCheckedAndReadBack)
{
    ScratchFolder guest;
    ProcessResult made = RunProcess(
        {SourceFile("tests/nbd/guest/make-guest.sh"), CacheFolder(), guest.Path().string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    std::string disk = (guest / "disk.img").string();
    { std::ofstream(disk, std::ios::binary); }
    std::filesystem::resize_file(disk, kDiskBytes);

    ProcessResult run = Serve({{}, {"image=" + disk}, QemuCommand(guest)});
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
