#!/usr/bin/env bash
# Builds every preset and runs every test: the x86_64 build, the static
# i386 build under qemu-i386-static (with the whole runs on a booted i386
# kernel, label "kernel"), and the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The tests make their scratch directories under $TMPDIR: one directory for
# this run, removed at its end, so that a test that ctest kills by its
# timeout (whose own clean-up never runs) leaves nothing behind in /tmp.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bavu-tests.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

presets=(${BAVU_PRESETS:-default i386 asan})
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done

# The launchers that ship must not need a dynamic loader, and each travels
# as one small download: at most 128 KiB.
for launcher in build/default/bavuinstall/bavuinstall build/i386/bavuinstall/bavuinstall; do
  [ -f "$launcher" ] || continue
  if readelf -d "$launcher" | grep -q 'Dynamic section'; then
    echo "error: $launcher has a dynamic section" >&2
    exit 1
  fi
  size=$(stat -c %s "$launcher")
  if [ "$size" -gt 131072 ]; then
    echo "error: $launcher is $size bytes, over 128 KiB" >&2
    exit 1
  fi
  echo "$launcher: static (musl), $size bytes"
done

# The package is made from the native build, which builds its i386 image in
# a build of its own (cmake/launcher-i386.cmake): that is the image that
# ships, and it must be the very image the i386 preset's tests ran.
shipped=build/default/launcher-i386/bavuinstall/bavuinstall
tested=build/i386/bavuinstall/bavuinstall
# What presets this run did not build may be left from an older tree.
[[ " ${presets[*]} " == *" i386 "* ]] || tested=
[[ " ${presets[*]} " == *" default "* ]] || shipped=
if [ -n "$shipped" ] && [ ! -f "$shipped" ]; then
  echo "error: the default build made no i386 image at $shipped" >&2
  exit 1
fi

# The i386 launcher must start on every host it is made for, the i586
# included: no instruction of a later processor, SSE2 only in the header
# search's finder and the SHA extensions only in SHA-256's block function,
# each of which cpuid chooses. Both the shipped image and the tested one
# are read.
for launcher in $shipped $tested; do
  bash scripts/check-i586.sh "$launcher"
done

if [ -n "$shipped" ] && [ -n "$tested" ]; then
  if ! cmp -s "$shipped" "$tested"; then
    echo "error: $shipped, which the package carries, differs from the tested $tested" >&2
    exit 1
  fi
  echo "$shipped: the same bytes as $tested"
fi

# The benchmark once, at a tiny size and one run per command: a change
# that breaks it fails here. Its figures are judged only in a run of its
# own (bench/run 10), never here.
if [[ " ${presets[*]} " == *" default "* ]]; then
  echo "=== bench/run at a tiny size"
  BENCH_MIB=1 BENCH_SEARCH_MIB=2 BENCH_GIB=0 bash bench/run 1 >/dev/null
fi

# The fuzz targets, a bounded time each (fuzz/run runs them longer).
bash fuzz/run "${BAVU_FUZZ_SECONDS:-30}"
