#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds once with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs every test, the fuzz targets' seed replays
# and a short libFuzzer run of each; then builds the tests of the picture's path once more with
# ThreadSanitizer and runs them again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One build with clang, AddressSanitizer and UndefinedBehaviorSanitizer serves the tests and the fuzz
# targets: each fuzz target replays its seeds as a unit test and runs a few seconds under libFuzzer
# (label fuzz-smoke). The benchmark programs are not built here: nothing in this run starts them (they
# print figures for a person to read, from a Release build).
CC=clang CXX=clang++ cmake -S . -B build-ci -G Ninja -DORVELLO_SANITIZE=ON -DORVELLO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j "$jobs"

# ThreadSanitizer cannot share a build with AddressSanitizer: a second, lean build of only the tests
# whose threads hand pictures and encoders to each other (capture, conversion and encoding, the
# engine's threads, the transport), run with their suppressions (cmake/tsan_suppressions.txt) and
# failed by any report. It is built at the lowest priority while the first build's tests run, which
# leave the processors idle much of the time (waiting for servers, peers and deadlines): on two
# cores it took 9.5 minutes on its own.
tsan_tests=(x11_connection_tests capture_tests capture_x11_tests codec_tests frame_surface_tests engine_records_tests
  engine_parts_tests engine_pipeline_tests engine_session_tests engine_e2e_tests
  transport_webrtc_framing_tests transport_webrtc_engine_tests transport_webrtc_loopback_tests
  transport_webrtc_session_tests)
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DORVELLO_TSAN=ON -DORVELLO_BENCH=OFF \
  -DORVELLO_TEST_PAGE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 19 cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}" >build-tsan/build.log 2>&1 &
tsan_build=$!

asan_status=0
(cd build-ci && ctest -j "$jobs" --output-on-failure --timeout 600) || asan_status=$?
tsan_status=0
wait "$tsan_build" || tsan_status=$?
if [ "$tsan_status" -ne 0 ]; then
  cat build-tsan/build.log
  exit "$tsan_status"
fi
[ "$asan_status" -eq 0 ] || exit "$asan_status"
(IFS='|' && cd build-tsan && ctest -j "$jobs" --output-on-failure --timeout 600 -R "^(${tsan_tests[*]})\$")
