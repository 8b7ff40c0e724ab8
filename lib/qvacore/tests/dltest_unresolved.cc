// Refers to a function that no library defines: immediate binding must refuse to load it.
extern "C" int qv_dltest_nowhere(int);
extern "C" int qv_dltest_calls_nowhere(int x) { return qv_dltest_nowhere(x) + 1; }
