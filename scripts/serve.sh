#!/usr/bin/env bash
# Serves one unit of the emulated disk to real tools, through the driver: installs what is
# missing (as root, through apt-get), builds the nbdkit plugin, and runs nbdkit in the
# foreground on a Unix socket, printing the NBD URI that clients use once the export serves.
# Ctrl-C stops it. A start the plugin refuses, or a driver file's fault, ends this script with
# the plugin's message (nbdkit's log, on standard error) and nbdkit's non-zero exit status.
#
#     scripts/serve.sh                        # one 64 MiB in-memory disk
#     scripts/serve.sh image=disk.img         # a raw image file as the disk
#     scripts/serve.sh -r image=disk.img      # the same, read-only
#     scripts/serve.sh driver=build/i386/packaging/driverfile/bulkscsi.sys   # through the shipped file
#     scripts/serve.sh driver=build/i386/packaging/driverfile/bulkscsi.sys \
#         companion-driver=build/i386/packaging/driverfile/bulkusb.sys         # through both shipped files
#     scripts/serve.sh --help                 # the plugin's parameters
#
# Arguments that start with "-" go to nbdkit (-r, -v, --threads=4; give values with "=");
# the others are the plugin's key=value parameters. With driver= or companion-driver= the 32-bit
# plugin serves, in the i386 nbdkit (unpacked into build/cache), and the i386 driver files are
# built first. Build messages appear only when something is built or the build fails. JOBS
# sets the build's parallelism (default: the number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"
# shellcheck source=lib/build.sh
source "$root/scripts/lib/build.sh"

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

# nbdinfo tells when the export serves.
if ((shipped_file)); then
    bulkscsi_install_missing scripts/serve.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
        "${BULKSCSI_CROSS_PACKAGES[@]}" "${BULKSCSI_I386_PACKAGES[@]}" nbdkit libnbd-bin
    bulkscsi_build "$root" i386 all
    bulkscsi_build "$root" host32 nbdkit-bulkscsi-plugin
    plugin="$root/build/host32/nbd/nbdkit-bulkscsi-plugin.so"
    nbdkit="$("$root/scripts/lib/unpack-package.sh" "$root/build/cache" nbdkit:i386)/usr/bin/nbdkit"
else
    bulkscsi_install_missing scripts/serve.sh "${BULKSCSI_HOST_PACKAGES[@]}" \
        "${BULKSCSI_CROSS_PACKAGES[@]}" nbdkit libnbd-bin
    bulkscsi_build "$root" release nbdkit-bulkscsi-plugin
    plugin="$root/build/release/nbd/nbdkit-bulkscsi-plugin.so"
    nbdkit=nbdkit
fi

if ((help)); then
    exec "$nbdkit" "$plugin" --help
fi
# nbdkit in the foreground as a child of this script, so that a start it refuses ends it: the
# URI is printed only once a client has been served (nbdinfo waits while the driver boots), and
# nbdkit's exit status is this script's.
socket_folder="$(mktemp -d "${TMPDIR:-/tmp}/bulkscsi-serve.XXXXXX")"
socket="$socket_folder/socket"
uri="nbd+unix:///?socket=$socket"
nbdkit_pid=
interrupted=0
stop() {
    if [[ -n "$nbdkit_pid" ]]; then
        kill -TERM "$nbdkit_pid" 2>/dev/null || true
    fi
}
trap 'interrupted=1; stop' INT TERM
trap 'stop; rm -rf "$socket_folder"' EXIT
"$nbdkit" -f -U "$socket" "${nbdkit_options[@]}" "$plugin" "${parameters[@]}" &
nbdkit_pid=$!
while kill -0 "$nbdkit_pid" 2>/dev/null; do
    if [[ -S "$socket" ]] && nbdinfo --size "$uri" >/dev/null 2>&1; then
        echo "Serving on $uri (Ctrl-C stops)"
        break
    fi
    sleep 0.1
done
# A trapped signal ends the wait early, with 128 + its number: the second wait gets nbdkit's own
# status, whether nbdkit has ended by then or not.
status=0
wait "$nbdkit_pid" || status=$?
if ((interrupted && status > 128)); then
    status=0
    wait "$nbdkit_pid" || status=$?
fi
nbdkit_pid=
# Stopped by Ctrl-C or SIGTERM: 128 + SIGINT, as a shell reports a program that Ctrl-C ended.
if ((interrupted && status == 0)); then
    status=130
fi
exit "$status"
