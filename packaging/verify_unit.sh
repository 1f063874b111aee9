#!/usr/bin/env bash
# verify_unit.sh QUILLET_EXE: checks packaging/quillet.service with `systemd-analyze verify`,
# its ExecStart pointed at QUILLET_EXE (the installed path does not exist on a build machine).
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/opt/quillet/bin/quillet|ExecStart=$exe|" "$here/quillet.service" \
  > "$work/quillet.service"
grep -q "^ExecStart=$exe " "$work/quillet.service"
# verify prints its findings and fails on errors; warnings about this machine's own units are
# not ours, so only lines naming our unit count.
out=$(cd "$work" && systemd-analyze verify "$work/quillet.service" 2>&1) || {
  echo "$out"
  exit 1
}
if grep -q "quillet.service" <<<"$out"; then
  echo "$out"
  exit 1
fi
echo "quillet.service: verified"
