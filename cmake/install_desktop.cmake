# Run at install time: writes the desktop entry with the installed program's full path,
# and for an install into the user's own ~/.local, registers it as the handler of the
# program's URL scheme so the browser can hand the sign-in link back.
# Set by the install(CODE) before it: QUORVIK_ENTRY_TEMPLATE, QUORVIK_STAGING,
# QUORVIK_BINDIR, QUORVIK_DATADIR.

set(entry_id com.quorvik.desktop.desktop)
set(program "${CMAKE_INSTALL_PREFIX}/${QUORVIK_BINDIR}/quorvik-desktop")
# These characters would need escapes in an Exec argument.
if(program MATCHES "[\"`$\\\\%\n]")
  message(FATAL_ERROR "The install path ${program} has a character a desktop entry cannot carry")
endif()
# Quoted only where a character of the path is reserved: launchers that parse Exec
# themselves (xdg-open on a desktop it does not know) keep the quotes as part of the name.
if(program MATCHES "[ \t'<>~|&;*?#()]")
  set(QUORVIK_EXEC "\"${program}\"")
else()
  set(QUORVIK_EXEC "${program}")
endif()
configure_file(${QUORVIK_ENTRY_TEMPLATE} ${QUORVIK_STAGING}/${entry_id} @ONLY)
set(apps "${CMAKE_INSTALL_PREFIX}/${QUORVIK_DATADIR}/applications")
file(INSTALL ${QUORVIK_STAGING}/${entry_id} DESTINATION "${apps}")

cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
cmake_path(SET user_prefix NORMALIZE "$ENV{HOME}/.local/")
if("$ENV{DESTDIR}" STREQUAL "" AND DEFINED ENV{HOME} AND prefix STREQUAL user_prefix)
  set(data_home "$ENV{XDG_DATA_HOME}")
  if(data_home STREQUAL "")
    set(data_home "$ENV{HOME}/.local/share")
  endif()
  cmake_path(SET data_home NORMALIZE "${data_home}/")
  cmake_path(SET installed_data NORMALIZE "${CMAKE_INSTALL_PREFIX}/${QUORVIK_DATADIR}/")
  if(NOT data_home STREQUAL installed_data)
    message(WARNING "XDG_DATA_HOME (${data_home}) is not ${installed_data}: the menu will not find the entry")
  endif()
  find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
  find_program(XDG_MIME xdg-mime)
  if(NOT UPDATE_DESKTOP_DATABASE OR NOT XDG_MIME)
    message(FATAL_ERROR "update-desktop-database and xdg-mime are needed (packages desktop-file-utils, xdg-utils)")
  endif()
  execute_process(COMMAND ${UPDATE_DESKTOP_DATABASE} -q "${apps}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "update-desktop-database ${apps} failed: ${rc}")
  endif()
  execute_process(COMMAND ${XDG_MIME} default ${entry_id} x-scheme-handler/quorvik-desktop RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xdg-mime could not register the quorvik-desktop link handler: ${rc}")
  endif()
  message(STATUS "Registered ${entry_id} for quorvik-desktop:// links")
endif()
