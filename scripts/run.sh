#!/usr/bin/env bash
# Builds Quarn Explorer and starts it. Without a display it starts under a
# virtual one (Xvfb), so the program can still be started and traced.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ qt6-base-dev
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarn-explorer
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    scripts/deps.sh xvfb xauth
    exec xvfb-run -a build/app/quarn-explorer "$@"
fi
exec build/app/quarn-explorer "$@"
