#!/usr/bin/env bash
# Sets up, builds the release and runs quillet on its default port (1220) from build/bin,
# so its log files land beside the executable. Extra arguments go to quillet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
exec "$root/build/bin/quillet" "$@"
