# Toolchain for armhf (32-bit Raspberry Pi OS): cmake -DCMAKE_TOOLCHAIN_FILE=this.
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
