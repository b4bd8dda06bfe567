#!/usr/bin/env bash
# Installs what is missing, builds, and runs `ambrelle demo`: a verification
# run against a simulated mail world on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Only what the demo runs: the host and the library (with the simulated
# world it links), not the tests, benchmarks and tools.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ambrelle
exec build/default/cli/ambrelle demo "$@"
