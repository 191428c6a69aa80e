#!/usr/bin/env bash
# End-to-end benchmark: the program on the largest corpus map (when present) and on a large
# synthetic map, at 1024 rgss, 4096 8r, 8192 8r and 16384 none. For each, three runs:
#
#   whole   today's whole-target path: the measuring extension qvl_phases, which runs the default
#           extension's whole-target steps one by one (wall time without its own floor runs and its
#           second map load); skipped when the target would not fit in memory
#   bands   the default extension, drawing in bands, with -j 1 and with one thread per core
#
# and two floors: "target floor" (read the map, clear a whole target per layer, write the files)
# and "band floor" (read the map and write the files, every band cleared and resolved on all
# threads, nothing drawn; no target). Columns: wall and CPU (user + system) seconds, peak memory,
# the memory budget (output files + 4 × map file + 256 MB), the wall time over the band floor. The
# images of every run must be byte-identical.
#
#   tools/bench_e2e.sh [build folder, default build/release] [--corpus] [--quick]
#
# --corpus: every map of the corpus index at 1024 rgss instead. --quick: 1024 rgss and 4096 8r only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
every_corpus_map=0
quick=0
for arg in "$@"; do
    case $arg in
    --corpus) every_corpus_map=1 ;;
    --quick) quick=1 ;;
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
"$build/make_example_game" "$work/game" >/dev/null
gameinfo="$work/game/quorvel_example/gameinfo.txt"
"$build/make_bench_map" "$work/city.vmf" 50000 500 5000 >/dev/null

maps=("$work/city.vmf")
corpus=../shared/corpus/maps
configs=("1024 rgss" "4096 8r" "8192 8r" "16384 none")
((quick)) && configs=("1024 rgss" "4096 8r")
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
cores=$(nproc)
avail_mb=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)

# run <log> <args...>: the program under /usr/bin/time; sets wall, cpu, peak_mb.
run() {
    local log=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$build/Quorvel" "$@" >"$log" 2>&1 || {
        echo "bench_e2e: run failed: $*" >&2
        tail -5 "$log" >&2
        exit 1
    }
    local u s kb
    read -r wall u s kb <"$work/time"
    cpu=$(awk "BEGIN { printf \"%.2f\", $u + $s }")
    peak_mb=$(awk "BEGIN { printf \"%.1f\", $kb / 1024 }")
}
phase() { sed -n "s/.*phase $1 *\(-\{0,1\}[0-9.]*\) ms.*/\1/p" "$2" | head -1; }

printf '%-20s %-10s %-6s %7s %8s %8s %9s %9s %9s %9s %8s\n' map config path threads wall_s cpu_s peak_MB budget_MB tfloor_s bfloor_s x_bfloor
for map in "${maps[@]}"; do
    name=$(basename "$map" .vmf)
    map_mb=$(awk "BEGIN { printf \"%.2f\", $(stat -c %s "$map") / 1048576 }")
    for config in "${configs[@]}"; do
        set -- $config
        res=$1 pattern=$2
        case $pattern in none) samples=1 ;; 8r) samples=8 ;; *) samples=4 ;; esac
        # fragments (32 bytes) and depth (4 bytes) per sample; the files take 16 bytes a pixel
        target_mb=$(awk "BEGIN { printf \"%.0f\", $res * $res * $samples * 36 / 1048576 }")
        budget_mb=$(awk "BEGIN { printf \"%.0f\", $res * $res * 16 / 1048576 + 4 * $map_mb + 256 }")
        common=("$map" -g "$gameinfo" -r "$res" --multi-sample="$pattern")
        mkdir -p "$work/out"

        tfloor="-" bfloor=""
        if ((target_mb * 10 < avail_mb * 4)); then
            run "$work/whole.log" "${common[@]}" -o "$work/out/whole" --extension=qvl_phases
            tfloor_ms=$(phase floor "$work/whole.log")
            bfloor_ms=$(phase 'new floor' "$work/whole.log")
            again_ms=$(phase 'map load' "$work/whole.log")
            tfloor=$(awk "BEGIN { printf \"%.3f\", $tfloor_ms / 1000 }")
            bfloor=$(awk "BEGIN { printf \"%.3f\", $bfloor_ms / 1000 }")
            whole_wall=$(awk "BEGIN { printf \"%.2f\", $wall - ($tfloor_ms + $bfloor_ms + $again_ms) / 1000 }")
            whole_row=$(printf '%-20s %-10s %-6s %7s %8s %8s %9s %9s' "$name" "$res/$pattern" whole 1 "$whole_wall" "$cpu" "$peak_mb" "$budget_mb")
        else
            QVL_PHASES_FLOOR_ONLY=1 run "$work/floor.log" "${common[@]}" -o "$work/out/floor" --extension=qvl_phases
            bfloor=$(awk "BEGIN { printf \"%.3f\", $(phase 'new floor' "$work/floor.log") / 1000 }")
            whole_row=$(printf '%-20s %-10s %-6s %7s %8s %8s %9s %9s' "$name" "$res/$pattern" whole 1 "-" "-" "target ${target_mb}" "$budget_mb")
        fi
        printf '%s %9s %9s %8s\n' "$whole_row" "$tfloor" "$bfloor" \
            "$([ -n "${whole_wall:-}" ] && [ "$tfloor" != - ] && awk "BEGIN { printf \"%.2f\", $whole_wall / $bfloor }" || echo -)"
        unset whole_wall
        for threads in 1 "$cores"; do
            run "$work/bands.log" "${common[@]}" -o "$work/out/bands" -j "$threads"
            if [ -f "$work/out/whole_all.tga" ]; then
                for ext in pfm tga; do
                    cmp -s "$work/out/whole_all.$ext" "$work/out/bands_all.$ext" ||
                        { echo "bench_e2e: $name $res/$pattern -j $threads: the .$ext differs from the first run's" >&2; exit 1; }
                done
            else
                # No whole-target run: the one-thread run is the reference for the others.
                for ext in pfm tga; do mv "$work/out/bands_all.$ext" "$work/out/whole_all.$ext"; done
            fi
            # Every run writes new files, as the whole-target run did (replacing a large file costs
            # the file system its own time).
            rm -f "$work/out/bands"*
            printf '%-20s %-10s %-6s %7s %8s %8s %9s %9s %9s %9s %8s\n' "$name" "$res/$pattern" bands "$threads" "$wall" "$cpu" \
                "$peak_mb" "$budget_mb" "$tfloor" "$bfloor" "$(awk "BEGIN { printf \"%.2f\", $wall / $bfloor }")"
        done
        rm -rf "$work/out"
    done
done
