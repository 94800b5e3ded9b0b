#!/usr/bin/env bash
# The demo: the stand-in log/control/time/Sentry service, the agent and a sample client.
# The client pushes messages for a few seconds and leaves; the agent uploads them to the
# stand-in service and ends once no client is connected. Everything runs on 127.0.0.1 in a
# folder of its own under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target trevassel standin_service sample_client

run=$(mktemp -d /tmp/trevassel-demo.XXXXXX)
echo "demo folder: $run"

"$build/tools/standin_service" >"$run/standin.out" 2>"$run/standin.err" &
standin=$!
trap 'kill $standin 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^port ' "$run/standin.out" 2>/dev/null && break
  sleep 0.1
done
read -r _ port _ admin <"$run/standin.out"
echo "stand-in service on 127.0.0.1:$port (admin $admin)"

cat >"$run/config.json" <<JSON
{"biz_url": "http://127.0.0.1:$port/control", "appid": "demoApp", "soft_version": "1.0.0",
 "log4cplus_properties": "$PWD/$build/trevassel/log4cplus.properties"}
JSON

(cd "$run" && exec "$OLDPWD/$build/trevassel/trevassel") >"$run/agent.out" 2>"$run/agent.err" &
agent=$!
echo "agent started (pid $agent); its log: $run/log/trevassel.log"
# The client finds the agent through shared memory once the listener has published its address.
for _ in $(seq 50); do
  grep -qE 'zmq bind port|restar sucess' "$run/log/trevassel.log" 2>/dev/null && break
  sleep 0.1
done

# The sample client: 300 messages of the record types at 100 per second, then it leaves.
"$build/tools/sample_client" --codes 1,2,3,5,6,9 --count 300 --rate 100 --stay 4 --app demoApp
echo "sample client done; waiting for the agent to end"
wait $agent && echo "agent ended with exit code 0"

received=$(curl -s "http://127.0.0.1:$admin/admin/received")
requests=$(grep -o '"requests":[0-9]*' <<<"$received" | cut -d: -f2)
accepted=$(grep -o '"accepted":[0-9]*' <<<"$received" | head -n 1 | cut -d: -f2)
echo "log service received $requests uploads, $accepted accepted"
echo "last lines of the agent's log:"
tail -n 5 "$run/log/trevassel.log" | cut -c1-160
curl -s -X POST "http://127.0.0.1:$admin/admin/quit" >/dev/null || true
