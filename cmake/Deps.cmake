# OpenZL, zstd and LZ4 come as C sources inside pinned Rust crates. cargo
# fetches them (versions and checksums pinned by extern/deps/Cargo.lock) and
# we compile them here as static, position-independent, optimised libraries.

find_program(CARGO cargo HINTS "$ENV{HOME}/.cargo/bin" REQUIRED)
set(_deps_manifest "${PROJECT_SOURCE_DIR}/extern/deps/Cargo.toml")

execute_process(
  COMMAND "${CARGO}" fetch --locked --manifest-path "${_deps_manifest}"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cargo fetch of the pinned C dependencies failed:\n${_err}")
endif()
execute_process(
  COMMAND "${CARGO}" metadata --locked --offline --format-version 1
          --manifest-path "${_deps_manifest}"
  OUTPUT_VARIABLE _meta RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cargo metadata failed:\n${_err}")
endif()

function(_crate_dir name out)
  string(JSON _n LENGTH "${_meta}" packages)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE ${_last})
    string(JSON _pname GET "${_meta}" packages ${i} name)
    if(_pname STREQUAL name)
      string(JSON _manifest GET "${_meta}" packages ${i} manifest_path)
      get_filename_component(_dir "${_manifest}" DIRECTORY)
      set(${out} "${_dir}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "crate ${name} not found in cargo metadata")
endfunction()

_crate_dir(openzl-sys OPENZL_CRATE)
_crate_dir(zstd-sys ZSTD_CRATE)
_crate_dir(lz4-sys LZ4_CRATE)
set(OPENZL_ROOT "${OPENZL_CRATE}/openzl")
set(ZSTD_LIB_DIR "${ZSTD_CRATE}/zstd/lib")
set(LZ4_LIB_DIR "${LZ4_CRATE}/liblz4/lib")

# The frame formats we promise to decode.
file(STRINGS "${OPENZL_ROOT}/include/openzl/zl_version.h" _ver
     REGEX "#define ZL_M(AX|IN)_FORMAT_VERSION")
string(REGEX MATCH "ZL_MAX_FORMAT_VERSION \\(([0-9]+)\\)" _m "${_ver}")
set(_max "${CMAKE_MATCH_1}")
string(REGEX MATCH "ZL_MIN_FORMAT_VERSION \\(([0-9]+)\\)" _m "${_ver}")
set(_min "${CMAKE_MATCH_1}")
if(NOT _max STREQUAL "24" OR NOT _min STREQUAL "8")
  message(FATAL_ERROR
    "OpenZL at ${OPENZL_ROOT} supports frame formats ${_min}..${_max}; "
    "mavo needs exactly 8..24 (OpenZL 0.2.0). Check extern/deps/Cargo.lock.")
endif()
message(STATUS "OpenZL: ${OPENZL_ROOT} (frame formats ${_min}..${_max})")

# _dep_flags(target crate_dir): the crate folder is mapped away so that
# __FILE__ in OpenZL's error context (and the debug info) reads relative to
# the dependency's own root, never the builder's cargo registry.
function(_dep_flags target crate_dir)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    C_STANDARD 11)
  # Third-party code: optimised whatever the build type, no warnings, and
  # never instrumented by our sanitizer build. The fuzz build gives it
  # coverage feedback and bounds checks, so mutations inside frames count.
  if(MAVO_BUILD_FUZZ)
    # Requests beyond the fuzz targets' malloc limit fail as a normal
    # allocator fails them (fuzz/support/dependency_alloc.c).
    set(_instrument -fsanitize=fuzzer-no-link,address -Dmalloc=mavo_fuzz_dep_malloc
        -Dcalloc=mavo_fuzz_dep_calloc -Drealloc=mavo_fuzz_dep_realloc)
    target_link_libraries(${target} PUBLIC mavo_fuzz_dep_alloc)
  else()
    set(_instrument -fno-sanitize=all)
  endif()
  target_compile_options(${target} PRIVATE -O3 -w ${_instrument}
    "-ffile-prefix-map=${crate_dir}/=")
  target_compile_definitions(${target} PRIVATE NDEBUG)
  # Our code includes the headers: map the folder there too.
  target_compile_options(${target} INTERFACE "-ffile-prefix-map=${crate_dir}/=")
endfunction()

if(MAVO_BUILD_FUZZ)
  add_library(mavo_fuzz_dep_alloc STATIC "${PROJECT_SOURCE_DIR}/fuzz/support/dependency_alloc.c")
endif()

# zstd: only what OpenZL's back end needs (common, compress, decompress).
file(GLOB _zstd_src
  "${ZSTD_LIB_DIR}/common/*.c"
  "${ZSTD_LIB_DIR}/compress/*.c"
  "${ZSTD_LIB_DIR}/decompress/*.c"
  "${ZSTD_LIB_DIR}/decompress/*.S")
add_library(mavo_zstd STATIC ${_zstd_src})
target_include_directories(mavo_zstd SYSTEM PUBLIC "${ZSTD_LIB_DIR}")
_dep_flags(mavo_zstd "${ZSTD_CRATE}")

add_library(mavo_lz4 STATIC "${LZ4_LIB_DIR}/lz4.c" "${LZ4_LIB_DIR}/lz4hc.c")
target_include_directories(mavo_lz4 SYSTEM PUBLIC "${LZ4_LIB_DIR}")
_dep_flags(mavo_lz4 "${LZ4_CRATE}")

file(GLOB_RECURSE _ozl_src
  "${OPENZL_ROOT}/src/*.c"
  "${OPENZL_ROOT}/src/*.S")
add_library(mavo_openzl STATIC ${_ozl_src})
target_include_directories(mavo_openzl SYSTEM PUBLIC "${OPENZL_ROOT}/include")
target_include_directories(mavo_openzl PRIVATE "${OPENZL_ROOT}/src")
target_link_libraries(mavo_openzl PUBLIC mavo_zstd mavo_lz4 m)
_dep_flags(mavo_openzl "${OPENZL_CRATE}")
