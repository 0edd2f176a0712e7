"""Container files written and indexed through the C interface, checked with
readers that are not ours: libtiff's tiffdump, libgeotiff's listgeo and
tifffile. GDAL's GTiff driver refuses compression 60000, so it serves only to
make files of other shapes for the indexer to refuse."""

import ctypes as C
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import mavo_ctypes as M

UINT8, UINT16, FLOAT32 = 1, 3, 10

needs_tiffdump = pytest.mark.skipif(shutil.which("tiffdump") is None, reason="libtiff-tools")
needs_listgeo = pytest.mark.skipif(shutil.which("listgeo") is None, reason="geotiff-bin")


def frames_of(sizes):
    """Stand-in frames: the writer and the indexer never look inside one."""
    return [bytes([(i % 250) + 1]) * s for i, s in enumerate(sizes)]


def write(lib, path, width, height, tile, bands, dtype, frames, transform=None, srs=None,
          pixel_is_point=0, alignment=0):
    """mavo_write; returns (status, blob or error text)."""
    desc = M.WriteDesc(width=width, height=height, tile_size=tile, samples_per_pixel=bands,
                       dtype=dtype, pixel_is_point=pixel_is_point, alignment=alignment)
    if transform is not None:
        desc.transform = (C.c_double * 6)(*transform)
    if srs is not None:
        desc.srs = srs.encode()
    bufs = [C.create_string_buffer(f, len(f)) for f in frames]
    ptrs = (C.c_void_p * max(1, len(frames)))(*[C.cast(b, C.c_void_p) for b in bufs])
    sizes = (C.c_size_t * max(1, len(frames)))(*[len(f) for f in frames])
    blob, blob_len = C.c_void_p(), C.c_size_t()
    st = lib.mavo_write(str(path).encode(), C.byref(desc), ptrs, sizes, len(frames),
                        C.byref(blob), C.byref(blob_len))
    if st != 0:
        return st, M.last_error(lib)
    return st, M.take_buffer(lib, blob, blob_len.value)


def index(lib, path):
    blob, blob_len = C.c_void_p(), C.c_size_t()
    st = lib.mavo_index_file(str(path).encode(), C.byref(blob), C.byref(blob_len))
    if st != 0:
        return st, M.last_error(lib)
    return st, M.take_buffer(lib, blob, blob_len.value)


def blob_fields(blob):
    """(width, height, tile_w, tile_h, bands, bits, format, first offset), sizes."""
    head = np.frombuffer(blob[6:26], dtype=np.uint8)
    u32 = lambda o: int.from_bytes(blob[o:o + 4], "little")
    u16 = lambda o: int.from_bytes(blob[o:o + 2], "little")
    fields = (u32(6), u32(10), u16(14), u16(16), u16(18), blob[20], blob[21], u32(22))
    assert head.size == 20
    return fields, list(np.frombuffer(blob[26:], dtype="<u4"))


def tiffdump(path):
    """{tag: (type name, count, [values])} as libtiff reads the file."""
    out = subprocess.run(["tiffdump", str(path)], capture_output=True, text=True, check=True)
    tags = {}
    for line in out.stdout.splitlines():
        m = re.match(r"\S.* \((\d+)\) (\w+) \((\d+)\) (\d+)<(.*)>$", line)
        if m:
            values = m.group(5).split()
            tags[int(m.group(1))] = (m.group(2), int(m.group(4)), values)
    return out.stdout, tags


@needs_tiffdump
def test_two_band_file_as_libtiff_reads_it(lib, tmp_path):
    path = tmp_path / "two_bands.tif"
    st, blob = write(lib, path, 512, 256, 256, 2, UINT8, frames_of([100, 200, 300, 400]))
    assert st == 0, blob
    assert os.path.getsize(path) == 1340
    text, tags = tiffdump(path)
    assert "<little-endian> Version: 0x2b <BigTIFF>" in text
    assert "next 0" in text
    want = {
        256: ("LONG", 1, ["512"]), 257: ("LONG", 1, ["256"]), 258: ("SHORT", 2, ["8", "8"]),
        259: ("SHORT", 1, ["60000"]), 262: ("SHORT", 1, ["1"]), 277: ("SHORT", 1, ["2"]),
        284: ("SHORT", 1, ["2"]), 317: ("SHORT", 1, ["1"]), 322: ("SHORT", 1, ["256"]),
        323: ("SHORT", 1, ["256"]),
        # TIFF order, band first: position 0 and 1 of band 0, then of band 1.
        324: ("LONG8", 4, ["340", "640", "440", "940"]),
        325: ("LONG", 4, ["100", "300", "200", "400"]),
        339: ("SHORT", 2, ["1", "1"]),
    }
    assert tags == want
    fields, sizes = blob_fields(blob)
    assert fields == (512, 256, 256, 256, 2, 8, 1, 340)
    assert sizes == [100, 200, 300, 400]
    assert index(lib, path) == (0, blob)


