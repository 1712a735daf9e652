// Exported with C linkage so the tests can look it up by its plain name in the loaded library; it
// always returns 7.
extern "C" int OtherPlugAnswer() { return 7; }
