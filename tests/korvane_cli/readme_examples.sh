#!/usr/bin/env bash
# The README's example commands, as written there, run from an empty folder
# outside the clone: every sh block after the set-up section, line by line,
# with KV naming a clone whose build/bin is the tested build. With SECTION
# (a "## " heading's text), only that section's blocks run; without it, every
# other section's. "Measuring many maps" needs nothing of the sections before
# it, so it runs as a test of its own beside the rest.
#   readme_examples.sh REPOSITORY BIN_FOLDER [SECTION]
set -euo pipefail
root=$1
bin=$2
section=${3:-}
many="Measuring many maps"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-readme.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/clone/build" "$tmp/work"
ln -s "$(cd "$bin" && pwd)" "$tmp/clone/build/bin"
ln -s "$root/data" "$tmp/clone/data"
export KV="$tmp/clone"
unset KORVANE_DOC
# The lines of the sh blocks after "## Set-up", comments and blank lines left out.
awk -v only="$section" -v many="$many" '
     /^## / { past = past || seen; seen = ($0 ~ /^## Set-up/)
              name = substr($0, 4)
              wanted = only != "" ? name == only : name != many }
     /^```sh$/ { if (past && wanted) on = 1; next }
     /^```$/ { on = 0; next }
     on' "$root/README.md" | sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' >"$tmp/commands"
[ "$(wc -l <"$tmp/commands")" -ge "$([ -n "$section" ] && echo 4 || echo 8)" ] || { cat "$tmp/commands"; echo "FAIL: too few example commands found"; exit 1; }
cd "$tmp/work"
run() {   # run COMMAND: one example, as a user types it
  if ! bash -c "$1" </dev/null >"$tmp/out" 2>&1; then
    cat "$tmp/out"
    echo "FAIL: $1"
    exit 1
  fi
}
# A command is a line, or several: a loop or an if runs on to its done or
# fi, and a line that ends in "|" or "\" goes on on the next.
example= depth=0 examples=0
while IFS= read -r line; do
  example+=${example:+$'\n'}$line
  read -r first _ <<<"$line"
  case $first in
    for | while | until | if) depth=$((depth + 1)) ;;
    done | done\; | fi | fi\;) depth=$((depth - 1)) ;;
  esac
  if [ "$depth" -eq 0 ] && ! [[ $line =~ (\||\\)[[:space:]]*$ ]]; then
    run "$example"
    example=
    examples=$((examples + 1))
  fi
done <"$tmp/commands"
[ -z "$example" ] || { echo "FAIL: an example does not end: $example"; exit 1; }
if [ "$section" = "$many" ]; then
  # Many maps measured in a loop, a table each, with class names from a CSV.
  for area in north south; do
    rows=$(bash -c '"$KV/build/bin/korvane" show-table output/'"$area"'-stats.dbf' | grep -c '^lc\.tif	' || true)
    [ "$rows" -ge 2 ] || { echo "FAIL: $rows rows of $area from the loop"; exit 1; }
  done
  grep -q '^Name	RunDate	Run	Class' north-stats.tsv || { echo "FAIL: no table in north-stats.tsv"; exit 1; }
  grep -q '^10	Jack pine$' <(bash -c '"$KV/build/bin/korvane" show-table maps/named/lc.tif.vat.dbf') ||
    { echo "FAIL: no class names in the value table"; exit 1; }
else
  grep -q '^Name	RunDate	Run	Class' <(bash -c '"$KV/build/bin/korvane" show-table output/landscape-stats.dbf') \
    || { echo "FAIL: no table from the example run"; exit 1; }
  gdalinfo patches.png | grep 'ColorInterp=Alpha' >/dev/null || { echo "FAIL: no picture from korvane draw"; exit 1; }
  gdalinfo output/patches/landscape.tif | grep '<Name>Red</Name>' >/dev/null || { echo "FAIL: no colour columns in the patch raster"; exit 1; }
fi
echo "README examples: ok ($examples commands)"
