#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build with all unit and end-to-end tests,
# a clang build that fails on a broken lock contract (-Werror=thread-safety), the Debian
# package installed on this machine, run and removed again, then the concurrent tests under
# ThreadSanitizer, the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

echo "== release build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

echo "== clang: lock contracts (a build only)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
"$root/scripts/build.sh" "$root/build-clang" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=-Werror=thread-safety" "${launcher[@]}"

echo "== Debian package: install, run a sale, remove"
timeout 900 "$root/packaging/test_deb.sh" "$root/build"

echo "== ThreadSanitizer"
"$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE=thread
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -L 'concurrent|e2e')

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE=address
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "== fuzz targets (short runs)"
"$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
"$root/fuzz/run_all.sh" "$root/build-fuzz" "${QUILLET_FUZZ_SECONDS:-60}"
