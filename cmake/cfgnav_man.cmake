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
  # A heading is written with the first line under it, so that one whose
  # lines are all in the main help (the inherited options) is left out.
  set(heading "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)")
      set(usage "${CMAKE_MATCH_1}")
    elseif(line STREQUAL description OR line STREQUAL "")
    elseif(line MATCHES "^[A-Z][A-Za-z ]*:$")
      set(heading "${line}\n")
    elseif(line IN_LIST main_lines)
    else()
      roff_literal(line "${line}")
      string(APPEND body "${heading}${line}\n")
      set(heading "")
    endif()
  endforeach()
  roff_literal(usage "${usage}")
  roff_literal(description "${description}")
  string(APPEND include ".TP\n\\fB${usage}\\fR\n${description}\n")
  if(body)
    string(APPEND include ".nf\n${body}.fi\n")
  endif()
endforeach()
# Where the README and the output contract, and the output schemas, are
# installed.
if(NOT DOCDIR)
  set(DOCDIR "/usr/share/doc/cfgnav")
endif()
if(NOT SCHEMADIR)
  set(SCHEMADIR "/usr/share/cfgnav/schema")
endif()

# One ".TP" entry per name and its text.
function(entries out)
  set(text "")
  set(items ${ARGN})
  list(LENGTH items n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET items ${i} name)
    list(GET items ${j} meaning)
    string(REPLACE "-" "\\-" name "${name}")
    string(APPEND text ".TP\n\\fB${name}\\fR\n${meaning}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

entries(environment
  QOR_WS_BASE_URL "Base URL of the server (http or https, without ? or #), \\fB\\-\\-server\\fR takes its place."
  QOR_WS_AUTHORIZATION "Value of the Authorization header, e.g. Bearer and a token, never shown."
  QOR_WS_AUTHORIZATION_FILE "File whose first line is that value, used when QOR_WS_AUTHORIZATION is unset or empty, \\fB\\-\\-token\\-file\\fR or \\fB\\-\\-token\\-command\\fR takes the place of both."
  QOR_WS_CA_BUNDLE "CA bundle for TLS verification (default: the system's), \\fB\\-\\-cacert\\fR takes its place."
  QOR_WS_CONNECT_TIMEOUT_MS "Connect timeout of one attempt, 1 to 86400000 ms (default 10000), \\fB\\-\\-connect\\-timeout\\fR takes its place."
  QOR_WS_TIMEOUT_MS "Total time of one request, retries included, 1 to 86400000 ms (default 120000), \\fB\\-\\-timeout\\fR takes its place."
  QOR_WS_STALL_TIMEOUT_S "A transfer slower than 1 byte/s for this long is abandoned, 1 to 86400 s (default 30)."
  QOR_WS_MAX_ANSWER_BYTES "Largest accepted answer, counted after decoding."
  QOR_WS_COMPRESSION "1 (default): ask for compressed answers, 0: do not."
  QOR_WS_RETRIES "Extra attempts after a transient failure, 0 to 10 (default 2), \\fB\\-\\-retries\\fR takes its place."
  QOR_WS_AUTH "negotiate: Kerberos single sign-on (SPNEGO) with the user's ticket, from the credential cache kinit fills (KRB5CCNAME, KRB5_CONFIG as Kerberos reads them), not with QOR_WS_AUTHORIZATION or QOR_WS_AUTHORIZATION_FILE. Unset or empty (default): the Authorization value, if any. \\fB\\-\\-negotiate\\fR takes its place."
  QOR_WS_CLIENT_CERT "Client certificate for mutual TLS, a PEM file of at most 1 MiB that may hold its key too, \\fB\\-\\-cert\\fR takes its place."
  QOR_WS_CLIENT_KEY "Private key of the client certificate, a PEM file of at most 1 MiB (default: the key in the certificate's file), \\fB\\-\\-key\\fR takes its place."
  QOR_WS_CLIENT_KEY_PASSWORD_FILE "File whose first line is the passphrase of an encrypted client key, never shown, \\fB\\-\\-key\\-password\\-file\\fR takes its place."
  QOR_WS_COOKIE_FILE "Cookie file (Netscape format, at most 1 MiB) the cookies start with, only read, \\fB\\-\\-cookie\\-file\\fR takes its place."
  QOR_WS_COOKIE_JAR "File the cookies are written to (mode 0600, replaced whole) whenever they change, \\fB\\-\\-cookie\\-jar\\fR takes its place. Naming the cookie file as well carries a session to the next run."
  QOR_WS_PROXY "HTTP or HTTPS proxy every request is tunnelled through, http://host:port or https://host:port without user information (default: https_proxy, http_proxy, all_proxy and no_proxy as libcurl reads them), \\fB\\-\\-proxy\\fR takes its place."
  QOR_WS_PROXY_USER_FILE "File whose first line is user:password for the proxy, sent with Basic authentication in the CONNECT request only, never shown."
  QOR_WS_PROXY_CA_BUNDLE "CA bundle to verify an HTTPS proxy with (default: the system's)."
  QOR_TRACE "Any value but empty or 0 turns tracing on, \\fB\\-\\-trace\\fR does too."
  QOR_TRACE_FILE "File the trace lines are appended to (default: standard error)."
  QOR_TRACE_PERFO "Performance lines on, as QOR_TRACE."
  QOR_TST_PROVIDER "The platform reports a test provider: no request is sent (as \\fB\\-\\-test\\-provider\\fR)."
  ODT_404_ERROR "Every request goes to a 404 path (for tests of client code)."
  ODT_USE_CF "Available domains are asked with compiled forms.")
entries(exit_status
  0 "No result code is negative."
  1 "A result code is negative (with several ids: any), or the operation stopped with an exception."
  2 "Usage error, invalid input (an argument, an id file, a data set, a trace destination), or a setting that can never work (a bad \\fB\\-\\-server\\fR or \\fB\\-\\-proxy\\fR, QOR_WS_* value, token file, CA bundle, client certificate, key or passphrase file, cookie file or cookie jar, \\fB\\-\\-negotiate\\fR with a token), nothing is sent."
  3 "The embedded demo server cannot start."
  4 "The output cannot be written (standard output or the \\fB\\-\\-output\\fR file)."
  130 "Interrupted by SIGINT (143 for SIGTERM, 129 for SIGHUP), an \\fB\\-\\-output\\fR file is left as it was, \\fBserve\\fR stops on any of them with 0.")

string(APPEND include "
[ENVIRONMENT]
Options given on the command line take the place of these settings.
${environment}
[EXIT STATUS]
${exit_status}
[EXAMPLES]
.nf
cfgnav \\-\\-server https://plm.example.test/app is\\-unique 6B1C0E4F9A2D4E7B8C3F1A2B3C4D5E6F
export QOR_WS_BASE_URL=https://plm.example.test/app
cfgnav \\-\\-token\\-file ~/.plm\\-token info \\-\\-ids\\-from entities.txt \\-o context.json
cfgnav \\-\\-parallel 16 is\\-unique \\-\\-ids\\-from parts.txt | jq \\-c 'select(.unique == false)'
cfgnav \\-\\-demo \\-\\-human frozen INS\\-FRAME\\-01 INS\\-FORK\\-01
cfgnav demo
cfgnav serve \\-\\-port 8080 \\-\\-data my\\-data.json
.fi
[SEE ALSO]
The output of every command, key by key: \\fI${DOCDIR}/cfgnav\\-output.md\\fR, with a JSON
Schema per command in \\fI${SCHEMADIR}/\\fR (\\fICOMMAND\\fR.schema.json).
The library, its settings, result codes and thread safety: \\fI${DOCDIR}/README.md\\fR.
")

file(WRITE ${OUTPUT}.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--name=${summary}"
                        --include=${OUTPUT}.h2m --output=${OUTPUT} ${CFGNAV}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
