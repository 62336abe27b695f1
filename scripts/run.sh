#!/usr/bin/env bash
# Builds Quarn Explorer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ qt6-base-dev
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarn-explorer
exec build/app/quarn-explorer "$@"
