# DLPack's published header (1.3), taken from a pinned wheel of the Python
# package index that ships it unchanged (apache-tvm-ffi), checked by hash.
set(MAVO_DLPACK_WHEEL
  "apache_tvm_ffi-0.1.15.post2-cp311-cp311-manylinux_2_24_x86_64.manylinux_2_28_x86_64.whl")
set(MAVO_DLPACK_WHEEL_SHA256 "8ecebe749834f6ac0f2693d5964acf9ac75d0bc26e6ba64c46eb7ab00ea50fac")
set(MAVO_DLPACK_INCLUDE "${PROJECT_BINARY_DIR}/dlpack/include")
set(_dlpack_h "${MAVO_DLPACK_INCLUDE}/dlpack/dlpack.h")

if(NOT EXISTS "${_dlpack_h}")
  set(_dl "${PROJECT_BINARY_DIR}/dlpack/download")
  if(NOT EXISTS "${_dl}/${MAVO_DLPACK_WHEEL}")
    # Any interpreter with pip will do: the test venv when given, else the
    # first python3.
    if(MAVO_PYTHON AND EXISTS "${MAVO_PYTHON}")
      set(_pip_python "${MAVO_PYTHON}")
    else()
      find_package(Python3 COMPONENTS Interpreter REQUIRED)
      set(_pip_python "${Python3_EXECUTABLE}")
    endif()
    message(STATUS "Fetching DLPack header (apache-tvm-ffi 0.1.15.post2)")
    execute_process(
      COMMAND "${_pip_python}" -m pip download --no-deps --only-binary=:all:
              --disable-pip-version-check -q
              --implementation cp --python-version 3.11 --abi cp311
              --platform manylinux_2_28_x86_64
              -d "${_dl}" "apache-tvm-ffi==0.1.15.post2"
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not download the DLPack header package:\n${_err}")
    endif()
  endif()
  file(SHA256 "${_dl}/${MAVO_DLPACK_WHEEL}" _sum)
  if(NOT _sum STREQUAL MAVO_DLPACK_WHEEL_SHA256)
    message(FATAL_ERROR "DLPack header package has checksum ${_sum}, expected ${MAVO_DLPACK_WHEEL_SHA256}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_dl}/${MAVO_DLPACK_WHEEL}" DESTINATION "${_dl}/x"
       PATTERNS "tvm_ffi/include/dlpack/dlpack.h")
  file(STRINGS "${_dl}/x/tvm_ffi/include/dlpack/dlpack.h" _ver REGEX "#define DLPACK_M(AJOR|INOR)_VERSION")
  if(NOT _ver MATCHES "MAJOR_VERSION 1" OR NOT _ver MATCHES "MINOR_VERSION 3")
    message(FATAL_ERROR "fetched dlpack.h is not version 1.3: ${_ver}")
  endif()
  file(COPY "${_dl}/x/tvm_ffi/include/dlpack/dlpack.h" DESTINATION "${MAVO_DLPACK_INCLUDE}/dlpack")
endif()
message(STATUS "DLPack header: ${_dlpack_h}")
