# The commands of the command benchmarks as a user runs them: korvane with a
# form script in a fresh folder of its own (sourced by run.sh and
# identical.sh; needs $cache). Each folder gets a map document with the
# command's layers and an empty out/; the layers a command changes (the
# vector ones add Area and Perimeter) are copied in first, untimed.
#   prepare ROW DIR     makes DIR ready for ROW
#   command ROW BIN DIR prints the korvane command line of ROW
rows_all="patch clip combine regions10 regions999 regions-vector spatial-stats"
# The rows on the big landscapes (classes20k.tif, classes40k.tif; see
# make_big_landscape): patch20k, stats20k (Spatial Statistics (FragStats
# Interface) of the grid, landscape and class level, the metrics checked by
# default, into out/stats.dbf), patch40k and stats40k. "korvane add" of a
# big grid without a value table is run.sh's add20k and add40k.
rows_big="patch20k stats20k patch40k stats40k"
here=$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")" && pwd)
prepare() {  # row dir korvane
    row=$1 dir=$2 kv=$3
    rm -rf "$dir"
    mkdir -p "$dir/out"
    (
        cd "$dir"
        add() { "$kv" -q add "$1" >/dev/null; }
        case $row in
            patch) add "$cache/classes10k.tif"; "$kv" -q toc classes10k.tif >/dev/null ;;
            clip) add "$cache/classes10k.tif"; add "$cache/clip.shp" ;;
            combine) add "$cache/classes10k.tif"; add "$cache/standage10k.tif" ;;
            regions10|regions999) add "$cache/clustered4000.tif"; add "$cache/${row}.shp" ;;
            regions-vector|spatial-stats)
                for e in shp shx dbf prj; do cp "$cache/grid1m.$e" "$dir/grid1m.$e"; done
                add "$dir/grid1m.shp" ;;
            patch20k|patch40k) add "$cache/classes${row#patch}.tif"; "$kv" -q toc "classes${row#patch}.tif" >/dev/null ;;
            stats20k|stats40k) add "$cache/classes${row#stats}.tif" ;;
            # A grid of its own (a hard link to the landscape), without a value table.
            add20k|add40k) ln "$cache/classes${row#add}.tif" "$dir/classes${row#add}.tif" ;;
        esac
    )
}
caption() {
    case $1 in
        patch|patch20k|patch40k) echo "Create Patch Theme from Grid" ;;
        stats20k|stats40k) echo "Spatial Statistics (FragStats Interface)" ;;
        clip) echo "Clip Grids to Polygon Theme" ;;
        combine) echo "Intersect (Combine) Grids" ;;
        regions10|regions999) echo "Spatial Statistics (by Regions)" ;;
        regions-vector) echo "Analysis by Regions" ;;
        spatial-stats) echo "Spatial Statistics" ;;
    esac
}
script() {
    case $1 in
        regions10) echo "$here/region-stats-10.kvs" ;;
        regions999) echo "$here/region-stats-999.kvs" ;;
        patch20k|patch40k) echo "$here/patch.kvs" ;;
        stats20k|stats40k)
            # The layer's name is in the script: written once beside the landscape.
            local f=$cache/grid-stats-${1#stats}.kvs
            sed "s/@GRID@/classes${1#stats}.tif/" "$here/grid-stats.kvs" >"$f"
            echo "$f" ;;
        *) echo "$here/$1.kvs" ;;
    esac
}
