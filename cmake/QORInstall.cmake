# Install rules: both libraries, their headers, the CMake package, the
# pkg-config file and, when built, cfgnav with its man page, completions,
# documents and output schemas. Nothing installed names the build tree. debian/ splits these
# files into the run-time, development and tool packages.
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/QORCfgNav)
set(QOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QORCfgNavWebServices)

# RUNPATH: none when the libraries go to a directory the loader searches
# anyway, else relative to the installed file, so the tree can be moved.
if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH QOR_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(QORCfgNavWebServices PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET cfgnav)
    set_target_properties(cfgnav PROPERTIES INSTALL_RPATH "$ORIGIN/${QOR_BIN_TO_LIB}")
  endif()
endif()

install(TARGETS QORStandInPlatform QORCfgNavWebServices
  EXPORT QORCfgNavWebServicesTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/QORConfigNavServices/PublicInterfaces/
                  ${PROJECT_SOURCE_DIR}/QORPlatform/PlatformInterfaces/
  DESTINATION ${QOR_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/QORPlatform/generated/QORVersion.h DESTINATION ${QOR_INSTALL_INCLUDEDIR})

# CMake package: find_package(QORCfgNavWebServices 1.0 CONFIG REQUIRED).
install(EXPORT QORCfgNavWebServicesTargets
  NAMESPACE QORCfgNav::
  DESTINATION ${QOR_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QORCfgNavWebServicesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QORCfgNavWebServicesConfig.cmake
  INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QORCfgNavWebServicesConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QORCfgNavWebServicesConfig.cmake
              ${PROJECT_BINARY_DIR}/QORCfgNavWebServicesConfigVersion.cmake
  DESTINATION ${QOR_INSTALL_CMAKEDIR})

# pkg-config file. By default its prefix is found from the file's own place
# when the directories are relative, so it stays right under DESTDIR or after
# `cmake --install --prefix`; a distribution package, whose prefix is fixed,
# turns QOR_PKGCONFIG_RELOCATABLE off for the plain absolute form.
option(QOR_PKGCONFIG_RELOCATABLE "pkg-config file with a prefix relative to its own place" ON)
if(NOT QOR_PKGCONFIG_RELOCATABLE OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QOR_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QOR_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QOR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" QOR_PC_TO_PREFIX "${QOR_PC_TO_PREFIX}")
  set(QOR_PC_PREFIX "\${pcfiledir}/${QOR_PC_TO_PREFIX}")
  set(QOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/QORCfgNavWebServices.pc.in
  ${PROJECT_BINARY_DIR}/QORCfgNavWebServices.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QORCfgNavWebServices.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET cfgnav)
  install(TARGETS cfgnav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Completions where each shell looks for those of installed packages.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/cfgnav/cfgnav-completion.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME cfgnav)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/cfgnav/cfgnav-completion.zsh
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    RENAME _cfgnav)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/cfgnav/cfgnav-completion.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
    RENAME cfgnav.fish)
  # The README and the output contract, which the man page names, and the
  # JSON Schema of each command's output.
  set(QOR_CFGNAV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/cfgnav)
  set(QOR_CFGNAV_SCHEMADIR ${CMAKE_INSTALL_DATADIR}/cfgnav/schema)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cfgnav-output.md
    DESTINATION ${QOR_CFGNAV_DOCDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schema/ DESTINATION ${QOR_CFGNAV_SCHEMADIR}
    FILES_MATCHING PATTERN "*.schema.json")

  # The man page is made from the tool's own help, so it cannot fall behind.
  find_program(HELP2MAN_EXECUTABLE help2man)
  if(HELP2MAN_EXECUTABLE AND NOT CMAKE_CROSSCOMPILING)
    set(QOR_CFGNAV_MAN ${PROJECT_BINARY_DIR}/man/cfgnav.1)
    add_custom_command(OUTPUT ${QOR_CFGNAV_MAN}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN_EXECUTABLE} -DCFGNAV=$<TARGET_FILE:cfgnav>
              -DOUTPUT=${QOR_CFGNAV_MAN} -DDOCDIR=${CMAKE_INSTALL_PREFIX}/${QOR_CFGNAV_DOCDIR}
              -DSCHEMADIR=${CMAKE_INSTALL_PREFIX}/${QOR_CFGNAV_SCHEMADIR}
              -P ${PROJECT_SOURCE_DIR}/cmake/cfgnav_man.cmake
      DEPENDS cfgnav ${PROJECT_SOURCE_DIR}/cmake/cfgnav_man.cmake
      COMMENT "Generating the man page of cfgnav"
      VERBATIM)
    add_custom_target(cfgnav_man ALL DEPENDS ${QOR_CFGNAV_MAN})
    install(FILES ${QOR_CFGNAV_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: the man page of cfgnav is not built")
  endif()
endif()
