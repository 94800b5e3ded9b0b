#!/usr/bin/env bash
# Sanitizer runs for CI:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: the whole tree in build-asan/, every test.
#   2. ThreadSanitizer: the tests of the components that run on several threads (thread pool,
#      timer queue, listener, dispatcher with statistics, CPU sampler, upload and store, shutdown) in
#      build-tsan/; only their test programs are built.
#   scripts/ci-sanitizers.sh [address|thread]     both when no argument is given
# Environment: JOBS (parallel compiles and tests; default: number of cores).
# Both parts always run; the script fails when either failed.
# Every report ends its test (halt_on_error) and so fails the run. Findings are fixed, not
# suppressed; scripts/sanitizers/*.supp may only hold entries with a written reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${JOBS:-$(nproc)}"
which="${1:-both}"
case "$which" in address | thread | both) ;; *)
  echo "usage: scripts/ci-sanitizers.sh [address|thread]" >&2
  exit 2
  ;;
esac

bash scripts/install-deps.sh >/dev/null

# Test programs (file names under tests/, without _test.cpp) of the concurrent components (the
# crash handler: a handler thread serving faulting threads; the dump writer: signals to threads).
# Matched against tests/<name>_test.cpp and tests/e2e/<name>_test.cpp. The e2e intake, upload
# recovery, flood and crash-report tests run the real agent (built with TSan too) from its first
# client through its shutdown, the flood test with clients still pushing while it stops.
TSAN_PROGRAMS='^(threadpool|dumphandler|crashreport|crashhandler|minidump|timerqueue|zmqlistener|zmqmonitor|zmqhandler|statisticcenter|statisticrecords|commstat|uploadtask|localstore|redolog|intake|upload_recovery|fault_flood)$'

supp="$root/scripts/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

timings=()

run_address() {
  local began built rc=0
  began=$(date +%s)
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVASSEL_SANITIZE=address >/dev/null &&
    cmake --build build-asan -j "$jobs" || rc=1
  built=$(date +%s)
  if [ "$rc" -eq 0 ]; then
    (cd build-asan && ctest --output-on-failure -j "$jobs") || rc=1
  fi
  timings+=("address: build $((built - began)) s, tests $(($(date +%s) - built)) s")
  return "$rc"
}

run_thread() {
  local began built rc=0
  began=$(date +%s)
  local programs=()
  local src name
  for src in tests/*_test.cpp tests/e2e/*_test.cpp; do
    [ -e "$src" ] || continue
    name="$(basename "$src" _test.cpp)"
    [[ "$name" =~ $TSAN_PROGRAMS ]] || continue
    case "$src" in tests/e2e/*) programs+=("e2e_${name}_test") ;; *) programs+=("${name}_test") ;; esac
  done
  if [ "${#programs[@]}" -eq 0 ]; then
    echo "tsan: no test program of the concurrent components exists yet" >&2
    return 1
  fi
  # Test names carry their program's name as prefix (tests/CMakeLists.txt), so the ctest
  # selection is exactly the tests of the programs built here.
  local regex="^($(IFS='|'; echo "${programs[*]}"))\\."
  echo "tsan: programs ${programs[*]}"
  echo "tsan: ctest -R '$regex'"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREVASSEL_SANITIZE=thread >/dev/null &&
    cmake --build build-tsan -j "$jobs" --target "${programs[@]}" || rc=1
  built=$(date +%s)
  if [ "$rc" -eq 0 ]; then
    (cd build-tsan && ctest --output-on-failure -j "$jobs" -R "$regex" --no-tests=error) || rc=1
  fi
  timings+=("thread: build $((built - began)) s, tests $(($(date +%s) - built)) s")
  return "$rc"
}

status=0
if [ "$which" = "address" ] || [ "$which" = "both" ]; then run_address || status=1; fi
if [ "$which" = "thread" ] || [ "$which" = "both" ]; then run_thread || status=1; fi
for t in "${timings[@]}"; do echo "sanitizers: $t"; done
if [ "$status" -ne 0 ]; then echo "sanitizers: FAILED" >&2; fi
exit "$status"
