#!/usr/bin/env bash
# Request rate and 99th-percentile latency of the administrator HTTP API:
# starts Kestova-Server in a temporary data folder on a free loopback port,
# runs one bounded wrk load (loopback only) against a path, prints both
# figures and stops the server.
#
#   bench/http_wrk.sh [path/to/Kestova-Server] [path]        # path: /healthz
#   WRK_DURATION=10s WRK_CONNECTIONS=32 WRK_THREADS=4 bench/http_wrk.sh
#   ninja -C build bench_http_wrk
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-"$root/build/server/Kestova-Server"}
path=${2:-/healthz}
duration=${WRK_DURATION:-10s}
connections=${WRK_CONNECTIONS:-32}
threads=${WRK_THREADS:-4}

for tool in wrk curl perl; do
  command -v "$tool" >/dev/null || { echo "http_wrk: $tool is missing (tools/install-deps)" >&2; exit 1; }
done
[[ -x "$server" ]] || { echo "http_wrk: $server was not built" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export KSSERVICE_DATA_DIR="$work/data"
export KESTOVA_INITIAL_ADMIN_PASSWORD=${KESTOVA_INITIAL_ADMIN_PASSWORD:-bench-password-only}
app_log="$work/data/logs/application.log"

# Waits (at most 60 s) until the application log has the start line `n` times.
wait_started() {
  local n=$1
  for _ in $(seq 600); do
    if [[ -f "$app_log" ]] && (( $(grep -c "All server components started successfully" "$app_log" || true) >= n )); then
      return 0
    fi
    sleep 0.1
  done
  echo "http_wrk: the server did not start; see $work" >&2
  trap - EXIT
  exit 1
}

# A first start writes config.json; the run itself listens on loopback only.
"$server" >"$work/first.out" 2>&1 &
pid=$!
wait_started 1
kill -TERM "$pid"
wait "$pid" || true
port=$(perl -MIO::Socket::INET -e \
  'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1) or die; print $s->sockport')
perl -0pi -e "s/\"grpcServerPort\":\\s*\\d+/\"grpcServerPort\": $port/; \
              s/\"grpcServerAddress\":\\s*\\[[^\\]]*\\]/\"grpcServerAddress\": [\"127.0.0.1\"]/s" \
  "$work/data/config.json"

"$server" >"$work/run.out" 2>&1 &
pid=$!
wait_started 2
# The first start gave the server its certificate: the port speaks TLS.
url="https://127.0.0.1:$port$path"
for _ in $(seq 300); do
  curl -s -k -o /dev/null "$url" && break
  sleep 0.1
done
status=$(curl -s -k -o /dev/null -w '%{http_code}' "$url")

echo "wrk -t$threads -c$connections -d$duration --latency $url   (reply status $status)"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" | tee "$work/wrk.txt"
rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
echo
echo "GET $path: $rate requests/s, p99 latency $p99"
