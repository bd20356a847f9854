#!/usr/bin/env bash
# Add to Batch through korvane on a full disk (a private mount; skipped,
# exit 77, where this user cannot make one): the batch file stays byte for
# byte as it was and korvane exits 7; with room again the whole line follows
# the old ones.
#   batch_full_disk.sh KORVANE SAMPLE_FOLDER
set -uo pipefail
korvane=$1
sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-batch-full.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
bin=$(dirname "$korvane")
mkdir libs full
cp "$bin/libKorvane93.so" libs/
printf '[KorvaneBatch]\r\nLocation=%s\r\n' "$work/full/runs.kv" >libs/Korvane.ini
"$korvane" --doc land.json add "$sample/landscape.shp" >/dev/null
printf '%s\n' "choose lstLayers landscape" "choose cboClass FORTYPE" "click txtOutputTableName" \
  "file $work/stats.dbf" "click cmdBatch" >batch.kvs
# The old file ends 100 bytes short of a page: the line (some 400 bytes)
# starts on the disk and cannot end there.
head -c 8090 /dev/zero | tr '\0' x >old.kv
printf '\r\n' >>old.kv
out=$(unshare -m sh -c 'mount -t tmpfs -o size=64k kvfull full || exit 77
  cp old.kv full/runs.kv
  cat /dev/zero >full/filler 2>/dev/null
  "$0" -q --libs libs --doc land.json run "Spatial Statistics" --script batch.kvs </dev/null 2>&1
  rc=$?
  cmp -s old.kv full/runs.kv || { echo "the batch file changed"; exit 99; }
  rm full/filler
  "$0" -q --libs libs --doc land.json run "Spatial Statistics" --script batch.kvs </dev/null >/dev/null 2>&1 || exit 98
  tail -c +8093 full/runs.kv >added.kv
  exit $rc' "$korvane" 2>&1)
rc=$?
if [ $rc = 77 ]; then
  echo "batch full disk: skipped (no private mount here: $out)"
  exit 77
fi
if [ $rc != 7 ] || ! grep -q 'No space left on device' <<<"$out" || grep -q kvtmp <<<"$out"; then
  printf 'FAIL full disk: exit %s (want 7), output:\n%s\n' "$rc" "$out"
  exit 1
fi
if ! grep -qa $'^RunSpatialStats ArcMapHook, landscape, FORTYPE, .*\r$' added.kv || [ "$(wc -l <added.kv)" != 1 ]; then
  printf 'FAIL the next append added:\n%s\n' "$(cat -A added.kv)"
  exit 1
fi
echo "batch full disk: ok"
