# The manual pages as installed, through the formatters' own checks: groff with every warning on,
# and mandoc's lint where it is installed. Clean means they print nothing. Every option that
# `quelby-cli --help` names is in its page.
#   cmake -DPAGES=<page;page> -DCLI=<quelby-cli> -DCLI_PAGE=<its page> -DGROFF=... -DMANDOC=...
#         -P check_man_pages.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${CLI}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CLI} --help exited with ${status}")
endif()
file(READ "${CLI_PAGE}" page)
string(REGEX MATCHALL "--[a-z][a-z0-9-]*" options "${help}")
list(REMOVE_DUPLICATES options)
foreach(option ${options})
  # roff writes each dash of an option as \-.
  string(REPLACE "-" "\\-" written "${option}")
  string(FIND "${page}" "${written}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${CLI_PAGE} does not document ${option}, which --help names")
  endif()
endforeach()

if(NOT GROFF AND NOT MANDOC)
  message("SKIPPED: neither groff nor mandoc is installed")
  return()
endif()
function(expect_silent)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${ARGN}\nexited with ${status}:\n${out}${err}")
  endif()
endfunction()

foreach(page ${PAGES})
  if(GROFF)
    expect_silent("${GROFF}" -man -ww -z -Tutf8 "${page}")
  endif()
  if(MANDOC)
    expect_silent("${MANDOC}" -T lint -W warning "${page}")
  endif()
endforeach()
