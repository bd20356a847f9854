#!/usr/bin/env bash
# A file system that refuses locks (flock failing with ENOLCK, through an
# LD_PRELOAD shim): a command that changes the map document, and a run that
# appends to a statistics table, are refused before they write, naming what
# they could not lock, and exit 7; the document and the table stay as they were.
# No run holds the turn, so neither says it waits for one.
#   flock_refused.sh KORVANE SHIM SAMPLE_FOLDER SCRIPTS_FOLDER
set -euo pipefail
korvane=$1
shim=$2
sample=$3
scripts=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-nolocks.XXXXXX")
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT
# In a sanitizer build its runtime has to come first among the preloads.
runtime=$(ldd "$korvane" | awk '/libasan/ {print $3}')
preload=${runtime:+$runtime:}$shim
cd "$work"
fail() { printf '%s\n' "$*"; exit 1; }
no_wait() { ! grep -q "is being written by another run" out err || fail "$1 said it waits: $(cat out err)"; }
k() { "$korvane" -q --doc "$work/doc.json" "$@"; }
for ext in shp shx dbf prj; do cp "$sample/landscape.$ext" "landscape.$ext"; done
mkdir output
k add landscape.shp >/dev/null
k run "Spatial Statistics" --script "$scripts/spatial-stats.kvs" >/dev/null 2>&1 || fail "the first run failed"
before=$(ls -A output; md5sum doc.json output/*)

# The document cannot be locked: the add is refused.
set +e
LD_PRELOAD=$preload KV_FLOCK_FAILS=doc.json.kvtmp-lock k add "$sample/regions.shp" >out 2>err
rc=$?
set -e
[ "$rc" = 7 ] || fail "add: exit $rc: $(cat out err)"
grep -qF "korvane: $work/doc.json is not written: it cannot be locked against other runs at the same time (No locks available)." err ||
  fail "add: $(cat err)"
no_wait add

# The table cannot be locked: the run, which appends (the dialog's choice for a
# table that is there), is refused before it writes.
set +e
LD_PRELOAD=$preload KV_FLOCK_FAILS=landscape-stats.dbf.kvtmp-lock k run "Spatial Statistics" --script "$scripts/spatial-stats.kvs" >out 2>err
rc=$?
set -e
[ "$rc" = 7 ] || fail "append: exit $rc: $(cat out err)"
grep -qF "$work/output/landscape-stats.dbf is not written: it cannot be locked against other runs at the same time" out err ||
  fail "append: $(cat out err)"
no_wait append
[ "$(ls -A output; md5sum doc.json output/*)" = "$before" ] || fail "a file changed or was left: $(ls -A output)"
echo "refused locks: ok"
