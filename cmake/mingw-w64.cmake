# Cross build of the command line for 64-bit Windows with Debian's mingw-w64
# (posix threads: std::thread and std::mutex need them):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RS485_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${RS485_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RS485_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RS485_MINGW_PREFIX}-windres)

# Only the target's own folders: headers and libraries of the build machine
# (glibc's among them) must never be found.
set(CMAKE_FIND_ROOT_PATH /usr/${RS485_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file to ship: the compiler's runtime and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the suites' .exe files through Wine, in the build's own prefix
# (scripts/test-windows makes it and starts its server before ctest).
find_program(RS485_WINE wine NO_CACHE) # not cached: a Wine installed later is found
if(RS485_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
                                    WINEDLLOVERRIDES=mscoree,mshtml= ${RS485_WINE})
endif()
