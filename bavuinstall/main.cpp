#include "bavuinstall/launch.h"

int main(int argc, char **argv) { return BavuMain(argc, argv); }
