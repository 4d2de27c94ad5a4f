# Cross build for the gateway: 32-bit ARM Linux, hard-float, with Debian's cross compiler
# and the armhf development packages installed side by side (multiarch). Binaries built
# here run on this machine through qemu-arm, which is also how ctest runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QM412C_ARM_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${QM412C_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QM412C_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QM412C_ARM_TRIPLET})

# Libraries and CMake packages come from the armhf side only; programs from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QM412C_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QM412C_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs load the armhf C library of the multiarch packages (/lib/ld-linux-armhf.so.3),
# which the -dev packages bring along. Not the cross toolchain's copy under
# /usr/${QM412C_ARM_TRIPLET}: its loader may be of another release than the libc that
# the multiarch libraries find, and threads then fault at start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
