#!/usr/bin/env bash
# End-to-end benchmark: the program on the largest corpus map (when present) and on a large
# synthetic map, at 1024 with rgss and at 4096 with 8r. Reports wall time and peak memory of the
# real run, the phase times (through the measuring extension qvl_phases, whose images must be
# byte-identical to the default extension's), and the floor of the same work.
#
#   tools/bench_e2e.sh [build folder, default build/release] [--corpus]
#
# With --corpus, every map of the corpus index is run at 1024 with rgss instead (wall time, peak
# memory, floor).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
every_corpus_map=0
for arg in "$@"; do
    case $arg in
    --corpus) every_corpus_map=1 ;;
    *) build=$arg ;;
    esac
done
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target Quorvel qvl_substance qvl_phases make_bench_map make_example_game >/dev/null
if [ ! -x /usr/bin/time ]; then
    echo "bench_e2e: needs /usr/bin/time (Debian package time)" >&2
    exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_example_game" "$work/game"
gameinfo="$work/game/quorvel_example/gameinfo.txt"
"$build/make_bench_map" "$work/city.vmf" 50000 500 5000

maps=("$work/city.vmf")
corpus=../shared/corpus/maps
configs=("1024 rgss" "4096 8r")
if ((every_corpus_map)); then
    [ -f "$corpus/INDEX.tsv" ] || { echo "bench_e2e: no corpus at $corpus" >&2; exit 2; }
    maps=()
    while IFS=$'\t' read -r path _; do
        [[ $path == *.vmf ]] && maps+=("$corpus/$path")
    done < <(tail -n +2 "$corpus/INDEX.tsv")
    configs=("1024 rgss")
    corpus=""
fi
if [ -n "$corpus" ] && [ -d "$corpus" ]; then
    largest=$(find "$corpus" -name '*.vmf' -not -path '*/instances/*' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
    maps=("$largest" "${maps[@]}")
fi

printf '%-28s %-9s %8s %9s %9s %9s %9s %8s %8s %8s %8s %8s %8s %7s\n' map config wall_s peak_MB target_MB budget_MB map_MB load_ms bounds_ms models_ms draw_ms write_ms floor_ms x_floor
for map in "${maps[@]}"; do
    name=$(basename "$map" .vmf)
    map_mb=$(awk "BEGIN { printf \"%.2f\", $(stat -c %s "$map") / 1048576 }")
    for config in "${configs[@]}"; do
        set -- $config
        res=$1 pattern=$2
        case $pattern in none) samples=1 ;; 8r) samples=8 ;; *) samples=4 ;; esac
        # fragments (32 bytes) and depth (4 bytes) per sample
        target_mb=$(awk "BEGIN { printf \"%.1f\", $res * $res * $samples * 36 / 1048576 }")
        mkdir -p "$work/real" "$work/phases"
        /usr/bin/time -f '%e %M' -o "$work/time" "$build/Quorvel" "$map" -g "$gameinfo" -r "$res" \
            --multi-sample="$pattern" -o "$work/real/$name" >"$work/real.log" 2>&1
        read -r wall peak_kb <"$work/time"
        "$build/Quorvel" "$map" -g "$gameinfo" -r "$res" --multi-sample="$pattern" -o "$work/phases/$name" \
            --extension=qvl_phases >"$work/phases.log" 2>&1
        for f in "$work/real/${name}"_*; do
            cmp -s "$f" "$work/phases/$(basename "$f")" || { echo "bench_e2e: $(basename "$f") differs between the runs" >&2; exit 1; }
        done
        phase() { sed -n "s/.*phase $1 *\(-\{0,1\}[0-9.]*\) ms.*/\1/p" "$work/phases.log" | head -1; }
        floor=$(phase floor)
        ratio=$(awk "BEGIN { printf \"%.2f\", $wall * 1000 / $floor }")
        budget_mb=$(awk "BEGIN { printf \"%.1f\", $target_mb + 4 * $map_mb }")
        printf '%-28s %-9s %8s %9.1f %9s %9s %9s %8s %8s %8s %8s %8s %8s %7s\n' "$name" "$res/$pattern" "$wall" \
            "$(awk "BEGIN { print $peak_kb / 1024 }")" "$target_mb" "$budget_mb" "$map_mb" "$(phase 'map load')" "$(phase 'bounds pass')" \
            "$(phase 'model load')" "$(phase 'draw (all)')" "$(phase writing)" "$floor" "$ratio"
        rm -rf "$work/real" "$work/phases"
    done
done
