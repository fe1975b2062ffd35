#!/usr/bin/env bash
# Unpacks one Debian package into a cache folder, without installing it, and prints the folder
# that holds its files. The package comes from apt-get download and is unpacked with dpkg-deb
# -x, once per version: later calls print the same folder at once. For what is needed beside
# an installed package of the same name (nbdkit:i386 next to nbdkit) or only as files (a guest's
# kernel).
#
#     scripts/lib/unpack-package.sh CACHE_DIR PACKAGE[:ARCH]
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 CACHE_DIR PACKAGE[:ARCH]" >&2
    exit 2
fi
cache="$1"
package="$2"
mkdir -p "$cache"
# One caller at a time unpacks: the tests of two presets may ask together.
exec 9>"$cache/.lock"
flock 9

version="$(apt-cache policy "$package" 2>/dev/null | awk '/Candidate:/ { print $2 }')"
if [[ -z "$version" || "$version" == "(none)" ]]; then
    echo "$0: apt knows no package $package; run apt-get update as root first" >&2
    if [[ "$package" == *:i386 ]]; then
        echo "(and enable the architecture: dpkg --add-architecture i386)" >&2
    fi
    exit 1
fi
folder="$cache/$(echo "${package}_${version}" | tr ':~+' '___')"
if [[ ! -f "$folder/.unpacked" ]]; then
    download="$(mktemp -d "$cache/download.XXXXXX")"
    trap 'rm -rf "$download"' EXIT
    (cd "$download" && apt-get download -qq "$package=$version" >&2)
    rm -rf "$folder"
    dpkg-deb -x "$download"/*.deb "$folder"
    touch "$folder/.unpacked"
fi
echo "$folder"
