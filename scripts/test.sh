#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh                         plain build in build/, then every test
#   scripts/test.sh --build-only            only the dependencies and the build
#   scripts/test.sh --tests-only [args]     only the tests, of a build made before
#   BUILD_DIR=... SANITIZE=address|thread scripts/test.sh [ctest args]
# Environment: JOBS (parallel compiles; default: number of cores), TEST_JOBS (tests at once,
# exactly as given; unset: three per core and at least 6, the end-to-end tests mostly wait for
# the agent). The tests of tests/heavy-tests.txt take several of those places each, or run
# alone (CTest's PROCESSORS and RUN_SERIAL, set by tests/CMakeLists.txt), whatever the number.
# SANITIZE runs the tests with the sanitizer settings of scripts/sanitizers/options.sh; a thread
# sanitizer build's tests also preload scripts/sanitizers/zmqthreads.c (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
jobs="${JOBS:-$(nproc)}"
source scripts/testjobs.sh

stages="build tests"
case "${1:-}" in
  --build-only) stages="build"; shift ;;
  --tests-only) stages="tests"; shift ;;
esac

if [[ " $stages " == *" build "* ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVASSEL_SANITIZE="${SANITIZE:-}"
  cmake --build "$build" -j "$jobs"
fi
if [[ " $stages " == *" tests "* ]]; then
  if [ -n "${SANITIZE:-}" ]; then source scripts/sanitizers/options.sh; fi
  cd "$build"
  ctest --output-on-failure -j "$test_jobs" "$@"
fi
