# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the
# posix-threads variant of the compiler, whose libstdc++ has std::thread,
# std::mutex and std::jthread on winpthread).
#
# Libraries come from Debian's mingw-w64 packages under /usr/x86_64-w64-mingw32
# (libgcrypt, libgpg-error, zlib) and from the folder that scripts/setup
# builds GoogleTest into (QUILLFEN_WIN_DEPS, see below). Everything is linked
# statically, so the executables import only DLLs that Windows itself ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLFEN_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${QUILLFEN_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QUILLFEN_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QUILLFEN_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

# Libraries built for this target by scripts/setup (GoogleTest): the
# environment variable wins, then the cache folder scripts/setup uses.
if(NOT QUILLFEN_WIN_DEPS)
  if(DEFINED ENV{QUILLFEN_WIN_DEPS})
    set(QUILLFEN_WIN_DEPS "$ENV{QUILLFEN_WIN_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(QUILLFEN_WIN_DEPS "$ENV{XDG_CACHE_HOME}/quillfen/win64")
  else()
    set(QUILLFEN_WIN_DEPS "$ENV{HOME}/.cache/quillfen/win64")
  endif()
endif()
set(QUILLFEN_WIN_DEPS "${QUILLFEN_WIN_DEPS}" CACHE PATH
  "Prefix of the libraries scripts/setup builds for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLFEN_MINGW_TRIPLE} ${QUILLFEN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${QUILLFEN_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libstdc++, libgcc and winpthread go into every executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
