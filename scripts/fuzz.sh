#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset) and runs each for
# SECONDS seconds (default 60) on a copy of its seed corpus, two at a time.
# Fails when any target finds a crash, a hang, a leak or undefined
# behaviour, naming the input that reproduces it; prints the executions of
# every target.
#
#   scripts/fuzz.sh          a minute per target (the test command)
#   scripts/fuzz.sh 600      ten minutes per target, by hand
#
# A finding is replayed with `build/fuzz/fuzz/<name>_fuzz <reproducer>`;
# once mended, copy the reproducer into fuzz/regressions/<name>/ so that the
# ordinary tests keep replaying it. FUZZ_TARGETS="dns lng" runs only some.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [[ $seconds -lt 1 ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi
parallel=2
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets -j "$jobs"

bin=build/fuzz/fuzz
all_targets=$(cd fuzz && ls -1 *_fuzz.cc | sed 's/_fuzz\.cc$//')
targets=${FUZZ_TARGETS:-$all_targets}

# Everything a run writes (its corpus copy, log, reproducers) stays here;
# the repository's corpora are only read.
work=$(mktemp -d "${TMPDIR:-/tmp}/orblib-fuzz.XXXXXX")
echo "fuzz: $seconds s per target, work in $work"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Longest input a target is given: the SMTP reader gets room for lines
# longer than its 3000-byte buffer, the others a few kilobytes.
max_len_of() {
  case $1 in
    smtp_reply) echo 16384 ;;
    settings) echo 1024 ;;  # each input is read once per setting: keep it quick
    *) echo 4096 ;;
  esac
}

run_target() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [[ -d fuzz/corpus/$name ]]; then cp -R "fuzz/corpus/$name/." "$dir/corpus/"; fi
  local status=0
  "$bin/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
    -max_len="$(max_len_of "$name")" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

running=0
for name in $targets; do
  if [[ ! -x $bin/${name}_fuzz ]]; then
    echo "fuzz: no program for target $name" >&2
    exit 2
  fi
  if [[ $running -ge $parallel ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

failed=0
printf '%-12s %12s %10s  %s\n' target executions exec/s result
for name in $targets; do
  dir=$work/$name
  status=$(cat "$dir/status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  result=ok
  reproducers=$(find "$dir/artifacts" -type f | sort)
  if [[ $status != 0 || -n $reproducers ]]; then
    result=FAILED
    failed=1
  fi
  printf '%-12s %12s %10s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$result"
  if [[ $result == FAILED ]]; then
    grep -m1 -E 'ERROR: |SUMMARY: |fuzz check failed|runtime error' "$dir/log" | sed 's/^/    /' || true
    for r in $reproducers; do echo "    reproducer: $r"; done
    echo "    log: $dir/log"
  fi
done

if [[ $failed != 0 ]]; then
  echo "fuzz: FAILED (work kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "fuzz: all targets ran clean"
