#!/usr/bin/env bash
# Fails when an #include crosses the layering:
#   - a host folder includes a header of a folder it does not build on (the folders each one may
#     use are its QVL_DEPS_<folder> line in CMakeLists.txt);
#   - an include path climbs with "..": host files name headers from host/ ("core/qvl_core.h"), so
#     the folder an include reaches is always the one it names;
#   - a host header is included with <...>: those are for system and library headers;
#   - an extension (ext_*/, tools/ext_*/) includes a host header other than the public interface
#     app/qvl_api.h.
# Include lines are read as the preprocessor reads them: spaces before and after the '#' count.
# Prints the folder include graph. Usage: tools/check_layers.sh [source folder, default this repo]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The files below a folder: what git tracks or would track in a checkout, else every file.
files_under() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard -- "$1"
    else
        find "$1" -type f | sort
    fi
}

folders=()
for dir in host/*/; do folders+=("$(basename "$dir")"); done
is_folder() {
    local f
    for f in "${folders[@]}"; do [ "$f" = "$1" ] && return 0; done
    return 1
}

status=0
fail() {
    echo "$1" >&2
    status=1
}

# Calls check_line for every include line of a file: file, line number, "<" or '"', path.
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
each_include() {
    local file=$1 n=0 line
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        [[ $line =~ $include_re ]] || continue
        "$2" "$file" "$n" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    done <"$file"
}

edges=()
host_include() {
    local file=$1 n=$2 kind=$3 path=$4 target
    case "/$path/" in
    */../*) fail "$file:$n: #include \"$path\" climbs with '..'; name the header from host/" ;;
    esac
    target=${path%%/*}
    [ "$target" = "$path" ] && return 0 # a header beside the file
    is_folder "$target" || return 0       # a system or library header
    if [ "$kind" = "<" ]; then
        fail "$file:$n: #include <$path> names a host header; include it with quotes"
    fi
    [ "$target" = "$sub" ] && return 0
    edges+=("$sub -> $target")
    case " $deps " in
    *" $target "*) ;;
    *) fail "$file:$n includes $target/, which $sub does not build on" ;;
    esac
}

extension_include() {
    local file=$1 n=$2 kind=$3 path=$4 resolved header
    # A quoted path reaches a file beside the including one first, else one under host/.
    resolved=$(realpath -m --relative-to=. "$(dirname "$file")/$path")
    if [ "$kind" = '"' ] && [ -e "$resolved" ]; then
        case "$resolved" in
        host/*) header=${resolved#host/} ;;
        *) return 0 ;; # the extension's own header
        esac
    elif [ "${path%%/*}" != "$path" ] && is_folder "${path%%/*}"; then
        header=$path
    else
        return 0 # a system or library header
    fi
    if [ "$header" != app/qvl_api.h ]; then
        fail "$file:$n: the extension includes host header $header; extensions include only \"app/qvl_api.h\""
    elif [ "$kind" = "<" ]; then
        fail "$file:$n: #include <$path> names a host header; include \"app/qvl_api.h\" with quotes"
    elif [ "$path" != app/qvl_api.h ]; then
        fail "$file:$n: #include \"$path\" reaches the interface by a path of its own; include \"app/qvl_api.h\""
    fi
}

for sub in "${folders[@]}"; do
    deps=$(sed -n "s/^set(QVL_DEPS_$sub \(.*\))\$/\1/p" CMakeLists.txt | tr -d '"')
    for f in $(files_under "host/$sub/"); do each_include "$f" host_include; done
done
for dir in ext_*/ tools/ext_*/; do
    [ -d "$dir" ] || continue
    for f in $(files_under "$dir"); do each_include "$f" extension_include; done
done
((${#edges[@]} == 0)) || printf '%s\n' "${edges[@]}" | sort | uniq -c
exit $status
