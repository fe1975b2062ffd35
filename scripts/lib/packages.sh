# shellcheck shell=bash
# The Debian packages bulkscsi builds with, and the one way to install those missing; sourced
# by the project's scripts. As root it installs them through apt-get; otherwise it names them
# and the command that installs them, and stops.

# shellcheck disable=SC2034  # read by the scripts that source this one
# What a host build needs: the simulator, its tests (tshark reads its USB captures), the
# benchmarks (valgrind counts the driver's instructions), the nbdkit plugin and real USB devices
# through libusb.
BULKSCSI_HOST_PACKAGES=(cmake make g++ googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev
    nbdkit-plugin-dev tshark valgrind libusb-1.0-0-dev)
# shellcheck disable=SC2034
# What the i386 driver file and the 32-bit host build need besides.
BULKSCSI_CROSS_PACKAGES=(g++-multilib g++-mingw-w64-i686 mingw-w64-i686-dev)
# shellcheck disable=SC2034
# What serving the disk to real tools and testing with them need: nbdkit, the clients (mkntfs
# makes a volume through nbdfuse's FUSE file), QEMU, and what the Linux guest's initramfs is
# made of (the guest's kernel is fetched by the test into build/cache).
BULKSCSI_NBD_PACKAGES=(nbdkit libnbd-bin fuse3 ntfs-3g qemu-utils qemu-system-x86 busybox-static
    e2fsprogs kmod cpio)
# shellcheck disable=SC2034
# What the fuzz targets are built with: clang and its libFuzzer and sanitizer runtimes.
BULKSCSI_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# shellcheck disable=SC2034
# The i386 nbdkit's libraries (Debian multiarch), for the shipped driver file over NBD. nbdkit
# itself is Multi-Arch: foreign, so nbdkit:i386 would replace the 64-bit nbdkit: it is
# unpacked into build/cache instead (scripts/lib/unpack-package.sh).
# libusb's 32-bit build links the 32-bit simulator.
BULKSCSI_I386_PACKAGES=(libgnutls30:i386 libselinux1:i386 libusb-1.0-0-dev:i386)

# A package installed for two architectures (libusb-1.0-0-dev, for the 32-bit build too) is
# named by its native one.
bulkscsi_installed() {
    { dpkg -s "$1" 2>/dev/null || dpkg -s "$1:$(dpkg --print-architecture)" 2>/dev/null; } |
        grep -q '^Status: install ok installed$'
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
        if [[ "${missing[*]}" == *:i386* ]]; then
            echo "    dpkg --add-architecture i386" >&2
        fi
        echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    # Packages of another architecture need it enabled first (Debian multiarch).
    if [[ "${missing[*]}" == *:i386* ]] &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "== enabling the i386 architecture for ${missing[*]}" >&2
        dpkg --add-architecture i386
    fi
    echo "== installing ${missing[*]}" >&2
    # Others may be installing at the same time: wait for dpkg's lock rather than fail.
    apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}" >&2
}
