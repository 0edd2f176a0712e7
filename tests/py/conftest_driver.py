"""Container files for the GDAL driver tests, and the ways to read them that
the driver is compared with: the C interface and GDAL's own MEM driver."""

import base64
import contextlib
import ctypes as C
import os

import numpy as np

import mavo_ctypes as M

os.environ.setdefault("GDAL_DRIVER_PATH", os.environ.get("MAVO_BUILD_DIR", "build"))

from osgeo import gdal  # noqa: E402

# mavo dtype code, numpy type, GDAL type.
TYPES = {
    "uint8": (1, np.uint8, gdal.GDT_Byte),
    "uint16": (3, np.uint16, gdal.GDT_UInt16),
    "int16": (4, np.int16, gdal.GDT_Int16),
    "int32": (6, np.int32, gdal.GDT_Int32),
    "int64": (8, np.int64, gdal.GDT_Int64),
    "float32": (10, np.float32, gdal.GDT_Float32),
    "float64": (11, np.float64, gdal.GDT_Float64),
    "cint16": (12, np.dtype([("re", "<i2"), ("im", "<i2")]), gdal.GDT_CInt16),
    "cfloat32": (15, np.complex64, gdal.GDT_CFloat32),
}


def samples(dtype_name, bands, height, width, seed=1):
    """Smooth data with noise, every band different; floats stay finite."""
    _, np_type, _ = TYPES[dtype_name]
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x * (b + 1) + y * 3 + b * 50) % 200 for b in range(bands)])
    noisy = base + rng.integers(0, 8, size=base.shape)
    dt = np.dtype(np_type)
    if dt.names:  # complex integers: two int16 parts
        out = np.zeros(noisy.shape, dtype=dt)
        out["re"] = noisy - 100
        out["im"] = (noisy * 7) % 300 - 150
        return out
    if dt.kind == "c":
        return (noisy + 1j * (noisy % 13)).astype(dt)
    if dt.kind == "f":
        return (noisy * 0.25).astype(dt)
    return (noisy - (100 if dt.kind == "i" else 0)).astype(dt)


class File:
    """A written container file with its pixels and blob."""

    def __init__(self, lib, path, image, tile, dtype_name):
        self.path = path
        self.image = image
        self.tile = tile
        self.dtype_name = dtype_name
        self.code, _, self.gdal_type = TYPES[dtype_name]
        self.blob = M.write_container(lib, path, image, tile, self.code)
        self.b64 = base64.b64encode(self.blob).decode()

    @property
    def bands(self):
        return self.image.shape[0]

    def open(self, *extra_options, flags=gdal.OF_RASTER):
        return gdal.OpenEx(self.path, flags, allowed_drivers=["MAVO"],
                           open_options=["MAVO_HEADER=" + self.b64, *extra_options])


def make_file(lib, directory, name, dtype_name, bands, height, width, tile, seed=1):
    image = samples(dtype_name, bands, height, width, seed)
    return File(lib, str(directory / name), image, tile, dtype_name)


def c_read(lib, f, bands, x, y, w, h, pattern="b y x", threads=1):
    """The same window through mavo_read, as raw bytes."""
    spec = M.Spec(lib, f.blob)
    itemsize = f.image.dtype.itemsize
    size = len(bands) * w * h * itemsize
    dst = C.create_string_buffer(size)
    band_arr = (C.c_int * len(bands))(*bands)
    st = lib.mavo_read(f.path.encode(), spec.handle, band_arr, len(bands), y, h, x, w,
                       pattern.encode(), threads, dst, size)
    assert st == 0, M.last_error(lib)
    return dst.raw


def mem_copy(f):
    """GDAL's MEM driver holding the same source pixels."""
    bands, h, w = f.image.shape
    mem = gdal.GetDriverByName("MEM").Create("", w, h, bands, f.gdal_type)
    for b in range(bands):
        mem.GetRasterBand(b + 1).WriteRaster(0, 0, w, h, f.image[b].tobytes())
    return mem


class Messages:
    """GDAL messages raised on this thread while in scope."""

    def __init__(self):
        self.items = []

    def _handler(self, cls, number, text):
        if cls >= gdal.CE_Failure:
            self.items.append((cls, number, text))

    def __enter__(self):
        gdal.ErrorReset()
        gdal.PushErrorHandler(self._handler)
        return self

    def __exit__(self, *exc):
        gdal.PopErrorHandler()
        return False

    @property
    def texts(self):
        return [t for _, _, t in self.items]


@contextlib.contextmanager
def gdal_exceptions():
    """GDAL's Python exceptions on while in scope, as an application sets them."""
    was_on = gdal.GetUseExceptions()
    gdal.UseExceptions()
    try:
        yield
    finally:
        if not was_on:
            gdal.DontUseExceptions()
