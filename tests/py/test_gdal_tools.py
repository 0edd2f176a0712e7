"""GDAL's command-line tools read container files through the gdal_MAVO.so
plug-in found on GDAL_DRIVER_PATH."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import conftest_driver as D
from conftest_driver import gdal

pytestmark = pytest.mark.skipif(shutil.which("gdal_translate") is None,
                                reason="GDAL's command-line tools are not installed")


@pytest.fixture(scope="module")
def sample(lib, tmp_path_factory):
    d = tmp_path_factory.mktemp("gdal_tools")
    return D.make_file(lib, d, "rgb16.tif", "uint16", 3, 700, 1000, 256)


def run(*args):
    out = subprocess.run(list(args), capture_output=True, text=True, env=dict(os.environ),
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return out


def pixels(path):
    ds = gdal.Open(path)
    bands = [np.frombuffer(ds.GetRasterBand(b + 1).ReadRaster(), dtype=np.uint16)
             for b in range(ds.RasterCount)]
    return np.stack(bands).reshape(ds.RasterCount, ds.RasterYSize, ds.RasterXSize)


def test_gdalinfo_lists_the_dataset(sample):
    out = run("gdalinfo", "-oo", "MAVO_HEADER=" + sample.b64, sample.path).stdout
    assert "Driver: MAVO/mavo fast read path" in out
    assert "Size is 1000, 700" in out
    for b in (1, 2, 3):
        assert f"Band {b} Block=256x256 Type=UInt16" in out


def test_gdal_translate_gives_the_c_reads_pixels(lib, sample, tmp_path):
    out = str(tmp_path / "copy.tif")
    run("gdal_translate", "-q", "-of", "GTiff", "-oo", "MAVO_HEADER=" + sample.b64,
        "-oo", "NUM_THREADS=2", sample.path, out)
    want = np.frombuffer(D.c_read(lib, sample, [1, 2, 3], 0, 0, 1000, 700),
                         dtype=np.uint16).reshape(3, 700, 1000)
    assert np.array_equal(pixels(out), want)


def test_gdal_translate_window(lib, sample, tmp_path):
    out = str(tmp_path / "win.tif")
    run("gdal_translate", "-q", "-oo", "MAVO_HEADER=" + sample.b64, "-srcwin", "300", "10",
        "500", "600", "-b", "3", "-b", "1", sample.path, out)
    want = np.frombuffer(D.c_read(lib, sample, [3, 1], 300, 10, 500, 600),
                         dtype=np.uint16).reshape(2, 600, 500)
    assert np.array_equal(pixels(out), want)


def test_gdal_translate_average_matches_gdals_own_resampling(sample, tmp_path):
    # The same pixels as a plain GeoTIFF with the same tiling, resampled by GDAL.
    plain = str(tmp_path / "plain.tif")
    gdal.GetDriverByName("GTiff").CreateCopy(plain, D.mem_copy(sample),
                                             options=["TILED=YES", "BLOCKXSIZE=256",
                                                      "BLOCKYSIZE=256"])
    ours, theirs = str(tmp_path / "ours.tif"), str(tmp_path / "theirs.tif")
    args = ["-q", "-outsize", "50%", "50%", "-r", "average"]
    run("gdal_translate", *args, "-oo", "MAVO_HEADER=" + sample.b64, sample.path, ours)
    run("gdal_translate", *args, plain, theirs)
    got, want = pixels(ours), pixels(theirs)
    assert got.shape == (3, 350, 500)
    assert np.array_equal(got, want)
