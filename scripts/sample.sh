#!/usr/bin/env bash
# The main job: builds the library and runs the sample program, which writes a
# container file from OpenZL-compressed tiles (delta_w -> entropy, the graph
# that read_bench finds smaller and faster than GTiff ZSTD on uint16 data),
# indexes it and reads every sample back through the C interface; then
# GDAL's own tools read it through the "MAVO" driver plug-in.
source "$(dirname "$0")/common.sh"
ensure_all
build_tree "$MAVO_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
out="$MAVO_ROOT/build/sample"
sample="$MAVO_ROOT/build/examples/mavo_sample"
mkdir -p "$out"
"$sample" "$out"

log "the GeoTIFF keys the writer stored (libgeotiff's listgeo)"
listgeo "$out/sample.tif" | grep -E 'Keyed_Information|GTModelTypeGeoKey|ProjectedCSTypeGeoKey|ModelPixelScale' || true

export GDAL_DRIVER_PATH="$MAVO_ROOT/build"
header="MAVO_HEADER=$(cat "$out/sample.blob.b64")"
log "gdalinfo through the MAVO driver"
gdalinfo -oo "$header" "$out/sample.tif"
log "gdal_translate: the whole image, and a window, to GTiff"
gdal_translate -q -oo "$header" -co COMPRESS=ZSTD "$out/sample.tif" "$out/sample_gtiff.tif"
"$sample" --verify "$out/sample_gtiff.tif" 0 0
gdal_translate -q -oo "$header" -srcwin 200 100 300 250 "$out/sample.tif" "$out/window.tif"
"$sample" --verify "$out/window.tif" 200 100
log "sample done: files in $out"
