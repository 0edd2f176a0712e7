"""ctypes view of libmavo's C interface, as a host program sees it."""

import ctypes as C
import os

c_int_p = C.POINTER(C.c_int)


class DtypeInfo(C.Structure):
    _fields_ = [
        ("code", C.c_uint8),
        ("sample_format", C.c_uint8),
        ("bits", C.c_uint8),
        ("dlpack_code", C.c_uint8),
        ("dlpack_bits", C.c_uint8),
        ("name", C.c_char_p),
    ]


class HeaderInfo(C.Structure):
    _fields_ = [
        ("width", C.c_uint32),
        ("height", C.c_uint32),
        ("tile_width", C.c_uint16),
        ("tile_height", C.c_uint16),
        ("band_count", C.c_uint16),
        ("bits_per_sample", C.c_uint8),
        ("sample_format", C.c_uint8),
        ("tiles_x", C.c_uint32),
        ("tiles_y", C.c_uint32),
        ("first_tile_offset", C.c_uint64),
        ("dtype", C.c_int32),
    ]


class Layout(C.Structure):
    _fields_ = [
        ("shape", C.c_int64 * 4),
        ("ndim", C.c_int32),
        ("strides", C.c_int64 * 4),
        ("canonical_order", C.c_int32),
    ]


class WriteDesc(C.Structure):
    _fields_ = [
        ("width", C.c_uint32),
        ("height", C.c_uint32),
        ("tile_size", C.c_uint16),
        ("samples_per_pixel", C.c_uint16),
        ("dtype", C.c_int32),
        ("transform", C.POINTER(C.c_double)),
        ("srs", C.c_char_p),
        ("pixel_is_point", C.c_int32),
        ("alignment", C.c_uint32),
    ]


RECORDS = {
    "mavo_dtype_info": DtypeInfo,
    "mavo_header_info": HeaderInfo,
    "mavo_layout": Layout,
    "mavo_write_desc": WriteDesc,
}

_P = C.c_void_p
_SIGNATURES = {
    "mavo_api_version": (C.c_int, []),
    "mavo_version_string": (C.c_char_p, []),
    "mavo_openzl_format_version": (C.c_uint32, []),
    "mavo_dtype_table": (C.c_size_t, [C.POINTER(C.POINTER(DtypeInfo))]),
    "mavo_last_error": (C.c_char_p, []),
    "mavo_clear_error": (None, []),
    "mavo_free": (None, [_P]),
    "mavo_spec_parse": (C.c_int, [_P, C.c_size_t, C.POINTER(_P)]),
    "mavo_spec_destroy": (None, [_P]),
    "mavo_spec_header": (C.c_int, [_P, C.POINTER(HeaderInfo)]),
    "mavo_compile_layout": (
        C.c_int,
        [C.c_char_p, C.c_int64, C.c_int64, C.c_int64, C.c_int64, C.POINTER(Layout)],
    ),
    "mavo_read": (
        C.c_int,
        [C.c_char_p, _P, c_int_p, C.c_size_t, C.c_int, C.c_int, C.c_int, C.c_int,
         C.c_char_p, C.c_int, _P, C.c_size_t],
    ),
    "mavo_read_stack": (
        C.c_int,
        [C.POINTER(C.c_char_p), C.POINTER(_P), C.c_size_t, c_int_p, C.c_size_t, c_int_p,
         C.c_size_t, C.c_int, C.c_int, C.c_int, C.c_int, C.c_char_p, C.c_int, _P,
         C.c_size_t],
    ),
    "mavo_set_data_paths": (None, [C.c_char_p, C.c_char_p]),
    "mavo_index_file": (C.c_int, [C.c_char_p, C.POINTER(_P), C.POINTER(C.c_size_t)]),
    "mavo_write": (
        C.c_int,
        [C.c_char_p, C.POINTER(WriteDesc), C.POINTER(_P), C.POINTER(C.c_size_t), C.c_size_t,
         C.POINTER(_P), C.POINTER(C.c_size_t)],
    ),
    "mavo_write_base_offset": (C.c_int, [C.POINTER(WriteDesc), C.POINTER(C.c_uint64)]),
    "mavo_geokeys": (
        C.c_int,
        [C.c_char_p, C.c_int, C.POINTER(_P), C.POINTER(C.c_size_t), C.POINTER(_P),
         C.POINTER(C.c_size_t), C.POINTER(_P), C.POINTER(C.c_size_t)],
    ),
}


