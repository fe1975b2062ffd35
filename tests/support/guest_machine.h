// The Linux guest of the real-client tests as the tests start it: an image made before the
// tests by the build (tests/guest/CMakeLists.txt, make-guest.sh), booted under QEMU's software
// emulation with the guest's console on standard output.
// Runs on: the test's thread, which starts QEMU as a process of its own; no IRQL: outside the
// kernel model.
#pragma once

#include <filesystem>
#include <string>

namespace bulkscsi::test {

// "" when the image's folder holds vmlinuz and initramfs.cpio; otherwise what is missing and
// how to make it.
std::string MissingGuest(const std::filesystem::path &image);
// The shell command that boots the guest of the image's folder; its devices follow.
std::string GuestMachine(const std::filesystem::path &image);

}  // namespace bulkscsi::test
