#!/usr/bin/env bash
# Installs what is missing, builds, and runs `ambrelle demo`: a verification
# run against a simulated mail world on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/cli/ambrelle demo "$@"
