#!/usr/bin/env bash
# Request rate and 99th-percentile latency of the administrator HTTP API:
# starts Kestova-Server in a temporary data folder on a free loopback port,
# runs one bounded wrk load (loopback only) against a public path, logs in
# as the administrator and runs a second one with that session against a
# path under /api/v1 (every such request refreshes its session), prints the
# figures and stops the server.
#
#   bench/http_wrk.sh [path/to/Kestova-Server] [path] [session path]
#                                    # /healthz and /api/v1/iso3166/countries
#   WRK_DURATION=10s WRK_CONNECTIONS=32 WRK_THREADS=4 bench/http_wrk.sh
#   ninja -C build bench_http_wrk
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-"$root/build/server/Kestova-Server"}
path=${2:-/healthz}
session_path=${3:-/api/v1/iso3166/countries}
duration=${WRK_DURATION:-10s}
connections=${WRK_CONNECTIONS:-32}
threads=${WRK_THREADS:-4}

command -v wrk >/dev/null || { echo "http_wrk: wrk is missing (tools/install-deps)" >&2; exit 1; }
source "$root/bench/kestova_server.sh"
kestova_server_start "$server" http_wrk
url="https://127.0.0.1:$port$path"
status=$(curl -s -k -o /dev/null -w '%{http_code}' "$url")

# One bounded wrk run: prints its figures and adds "<label>: <rate>
# requests/s, p99 latency <p99>" to the summary.
summary=()
run_wrk() {
  local label=$1 url=$2
  shift 2
  echo "wrk -t$threads -c$connections -d$duration --latency $* $url"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" "$url" | tee "$work/wrk.txt"
  local rate p99
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  summary+=("$label: $rate requests/s, p99 latency $p99")
}

echo "GET $path answers $status"
run_wrk "GET $path" "$url"

# Log in with the initial password; the session's cookie comes back in
# Set-Cookie.
base="https://127.0.0.1:$port"
cookie=$(curl -s -k -o /dev/null -D - -H 'Content-Type: application/json' \
  --data "{\"user\":\"admin\",\"password\":\"$KESTOVA_INITIAL_ADMIN_PASSWORD\"}" "$base/api/login" |
  awk -F'[ ;]' 'tolower($1) == "set-cookie:" {print $2}')
[[ "$cookie" == login=* ]] || { echo "http_wrk: the login gave no session cookie" >&2; exit 1; }
session_status=$(curl -s -k -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$base$session_path")
echo "GET $session_path with the session answers $session_status"
run_wrk "GET $session_path (logged in)" "$base$session_path" -H "Cookie: $cookie"

echo
printf '%s\n' "${summary[@]}"
