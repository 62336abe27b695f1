#!/usr/bin/env bash
# Builds the .bod fuzzer (clang, with AddressSanitizer and UBSan) and runs it
# for the given number of seconds (default 60) on a corpus that starts from
# the generated seeds. Any finding fails the run; the input that caused it is
# kept in build-asan/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh cmake ninja-build qt6-base-dev clang libclang-rt-dev
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUARN_FUZZ=ON >/dev/null
cmake --build build-asan --target fuzz_bod make_corpus
corpus=build-asan/fuzz-corpus
artifacts=build-asan/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
build-asan/fuzz/make_corpus "$corpus"
# Inputs go up to a little past the deepest seed (a chain of 1,025 directories).
build-asan/fuzz/fuzz_bod -max_total_time="$seconds" -max_len=20000 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus"
