# The GTK/WebKit window layer and the program itself.
pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsoup-3.0)

file(GLOB GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/gui/*.cpp)
add_library(quorvik_gui STATIC ${GUI_SOURCES})
target_link_libraries(quorvik_gui PUBLIC quorvik_core PkgConfig::GUI)
target_compile_options(quorvik_gui PRIVATE ${QUORVIK_WARNINGS})

# The extension of the web engine's page process (src/gui/web_process/), which the program
# carries compiled in and writes out for the engine to load. It runs inside the engine's
# own process, which no sanitizer instruments, so it is built without ours; stripped, it
# is a few kilobytes.
pkg_check_modules(WEB_PROCESS REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(quorvik_web_extension MODULE ${CMAKE_SOURCE_DIR}/src/gui/web_process/extension.cpp)
target_include_directories(quorvik_web_extension PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorvik_web_extension PRIVATE PkgConfig::WEB_PROCESS ${CMAKE_DL_LIBS})
set_target_properties(quorvik_web_extension PROPERTIES
  COMPILE_OPTIONS "${QUORVIK_WARNINGS}" LINK_OPTIONS "-s" CXX_VISIBILITY_PRESET hidden)

# Embeds the files of `asset_dir`, the tray image and the page process's extension into a
# generated source.
function(quorvik_embed_assets out asset_dir)
  file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS ${asset_dir}/*)
  set(tray ${CMAKE_SOURCE_DIR}/icons/icon.png)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${asset_dir} -DTRAY_IMAGE=${tray}
            -DWEB_EXTENSION=$<TARGET_FILE:quorvik_web_extension> -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${asset_files} ${tray} quorvik_web_extension ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "Embedding ${asset_dir}"
    VERBATIM)
endfunction()

# Builds a program from main.cpp with the given start page.
function(quorvik_add_program name asset_dir)
  set(generated ${CMAKE_BINARY_DIR}/generated/${name}_assets.cpp)
  quorvik_embed_assets(${generated} ${asset_dir})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main.cpp ${generated})
  target_link_libraries(${name} PRIVATE quorvik_gui)
  target_compile_options(${name} PRIVATE ${QUORVIK_WARNINGS})
  if(QUORVIK_SANITIZE STREQUAL "address")
    # Instrumented copies of libstdc++'s template code would otherwise stand in for the web
    # engine's own (built without type information), and its calls would be reported as ours.
    target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/program_exports.map)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/program_exports.map)
  endif()
endfunction()

quorvik_add_program(quorvik_desktop ${CMAKE_SOURCE_DIR}/dist)

# Install: the program, its desktop entry (menu and URL-scheme handler), icons and
# AppStream data, in the XDG layout under the prefix.
include(GNUInstallDirs)
install(PROGRAMS $<TARGET_FILE:quorvik_desktop> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quorvik-desktop)
# `cmake --install --strip` installs the program without its debug information. The
# stripped copy replaces the installed file in one rename, so the program of an agent
# that is running is never written over.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvik-desktop\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" -o \"\${installed}.stripped\" \"\${installed}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE \"\${installed}.stripped\")
      message(FATAL_ERROR \"strip \${installed} failed: \${rc}\")
    endif()
    file(RENAME \"\${installed}.stripped\" \"\${installed}\")
  endif()")
foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256" "icon.png:512x512")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME com.quorvik.desktop.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.quorvik.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(CODE "
  set(QUORVIK_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/com.quorvik.desktop.desktop.in\")
  set(QUORVIK_STAGING \"${CMAKE_BINARY_DIR}/packaging\")
  set(QUORVIK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUORVIK_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_desktop.cmake)
