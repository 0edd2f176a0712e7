"""DLPack reads consumed by numpy without a copy, in both capsule forms."""

import ctypes as C
import gc

import numpy as np
import pytest

import mavo_ctypes as M


class DLDevice(C.Structure):
    _fields_ = [("device_type", C.c_int), ("device_id", C.c_int32)]


class DLDataType(C.Structure):
    _fields_ = [("code", C.c_uint8), ("bits", C.c_uint8), ("lanes", C.c_uint16)]


class DLTensor(C.Structure):
    _fields_ = [
        ("data", C.c_void_p),
        ("device", DLDevice),
        ("ndim", C.c_int32),
        ("dtype", DLDataType),
        ("shape", C.POINTER(C.c_int64)),
        ("strides", C.POINTER(C.c_int64)),
        ("byte_offset", C.c_uint64),
    ]


class DLPackVersion(C.Structure):
    _fields_ = [("major", C.c_uint32), ("minor", C.c_uint32)]


class DLManagedTensorVersioned(C.Structure):
    pass


VersionedDeleter = C.CFUNCTYPE(None, C.POINTER(DLManagedTensorVersioned))
DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion),
    ("manager_ctx", C.c_void_p),
    ("deleter", VersionedDeleter),
    ("flags", C.c_uint64),
    ("dl_tensor", DLTensor),
]


class DLManagedTensor(C.Structure):
    pass


DLManagedTensor._fields_ = [
    ("dl_tensor", DLTensor),
    ("manager_ctx", C.c_void_p),
    ("deleter", C.CFUNCTYPE(None, C.POINTER(DLManagedTensor))),
]

PV = C.POINTER(DLManagedTensorVersioned)
PL = C.POINTER(DLManagedTensor)

_capsule_new = C.pythonapi.PyCapsule_New
_capsule_new.restype = C.py_object
_capsule_new.argtypes = [C.c_void_p, C.c_char_p, C.c_void_p]
# The destructor gets a dying object: handle it as a raw address, never as a
# Python reference.
_pyapi = C.PyDLL(None)
_capsule_is_valid = _pyapi.PyCapsule_IsValid
_capsule_is_valid.restype = C.c_int
_capsule_is_valid.argtypes = [C.c_void_p, C.c_char_p]
_capsule_ptr = _pyapi.PyCapsule_GetPointer
_capsule_ptr.restype = C.c_void_p
_capsule_ptr.argtypes = [C.c_void_p, C.c_char_p]
CapsuleDestructor = C.CFUNCTYPE(None, C.c_void_p)

VERSIONED = b"dltensor_versioned"
LEGACY = b"dltensor"


@CapsuleDestructor
def _versioned_unused(capsule):
    # Only a capsule nobody consumed still owns its tensor.
    if _capsule_is_valid(capsule, VERSIONED):
        t = C.cast(_capsule_ptr(capsule, VERSIONED), PV)
        t.contents.deleter(t)


@CapsuleDestructor
def _legacy_unused(capsule):
    if _capsule_is_valid(capsule, LEGACY):
        t = C.cast(_capsule_ptr(capsule, LEGACY), PL)
        t.contents.deleter(t)


class Producer:
    """What an array library's __dlpack__ protocol expects of a producer."""

    def __init__(self, lib, tensor, legacy=False):
        self.lib, self.tensor, self.legacy = lib, tensor, legacy

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        if self.legacy:
            wrapper = self.lib.mavo_dlpack_legacy(self.tensor)
            assert wrapper
            return _capsule_new(wrapper, LEGACY, C.cast(_legacy_unused, C.c_void_p))
        assert max_version is not None and max_version[0] >= 1
        return _capsule_new(C.cast(self.tensor, C.c_void_p), VERSIONED,
                            C.cast(_versioned_unused, C.c_void_p))


