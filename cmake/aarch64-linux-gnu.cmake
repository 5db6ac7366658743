# Toolchain for arm64 (64-bit Raspberry Pi OS, most boards and NAS): cmake -DCMAKE_TOOLCHAIN_FILE=this.
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
