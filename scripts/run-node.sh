#!/usr/bin/env bash
# Builds the virtual node if needed and starts it; arguments go to velkor-sim
# (see `scripts/run-node.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh  # quick when everything is there
cmake --preset host >/dev/null
cmake --build --preset host --target velkor-sim >/dev/null
exec build/host/bin/velkor-sim "$@"
