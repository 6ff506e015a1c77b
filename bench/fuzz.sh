#!/usr/bin/env bash
# The long fuzz run: every fuzz target for RUNS inputs (default 10000000) from one seed, one
# target after another on one core. Prints per target the inputs run, the distinct error texts
# seen (error texts with their numbers folded; a few shown), the crashes (a failed check, a
# sanitizer report or a hang; must be 0: the run of a target stops at the first and shows the
# input) and the longest time one input took. Exits 1 when any target crashed.
#
#   bash bench/fuzz.sh [RUNS] [SEED]   (BUILD=<build folder>, default build;
#                                       TARGETS="doc placeholders sql_screen splitter cron
#                                                mcp_lines console_request editor_request secrecy")
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-10000000}
seed=${2:-1}
fuzz="$root/${BUILD:-build}/tests/fuzz/fuzz"
[ -x "$fuzz" ] || { echo "fuzz: $fuzz not found; build the sorbel_fuzz target first" >&2; exit 2; }

logs=$(mktemp -d -t sorbel-fuzz-XXXXXX)
trap 'rm -rf "$logs"' EXIT

failed=0
for target in ${TARGETS:-doc placeholders sql_fill sql_screen splitter cron mcp_lines console_request editor_request secrecy}; do
  log="$logs/$target.log"
  "$fuzz" "$target" --seed "$seed" --runs "$runs" >"$log" 2>&1
  status=$?
  summary=$(grep -m1 "^fuzz $target: seed" "$log")
  if [ -n "$summary" ]; then
    inputs=$(sed -E 's/.*, ([0-9]+) inputs,.*/\1/' <<<"$summary")
    errors=$(sed -E 's/.*, ([0-9]+) distinct error texts,.*/\1/' <<<"$summary")
    longest=$(sed -E 's/.*longest input (.*)$/\1/' <<<"$summary")
  else
    inputs="?"; errors="?"; longest="?"
  fi
  crashes=0
  [ "$status" -eq 0 ] || crashes=1
  echo "$target: $inputs inputs, $errors distinct error texts, $crashes crashes, longest input $longest"
  grep "^  error text: " "$log" | head -3 | sed 's/^  error text: /  e.g. /'
  if [ "$crashes" -ne 0 ]; then
    failed=1
    echo "  exit status $status; the run's report:"
    grep -v "^  error text: " "$log" | tail -40 | sed 's/^/  | /'
  fi
done
exit "$failed"
