// Library bytes through the test reader and its dump: never a crash, a hang
// or a read outside the bytes.
#include "../tests/gscompiler/gsl_reader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gsltest::Library lib;
    if (gsltest::Reader(data, size).Read(lib).empty()) (void)gsltest::Dump(lib);
    return 0;
}
