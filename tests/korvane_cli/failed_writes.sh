#!/usr/bin/env bash
# Every writer's failed write exits 7 through korvane, whichever layer saw
# it and whichever box, report or script line told of it:
#   - outputs into an immutable folder (the create fails),
#   - outputs onto a full disk of their own, a tmpfs in a private mount
#     stepped through the free space, so that the writes fail at every stage
#     on the way: the replace helper's own writes, the shapefile driver's
#     ("Cannot store the row …"), GDAL's raster writes ("_tiffWriteProc: No
#     space left on device").
# At each step a run either succeeds (exit 0) or exits 7 leaving the folder
# as it was, with no temporary; each writer must meet 7 at least once.
# Exits 77 (a skip) where this user can make no private mount or immutable
# folder.
#   failed_writes.sh KORVANE SAMPLE_FOLDER SCRIPT_FOLDER
set -uo pipefail
korvane=$(realpath "$1")
sample=$(realpath "$2")
scripts=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-failed-writes.XXXXXX")
trap 'chattr -i "$work/imm" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
failures=0
bad() { printf 'FAIL %s\n' "$*"; failures=$((failures + 1)); }

unshare -m sh -c "mount -t tmpfs -o size=64k kvprobe '$work'" 2>/dev/null || { echo "no private mount: skipped"; exit 77; }
mkdir imm
chattr +i imm 2>/dev/null || { echo "no immutable folder: skipped"; exit 77; }

k() { "$korvane" -q --doc "$@"; }
script() {   # script NAME LINE...: writes NAME.kvs
  local name=$1
  shift
  printf '%s\n' "$@" >"$work/$name.kvs"
}

