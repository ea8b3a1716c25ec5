// A shared library with the file name of the HTTP library but none of its functions: the
// tests put it first on the library search path to see the programs refuse it cleanly.
extern "C" int kestrova_not_the_http_library() { return 0; }
