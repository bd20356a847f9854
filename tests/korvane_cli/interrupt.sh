#!/usr/bin/env bash
# korvane interrupted while it waits for fragstat: Spatial Statistics
# (FragStats Interface) appending to a table that a first run made, with a
# stand-in fragstat that says it has started (through a fifo) and then waits.
# SIGTERM, SIGHUP and SIGINT each end korvane by that signal (128+n), stop
# the stand-in, and leave no scratch or fragstat folder in $TMPDIR, no
# temporary or lock file beside the table, and the table byte-identical; so
# does SIGTERM while korvane waits for another run's lock on the table, and
# a closed output (the reader of `2>&1 | sed '/Running fragstat/q'` gone) met
# while fragstat runs, which ends korvane by SIGPIPE (141). A signal ignored
# when korvane started (`trap '' HUP`, nohup) stays ignored. A verbose Region
# Statistics run keeps its regions' fragstat folders, as the README says.
# With `stubborn`, only this: a stand-in that ignores SIGTERM is killed once
# the grace period has passed, and korvane ends 143. The whole run starts it
# first, in a folder of its own, and lets it wait out those seconds beside
# the other cases.
#   interrupt.sh KORVANE SAMPLE_FOLDER [stubborn]
set -euo pipefail
set -m   # each run in a process group of its own, with SIGINT not ignored
korvane=$1
sample=$2
part=${3:-all}
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-interrupt.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"
cp "$sample"/landscape.tif* .
fail() { echo "FAIL: $*"; exit 1; }
if [ "$part" = all ]; then
  bash "$0" "$korvane" "$sample" stubborn >"$work/stubborn.out" 2>&1 &
  stubborn=$!
fi

# The libraries beside a stand-in fragstat (copies: the libraries find
# fragstat beside their own real file).
bin=$(dirname "$korvane")
mkdir libs
cp "$bin"/libKorvane93.so "$bin"/libKorvaneGrid93.so "$bin"/Korvane.ini libs/
# With $KV_GO it waits for a line there, then hands over to $KV_FRAGSTAT or
# reports half its work done on its progress descriptor and waits; with
# $KV_STUBBORN it ignores SIGTERM.
cat >libs/fragstat <<'EOF'
#!/bin/sh
[ -z "${KV_STUBBORN:-}" ] || trap '' TERM
echo $$ >"$KV_READY"
if [ -n "${KV_GO:-}" ]; then
  read -r _ <"$KV_GO"
  [ -z "${KV_FRAGSTAT:-}" ] || exec "$KV_FRAGSTAT" "$@"
  eval "echo 0.500 >&$FRAGSTAT_PROGRESS_FD"
fi
exec sleep 300
EOF
chmod +x libs/fragstat

# Select All checks the verbose messages too: they are turned off again.
printf '%s\n' "choose lstLayers landscape.tif" "choose cboClass Value" "click chkLandscape" "click cmdSelectAll" \
  "click chkVerbose" "click txtOutputTableName" "file stats.dbf" "click cmdOK" "click cmdCancel" >quiet.kvs
"$korvane" -q --doc doc.json add landscape.tif >/dev/null
"$korvane" -q --doc doc.json run "Spatial Statistics (FragStats Interface)" --script quiet.kvs >first.log 2>&1 ||
  { cat first.log; fail "the first run failed"; }
cp stats.dbf stats.before

# interrupted SIGNAL CODE SCRIPT [COMMAND]: the run, stopped once the stand-in runs.
interrupted() {
  local sig=$1 code=$2 kvs=$3 command=${4:-Spatial Statistics (FragStats Interface)}
  rm -rf tmp && mkdir tmp
  rm -f ready && mkfifo ready
  TMPDIR=$work/tmp KV_READY=$work/ready "$korvane" -q --doc doc.json --libs libs \
    run "$command" --script "$kvs" >"$sig.log" 2>&1 &
  local pid=$! standin rc=0
  read -r standin <ready
  [ -d /proc/$standin ] || fail "$sig: no stand-in running"
  kill -s "$sig" "$pid"
  # A run that has not ended a minute later hangs: it is killed (137).
  timeout 60 tail -s 0.05 --pid="$pid" -f /dev/null || kill -9 "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  [ "$rc" = "$code" ] || { cat "$sig.log"; kill -9 "$standin" 2>/dev/null; fail "$sig ($kvs): exit $rc, not $code"; }
  # The stand-in is gone (or a zombie its new parent has yet to reap).
  if [ -r /proc/$standin/stat ] && ! grep -q ') Z' /proc/$standin/stat; then
    kill -9 "$standin"
    fail "$sig: the stand-in fragstat still runs"
  fi
  cmp -s stats.dbf stats.before || fail "$sig: the table changed"
  local left
  left=$(find . -maxdepth 1 -name '*.kvtmp*')
  [ -z "$left" ] || fail "$sig: left beside the table: $left"
}

# A stand-in that ignores SIGTERM is killed after the grace period.
if [ "$part" = stubborn ]; then
  KV_STUBBORN=1 interrupted TERM 143 quiet.kvs
  [ -z "$(ls -A tmp)" ] || fail "stubborn stand-in: left in \$TMPDIR: $(ls -A tmp)"
  echo "interrupt: ok"
  exit 0
fi

for pair in TERM:143 HUP:129 INT:130; do
  interrupted "${pair%%:*}" "${pair##*:}" quiet.kvs
  left=$(ls -A tmp)
  [ -z "$left" ] || fail "${pair%%:*}: left in \$TMPDIR: $left"
done

