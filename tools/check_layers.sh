#!/usr/bin/env bash
# Fails when a host folder includes a header of a folder it does not build on: the folders each
# one may use are its QVL_DEPS_<folder> line in CMakeLists.txt. Prints the folder include graph.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
edges=()
for dir in host/*/; do
    sub=$(basename "$dir")
    deps=$(sed -n "s/^set(QVL_DEPS_$sub \(.*\))\$/\1/p" CMakeLists.txt | tr -d '"')
    for f in $(git ls-files -co --exclude-standard "host/$sub/"); do
        for inc in $(grep -o '#include "[a-z_]*/' "$f" | sed 's/#include "//; s#/##'); do
            [ "$inc" = "$sub" ] && continue
            edges+=("$sub -> $inc")
            case " $deps " in
            *" $inc "*) ;;
            *)
                echo "$f includes $inc/, which $sub does not build on" >&2
                status=1
                ;;
            esac
        done
    done
done
printf '%s\n' "${edges[@]}" | sort | uniq -c
exit $status
