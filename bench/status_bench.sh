#!/usr/bin/env bash
# status_bench.sh: request rate of one small page, one request per connection, against nginx
# serving a page of the same size from the same machine in the same run.
#
#   bench/status_bench.sh [--server CMD] [--url URL] [--seconds N] [--rounds N] [--bytes N]
#
#   --server CMD  start CMD (default: build/bin/status_bench_server 0 BYTES); it must print
#                 "port N" on its first line of output. Stopped with SIGTERM at the end.
#   --url URL     measure a server that is already running (e.g. quillet's status page,
#                 http://127.0.0.1:1220/) instead of starting one.
#   --seconds N   duration of each wrk run (default 10).
#   --rounds N    wrk runs of each side per connection count, taking turns (default 1); the
#                 best run of each side counts, so that a busy moment of a shared machine does
#                 not decide the ratio.
#   --bytes N     page size for the default server (default 190).
#
# Builds nothing: build status_bench_server first (target status_bench_server).
# Prints requests/s ours / nginx / ratio at 1 and 16 concurrent connections, and latency
# p50/p99 from wrk's done() hook (wrk starts a request's clock after its connection is made,
# so connect time is not in these figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=10
rounds=1
bytes=190
server_cmd=""
url=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --server) server_cmd=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "status_bench: $tool not found" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z $url ]]; then
  [[ -z $server_cmd ]] && server_cmd="$root/build/bin/status_bench_server 0 $bytes"
  mkfifo "$work/out"
  $server_cmd >"$work/out" &
  server_pid=$!
  exec 3<"$work/out"
  read -r -t 10 word port <&3 || { echo "status_bench: server printed no port" >&2; exit 1; }
  [[ $word == port ]] || { echo "status_bench: unexpected server output: $word $port" >&2; exit 1; }
  url="http://127.0.0.1:$port/"
fi

# The anchor serves exactly the bytes of our page.
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"  # nginx workers may run as another user when started as root
curl -sf "$url" -o "$work/www/index.html" || { echo "status_bench: $url does not answer" >&2; exit 1; }
chmod 644 "$work/www/index.html"
page_size=$(stat -c %s "$work/www/index.html")
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@PREFIX@|$work|g" -e "s|@PORT@|$nginx_port|g" \
  "$root/bench/status_bench_nginx.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/"
for _ in $(seq 100); do
  curl -sf "$nginx_url" -o /dev/null && break
  sleep 0.05
done
curl -sf "$nginx_url" -o /dev/null || { echo "status_bench: nginx did not start" >&2; cat "$work/error.log" >&2; exit 1; }

run() {  # run URL CONNECTIONS -> "rps p50 p99 errors"
  local threads=$(( $2 < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" -H "Connection: close" -s "$root/bench/status_bench.lua" "$1" |
    awk '/^RESULT/ {print $2, $3, $4, $5}'
}

# best URL CONNECTIONS PREVIOUS -> the better of PREVIOUS ("rps p50 p99 errors", or empty) and a
# new run
best() {
  local now
  now=$(run "$1" "$2")
  if [[ -z $3 ]] || awk -v a="${now%% *}" -v b="${3%% *}" 'BEGIN {exit !(a > b)}'; then
    echo "$now"
  else
    echo "$3"
  fi
}

echo "status_bench: page $page_size bytes, ${seconds}s per run, best of $rounds run(s) each," \
  "taking turns, one request per connection"
echo "ours: $url  anchor: nginx (2 workers) $nginx_url"
printf '%-6s %12s %12s %7s   %-22s %-22s %s\n' conns "ours req/s" "nginx req/s" ratio \
  "ours p50/p99 us" "nginx p50/p99 us" "errors ours/nginx"
for conns in 1 16; do
  ours="" nginx=""
  for ((round = 0; round < rounds; round++)); do
    ours=$(best "$url" "$conns" "$ours")
    nginx=$(best "$nginx_url" "$conns" "$nginx")
  done
  read -r ours_rps ours_p50 ours_p99 ours_err <<<"$ours"
  read -r nginx_rps nginx_p50 nginx_p99 nginx_err <<<"$nginx"
  ratio=$(python3 -c "print(f'{$ours_rps / $nginx_rps:.2f}')")
  printf '%-6s %12s %12s %7s   %-22s %-22s %s\n' "$conns" "$ours_rps" "$nginx_rps" "${ratio}x" \
    "$ours_p50/$ours_p99" "$nginx_p50/$nginx_p99" "$ours_err/$nginx_err"
done
