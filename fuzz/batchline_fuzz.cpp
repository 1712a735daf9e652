// Splits arbitrary batch file lines into arguments: never a crash or a read
// outside the line, and the arguments together are never longer than the
// line itself.
#include "kelvaro/Entry.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> args = SplitBatchLine(line.c_str());
    size_t total = 0;
    for (const std::string &arg : args) total += arg.size();
    if (total > line.size()) std::abort();
    return 0;
}
