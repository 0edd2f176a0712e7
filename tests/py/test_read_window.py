"""mavo_read and mavo_read_stack end to end: files written through the C
interface from numpy arrays, read back in every layout and compared."""

import ctypes as C
import os
import threading

import numpy as np
import pytest

import mavo_ctypes as M

DTYPES = {  # numpy type -> mavo_dtype code
    np.uint8: 1,
    np.int16: 4,
    np.uint16: 3,
    np.int32: 6,
    np.float32: 10,
    np.float64: 11,
    np.complex64: 15,
}


def cropped_frames(image, tile, format_version=24, serial=False):
    """Frames of a (bands, height, width) array in storage order, edge tiles
    cropped at the image border as the format stores them."""
    bands, h, w = image.shape
    frames = []
    for ty in range(0, h, tile):
        for tx in range(0, w, tile):
            for b in range(bands):
                part = np.ascontiguousarray(image[b, ty:ty + tile, tx:tx + tile])
                frames.append(M.compress(part, format_version, serial=serial))
    return frames


def make_file(lib, name, image, tile, frames=None, format_version=24):
    path = f"/vsimem/test_read_{name}_{os.getpid()}_{id(image)}.tif"
    code = DTYPES[image.dtype.type]
    frames = frames if frames is not None else cropped_frames(image, tile, format_version)
    blob = M.write_container(lib, path, image, tile, code, frames=frames)
    return path, M.Spec(lib, blob)


def groups_of(pattern):
    groups, current, open_ = [], None, False
    for ch in pattern:
        if ch == " ":
            continue
        if ch == "(":
            current, open_ = [], True
        elif ch == ")":
            groups.append(current)
            open_ = False
        elif open_:
            current.append(ch)
        else:
            groups.append([ch])
    return groups


def expected(stack, pattern):
    """stack: (n, b, y, x) array; the read laid out by the pattern."""
    groups = groups_of(pattern)
    order = [a for g in groups for a in g]
    axes = "nbyx"
    a = stack if "n" in order else stack[0]
    present = [ax for ax in axes if ax in order]
    a = np.transpose(a, [present.index(ax) for ax in order])
    sizes = dict(zip(order, a.shape))
    return np.ascontiguousarray(a).reshape([int(np.prod([sizes[x] for x in g])) for g in groups])


def read(lib, path, spec, bands, window, pattern, threads, dtype, size=None):
    """mavo_read into a buffer with 16 guard bytes; size: the dst_size passed
    (default: exactly the read)."""
    y_off, y_size, x_off, x_size = window
    nbytes = len(bands) * y_size * x_size * np.dtype(dtype).itemsize if bands else size
    buf = np.full(nbytes + 16, 0xCD, dtype=np.uint8)
    arr = (C.c_int * len(bands))(*bands) if bands else None
    st = lib.mavo_read(path.encode(), spec.handle, arr, len(bands) if bands else 0, y_off, y_size,
                       x_off, x_size, pattern.encode() if pattern else None, threads,
                       buf.ctypes.data, nbytes if size is None else size)
    return st, buf


def rng_image(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        return rng.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)


@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("pattern", ["b y x", "y x b", "n b y x", "(b y) x", "x y b"])
def test_window_reads_match_numpy(lib, dtype, pattern):
    image = rng_image(dtype, (3, 75, 101), 1)
    path, spec = make_file(lib, "types", image, 32)
    windows = [(0, 75, 0, 101), (32, 32, 64, 32), (3, 70, 17, 60), (74, 1, 100, 1)]
    for window in windows:
        for bands in ([1, 2, 3], [3, 1], [2, 2]):
            for threads in (1, 4):
                st, buf = read(lib, path, spec, bands, window, pattern, threads, dtype)
                assert st == 0, M.last_error(lib)
                y, h, x, w = window
                sub = image[np.array(bands) - 1, y:y + h, x:x + w][None]
                want = expected(sub, pattern)
                got = buf[:want.nbytes].view(dtype).reshape(want.shape)
                np.testing.assert_array_equal(got, want)
                assert (buf[want.nbytes:] == 0xCD).all(), "wrote past the read"


@pytest.mark.parametrize("version", [14, 16, 21, 24])
def test_frames_of_typed_format_versions_decode(lib, version):
    image = rng_image(np.uint16, (2, 40, 50), version)
    path, spec = make_file(lib, f"v{version}", image, 16, format_version=version)
    st, buf = read(lib, path, spec, None, (0, 40, 0, 50), None, 1, np.uint16, size=2 * 40 * 50 * 2)
    assert st == 0, M.last_error(lib)
    np.testing.assert_array_equal(buf[:8000].view(np.uint16).reshape(2, 40, 50), image)


def test_serial_frame_is_unexpected_output(lib):
    image = rng_image(np.uint8, (1, 16, 16), 3)
    frames = cropped_frames(image, 16, format_version=8, serial=True)
    path, spec = make_file(lib, "serial", image, 16, frames=frames)
    st, _ = read(lib, path, spec, [1], (0, 16, 0, 16), None, 1, np.uint8)
    assert st == 5
    assert M.last_error(lib) == ("mavo: unexpected tile output (type 1, width 1, size 256; "
                                 "expected numeric width 1, size 256)")


