#!/usr/bin/env bash
# korvane's exit codes as the shell sees them: a few starts of the program
# itself (the table of every outcome runs in process: tests/korvane_app),
# and a verbose run whose export fails under a file-size limit, which only a
# process of its own can be given. (Failed writes, exit 7, have a test of
# their own: tests/korvane_app/failed_writes_test.cpp.)
#   exit_codes.sh KORVANE SAMPLE_FOLDER
set -uo pipefail
korvane=$1
sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-exit-codes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0

# name | exit code | pattern (in stdout and stderr) | korvane's arguments
cases=(
  "version|0|^korvane [0-9]+\.[0-9]+\.[0-9]+$|--version"
  "unknown option|1|--bogus|--bogus menu"
  "unknown command|2|no command \"No Such Thing\"|--doc none.json run No_Such_Thing"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want pattern args <<<"$c"
  read -ra argv <<<"$args"
  argv=("${argv[@]//_/ }")   # command captions are written with _ for blanks
  out=$("$korvane" "${argv[@]}" </dev/null 2>&1)
  rc=$?
  if [ "$rc" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    printf 'FAIL %s: exit %s (want %s), output:\n%s\n' "$name" "$rc" "$want" "$out"
    failures=$((failures + 1))
  fi
done

# A verbose run whose export fails still stops at "Conversion Failed" (5):
# files may grow to 256 KiB, the exported grid needs 1 MB. The export goes
# to korvane's own scratch folder, so it is no failed write of an output.
# Select All checks "Verbose error tracking" too.
"$korvane" --doc grid.json add "$sample/landscape.tif" >/dev/null
mkdir output
printf '%s\n' "choose lstLayers landscape.tif" "choose cboClass Value" "click chkLandscape" "click cmdSelectAll" \
  "click txtOutputTableName" "file output/verbose-grid.dbf" "click cmdOK" "click cmdCancel" >verbosegrid.kvs
out=$( (trap '' XFSZ; ulimit -f 256; exec "$korvane" -q --doc grid.json run "Spatial Statistics (FragStats Interface)" \
  --script verbosegrid.kvs) </dev/null 2>&1)
rc=$?
if [ $rc != 5 ] || ! grep -q 'Message box "Conversion Failed"' <<<"$out" || [ -e output/verbose-grid.dbf ]; then
  printf 'FAIL failed export: exit %s (want 5), output:\n%s\n' "$rc" "$out"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "exit codes: ok"
exit $((failures > 0))
