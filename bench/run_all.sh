#!/usr/bin/env bash
# run_all.sh: builds the benchmarks (Release, build-bench/), runs every one of them with run
# lengths that take about two minutes together (each bounded by `timeout`: under ten minutes in
# all at most), and prints one table: benchmark, figure, ours, anchor, ratio ours/anchor and
# which way is better. The full output of each benchmark is kept in the folder named at the end.
#
#   bench/run_all.sh [BUILD_DIR]     (default build-bench)
#
# Needs the benchmark packages: QUILLET_BENCH_DEPS=1 scripts/setup.sh (spdlog, wrk, nginx).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
out=$(mktemp -d "${TMPDIR:-/tmp}/quillet-bench.XXXXXX")
started=$(date +%s)

echo "building the benchmarks in $build ..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillet bare_relay beast_relay exchange_bench service_bench \
  status_bench_server xml_bench archive_bench log_bench >/dev/null

# run NAME LIMIT_S CMD...: runs one benchmark into $out/NAME.txt; a failure is reported, the
# others still run.
run() {
  local name=$1 limit=$2
  shift 2
  echo "running $name ..." >&2
  if ! timeout "$limit" "$@" >"$out/$name.txt" 2>&1; then
    echo "run_all: $name failed or ran over ${limit}s (see $out/$name.txt)" >&2
  fi
}
run status 90 "$root/bench/quillet_status.sh" "$build" --seconds 2 --rounds 3
run exchange 90 "$build/bin/exchange_bench" --cycles 10000 --warmup 1000 --rounds 6
run service 90 "$build/bin/service_bench" --runs 7 --polls 1000
run log 150 "$build/bin/log_bench" 2000000 "${TMPDIR:-/tmp}" 5
run archive 90 "$build/bin/archive_bench" 50 3
run xml 60 "$build/bin/xml_bench" 2

rows=$out/table.txt
: >"$rows"
# row BENCHMARK FIGURE OURS ANCHOR BETTER(higher|lower)
row() {
  awk -v b="$1" -v f="$2" -v o="$3" -v a="$4" -v d="$5" 'BEGIN {
    r = (o != "" && a != "" && a + 0 != 0) ? sprintf("%.2f", o / a) : "-"
    if (o == "") o = "-"
    if (a == "") a = "-"
    printf "| %s | %s | %s | %s | %s | %s |\n", b, f, o, a, r, d
  }' >>"$rows"
}
field() { awk "$1" "$out/$2.txt" 2>/dev/null | head -1; }

row "status page /" "req/s, 1 connection (anchor nginx)" \
  "$(field '$1 == "1" {print $2}' status)" "$(field '$1 == "1" {print $3}' status)" higher
row "status page /" "req/s, 16 connections (anchor nginx)" \
  "$(field '$1 == "16" {print $2}' status)" "$(field '$1 == "16" {print $3}' status)" higher
row "exchange" "command cycles/s (anchor bare relay)" \
  "$(field '$1 == "ours" {print $2}' exchange)" "$(field '$1 == "bare_relay" {print $2}' exchange)" higher
row "exchange" "command cycles/s (anchor Beast relay, thread per connection)" \
  "$(field '$1 == "ours" {print $2}' exchange)" "$(field '$1 == "beast_relay" {print $2}' exchange)" higher
row "exchange" "cycle p50 latency, us" \
  "$(field '$1 == "ours" {print $3}' exchange)" "$(field '$1 == "bare_relay" {print $3}' exchange)" lower
row "exchange" "server CPU per cycle, us" \
  "$(field '$1 == "ours" {print $5}' exchange)" "$(field '$1 == "bare_relay" {print $5}' exchange)" lower
row "log" "lines/s, 1 producer, M (anchor best spdlog)" \
  "$(field '/^producers 1:/ {print $4}' log)" "$(field '/^producers 1:/ {print ($12 > $18 ? $12 : $18)}' log)" higher
row "log" "lines/s, 2 producers, M (anchor best spdlog)" \
  "$(field '/^producers 2:/ {print $4}' log)" "$(field '/^producers 2:/ {print ($12 > $18 ? $12 : $18)}' log)" higher
row "archive" "wall time, s (anchor zip -6)" \
  "$(field '/^wall time vs zip/ {print $7}' archive)" "$(field '/^wall time vs zip/ {print $12}' archive)" lower
row "archive" "wall time, s (anchor bare zlib)" \
  "$(field '/^wall time vs bare zlib/ {print $8}' archive)" "$(field '/^wall time vs bare zlib/ {print $12}' archive)" lower
row "archive" "archive size, MiB (anchor zip -6)" \
  "$(field '/^archive size vs zip/ {print $7}' archive)" "$(field '/^archive size vs zip/ {print $12}' archive)" lower
row "xml" "terminal command read+write, MB/s (anchor pugixml)" \
  "$(field '/^terminal command/ {for (i = 1; i <= NF; i++) if ($i == "ours") {print $(i + 1); exit}}' xml)" \
  "$(field '/^terminal command/ {for (i = 1; i <= NF; i++) if ($i == "pugixml") {print $(i + 1); exit}}' xml)" higher
row "xml" "100 KB journal read+write, MB/s (anchor pugixml)" \
  "$(field '/^journal/ {for (i = 1; i <= NF; i++) if ($i == "ours") {print $(i + 1); exit}}' xml)" \
  "$(field '/^journal/ {for (i = 1; i <= NF; i++) if ($i == "pugixml") {print $(i + 1); exit}}' xml)" higher
row "start" "spawn to first HTTP answer, ms (anchor nginx)" \
  "$(field '/spawn -> first HTTP answer/ {print $7}' service)" "$(field '/spawn -> first HTTP answer/ {print $8}' service)" lower
row "start" "resident memory after start, KiB (anchor nginx)" \
  "$(field '/resident after start/ {print $5}' service)" "$(field '/resident after start/ {print $6}' service)" lower
row "polls" "1000 waiting polls: resident memory, KiB (no anchor)" \
  "$(field '/waiting polls/ {getline; for (i = 1; i <= NF; i++) if ($i == "resident") {print $(i + 1); exit}}' service)" "" lower

echo
echo "Quillet benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
echo
echo "| benchmark | figure | ours | anchor | ours/anchor | better |"
echo "|---|---|---|---|---|---|"
cat "$rows"
echo
echo "took $(($(date +%s) - started)) s; full outputs in $out"
