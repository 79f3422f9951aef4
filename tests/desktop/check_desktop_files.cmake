# Checks the desktop integration files as they will be installed (STAGE is the share folder of
# the build) with the desktop's own validators, and that the files agree with each other.
#   cmake -DCHECK=<entry|metainfo|mime> -DSTAGE=... -DAPP_ID=... -DVERSION=... -DWORK=...
#         -DTOOL=<validator> [-DTOOL2=<second tool>] -P check_desktop_files.cmake
# A validator that is not installed skips the check ("SKIPPED:"): it does not pass it.

cmake_minimum_required(VERSION 3.25)

# Runs a validator, failing on a non-zero status and on any finding it prints.
function(run_clean)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}${err}" said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexited with ${status}:\n${said}")
  endif()
  set(said "${said}" PARENT_SCOPE)
endfunction()

# Runs a tool that must print nothing at all.
function(run_silent)
  run_clean(${ARGN})
  if(NOT said STREQUAL "")
    message(FATAL_ERROR "${ARGN}\nsaid:\n${said}")
  endif()
endfunction()

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}:\n${text}")
  endif()
endfunction()

# A key's value, with the ';' of list values turned into ',' (a ';' would split a CMake list).
function(read_key file key out)
  file(READ "${file}" text)
  string(REPLACE ";" "," text "${text}")
  string(REGEX MATCHALL "(^|\n)${key}=[^\n]*" lines "${text}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${file}: expected one ${key}= line, found ${count}")
  endif()
  string(REGEX REPLACE "^\n?${key}=" "" value "${lines}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(desktop "${STAGE}/applications/${APP_ID}.desktop")
set(metainfo "${STAGE}/metainfo/${APP_ID}.metainfo.xml")
set(mime "${STAGE}/mime/packages/${APP_ID}.xml")
foreach(file "${desktop}" "${metainfo}" "${mime}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing: ${file}")
  endif()
endforeach()
if(NOT TOOL OR NOT EXISTS "${TOOL}")
  message("SKIPPED: the validator of the ${CHECK} check is not installed (${TOOL})")
  return()
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(CHECK STREQUAL "entry")
  run_silent("${TOOL}" "${desktop}")
  # The entry's icon and file types are the ones this project installs.
  read_key("${desktop}" Icon icon)
  if(NOT icon STREQUAL APP_ID OR NOT EXISTS "${STAGE}/icons/hicolor/scalable/apps/${icon}.svg")
    message(FATAL_ERROR "Icon=${icon}: no icon of the application's id ${APP_ID}")
  endif()
  read_key("${desktop}" Exec exec)
  if(NOT exec MATCHES "^quelby %[fF]$")
    message(FATAL_ERROR "Exec=${exec}: expected the quelby program taking files")
  endif()
  read_key("${desktop}" MimeType types)
  file(READ "${mime}" mime_text)
  string(REPLACE "," ";" types "${types}")
  list(REMOVE_ITEM types "")
  list(LENGTH types count)
  if(count LESS 2)
    message(FATAL_ERROR "MimeType= names ${count} types, expected the window and window set")
  endif()
  foreach(type ${types})
    expect_match("${mime_text}" "<mime-type type=\"${type}\">"
      "MimeType=${type} is not defined in ${mime}")
  endforeach()

elseif(CHECK STREQUAL "metainfo")
  # validate-tree reads an installed tree: the metainfo with the desktop entry it launches.
  file(MAKE_DIRECTORY "${WORK}/root/usr")
  file(COPY "${STAGE}" DESTINATION "${WORK}/root/usr")
  foreach(command validate validate-tree)
    if(command STREQUAL "validate")
      set(target "${metainfo}")
    else()
      set(target "${WORK}/root")
    endif()
    run_clean("${TOOL}" ${command} --pedantic --no-net --strict "${target}")
    # Clean means no finding at all, pedantic hints included.
    if(said MATCHES "(^|\n) *[EWIP]: ")
      message(FATAL_ERROR "appstreamcli ${command}:\n${said}")
    endif()
  endforeach()
  file(READ "${metainfo}" text)
  expect_match("${text}" "<release version=\"${VERSION}\" date=\"[0-9]+-[0-9]+-[0-9]+\""
    "the metainfo's release list lacks version ${VERSION}")
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "the metainfo has a placeholder left: ${CMAKE_MATCH_0}")
  endif()

elseif(CHECK STREQUAL "mime")
  if(TOOL2 AND EXISTS "${TOOL2}")
    run_silent("${TOOL2}" --noout "${mime}")
  endif()
  # The database built from our package alone says what a desktop will make of it.
  file(COPY "${mime}" DESTINATION "${WORK}/mime/packages")
  # With the folder on the data path, the tool has no reminder to print.
  run_silent("${CMAKE_COMMAND}" -E env "XDG_DATA_DIRS=${WORK}" "${TOOL}" "${WORK}/mime")
  file(READ "${WORK}/mime/globs2" globs)
  file(READ "${WORK}/mime/subclasses" subclasses)
  file(READ "${WORK}/mime/icons" icons)
  foreach(entry "application/x-quelby-window|qpf|Quelby data window"
                "application/x-quelby-window-set|qps|Quelby window set")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 type)
    list(GET entry 1 extension)
    list(GET entry 2 comment)
    file(READ "${WORK}/mime/${type}.xml" definition)
    expect_match("${definition}" "<comment>${comment}</comment>"
      "${type} is not described as \"${comment}\"")
    expect_match("${globs}" ":${type}:\\*\\.${extension}\n" "*.${extension} is not ${type}")
    expect_match("${subclasses}" "${type} text/plain\n" "${type} is not a kind of text/plain")
    string(REPLACE "/" "-" icon "${type}")
    expect_match("${icons}" "${type}:${icon}\n" "${type} has not the icon ${icon}")
    if(NOT EXISTS "${STAGE}/icons/hicolor/scalable/mimetypes/${icon}.svg")
      message(FATAL_ERROR "the icon ${icon} of ${type} is not installed")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "CHECK must be entry, metainfo or mime, not '${CHECK}'")
endif()
