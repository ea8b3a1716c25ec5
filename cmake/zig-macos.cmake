# Cross build for macOS with the Zig compiler (its clang, the macOS C library headers, libc++
# and a Mach-O linker); scripts/build_macos.sh passes this file to CMake once per architecture.
#
#   KESTROVA_ZIG         the zig program (default: zig on the PATH)
#   KESTROVA_MACOS_ARCH  aarch64 (Apple silicon, the default) or x86_64 (Intel)
#
# The programs need macOS 11 or later. The C++ runtime is linked in; the programs import
# libSystem and the system's libz (cmake/macos/libz.tbd) only, and load libcurl at run time.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20: macOS 11
set(KESTROVA_MACOS_MINIMUM 11.0)
if(NOT KESTROVA_MACOS_ARCH)
  set(KESTROVA_MACOS_ARCH aarch64)
endif()
if(NOT KESTROVA_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "KESTROVA_MACOS_ARCH is aarch64 or x86_64, not ${KESTROVA_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${KESTROVA_MACOS_ARCH})
if(NOT KESTROVA_ZIG)
  find_program(KESTROVA_ZIG zig REQUIRED)
endif()

# CMake wants one program per tool, zig is one program for all of them: small scripts in the
# build folder call it with the target. Made by the first run and reused by CMake's test
# projects, which get the variables below.
if(NOT KESTROVA_ZIG_WRAPPERS)
  set(KESTROVA_ZIG_WRAPPERS ${CMAKE_BINARY_DIR}/zig-wrappers)
  set(target ${KESTROVA_MACOS_ARCH}-macos.${KESTROVA_MACOS_MINIMUM}-none)
  # Zig's cache (libc++ built once per target) stays inside the build folder.
  get_filename_component(cache ${CMAKE_BINARY_DIR}/../zig-cache ABSOLUTE)
  set(env "export ZIG_GLOBAL_CACHE_DIR=\"\${ZIG_GLOBAL_CACHE_DIR:-${cache}}\"")
  # CMake asks the linker to say what it does (-Wl,-v) when it looks at the compiler's ABI;
  # zig's linker refuses the option, so it is left out.
  set(drop "for a; do shift; [ \"$a\" = -Wl,-v ] || set -- \"$@\" \"$a\"; done")
  file(WRITE ${KESTROVA_ZIG_WRAPPERS}/c++
    "#!/bin/sh\n${env}\n${drop}\nexec '${KESTROVA_ZIG}' c++ -target ${target} \"$@\"\n")
  file(WRITE ${KESTROVA_ZIG_WRAPPERS}/cc
    "#!/bin/sh\n${env}\n${drop}\nexec '${KESTROVA_ZIG}' cc -target ${target} \"$@\"\n")
  file(WRITE ${KESTROVA_ZIG_WRAPPERS}/ar "#!/bin/sh\nexec '${KESTROVA_ZIG}' ar \"$@\"\n")
  # CMake's Darwin rules call Apple's ranlib with options of its own; the archive is the
  # last argument.
  file(WRITE ${KESTROVA_ZIG_WRAPPERS}/ranlib
    "#!/bin/sh\nfor last; do :; done\nexec '${KESTROVA_ZIG}' ranlib \"$last\"\n")
  file(CHMOD ${KESTROVA_ZIG_WRAPPERS}/c++ ${KESTROVA_ZIG_WRAPPERS}/cc ${KESTROVA_ZIG_WRAPPERS}/ar
    ${KESTROVA_ZIG_WRAPPERS}/ranlib
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()
# Zig builds its C++ library once per target and optimisation (the -O of the link: none is
# a debug build, -O1 to -O3 one optimised build, -Os another). CMake's first programs (the
# compiler's identification and checks) come before any build type's flags, so every
# compilation starts from -O2: they build the library that the programs link. A build type's
# own level comes later and wins.
set(CMAKE_C_FLAGS_INIT -O2)
set(CMAKE_CXX_FLAGS_INIT -O2)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_ZIG KESTROVA_MACOS_ARCH
  KESTROVA_ZIG_WRAPPERS)

set(CMAKE_C_COMPILER ${KESTROVA_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${KESTROVA_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${KESTROVA_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTROVA_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")
# No Apple SDK: the target's headers are zig's. CMake must not look for one.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Nothing of the build machine is a library of the target; its programs still run here.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/macos)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The system's zlib (/usr/lib/libz.1.dylib) through a text stub of the few functions used;
# its header comes with zig's macOS headers.
get_filename_component(zig_dir ${KESTROVA_ZIG} DIRECTORY)
set(ZLIB_INCLUDE_DIR ${zig_dir}/lib/libc/include/any-macos-any CACHE PATH "")
set(ZLIB_LIBRARY ${CMAKE_CURRENT_LIST_DIR}/macos/libz.tbd CACHE FILEPATH "")
