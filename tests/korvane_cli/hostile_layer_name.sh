#!/usr/bin/env bash
# Make Hexagon Regions on a layer whose name, in the map document, leads to
# another folder's shapefile: refused naming the layer and its file, nothing
# written in either folder, exit 2. The layer named after its file still
# makes its hexagons.
#   hostile_layer_name.sh KORVANE SAMPLE_FOLDER
set -euo pipefail
korvane=$1
sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-hexname.XXXXXX")
work=$(realpath "$work")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { printf '%s\n' "$*"; exit 1; }
mkdir a b
for d in a b; do
  for ext in shp shx dbf prj; do cp "$sample/landscape.$ext" "$d/landscape.$ext"; done
done
printf 'input 100\ninput 0.5\n' >answers.kvs
document() {   # document LAYER_NAME
  cat >doc.json <<EOF
{"korvaneDocument": 1, "maps": [{"name": "Layers", "mapUnits": 9, "distanceUnits": 9,
  "layers": [{"name": "$1", "kind": "feature", "path": "$work/a/landscape.shp", "visible": true}],
  "tables": []}], "tocSelected": "$1", "tocSelectedPosition": 0}
EOF
}

document "../b/landscape"
set +e
"$korvane" -q --doc doc.json run "Make Hexagon Regions" --script answers.kvs >out 2>err
rc=$?
set -e
[ "$rc" = 2 ] || fail "exit $rc: $(cat out err)"
grep -qF "korvane: Make Hexagon Regions: the layer \"../b/landscape\" does not name its own shapefile $work/a/landscape.shp: its name leads to $work/a/../b/landscape.shp; nothing is written" err ||
  fail "message: $(cat err)"
left=$(ls a b | grep -E '^(hex|error)' || true)
[ -z "$left" ] || fail "written: $left"
grep -q '"../b/landscape"' doc.json || fail "the document changed"

document "landscape"
"$korvane" -q --doc doc.json run "Make Hexagon Regions" --script answers.kvs >out 2>err || fail "$(cat out err)"
[ -f a/hex.shp ] && [ ! -e b/hex.shp ] && [ ! -e a/error.log ] || fail "$(ls a b)"
echo "hostile layer name: ok"
