"""The "MAVO" driver as GDAL's Python bindings see it, loaded by GDAL's own
plug-in loader: opening, native, resampled and converted reads, the block
cache, thread counts and every refused open."""

import base64
import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

import conftest_driver as D
import mavo_ctypes as M
from conftest_driver import gdal


@pytest.fixture(scope="module")
def files(lib, tmp_path_factory):
    d = tmp_path_factory.mktemp("gdal_driver")
    return {
        "uint16": D.make_file(lib, d, "rgb16.tif", "uint16", 3, 700, 1000, 256),
        "uint8": D.make_file(lib, d, "u8.tif", "uint8", 2, 130, 150, 64, seed=2),
        "int16": D.make_file(lib, d, "i16.tif", "int16", 2, 100, 90, 32, seed=3),
        "int32": D.make_file(lib, d, "i32.tif", "int32", 1, 70, 80, 32, seed=4),
        "int64": D.make_file(lib, d, "i64.tif", "int64", 1, 40, 50, 16, seed=5),
        "float32": D.make_file(lib, d, "f32.tif", "float32", 3, 90, 120, 64, seed=6),
        "float64": D.make_file(lib, d, "f64.tif", "float64", 2, 50, 70, 32, seed=7),
        "cint16": D.make_file(lib, d, "ci16.tif", "cint16", 2, 40, 50, 16, seed=8),
        "cfloat32": D.make_file(lib, d, "cf32.tif", "cfloat32", 1, 40, 50, 16, seed=9),
    }


def test_plugin_registered_the_driver():
    drv = gdal.GetDriverByName("MAVO")
    assert drv is not None, "gdal_MAVO.so was not loaded from GDAL_DRIVER_PATH"
    assert drv.GetMetadataItem("DMD_LONGNAME") == "mavo fast read path"
    assert drv.GetMetadataItem("DCAP_RASTER") == "YES"


def test_dataset_shape(files):
    f = files["uint16"]
    ds = f.open()
    assert ds is not None
    assert ds.GetDriver().ShortName == "MAVO"
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (1000, 700, 3)
    assert ds.GetDescription() == f.path
    for b in range(1, 4):
        band = ds.GetRasterBand(b)
        assert band.DataType == gdal.GDT_UInt16
        assert band.GetBlockSize() == [256, 256]


@pytest.mark.parametrize("name", ["uint8", "int16", "int32", "int64", "float32", "float64",
                                  "cint16", "cfloat32", "uint16"])
@pytest.mark.parametrize("bands,interleaved", [
    (None, False), ([2, 2], False), ([2, 1], True), ([1], True)])
