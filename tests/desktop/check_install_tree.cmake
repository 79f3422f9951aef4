# Installs the build into a folder of its own, as `cmake --install build --prefix P` does for a
# user, and checks the tree a desktop reads: the programs, the desktop entry, metainfo, MIME
# package, icons, manual pages and shell completion, validated where they were installed.
#   cmake -DBUILD=<build folder> -DPREFIX=<empty folder to install into> -DAPP_ID=...
#         -DVERSION=... -DGUI=<ON|OFF> -DDESKTOP_FILE_VALIDATE=... -DAPPSTREAMCLI=...
#         -P check_install_tree.cmake

cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexited with ${status}:\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}")

set(share "${PREFIX}/share")
set(expected
  bin/quelby-cli
  share/applications/${APP_ID}.desktop
  share/metainfo/${APP_ID}.metainfo.xml
  share/mime/packages/${APP_ID}.xml
  share/icons/hicolor/scalable/apps/${APP_ID}.svg
  share/icons/hicolor/scalable/mimetypes/application-x-quelby-window.svg
  share/icons/hicolor/scalable/mimetypes/application-x-quelby-window-set.svg
  share/man/man1/quelby.1
  share/man/man1/quelby-cli.1
  share/bash-completion/completions/quelby-cli
  share/doc/quelby/copyright)
if(GUI)
  list(APPEND expected bin/quelby)
  foreach(size 16 24 32 48 64 128 256)
    list(APPEND expected share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
  endforeach()
endif()
foreach(file ${expected})
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Nothing lands beside the tree a prefix is made of.
file(GLOB top RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT top)
if(NOT top STREQUAL "bin;share")
  message(FATAL_ERROR "the prefix holds ${top}, expected bin and share")
endif()
# The manual pages are filled in: they name the release.
foreach(page quelby quelby-cli)
  file(READ "${share}/man/man1/${page}.1" text)
  if(NOT text MATCHES "\"Quelby ${VERSION}\"" OR text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${page}.1 does not name release ${VERSION} in its title line")
  endif()
endforeach()

# The installed programs say their version, the GUI without a display: with the X11 platform
# asked for and no X server, a program that started its GUI would fail.
run("${PREFIX}/bin/quelby-cli" --version)
if(NOT out STREQUAL "quelby-cli ${VERSION}\n")
  message(FATAL_ERROR "quelby-cli --version printed '${out}'")
endif()
if(GUI)
  set(headless "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    QT_QPA_PLATFORM=xcb)
  run(${headless} "${PREFIX}/bin/quelby" --version)
  if(NOT out STREQUAL "quelby ${VERSION}\n")
    message(FATAL_ERROR "quelby --version printed '${out}' '${err}'")
  endif()
  run(${headless} "${PREFIX}/bin/quelby" --help)
  if(NOT out MATCHES "--version" OR NOT out MATCHES "\\.qpf")
    message(FATAL_ERROR "quelby --help lacks --version or the files it opens:\n${out}")
  endif()
endif()

# The desktop's own validators on the installed files; a missing validator skips its check.
if(DESKTOP_FILE_VALIDATE)
  run("${DESKTOP_FILE_VALIDATE}" "${share}/applications/${APP_ID}.desktop")
  if(NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate:\n${out}${err}")
  endif()
else()
  message("desktop-file-validate is not installed: the desktop entry is not validated")
endif()
if(APPSTREAMCLI)
  run("${APPSTREAMCLI}" validate --pedantic --no-net "${share}/metainfo/${APP_ID}.metainfo.xml")
  if("${out}${err}" MATCHES "(^|\n) *[EWIP]: ")
    message(FATAL_ERROR "appstreamcli validate:\n${out}${err}")
  endif()
else()
  message("appstreamcli is not installed: the metainfo is not validated")
endif()
file(REMOVE_RECURSE "${PREFIX}")
