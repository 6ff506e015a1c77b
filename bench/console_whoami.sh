#!/usr/bin/env bash
# Benchmark: requests per second of `GET /api/whoami` on `sorbel-runner serve`, signed in with a
# session cookie and with a Bearer token whose check is cached, against `GET /healthz` (no
# credential at all). Each measure runs 4 curl loops at once, each one curl process sending
# REQUESTS requests. Prints each rate and its share of the /healthz rate. A measurement, not a
# test: it never fails on a missed figure.
#
#   bash bench/console_whoami.sh [REQUESTS]   (default 2000 per loop; BUILD=<build folder>,
#                                              default build; RUNNER=<program> overrides it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
per_loop=${1:-2000}
loops=4
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
command -v curl >/dev/null || { echo "bench: curl not found" >&2; exit 2; }
work=$(mktemp -d -t sorbel-console-bench-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/ws"
SORBEL_CONSOLE_TOKEN="$token" "$runner" serve --port "$port" --workspace "$work/ws" \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  grep -q "sign-in required" "$work/err" 2>/dev/null && break
  sleep 0.05
done
grep -q "sign-in required" "$work/err" || { echo "bench: serve did not start:" >&2; cat "$work/err" >&2; exit 2; }
base="http://127.0.0.1:$port"

# One sign-in for the session cookie; one Bearer request so that the token's check is cached.
curl -s -D "$work/head" -o /dev/null -H 'Content-Type: application/json' \
  --data-binary "{\"token\":\"$token\"}" "$base/api/session"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(sorbel_console=[^;]*\).*/\1/p' "$work/head" | tr -d '\r')
[ -n "$cookie" ] || { echo "bench: sign-in gave no session cookie" >&2; exit 2; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/whoami")
[ "$code" = 200 ] || { echo "bench: the Bearer token was refused ($code)" >&2; exit 2; }

# measure NAME PATH [HEADER]: prints the rate and leaves it in $rate.
measure() {
  local name=$1 path=$2 header=${3:-}
  for l in $(seq "$loops"); do
    for _ in $(seq "$per_loop"); do
      printf 'url = "%s%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' "$base" "$path"
      [ -n "$header" ] && printf 'header = "%s"\n' "$header"
      printf 'next\n'
    done >"$work/loop$l.cfg"
  done
  local start end ok us
  start=${EPOCHREALTIME/./}
  local loop_pids=()
  for l in $(seq "$loops"); do
    curl -s -K "$work/loop$l.cfg" >"$work/codes$l" 2>/dev/null &
    loop_pids+=($!)
  done
  wait "${loop_pids[@]}" || true
  end=${EPOCHREALTIME/./}
  ok=$(cat "$work"/codes* | grep -c '^200$' || true)
  us=$((end - start))
  rate=$((ok * 1000000 / us))
  printf 'bench: %-28s %5d of %d answered 200 in %d.%03d s: %d requests/s\n' "$name" "$ok" \
    $((loops * per_loop)) $((us / 1000000)) $(((us / 1000) % 1000)) "$rate"
}

measure "GET /healthz" /healthz
health=$rate
measure "GET /api/whoami (session)" /api/whoami "Cookie: $cookie"
session=$rate
measure "GET /api/whoami (Bearer)" /api/whoami "Authorization: Bearer $token"
bearer=$rate
printf 'bench: whoami with a session runs at %d%% of /healthz, with a Bearer token at %d%% (target: at least 50%%)\n' \
  $((session * 100 / health)) $((bearer * 100 / health))
