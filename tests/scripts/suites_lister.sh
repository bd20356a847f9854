#!/usr/bin/env bash
# The suite lister (tests/support/GTestSuitesList.cmake) on suites_probe: the
# tests it writes for the probe's suites, as ctest lists and runs them.
#   suites_lister.sh PROBE PROBE_SOURCE LISTER CMAKE CTEST
set -euo pipefail
probe=$1 source=$2 lister=$3 cmake=$4 ctest=$5
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-suites-lister.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" -D TEST_EXECUTABLE="$probe" -D TEST_PREFIX= -D TEST_SOURCES="$source" -D TEST_WORKING_DIR="$tmp" \
  -D TIMEOUT=60 -D CTEST_FILE="$tmp/tests.cmake" -P "$lister"
echo "include([==[$tmp/tests.cmake]==])" >"$tmp/CTestTestfile.cmake"

# Unit suites share a process up to 48 cases, whole, in the order listed; a
# larger one is sharded, and so is a fault suite of more than 8 cases.
names() { "$ctest" --test-dir "$tmp" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
want_unit='DISABLED_Off (Disabled)
Of10/Numbered
Of50/Numbered[1/2]
Of50/Numbered[2/2]
suites_probe[Alpha,Beta,Of40/Numbered]'
want_fault='Child
Of9/Forked[1/2]
Of9/Forked[2/2]'
[ "$(names -L unit)" = "$want_unit" ] || { names -L unit; fail "unit tests"; }
[ "$(names -L fault)" = "$want_fault" ] || { names -L fault; fail "fault tests"; }
[ "$(names | wc -l)" = 8 ] || { names; fail "a test without a label"; }

# Every case runs once; a failing case fails its test alone and is named.
rc=0
KV_PROBE_LOG="$tmp/ran" KV_PROBE_FAIL='^Beta\.Two$' "$ctest" --test-dir "$tmp" -j4 --output-on-failure >"$tmp/out" 2>&1 || rc=$?
[ $rc -ne 0 ] || { cat "$tmp/out"; fail "ctest passed with a failing case"; }
failed=$(sed -n '/The following tests FAILED:/,$p' "$tmp/out" | grep -F '(Failed)' || true)
grep -qxF -- '[  FAILED  ] Beta.Two' "$tmp/out" || { cat "$tmp/out"; fail "the failing case is not named"; }
[[ $failed == *' - suites_probe[Alpha,Beta,Of40/Numbered] (Failed)' ]] || { cat "$tmp/out"; fail "failed: $failed"; }
"$probe" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | grep -v DISABLED_ | sort >"$tmp/cases"
[ "$(wc -l <"$tmp/cases")" = 115 ] || fail "the probe lists $(wc -l <"$tmp/cases") cases"
sort "$tmp/ran" | diff "$tmp/cases" - >"$tmp/diff" || { cat "$tmp/diff"; fail "cases not run once each (<: never, >: again)"; }

# A test whose every case was skipped is skipped (a disabled case among them
# or not); one with passes among its skips passes; a disabled suite is not run.
KV_PROBE_SKIP='^(Alpha|Beta|Of40/Numbered)\.|^Of10/Numbered\.Case/[0-4]$' \
  "$ctest" --test-dir "$tmp" -j4 >"$tmp/out" 2>&1 || { cat "$tmp/out"; fail "ctest failed with skipped cases"; }
result() { grep -F " Test #" "$tmp/out" | grep -F " $1 " | grep -oE '(Passed|\*\*\*[A-Za-z ()]*[a-z)]) '; }
[ "$(result 'suites_probe[Alpha,Beta,Of40/Numbered]')" = '***Skipped ' ] || { cat "$tmp/out"; fail "a batch of skipped cases"; }
[ "$(result 'Of10/Numbered')" = 'Passed ' ] || { cat "$tmp/out"; fail "a suite of passed and skipped cases"; }
[ "$(result 'DISABLED_Off')" = '***Not Run (Disabled) ' ] || { cat "$tmp/out"; fail "a disabled suite"; }
echo "suite lister: ok"
