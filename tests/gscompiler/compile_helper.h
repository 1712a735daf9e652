#pragma once
// Compiles one source (and the files beside it) into memory: the messages,
// the result and the library image.
#include "common/temp_folder.h"
#include "gscompiler/Backend.h"
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace gstest {

// Writes text to path, making the folders it names.
inline void WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Compiled {
    int result = -1;
    bool written = false;
    std::vector<std::string> messages;
    std::vector<uint8_t> library;
};

// Compiles files[0] (a name and its text; the others are written beside it).
inline Compiled Compile(const std::vector<std::pair<std::string, std::string>> &files) {
    testutil::TempFolder dir;
    for (const auto &f : files) WriteFile(dir.File(f.first), f.second);
    Compiled out;
    GSCompiler::IncludeList().clear();
    GSCompiler::IncludeList().push_back({dir.Path() + "/", ""});
    GSCompiler::MessageQueue queue;
    GSCompiler::CompilerContext context;
    out.result = GSCompiler::CompilerContext::Build(files[0].first.c_str(), context, &queue);
    if (out.result == 0)
        out.written = GSCompiler::WriteScriptLibrary(out.library, context, &queue, files[0].first.c_str());
    while (const char *m = queue.Next()) out.messages.emplace_back(m);
    GSCompiler::IncludeList().clear();
    return out;
}

inline Compiled Compile(const std::string &source) { return Compile({{"t.gs", source}}); }

} // namespace gstest
