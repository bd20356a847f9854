#!/usr/bin/env bash
# Commands started at once on one map document take turns on it: each waits,
# saying so and naming the document, while another holds it, and every
# command's change is kept. The reading commands take no turn.
#   document_turns.sh KORVANE SAMPLE_FOLDER
set -euo pipefail
korvane=$1
sample=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-turns.XXXXXX")
work=$(realpath "$work")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
doc=$work/doc.json
k() { "$korvane" -q --doc "$doc" "$@"; }
fail() { printf '%s\n' "$*"; exit 1; }
# Waits (up to a minute) until FILE holds PATTERN: the handshake with a
# command that has reached its wait.
wait_for() {   # wait_for PATTERN FILE
  for _ in $(seq 600); do
    grep -qE -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no /$1/ in $2: $(cat "$2")"
}

for n in north south east west landscape; do
  for ext in shp shx dbf prj; do cp "$sample/landscape.$ext" "$n.$ext"; done
done
k add north.shp >/dev/null

# The test holds the document's turn, as a long command would, while four
# adds start; each must wait for it (they are started without the test's
# lock descriptor, so that only the test holds it).
exec 9>"$doc.kvtmp-lock"
flock 9
for n in south east west landscape; do
  k add "$n.shp" >"out.$n" 2>"err.$n" 9>&- &
  pids+=($!)
done
for n in south east west landscape; do
  wait_for "korvane: $doc is being written by another run; waiting for it to finish\." "err.$n"
done
# A reading command does not wait: it shows the document as it is stored.
out=$(timeout 60 "$korvane" -q --doc "$doc" status 9>&-) || fail "status waited or failed"
[ "$(grep -c '^#[0-9]* layer ' <<<"$out")" = 1 ] || fail "status: $out"
timeout 60 "$korvane" -q --doc "$doc" show-table north.shp 9>&- >/dev/null || fail "show-table waited or failed"
flock -u 9
exec 9>&-
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "add $i exited $?"
done
pids=()
for n in south east west landscape; do
  grep -qx "+ layer $n (feature, $work/$n.shp)" "out.$n" || fail "add $n said: $(cat "out.$n" "err.$n")"
  grep -q "the other run has finished; $doc is read anew" "err.$n" || fail "add $n: $(cat "err.$n")"
done
out=$(k status)
for n in north south east west landscape; do
  grep -qE "^#[0-9] layer $n \(feature, $work/$n.shp\)$" <<<"$out" || fail "layer $n lost: $out"
done
[ "$(grep -c '^#[0-9]* layer ' <<<"$out")" = 5 ] || fail "status: $out"
[ ! -e "$doc.kvtmp-lock" ] || fail "the document's lock file was left"

# Without a held turn: eight commands at once, each change kept.
for i in 1 2 3 4 5 6 7 8; do
  for ext in shp shx dbf prj; do cp "$sample/regions.$ext" "r$i.$ext"; done
done
k new >/dev/null
for i in 1 2 3 4 5 6 7 8; do
  k add "r$i.shp" >/dev/null 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "an add failed"; done
pids=()
out=$(k status)
[ "$(grep -c '^#[0-9]* layer r[1-8] ' <<<"$out")" = 8 ] || fail "8 adds at once kept: $out"
[ ! -e "$doc.kvtmp-lock" ] || fail "the document's lock file was left"
echo "document turns: ok"
