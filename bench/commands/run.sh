#!/usr/bin/env bash
# The user's commands end to end, each beside its peer in the same run,
# interleaved, REPEATS times (default 3); the table gives medians of wall
# time and of peak resident memory:
#   bench/commands/run.sh BUILD_DIR [REPEATS] [ROWS...]
# ROWS (default all): patch (Create Patch Theme from Grid, 10000², beside
# GRASS r.clump -d), clip (Clip Grids to Polygon Theme, 10000², beside
# gdalwarp -cutline), combine (Intersect (Combine) Grids, 10000², beside
# GRASS r.cross), regions (Spatial Statistics (by Regions) of a 4000² grid
# by 10 and by 999 regions tiling it, beside one fragstat run over the whole
# grid; the fixed cost per region is (t(999) - t(10)) / 989, its CPU
# (CPU(999) - CPU(10)) / 989, shown beside 2.5 times the CPU of one
# `fragstat --version` start, the mean of the row fragstat-version's
# $KV_VERSION_STARTS (default 200) starts from a shell loop), vector
# (Analysis by Regions of 1,000,000 patches in 10 regions, beside Spatial
# Statistics of the same layer). Rows on the big landscapes, only when
# named: 20k and 40k (each all three), or one by one patch20k, stats20k,
# add20k, patch40k, stats40k, add40k: Create Patch Theme from Grid and
# Spatial Statistics (FragStats Interface) of a 20000² or 40000² grid
# (landscape and class level, default metrics) beside GRASS r.clump -d,
# and "korvane add" of the grid without a value table beside gdalinfo -stats
# (a full pass over the cells; -hist samples a big grid's blocks).
# One 40000² round takes about 8 minutes and 11 GB of disk.
# Landscapes are made once under BUILD_DIR/bench-cache/commands, or
# KV_BENCH_CACHE (bench/patch/setup.sh installs GRASS).
# korvane runs with -q, so that drawing progress costs nothing.
# Each run gives its wall time, its CPU time (user + system of the whole
# process tree), its peak resident memory and the scratch space it used
# (the peak size of its own $TMPDIR, sampled every second).
#
# On the 8-core development machine (a virtual one, where page faults and
# process starts are dear), three interleaved runs, load average 3.1 before:
#   patch 4.46 s, 370 MiB      r.clump -d 6.37 s, 43 MiB
#   clip 3.53 s, 206 MiB       gdalwarp -cutline 8.14 s, 865 MiB
#   combine 3.99 s, 204 MiB    r.cross 7.99 s, 36 MiB
#   regions10 1.96 s, regions999 25.19 s (23.5 ms more per region; one
#   fragstat start on a region's cut alone takes about 10 ms there),
#   one fragstat run over the grid 0.22 s
#   Analysis by Regions 16.04 s    Spatial Statistics 1.21 s; since Analysis
#   by Regions reads its layer once (a later run, load average 3.9 before):
#   Analysis by Regions 1.33 s, 100 MiB   Spatial Statistics 1.18 s, 104 MiB
#   and since the patch theme's copies keep GDAL's block cache small (five
#   interleaved runs, load average 14.8 before, 11.4 after):
#   patch 4.85 s, 248 MiB      r.clump -d 6.64 s, 43 MiB
# After the direct cut and side-by-side fragstat runs (load average 1.7
# before): regions10 1.22 s, regions999 8.16 s, 7.0 ms more per region
# (the old build in the same session: 24.8 ms); fragstat 0.14 s. With
# fragstat linked statically and a region's query reading no shapes, three
# runs interleaved with the old build (load average 2.3 before, 2.1 after):
#   regions10 1.32 s, regions999 5.17 s: 3.9 ms more per region
#   (the old build: 2.02 s and 25.41 s, 23.7 ms)
# What is left is mostly the making of a process, which this machine does
# one at a time: a static program that does nothing takes 1.4-1.8 ms a
# start even from eight starters at once, fragstat on a region's cut
# 2.8-2.9 ms.
# CPU time (user + system of korvane and the fragstat runs it waited for),
# five runs each, main then this build, load average 22-29 throughout:
#   main: regions10 1.57 s, regions999 5.31 s: 3.78 ms per region; one
#   fragstat --version start from a shell 1.45 ms (2.5 x: 3.62 ms)
#   with each region's clause tried per value: 1.52 s, 5.36 s: 3.88 ms;
#   1.65 ms a start (2.5 x: 4.12 ms)
# At that load the CPU per region wanders by 0.4 ms from run to run, more
# than the change (korvane's own CPU over 999 regions: 1.98 and 2.26 s on
# main, 1.83 and 2.13 s after). A fragstat run on a region's cut (108 x 148
# cells) takes 2.4-2.7 ms of task-clock against 0.8-0.9 ms for --version;
# without its three fsyncs 1.7-2.1 ms.
# The 20000² rows (1.25 M patches), one round on a machine busy with other
# builds (load average 24.3 before, 31.7 after), since the patch table's
# rows are made as they are written:
#   patch20k 38.00 s, CPU 32.53 s, 245 MiB, scratch 1560 MiB
#   stats20k 23.20 s, CPU 21.80 s, 270 MiB, scratch 1526 MiB
#   r.clump20k 60.27 s, CPU 45.09 s, 78 MiB
#   add20k 2.40 s, CPU 1.37 s, 93 MiB   gdalinfo -stats 4.61 s, CPU 3.52 s, 1256 MiB
# (the build before, load average 32.2: patch20k 33.78 s, 666 MiB).
# One sitting with every change of this round (fragstat summing patches as
# the strips close them, the patch table's rows made as written, ZSTD for
# saved GeoTIFFs, byte masks for Clip, unsynced fragstat files in the run's
# own folder), one round each, this build then the build before it:
#                this build                          the build before
#   patch20k     14.44 s, CPU 28.2 s, 247 MiB        12.83 s, CPU 32.6 s, 661 MiB
#   stats20k     10.79 s, CPU 24.8 s, 102 MiB        11.36 s, CPU 27.3 s, 264 MiB
#   add20k        1.56 s, CPU 1.5 s, 92 MiB           2.41 s, CPU 2.4 s, 93 MiB
#   patch40k     55.68 s, CPU 103.1 s, 632 MiB       69.86 s, CPU 153.4 s, 2469 MiB
#   stats40k     25.72 s, CPU 86.6 s, 114 MiB        38.40 s, CPU 102.8 s, 1393 MiB
#   add40k        9.72 s, CPU 9.3 s, 93 MiB           8.65 s, CPU 8.5 s, 97 MiB
#   scratch: 1.5 GiB at 20000², 6.0 GiB at 40000² (patch and stats alike)
#   peers: r.clump -d 44.37 s (20000²) and 527.03 s (40000²), 78 and
#   210 MiB; gdalinfo -stats 3.54 s and 13.00 s, 1256 MiB
#   (load average 6.6 before this build's round, 1.0 before the other's)
# and the 10000² rows, three interleaved runs each (load average 2.5):
#   patch 2.81 s, CPU 6.2 s, 166 MiB   before: 2.89 s, CPU 7.6 s, 253 MiB
#   clip 3.15 s, CPU 3.8 s, 155 MiB    before: 4.60 s, CPU 6.4 s, 163 MiB
#   combine 3.33 s, CPU 4.6 s          before: 3.91 s, CPU 8.4 s
#   r.clump -d 6.57 s, gdalwarp -cutline 4.79 s, r.cross 9.53 s
# and the region rows, this build and the one before alternately, three
# runs each (load average 0.5, 1.4, 1.9 and 2.0 before each):
#   this build: CPU per region 2.44 and 2.08 ms against 2.5 x one
#   fragstat --version start 3.12 and 2.50 ms; wall 1.10 and 1.00 ms
#   the build before: 3.16 and 3.31 ms against 2.75 and 2.50 ms; wall
#   1.30 and 1.40 ms
set -euo pipefail
build=$(cd "$1" && pwd)
repeats=${2:-3}
shift; [ $# -gt 0 ] && shift
want=${*:-"patch clip combine regions vector"}
cache=${KV_BENCH_CACHE:-$build/bench-cache/commands}
work=$cache/runs
here=$(cd "$(dirname "$0")" && pwd)
. "$here/landscapes.sh"
. "$here/commands.sh"
make_landscapes
kv=$build/bin/korvane

rows=()
for w in $want; do
    case $w in
        patch) rows+=(patch r.clump) ;;
        clip) rows+=(clip gdalwarp) ;;
        combine) rows+=(combine r.cross) ;;
        regions) rows+=(regions10 regions999 fragstat fragstat-version) ;;
        vector) rows+=(regions-vector spatial-stats) ;;
        20k|40k) rows+=("patch$w" "stats$w" "r.clump$w" "add$w" "gdalinfo$w") ;;
        patch20k|patch40k|stats20k|stats40k) rows+=("$w" "r.clump${w: -3}") ;;
        add20k|add40k) rows+=("$w" "gdalinfo${w#add}") ;;
    esac
