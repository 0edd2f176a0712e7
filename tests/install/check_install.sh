#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds host programs against it
# the two usual ways (CMake package, pkg-config); GDAL finds the plug-in.
set -euo pipefail
build="$1"; here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

libdir="$(dirname "$(find "$prefix" -name mavo.pc)")"
cc -std=c99 -o "$work/pc" "$here/consumer/main.c" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs mavo) -Wl,-rpath,"$(dirname "$libdir")"
"$work/pc"

plugins="$(dirname "$(find "$prefix" -name gdal_MAVO.so)")"
GDAL_DRIVER_PATH="$plugins" gdalinfo --format MAVO | grep -q 'Short Name: MAVO'
echo "installed package, pkg-config file and plug-in work ($(gdalinfo --version))"
