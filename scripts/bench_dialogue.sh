#!/bin/sh
# The extended SMTP dialogue (EHLO, PIPELINING) against the classic one,
# measured through `ambrelle verify` against mailsim with 20 ms per SMTP
# reply and per DNS answer, at the same threads and group size.
#
#   scripts/bench_dialogue.sh BIN_DIR            prints a Markdown section
#   scripts/bench_dialogue.sh BIN_DIR --update F  puts that section into F
#                                                 (between its dialogue markers)
#
# BIN_DIR holds cli/ambrelle and sim/mailsim/mailsim (a Release tree such as
# build/bench). Each case runs both dialogues against one mailsim and
# checks that both give the same results, line by line.
set -eu

bin=$1
shift
tmp=$(mktemp -d)
mailsim_pid=
cleanup() {
  [ -n "$mailsim_pid" ] && kill "$mailsim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# world FILE DOMAINS PER_DOMAIN EXCHANGERS PIPELINING: DOMAINS domains of
# PER_DOMAIN mailboxes; EXCHANGERS 0 gives each domain its own exchanger,
# otherwise domain i is served by 127.0.1.(i mod EXCHANGERS + 1).
world() {
  awk -v n="$2" -v per="$3" -v mx="$4" -v pipe="$5" 'BEGIN {
    print "{\"domains\": ["
    for (i = 1; i <= n; i++) {
      printf "  {\"name\": \"d%05d.bench.test\", \"mailboxes\": [", i
      for (j = 1; j <= per; j++) printf "%s\"u%03d\"", (j > 1 ? ", " : ""), j
      printf "], \"latency_ms\": 20, \"dns_latency_ms\": 20"
      if (pipe == "off") printf ", \"pipelining\": false"
      if (mx > 0) printf ", \"mx\": [{\"host\": \"127.0.1.%d\"}]", i % mx + 1
      printf "}%s\n", (i < n ? "," : "")
    }
    print "]}"
  }' >"$1"
}

# list FILE DOMAINS PER_DOMAIN: every mailbox of every domain, the last of
# each domain asked under a name that does not exist.
list() {
  awk -v n="$2" -v per="$3" 'BEGIN {
    for (i = 1; i <= n; i++)
      for (j = 1; j <= per; j++)
        printf "%s%03d@d%05d.bench.test\n", (j == per ? "x" : "u"), j, i
  }' >"$1"
}

now() { date +%s.%N; }

# case LABEL DOMAINS PER_DOMAIN EXCHANGERS PIPELINING THREADS GROUP
case_row() {
  label=$1 domains=$2 per=$3 mx=$4 pipe=$5 threads=$6 group=$7
  echo "dialogue: $label" >&2
  world "$tmp/world.json" "$domains" "$per" "$mx" "$pipe"
  list "$tmp/list.txt" "$domains" "$per"
  "$bin/sim/mailsim/mailsim" --world "$tmp/world.json" --dns 127.0.0.1:0 --smtp-port 0 \
    >"$tmp/mailsim.out" 2>&1 &
  mailsim_pid=$!
  i=0
  # The whole ready line (it may be read while it is being written).
  until grep -q '^mailsim: dns=.* exchangers=[0-9][0-9]*$' "$tmp/mailsim.out" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && { echo "dialogue: mailsim did not start" >&2; cat "$tmp/mailsim.out" >&2; exit 1; }
    sleep 0.1
  done
  dns=$(sed -n 's/^mailsim: dns=\([^ ]*\) .*/\1/p' "$tmp/mailsim.out")
  port=$(sed -n 's/.* smtp-port=\([0-9]*\) .*/\1/p' "$tmp/mailsim.out")
  exchangers=$(sed -n 's/.* exchangers=\([0-9]*\).*/\1/p' "$tmp/mailsim.out")
  if [ -z "$dns" ] || [ -z "$port" ]; then
    echo "dialogue: cannot read mailsim's ready line" >&2
    cat "$tmp/mailsim.out" >&2
    exit 1
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  for mode in extended classic; do
    flag=
    [ "$mode" = classic ] && flag=--classic-dialogue
    # A store of its own: nothing of the user's settings is read or written.
    mkdir -p "$tmp/config-$mode"
    start=$(now)
    ORBLIB_CONFIG_DIR="$tmp/config-$mode" "$bin/cli/ambrelle" verify --quiet $flag \
      --threads "$threads" --group --group-size "$group" --dns "$dns" --smtp-port "$port" \
      "$tmp/list.txt" -o "$tmp/$mode.csv"
    end=$(now)
    eval "t_$mode=\$(echo \"\$end - \$start\" | bc)"
  done
  kill "$mailsim_pid" 2>/dev/null
  wait "$mailsim_pid" 2>/dev/null || true
  mailsim_pid=
  same=yes
  cmp -s "$tmp/extended.csv" "$tmp/classic.csv" || same=NO
  exist=$(grep -c ',Exist,' "$tmp/extended.csv" || true)
  addresses=$((domains * per))
  printf '| %s | %d | %d | %d | %d | %d | %.2f | %.2f | %.0f | %.0f | **%.2f** | %s (%d Exist) | %s |\n' \
    "$label" "$addresses" "$domains" "$exchangers" "$threads" "$group" "$t_classic" "$t_extended" \
    "$(echo "$addresses / $t_classic" | bc -l)" "$(echo "$addresses / $t_extended" | bc -l)" \
    "$(echo "$t_classic / $t_extended" | bc -l)" "$same" "$exist" "$load"
}

section() {
  echo "<!-- dialogue -->"
  echo "## SMTP dialogue: extended against classic (ambrelle verify, 20 ms per reply)"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Both dialogues against one mailsim per row, with ambrelle's other defaults (catch-all probe,"
  echo "at most 5 sessions at once per exchanger); ratio = classic time / extended time."
  echo
  echo "| run | addresses | domains | exchangers | threads | group | classic s | extended s | classic addr/s | extended addr/s | ratio | same results | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  case_row "groups of 10, one domain per exchanger" 200 10 0 on 10 10
  case_row "100 domains on each of 10 exchangers, 3 a domain" 1000 3 10 on 10 10
  case_row "100 domains on each of 10 exchangers, 10 a domain" 1000 10 10 on 10 10
  case_row "exchangers without PIPELINING, groups of 10" 200 10 0 off 10 10
  echo "<!-- /dialogue -->"
}

if [ "${1:-}" = --update ]; then
  out=$2
  section >"$tmp/section.md"
  if grep -q '^<!-- dialogue -->' "$out"; then
    awk -v f="$tmp/section.md" '
      /^<!-- dialogue -->/ { while ((getline l < f) > 0) print l; skip = 1; next }
      /^<!-- \/dialogue -->/ { skip = 0; next }
      !skip' "$out" >"$tmp/new.md"
  else
    { cat "$out"; echo; cat "$tmp/section.md"; } >"$tmp/new.md"
  fi
  cp "$tmp/new.md" "$out"
  echo "written: $out" >&2
else
  section
fi