done
# The same peer once however many rows name it.
declare -A seen; unique=()
for r in "${rows[@]}"; do [[ -n ${seen[$r]:-} ]] || { seen[$r]=1; unique+=("$r"); }; done
rows=("${unique[@]}")
for r in "${rows[@]}"; do
    case $r in *20k) make_big_landscape 20k ;; *40k) make_big_landscape 40k ;; esac
done

grassdb=$cache/grassdb
grass_ready() {
    command -v grass >/dev/null 2>&1 || return 1
    [ -f "$grassdb/imported" ] && return 0
    rm -rf "$grassdb"; mkdir -p "$grassdb"
    grass -c "$cache/classes10k.tif" "$grassdb/loc" -e >"$cache/grass-setup.log" 2>&1
    grass "$grassdb/loc/PERMANENT" --exec r.in.gdal input="$cache/classes10k.tif" output=classes >>"$cache/grass-setup.log" 2>&1
    grass "$grassdb/loc/PERMANENT" --exec r.in.gdal input="$cache/standage10k.tif" output=standage >>"$cache/grass-setup.log" 2>&1
    touch "$grassdb/imported"
}
# A big landscape in a GRASS location of its own (20k or 40k).
grass_big() {
    command -v grass >/dev/null 2>&1 || return 1
    local k=$1 db=$cache/grassdb-$1
    [ -f "$db/imported" ] && return 0
    rm -rf "$db"; mkdir -p "$db"
    grass -c "$cache/classes$k.tif" "$db/loc" -e >"$cache/grass-setup-$k.log" 2>&1 &&
        grass "$db/loc/PERMANENT" --exec r.in.gdal input="$cache/classes$k.tif" output=classes >>"$cache/grass-setup-$k.log" 2>&1 &&
        touch "$db/imported"
}

