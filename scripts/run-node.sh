#!/usr/bin/env bash
# Builds the virtual node if needed and starts it; arguments go to velkor-sim
# (see `scripts/run-node.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || [ ! -d /usr/src/googletest ]; then
    scripts/install-deps.sh
fi
cmake --preset host >/dev/null
cmake --build --preset host --target velkor-sim >/dev/null
exec build/host/bin/velkor-sim "$@"
