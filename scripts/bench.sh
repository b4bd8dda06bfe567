#!/bin/sh
# Runs the standard benchmark set and writes one table to a file.
#
#   scripts/bench.sh [results-file]        (default: bench/results.md)
#
# Builds a Release tree in build/bench (benchmarks measure optimised code),
# then runs the micro benchmarks, the DNS wait, the bulk harness against
# a simulated mail world with 20 ms per SMTP reply and per DNS answer, and
# the extended SMTP dialogue against the classic one through ambrelle
# (scripts/bench_dialogue.sh, which also runs alone), and `ambrelle serve`
# against ambrelle check and verify (scripts/bench_service.py, which also
# runs alone).
# Takes a few minutes; the figures depend on how busy the machine is, so the
# load average is written beside each row. BENCH_QUICK=1 runs a small set.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/bench/results.md}
build=${BENCH_BUILD_DIR:-$root/build/bench}
jobs=${BENCH_JOBS:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBLIB_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j "$jobs" orblib_micro_bench orblib_dns_wait orblib_bulk ambrelle mailsim >/dev/null

bin=$build/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

bulk() {  # label, then the harness's options
  label=$1
  shift
  echo "bulk: $label" >&2
  "$bin/orblib_bulk" --label "$label" --markdown "$@" >"$tmp/run.txt" || echo "bulk: $label: exit $? (wrong or missing verdicts)" >&2
  cat "$tmp/run.txt" >>"$tmp/details.txt"
  echo >>"$tmp/details.txt"
  grep '^|' "$tmp/run.txt" >>"$tmp/bulk.md"
}

: >"$tmp/bulk.md"
: >"$tmp/details.txt"
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  bulk "C=10" --addresses 1000 --domains 100 --concurrency 10
  bulk "C=100" --addresses 5000 --domains 250 --concurrency 100
else
  # The targets: grouping on, 20 ms per reply, C = 10, 100, 1000.
  bulk "C=10" --addresses 2000 --domains 200 --concurrency 10
  bulk "C=100" --addresses 20000 --domains 1000 --concurrency 100
  # 30 waves of a thousand sessions: with only 10, the first burst of a
  # thousand connections and DNS queries and the drain of the last wave are
  # a tenth of the run and measure the warm-up, not the throughput.
  bulk "C=1000" --addresses 300000 --domains 1000 --concurrency 1000 --smtp-threads 12
  # Grouping and cache off.
  bulk "C=100, grouping off" --addresses 5000 --domains 1000 --concurrency 100 --grouping off
  bulk "C=100, cache off" --addresses 20000 --domains 1000 --concurrency 100 --cache off
  # Linearity: ten times the list at the same C (cache off, so that the
  # longer list gains nothing from repeated domains).
  bulk "linear 1x" --addresses 10000 --domains 1000 --concurrency 100 --cache off
  bulk "linear 10x" --addresses 100000 --domains 1000 --concurrency 100 --cache off
fi

# The extended SMTP dialogue against the classic one, through ambrelle.
: >"$tmp/dialogue.md"
[ "${BENCH_QUICK:-0}" = 1 ] || "$root/scripts/bench_dialogue.sh" "$build" >"$tmp/dialogue.md" || echo "dialogue: exit $?" >&2

# Bulk runs of ambrelle verify end to end: the latency limit at 100 and
# 1,000 threads, a silent first line, a million lines, a slow exchanger
# (BENCH_CLI_C10=1 adds 10 threads: over 20 minutes).
: >"$tmp/cli.md"
if [ "${BENCH_QUICK:-0}" != 1 ]; then
  {
    echo "<!-- bulk-cli -->"
    echo "## Bulk runs through ambrelle verify (20 ms per SMTP reply and per DNS answer)"
    echo
    python3 "$root/scripts/bench_cli.py" "$build" $([ "${BENCH_CLI_C10:-0}" = 1 ] && echo --c10)
    echo "<!-- /bulk-cli -->"
  } >"$tmp/cli.md" || echo "bulk cli: exit $?" >&2
fi

# The service: one check's latency, a job's throughput, its memory.
: >"$tmp/service.md"
[ "${BENCH_QUICK:-0}" = 1 ] || python3 "$root/scripts/bench_service.py" "$build" >"$tmp/service.md" || echo "service: exit $?" >&2

echo "dns wait" >&2
"$bin/orblib_dns_wait" --trials "${BENCH_DNS_TRIALS:-100}" --markdown >"$tmp/dns.txt" || true
echo "micro" >&2
"$bin/orblib_micro_bench" --benchmark_min_time=0.3 >"$tmp/micro.txt" 2>/dev/null || true

linear=$(awk -F'|' '$2 ~ /linear 1x/ {a=$8} $2 ~ /linear 10x/ {b=$8} END {if (a > 0 && b > 0) printf "%.2f", b / a}' "$tmp/bulk.md")

{
  echo "# Benchmark results"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
    "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)."
  echo
  echo "## Bulk throughput (20 ms per SMTP reply and per DNS answer)"
  echo
  echo "| run | addresses | domains | C | grouping | cache | time s | ideal s | addr/s | ideal addr/s | ratio | session ms (ideal) | world excess ms | CPU us/addr | instr/addr | peak RSS MiB | KiB/check | load | wrong |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  cat "$tmp/bulk.md"
  echo
  [ -n "$linear" ] && echo "Linearity: 10x the addresses took ${linear}x the time at C=100." && echo
  cat "$tmp/dialogue.md"
  echo
  cat "$tmp/cli.md"
  echo
  cat "$tmp/service.md"
  echo
  echo "## DNS wait (reply noticed after it was sent)"
  echo
  echo "| what | replies | delays ms | p50 ms | p99 ms | max ms | failed |"
  echo "|---|---|---|---|---|---|---|"
  grep '^|' "$tmp/dns.txt" || true
  echo
  echo "## Micro benchmarks"
  echo
  echo '```'
  grep -E '^(BM_|Benchmark|-)' "$tmp/micro.txt" || true
  echo '```'
  echo
  echo "## Harness output"
  echo
  echo '```'
  cat "$tmp/details.txt"
  echo '```'
} >"$out"
echo "written: $out" >&2
