// The tool base's command-text parser and tokenizer. Argument files are
// left out ("@" becomes "#"): their names would be read from the disk.
#include "bexlin/Tool.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class FuzzTool : public Vok::Tool {
public:
    void Usage() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint32_t flags = data[0] & 7;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    for (char &c : text)
        if (c == '@' || c == 0) c = '#';
    std::vector<std::string> tokens;
    const int n = Vok::Tool::Tokenize(tokens, text.c_str(), "\r\n ", '"');
    if (n != int(tokens.size())) std::abort();
    for (const std::string &token : tokens)
        if (token.empty() || token.find('"') != std::string::npos) std::abort(); // quoted tokens may hold blanks

    FuzzTool tool;
    tool.SetFlags(flags);
    Vok::ToolCommand &command = tool.GetCommand();
    if (!tool.Parse(command, text.c_str())) std::abort(); // no argument file can fail
    if (command.pathPatterns.empty()) std::abort();
    Vok::ToolCommand copy = command;
    if (copy.pathPatterns != command.pathPatterns || copy.switches != command.switches) std::abort();
    return 0;
}
