/* Stands in for the PNG library the product's installer links against:
 * same soname and file name, one function the demo installer calls. */
const char *bavu_demo_png_version(void) { return "demo libpng 3.1.2.8"; }
