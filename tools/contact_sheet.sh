#!/usr/bin/env bash
# Puts a run's TGA layer images side by side on one labelled PNG, so a person can look over every
# layer at once. Uncovered pixels (alpha 0) show the dark background; covered ones their normal colours.
#
#   tools/contact_sheet.sh [-o sheet.png] [-s tile] [-t title] [-c columns] (FOLDER | FILE.tga ...)
#
# A folder contributes its *.tga files (not those of its subfolders) in name order; files are
# taken in the order given. The default output is contact_sheet.png inside the folder, or in the
# current folder for a list of files. Needs ImageMagick's montage.
set -euo pipefail

usage() {
    echo "usage: $0 [-o sheet.png] [-s tile] [-t title] [-c columns] (FOLDER | FILE.tga ...)" >&2
    exit 2
}

output=""
tile=256
title=""
columns=""
while getopts "o:s:t:c:h" opt; do
    case "$opt" in
    o) output="$OPTARG" ;;
    s) tile="$OPTARG" ;;
    t) title="$OPTARG" ;;
    c) columns="$OPTARG" ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage

case "$tile" in '' | *[!0-9]*) echo "$0: the tile size must be a whole number of pixels, not '$tile'" >&2; exit 2 ;; esac
if [ "$tile" -lt 16 ] || [ "$tile" -gt 4096 ]; then
    echo "$0: the tile size must be 16 to 4096 pixels" >&2
    exit 2
fi
if [ -n "$columns" ]; then
    case "$columns" in '' | *[!0-9]* | 0) echo "$0: the column count must be a positive number" >&2; exit 2 ;; esac
fi

montage_bin="$(command -v montage || true)"
[ -n "$montage_bin" ] || { echo "$0: ImageMagick's montage is not installed (apt-get install imagemagick)" >&2; exit 2; }

images=()
if [ $# -eq 1 ] && [ -d "$1" ]; then
    folder="$1"
    while IFS= read -r -d '' file; do images+=("$file"); done \
        < <(find "$folder" -maxdepth 1 -type f -iname '*.tga' -print0 | LC_ALL=C sort -z)
    [ -n "$output" ] || output="$folder/contact_sheet.png"
    [ -n "$title" ] || title="$(basename "$(cd "$folder" && pwd)")"
else
    for file in "$@"; do
        [ -f "$file" ] || { echo "$0: no such file: '$file'" >&2; exit 1; }
        images+=("$file")
    done
    [ -n "$output" ] || output="contact_sheet.png"
fi
[ ${#images[@]} -gt 0 ] || { echo "$0: no TGA images found in '$1'" >&2; exit 1; }

# The explicit "tga:" reader keeps names holding ':' or '[' from being read as ImageMagick syntax,
# and each label is given as text so '%' in a name is not expanded.
args=()
for file in "${images[@]}"; do
    name="$(basename "$file")"
    args+=(-label "${name//%/%%}" "tga:$file")
done
[ -n "$columns" ] || columns=$(( ${#images[@]} < 4 ? ${#images[@]} : 4 ))

title_args=()
[ -z "$title" ] || title_args=(-title "${title//%/%%}")

# Point filtering keeps single pixels visible when a small image is enlarged to the tile.
"$montage_bin" "${args[@]}" -filter point -geometry "${tile}x${tile}+8+8" -tile "${columns}x" \
    -background '#202020' -fill '#e0e0e0' -pointsize 14 "${title_args[@]}" "png:$output"
echo "$output"