@pytest.fixture(scope="module")
def dl(lib):
    lib.mavo_read_dlpack.restype = C.c_int
    lib.mavo_read_dlpack.argtypes = [
        C.c_char_p, C.c_void_p, M.c_int_p, C.c_size_t, C.c_int, C.c_int, C.c_int, C.c_int,
        C.c_char_p, C.c_int, C.POINTER(PV)]
    lib.mavo_read_stack_dlpack.restype = C.c_int
    lib.mavo_read_stack_dlpack.argtypes = [
        C.POINTER(C.c_char_p), C.POINTER(C.c_void_p), C.c_size_t, M.c_int_p, C.c_size_t,
        M.c_int_p, C.c_size_t, C.c_int, C.c_int, C.c_int, C.c_int, C.c_char_p, C.c_int,
        C.POINTER(PV)]
    lib.mavo_dlpack_legacy.restype = PL
    lib.mavo_dlpack_legacy.argtypes = [PV]
    lib.mavo_dlpack_free.argtypes = [PV]
    lib.mavo_dlpack_legacy_free.argtypes = [PL]
    return lib


def make_file(lib, tmp_path, name, image, dtype, tile=64):
    path = str(tmp_path / name)
    blob = M.write_container(lib, path, image, tile, dtype)
    return path, M.Spec(lib, blob)


@pytest.fixture(scope="module")
def two_band(dl, tmp_path_factory):
    image = (np.arange(2 * 100 * 200, dtype=np.uint32) * 7919 % 65521).astype(np.uint16)
    image = image.reshape(2, 100, 200)
    path, spec = make_file(dl, tmp_path_factory.mktemp("dl"), "u16.tif", image, 3)
    return path, spec, image


def read_dlpack(lib, path, spec, pattern=None, window=(0, 100, 0, 200), threads=1):
    out = PV()
    st = lib.mavo_read_dlpack(path.encode(), spec.handle, None, 0, *window,
                              None if pattern is None else pattern.encode(), threads,
                              C.byref(out))
    assert st == 0, M.last_error(lib)
    return out


def tensor_facts(t):
    d = t.contents.dl_tensor
    n = d.ndim
    return ([d.shape[i] for i in range(n)], [d.strides[i] for i in range(n)],
            (d.dtype.code, d.dtype.bits, d.dtype.lanes))


