#!/usr/bin/env bash
# make demo: runs the programs' main jobs against the test management server on a demo host, one part per
# program (tools/demo/part_*.sh, in name order), and prints what happens step by step. Each part works in
# a temporary directory of its own, ends every process it started and removes what it made.
#
#   tools/demo/demo.sh [BUILD_DIR]     (default build/default; `make demo` builds first)
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEMO_BUILD_DIR=$(cd "${1:-build/default}" && pwd)
export DEMO_TOOLS=$(pwd)/tools/demo

status=0
for part in "$DEMO_TOOLS"/part_*.sh; do
  bash "$part" || { status=$?; echo "demo part $(basename "$part") failed ($status)"; }
done
exit $status
