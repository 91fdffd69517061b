# Debian package of everything installed: `cpack -G DEB` in the build tree.
set(CPACK_PACKAGE_NAME qorcfgnavwebservices)
set(CPACK_PACKAGE_VENDOR "QORCfgNav developers")
set(CPACK_PACKAGE_CONTACT "QORCfgNav developers <cfgnav@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Configuration navigation web-service library of a PLM client, with cfgnav")
set(CPACK_PACKAGE_DESCRIPTION
  "The shared libraries QORCfgNavWebServices and QORStandInPlatform, their headers, CMake package and pkg-config file, and the command-line tool cfgnav with its embedded demo server, man page and bash completion.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The run-time libraries come from dpkg-shlibdeps; the CMake package finds
# simdjson and libcurl, so their development packages are needed as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsimdjson-dev, libcurl4-openssl-dev | libcurl-dev")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
