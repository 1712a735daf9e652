// The script compiler on a generated source of about 1 MB (100 classes of
// 70 functions with locals, loops, ifs, calls and string constants), beside
// `luac5.4 -o /dev/null` on a Lua file of the same size and shape (global
// functions: Lua refuses more than 200 locals in one function). Prints the
// lines per second of each and the peak resident memory of one child run of
// each. Without luac5.4 the baseline is skipped.
#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kClasses = 100;
constexpr int kFunctions = 70;

std::string ScriptSource() {
    std::string s;
    char buf[1024];
    for (int c = 0; c < kClasses; ++c) {
        std::snprintf(buf, sizeof buf, "class C%d {\n  public int m;\n", c);
        s += buf;
        for (int f = 0; f < kFunctions; ++f) {
            std::snprintf(buf, sizeof buf,
                          "  int f%d(int a, int b) {\n    int i; int r; string t;\n    r = 0;\n"
                          "    for (i = 0; i < a; i++) {\n      if (i %% 3 == 1) r = r + b; else r = r - m;\n    }\n"
                          "    t = \"name%d_%d\";\n    while (r > 100) r = r / 2;\n    return r + f%d(b, a);\n  }\n",
                          f, c, f, f > 0 ? f - 1 : 0);
            s += buf;
        }
        s += "};\n";
    }
    return s;
}

std::string LuaSource() {
    std::string s;
    char buf[1024];
    for (int c = 0; c < kClasses; ++c) {
        std::snprintf(buf, sizeof buf, "C%d_m = 0\n", c);
        s += buf;
        for (int f = 0; f < kFunctions; ++f) {
            std::snprintf(buf, sizeof buf,
                          "function C%d_f%d(a, b)\n  local i, r, t\n  r = 0\n"
                          "  for i = 0, a - 1 do\n    if i %% 3 == 1 then r = r + b else r = r - C%d_m end\n  end\n"
                          "  t = \"name%d_%d\"\n  while r > 100 do r = r // 2 end\n  return r + C%d_f%d(b, a)\nend\n",
                          c, f, c, c, f, c, f > 0 ? f - 1 : 0);
            s += buf;
        }
    }
    return s;
}

size_t Lines(const std::string &s) {
    size_t n = 0;
    for (char ch : s) n += ch == '\n';
    return n;
}

int CompileOnce(const std::string &source, const std::string &out) {
    GSCompiler::MessageQueue queue;
    const int result = GSCompiler::CompileScriptFile(source.c_str(), out.c_str(), {}, &queue);
    if (result != 0)
        while (const char *m = queue.Next()) std::fprintf(stderr, "%s\n", m);
    return result;
}

// Runs body in a child process; gives its wall time in seconds and peak
// resident memory in KiB, or a negative time when it failed.
template <typename Body> std::pair<double, long> Child(Body body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return {-1, 0};
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, usage.ru_maxrss};
    return {seconds, usage.ru_maxrss};
}

} // namespace

int main() {
    char pattern[] = "/tmp/gsbenchXXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir) return 1;
    const std::string folder = std::string(dir) + "/";
    size_t scriptLines = 0, luaLines = 0;
    {
        const std::string script = ScriptSource(), lua = LuaSource();
        std::ofstream(folder + "bench.gs", std::ios::binary) << script;
        std::ofstream(folder + "bench.lua", std::ios::binary) << lua;
        scriptLines = Lines(script);
        luaLines = Lines(lua);
        std::printf("script: %zu bytes, %zu lines; lua: %zu bytes, %zu lines\n", script.size(), scriptLines, lua.size(),
                    luaLines);
    }

    // Peak memory first, while this process is small: a child's peak counts
    // the pages it shares with its parent (and luac's the pages of the
    // forked image before its exec), so children forked after the timed
    // compiles would carry their heap.
    const auto ours = Child([&] { return CompileOnce(folder + "bench.gs", folder); });
    std::printf("gscompiler child: %.3f s, peak %ld KiB\n", ours.first, ours.second);
    const auto luac = Child([&] {
        execlp("luac5.4", "luac5.4", "-o", "/dev/null", (folder + "bench.lua").c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    const auto idle = Child([] { return 0; });
    std::printf("an idle child of this process: peak %ld KiB\n", idle.second);

    // In process: the best of three compiles.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (CompileOnce(folder + "bench.gs", folder) != 0) {
            std::printf("gscompiler: the generated source did not compile\n");
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("gscompiler: %.0f lines/s (%.3f s), library %ju bytes\n", double(scriptLines) / best, best,
                uintmax_t(std::filesystem::file_size(folder + "bench.gsl")));

    if (luac.first < 0) {
        std::printf("luac5.4: not available or failed; no baseline (install lua5.4)\n");
    } else {
        std::printf("luac5.4 child: %.0f lines/s (%.3f s), peak %ld KiB\n", double(luaLines) / luac.first, luac.first,
                    luac.second);
        std::printf("ratio: %.2f of luac's lines/s\n", (double(scriptLines) / best) / (double(luaLines) / luac.first));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
