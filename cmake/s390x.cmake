# IBM Z Linux (big-endian, like the SGI file format): Debian's g++-s390x-linux-gnu, run under
# qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
