#!/usr/bin/env bash
# The one command that builds bulkscsi and runs every test, on a Debian 12 machine.
#
# It installs the packages it needs when run as root, then configures and builds every preset
# (i386 first: the host builds inspect the driver file it produces), and runs every host test
# suite, ThreadSanitizer's included. It exits non-zero on any failure.
#
# JOBS sets the parallelism of builds and tests (default: the number of processors).
# TEST_TIMEOUT sets the seconds one test may take before it counts as hung and failed
# (default 300: a unit test still running by then has hung, even under ThreadSanitizer).
# FUZZ_SECONDS sets how long each fuzz target runs (default 60): from the corpus in
# fuzz/corpus, a crash failing the run and left in build/fuzz/fuzz/artifacts.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${JOBS:-$(nproc)}"
test_timeout="${TEST_TIMEOUT:-300}"
fuzz_seconds="${FUZZ_SECONDS:-60}"

root="$(pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"

# build PRESET [CMAKE-ARGUMENT...]
build() {
    echo "== configuring and building preset $1"
    cmake --preset "$1" "${@:2}"
    cmake --build --preset "$1" --parallel "$jobs"
}

bulkscsi_install_missing scripts/test.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
    "${BULKSCSI_CROSS_PACKAGES[@]}" "${BULKSCSI_NBD_PACKAGES[@]}" "${BULKSCSI_I386_PACKAGES[@]}" \
    "${BULKSCSI_FUZZ_PACKAGES[@]}"

for preset in i386 host64 host32 tsan release; do
    build "$preset"
done
build fuzz -DBULKSCSI_FUZZ_SECONDS="$fuzz_seconds"

# Every test runs in every host build: under ThreadSanitizer too, since the stand-in runs
# port-driver callbacks, work items and the companion on real threads in many suites, not only
# in the ones labelled concurrency.
failed=()
for preset in host64 host32 tsan release fuzz; do
    echo "== testing preset $preset"
    ctest --preset "$preset" --parallel "$jobs" --timeout "$test_timeout" || failed+=("$preset")
done

if ((${#failed[@]} != 0)); then
    echo "scripts/test.sh: tests failed in: ${failed[*]}" >&2
    exit 1
fi
echo "== every build and every test passed; the driver is build/i386/packaging/driverfile/bulkscsi.sys"
