// The sanitizers' defaults for the test program. The TLS backend that GIO loads as a
// module (glib-networking) keeps thread-local data that this compiler's leak checker
// misreads when it tracks dynamically loaded thread-local storage: the check at exit
// then crashes instead of reporting. Without that tracking the check runs and still
// finds leaks everywhere else.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
