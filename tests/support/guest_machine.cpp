#include "tests/support/guest_machine.h"

#include "tests/support/nbdkit_command.h"

namespace bulkscsi::test {

std::string MissingGuest(const std::filesystem::path &image)
{
    for (const char *file : {"vmlinuz", "initramfs.cpio"}) {
        if (!std::filesystem::exists(image / file)) {
            // The image's folder is <build>/guests/<binary>.
            return "no guest image " + (image / file).string() +
                   ": ctest makes it first by its set-up test guest_images (run this test "
                   "through ctest), or make it with cmake --build " +
                   image.parent_path().parent_path().string() + " --target guest_images";
        }
    }
    return "";
}

std::string GuestMachine(const std::filesystem::path &image)
{
    // qboot, QEMU's own small firmware, boots the kernel straight from its fw_cfg files. KVM
    // is not to be had on these machines: software emulation (TCG) only.
    return "qemu-system-x86_64 -accel tcg -M pc -bios /usr/share/qemu/qboot.rom -m 256 "
           "-smp 1 -nodefaults -no-user-config -display none -serial stdio -no-reboot -kernel " +
           Quoted((image / "vmlinuz").string()) + " -initrd " +
           Quoted((image / "initramfs.cpio").string()) +
           " -append 'console=ttyS0 quiet panic=-1'";
}

}  // namespace bulkscsi::test