def test_native_reads_equal_the_c_interface(lib, files, name, bands, interleaved):
    f = files[name]
    bands = [b for b in (bands or range(1, f.bands + 1)) if b <= f.bands] or [1]
    ds = f.open()
    size = f.image.dtype.itemsize
    n = len(bands)
    w, h = f.image.shape[2], f.image.shape[1]
    for x, y, ww, hh in [(0, 0, w, h), (f.tile // 2, 3, w - f.tile // 2 - 1, h - 5),
                         (f.tile, f.tile, 1, 1)]:
        if interleaved:
            got = ds.ReadRaster(x, y, ww, hh, band_list=bands, buf_pixel_space=n * size,
                                buf_line_space=n * size * ww, buf_band_space=size)
            want = D.c_read(lib, f, bands, x, y, ww, hh, pattern="y x b")
        else:
            got = ds.ReadRaster(x, y, ww, hh, band_list=bands)
            want = D.c_read(lib, f, bands, x, y, ww, hh)
        assert got == want, (x, y, ww, hh)
        # And both are the source pixels.
        src = np.ascontiguousarray(f.image[[b - 1 for b in bands], y:y + hh, x:x + ww])
        if interleaved:
            src = np.ascontiguousarray(src.transpose(1, 2, 0))
        assert got == src.tobytes()


@pytest.mark.parametrize("window,buf,buf_type,alg", [
    ((300, 10, 100, 10), (50, 5), None, gdal.GRIORA_NearestNeighbour),
    ((300, 10, 100, 10), (50, 5), None, gdal.GRIORA_Average),
    ((900, 600, 100, 100), (10, 10), None, gdal.GRIORA_Average),
    ((0, 0, 1000, 700), (333, 250), None, gdal.GRIORA_Average),
    ((250, 250, 20, 15), (47, 31), None, gdal.GRIORA_NearestNeighbour),
    ((300, 10, 100, 10), (100, 10), gdal.GDT_Float32, gdal.GRIORA_NearestNeighbour),
    ((10, 20, 700, 600), (350, 300), gdal.GDT_Float32, gdal.GRIORA_Average),
])
def test_resampled_and_converted_reads_equal_gdals_mem_driver(files, window, buf, buf_type, alg):
    f = files["uint16"]
    ds = f.open()
    mem = D.mem_copy(f)
    kw = dict(buf_xsize=buf[0], buf_ysize=buf[1], band_list=[3, 1, 3], resample_alg=alg)
    if buf_type is not None:
        kw["buf_type"] = buf_type
    got = ds.ReadRaster(*window, **kw)
    want = mem.ReadRaster(*window, **kw)
    assert got is not None and got == want
    # The band view goes the same way.
    got_band = ds.GetRasterBand(2).ReadRaster(*window, **{k: v for k, v in kw.items()
                                                           if k != "band_list"})
    want_band = mem.GetRasterBand(2).ReadRaster(*window, **{k: v for k, v in kw.items()
                                                             if k != "band_list"})
    assert got_band == want_band


def test_block_reads_through_the_cache(files):
    f = files["uint16"]
    ds = f.open()
    band = ds.GetRasterBand(2)
    tile = 256
    for bx, by in [(0, 0), (3, 2), (1, 2), (3, 0)]:
        block = band.ReadBlock(bx, by)
        assert len(block) == tile * tile * 2
        arr = np.frombuffer(block, dtype=np.uint16).reshape(tile, tile)
        src = f.image[1, by * tile:(by + 1) * tile, bx * tile:(bx + 1) * tile]
        ch, cw = src.shape
        assert np.array_equal(arr[:ch, :cw], src), (bx, by)


@pytest.mark.parametrize("threads", ["ALL_CPUS", "all_cpus", "1", "0", "-3", "abc", "4"])
def test_num_threads_values_all_read_the_same_pixels(files, threads):
    f = files["uint16"]
    ds = f.open("NUM_THREADS=" + threads)
    assert ds is not None
    got = np.frombuffer(ds.ReadRaster(0, 0, 1000, 700), dtype=np.uint16).reshape(3, 700, 1000)
    assert np.array_equal(got, f.image)


def test_num_threads_above_1024_is_clamped(files, tmp_path):
    # The pool is sized once per process: a process of its own.
    f = files["uint16"]
    code = (
        "from osgeo import gdal\n"
        "import hashlib, sys\n"
        "gdal.SetConfigOption('CPL_DEBUG', 'ON')\n"
        f"ds = gdal.OpenEx({f.path!r}, allowed_drivers=['MAVO'],"
        f" open_options=['MAVO_HEADER={f.b64}', 'NUM_THREADS=5000'])\n"
        "sys.stdout.write(hashlib.sha256(ds.ReadRaster()).hexdigest())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert "NUM_THREADS=5000 clamped to 1024" in out.stderr
    assert out.stdout == hashlib.sha256(f.image.tobytes()).hexdigest()


def _opened(path, b64, flags=gdal.OF_RASTER):
    with D.Messages() as log:
        ds = gdal.OpenEx(path, flags, allowed_drivers=["MAVO"],
                         open_options=["MAVO_HEADER=" + b64])
    return ds, log


def test_refused_opens(lib, files, tmp_path):
    f = files["uint16"]
    image = np.zeros((1, 20, 30), dtype=np.float16)
    half_blob = M.write_container(lib, str(tmp_path / "half.tif"), image, 16, 9)
    data = open(f.path, "rb").read()
    short = tmp_path / "short.tif"
    short.write_bytes(data[:-1])
    b64 = lambda blob: base64.b64encode(blob).decode()  # noqa: E731
    missing = str(tmp_path / "missing.tif")
    cases = [
        (f.path, "AAAA", gdal.OF_RASTER | gdal.OF_UPDATE, "MAVO is read-only"),
        (f.path, "", gdal.OF_RASTER, "Failed to base64-decode MAVO_HEADER"),
        (f.path, "@@@@", gdal.OF_RASTER, "Failed to base64-decode MAVO_HEADER"),
        (f.path, b64(f.blob + b"\0"), gdal.OF_RASTER,
         "MAVO blob invalid: blob size does not match tile count"),
        (missing, b64(half_blob), gdal.OF_RASTER,
         "MAVO: sample type is not exposable through the GDAL driver, use the native read API"),
        (missing, f.b64, gdal.OF_RASTER, "Cannot open file: " + missing),
        (str(short), f.b64, gdal.OF_RASTER,
         f"MAVO: tile data needs {len(data)} bytes, file has {len(data) - 1}"),
    ]
    for path, header, flags, message in cases:
        ds, log = _opened(path, header, flags)
        assert ds is None, message
        assert log.texts == [message]


def _file_with_a_corrupt_tile(lib, tmp_path):
    """64 x 64 in four 32-pixel tiles; the second tile's frame is ruined."""
    f = D.make_file(lib, tmp_path, "bad.tif", "uint16", 1, 64, 64, 32)
    sizes = np.frombuffer(f.blob[26:], dtype="<u4")
    first = int(np.frombuffer(f.blob[22:26], dtype="<u4")[0])
    data = bytearray(open(f.path, "rb").read())
    start = first + int(sizes[0])  # the second tile
    for i in range(start + 4, start + int(sizes[1])):
        data[i] ^= 0x5A
    open(f.path, "wb").write(bytes(data))
    return f


@pytest.mark.parametrize("threads", ["1", "4"])
def test_corrupt_frame_fails_with_the_tiles_message_only(lib, tmp_path, threads):
    # On the pool the tile fails on a worker; its message still reaches
    # this thread, once.
    f = _file_with_a_corrupt_tile(lib, tmp_path)
    ds = f.open("NUM_THREADS=" + threads)
    for size in (64, 32):  # native and staged reads
        with D.Messages() as log:
            try:
                got = ds.ReadRaster(0, 0, 64, 64, size, size)
            except RuntimeError:
                got = None
        assert got is None
        assert len(log.items) == 1, log.texts
        assert log.items[0][0] == gdal.CE_Failure
        assert log.texts[0].startswith("mavo: OpenZL decode failed: ")


def test_failing_tile_raises_its_message_with_exceptions_on(lib, tmp_path):
    f = _file_with_a_corrupt_tile(lib, tmp_path)
    texts = {}
    with D.gdal_exceptions():
        for threads in ("1", "4"):
            ds = f.open("NUM_THREADS=" + threads)
            with pytest.raises(RuntimeError) as raised:
                ds.ReadRaster(0, 0, 64, 64)
            texts[threads] = str(raised.value)
    assert texts["1"].startswith("mavo: OpenZL decode failed: "), texts["1"]
    assert texts["4"] == texts["1"]