def test_tifffile_finds_every_frame(lib, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    path = tmp_path / "frames.tif"
    sizes = [5 + (7 * i) % 11 for i in range(3 * 3 * 3)]
    frames = frames_of(sizes)
    st, blob = write(lib, path, 40, 33, 16, 3, FLOAT32, frames, alignment=1000)
    assert st == 0, blob
    with tifffile.TiffFile(path) as tif:
        assert tif.is_bigtiff and len(tif.pages) == 1
        page = tif.pages[0]
        assert (page.imagewidth, page.imagelength, page.samplesperpixel) == (40, 33, 3)
        assert page.tags["Compression"].value == 60000
        assert page.tags["SampleFormat"].value in (3, (3, 3, 3))
        offsets, counts = page.dataoffsets, page.databytecounts
    raw = path.read_bytes()
    unaligned = M.WriteDesc(width=40, height=33, tile_size=16, samples_per_pixel=3,
                            dtype=FLOAT32)
    values_end = C.c_uint64()
    assert lib.mavo_write_base_offset(C.byref(unaligned), C.byref(values_end)) == 0
    assert values_end.value == 616
    assert offsets[0] == 1000 and not any(raw[values_end.value:1000])
    positions = 9
    for k, (o, c) in enumerate(zip(offsets, counts)):
        band, t = divmod(k, positions)
        i = t * 3 + band
        assert raw[o:o + c] == frames[i], f"TIFF index {k}"
    assert len(raw) == 1000 + sum(sizes)


@needs_listgeo
@pytest.mark.parametrize(
    "transform, srs, pixel_is_point, expect",
    [
        ((10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0), "EPSG:32633", 0,
         ["ModelTiepointTag", "ModelPixelScaleTag", "RasterPixelIsArea",
          "PCS = 32633 (WGS 84 / UTM zone 33N)"]),
        ((10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0), "EPSG:32633", 1,
         ["ModelTiepointTag", "RasterPixelIsPoint"]),
        ((0.5, 0.1, 10.0, 0.1, -0.5, 50.0), "EPSG:4326", 0,
         ["ModelTransformationTag", "GCS: 4326/WGS 84", "GeogSemiMajorAxisGeoKey"]),
    ],
)
def test_georeferencing_as_libgeotiff_reads_it(lib, tmp_path, transform, srs, pixel_is_point,
                                               expect):
    path = tmp_path / "geo.tif"
    st, blob = write(lib, path, 64, 32, 16, 1, UINT16, frames_of([9] * 8), transform=transform,
                     srs=srs, pixel_is_point=pixel_is_point)
    assert st == 0, blob
    out = subprocess.run(["listgeo", str(path)], capture_output=True, text=True, check=True)
    for text in expect:
        assert text in out.stdout
    if transform[1] == 0.0:
        assert "ModelTransformationTag" not in out.stdout
        scale = re.search(r"ModelPixelScaleTag \(1,3\):\s+(\S+)\s+(\S+)", out.stdout)
        assert (float(scale.group(1)), float(scale.group(2))) == (10.0, 10.0)
    # Georeferencing lives only in the TIFF tags; the blob knows nothing of it.
    assert index(lib, path) == (0, blob)


def test_write_base_offset_matches_the_written_file(lib, tmp_path):
    desc = M.WriteDesc(width=300, height=200, tile_size=64, samples_per_pixel=2, dtype=UINT16,
                       transform=(C.c_double * 6)(1, 0, 0, 0, -1, 0), srs=b"EPSG:3857",
                       alignment=4096)
    offset = C.c_uint64()
    assert lib.mavo_write_base_offset(C.byref(desc), C.byref(offset)) == 0
    assert offset.value % 4096 == 0
    st, blob = write(lib, tmp_path / "o.tif", 300, 200, 64, 2, UINT16, frames_of([3] * 40),
                     transform=(1, 0, 0, 0, -1, 0), srs="EPSG:3857", alignment=4096)
    assert st == 0, blob
    assert blob_fields(blob)[0][7] == offset.value


def test_indexer_never_needs_the_tile_data(lib, tmp_path):
    path = tmp_path / "cut.tif"
    st, blob = write(lib, path, 100, 100, 16, 5, UINT8, frames_of([50] * 245))
    assert st == 0, blob
    with open(path, "r+b") as f:
        f.truncate(3252)  # the head alone: every frame lies beyond the end
    assert index(lib, path) == (0, blob)


def tifffile_container(path, bands, tile_sizes):
    """A BigTIFF of pre-encoded tiles written by tifffile (band-major, as
    TIFF lays out separate planes), then marked as compression 60000."""
    tifffile = pytest.importorskip("tifffile")
    frames = frames_of(tile_sizes)
    # Deflate only so that tifffile takes the bytes as already encoded.
    layout = dict(shape=(bands, 32, 32), planarconfig="separate") if bands > 1 else dict(
        shape=(32, 32))
    tifffile.imwrite(path, iter(frames), dtype="uint16", tile=(16, 16), compression=8,
                     bigtiff=True, photometric="minisblack", **layout)
    with tifffile.TiffFile(path, mode="r+") as tif:
        tags = tif.pages[0].tags
        tags["Compression"].overwrite(60000)
        if bands == 1:
            # tifffile writes no PlanarConfiguration for one sample: turn its
            # ResolutionUnit (296, SHORT 1), which sorts at the same place,
            # into PlanarConfiguration 2.
            unit = tags["ResolutionUnit"]
            tif.filehandle.seek(unit.offset)
            tif.filehandle.write((284).to_bytes(2, "little"))
            tif.filehandle.seek(unit.valueoffset)
            tif.filehandle.write((2).to_bytes(2, "little"))
        return list(tif.pages[0].dataoffsets)


def test_tifffile_single_band_container_is_indexed(lib, tmp_path):
    path = tmp_path / "one_band.tif"
    sizes = [11, 12, 13, 14]
    offsets = tifffile_container(path, 1, sizes)
    st, blob = index(lib, path)
    assert st == 0, blob
    fields, got = blob_fields(blob)
    assert fields == (32, 32, 16, 16, 1, 16, 1, offsets[0])
    assert got == sizes


def test_tifffile_band_major_container_is_refused(lib, tmp_path):
    path = tmp_path / "two_bands.tif"
    offsets = tifffile_container(path, 2, [11, 12, 13, 14, 15, 16, 17, 18])
    st, text = index(lib, path)
    assert st == 4
    # Storage index 1 (band 1 of position 0) is TIFF index 4.
    assert text == (f"tile 1 is not contiguous (expected {offsets[0] + 11}, got {offsets[4]}); "
                    "the file is band-interleaved or has framing between tiles")


def gtiff(path, options, overviews=False, bands=1):
    gdal = pytest.importorskip("osgeo.gdal")
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 64, 64, bands, gdal.GDT_Byte, options)
    ds.GetRasterBand(1).Fill(7)
    if overviews:
        ds.BuildOverviews("NEAREST", [2])
    ds = None