# SIGHUP ignored when korvane started (`trap '' HUP`, nohup) stays ignored:
# sent while the stand-in runs, before it hands over to fragstat, the run
# goes on to its end and exits 0.
rm -rf tmp && mkdir tmp
rm -f ready go && mkfifo ready go
(trap '' HUP && TMPDIR=$work/tmp KV_READY=$work/ready KV_GO=$work/go KV_FRAGSTAT=$bin/fragstat \
  exec "$korvane" -q --doc doc.json --libs libs run "Spatial Statistics (FragStats Interface)" \
  --script quiet.kvs >hup.log 2>&1) &
pid=$!
read -r standin <ready
kill -s HUP "$pid"
echo >go
rc=0
wait "$pid" || rc=$?
[ "$rc" = 0 ] || { cat hup.log; fail "HUP ignored at start: exit $rc, not 0"; }
[ -z "$(ls -A tmp)" ] || fail "HUP ignored at start: left in \$TMPDIR: $(ls -A tmp)"
cp stats.before stats.dbf

# Its output and messages piped to a reader that quits once fragstat runs:
# the progress line that meets the closed pipe stops the run, which stops
# the stand-in, leaves nothing and ends by SIGPIPE.
rm -rf tmp && mkdir tmp
rm -f ready go out && mkfifo ready go out
TMPDIR=$work/tmp KV_READY=$work/ready KV_GO=$work/go "$korvane" --doc doc.json --libs libs \
  run "Spatial Statistics (FragStats Interface)" --script quiet.kvs >out 2>&1 &
pid=$!
exec 8<out
running=
while read -r line <&8; do
  case "$line" in *"Running fragstat"*) running=1 && break ;; esac
done
[ -n "$running" ] || { wait "$pid" || true; fail "closed output: fragstat was never started"; }
read -r standin <ready
exec 8<&-
echo >go
rc=0
wait "$pid" || rc=$?
[ "$rc" = 141 ] || fail "closed output: exit $rc, not 141"
if [ -r /proc/$standin/stat ] && ! grep -q ') Z' /proc/$standin/stat; then
  kill -9 "$standin"
  fail "closed output: the stand-in fragstat still runs"
fi
cmp -s stats.dbf stats.before || fail "closed output: the table changed"
[ -z "$(find . -maxdepth 1 -name '*.kvtmp*')" ] || fail "closed output: left: $(find . -maxdepth 1 -name '*.kvtmp*')"
[ -z "$(ls -A tmp)" ] || fail "closed output: left in \$TMPDIR: $(ls -A tmp)"

# Waiting for another run's lock on the table (held here on fd 9): the
# signal ends the wait at once, and the other run's lock file stays.
rm -rf tmp && mkdir tmp
rm -f waiting && mkfifo waiting
exec 9>stats.dbf.kvtmp-lock
flock 9
TMPDIR=$work/tmp "$korvane" -q --doc doc.json --libs libs run "Spatial Statistics (FragStats Interface)" \
  --script quiet.kvs >wait.log 2>waiting 9>&- &
pid=$!
exec 8<waiting
while read -r line <&8; do
  case "$line" in *"is being written by another run; waiting"*) break ;; esac
done
kill -s TERM "$pid"
rc=0
wait "$pid" || rc=$?
exec 8<&-
[ "$rc" = 143 ] || fail "waiting for the lock: exit $rc, not 143"
[ -e stats.dbf.kvtmp-lock ] || fail "waiting for the lock: the other run's lock file was removed"
exec 9>&-
rm -f stats.dbf.kvtmp-lock
cmp -s stats.dbf stats.before || fail "waiting for the lock: the table changed"
[ -z "$(ls -A tmp)" ] || fail "waiting for the lock: left in \$TMPDIR: $(ls -A tmp)"

# Region statistics: nothing is left and no table written; in a verbose run
# the regions' fragstat folders made so far are kept (marked `.kept`).
cp "$sample"/regions.* .
mkdir output
"$korvane" -q --doc doc.json add regions.shp >/dev/null
regions() {   # regions [VERBOSE-LINE]
  printf '%s\n' "choose cboClassLayer landscape.tif" "choose cboClass Value" "choose cboRegionLayer regions" \
    "choose cboRegion REGION" "click chkLandscape" "$@" "click txtTableName" "file output/regions.dbf" \
    "click cmdOk" "click cmdCancel"
}
regions >regions-quiet.kvs
interrupted INT 130 regions-quiet.kvs "Spatial Statistics (by Regions)"
[ -z "$(ls -A output)" ] || fail "regions: output written: $(ls -A output)"
[ -z "$(ls -A tmp)" ] || fail "regions: left in \$TMPDIR: $(ls -A tmp)"
regions "click chkVerbose" >regions.kvs
interrupted TERM 143 regions.kvs "Spatial Statistics (by Regions)"
[ -z "$(ls -A output)" ] || fail "regions: output written: $(ls -A output)"
kept=0
for f in tmp/* tmp/.[!.]*; do
  [ -e "$f" ] || continue
  case "$f" in
    tmp/korvane-fragstat.*) [ -e "$f/.kept" ] || fail "regions: $f not kept"; kept=$((kept + 1)) ;;
    *) fail "regions: left in \$TMPDIR: $f" ;;
  esac
done
[ "$kept" -ge 1 ] || fail "regions: no fragstat folder kept"
wait "$stubborn" && grep -q '^interrupt: ok$' "$work/stubborn.out" || { cat "$work/stubborn.out"; fail "stubborn stand-in"; }
echo "interrupt: ok"
