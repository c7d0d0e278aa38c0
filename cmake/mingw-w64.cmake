# Cross-builds the station for 64-bit Windows with MinGW-w64 on Debian, and
# runs what it built under Wine (tests, test discovery):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
# The -posix compilers: their C++ library has std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# The lab's libraries, cross-built by tools/cross-build-deps.sh.
set(ANC_MINGW_PREFIX /opt/anc-mingw64 CACHE PATH "where tools/cross-build-deps.sh put the lab's libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ANC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Each .exe runs on its own: the compiler's runtime is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The Wine prefix lives in the build tree: one per build, reused by every test.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
