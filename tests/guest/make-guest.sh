#!/usr/bin/env bash
# Makes the Linux guest of the real-client tests: Debian's own kernel, the one the
# linux-image-amd64 package names (unpacked once into CACHE_DIR, its modules indexed by
# depmod), and a small initramfs of busybox, mke2fs and e2fsck with their libraries, the
# virtio and ext4 modules, and the guest's program, init. Writes OUT_DIR/vmlinuz and
# OUT_DIR/initramfs.cpio: the image stands on its own, whatever becomes of the cache.
#
#     tests/guest/make-guest.sh [OPTION]... CACHE_DIR OUT_DIR
#
# Other guests (the real USB device's) choose their own parts:
#     --init FILE          the guest's program, in place of this folder's init
#     --modules 'M...'     the kernel modules, with what they depend on, in place of virtio and ext4
#     --program FILE       a program (with its libraries) in /sbin, in place of mke2fs and e2fsck;
#                          repeatable
#     --file FILE:PATH     a file at PATH in the guest; repeatable
set -euo pipefail

usage() {
    echo "usage: $0 [--init FILE] [--modules 'MODULE...'] [--program FILE]... [--file FILE:PATH]... CACHE_DIR OUT_DIR" >&2
    exit 2
}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unpack="$here/../../scripts/lib/unpack-package.sh"
init="$here/init"
module_names=(virtio_pci virtio_blk ext4)
programs=()
files=()
while (($# > 2)); do
    case "$1" in
    --init) init="$2" ;;
    --modules) read -r -a module_names <<< "$2" ;;
    --program) programs+=("$2") ;;
    --file) files+=("$2") ;;
    *) usage ;;
    esac
    shift 2
done
(($# == 2)) || usage
cache="$1"
out="$2"
((${#programs[@]} != 0)) || programs=(/sbin/mke2fs /sbin/e2fsck)

# apt-cache fails where apt has no lists: that is said below, not ended on by set -e.
kernel_package="$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }' || true)"
if [[ -z "$kernel_package" ]]; then
    echo "$0: apt names no kernel for linux-image-amd64; run apt-get update as root first" >&2
    exit 1
fi
if ! kernel_root="$("$unpack" "$cache" "$kernel_package")"; then
    echo "$0: could not fetch the guest's kernel, $kernel_package, into $cache: apt-get download" \
        "needs the network and apt's package lists (apt-get update as root)" >&2
    exit 1
fi
modules="$(find "$kernel_root/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
version="$(basename "$modules")"
if [[ ! -f "$kernel_root/lib/modules/$version/modules.dep" ]]; then
    flock "$cache/.lock" depmod -b "$kernel_root" "$version"
fi

staging="$out/initramfs-root"
rm -rf "$staging"
mkdir -p "$staging/bin" "$staging/sbin" "$staging/lib/modules"
cp /bin/busybox "$staging/bin/busybox"
install -m 755 "$init" "$staging/init"

# The dynamic programs bring their libraries and loader, at the paths they look them up.
for tool in "${programs[@]}"; do
    cp "$tool" "$staging/sbin/"
    for library in $(ldd "$tool" | grep -o '/[^ ]*'); do
        mkdir -p "$staging$(dirname "$library")"
        cp -L "$library" "$staging$library"
    done
done
for file in "${files[@]}"; do
    mkdir -p "$staging$(dirname "${file#*:}")"
    cp "${file%%:*}" "$staging${file#*:}"
done

# Each module once, in the order its dependencies need; init loads them by that list.
modprobe -d "$kernel_root" -S "$version" -a --show-depends "${module_names[@]}" |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
    while read -r module; do
        cp "$module" "$staging/lib/modules/"
        basename "$module" >> "$staging/lib/modules/load-order"
    done

# Each file whole or not at all, so that a run cut short is not taken for a made guest.
(cd "$staging" && find . | cpio -o -H newc --quiet) > "$out/initramfs.cpio.part"
rm -rf "$staging"
cp "$kernel_root/boot/vmlinuz-$version" "$out/vmlinuz.part"
mv "$out/vmlinuz.part" "$out/vmlinuz"
mv "$out/initramfs.cpio.part" "$out/initramfs.cpio"
