# Installation, the CMake package, pkg-config files and CPack.
#
# Native: the module and the stand-in kernel as versioned shared libraries,
# psdhost, the public headers, the CMake package and pkg-config files.
# Win32: psdfilter.dll, QVCORE.dll with its by-ordinal import library,
# psdhost.exe, the headers and the CMake package for MinGW consumers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PSD_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/psdfilter)

# Private to the module and not installed: interface/text.h, reader/psd_layout.h.
set(PSD_PUBLIC_HEADERS
  interface/abi.h
  interface/filter.h
  interface/host_records.h
  interface/kernel.h
  interface/requests.h
  interface/results.h
  ${PROJECT_BINARY_DIR}/generated/psdfilter/version.h)
install(FILES ${PSD_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psdfilter)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/psdfilter)

if(WIN32)
  # The version resource: file version, product name, description.
  enable_language(RC)
  target_sources(psdfilter PRIVATE interface/psdfilter.rc)
  # Installed as targets, so that an install with --strip and CPack strip
  # them; the linker's by-name import libraries stay out: hosts load the
  # module at run time and take the kernel through its by-ordinal one.
  install(TARGETS psdfilter qvcore
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT by_name_import_libraries EXCLUDE_FROM_ALL)
  install(FILES ${QVCORE_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET psdhost)
    install(TARGETS psdhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(PSD_MODULE_FILE ${CMAKE_INSTALL_BINDIR}/psdfilter.dll)
  set(PSD_KERNEL_FILE ${CMAKE_INSTALL_BINDIR}/QVCORE.dll)
  set(PSD_KERNEL_IMPLIB ${CMAKE_INSTALL_LIBDIR}/libqvcore_ordinals.a)
  set(PSD_PACKAGE_PATHS PSD_KERNEL_IMPLIB)
else()
  set_target_properties(psdfilter qvcore PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS psdfilter qvcore LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET psdhost)
    # psdhost finds the kernel and, through the loader's search, the module
    # in the library folder beside its own; in the build tree, in its own.
    # One search path for both: the build tree's, rewritten at install,
    # would end in an empty entry, which the loader reads as the current
    # folder.
    file(RELATIVE_PATH psd_bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(psdhost PROPERTIES INSTALL_RPATH "$ORIGIN/${psd_bin_to_lib}:$ORIGIN"
                                             BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS psdhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(PSD_MODULE_FILE ${CMAKE_INSTALL_LIBDIR}/libpsdfilter.so.${PROJECT_VERSION})
  set(PSD_MODULE_SONAME libpsdfilter.so.${PROJECT_VERSION_MAJOR})
  set(PSD_KERNEL_FILE ${CMAKE_INSTALL_LIBDIR}/libqvcore.so.${PROJECT_VERSION})
  set(PSD_KERNEL_SONAME libqvcore.so.${PROJECT_VERSION_MAJOR})

  # pkg-config files, relocatable: paths relative to the file's own folder.
  file(RELATIVE_PATH PSD_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" PSD_PC_TO_PREFIX "${PSD_PC_TO_PREFIX}")
  foreach(pc psdfilter psdfilter-qvcore)
    configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/generated/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/generated/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()

configure_package_config_file(cmake/psdfilterConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/psdfilterConfig.cmake
  INSTALL_DESTINATION ${PSD_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR PSD_MODULE_FILE PSD_KERNEL_FILE ${PSD_PACKAGE_PATHS})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/psdfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/psdfilterConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/psdfilterConfigVersion.cmake
        DESTINATION ${PSD_PACKAGE_DIR})

# ---- CPack: a .deb of the native install, a .zip of the Win32 one
set(CPACK_PACKAGE_NAME psdfilter)
set(CPACK_PACKAGE_VENDOR "The psdfilter authors")
set(CPACK_PACKAGE_CONTACT "The psdfilter authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
