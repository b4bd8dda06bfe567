# Install rules, the CMake package, the pkg-config file and the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORBLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orblib)
# The licence named in the CMake package, the pkg-config file and the .deb.
set(ORBLIB_LICENSE "Apache-2.0")

if(TARGET orblib)
  install(TARGETS orblib EXPORT orblibTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orblib
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
  install(EXPORT orblibTargets NAMESPACE orblib:: DESTINATION ${ORBLIB_CMAKE_DIR} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/orblibConfig.cmake.in
    ${PROJECT_BINARY_DIR}/orblibConfig.cmake INSTALL_DESTINATION ${ORBLIB_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/orblibConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/orblibConfig.cmake ${PROJECT_BINARY_DIR}/orblibConfigVersion.cmake
    DESTINATION ${ORBLIB_CMAKE_DIR} COMPONENT dev)
  # The .pc file finds its prefix from where it lies, so a tree installed with
  # `cmake --install --prefix DIR` or unpacked from the .deb is consistent.
  file(RELATIVE_PATH ORBLIB_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" ORBLIB_PC_TO_PREFIX "${ORBLIB_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/orblib.pc.in ${PROJECT_BINARY_DIR}/orblib.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/orblib.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

# Programs find liborblib.so in ../lib wherever the tree is installed.
foreach(program ambrelle mailsim)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

# Compiled language files, for users who copy one beside the library.
get_property(lang_files GLOBAL PROPERTY ORBLIB_LANGUAGE_FILES)
if(lang_files)
  install(FILES ${lang_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/orblib/lang COMPONENT runtime)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/docs/ambrelle.1)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/ambrelle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The licence: LICENSE beside the CMake package, and the Debian package's
# machine-readable copyright file where Debian looks for it.
if(TARGET orblib)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ORBLIB_CMAKE_DIR} COMPONENT dev)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/templates/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ambrelle COMPONENT runtime)

# Debian package: one .deb with the library, the programs and the headers.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ambrelle")
set(CPACK_PACKAGE_VENDOR "Ambrelle")
set(CPACK_PACKAGE_CONTACT "Ambrelle developers <dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "verifies e-mail addresses without sending mail")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libsodium23 (>= 1.0.18), libcpp-httplib0.11, libsqlite3-0 (>= 3.35)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ambrelle tells whether e-mail addresses exist without sending any mail.\nIt asks DNS for a domain's mail exchangers and asks each exchanger, over\nSMTP, whether it would accept the mailbox, ending before any message is\nsent. Includes the library liborblib, its headers, the ambrelle command\nand the mailsim simulated mail world.")
# Users get the programs without their debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
