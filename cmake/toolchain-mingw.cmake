# Cross build of the Windows layer: mingw-w64 (x86_64, POSIX thread model) on Debian, with
# the test executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MARLUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MARLUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARLUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MARLUNE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MARLUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtime and winpthread: the executables then need no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs what CTest starts. Its prefix lives inside the build folder, so a build never
# touches the user's own ~/.wine and a clean clone starts from nothing.
if(NOT DEFINED MARLUNE_WINEPREFIX)
    set(MARLUNE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
if(NOT DEFINED MARLUNE_WINE)
    if(EXISTS /usr/lib/wine/wine64)
        set(MARLUNE_WINE /usr/lib/wine/wine64)
    else()
        set(MARLUNE_WINE wine64)
    endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${MARLUNE_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe= LANG=C.UTF-8
    ${MARLUNE_WINE})
