#!/usr/bin/env bash
# Sets up what the service needs, builds only the quillet executable (release, no tests, no
# benchmarks; its own build folder build-run/) and runs it on its default port (1220) from
# build-run/bin, so its log files land beside the executable. Extra arguments go to quillet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
QUILLET_SETUP=service "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLET_TESTS=OFF -DQUILLET_BENCH=OFF >/dev/null
cmake --build "$root/build-run" --target quillet -j "$(nproc)"
exec "$root/build-run/bin/quillet" "$@"
