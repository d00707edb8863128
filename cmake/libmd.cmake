# SHA-256 for the digest entry comes from Debian's libmd (the BSD
# SHA256Init/Update/Final calls), linked statically everywhere so that the
# launcher, the packer and the tests hash with the very same code. Its
# sha2.o needs only memcpy and the stack protector's __stack_chk_fail (and
# __stack_chk_fail_local on i386), which musl provides too; only the *hl.o
# file helpers call fortified glibc functions, and nothing here uses them.
#
# For i386, libmd-dev:i386 is unpacked into build/deps/libmd-i386 by
# scripts/install-deps.sh, like musl. sha2.h is the same on both.
#
# Defines bavu_md, an imported static library with sha2.h's directory, and
# BAVU_MD_INCLUDE_DIR, a directory that holds only sha2.h, for the musl
# builds, whose -nostdinc leaves glibc's /usr/include out.
if(TARGET bavu_md)
  return()
endif()

set(BAVU_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
    "Where scripts/install-deps.sh unpacks the i386 packages")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(md_root "${BAVU_DEPS_DIR}/libmd-i386")
  set(md_triplet i386-linux-gnu)
else()
  set(md_root "")
  set(md_triplet x86_64-linux-gnu)
endif()
set(md_archive "${md_root}/usr/lib/${md_triplet}/libmd.a")
set(md_header "${md_root}/usr/include/sha2.h")
foreach(f IN ITEMS "${md_archive}" "${md_header}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "libmd is missing (${f}); run: bash scripts/install-deps.sh")
  endif()
endforeach()

set(BAVU_MD_INCLUDE_DIR "${CMAKE_BINARY_DIR}/libmd/include")
file(MAKE_DIRECTORY "${BAVU_MD_INCLUDE_DIR}")
file(COPY_FILE "${md_header}" "${BAVU_MD_INCLUDE_DIR}/sha2.h" ONLY_IF_DIFFERENT)

add_library(bavu_md STATIC IMPORTED GLOBAL)
set_target_properties(bavu_md PROPERTIES
  IMPORTED_LOCATION "${md_archive}"
  INTERFACE_INCLUDE_DIRECTORIES "${BAVU_MD_INCLUDE_DIR}")
