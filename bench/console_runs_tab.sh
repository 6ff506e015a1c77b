#!/usr/bin/env bash
# Benchmark: the console's Runs tab at 200 pipelines with 50 kept runs each (PIPELINES, RUNS),
# drawn in headless Chromium through Debian's chromium and chromedriver by
# bench/console_runs_tab.py against the real `sorbel-runner serve`. Prints the tab's draw time
# and the time and bytes of a refresh with nothing changed and after one new run. A
# measurement, not a test: it never fails on a missed figure (targets: under a second to draw;
# a refresh's bytes in proportion to what changed).
#
#   bash bench/console_runs_tab.sh [PIPELINES] [RUNS]   (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runner="$root/${BUILD:-build}/bin/sorbel-runner"
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
for tool in /usr/bin/python3 /usr/bin/chromium /usr/bin/chromedriver; do
  [ -x "$tool" ] || { echo "bench: $tool not found; scripts/setup.sh installs it" >&2; exit 2; }
done
exec /usr/bin/python3 -B "$root/bench/console_runs_tab.py" "$runner" "${1:-200}" "${2:-50}"
