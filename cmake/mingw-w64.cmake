# 64-bit Windows: Debian's MinGW-w64 cross compiler, posix threading variant (package
# g++-mingw-w64-x86-64-posix), over msvcrt. Every program is linked statically, the C++ and GCC
# run-time libraries and winpthread with it, so that it needs only Windows' own DLLs. ctest and
# gtest_discover_tests run the programs under Wine (package wine64), through
# scripts/wine_run.sh, which the environment's WINEPREFIX and WINEDEBUG reach.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(cross_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${cross_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${cross_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh)
