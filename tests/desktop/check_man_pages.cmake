# The manual pages as installed, through the formatters' own checks: groff with every warning on,
# and mandoc's lint where it is installed. Clean means they print nothing.
#   cmake -DPAGES=<page;page> -DGROFF=... -DMANDOC=... -P check_man_pages.cmake

cmake_minimum_required(VERSION 3.25)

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
