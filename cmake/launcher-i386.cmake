# The i386 launcher image inside the native build, so that the packer's
# package, made from this build, carries both images.
#
# It is built by a build of this tree of its own, configured with
# cmake/i386.cmake exactly as the i386 preset is, in which only the
# launcher target is built. Compiling the launcher a second way here (-m32
# flags on targets of the native build) would ship an image made by other
# rules than the one the i386 preset tests; taking it from build/i386
# would make the native build depend on a tree that may not be there, or
# be older than its sources. With the same toolchain, sources and flags
# the two builds give the same bytes, which scripts/test.sh checks.
#
# Defines the target bavu_launcher_i386 and BAVU_LAUNCHER_I386_IMAGE, the
# image's path.
include(ExternalProject)

set(BAVU_LAUNCHER_I386_DIR "${CMAKE_BINARY_DIR}/launcher-i386")
set(BAVU_LAUNCHER_I386_IMAGE "${BAVU_LAUNCHER_I386_DIR}/bavuinstall/bavuinstall")

ExternalProject_Add(bavu_launcher_i386
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${BAVU_LAUNCHER_I386_DIR}"
  PREFIX "${CMAKE_BINARY_DIR}/launcher-i386-steps"
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i386.cmake"
    "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DBAVU_DEPS_DIR=${BAVU_DEPS_DIR}"
    -DBAVU_TESTS=OFF
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${BAVU_LAUNCHER_I386_DIR}" --target bavuinstall
  # Its own build decides what is out of date; it must be asked every time.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${BAVU_LAUNCHER_I386_IMAGE}"
  INSTALL_COMMAND "")