@pytest.mark.parametrize(
    "options, overviews, text",
    [
        (["TILED=YES"], False,
         "mavo requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES)"),
        (["TILED=YES", "BIGTIFF=YES", "ENDIANNESS=BIG"], False,
         "mavo requires little-endian TIFF (II); file starts with 0x4D 0x4D"),
        (["BIGTIFF=YES"], False, "file is not tiled (no TileWidth/TileLength)"),
        (["TILED=YES", "BIGTIFF=YES", "COMPRESS=DEFLATE"], False,
         "mavo requires Compression 60000 (OpenZL); file has 8"),
        (["TILED=YES", "BIGTIFF=YES"], False,
         "mavo requires Compression 60000 (OpenZL); file has 1"),
        (["TILED=YES", "BIGTIFF=YES"], True,
         "mavo requires a single IFD; the file chains another one"),
    ],
)
def test_gdal_written_files_are_refused(lib, tmp_path, options, overviews, text):
    path = tmp_path / "gdal.tif"
    gtiff(path, options, overviews)
    assert index(lib, path) == (4, text)


def test_write_failures_leave_no_file(lib, tmp_path):
    path = tmp_path / "refused.tif"
    st, text = write(lib, path, 32, 32, 16, 1, UINT8, frames_of([5, 5, 0, 5]))
    assert (st, text) == (1, "tile 2 has an empty payload, mavo forbids sparse tiles")
    st, text = write(lib, path, 32, 32, 16, 1, UINT8,
                     frames_of([5] * 4), transform=(1, 0, 0, 0, -1, 0), srs="no such CRS")
    assert (st, text) == (1, "unrecognised CRS: no such CRS")
    assert not path.exists()
    missing_dir = tmp_path / "no" / "such" / "dir.tif"
    st, text = write(lib, missing_dir, 16, 16, 16, 1, UINT8, frames_of([5]))
    assert (st, text) == (1, f"could not open {missing_dir} for writing")


def test_geokeys_payloads(lib):
    keys, doubles, ascii = C.c_void_p(), C.c_void_p(), C.c_void_p()
    kl, dl, al = C.c_size_t(), C.c_size_t(), C.c_size_t()
    st = lib.mavo_geokeys(b"EPSG:32633", 1, C.byref(keys), C.byref(kl), C.byref(doubles),
                          C.byref(dl), C.byref(ascii), C.byref(al))
    assert st == 0, M.last_error(lib)
    directory = np.frombuffer(M.take_buffer(lib, keys, kl.value), dtype="<u2")
    text = M.take_buffer(lib, ascii, al.value)
    assert M.take_buffer(lib, doubles, dl.value) == b""
    assert directory[0] == 1 and directory.size == 4 + 4 * directory[3]
    records = directory[4:].reshape(-1, 4)
    assert dict((int(r[0]), int(r[3])) for r in records if r[1] == 0)[3072] == 32633
    assert dict((int(r[0]), int(r[3])) for r in records if r[1] == 0)[1025] == 2
    assert text.endswith(b"\0") and b"UTM zone 33N" in text
