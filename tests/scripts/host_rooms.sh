#!/usr/bin/env bash
# The host's rooms as docs/architecture.md draws them: host/ itself includes
# none of the rooms and declares none of their functions by hand; a room
# includes only host/, host/gdal/ and the rooms before it (geometry, table,
# raster, map, toolbox); a room's internals (`*Impl.h`) are its own.
#   host_rooms.sh REPOSITORY
set -uo pipefail
cd "$1/host" || exit 1
bad=0
say() { echo "$*"; bad=1; }

# host/ itself: no room's header, no room's function declared by hand.
for f in *.h *.cpp; do
  grep -n '#include "host/[a-z]*/' "$f" | while read -r line; do echo "$f:$line"; done | grep . &&
    say "host/$f includes a room"
  grep -n '^namespace data\b\|namespace korvane::host::data\b' "$f" | while read -r line; do echo "$f:$line"; done | grep . &&
    say "host/$f declares a room's functions by hand"
done

# Each room: only itself, host/, host/gdal/ and the rooms before it.
order=(geometry table raster map toolbox)
for i in "${!order[@]}"; do
  room=${order[$i]}
  allowed="gdal ${order[*]:0:$((i + 1))}"
  for f in "$room"/*.h "$room"/*.cpp; do
    grep -o '#include "host/[a-z]*/' "$f" | sed 's|#include "host/||; s|/$||' | sort -u | while read -r used; do
      case " $allowed " in *" $used "*) ;; *) echo "host/$f includes host/$used/, a room after its own" ;; esac
    done | grep . && bad=1
  done
done

# A room's internal headers: included by its own sources only.
for f in */*.h */*.cpp; do
  room=${f%%/*}
  grep -o '#include "host/[a-z]*/[A-Za-z]*Impl\.h"' "$f" | sed 's|#include "host/||; s|"$||' | while read -r inner; do
    [ "${inner%%/*}" = "$room" ] || echo "host/$f includes host/$inner, another room's internals"
  done | grep . && bad=1
done

[ "$bad" = 0 ] && echo "host rooms: ok"
exit "$bad"
