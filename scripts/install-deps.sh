#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (as root).
# Safe to run again: apt-get only adds what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++-multilib   # the x86_64 and the static i386 builds
  googletest                                       # GoogleTest sources, built per preset
  libarchive-dev                                   # the packer reads library archives with it
  qemu-user-static                                 # runs the i386 build on this kernel
  busybox-static                                   # /bin/sh, tar, gzip, chmod of throwaway hosts
  libc-bin                                         # Debian's static /sbin/ldconfig
  tar gzip                                         # the demo's library archives
  xvfb xfonts-base x11-utils x11-apps imagemagick  # real notices on a virtual display, screenshots
  valgrind hyperfine jq makeself strace time       # bench/run: instruction counts, timings, the makeself comparison
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
