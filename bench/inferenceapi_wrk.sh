#!/usr/bin/env bash
# The gateway's added cost per request: the same chat completion sent straight
# to a fast loopback fake provider ("direct") and through the gateway (route
# table, token check, resolution, provider call, usage metering), side by side
# in one run, measured by wrk:
#   - a JSON answer with 1 and with 32 connections: p50, p99, requests per
#     second, and the gateway's largest resident set during the 32-connection
#     run;
#   - a streamed answer of 1,000 chunks (1 connection): the time of the whole
#     answer;
#   - a 32 MiB request body: how much it raises the gateway's peak memory.
# The fake providers run in a process of their own, so the gateway's memory
# is its own.
#
#   bench/inferenceapi_wrk.sh [path to halyx_gateway_harness] [seconds]
#
# On a shared machine, pin the service and the fakes by running the script
# under taskset, and give wrk CPUs of its own with WRK_CPUS (e.g. "6,7").
#
# Build the harness without sanitizers for meaningful figures, e.g.
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_TESTS=OFF
#   cmake --build build/bench --target halyx_gateway_harness
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness=${1:-$root/build/bench/testing/sdkclients/halyx_gateway_harness}
seconds=${2:-10}
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the harness in a mode with its stdin on a pipe (closing it stops the
# harness) and waits for the line that names what it serves.
start() {
  local name=$1 fd=$2 want=$3
  shift 3
  mkfifo "$work/$name.in"
  "$harness" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  eval "exec $fd>\"$work/$name.in\""
  for _ in $(seq 1 400); do
    grep -q "^$want=" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$work/$name.err" >&2
  echo "$name did not start" >&2
  exit 1
}
value() { sed -n "s/^$2=//p" "$work/$1.out"; }

start fake 3 DIRECT_STREAM fake
start gateway 4 TOKEN serve "$(value fake DIRECT)" "$(value fake DIRECT_STREAM)"
gateway_pid=${pids[1]}
direct=$(value fake DIRECT)
direct_stream=$(value fake DIRECT_STREAM)
gateway=$(value gateway GATEWAY)
token=$(value gateway TOKEN)

script() {
  local file=$1 body=$2
  cat >"$file" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %d %d %.0f %d\n", latency:percentile(50), latency:percentile(99),
                         summary.requests / (summary.duration / 1e6), errors))
end
LUA
}
script "$work/json.lua" '{"model":"gpt-fake","messages":[{"role":"user","content":"Say hello"}]}'
script "$work/stream.lua" '{"model":"gpt-fake-stream","stream":true,"messages":[{"role":"user","content":"Say hello"}]}'

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$gateway_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$gateway_pid/status"; }

# run <lua> <url> <connections> <auth> → "p50 p99 rps errors"
run() {
  ${WRK_CPUS:+taskset -c "$WRK_CPUS"} wrk -t "$(($3 < 4 ? $3 : 4))" -c "$3" -d "${seconds}s" -s "$1" -H "Authorization: Bearer $4" "$2" |
    sed -n 's/^RESULT //p'
}

# The largest resident set of the gateway while a command runs.
peak_rss_during() {
  local out=$1
  shift
  "$@" >"$work/run.out" &
  local job=$! peak=0 now
  while kill -0 "$job" 2>/dev/null; do
    now=$(rss_kib)
    ((now > peak)) && peak=$now
    sleep 0.1
  done
  wait "$job"
  echo "$peak" >"$out"
}

echo "warming up"
run "$work/json.lua" "$gateway/v1/chat/completions" 8 "$token" >/dev/null
idle_rss=$(rss_kib)

read -r d1_p50 d1_p99 d1_rps d1_err < <(run "$work/json.lua" "$direct/v1/chat/completions" 1 sk-fake-openai)
read -r g1_p50 g1_p99 g1_rps g1_err < <(run "$work/json.lua" "$gateway/v1/chat/completions" 1 "$token")
read -r d32_p50 d32_p99 d32_rps d32_err < <(run "$work/json.lua" "$direct/v1/chat/completions" 32 sk-fake-openai)
peak_rss_during "$work/rss32" run "$work/json.lua" "$gateway/v1/chat/completions" 32 "$token"
read -r g32_p50 g32_p99 g32_rps g32_err <"$work/run.out"
rss32=$(cat "$work/rss32")
read -r ds_p50 ds_p99 ds_rps ds_err < <(run "$work/stream.lua" "$direct_stream/v1/chat/completions" 1 sk-fake-openai)
read -r gs_p50 gs_p99 gs_rps gs_err < <(run "$work/stream.lua" "$gateway/v1/chat/completions" 1 "$token")

# A 32 MiB body.
python3 - "$work/big.json" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('{"model":"gpt-fake","messages":[{"role":"user","content":"' + "x" * (32 << 20) + '"}]}')
PY
hwm_before=$(hwm_kib)
big_status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' --data-binary "@$work/big.json" "$gateway/v1/chat/completions")
hwm_after=$(hwm_kib)

python3 - <<PY
def ratio(a, b): return f"{a / b:.2f}x" if b else "-"
rows = [
    ("JSON, 1 connection, p50 (µs)", $d1_p50, $g1_p50, f"+{$g1_p50 - $d1_p50} µs (goal ≤ +60 µs)"),
    ("JSON, 1 connection, p99 (µs)", $d1_p99, $g1_p99, ratio($g1_p99, $d1_p99)),
    ("JSON, 1 connection, req/s", $d1_rps, $g1_rps, f"{100 * $g1_rps / $d1_rps:.0f}%"),
    ("JSON, 32 connections, p50 (µs)", $d32_p50, $g32_p50, ratio($g32_p50, $d32_p50)),
    ("JSON, 32 connections, p99 (µs)", $d32_p99, $g32_p99, ratio($g32_p99, $d32_p99) + " (goal ≤ 2x)"),
    ("JSON, 32 connections, req/s", $d32_rps, $g32_rps, f"{100 * $g32_rps / $d32_rps:.0f}% (goal ≥ 65%)"),
    ("1,000-chunk stream, p50 (µs)", $ds_p50, $gs_p50, ratio($gs_p50, $ds_p50) + " (goal ≤ 1.2x)"),
]
print(f"{'':34} {'direct':>10} {'gateway':>10}   gateway against direct")
for name, d, g, r in rows:
    print(f"{name:34} {d:>10} {g:>10}   {r}")
errors = $d1_err + $g1_err + $d32_err + $g32_err + $ds_err + $gs_err
print(f"error replies or socket errors: {errors}")
print(f"gateway resident set: idle {$idle_rss / 1024:.1f} MiB, largest during the 32-connection run "
      f"{$rss32 / 1024:.1f} MiB (goal ≤ 64 MiB)")
print(f"32 MiB body: status $big_status, peak memory {$hwm_before / 1024:.1f} → {$hwm_after / 1024:.1f} MiB, "
      f"+{($hwm_after - $hwm_before) / 1024:.1f} MiB (goal ≤ 64 MiB)")
PY
