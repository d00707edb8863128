/* Stands in for the multi-threaded Qt 3 library: same soname and file
 * name, one function the demo installer calls. */
const char *bavu_demo_qt_version(void) { return "demo libqt-mt 3.3.4"; }
