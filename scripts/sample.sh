#!/usr/bin/env bash
# The main job: builds the library and runs the sample program, which writes a
# container file from OpenZL-compressed tiles, indexes it and reads it back.
source "$(dirname "$0")/common.sh"
ensure_all
build_tree "$MAVO_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
out="$MAVO_ROOT/build/sample"
mkdir -p "$out"
"$MAVO_ROOT/build/examples/mavo_sample" "$out"
