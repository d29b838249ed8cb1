#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds once with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs a short smoke run of every fuzz target (clang,
# libFuzzer), then every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Fuzz smoke runs: a few seconds per decoder that reads outside input.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVELLO_FUZZ=ON -DORVELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzzers -j "$jobs"
(cd build-fuzz && ctest -L fuzz-smoke -j "$jobs" --output-on-failure)
# The fuzz build is not needed any more; free its disk for the main build.
rm -rf build-fuzz

# The benchmark programs are not built here: nothing in this run starts them (they print figures for a
# person to read, from a Release build).
cmake -S . -B build-ci -G Ninja -DORVELLO_SANITIZE=ON -DORVELLO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j "$jobs"
cd build-ci
ctest -j "$jobs" --output-on-failure --timeout 600
