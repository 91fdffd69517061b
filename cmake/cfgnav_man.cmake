cmake_minimum_required(VERSION 3.21)
# Writes cfgnav's man page with help2man from `cfgnav --help`, adding a
# COMMANDS section made of each command's own --help.
#   cmake -DHELP2MAN=... -DCFGNAV=... -DOUTPUT=.../cfgnav.1 -P cfgnav_man.cmake

function(run_help out)
  execute_process(COMMAND ${CFGNAV} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cfgnav ${ARGN} --help failed (${rc})")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Text shown literally in roff.
function(roff_literal out line)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

run_help(main_lines)
list(GET main_lines 0 summary)
string(REGEX REPLACE "\\.$" "" summary "${summary}")

# Commands: the indented names under "Subcommands:".
set(commands "")
set(in_commands FALSE)
foreach(line IN LISTS main_lines)
  if(line MATCHES "^Subcommands:")
    set(in_commands TRUE)
  elseif(in_commands AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND commands ${CMAKE_MATCH_1})
  elseif(in_commands AND NOT line MATCHES "^ ")
    set(in_commands FALSE)
  endif()
endforeach()

if(NOT commands)
  message(FATAL_ERROR "no command found under \"Subcommands:\" in cfgnav --help")
endif()

# Each command's help, without the lines it shares with the main help (the
# closing notes, the --help option).
set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  run_help(lines ${command})
  list(GET lines 0 description)
  set(usage "")
  set(body "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)")
      set(usage "${CMAKE_MATCH_1}")
    elseif(line STREQUAL description OR line STREQUAL "")
    elseif(line IN_LIST main_lines AND NOT line MATCHES ":$")
    else()
      roff_literal(line "${line}")
      string(APPEND body "${line}\n")
    endif()
  endforeach()
  roff_literal(usage "${usage}")
  roff_literal(description "${description}")
  string(APPEND include ".TP\n\\fB${usage}\\fR\n${description}\n")
  string(REGEX REPLACE "Options:\n$" "" body "${body}")
  if(body)
    string(APPEND include ".nf\n${body}.fi\n")
  endif()
endforeach()
string(APPEND include "
[ENVIRONMENT]
The web-service settings (\\fBQOR_WS_AUTHORIZATION\\fR, \\fBQOR_WS_AUTHORIZATION_FILE\\fR,
\\fBQOR_WS_CA_BUNDLE\\fR, the timeouts, ...) and the tracing switches (\\fBQOR_TRACE\\fR, ...) are
read from the environment as by the library; see the settings table of the library's README.
\\fB\\-\\-server\\fR takes the place of \\fBQOR_WS_BASE_URL\\fR.
")

file(WRITE ${OUTPUT}.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--name=${summary}"
                        --include=${OUTPUT}.h2m --output=${OUTPUT} ${CFGNAV}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