def test_refusals_and_file_faults(lib):
    image = rng_image(np.int16, (2, 40, 40), 4)
    frames = cropped_frames(image, 16)
    path, spec = make_file(lib, "faults", image, 16, frames=frames)
    whole = (0, 40, 0, 40)
    st, _ = read(lib, path, spec, [1], (0, 41, 0, 40), None, 1, np.int16)
    assert (st, M.last_error(lib)) == (2, "requested window out of bounds")
    st, _ = read(lib, path, spec, [1], whole, None, 1, np.int16, size=40 * 40 * 2 - 1)
    assert (st, M.last_error(lib)) == (1, "dst buffer too small for the requested read")

    # Corrupt the fifth frame inside the file.
    data = bytearray(_vsi_read(path))
    info = M.HeaderInfo()
    assert lib.mavo_spec_header(spec.handle, C.byref(info)) == 0
    offset = info.first_tile_offset + sum(len(f) for f in frames[:4])
    for i in range(offset + 4, offset + len(frames[4])):
        data[i] ^= 0x5A
    bad = path + ".bad.tif"
    _vsi_write(bad, bytes(data))
    st, _ = read(lib, bad, spec, [1, 2], whole, None, 1, np.int16)
    assert st == 5 and M.last_error(lib).startswith("mavo: OpenZL decode failed: ")
    st, _ = read(lib, bad, spec, [1, 2], whole, None, 4, np.int16)
    assert (st, M.last_error(lib)) == (5, "read failed")

    # Cut the file one byte short of its last tile.
    end = info.first_tile_offset + sum(len(f) for f in frames)
    short = path + ".short.tif"
    _vsi_write(short, bytes(data[:end - 1]))
    st, _ = read(lib, short, spec, [1], whole, None, 1, np.int16)
    assert (st, M.last_error(lib)) == (4, f"tile data needs {end} bytes, file has {end - 1}")


def _vsi_read(path):
    from osgeo import gdal
    f = gdal.VSIFOpenL(path, "rb")
    gdal.VSIFSeekL(f, 0, 2)
    size = gdal.VSIFTellL(f)
    gdal.VSIFSeekL(f, 0, 0)
    data = gdal.VSIFReadL(1, size, f)
    gdal.VSIFCloseL(f)
    return data


def _vsi_write(path, data):
    from osgeo import gdal
    f = gdal.VSIFOpenL(path, "wb")
    gdal.VSIFWriteL(data, 1, len(data), f)
    gdal.VSIFCloseL(f)


def read_stack(lib, paths, specs, n_index, bands, window, pattern, threads, nbytes):
    y_off, y_size, x_off, x_size = window
    buf = np.full(nbytes + 16, 0xCD, dtype=np.uint8)
    cpaths = (C.c_char_p * len(paths))(*[p.encode() for p in paths])
    cspecs = (C.c_void_p * len(specs))(*[s.handle for s in specs])
    idx = (C.c_int * len(n_index))(*n_index) if n_index else None
    bnd = (C.c_int * len(bands))(*bands) if bands else None
    st = lib.mavo_read_stack(cpaths, cspecs, len(paths), idx, len(n_index or []), bnd,
                             len(bands or []), y_off, y_size, x_off, x_size,
                             pattern.encode() if pattern else None, threads, buf.ctypes.data,
                             nbytes)
    return st, buf


def test_stack_reads_reorder_and_repeat_images(lib):
    images = [rng_image(np.float32, (2, 33, 47), 10 + i) for i in range(3)]
    files = [make_file(lib, f"stack{i}", im, 16) for i, im in enumerate(images)]
    paths = [f[0] for f in files]
    specs = [f[1] for f in files]
    stack = np.stack(images)
    window = (5, 20, 9, 30)
    sub = stack[:, :, 5:25, 9:39]
    cases = [
        (None, None, None, sub),  # every image, "n b y x"
        ([3, 1, 3], [2], "y x n b", sub[[2, 0, 2]][:, [1]]),
        ([2], [1, 2], None, sub[[1]]),  # one image: "b y x"
    ]
    for n_index, bands, pattern, src in cases:
        for threads in (1, 3):
            nbytes = src.nbytes
            st, buf = read_stack(lib, paths, specs, n_index, bands, window, pattern, threads,
                                 nbytes)
            assert st == 0, M.last_error(lib)
            default = "n b y x" if src.shape[0] > 1 else "b y x"
            want = expected(src, pattern or default)
            np.testing.assert_array_equal(buf[:nbytes].view(np.float32).reshape(want.shape), want)
            assert (buf[nbytes:] == 0xCD).all()
    st, _ = read_stack(lib, paths, specs, [3, 1], None, window, "b y x", 1, sub.nbytes)
    assert (st, M.last_error(lib)) == (1, "n > 1 needs n in the pattern")


def test_concurrent_reads_from_many_threads(lib):
    image = rng_image(np.uint16, (2, 96, 96), 77)
    path, spec = make_file(lib, "threads", image, 16)
    want = expected(image[None, :, 10:70, 5:90], "y x b")
    errors = []

    def worker(k):
        for i in range(20):
            st, buf = read(lib, path, spec, [1, 2], (10, 60, 5, 85), "y x b", 2 + (k + i) % 6,
                           np.uint16)
            if st != 0 or not np.array_equal(
                    buf[:want.nbytes].view(np.uint16).reshape(want.shape), want):
                errors.append((k, i, st))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
