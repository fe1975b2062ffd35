# shellcheck shell=bash
# The Debian packages bulkscsi builds with, and the one way to install those missing; sourced
# by the project's scripts. As root it installs them through apt-get; otherwise it names them
# and the command that installs them, and stops.

# shellcheck disable=SC2034  # read by the scripts that source this one
# What a host build needs: the simulator, its tests and the benchmarks.
BULKSCSI_HOST_PACKAGES=(cmake make g++ googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev)
# shellcheck disable=SC2034
# What the i386 driver file and the 32-bit host build need besides.
BULKSCSI_CROSS_PACKAGES=(g++-multilib g++-mingw-w64-i686 mingw-w64-i686-dev)

bulkscsi_installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed$'
}

# bulkscsi_install_missing CALLER PACKAGE...
bulkscsi_install_missing() {
    local caller="$1"
    shift
    local missing=()
    local package
    for package in "$@"; do
        bulkscsi_installed "$package" || missing+=("$package")
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    if ((EUID != 0)); then
        echo "$caller: missing packages: ${missing[*]}" >&2
        echo "Install them as root, then run this again:" >&2
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "== installing ${missing[*]}" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
}
