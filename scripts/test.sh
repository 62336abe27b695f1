#!/usr/bin/env bash
# Builds everything and runs every test: first the normal build, then the
# whole suite again under AddressSanitizer and UBSan, then a short run of the
# .bod fuzzer. Any failure or sanitizer finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ qt6-base-dev clang libclang-rt-dev
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "== Tests built with -fsanitize=address,undefined =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUARN_FUZZ=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

echo "== Fuzzing the .bod reader for 60 seconds =="
scripts/fuzz.sh 60
