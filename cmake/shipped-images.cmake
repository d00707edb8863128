# Run with cmake -P at build time: writes OUT, the table of the launcher
# images the packer ships with their SHA-256, so that list and verify can
# tell one of them from any other image (a flipped bit included).
# IMAGES: "arch=path|arch=path", empty for a build without them.
set(rows "")
string(REPLACE "|" ";" IMAGES "${IMAGES}")
foreach(pair IN LISTS IMAGES)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 arch)
  list(GET parts 1 path)
  file(SHA256 "${path}" sum)
  string(APPEND rows "    {\"${arch}\", \"${sum}\"},\n")
endforeach()
set(text "// Made by cmake/shipped-images.cmake from the images of this build.
#include \"tools/bavupack/inputs.h\"

extern const ShippedImage kShippedImages[] = {
${rows}    {nullptr, nullptr},
};
")
# Written only when it changes, so that an unchanged image relinks nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
