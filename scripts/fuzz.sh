#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan, build-fuzz/) and runs each one
# for a bounded time, starting from its committed seeds in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [--build-only|--run-only] [seconds-per-target]      default 30
# (--run-only runs the targets of an earlier --build-only.)
# Environment: JOBS (parallel compiles and targets run at once; default: number of cores),
# FUZZ_TARGETS (space-separated subset of target names), BUILD_DIR (default build-fuzz).
# Prints the executions of every target. Exits non-zero when any target finds a crash, an
# undefined-behaviour report, a leak, a slow input (10 s) or runs out of memory; the input that
# did it is kept in <build>/fuzz-findings/. Replay one with its absolute path (a target works in
# a private temporary folder): build-fuzz/fuzz/<name> "$PWD/build-fuzz/fuzz-findings/<file>".
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

stages="build run"
case "${1:-}" in
  --build-only) stages="build"; shift ;;
  --run-only) stages="run"; shift ;;
esac
seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [--build-only|--run-only] [seconds-per-target]" >&2
  exit 2
fi
jobs="${JOBS:-$(nproc)}"
build="${BUILD_DIR:-build-fuzz}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

began=$(date +%s)
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets in fuzz/" >&2
  exit 1
fi

if [[ " $stages " == *" build "* ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTREVASSEL_FUZZ=ON -DTREVASSEL_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi
built=$(date +%s)
if [[ " $stages " != *" run "* ]]; then
  echo "fuzz: build $((built - began)) s, ${#targets[@]} targets"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trvfuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

# halt_on_error: the first report ends the run, so it is never lost among later ones.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:symbolize=1"

run_one() {
  local name="$1"
  local dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/tmp"
  # New inputs go to the first folder (temporary); the committed seeds are only read.
  local corpora=("$dir/corpus")
  if [ -d "$root/fuzz/corpus/$name" ]; then corpora+=("$root/fuzz/corpus/$name"); fi
  local rc=0
  TMPDIR="$dir/tmp" "$build/fuzz/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$findings/$name-" \
    "${corpora[@]}" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

running=0
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$name" ]; then
    echo "fuzz: $name was not built" >&2
    exit 1
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '\n%-30s %14s %10s  %s\n' "target" "executions" "exec/s" "result"
for name in "${targets[@]}"; do
  log="$work/$name/log"
  rc=$(cat "$work/$name/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$rc" = "0" ]; then result="ok"; else result="FINDING (exit $rc)"; failed=1; fi
  printf '%-30s %14s %10s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$result"
done

if [ "$failed" -ne 0 ]; then
  for name in "${targets[@]}"; do
    rc=$(cat "$work/$name/rc" 2>/dev/null || echo 1)
    [ "$rc" = "0" ] && continue
    echo
    echo "===== $name (exit $rc) ====="
    grep -v '^#[0-9]' "$work/$name/log" | tail -n 80
  done
  echo
  echo "fuzz: findings kept in $findings" >&2
fi

ended=$(date +%s)
echo "fuzz: build $((built - began)) s, runs $((ended - built)) s, ${#targets[@]} targets x ${seconds} s, $jobs at once"
exit "$failed"
