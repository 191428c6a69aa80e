#!/usr/bin/env bash
# Renders the example level's radar with the radar extension and keeps its PNG in docs/, the picture
# the README shows. Run from the source folder after a build: tools/make_docs_radar.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake --build "$build" --target Quorvel example_game >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/Quorvel" examples/maps/qvl_example.vmf -g "$build/example/game/quorvel_example/gameinfo.txt" \
    --extension=qvl_radar -r 512 -o "$work/qvl_example" >/dev/null
mkdir -p docs
cp "$work/qvl_example_radar.png" docs/qvl_example_radar.png
echo "docs/qvl_example_radar.png"
