#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, installs what is missing (as root, through
# apt-get), builds the simulator in the release preset and runs it, passing every argument on:
#
#     scripts/run.sh                      # the default verify workload, one 64 MiB unit
#     scripts/run.sh --help               # the simulator's options
#
# The simulator's exit status is this script's: 0 clean, 1 data mismatch or verifier finding,
# 2 bad arguments or an unusable image, 130 interrupted. Build messages go to standard error,
# so that standard output holds only what the simulator prints. JOBS sets the build's
# parallelism (default: the number of processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/packages.sh
source "$root/scripts/lib/packages.sh"

# Configuring any host build also sets up the driver file's inspection, which needs the cross
# toolchain's binutils: the simulator's build needs both lists.
bulkscsi_install_missing scripts/run.sh "${BULKSCSI_HOST_PACKAGES[@]}" "${BULKSCSI_CROSS_PACKAGES[@]}"

cd "$root"
echo "== building bulkscsi-sim (preset release)" >&2
cmake --preset release >&2
cmake --build --preset release --target bulkscsi-sim --parallel "${JOBS:-$(nproc)}" >&2
exec "$root/build/release/sim/bulkscsi-sim" "$@"
