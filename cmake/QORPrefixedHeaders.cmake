# Consumers may write #include <QORCfgNav/QORCfgWebServices.h> as well as
# "QORCfgWebServices.h". Installed, the headers are in include/QORCfgNav, so
# both include/ and include/QORCfgNav are on the include path. In the build
# tree, include/QORCfgNav holds links to the headers where they live: a header
# reached through either name is the same file, so #pragma once still holds
# when one unit mixes both forms.
set(QOR_PREFIXED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(GLOB QOR_PREFIXED_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/QORConfigNavServices/PublicInterfaces/*.h
  ${PROJECT_SOURCE_DIR}/QORPlatform/PlatformInterfaces/*.h)
list(APPEND QOR_PREFIXED_HEADERS ${PROJECT_BINARY_DIR}/QORPlatform/generated/QORVersion.h)

# Links left by a header that was removed or renamed go first.
file(GLOB QOR_STALE_LINKS ${QOR_PREFIXED_INCLUDE_DIR}/QORCfgNav/*.h)
if(QOR_STALE_LINKS)
  file(REMOVE ${QOR_STALE_LINKS})
endif()
file(MAKE_DIRECTORY ${QOR_PREFIXED_INCLUDE_DIR}/QORCfgNav)
foreach(header IN LISTS QOR_PREFIXED_HEADERS)
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${QOR_PREFIXED_INCLUDE_DIR}/QORCfgNav/${name} SYMBOLIC COPY_ON_ERROR)
endforeach()

target_include_directories(QORStandInPlatform PUBLIC
  $<BUILD_INTERFACE:${QOR_PREFIXED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
