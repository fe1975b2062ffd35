#!/usr/bin/env bash
# Serves one unit of the emulated disk to real tools, through the driver: installs what is
# missing (as root, through apt-get), builds the nbdkit plugin, and runs nbdkit in the
# foreground on a Unix socket, printing the NBD URI that clients use. Ctrl-C stops it.
#
#     scripts/serve.sh                        # one 64 MiB in-memory disk
#     scripts/serve.sh image=disk.img         # a raw image file as the disk
#     scripts/serve.sh -r image=disk.img      # the same, read-only
#     scripts/serve.sh driver=build/i386/driverfile/bulkscsi.sys   # through the shipped file
#     scripts/serve.sh driver=build/i386/driverfile/bulkscsi.sys \
#         companion-driver=build/i386/driverfile/bulkusb.sys         # through both shipped files
#     scripts/serve.sh --help                 # the plugin's parameters
#
# Arguments that start with "-" go to nbdkit (-r, -v, --threads=4; give values with "=");
# the others are the plugin's key=value parameters. With driver= or companion-driver= the 32-bit
# plugin serves, in the i386 nbdkit (unpacked into build/cache), and the i386 driver files are
# built first. JOBS
# sets the build's parallelism (default: the number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"

nbdkit_options=()
parameters=()
help=0
shipped_file=0
for argument in "$@"; do
    case "$argument" in
    -h | --help) help=1 ;;
    -*) nbdkit_options+=("$argument") ;;
    driver=* | companion-driver=*) shipped_file=1 parameters+=("$argument") ;;
    *) parameters+=("$argument") ;;
    esac
done

build() {
    echo "== building $2 (preset $1)" >&2
    (cd "$root" && cmake --preset "$1" >&2 &&
        cmake --build --preset "$1" --target "$2" --parallel "${JOBS:-$(nproc)}" >&2)
}

if ((shipped_file)); then
    bulkscsi_install_missing scripts/serve.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
        "${BULKSCSI_CROSS_PACKAGES[@]}" "${BULKSCSI_I386_PACKAGES[@]}"
    build i386 all
    build host32 nbdkit-bulkscsi-plugin
    plugin="$root/build/host32/nbd/nbdkit-bulkscsi-plugin.so"
    nbdkit="$("$root/scripts/lib/unpack-package.sh" "$root/build/cache" nbdkit:i386)/usr/bin/nbdkit"
else
    bulkscsi_install_missing scripts/serve.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
        "${BULKSCSI_CROSS_PACKAGES[@]}"
    build release nbdkit-bulkscsi-plugin
    plugin="$root/build/release/nbd/nbdkit-bulkscsi-plugin.so"
    nbdkit=nbdkit
fi

if ((help)); then
    exec "$nbdkit" "$plugin" --help
fi
# Captive mode: nbdkit runs the command once it listens, and ends with it (Ctrl-C ends both);
# nbdkit sets $uri.
socket_folder="$(mktemp -d "${TMPDIR:-/tmp}/bulkscsi-serve.XXXXXX")"
trap 'rm -rf "$socket_folder"' EXIT
# shellcheck disable=SC2016
"$nbdkit" -U "$socket_folder/socket" "${nbdkit_options[@]}" \
    --run 'echo "Serving on $uri (Ctrl-C stops)"; while :; do sleep 3600; done' \
    "$plugin" "${parameters[@]}"
