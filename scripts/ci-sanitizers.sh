#!/usr/bin/env bash
# Sanitizer runs for CI:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: the whole tree in build-asan/, every test.
#   2. ThreadSanitizer: the tests of the components that run on several threads (thread pool,
#      timer queue, listener, dispatcher with statistics, CPU sampler, upload and store, shutdown) in
#      build-tsan/; only their test programs are built, and the check that a race on a buffer
#      handed to zmq_send is reported while libzmq's own threads are left alone.
#   scripts/ci-sanitizers.sh [address|thread|both] [build|test]
# Both sanitizers when none is named, build and test when neither is named (.ci/run builds one
# while the tests of another run). Builds use -O1 with line tables (cmake/Sanitizers.cmake).
# Environment: JOBS (parallel compiles; default: number of cores), TEST_JOBS (tests at once,
# exactly as given; unset: three per core and at least 6, the end-to-end tests mostly wait for
# the agent).
# Both parts always run; the script fails when either failed.
# Every report ends its test (halt_on_error) and so fails the run. Findings are fixed, not
# suppressed; scripts/sanitizers/*.supp may only hold entries with a written reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${JOBS:-$(nproc)}"
source scripts/testjobs.sh
which="${1:-both}"
what="${2:-all}"
case "$which" in address | thread | both) ;; *)
  echo "usage: scripts/ci-sanitizers.sh [address|thread|both] [build|test]" >&2
  exit 2
  ;;
esac
case "$what" in build | test | all) ;; *)
  echo "usage: scripts/ci-sanitizers.sh [address|thread|both] [build|test]" >&2
  exit 2
  ;;
esac

bash scripts/install-deps.sh >/dev/null

# Test programs (file names under tests/, without _test.cpp) of the concurrent components (the
# crash handler: a handler thread serving faulting threads; the dump writer: signals to threads).
# Matched against tests/<name>_test.cpp and tests/e2e/<name>_test.cpp. The e2e intake, upload
# recovery, flood and crash-report tests run the real agent (built with TSan too) from its first
# client through its shutdown, the flood test with clients still pushing while it stops, the
# stop test through a shutdown asked for by signals while uploads are under way. The shared-memory
# registry is tested with another thread resizing its blocks.
TSAN_PROGRAMS='^(threadpool|dumphandler|crashreport|crashhandler|minidump|timerqueue|zmqlistener|zmqmonitor|zmqhandler|statisticcenter|statisticrecords|commstat|uploadtask|localstore|redolog|sharedmemory|intake|upload_recovery|fault_flood|agent_stop)$'

source scripts/sanitizers/options.sh

timings=()

# The test programs of the concurrent components, as TSan builds and runs them.
tsan_programs() {
  local src name
  for src in tests/*_test.cpp tests/e2e/*_test.cpp; do
    [ -e "$src" ] || continue
    name="$(basename "$src" _test.cpp)"
    [[ "$name" =~ $TSAN_PROGRAMS ]] || continue
    case "$src" in tests/e2e/*) echo "e2e_${name}_test" ;; *) echo "${name}_test" ;; esac
  done
}

# run <address|thread>: configures and builds (build, all) and runs the tests (test, all).
run() {
  local sanitizer="$1" dir began rc=0 regex=""
  local targets=()
  case "$sanitizer" in address) dir=build-asan ;; thread) dir=build-tsan ;; esac
  if [ "$sanitizer" = "thread" ]; then
    local programs=()
    mapfile -t programs < <(tsan_programs)
    if [ "${#programs[@]}" -eq 0 ]; then
      echo "tsan: no test program of the concurrent components exists yet" >&2
      return 1
    fi
    # And the check of what TSan reports around libzmq (tests/tsan/zmqsend.cpp).
    programs+=(tsan_zmqsend)
    # Test names carry their program's name as prefix (tests/CMakeLists.txt), so the ctest
    # selection is exactly the tests of the programs built here.
    regex="^($(IFS='|'; echo "${programs[*]}"))\\."
    targets=(--target "${programs[@]}")
    echo "tsan: programs ${programs[*]}"
  fi
  if [ "$what" != "test" ]; then
    began=$(date +%s)
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVASSEL_SANITIZE="$sanitizer" >/dev/null &&
      cmake --build "$dir" -j "$jobs" "${targets[@]}" || rc=1
    timings+=("$sanitizer: build $(($(date +%s) - began)) s")
  fi
  if [ "$what" != "build" ] && [ "$rc" -eq 0 ]; then
    began=$(date +%s)
    if [ -n "$regex" ]; then
      echo "tsan: ctest -R '$regex'"
      (cd "$dir" && ctest --output-on-failure -j "$test_jobs" -R "$regex" --no-tests=error) || rc=1
    else
      (cd "$dir" && ctest --output-on-failure -j "$test_jobs") || rc=1
    fi
    timings+=("$sanitizer: tests $(($(date +%s) - began)) s")
  fi
  return "$rc"
}

status=0
if [ "$which" = "address" ] || [ "$which" = "both" ]; then run address || status=1; fi
if [ "$which" = "thread" ] || [ "$which" = "both" ]; then run thread || status=1; fi
for t in "${timings[@]}"; do echo "sanitizers: $t"; done
if [ "$status" -ne 0 ]; then echo "sanitizers: FAILED" >&2; fi
exit "$status"
