"""A host program sees exactly what the C header promises: record layouts,
sizes, enumerations and the exported symbol set."""

import ctypes as C
import os
import shutil
import subprocess

import pytest

import mavo_ctypes as M

PROBE = r"""
#include <stddef.h>
#include <stdio.h>
#include "mavo.h"
#define REC(T) printf(#T " size %zu\n", sizeof(T));
#define FLD(T, f) printf(#T " " #f " %zu\n", offsetof(T, f));
int main(void) {
  REC(mavo_dtype_info) FLD(mavo_dtype_info, code) FLD(mavo_dtype_info, sample_format)
  FLD(mavo_dtype_info, bits) FLD(mavo_dtype_info, dlpack_code)
  FLD(mavo_dtype_info, dlpack_bits) FLD(mavo_dtype_info, name)
  REC(mavo_header_info) FLD(mavo_header_info, width) FLD(mavo_header_info, height)
  FLD(mavo_header_info, tile_width) FLD(mavo_header_info, tile_height)
  FLD(mavo_header_info, band_count) FLD(mavo_header_info, bits_per_sample)
  FLD(mavo_header_info, sample_format) FLD(mavo_header_info, tiles_x)
  FLD(mavo_header_info, tiles_y) FLD(mavo_header_info, first_tile_offset)
  FLD(mavo_header_info, dtype)
  REC(mavo_layout) FLD(mavo_layout, shape) FLD(mavo_layout, ndim)
  FLD(mavo_layout, strides) FLD(mavo_layout, canonical_order)
  REC(mavo_write_desc) FLD(mavo_write_desc, width) FLD(mavo_write_desc, height)
  FLD(mavo_write_desc, tile_size) FLD(mavo_write_desc, samples_per_pixel)
  FLD(mavo_write_desc, dtype) FLD(mavo_write_desc, transform) FLD(mavo_write_desc, srs)
  FLD(mavo_write_desc, pixel_is_point) FLD(mavo_write_desc, alignment)
  printf("enum MAVO_DTYPE_FLOAT4_E2M1 %d\n", (int)MAVO_DTYPE_FLOAT4_E2M1);
  printf("enum MAVO_ERR_INTERNAL %d\n", (int)MAVO_ERR_INTERNAL);
  return 0;
}
"""


def _compile_and_run(tmp_path, source_dir, compiler, std, suffix):
    src = tmp_path / f"probe{suffix}"
    src.write_text(PROBE)
    exe = tmp_path / f"probe_{std}"
    inc = os.path.join(source_dir, "core", "capi")
    dlpack = os.path.join(os.environ.get("MAVO_BUILD_DIR", "build"), "dlpack", "include")
    subprocess.run([compiler, f"-std={std}", "-Wall", "-Werror", "-pedantic", "-I", inc,
                    "-I", dlpack, str(src), "-o", str(exe)], check=True)
    return subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def probe_lines(tmp_path_factory, source_dir):
    cc = shutil.which("cc") or shutil.which("gcc")
    cxx = shutil.which("c++") or shutil.which("g++")
    tmp = tmp_path_factory.mktemp("abi")
    as_c = _compile_and_run(tmp, source_dir, cc, "c99", ".c")
    as_cxx = _compile_and_run(tmp, source_dir, cxx, "c++17", ".cpp")
    assert as_c == as_cxx, "the header must lay out records alike in C and C++"
    return [line.split() for line in as_c.splitlines()]


def test_records_match_ctypes(probe_lines):
    for parts in probe_lines:
        if parts[0] == "enum":
            continue
        rec = M.RECORDS[parts[0]]
        if parts[1] == "size":
            assert C.sizeof(rec) == int(parts[2]), parts[0]
        else:
            assert getattr(rec, parts[1]).offset == int(parts[2]), (parts[0], parts[1])


def test_enumerations(probe_lines):
    enums = {p[1]: int(p[2]) for p in probe_lines if p[0] == "enum"}
    assert enums == {"MAVO_DTYPE_FLOAT4_E2M1": 28, "MAVO_ERR_INTERNAL": 99}


def test_exports_only_the_public_surface():
    out = subprocess.run(["nm", "-D", "--defined-only", M.library_path()],
                         check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    for raw, name in zip(names, demangled):
        ok = (raw.startswith("mavo_") or raw == "GDALRegister_MAVO"
              or "mavo::" in name)
        assert ok, f"unexpected export {name}"
    assert "ZL_DCtx_create" not in names and "ZSTD_decompress" not in names


def test_versions_and_dtype_table(lib):
    assert lib.mavo_api_version() == 1
    assert lib.mavo_version_string() == b"0.12.0"
    assert lib.mavo_openzl_format_version() == 24
    rows = C.POINTER(M.DtypeInfo)()
    assert lib.mavo_dtype_table(C.byref(rows)) == 28
    assert lib.mavo_dtype_table(None) == 28
    assert rows[0].name == b"uint8" and rows[27].name == b"float4_e2m1"
    assert (rows[11].dlpack_code, rows[11].dlpack_bits) == (255, 0)
    assert [rows[i].code for i in range(28)] == list(range(1, 29))


def test_spec_handle_round_trip(lib):
    blob = (b"dreb" + (1).to_bytes(2, "little") + (16).to_bytes(4, "little") * 2
            + (16).to_bytes(2, "little") * 2 + (1).to_bytes(2, "little") + bytes([8, 1])
            + (100).to_bytes(4, "little") + (10).to_bytes(4, "little"))
    spec = C.c_void_p()
    assert lib.mavo_spec_parse(blob, len(blob), C.byref(spec)) == 0
    assert M.last_error(lib) is None
    info = M.HeaderInfo()
    assert lib.mavo_spec_header(spec, C.byref(info)) == 0
    assert (info.width, info.tiles_x, info.first_tile_offset, info.dtype) == (16, 1, 100, 1)
    lib.mavo_spec_destroy(spec)
    keep = C.c_void_p(1234)
    assert lib.mavo_spec_parse(blob[:25], 25, C.byref(keep)) == 3
    assert keep.value == 1234
    assert M.last_error(lib) == "blob shorter than header"
    lib.mavo_clear_error()
    assert M.last_error(lib) is None
