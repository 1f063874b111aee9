#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (QUILLET_SETUP=service: only what building the service needs, for scripts/run.sh).
# Idempotent: does nothing (and asks no registry) when every package is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config binutils
  libboost-dev libpugixml-dev libzip-dev zlib1g-dev
)
if [[ "${QUILLET_SETUP:-all}" != service ]]; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    clang libclang-rt-14-dev
    curl zip unzip
    systemd dpkg-dev
    nlohmann-json3-dev chromium
  )
fi
if [[ "${QUILLET_BENCH_DEPS:-0}" == 1 ]]; then
  packages+=(libspdlog-dev wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
