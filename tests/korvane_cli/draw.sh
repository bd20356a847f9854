#!/usr/bin/env bash
# korvane draw from the outside: --size and --extent with the extent printed
# and a pixel checked against the whole map, the world file that places the
# picture (the refusals of a bad size or extent are cases of
# tests/korvane_app). With `failures`: a picture that cannot be written (a full disk,
# a read-only file system) exits 7 naming the picture and leaves the old
# picture and world file byte-identical; exits 77 where this user cannot make
# a private mount. With `immutable`: the same in an immutable folder; exits 77
# where this file system or user cannot make one.
set -uo pipefail
korvane=$1
sample=$2
mode=${3:-}
work=$(mktemp -d)
trap 'chattr -i "$work/imm" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$sample"/landscape.tif "$sample"/landscape.tif.vat.dbf .
k() { "$korvane" -q --doc doc.json "$@"; }
fail() { printf 'FAIL %s\n' "$*"; exit 1; }
k add landscape.tif >/dev/null || fail "add"

if [ -z "$mode" ]; then
    # The sample grid has 10 m cells from 600000,5050000 to 605000,5055000.
    out=$(k draw whole.png --size 500x500) || fail "whole map: $out"
    [ "$out" = "whole.png: 500x500 pixels, extent 600000,5050000,605000,5055000" ] || fail "whole map: $out"
    out=$(k draw part.png --size 100x50 --extent 600000,5050000,602000,5051000) || fail "window: $out"
    [ "$out" = "part.png: 100x50 pixels, extent 600000,5050000,602000,5051000" ] || fail "window: $out"
    # Pixel 0,0 of the window (20 m pixels) shows the cell at 600010,5050990:
    # pixel 1,401 of the whole map.
    want=$(gdallocationinfo -valonly whole.png 1 401 | tr '\n' ' ')
    got=$(gdallocationinfo -valonly part.png 0 0 | tr '\n' ' ')
    [ -n "$want" ] && [ "$got" = "$want" ] || fail "pixel 0,0 of the window is '$got', the map's cell there '$want'"
    # The world file places it: the same place by map coordinates.
    [ -f part.wld ] || fail "no world file part.wld"
    got=$(gdallocationinfo -valonly -geoloc part.png 600010 5050990 | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "at 600010,5050990 the window shows '$got', want '$want'"
    [ "$(gdalinfo part.png | grep -c 'Pixel Size = (20.0*,-20.0*)')" = 1 ] || fail "world file: $(cat part.wld)"

    echo "draw: ok"
    exit 0
fi

# ---- failed writes
k draw old.png --size 40x40 >/dev/null || fail "old picture"
# check_failed NAME RC OUTPUT FOLDER: exit 7 naming the picture, no
# temporary named; 70 and 71 come from the checks made inside a mount.
check_failed() {
    [ "$2" = 7 ] || fail "$1: exit $2 (want 7; 70: the old files changed, 71: a temporary left): $3"
    grep -q "Cannot write $4/map.png: " <<<"$3" || fail "$1: the message does not name the picture: $3"
    ! grep -qF -e 'kvtmp' -e '\n' <<<"$3" || fail "$1: $3"
}
# An immutable folder.
if [ "$mode" = immutable ]; then
    mkdir imm && cp old.png imm/map.png && cp old.wld imm/map.wld
    chattr +i imm 2>/dev/null || { echo "no immutable folder here (chattr +i refused)"; exit 77; }
    out=$(k draw imm/map.png 2>&1)
    check_failed "immutable folder" $? "$out" imm
    cmp -s old.png imm/map.png && cmp -s old.wld imm/map.wld || fail "immutable folder: the old files changed"
    echo "draw immutable folder: ok"
    exit 0
fi

# in_mount FOLDER SET-UP: draws FOLDER/map.png over the old picture and
# world file on a tmpfs of its own, made ready by SET-UP, and checks there
# that the old files stayed and no temporary was left.
in_mount() {
    mkdir -p "$1"
    unshare -m bash -c 'mount -t tmpfs -o size=64k kv "$1" || exit 77
        cp old.png "$1/map.png" && cp old.wld "$1/map.wld" || exit 3
        eval "$2" || exit 3
        "$0" -q --doc doc.json draw "$1/map.png"; rc=$?
        cmp -s old.png "$1/map.png" && cmp -s old.wld "$1/map.wld" || rc=70
        ls "$1" | grep -q kvtmp && rc=71
        exit $rc' "$korvane" "$1" "$2" 2>&1
}
# 8 KiB free beside the old picture: the 1200-pixel picture (39 KiB) cannot
# be written whole.
out=$(in_mount full 'head -c 44k /dev/zero >full/filler 2>/dev/null; true')
rc=$?
[ $rc = 77 ] && { echo "no private mount: $out"; exit 77; }
check_failed "full disk" $rc "$out" full
grep -q 'No space left on device' <<<"$out" || fail "full disk: $out"
out=$(in_mount ro 'mount -o remount,ro ro')
check_failed "read-only file system" $? "$out" ro
grep -q 'Read-only file system\.$' <<<"$out" || fail "read-only file system: $out"
echo "draw failures: ok"
