#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, installs what is missing (as root, through
# apt-get), builds the simulator in the release preset and runs it, passing every argument on:
#
#     scripts/run.sh                      # the default verify workload, one 64 MiB unit
#     scripts/run.sh --help               # the simulator's options
#
# The simulator runs in the caller's folder: relative paths (--image disk.img, --json r.json)
# name files there. Its exit status is this script's (the README's table). Build messages go to
# standard error, and only when something is built or the build fails, so that standard output
# holds only what the simulator prints. JOBS sets the build's parallelism (default: the number
# of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"
# shellcheck source=lib/build.sh
source "$root/scripts/lib/build.sh"

# Configuring any host build also sets up the driver file's inspection, which needs the cross
# toolchain's binutils: the simulator's build needs both lists.
bulkscsi_install_missing scripts/run.sh "${BULKSCSI_HOST_PACKAGES[@]}" "${BULKSCSI_CROSS_PACKAGES[@]}"

bulkscsi_build "$root" release bulkscsi-sim
exec "$root/build/release/simulator/bulkscsi-sim" "$@"
