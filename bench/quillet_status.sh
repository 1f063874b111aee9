#!/usr/bin/env bash
# quillet_status.sh: the request rate of quillet's real status page ("/"), one request per
# connection, against nginx serving the same bytes: starts quillet from a copy in a temporary
# folder (its request log is written there, as in production) and hands its URL to
# status_bench.sh, which prints the figures at 1 and 16 concurrent connections.
#
#   bench/quillet_status.sh [BUILD_DIR] [--seconds N]
#
# BUILD_DIR defaults to build-bench; build the target quillet there first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
if [[ $# -gt 0 && $1 != --* ]]; then build=$1; shift; fi
[[ -x $build/bin/quillet ]] || { echo "quillet_status: $build/bin/quillet not built" >&2; exit 2; }

work=$(mktemp -d)
quillet_pid=""
cleanup() {
  if [[ -n $quillet_pid ]]; then
    kill "$quillet_pid" 2>/dev/null || true
    wait "$quillet_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$build/bin/quillet" "$work/quillet"
"$work/quillet" 0 >"$work/out" 2>&1 &
quillet_pid=$!
port=""
for _ in $(seq 200); do
  # The log file may not exist yet: no match is not a failure here.
  port=$(cat "$work"/*.log 2>/dev/null | sed -n 's/.*listening on port \([0-9]*\).*/\1/p' | tail -1) || true
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "quillet_status: quillet logged no port" >&2; cat "$work/out" >&2; exit 1; }
"$root/bench/status_bench.sh" --url "http://127.0.0.1:$port/" "$@"
echo "quillet log after the run: $(cat "$work"/*.log | wc -c) bytes"