# One run of a row in the folder DIR, with a $TMPDIR of its own: prints
# "seconds cpu_seconds peak_kib scratch_kib" (or "- - - -" when it failed).
timed() {  # dir [--grass LOCATION] cmd...
    local dir=$1; shift
    local t; t=$(mktemp)
    local tmp=$work/tmp; rm -rf "$tmp"; mkdir -p "$tmp"
    (
        set +e   # a file going while du reads is no failure
        peak=0
        while :; do
            k=$(du -sk "$tmp" 2>/dev/null | cut -f1); [ "${k:-0}" -gt "$peak" ] && { peak=$k; echo "$peak" >"$t.du"; }
            sleep 1
        done
    ) &
    local sampler=$!
    # A GRASS module is timed inside its session, as its own process tree.
    local timer=(/usr/bin/time -f "%e %U %S %M" -o "$t")
    if [ "$1" = --grass ]; then timer=(grass "$2" --exec "${timer[@]}"); shift 2; fi
    if (cd "$dir" && TMPDIR=$tmp "${timer[@]}" "$@" >"$work/last.log" 2>&1); then
        kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
        tail -n1 "$t" | awk -v du="$(cat "$t.du" 2>/dev/null || echo 0)" '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, du }'
    else
        kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
        echo "- - - -"
    fi
    rm -rf "$t" "$t.du" "$tmp"
}
version_starts=${KV_VERSION_STARTS:-200}
once() {
    local row=$1 dir=$work/$1
    case $row in
        r.clump)
            grass_ready || { echo "- - - -"; return; }
            timed "$work" --grass "$grassdb/loc/PERMANENT" r.clump -d input=classes output=clumps --overwrite --quiet ;;
        r.clump20k|r.clump40k)
            grass_big "${row#r.clump}" || { echo "- - - -"; return; }
            timed "$work" --grass "$cache/grassdb-${row#r.clump}/loc/PERMANENT" r.clump -d input=classes output=clumps --overwrite --quiet ;;
        r.cross)
            grass_ready || { echo "- - - -"; return; }
            timed "$work" --grass "$grassdb/loc/PERMANENT" r.cross input=classes,standage output=crossed --overwrite --quiet ;;
        add20k|add40k)
            prepare "$row" "$dir" "$kv"
            timed "$dir" "$kv" -q add "classes${row#add}.tif" ;;
        gdalinfo20k|gdalinfo40k)
            rm -rf "$dir"; mkdir -p "$dir"
            ln "$cache/classes${row#gdalinfo}.tif" "$dir/classes.tif"
            timed "$dir" gdalinfo -stats classes.tif ;;
        gdalwarp)
            rm -rf "$dir"; mkdir -p "$dir"
            timed "$dir" gdalwarp -q -cutline "$cache/clip.shp" -co TILED=YES -co COMPRESS=DEFLATE "$cache/classes10k.tif" "$dir/clipped.tif" ;;
        fragstat)
            rm -rf "$dir"; mkdir -p "$dir"
            timed "$dir" "$build/bin/fragstat" "$cache/clustered4000.flt" "$dir/out" 30 30 7 4000 4000 -9999 '$' '$' '$' '$' 1 y 1000000000 n NO '$' ;;
        fragstat-version)
            # Per start: the loop's times divided by the number of starts
            # (peak memory is that of the largest start).
            rm -rf "$dir"; mkdir -p "$dir"
            timed "$dir" bash -c 'for ((i = 0; i < $1; ++i)); do "$0" --version >/dev/null || exit; done' \
                "$build/bin/fragstat" "$version_starts" |
                awk -v n="$version_starts" '$1 == "-" { print; next } { print $1 / n, $2 / n, $3, $4 }' ;;
        *)
            prepare "$row" "$dir" "$kv"
            timed "$dir" "$kv" -q run "$(caption "$row")" --script "$(script "$row")" ;;
    esac
    # The big rows' outputs go before the next run (a 40000² patch theme
    # leaves some 2 GB).
    case $row in *20k|*40k) rm -rf "$dir" ;; esac
}

