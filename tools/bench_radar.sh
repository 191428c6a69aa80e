#!/usr/bin/env bash
# Radar benchmark: the radar extension next to the default extension on the largest corpus map
# (when present) and the synthetic benchmark map, at 1024 and 4096 with rgss. Columns: wall seconds
# and peak memory of each run, their ratio, and the DDS compression alone (the threads' time the
# radar logs for it) on one thread (-j 1) and on one per core.
#
#   tools/bench_radar.sh [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target Quorvel qvl_substance qvl_radar make_bench_map >/dev/null
if [ ! -x /usr/bin/time ]; then
    echo "bench_radar: needs /usr/bin/time (Debian package time)" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_bench_map" "$work/city.vmf" 50000 500 5000 >/dev/null
maps=("$work/city.vmf")
corpus=../shared/corpus/maps
if [ -d "$corpus" ]; then
    largest=$(find "$corpus" -name '*.vmf' -not -path '*/instances/*' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
    maps=("$largest" "${maps[@]}")
fi

# Runs the program; prints "wall peak_mb" and leaves its console output in $work/log.
run() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$build/Quorvel" "$@" >"$work/log" 2>&1 || {
        cat "$work/log" >&2
        return 1
    }
    awk '{ printf "%.2f %.0f\n", $1, $2 / 1024 }' "$work/time"
}
dds_ms() {
    grep -o 'DDS blocks in [0-9.]* ms' "$work/log" | awk '{ s += $4 } END { printf "%.0f", s }'
}

printf "%-28s %5s  %14s  %14s  %6s  %15s\n" map size "default s/MB" "radar s/MB" ratio "DDS ms 1/all"
for map in "${maps[@]}"; do
    for size in 1024 4096; do
        read -r dwall dmem < <(run "$map" -r "$size" --multi-sample=rgss -o "$work/d")
        read -r rwall rmem < <(run "$map" -r "$size" --multi-sample=rgss --extension=qvl_radar --verbose -o "$work/r")
        all=$(dds_ms)
        run "$map" -r "$size" --multi-sample=rgss --extension=qvl_radar --verbose -j 1 -o "$work/r" >/dev/null
        one=$(dds_ms)
        printf "%-28s %5s  %6s / %5s  %6s / %5s  %6.2f  %6s / %6s\n" "$(basename "$map")" "$size" "$dwall" "$dmem" \
            "$rwall" "$rmem" "$(echo "$rwall / $dwall" | bc -l)" "$one" "$all"
    done
done
