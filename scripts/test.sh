#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer
# build of the concurrent read paths (all three against Debian's GDAL), a
# build of the C++ suites against the GDAL built from the pinned source, and
# a short run of every fuzz target (MAVO_FUZZ_SECONDS each, 60 by default).
# Installs what is missing first.
source "$(dirname "$0")/common.sh"
ensure_all

jobs="${MAVO_TEST_JOBS:-$(nproc)}"

log "formatting (clang-format)"
(cd "$MAVO_ROOT" && git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror)

log "normal build"
build_tree "$MAVO_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$MAVO_ROOT/build" --output-on-failure -j "$jobs"

log "address + undefined-behaviour sanitizer build"
build_tree "$MAVO_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DMAVO_SANITIZE=address,undefined \
  -DMAVO_BUILD_BENCH=OFF -DMAVO_BUILD_EXAMPLES=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$MAVO_ROOT/build-asan" --output-on-failure -j "$jobs"

log "thread sanitizer build (worker pool and concurrent reads)"
build_tree "$MAVO_ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVO_SANITIZE=thread \
  -DMAVO_BUILD_BENCH=OFF -DMAVO_BUILD_EXAMPLES=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$MAVO_ROOT/tests/tsan.supp" \
  ctest --test-dir "$MAVO_ROOT/build-tsan" --output-on-failure -j "$jobs" -L "^(read|capi)$"

ensure_source_gdal
log "build against GDAL $MAVO_SOURCE_GDAL_VERSION (from source; the Python checks stay on Debian's GDAL)"
build_tree "$MAVO_ROOT/build-gdal-$MAVO_SOURCE_GDAL_VERSION" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGDAL_DIR="$MAVO_SOURCE_GDAL_PREFIX/lib/cmake/gdal" -DMAVO_BUILD_BENCH=OFF -DMAVO_BUILD_EXAMPLES=OFF
ctest --test-dir "$MAVO_ROOT/build-gdal-$MAVO_SOURCE_GDAL_VERSION" --output-on-failure -j "$jobs" -LE "^py$"

log "fuzz targets"
"$MAVO_ROOT/scripts/fuzz.sh" "${MAVO_FUZZ_SECONDS:-60}"

log "all tests passed"
