# Cross build for the board (AArch64 Linux) with Debian's cross compiler and
# the :arm64 development packages (multiarch: headers in
# /usr/include/aarch64-linux-gnu, libraries in /usr/lib/aarch64-linux-gnu).
# Executables run on the workstation through qemu-user, so CTest and the
# test discovery work as in a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 packages' .pc files: the host's would hand out x86-64
# libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and packages come only from the multiarch directories (no
# sysroot); programs (pkg-config, the emulator) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-user runs the programs against the multiarch arm64 runtime
# (libc6:arm64, libstdc++6:arm64: the board's own layout, and what every
# :arm64 library package was built against). "-L /" keeps a QEMU_LD_PREFIX
# from the environment out: the cross compiler's copy of the C library in
# /usr/aarch64-linux-gnu is an older build than libc6:arm64, and its loader
# with the newer libc.so.6 hangs at the first pthread_create.
find_program(KAVO_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KAVO_QEMU_AARCH64};-L;/")
