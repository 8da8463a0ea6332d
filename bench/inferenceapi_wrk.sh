#!/usr/bin/env bash
# The gateway's added latency per request: the same chat completion sent
# straight to a fast loopback fake provider and through the gateway (route
# table, token check, resolution, provider call, usage metering), one run
# each with 1 and with 32 connections, measured by wrk (p50 and p99).
#
#   bench/inferenceapi_wrk.sh [path to halyx_gateway_harness] [seconds]
#
# Build the harness without sanitizers for meaningful figures, e.g.
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_TESTS=OFF
#   cmake --build build/bench --target halyx_gateway_harness
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness=${1:-$root/build/bench/testing/sdkclients/halyx_gateway_harness}
seconds=${2:-10}
command -v wrk >/dev/null || { echo "wrk is required (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then exec 3>&-; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
"$harness" serve <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
for _ in $(seq 1 200); do
  grep -q '^TOKEN=' "$work/out" 2>/dev/null && break
  sleep 0.05
done
gateway=$(sed -n 's/^GATEWAY=//p' "$work/out")
direct=$(sed -n 's/^DIRECT=//p' "$work/out")
token=$(sed -n 's/^TOKEN=//p' "$work/out")
[ -n "$token" ] || { cat "$work/err" >&2; echo "harness did not start" >&2; exit 1; }

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"gpt-fake","messages":[{"role":"user","content":"Say hello"}]}'
LUA

run() {
  local label=$1 url=$2 conns=$3
  shift 3
  echo "== $label, $conns connection(s), ${seconds}s"
  wrk --latency -t "$((conns < 4 ? conns : 4))" -c "$conns" -d "${seconds}s" -s "$work/post.lua" "$@" "$url" |
    grep -E 'Latency|50%|99%|Requests/sec|Non-2xx|Socket errors'
}

for conns in 1 32; do
  run "direct" "$direct/v1/chat/completions" "$conns" -H "Authorization: Bearer sk-fake-openai"
  run "gateway" "$gateway/v1/chat/completions" "$conns" -H "Authorization: Bearer $token"
done
