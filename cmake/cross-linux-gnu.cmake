# Cross-compiling with Debian's cross toolchain for the triplet CROSS_TRIPLET, against that
# architecture's libraries installed through multiarch (no sysroot: headers in /usr/include and
# /usr/include/<triplet>, libraries in /usr/lib/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
# pkg-config sees that architecture's .pc files only, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
# Test binaries (and GoogleTest's listing of them at build time) run under qemu's user mode; the
# multiarch C library gives it the dynamic loader and the libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU})
