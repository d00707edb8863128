#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (as root).
# Safe to run again: apt-get only adds what is missing, and the i386
# packages below are fetched again only when Debian has a newer version.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build g++-multilib   # the x86_64 and the static i386 builds
  musl musl-dev musl-tools                         # the libc of the x86_64 launcher
  googletest                                       # GoogleTest sources, built per preset
  libarchive-dev                                   # the packer reads library archives with it
  libmd-dev                                        # SHA-256 of the digest entry (static libmd.a)
  nlohmann-json3-dev                               # the packer's JSON reports (never the launcher)
  qemu-user-static                                 # runs the i386 build on this kernel
  qemu-system-x86                                  # boots the i386 kernel for the launcher's whole runs
  busybox-static                                   # /bin/sh, tar, gzip, chmod of throwaway hosts; cpio
  libc-bin                                         # Debian's static /sbin/ldconfig
  tar gzip                                         # the demo's library archives
  xvfb xfonts-base x11-utils x11-apps imagemagick  # real notices on a virtual display, screenshots
  clang libclang-rt-14-dev                         # the libFuzzer targets (fuzz/); the i386 launcher's division helpers
  valgrind hyperfine jq makeself strace time       # bench/run: instruction counts, timings, the makeself comparison
  dpkg-dev file                                    # CPack's Debian package: dpkg-shlibdeps, and file to find the ELF files it reads
  lintian mandoc                                   # the package's and the manual pages' checks
  minisign                                         # the README's signing steps, run by the package tests
  ansible ansible-lint                             # the fleet tests: examples/ansible/ on throwaway hosts, and its lint
)

update_done=0
apt_update() {
  if [ "$update_done" = 0 ]; then
    apt-get update -qq
    update_done=1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# i386 packages that are only unpacked into build/deps, never installed:
# through multiarch musl-dev:i386 would pull in the i686 cross compiler and
# remove g++-multilib, and the kernel belongs in no /boot of this machine.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  update_done=0
fi
if ! apt-cache show --no-all-versions musl-dev:i386 >/dev/null 2>&1; then
  apt_update
fi

deps=build/deps
mkdir -p "$deps"

version_of() { # PACKAGE
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1
}

# fetch DIR PACKAGE...: downloads the packages' current versions and unpacks
# them with dpkg -x into build/deps/DIR. DIR/.packages names what is there.
fetch() {
  local dir=$deps/$1
  shift
  local want="" p v
  for p in "$@"; do
    v=$(version_of "$p")
    [ -n "$v" ] || { echo "install-deps: Debian has no package $p" >&2; exit 1; }
    want+="$p=$v"$'\n'
  done
  if [ -f "$dir/.packages" ] && [ "$(cat "$dir/.packages")"$'\n' = "$want" ]; then
    return 0
  fi
  echo "fetching into $dir: $*"
  rm -rf -- "$dir" "$dir.new"
  mkdir -p "$dir.new/debs"
  # apt's download user must be able to write there.
  chmod 0777 "$dir.new/debs"
  local pkgs=()
  while IFS= read -r p; do [ -n "$p" ] && pkgs+=("$p"); done <<<"$want"
  (cd "$dir.new/debs" && apt-get download -qq "${pkgs[@]}")
  local deb
  for deb in "$dir.new/debs"/*.deb; do
    dpkg -x "$deb" "$dir.new"
  done
  rm -rf -- "$dir.new/debs"
  printf '%s' "$want" >"$dir.new/.packages"
  mv -- "$dir.new" "$dir"
}

# musl for the i386 launcher: headers, crt files, libc.a and the specs file.
fetch musl-i386 musl-dev:i386 musl:i386
# libmd.a for i386: the digest entry's SHA-256 in the i386 launcher and tests.
fetch libmd-i386 libmd-dev:i386
# The booted-kernel test: Debian's i386 kernel (the package the metapackage
# linux-image-686 depends on now), static i386 busybox for the initramfs,
# and Debian's i386 ldconfig, which is a static program.
kernel=$(apt-cache depends linux-image-686:i386 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
[ -n "$kernel" ] || { echo "install-deps: linux-image-686:i386 names no kernel package" >&2; exit 1; }
case "$kernel" in *:i386) ;; *) kernel=$kernel:i386 ;; esac
fetch kernel-i386 "$kernel"
# Only the kernel image is used; the modules are not needed.
rm -rf -- "$deps/kernel-i386/lib" "$deps/kernel-i386/usr"
fetch busybox-i386 busybox-static:i386
fetch ldconfig-i386 libc-bin:i386
