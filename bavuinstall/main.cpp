#include "log/result.h"

#include "bavuinstall/launch.h"
#include "payload/payload.h"

int main(int argc, char **argv)
{
    // The mark is never read here; the empty asm holds its address, so the
    // linker's --gc-sections keeps it in the image for the packer to find.
    __asm__ volatile("" : : "r"(LAUNCHER_IMAGE_MARK));
    return BavuMain(argc, argv);
}
