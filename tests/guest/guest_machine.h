// The Linux guest of the real-client tests as the tests start it: made by
// tests/guest/make-guest.sh (its kernel fetched into build/cache), and booted under QEMU's
// software emulation with the guest's console on standard output.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace bulkscsi::test {

// Makes vmlinuz and initramfs.cpio in the folder; `options` are make-guest.sh's.
ProcessResult MakeGuest(const ScratchFolder &guest, const std::vector<std::string> &options = {});
// The shell command that boots the guest of the folder; its devices follow.
std::string GuestMachine(const ScratchFolder &guest);

}  // namespace bulkscsi::test
