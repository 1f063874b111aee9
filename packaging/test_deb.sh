#!/usr/bin/env bash
# test_deb.sh BUILD_DIR: builds the Debian package from a configured release build, installs it
# into this machine with `dpkg -i`, checks the installed unit with `systemd-analyze verify`,
# runs the installed quillet as the unit would (user quillet, QUILLET_LOG_DIR, loopback only)
# on a free port, completes a sale with the installed simulator and pos tool, stops the
# service with SIGTERM and removes the package. Needs root (sudo is used when present).
# Every step is bounded in time; whatever happens, the package is removed at the end.
set -euo pipefail
build=$(cd "$1" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  exec sudo "$0" "$@"
fi
if dpkg-query -W -f='${Status}' quillet 2>/dev/null | grep -q 'install ok installed'; then
  echo "test_deb: a quillet package is installed on this machine already; not touching it" >&2
  exit 1
fi

(cd "$build" && timeout 300 cpack -G DEB >/dev/null)
deb=$(ls "$build"/quillet_*_amd64.deb)
echo "test_deb: $(basename "$deb")"

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  timeout 120 dpkg --purge quillet >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

timeout 120 dpkg -i "$deb" >/dev/null
getent passwd quillet >/dev/null || { echo "test_deb: no user quillet after install" >&2; exit 1; }
for f in /opt/quillet/bin/quillet /opt/quillet/bin/quillet-device /opt/quillet/bin/quillet-pos \
  /lib/systemd/system/quillet.service /usr/share/doc/quillet/protocol.md; do
  [[ -e $f ]] || { echo "test_deb: $f missing" >&2; exit 1; }
done
timeout 60 systemd-analyze verify /lib/systemd/system/quillet.service

# As the unit runs it: LogsDirectory gives the user its own log folder.
logs=$work/log/quillet
mkdir -p "$logs"
chmod 0755 "$work" "$work/log"
chown quillet:quillet "$logs"
chmod 0750 "$logs"
setpriv --reuid=quillet --regid=quillet --init-groups env QUILLET_LOG_DIR="$logs" QUILLET_BIND=127.0.0.1 \
  /opt/quillet/bin/quillet 0 >"$work/quillet.out" 2>"$work/quillet.err" &
pid=$!
port=""
for _ in $(seq 200); do  # up to 20 s
  port=$(grep -ho 'listening on port [0-9]*' "$logs"/quillet_0_*.log 2>/dev/null | grep -o '[0-9]*$' || true)
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "test_deb: the installed quillet did not start" >&2
  cat "$work/quillet.err" >&2
  exit 1
fi

timeout 60 /opt/quillet/bin/quillet-device --port "$port" --once >"$work/device.out" &
device=$!
timeout 60 /opt/quillet/bin/quillet-pos --port "$port" \
  /usr/share/doc/quillet/examples/sale.xml >"$work/reply"
wait "$device"
cmp "$work/reply" /usr/share/doc/quillet/examples/replies/sale.reply
grep -q ' approve 200$' "$work/device.out"

kill -TERM "$pid"
timeout 30 tail --pid="$pid" -f /dev/null
wait "$pid"
pid=""
[[ $(stat -c %U "$logs"/quillet_0_*.log) == quillet ]]
grep -q '/TerminalXMLCall] enter' "$logs"/quillet_0_*.log

timeout 120 dpkg --purge quillet >/dev/null
[[ ! -e /opt/quillet/bin/quillet ]] || { echo "test_deb: files left after removal" >&2; exit 1; }
echo "test_deb: installed, served a sale, removed"
