#!/usr/bin/env bash
# Load on one token route of the running service: request id, CORS, router,
# stored-token lookup by hash and role check, measured by wrk (requests per
# second and latency percentiles, p99 among them).
#
#   bench/httpapi_wrk.sh [path to quav-halyx] [seconds] [connections]
#
# Needs wrk, sqlite3 and curl. Starts the service on a free loopback port with
# a temporary database, stores one client token, runs wrk and stops the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/cmd/quav-halyx/quav-halyx}
seconds=${2:-10}
connections=${3:-32}

for tool in wrk sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
secret="quav_hlx_wrk_$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
hash=$(printf '%s' "$secret" | sha256sum | cut -d' ' -f1)

QUAV_HALYX_TOKEN="service-$secret" QUAV_HALYX_HOST=127.0.0.1 QUAV_HALYX_PORT=$port \
  QUAV_HALYX_DATABASE_PATH="$work/halyx.db" QUAV_HALYX_RUNTIME_DIR="$work/runtimes" \
  QUAV_HALYX_MODEL_CACHE_DIR="$work/models" QUAV_HALYX_RUNTIME_INSTALL_POLICY=path HOME="$work" \
  "$bin" 2>"$work/service.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.05
done

now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
sqlite3 "$work/halyx.db" "INSERT INTO halyx_tokens (id, name, scope, role, token_prefix, token_hash, created_at, last_used_at)
  VALUES ('tok_wrk', 'wrk', '', 'admin', '${secret:0:17}', '$hash', '$now', '$now');"

# The token must pass: a refusal would measure the refusal path instead.
code=$(curl -s -o "$work/first.json" -w '%{http_code}' -H "Authorization: Bearer $secret" "http://127.0.0.1:$port/v1/jobs")
case "$code" in
  401|403) echo "the stored token was refused ($code): $(cat "$work/first.json")" >&2; exit 1 ;;
esac
echo "first answer: $code"

echo "GET /v1/jobs with a stored token, $connections connections, ${seconds}s"
wrk --latency -t 4 -c "$connections" -d "${seconds}s" -H "Authorization: Bearer $secret" \
  "http://127.0.0.1:$port/v1/jobs"
