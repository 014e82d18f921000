# Cross-builds for 64-bit Windows with MinGW-w64 (the -posix thread model,
# which has std::thread) against the libraries that
# scripts/windows/build-libraries puts in the prefix below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

if(NOT MIREL_WINDOWS_PREFIX)
  if(DEFINED ENV{MIREL_WINDOWS_PREFIX})
    set(MIREL_WINDOWS_PREFIX $ENV{MIREL_WINDOWS_PREFIX})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(MIREL_WINDOWS_PREFIX $ENV{XDG_CACHE_HOME}/mirel-firmware-update/mingw64)
  else()
    set(MIREL_WINDOWS_PREFIX $ENV{HOME}/.cache/mirel-firmware-update/mingw64)
  endif()
endif()
set(MIREL_WINDOWS_PREFIX ${MIREL_WINDOWS_PREFIX} CACHE PATH "The cross-built Windows libraries")

set(CMAKE_FIND_ROOT_PATH ${MIREL_WINDOWS_PREFIX} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross-built wxWidgets' wx-config, never this machine's.
if(EXISTS ${MIREL_WINDOWS_PREFIX}/bin/wx-config)
  set(wxWidgets_CONFIG_EXECUTABLE ${MIREL_WINDOWS_PREFIX}/bin/wx-config CACHE FILEPATH "wx-config of the Windows build")
endif()

# pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${MIREL_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under Wine, through a wrapper that finds the DLLs.
get_filename_component(_here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_here}/wine-run)
