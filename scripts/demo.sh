#!/usr/bin/env bash
# The demo: the stand-in log/control/time/Sentry/crash-report service, the agent and a sample
# client. The client sends its log settings and messages of every kind, plays a client that
# crashed (a crash-report request for a dump file in the shared-memory mailbox) and leaves; the
# agent uploads the records, flushes its statistics, posts the dump with the zipped tails of the
# client's logs, and ends once no client is connected. Then the demo prints what the services
# received, decoded. Everything runs on 127.0.0.1 in a folder of its own under /tmp; it ends by
# itself and leaves no process and no shared-memory block of its own behind.
# Environment: JOBS (parallel compiles; default: number of cores), BUILD_DIR (default build/,
# shared with scripts/test.sh, which then compiles none of the objects built here again).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target trevassel standin_service sample_client upload_decoder
bin="$PWD/$build"

run=$(mktemp -d /tmp/trevassel-demo.XXXXXX)
echo "demo folder: $run"

# The agent never removes its shared-memory blocks (the last listener address must survive a
# restart); the demo removes those that did not exist before it ran.
blocks=(sarvetic.vant.drusk.zmq.pull.address sarvetic.vant.drusk.zmq.heartbeat sarvetic.vant.drusk.dump.content)
made_blocks=()
for b in "${blocks[@]}"; do [ -e "/dev/shm/$b" ] || made_blocks+=("$b"); done

standin=""
agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$standin" ] && kill "$standin" 2>/dev/null || true
  wait 2>/dev/null || true
  for b in "${made_blocks[@]}"; do rm -f "/dev/shm/$b"; done
}
trap cleanup EXIT

"$bin/tools/standin_service" >"$run/standin.out" 2>"$run/standin.err" &
standin=$!
for _ in $(seq 100); do
  grep -q '^port ' "$run/standin.out" 2>/dev/null && break
  sleep 0.1
done
read -r _ port _ admin <"$run/standin.out"
echo "stand-in service on 127.0.0.1:$port (admin 127.0.0.1:$admin)"

cat >"$run/config.json" <<JSON
{"biz_url": "http://127.0.0.1:$port/control", "appid": "demoApp", "soft_version": "1.0.0",
 "memory_db": "$run/vantrellocallog.db", "log4cplus_properties": "$bin/trevassel/log4cplus.properties"}
JSON

# What the crashed client leaves behind: its dump and two log files.
mkdir -p "$run/client/logs"
head -c 4096 /dev/urandom >"$run/client/demoApp-crash.dmp"
for n in 1 2; do
  for i in $(seq 30); do echo "demoApp log $n line $i"; done >"$run/client/logs/demoApp_$n.log"
  touch -d "-$((3 - n)) min" "$run/client/logs/demoApp_$n.log"
done

(cd "$run" && exec "$bin/trevassel/trevassel") >"$run/agent.out" 2>"$run/agent.err" &
agent=$!
echo "agent started (pid $agent)"
# The client finds the agent through shared memory once the listener has published its address.
for _ in $(seq 50); do
  grep -qE 'zmq bind port|restar sucess' "$run/log/trevassel.log" 2>/dev/null && break
  sleep 0.1
done

# The sample client: its log settings, 27 messages of every code (three of each), a crash
# request, then it stays 6 s (so the machine sampling runs once) and leaves.
"$bin/tools/sample_client" --codes 1,2,3,4,5,6,7,8,9 --count 27 --rate 20 --stay 6 --app demoApp \
  --log-dir "$run/client/logs" --crash-dump "$run/client/demoApp-crash.dmp" \
  --crash-url "http://127.0.0.1:$port/api/42/minidump/" --crash-key demoKey
echo "sample client left; waiting for the agent to end"
status=0
wait "$agent" || status=$?
agent=""
echo "agent ended with exit code $status"

received=$(curl -s "http://127.0.0.1:$admin/admin/received")
echo
echo "== records the log service received (log type, app id, entries)"
"$bin/tools/upload_decoder" --only records <<<"$received"
echo
echo "== statistics records of the final flush"
"$bin/tools/upload_decoder" --only stats <<<"$received"
echo
echo "== crash reports the minidump endpoint received"
curl -s "http://127.0.0.1:$admin/admin/minidumps" | "$bin/tools/upload_decoder"
echo
echo "== what the agent kept"
store="$run/vantrellocallog.db"
if [ -f "$store" ]; then
  echo "rows in the local store ($store): $(sqlite3 "$store" 'SELECT COUNT(*) FROM redo_log;')"
else
  echo "rows in the local store: 0 (no store file)"
fi
for d in "$run"/dump/demoApp/*/; do
  [ -d "$d" ] && echo "client crash report folder: $d ($(ls "$d" | tr '\n' ' '))"
done
echo "agent's log file: $run/log/trevassel.log"
curl -s -X POST "http://127.0.0.1:$admin/admin/quit" >/dev/null || true
