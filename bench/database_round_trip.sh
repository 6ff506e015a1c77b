#!/usr/bin/env bash
# The long run of the database layer's round trips (tests/support/layer_round_trip.h): every
# type of PostgreSQL, MariaDB and SQLite both ways, with ROWS random rows per type (default 2000)
# drawn from SEED (default: a new one each run, printed first, so that a failure can be run
# again). The test run in ctest is the same test with a fixed seed and 4 rows. Not a speed
# figure: it fails when a value comes back different, and prints every such value.
#
#   bash bench/database_round_trip.sh      (BUILD=<build folder>, default build; ROWS; SEED)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build}"
tests="$build/tests/e2e_runs_tests"
[ -x "$tests" ] || { echo "bench: $tests not found (cmake --build $build --target e2e_runs_tests)" >&2; exit 2; }
seed=${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
rows=${ROWS:-2000}
echo "seed $seed, $rows random rows per type; load: $(cut -d' ' -f1-3 /proc/loadavg)"
SORBEL_ROUND_TRIP_SEED=$seed SORBEL_ROUND_TRIP_ROWS=$rows \
  "$tests" --gtest_filter='PostgresRoundTrip.EveryType*:MariaDbRoundTrip.EveryType*:SqliteRoundTrip.EveryType*'