@pytest.mark.parametrize("pattern,shape,strides,view", [
    (None, [2, 100, 200], [20000, 200, 1], lambda a: a),
    ("y x b", [100, 200, 2], [400, 2, 1], lambda a: a.transpose(1, 2, 0)),
    ("(b y x)", [40000], [1], lambda a: a.reshape(-1)),
])
def test_versioned_tensor_taken_without_copy(dl, two_band, pattern, shape, strides, view):
    path, spec, image = two_band
    t = read_dlpack(dl, path, spec, pattern)
    v = t.contents
    assert (v.version.major, v.version.minor, v.flags) == (1, 3, 0)
    assert (v.dl_tensor.device.device_type, v.dl_tensor.device.device_id) == (1, 0)
    assert v.dl_tensor.byte_offset == 0
    assert tensor_facts(t) == (shape, strides, (1, 16, 1))

    released = []
    free = C.cast(dl.mavo_dlpack_free, C.c_void_p).value
    assert C.cast(v.deleter, C.c_void_p).value == free

    @VersionedDeleter
    def counting(tensor):
        released.append(1)
        dl.mavo_dlpack_free(tensor)

    v.deleter = counting
    data = v.dl_tensor.data
    arr = np.from_dlpack(Producer(dl, t))
    assert arr.ctypes.data == data, "numpy must take the buffer over, not copy it"
    assert arr.dtype == np.uint16 and list(arr.shape) == shape
    assert [s // 2 for s in arr.strides] == strides
    np.testing.assert_array_equal(arr, view(image))
    assert released == []
    del arr
    gc.collect()
    assert released == [1]


def test_legacy_capsule(dl, two_band):
    path, spec, image = two_band
    t = read_dlpack(dl, path, spec, window=(10, 50, 20, 100), threads=2)
    data = t.contents.dl_tensor.data
    arr = np.from_dlpack(Producer(dl, t, legacy=True))
    assert arr.ctypes.data == data
    np.testing.assert_array_equal(arr, image[:, 10:60, 20:120])
    del arr


def test_unconsumed_wrapper_releases_everything(dl, two_band):
    path, spec, _ = two_band
    t = read_dlpack(dl, path, spec)
    wrapper = dl.mavo_dlpack_legacy(t)
    assert bytes(C.string_at(C.addressof(wrapper.contents.dl_tensor), C.sizeof(DLTensor))) == \
        bytes(C.string_at(C.addressof(t.contents.dl_tensor), C.sizeof(DLTensor)))
    wrapper.contents.deleter(wrapper)  # ASan checks that nothing leaks or is freed twice
    assert not dl.mavo_dlpack_legacy(None)


def test_stack_tensor(dl, tmp_path):
    rng = np.random.default_rng(3)
    images = [rng.random((2, 70, 90), dtype=np.float32) for _ in range(3)]
    files = [make_file(dl, tmp_path, f"f{i}.tif", im, 10, tile=32) for i, im in enumerate(images)]
    paths = (C.c_char_p * 3)(*[p.encode() for p, _ in files])
    specs = (C.c_void_p * 3)(*[s.handle.value for _, s in files])

    out = PV()
    assert dl.mavo_read_stack_dlpack(paths, specs, 3, None, 0, None, 0, 5, 60, 7, 80, None, 2,
                                     C.byref(out)) == 0, M.last_error(dl)
    assert tensor_facts(out)[0] == [3, 2, 60, 80]
    assert tensor_facts(out)[2] == (2, 32, 1)
    arr = np.from_dlpack(Producer(dl, out))
    np.testing.assert_array_equal(arr, np.stack(images)[:, :, 5:65, 7:87])
    del arr

    second = (C.c_int * 1)(2)
    out = PV()
    assert dl.mavo_read_stack_dlpack(paths, specs, 3, second, 1, None, 0, 0, 70, 0, 90, None, 1,
                                     C.byref(out)) == 0
    assert tensor_facts(out)[0] == [2, 70, 90]
    arr = np.from_dlpack(Producer(dl, out))
    np.testing.assert_array_equal(arr, images[1])


@pytest.mark.parametrize("dtype,numpy_type,want", [
    (15, np.complex64, (5, 64, 1)),      # cfloat32
    (17, np.uint8, (10, 8, 1)),          # float8_e4m3fn
    (19, np.uint16, (4, 16, 1)),         # bfloat16
])
def test_type_codes(dl, tmp_path, dtype, numpy_type, want):
    image = np.arange(1 * 32 * 32).astype(numpy_type).reshape(1, 32, 32)
    path, spec = make_file(dl, tmp_path, "t.tif", image, dtype, tile=32)
    t = read_dlpack(dl, path, spec, window=(0, 32, 0, 32))
    assert tensor_facts(t)[2] == want
    dl.mavo_dlpack_free(t)


def test_type_without_dlpack_form_reads_then_refuses(dl, tmp_path):
    image = np.arange(32 * 32, dtype=np.uint32).reshape(1, 32, 32)  # cint16: two int16 parts
    path, spec = make_file(dl, tmp_path, "c.tif", image, 12, tile=32)
    keep = C.cast(C.c_void_p(0x1234), PV)
    st = dl.mavo_read_dlpack(path.encode(), spec.handle, None, 0, 0, 32, 0, 32, None, 1,
                             C.byref(keep))
    assert st == 7
    assert M.last_error(dl) == "dtype has no DLPack representation"
    assert C.cast(keep, C.c_void_p).value == 0x1234

    # A read that fails first reports the read's failure instead.
    st = dl.mavo_read_dlpack(path.encode(), spec.handle, None, 0, 0, 33, 0, 32, None, 1,
                             C.byref(keep))
    assert st == 2


def test_argument_checks(dl, two_band):
    path, spec, _ = two_band
    out = PV()
    assert dl.mavo_read_dlpack(path.encode(), spec.handle, None, 0, 0, 1, 0, 1, None, 1,
                               None) == 1
    assert M.last_error(dl) == "mavo_read_dlpack: null argument"
    paths = (C.c_char_p * 2)(path.encode(), None)
    specs = (C.c_void_p * 2)(spec.handle.value, spec.handle.value)
    assert dl.mavo_read_stack_dlpack(paths, specs, 2, None, 0, None, 0, 0, 1, 0, 1, None, 1,
                                     C.byref(out)) == 1
    assert M.last_error(dl) == "mavo_read_stack_dlpack: null entry at index 1"
    assert dl.mavo_read_stack_dlpack(paths, specs, 0, None, 0, None, 0, 0, 1, 0, 1, None, 1,
                                     C.byref(out)) == 1
    assert M.last_error(dl) == "mavo_read_stack_dlpack: null or empty argument"
