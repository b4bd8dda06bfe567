#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in the
# default build, under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)
for preset in ${ORBLIB_PRESETS:-default asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
