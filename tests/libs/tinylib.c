/* The whole of a test library: ldconfig only reads its soname. */
int bavu_test_library(void)
{
    return 1;
}
