#!/usr/bin/env bash
# The main job: builds the launcher and the packer, packs the demo launcher
# (checked with bavupack verify), and runs it on throwaway host roots in
# four scenes. The real host is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
build/default/tools/bavupack/bavupack list build/default/demo/bavuinstall-demo
exec bash demo/run-demo.sh build/default
