# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, posix
# thread model: std::thread and std::mutex need it).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DQX_OPENSSL_MINGW_ROOT=<prefix of a mingw-w64 OpenSSL build>
#
# Test programs run through Wine (CMAKE_CROSSCOMPILING_EMULATOR), both for
# GoogleTest's discovery at build time and under ctest; the caller sets
# WINEPREFIX and WINEDEBUG. Everything is linked statically against the GCC
# runtime, so no runtime DLL has to be found beside the binaries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(QX_MINGW_OBJDUMP ${QX_MINGW_TRIPLE}-objdump)

# The OpenSSL prefix (libcrypto.a, libssl.a, include/openssl) comes from the
# command line or the environment; scripts/build-windows.sh builds it.
if(NOT QX_OPENSSL_MINGW_ROOT AND DEFINED ENV{QX_OPENSSL_MINGW_ROOT})
  set(QX_OPENSSL_MINGW_ROOT $ENV{QX_OPENSSL_MINGW_ROOT})
endif()
set(QX_OPENSSL_MINGW_ROOT "${QX_OPENSSL_MINGW_ROOT}" CACHE PATH "mingw-w64 OpenSSL prefix")
# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_OPENSSL_MINGW_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLE} ${QX_OPENSSL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${QX_OPENSSL_MINGW_ROOT})
set(OPENSSL_USE_STATIC_LIBS ON)

find_program(QX_WINE NAMES wine wine64 wine-stable)
if(QX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE})
endif()

# Windows 10 API level (WSAPoll, inet_ntop, SRW locks, high-resolution
# waitable timers); no min/max macros from windows.h; the C runtime's
# localtime_r and friends; C99 printf (%zu, %lld) from mingw-w64.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  _POSIX_THREAD_SAFE_FUNCTIONS __USE_MINGW_ANSI_STDIO=1)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Header-only libraries from Debian's host packages (CLI11, toml++): they
# live in /usr/include beside glibc's headers, which must stay out of the
# search path, so only their own folders are linked into the build tree.
foreach(qx_hdr CLI toml++)
  if(EXISTS /usr/include/${qx_hdr} AND NOT EXISTS ${CMAKE_BINARY_DIR}/host-headers/${qx_hdr})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
    file(CREATE_LINK /usr/include/${qx_hdr} ${CMAKE_BINARY_DIR}/host-headers/${qx_hdr} SYMBOLIC)
  endif()
endforeach()
if(EXISTS ${CMAKE_BINARY_DIR}/host-headers)
  set(QX_TOMLPP_INCLUDE ${CMAKE_BINARY_DIR}/host-headers CACHE PATH "")
  set(QX_CLI11_INCLUDE ${CMAKE_BINARY_DIR}/host-headers CACHE PATH "")
endif()
