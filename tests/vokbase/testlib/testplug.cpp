// A tiny shared library for the dynamic-library tests.
extern "C" int TestPlugAnswer() { return 42; }
