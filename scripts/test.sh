#!/usr/bin/env bash
# The one command that builds bulkscsi and runs every test, on a Debian 12 machine.
#
# It installs the packages it needs when run as root, then runs the workflow of every preset
# (CMakePresets.json says what each is: configure, build and, for the host presets, every test):
# i386 (the driver files a user installs), host64, host32, tsan, release and fuzz. Each host
# build makes the i386 driver files that its own tests inspect and load; CMake keeps that order.
# Every test runs in every host build, ThreadSanitizer's included, since the stand-in runs
# port-driver callbacks, work items and the companion on real threads in many suites, not only
# in the ones labelled concurrency. It exits non-zero on any failure, naming the presets.
#
# JOBS sets the parallelism of builds and tests (default: the number of processors).
# FUZZ_SECONDS sets how long each fuzz target runs (default 60): from the corpus in
# fuzz/corpus, a crash failing the run and left in build/fuzz/fuzz/artifacts.
# A test still running after the test presets' 300 seconds has hung, and fails.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"
# Read by the fuzz preset.
export BULKSCSI_FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

root="$(pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"

bulkscsi_install_missing scripts/test.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
    "${BULKSCSI_CROSS_PACKAGES[@]}" "${BULKSCSI_NBD_PACKAGES[@]}" "${BULKSCSI_I386_PACKAGES[@]}" \
    "${BULKSCSI_FUZZ_PACKAGES[@]}"

failed=()
for preset in i386 host64 host32 tsan release fuzz; do
    echo "== workflow $preset"
    cmake --workflow --preset "$preset" || failed+=("$preset")
done

if ((${#failed[@]} != 0)); then
    echo "scripts/test.sh: failed in: ${failed[*]}" >&2
    exit 1
fi
echo "== every build and every test passed; the driver is build/i386/packaging/driverfile/bulkscsi.sys"
