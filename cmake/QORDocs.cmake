# The API reference, made by Doxygen from the public headers:
#   docs        the HTML under docs/api/html in the build tree (part of all),
#               installed to share/doc/libqorcfgnav-doc/html
#   docs_check  the same run with every warning an error (an undocumented
#               public name, a parameter the text does not name), for CI
find_package(Doxygen REQUIRED doxygen)

function(qor_doxyfile out outdir warn_as_error)
  set(QOR_DOXYGEN_OUT ${outdir})
  set(QOR_DOXYGEN_WARN_AS_ERROR ${warn_as_error})
  configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${out} @ONLY)
endfunction()

set(QOR_DOCS_DIR ${PROJECT_BINARY_DIR}/docs/api)
qor_doxyfile(${QOR_DOCS_DIR}/Doxyfile ${QOR_DOCS_DIR} NO)
qor_doxyfile(${PROJECT_BINARY_DIR}/docs/api-check/Doxyfile ${PROJECT_BINARY_DIR}/docs/api-check FAIL_ON_WARNINGS)

file(GLOB QOR_DOCS_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/QORConfigNavServices/PublicInterfaces/*.h
     ${PROJECT_SOURCE_DIR}/QORPlatform/PlatformInterfaces/*.h ${PROJECT_SOURCE_DIR}/docs/api/*.md)
add_custom_command(OUTPUT ${QOR_DOCS_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QOR_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${QOR_DOCS_DIR}/Doxyfile
  DEPENDS ${QOR_DOCS_INPUTS} ${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in
          ${PROJECT_BINARY_DIR}/QORPlatform/generated/QORVersion.h
  COMMENT "Generating the API reference"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${QOR_DOCS_DIR}/html/index.html)
add_custom_target(docs_check
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/api-check/Doxyfile
  COMMENT "Checking that every public name is documented"
  VERBATIM)

if(QOR_INSTALL)
  install(DIRECTORY ${QOR_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqorcfgnav-doc/html)
endif()
