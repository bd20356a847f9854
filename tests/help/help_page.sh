#!/usr/bin/env bash
# The help page beside the libraries is the one that the README's sections
# and docs/help make now (one source, so page and README cannot differ); it
# names every command of both menus, holds "How Korvane measures" and the
# four crosswalk tables, and needs nothing from the network to be read.
#   help_page.sh REPOSITORY BIN_FOLDER CMAKE CMARK_GFM
set -euo pipefail
root=$1
bin=$2
cmake=$3
cmark=$4
page="$bin/kv_help.html"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-help.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$page" ] || fail "no $page"

"$cmake" -DCMARK="$cmark" -DSOURCE="$root" -DMARKDOWN="$tmp/page.md" -DOUT="$tmp/page.html" \
  -P "$root/docs/help/page.cmake"
cmp -s "$tmp/page.html" "$page" || fail "$page is not what README.md and docs/help make now (rebuild)"

# The README's sections stand in the page's source word for word.
# section FILE: the lines of section $title, without the blank lines at its end.
section() {
  awk -v t="## $title" '$0 == t { on = 1 } on && /^## / && $0 != t { exit }
    on && NF { for (; blank > 0; blank--) print ""; print; next } on { blank++ }' "$1"
}
for title in "How Korvane measures" "Metric crosswalk"; do
  section "$root/README.md" >"$tmp/section"
  [ "$(wc -l <"$tmp/section")" -gt 10 ] || fail "README.md has no section \"$title\""
  section "$tmp/page.md" >"$tmp/in-page"
  cmp -s "$tmp/section" "$tmp/in-page" || fail "the page's \"$title\" differs from the README's"
  grep -q "<h2>$title</h2>" "$page" || fail "no heading \"$title\" in the page"
done
[ "$(grep -c '<table>' "$page")" -ge 6 ] || fail "the page lacks its tables"

# Every command of both menus, as korvane lists them.
"$bin/korvane" --doc "$tmp/doc.json" menu >"$tmp/menu"
n=0
while IFS= read -r caption; do
  grep -qF "$caption" "$page" || fail "the page does not name the command \"$caption\""
  n=$((n + 1))
done < <(sed -n 's/^ *[0-9][0-9]*  \(.*[^ ]\) *\(enabled\|disabled\|unavailable\)$/\1/p' "$tmp/menu" | sed 's/ *$//')
[ "$n" -ge 20 ] || fail "only $n menu entries read from korvane menu"

# Readable offline: nothing is loaded from elsewhere.
! grep -Eiq '<(script|link|img|iframe)[ >]|src=|url\(' "$page" || fail "the page loads something"
echo "help page: ok ($n commands)"
