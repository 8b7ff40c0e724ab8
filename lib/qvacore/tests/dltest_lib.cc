// Loaded by the dynamic-library test.
extern "C" int qv_dltest_square(int x) { return x * x; }
extern "C" {
int qv_dltest_value = 4118;
}
