#include "tests/guest/guest_machine.h"

#include "tests/support/nbdkit_command.h"

namespace bulkscsi::test {

ProcessResult MakeGuest(const ScratchFolder &guest, const std::vector<std::string> &options)
{
    std::vector<std::string> command{SourceFile("tests/guest/make-guest.sh")};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {CacheFolder(), guest.Path().string()});
    return RunProcess(command);
}

std::string GuestMachine(const ScratchFolder &guest)
{
    // qboot, QEMU's own small firmware, boots the kernel straight from its fw_cfg files. KVM
    // is not to be had on these machines: software emulation (TCG) only.
    return "qemu-system-x86_64 -accel tcg -M pc -bios /usr/share/qemu/qboot.rom -m 256 "
           "-smp 1 -nodefaults -no-user-config -display none -serial stdio -no-reboot -kernel " +
           Quoted((guest / "vmlinuz").string()) + " -initrd " +
           Quoted((guest / "initramfs.cpio").string()) +
           " -append 'console=ttyS0 quiet panic=-1'";
}

}  // namespace bulkscsi::test
