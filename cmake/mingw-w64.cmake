# Cross build for Windows x86-64 with Debian's mingw-w64 (the "posix" thread model, for
# std::thread and friends). The test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRELLOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRELLOX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELLOX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELLOX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRELLOX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and gtest's discovery) run through Wine. The 64-bit loader is used directly:
# Debian's "wine" front end looks for a 32-bit one first.
find_program(BRELLOX_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT BRELLOX_WINE)
  find_program(BRELLOX_WINE NAMES wine64 wine)
endif()
if(BRELLOX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRELLOX_WINE})
endif()