mkdir -p "$work"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A secs cpus peaks scratch
for ((i = 1; i <= repeats; ++i)); do
    for row in "${rows[@]}"; do
        read -r s c k d < <(once "$row")
        secs[$row]+="$s "
        cpus[$row]+="$c "
        peaks[$row]+="$k "
        scratch[$row]+="$d "
        echo "run $i $row: $s s, CPU $c s, $k KiB, scratch $d KiB" >&2
    done
done
median() { tr ' ' '\n' | grep -v '^$' | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "load average before: $load_before"
mib() { read -r k; [ "$k" = - ] && echo - || awk -v k="$k" 'BEGIN { printf "%.0f", k / 1024 }'; }
printf "%-16s %10s %10s %10s %12s   %s\n" row "median s" "CPU s" "peak MiB" "scratch MiB" "runs (s)"
for row in "${rows[@]}"; do
    m=$(echo "${secs[$row]}" | median)
    c=$(echo "${cpus[$row]}" | median)
    p=$(echo "${peaks[$row]}" | median | mib)
    d=$(echo "${scratch[$row]}" | median | mib)
    printf "%-16s %10s %10s %10s %12s   %s\n" "$row" "$m" "$c" "$p" "$d" "${secs[$row]}"
done
if [[ -n ${secs[regions999]:-} && -n ${secs[regions10]:-} ]]; then
    a=$(echo "${secs[regions999]}" | median) b=$(echo "${secs[regions10]}" | median)
    awk -v a="$a" -v b="$b" 'BEGIN { printf "fixed cost per region: %.2f ms\n", (a - b) / 989 * 1000 }'
    a=$(echo "${cpus[regions999]}" | median) b=$(echo "${cpus[regions10]}" | median)
    v=$(echo "${cpus[fragstat-version]:-}" | median)
    awk -v a="$a" -v b="$b" -v v="$v" 'BEGIN {
        printf "CPU per region: %.2f ms", (a - b) / 989 * 1000
        if (v != "-") printf " (2.5 x one fragstat --version start: %.2f ms)", 2.5 * v * 1000
        printf "\n" }'
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
