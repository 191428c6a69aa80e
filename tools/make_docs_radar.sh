#!/usr/bin/env bash
# Renders the radar pictures the README shows and keeps their PNGs in docs/: the example level's,
# and, when the shared corpus is present, the corpus level Deima's. Run from the source folder
# after a build: tools/make_docs_radar.sh [build folder] (the corpus is looked for at
# $QVL_CORPUS_DIR, else ../shared/corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=${QVL_CORPUS_DIR:-../shared/corpus}
cmake --build "$build" --target Quorvel qvl_radar example_game >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs
"$build/Quorvel" examples/maps/qvl_example.vmf -g "$build/example/game/quorvel_example/gameinfo.txt" \
    --extension=qvl_radar -r 512 -o "$work/qvl_example" >/dev/null
cp "$work/qvl_example_radar.png" docs/qvl_example_radar.png
echo "docs/qvl_example_radar.png"
deima="$corpus/maps/alienswarm/ASI-Jac2-Deima.vmf"
if [ -f "$deima" ]; then
    "$build/Quorvel" "$deima" --extension=qvl_radar -r 1024 -o "$work/asi-jac2-deima" >/dev/null
    cp "$work/asi-jac2-deima_radar.png" docs/asi-jac2-deima_radar.png
    echo "docs/asi-jac2-deima_radar.png"
else
    echo "docs/asi-jac2-deima_radar.png kept as it is: no corpus at $corpus" >&2
fi
