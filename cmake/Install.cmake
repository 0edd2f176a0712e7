# Installation: the library, its public header, a CMake package config, a
# pkg-config file and the GDAL plug-in in the linked GDAL's plug-in folder.
include(CMakePackageConfigHelpers)

install(TARGETS mavo EXPORT mavoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES core/capi/mavo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(EXISTS "${PROJECT_BINARY_DIR}/dlpack/include/dlpack/dlpack.h")
  install(FILES "${PROJECT_BINARY_DIR}/dlpack/include/dlpack/dlpack.h"
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dlpack)
endif()

install(EXPORT mavoTargets NAMESPACE mavo:: FILE mavoTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mavo)
file(WRITE "${PROJECT_BINARY_DIR}/mavoConfig.cmake.in"
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/mavoTargets.cmake\")\n")
configure_package_config_file("${PROJECT_BINARY_DIR}/mavoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/mavoConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mavo)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/mavoConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/mavoConfig.cmake"
              "${PROJECT_BINARY_DIR}/mavoConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mavo)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH MAVO_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(cmake/mavo.pc.in "${PROJECT_BINARY_DIR}/mavo.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/mavo.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET gdal_MAVO)
  # GDAL looks for plug-ins in <libdir>/gdalplugins of its own prefix: with
  # the prefix /usr on Debian that is GDAL's folder. Override the folder for
  # other layouts.
  set(MAVO_GDAL_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/gdalplugins" CACHE PATH
      "Where the GDAL plug-in gdal_MAVO.so is installed (relative: under the prefix)")
  install(TARGETS gdal_MAVO LIBRARY DESTINATION "${MAVO_GDAL_PLUGIN_DIR}")
endif()
