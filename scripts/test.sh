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
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${JOBS:-$(nproc)}"
test_timeout="${TEST_TIMEOUT:-300}"

packages=(cmake g++ g++-multilib g++-mingw-w64-i686 mingw-w64-i686-dev googletest
          libbenchmark-dev libcli11-dev nlohmann-json3-dev)

installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed$'
}

install_missing() {
    local missing=()
    local package
    for package in "${packages[@]}"; do
        installed "$package" || missing+=("$package")
    done
    if ((${#missing[@]} == 0)); then
        return
    fi
    if ((EUID != 0)); then
        echo "scripts/test.sh: missing packages: ${missing[*]}" >&2
        echo "Install them as root, then run this again:" >&2
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
    echo "== configuring and building preset $1"
    cmake --preset "$1"
    cmake --build --preset "$1" --parallel "$jobs"
}

install_missing

for preset in i386 host64 host32 tsan release; do
    build "$preset"
done

# Every test runs in every host build: under ThreadSanitizer too, since the stand-in runs
# port-driver callbacks, work items and the companion on real threads in many suites, not only
# in the ones labelled concurrency.
failed=()
for preset in host64 host32 tsan release; do
    echo "== testing preset $preset"
    ctest --preset "$preset" --parallel "$jobs" --timeout "$test_timeout" || failed+=("$preset")
done

if ((${#failed[@]} != 0)); then
    echo "scripts/test.sh: tests failed in: ${failed[*]}" >&2
    exit 1
fi
echo "== every build and every test passed; the driver is build/i386/driverfile/bulkscsi.sys"
