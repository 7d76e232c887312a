# Cross-build for 64-bit Windows with mingw-w64 (posix threads), tests under wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake -DPW_WIN_DEPS=<deps> ...
# <deps> is the folder scripts/build-windows-deps fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)
# The mingw sysroot sits beside the compiler's bin folder.
find_program(_pw_mingw_gcc ${CMAKE_C_COMPILER} REQUIRED)
get_filename_component(_pw_mingw_bin ${_pw_mingw_gcc} DIRECTORY)
get_filename_component(PW_MINGW_SYSROOT ${_pw_mingw_bin}/../${TOOLCHAIN_PREFIX} ABSOLUTE)
if(NOT PW_WIN_DEPS AND DEFINED ENV{PW_WIN_DEPS})
  set(PW_WIN_DEPS $ENV{PW_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH ${PW_MINGW_SYSROOT} ${PW_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest and GoogleTest's discovery run the test programs through wine, by a
# wrapper that asks again when wine loses a test listing as it starts.
get_filename_component(_pw_wine_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_pw_wine_run})
