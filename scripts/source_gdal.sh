# Sourced by common.sh: builds the second GDAL the project is tested with
# from the sources of the pinned gdal-src crate (extern/deps/Cargo.lock),
# with GDAL's own CMake, into a prefix in a cache folder outside the
# checkout. The prefix is named by the crate's version and checksum and
# reused when it is complete, so only a fresh machine pays for the build.

MAVO_CACHE_DIR="${MAVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mavo}"

# crate_field <name> <field>: a field of the crate's entry in the lock file.
crate_field() {
  awk -v name="$1" -v field="$2" '
    $0 == "[[package]]" { in_pkg = 0 }
    $1 == "name" && $3 == "\"" name "\"" { in_pkg = 1 }
    in_pkg && $1 == field { gsub(/"/, "", $3); print $3; exit }
  ' "$MAVO_ROOT/extern/deps/Cargo.lock"
}

# crate_source_dir <name>: where cargo unpacked the crate.
crate_source_dir() {
  cargo fetch --locked --manifest-path "$MAVO_ROOT/extern/deps/Cargo.toml" >&2
  cargo metadata --locked --offline --format-version 1 \
    --manifest-path "$MAVO_ROOT/extern/deps/Cargo.toml" |
    /usr/bin/python3 -c '
import json, os, sys
name = sys.argv[1]
for p in json.load(sys.stdin)["packages"]:
    if p["name"] == name:
        print(os.path.dirname(p["manifest_path"]))
        break
else:
    sys.exit("crate %s not in cargo metadata" % name)
' "$1"
}

# ensure_source_gdal: sets MAVO_SOURCE_GDAL_PREFIX and
# MAVO_SOURCE_GDAL_VERSION, building the prefix when it is missing.
ensure_source_gdal() {
  local version checksum
  version="$(crate_field gdal-src version)"
  checksum="$(crate_field gdal-src checksum)"
  [ -n "$version" ] && [ -n "$checksum" ] || { echo "gdal-src is not in extern/deps/Cargo.lock" >&2; exit 1; }
  MAVO_SOURCE_GDAL_VERSION="${version#*+}"
  MAVO_SOURCE_GDAL_PREFIX="$MAVO_CACHE_DIR/gdal-src-$version-${checksum:0:16}"
  [ -f "$MAVO_SOURCE_GDAL_PREFIX/.complete" ] && return 0

  # One builder at a time; a second run waits and then finds the prefix.
  mkdir -p "$MAVO_CACHE_DIR"
  local lock
  exec {lock}>"$MAVO_CACHE_DIR/.build.lock"
  flock "$lock"
  if [ -f "$MAVO_SOURCE_GDAL_PREFIX/.complete" ]; then
    exec {lock}>&-
    return 0
  fi

  local src work jobs
  src="$(crate_source_dir gdal-src)/source"
  work="$MAVO_SOURCE_GDAL_PREFIX.build"
  jobs="${MAVO_TEST_JOBS:-$(nproc)}"
  log "building GDAL ${version#*+} from $src into $MAVO_SOURCE_GDAL_PREFIX (once per machine)"
  rm -rf "$MAVO_SOURCE_GDAL_PREFIX" "$work"
  # GDAL's internal libtiff, libgeotiff, zlib and json-c, Debian's PROJ and
  # no other external library; only the built-in drivers (GTiff, MEM and
  # VRT among them), the apps, no bindings and no tests.
  cmake -S "$src" -B "$work" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$MAVO_SOURCE_GDAL_PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_INSTALL_RPATH="$MAVO_SOURCE_GDAL_PREFIX/lib" \
    -DGDAL_USE_EXTERNAL_LIBS=OFF \
    -DGDAL_USE_TIFF_INTERNAL=ON -DGDAL_USE_GEOTIFF_INTERNAL=ON \
    -DGDAL_USE_ZLIB_INTERNAL=ON -DGDAL_USE_JSONC_INTERNAL=ON \
    -DGDAL_BUILD_OPTIONAL_DRIVERS=OFF -DOGR_BUILD_OPTIONAL_DRIVERS=OFF \
    -DBUILD_APPS=ON -DBUILD_TESTING=OFF \
    -DBUILD_PYTHON_BINDINGS=OFF -DBUILD_JAVA_BINDINGS=OFF -DBUILD_CSHARP_BINDINGS=OFF \
    >"$work.log" 2>&1 || { tail -50 "$work.log" >&2; exit 1; }
  cmake --build "$work" -j "$jobs" >>"$work.log" 2>&1 || { tail -50 "$work.log" >&2; exit 1; }
  cmake --install "$work" >>"$work.log" 2>&1 || { tail -50 "$work.log" >&2; exit 1; }
  "$MAVO_SOURCE_GDAL_PREFIX/bin/gdalinfo" --version >&2
  touch "$MAVO_SOURCE_GDAL_PREFIX/.complete"
  rm -rf "$work" "$work.log"
  exec {lock}>&-
}