def library_path():
    return os.environ.get("MAVO_LIBRARY") or os.path.join(
        os.environ.get("MAVO_BUILD_DIR", "build"), "libmavo.so")


def load(path=None):
    """Loads libmavo.so and declares every C function it exports."""
    lib = C.CDLL(path or library_path())
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name, None)
        if fn is None:
            continue
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def last_error(lib):
    e = lib.mavo_last_error()
    return None if e is None else e.decode()


def take_buffer(lib, ptr, length):
    """Copies a C-heap buffer returned by the library and frees it."""
    if not ptr:
        return b""
    data = C.string_at(ptr, length)
    lib.mavo_free(ptr)
    return data


# --- Test helpers: real OpenZL frames and container files ----------------

_frames = None


def frames_lib():
    global _frames
    if _frames is None:
        path = os.environ.get("MAVO_TEST_FRAMES_LIB") or os.path.join(
            os.environ.get("MAVO_BUILD_DIR", "build"), "tests", "libzl_test_frames.so")
        _frames = C.CDLL(path)
        _frames.zl_test_compress.restype = C.c_size_t
        _frames.zl_test_compress.argtypes = [_P, C.c_size_t, C.c_size_t, C.c_int, _P, C.c_size_t]
        _frames.zl_test_compress_bound.restype = C.c_size_t
        _frames.zl_test_compress_bound.argtypes = [C.c_size_t]
    return _frames


def compress(array, format_version=24, serial=False):
    """One OpenZL frame of a contiguous numpy array's elements (numeric
    input of its item size, or serial bytes)."""
    import numpy as np

    a = np.ascontiguousarray(array)
    fl = frames_lib()
    cap = fl.zl_test_compress_bound(a.nbytes) + 1024
    dst = C.create_string_buffer(cap)
    width = 0 if serial else a.itemsize
    count = a.nbytes if serial else a.size
    n = fl.zl_test_compress(a.ctypes.data, width, count, format_version, dst, cap)
    assert n > 0, "OpenZL compression failed"
    return dst.raw[:n]


def tile_frames(image, tile, format_version=24):
    """Frames of a (bands, height, width) array in storage order (tile
    position first, band second); edge tiles hold only their part inside the
    image."""
    bands, h, w = image.shape
    frames = []
    for ty in range((h + tile - 1) // tile):
        for tx in range((w + tile - 1) // tile):
            for b in range(bands):
                part = image[b, ty * tile:(ty + 1) * tile, tx * tile:(tx + 1) * tile]
                frames.append(compress(part, format_version))
    return frames


def write_container(lib, path, image, tile, dtype, frames=None, transform=None, srs=None,
                    alignment=0):
    """Writes a container file with mavo_write; returns the header blob."""
    bands, h, w = image.shape
    frames = frames if frames is not None else tile_frames(image, tile)
    desc = WriteDesc(width=w, height=h, tile_size=tile, samples_per_pixel=bands, dtype=dtype,
                     alignment=alignment)
    if transform is not None:
        desc.transform = (C.c_double * 6)(*transform)
    if srs is not None:
        desc.srs = srs.encode()
    bufs = [C.create_string_buffer(f, len(f)) for f in frames]
    ptrs = (_P * len(frames))(*[C.cast(b, _P) for b in bufs])
    sizes = (C.c_size_t * len(frames))(*[len(f) for f in frames])
    blob, blob_len = _P(), C.c_size_t()
    st = lib.mavo_write(path.encode(), C.byref(desc), ptrs, sizes, len(frames), C.byref(blob),
                        C.byref(blob_len))
    assert st == 0, last_error(lib)
    return take_buffer(lib, blob, blob_len.value)


class Spec:
    """A parsed header blob, destroyed with the object."""

    def __init__(self, lib, blob):
        self.lib = lib
        self.handle = _P()
        st = lib.mavo_spec_parse(blob, len(blob), C.byref(self.handle))
        assert st == 0, last_error(lib)

    def __del__(self):
        if self.handle:
            self.lib.mavo_spec_destroy(self.handle)
            self.handle = _P()