# The documents the runs start from (each run works on a copy).
mkdir full
cp "$sample"/landscape.* full/
k vec.json add "$sample/landscape.shp" >/dev/null
k own.json add full/landscape.shp >/dev/null
k own.json toc landscape >/dev/null
k grid.json add "$sample/landscape.tif" >/dev/null
k grid.json add "$sample/regions.shp" >/dev/null
k grid.json toc landscape.tif >/dev/null
rm full/*

# writer | document | command | script lines (;-separated; OUT is the folder written)
writers=(
  "spatial statistics|vec.json|Spatial Statistics|choose lstLayers landscape;choose cboClass FORTYPE;click txtOutputTableName;file OUT/x.dbf;click cmdOK"
  "grid statistics|grid.json|Spatial Statistics (FragStats Interface)|choose lstLayers landscape.tif;choose cboClass Value;click chkLandscape;click cmdSelectAll;click chkVerbose;click txtOutputTableName;file OUT/gs.dbf;click cmdOK;click cmdCancel"
  "clip to .tif|grid.json|Clip Grids to Polygon Theme|choose lstDataSet landscape.tif;click OKButton;choose lstDataSet regions;click OKButton;file OUT/clip.tif"
  "clip to GRID|grid.json|Clip Grids to Polygon Theme|choose lstDataSet landscape.tif;click OKButton;choose lstDataSet regions;click OKButton;file OUT/clipgrid"
  "patch theme|grid.json|Create Patch Theme from Grid|choose lstDataSet Value;click OKButton;choose lstDataSet \"4N - Use Orthogonals\";click OKButton;set Dir1 OUT;click OKButton"
  "dissolve|vec.json|Dissolve Polygons|choose in_features landscape;select dissolve_field FORTYPE;set out_feature_class $work/OUT/d.shp;click cmdOK"
)

# The files of a folder with their sums, Korvane's temporaries included.
listing() { (cd "$1" && find . -path ./.fill -prune -o -type f -print | sort | xargs -r md5sum); }

# run NAME DOC COMMAND LINES OUT: korvane on a copy of DOC, with the script
# NAME.kvs and its output in NAME.out; prints its exit code, then "changed"
# when the run failed and the folder OUT is not as before, "temporary" when a
# message names one of korvane's temporaries instead of the user's file, and
# "unnamed" when a run that exits 7 names no file of OUT.
run() {
  local name=$1 doc=$2 cmd=$3 lines=$4 out=$5
  IFS=';' read -ra l <<<"${lines//OUT/$out}"
  script "$name" "${l[@]}"
  cp "$doc" "$name.json"
  local before after rc
  before=$(listing "$out")
  "$korvane" -q --doc "$name.json" run "$cmd" --script "$name.kvs" </dev/null >"$name.out" 2>&1
  rc=$?
  after=$(listing "$out")
  echo "$rc"
  [ "$rc" = 0 ] || [ "$before" = "$after" ] || echo changed
  ! grep -q 'kvtmp' "$name.out" || echo temporary
  [ "$rc" != 7 ] || grep -q "$out/" "$name.out" || echo unnamed
}
export -f run listing script
export korvane work

# An immutable folder: nothing can be made in it.
for w in "${writers[@]}"; do
  IFS='|' read -r name doc cmd lines <<<"$w"
  result=$(run imm "$doc" "$cmd" "$lines" imm)
  [ "$result" = 7 ] || { bad "$name into an immutable folder: $result (want 7):"; cat imm.out; }
done
out=$("$korvane" --doc grid.json draw imm/p.png 2>&1)
rc=$?
[ $rc = 7 ] || bad "draw into an immutable folder: exit $rc (want 7): $out"

# A full disk of the output's own, stepped through the free space. Grid
# statistics also append to a table there, and the Neighbourhood mean writes
# into its layer's own table, which lies there.
gridstats=${writers[1]#*|*|*|}
mkdir base
run base grid.json "Spatial Statistics (FragStats Interface)" "$gridstats" base >/dev/null
[ -f base/gs.dbf ] || { bad "no grid statistics table to append to:"; cat base.out; }
writers+=("grid statistics appended|grid.json|Spatial Statistics (FragStats Interface)|$gridstats|cp $work/base/gs.dbf full/")
writers+=("neighbourhood mean|own.json|Neighbourhood mean|choose lstDataSet TYPECODE;click OKButton;input 600;choose lstDataSet \"<New Field>\";click OKButton;set txtFieldName NMEAN;choose cboFieldType Double;click cmdOK|cp $sample/landscape.* full/")
# Each writer's steps run beside the others' (a mount namespace each).
sweep() {   # sweep N WRITER: prints a line per failure
  IFS='|' read -r name doc cmd lines setup <<<"$2"
  local sevens=0 kib result
  for kib in 0 4 8 12 16 32 64 96; do
    result=$(unshare -m bash -c '
      mount -t tmpfs -o size=8m kvfull full || exit 77
      '"${setup:-true}"'
      dd if=/dev/zero of=full/.fill bs=4k 2>/dev/null
      truncate -s $(( $(stat -c %s full/.fill) - '"$kib"' * 1024 )) full/.fill
      run "full$1" "$2" "$3" "$4" full' sweep "$1" "$doc" "$cmd" "$lines")
    case "$result" in
      0) ;;
      7) sevens=$((sevens + 1)) ;;
      *) echo "FAIL $name with $kib KiB free: $(tr '\n' ' ' <<<"$result")(want 0 or 7, the folder unchanged):"
         cat "full$1.out" ;;
    esac
  done
  [ $sevens -gt 0 ] || echo "FAIL $name: no step of the full disk failed a write"
}
n=0
for w in "${writers[@]}"; do
  n=$((n + 1))
  sweep $n "$w" >"sweep$n.log" 2>&1 &
done
wait
for ((i = 1; i <= n; i++)); do
  if grep -q '^FAIL' "sweep$i.log"; then
    cat "sweep$i.log"
    failures=$((failures + $(grep -c '^FAIL' "sweep$i.log")))
  fi
done

((failures == 0)) && echo "failed writes: ok"
exit $((failures > 0))
