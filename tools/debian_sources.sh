#!/usr/bin/env bash
# Unpacks the Debian source packages of the libraries the Windows build compiles with the cross
# toolchain (cmake/win64-libraries) into a folder, by default build/win64/debian-sources. apt serves
# source packages only when the machine's Debian entries list deb-src (.ci/run adds it); a package
# already unpacked there is left as it is.
set -euo pipefail
packages=(zlib libpng1.6 libsquish xz-utils libzip googletest)
dest=${1:-"$(dirname "$0")/../build/win64/debian-sources"}
mkdir -p "$dest"
cd "$dest"
for p in "${packages[@]}"; do
    if compgen -G "$p-[0-9]*/" >/dev/null; then continue; fi
    apt-get source -qq "$p" >/dev/null
done
ls -d ./*/
