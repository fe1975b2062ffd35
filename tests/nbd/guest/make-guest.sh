#!/usr/bin/env bash
# Makes the Linux guest of the real-client tests: Debian's own kernel, the one the
# linux-image-amd64 package names (unpacked once into CACHE_DIR, its modules indexed by
# depmod), and a small initramfs of busybox, mke2fs and e2fsck with their libraries, the
# virtio and ext4 modules, and the guest's program, init. Writes OUT_DIR/vmlinuz and
# OUT_DIR/initramfs.cpio.
#
#     tests/nbd/guest/make-guest.sh CACHE_DIR OUT_DIR
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 CACHE_DIR OUT_DIR" >&2
    exit 2
fi
cache="$1"
out="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unpack="$here/../../../scripts/lib/unpack-package.sh"

kernel_package="$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')"
if [[ -z "$kernel_package" ]]; then
    echo "$0: apt names no kernel for linux-image-amd64; run apt-get update as root first" >&2
    exit 1
fi
kernel_root="$("$unpack" "$cache" "$kernel_package")"
modules="$(find "$kernel_root/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
version="$(basename "$modules")"
if [[ ! -f "$kernel_root/lib/modules/$version/modules.dep" ]]; then
    flock "$cache/.lock" depmod -b "$kernel_root" "$version"
fi

staging="$out/initramfs-root"
rm -rf "$staging"
mkdir -p "$staging/bin" "$staging/sbin" "$staging/lib/modules"
cp /bin/busybox "$staging/bin/busybox"
install -m 755 "$here/init" "$staging/init"

# The dynamic e2fsprogs tools bring their libraries and loader, at the paths they look them up.
for tool in /sbin/mke2fs /sbin/e2fsck; do
    cp "$tool" "$staging/sbin/"
    for library in $(ldd "$tool" | grep -o '/[^ ]*'); do
        mkdir -p "$staging$(dirname "$library")"
        cp -L "$library" "$staging$library"
    done
done

# Each module once, in the order its dependencies need; init loads them by that list.
modprobe -d "$kernel_root" -S "$version" -a --show-depends virtio_pci virtio_blk ext4 |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
    while read -r module; do
        cp "$module" "$staging/lib/modules/"
        basename "$module" >> "$staging/lib/modules/load-order"
    done

(cd "$staging" && find . | cpio -o -H newc --quiet) > "$out/initramfs.cpio"
rm -rf "$staging"
ln -sf "$kernel_root/boot/vmlinuz-$version" "$out/vmlinuz"
