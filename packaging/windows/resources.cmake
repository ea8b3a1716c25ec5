# The resources of the Windows programs (included by programs/CMakeLists.txt in the Windows
# build): the application icon, drawn at build time by the drawing code of the Linux icons
# (tools/icon_png), a version resource from the project's one version, and the application
# manifest (kestrova.manifest.in). `wrestool` reads them back in the Windows tests.

# The icon tool runs here, on the build machine, so the build machine's own C++ compiler
# makes it (the cross compiler makes Windows programs); it needs zlib's headers there.
find_program(KESTROVA_HOST_CXX NAMES c++ g++ clang++ REQUIRED
  DOC "C++ compiler of the build machine, for the icon tool of the Windows build")
set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
set(icon_tool ${host_dir}/kestrova-icon-png)
add_custom_command(OUTPUT ${icon_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${host_dir}
  COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${KESTROVA_HOST_CXX} -std=c++20 -O2
    -I${PROJECT_SOURCE_DIR} -o ${icon_tool} ${PROJECT_SOURCE_DIR}/tools/icon_png/icon_png.cpp
    ${PROJECT_SOURCE_DIR}/kestrova/tray/icon.cpp -lz
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/icon_png/icon_png.cpp
    ${PROJECT_SOURCE_DIR}/kestrova/tray/icon.cpp ${PROJECT_SOURCE_DIR}/kestrova/tray/icon.hpp
  COMMENT "Building the icon tool for the build machine"
  VERBATIM)

# Beside the programs, where scripts/package_windows.sh takes it for the installer.
set(KESTROVA_RC_ICON ${PROJECT_BINARY_DIR}/bin/kestrova.ico)
add_custom_command(OUTPUT ${KESTROVA_RC_ICON}
  COMMAND ${icon_tool} --ico ${KESTROVA_RC_ICON} 16 20 24 32 40 48 64 256
  DEPENDS ${icon_tool}
  COMMENT "Drawing the Windows application icon"
  VERBATIM)

set(KESTROVA_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/kestrova.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kestrova.manifest.in
  ${KESTROVA_RC_MANIFEST} @ONLY)
add_custom_target(kestrova_windows_icon DEPENDS ${KESTROVA_RC_ICON})

# The description that Explorer's properties and the Task Manager show, in English and German.
set(description_kestrova_en "Kestrova command line")
set(description_kestrova_de "Kestrova-Kommandozeile")
set(description_kestrova-tray_en "Kestrova")
set(description_kestrova-tray_de "Kestrova")
foreach(program kestrova kestrova-tray)
  set(KESTROVA_RC_PROGRAM ${program})
  set(KESTROVA_RC_DESCRIPTION_EN ${description_${program}_en})
  set(KESTROVA_RC_DESCRIPTION_DE ${description_${program}_de})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${program}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc} @ONLY)
  target_sources(${program} PRIVATE ${rc})
  # windres reports no dependencies of its own.
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${KESTROVA_RC_ICON};${KESTROVA_RC_MANIFEST}")
  add_dependencies(${program} kestrova_windows_icon)
endforeach()
