// Texture conversion: 64 generated 512 x 512 PNGs (DXT1 descriptions)
// converted by CompressTexturesInFolder (four workers), beside nvcompress
// (-bc1 -nomips, at the tool's own quality level, lower than the highest
// that kelvaro uses) run per file in sequence and one process per core.
// Prints wall times and output sizes. Usage: texture_bench [count]
// (default 64).
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/plugins/Registration.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "vokstore/ResourceSystem.h"

#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long FileSize(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? long(info.st_size) : -1;
}

pid_t Spawn(const std::string &in, const std::string &out) {
    std::vector<std::string> args = {"nvcompress", "-bc1", "-nomips", "-silent", in, out};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, "nvcompress", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 64;
    char pattern[] = "/tmp/texture_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern, folder = root + "/tex";
    ::mkdir(folder.c_str(), 0755);
    std::vector<unsigned char> pixels(512 * 512 * 3);
    for (int i = 0; i < count; ++i) {
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) {
                unsigned char *p = &pixels[(size_t(y) * 512 + x) * 3];
                p[0] = (unsigned char)(x / 2 + i), p[1] = (unsigned char)(y / 2), p[2] = (unsigned char)((x ^ y) + i);
            }
        const std::string name = folder + "/t" + std::to_string(i);
        stbi_write_png((name + ".png").c_str(), 512, 512, 3, pixels.data(), 512 * 3);
        std::ofstream(name + ".texture.txt") << "Primary=t" << i << ".png\nHint=dxt1\n";
    }

    SetMainThread();
    SetContentRootPath(root.c_str());
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    ResultsLog log;
    auto start = std::chrono::steady_clock::now();
    const int result = CompressTexturesInFolder(Vok::PString(), folder.c_str(), log);
    const double ours = Seconds(start);
    long oursBytes = 0;
    for (int i = 0; i < count; ++i) oursBytes += FileSize(folder + "/t" + std::to_string(i) + ".texture");

    start = std::chrono::steady_clock::now();
    long theirBytes = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = folder + "/t" + std::to_string(i);
        const pid_t pid = Spawn(name + ".png", name + ".seq.dds");
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        theirBytes += FileSize(name + ".seq.dds");
    }
    const double sequence = Seconds(start);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    start = std::chrono::steady_clock::now();
    std::vector<pid_t> running;
    for (int i = 0; i < count; ++i) {
        if (running.size() >= cores) {
            int status = 0;
            waitpid(running.front(), &status, 0);
            running.erase(running.begin());
        }
        const std::string name = folder + "/t" + std::to_string(i);
        const pid_t pid = Spawn(name + ".png", name + ".par.dds");
        if (pid > 0) running.push_back(pid);
    }
    for (pid_t pid : running) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    const double parallel = Seconds(start);

    std::printf("images: %d x 512x512, DXT1 without mips\n", count);
    std::printf("CompressTexturesInFolder (4 workers): %.2f s, result %d, %ld bytes\n", ours, result, oursBytes);
    std::printf("nvcompress, one process at a time:    %.2f s, %ld bytes (dds headers included)\n", sequence,
                theirBytes);
    std::printf("nvcompress, %u processes at once:      %.2f s\n", cores, parallel);
    std::printf("speed-up over the sequence: %.2fx\n", ours > 0 ? sequence / ours : 0.0);
    std::system(("rm -rf '" + root + "'").c_str());
    return result == 2 ? 0 : 1;
}
