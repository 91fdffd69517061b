# Checks the dynamic symbol tables of both libraries: every exported symbol
# belongs to the interface (no standard-library instantiation leaks out), each
# carries the library's version node, and the marker and operations are there.
#   cmake -DNM=nm -DNAV=libQORCfgNavWebServices.so -DPLATFORM=libQORStandInPlatform.so -P exported_symbols.cmake
cmake_minimum_required(VERSION 3.21)

set(failures "")

# check(library node count_var allowed_regex...)
function(check library node count_var)
  execute_process(COMMAND ${NM} -D -C --defined-only ${library}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(count 0)
  set(names "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    if(name STREQUAL node)  # the version node's own definition
      continue()
    endif()
    math(EXPR count "${count} + 1")
    if(NOT name MATCHES "@@${node}$")
      list(APPEND failures "${library}: unversioned ${name}")
    endif()
    string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${name}")
    list(APPEND names "${name}")
    set(ok FALSE)
    foreach(allowed IN LISTS ARGN)
      if(name MATCHES "${allowed}")
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND failures "${library}: exports ${name}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
  set(${count_var} ${count} PARENT_SCOPE)
  set(${count_var}_names "${names}" PARENT_SCOPE)
endfunction()

check(${NAV} QORCFGNAVWEBSERVICES_1 nav
  "^VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices$"
  "^(QORCfgConfiguredEntityWebServices|QORCfgFilterableWebServices|QORCfgGetProductConfigurationWS)::"
  "^QORResult(Name|Description)(\\[abi:cxx11\\])?\\(int\\)$")
foreach(expected
    "VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices"
    "QORCfgConfiguredEntityWebServices::IsUnique(QORBaseUnknown*, unsigned char&)"
    "QORCfgFilterableWebServices::GetAvailableDomains(std::vector<QORCfgFilterableInfo, std::allocator<QORCfgFilterableInfo> >&)"
    "QORCfgGetProductConfigurationWS::GetProdConfInfo(QORUnicodeString const&, QOROmxOSet<QORPLMID>&)"
    "QORResultName[abi:cxx11](int)" "QORResultDescription[abi:cxx11](int)")
  if(NOT expected IN_LIST nav_names)
    list(APPEND failures "${NAV}: does not export ${expected}")
  endif()
endforeach()

check(${PLATFORM} QORSTANDINPLATFORM_1 platform
  "^(QOR|PLMCfg|JSON::|A_name$|A_MarketingName$)"
  "^(typeinfo for|typeinfo name for|vtable for|non-virtual thunk to|guard variable for) (QOR|PLMCfg|JSON::)")
foreach(expected "QORCfgWebServices::SetTransport(std::shared_ptr<QORWebTransport>)"
                 "QORMakeHttpTransport(QORWebSettings const&)"
                 "typeinfo for QORWebTransport")
  if(NOT expected IN_LIST platform_names)
    list(APPEND failures "${PLATFORM}: does not export ${expected}")
  endif()
endforeach()
# The test seams live in the test-support library, out of the installed one.
foreach(name IN LISTS platform_names)
  if(name MATCHES "QORScriptedTransport|QORRetryTransport|QORRetryClock|QORPlatformFault")
    list(APPEND failures "${PLATFORM}: exports the test seam ${name}")
  endif()
endforeach()

message(STATUS "exported: ${nav} symbols by ${NAV}, ${platform} by ${PLATFORM}")
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "exported symbols:\n  ${text}")
endif()
