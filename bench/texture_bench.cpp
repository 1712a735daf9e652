// Texture conversion: 64 generated 512 x 512 PNGs (DXT1 descriptions)
// converted by CompressTexturesInFolder (four workers), beside nvcompress
// with the same settings (-bc1 -nomips -repeat: compresstexture makes no
// mips and the descriptions tile; nvcompress runs at its own quality level,
// lower than the highest that kelvaro uses) run per file in sequence and
// one process per core. Prints wall and CPU times, output sizes and the
// RMS error of both against the source pixels (DXT1 decoded by libsquish).
// Usage: texture_bench [count] [ours] (default 64; "ours": only
// CompressTexturesInFolder, for profiling). Pin it to four cores, e.g.
// taskset -c 0-3. texture_bench [count] memory [side]: only ours, on
// count images of side x side (default 512), with its CPU time and peak
// resident size: "4000 memory 4" measures the cost of a folder of 4,000
// descriptions, "8 memory 8192" the memory of eight 8192 x 8192 images.
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/plugins/Registration.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "vokstore/ResourceSystem.h"

#include <stb/stb_image_write.h>

#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <sys/resource.h>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    std::vector<std::string> args = {"nvcompress", "-bc1", "-nomips", "-repeat", "-silent", in, out};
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

double CpuSeconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// libsquish is opened privately: nvtt carries squish code of its own under
// the same names.
using Decompress = void (*)(uint8_t *, int, int, const void *, int);
Decompress Squish() {
    static Decompress decompress = [] {
        void *library = dlopen("libsquish.so.0", RTLD_NOW | RTLD_LOCAL);
        return library ? reinterpret_cast<Decompress>(dlsym(library, "_ZN6squish15DecompressImageEPhiiPKvi")) : nullptr;
    }();
    return decompress;
}

// Squared error sum of DXT1 blocks (512 x 512) against the RGB source.
double SquaredError(const uint8_t *blocks, const std::vector<unsigned char> &rgb) {
    std::vector<uint8_t> rgba(512 * 512 * 4);
    Squish()(rgba.data(), 512, 512, blocks, 1);
    double sum = 0;
    for (size_t i = 0; i < 512 * 512; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(rgba[i * 4 + c]) - rgb[i * 3 + c];
            sum += d * d;
        }
    return sum;
}

void Generate(std::vector<unsigned char> &pixels, int i, int side = 512) {
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            unsigned char *p = &pixels[(size_t(y) * side + x) * 3];
            p[0] = (unsigned char)(x / 2 + i), p[1] = (unsigned char)(y / 2), p[2] = (unsigned char)((x ^ y) + i);
        }
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 64;
    const bool oursOnly = argc > 2 && std::string(argv[2]) == "ours";
    const bool memoryOnly = argc > 2 && std::string(argv[2]) == "memory";
    const int side = memoryOnly && argc > 3 ? std::atoi(argv[3]) : 512;
    if (side < 4 || side > 16384) return 1;
    char pattern[] = "/tmp/texture_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern, folder = root + "/tex";
    ::mkdir(folder.c_str(), 0755);
    // The images are made by a child process, so that the peak resident
    // size below is the conversion's alone.
    const pid_t maker = fork();
    if (maker == 0) {
        std::vector<unsigned char> image(size_t(side) * side * 3);
        for (int i = 0; i < count; ++i) {
            Generate(image, i, side);
            const std::string name = folder + "/t" + std::to_string(i);
            stbi_write_png((name + ".png").c_str(), side, side, 3, image.data(), side * 3);
            std::ofstream(name + ".texture.txt") << "Primary=t" << i << ".png\nHint=dxt1\n";
        }
        _exit(0);
    }
    if (maker < 0) return 1;
    {
        int status = 0;
        waitpid(maker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    std::vector<unsigned char> pixels(512 * 512 * 3);

    SetMainThread();
    SetContentRootPath(root.c_str());
    VokGetPlugins();
    Vok::ResourceSystem system;
    system.Init(nullptr);
    ResultsLog log;
    auto start = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const int result = CompressTexturesInFolder(Vok::PString(), folder.c_str(), log);
    const double ours = Seconds(start);
    const double oursCpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    if (memoryOnly) {
        // The peak resident size of the conversion (the images were made by
        // a child): it stays near one image's work plus a fixed amount,
        // whatever the number and the size of the images.
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%d images of %d x %d: %.2f s wall, %.2f s CPU, result %d, peak resident %.1f MB\n", count, side,
                    side, ours, oursCpu, result, double(usage.ru_maxrss) / 1024.0);
        std::system(("rm -rf '" + root + "'").c_str());
        return result == 2 ? 0 : 1;
    }
    if (oursOnly) {
        std::printf("CompressTexturesInFolder (4 workers): %.2f s wall, %.2f s CPU, result %d\n", ours, oursCpu, result);
        std::system(("rm -rf '" + root + "'").c_str());
        return result == 2 ? 0 : 1;
    }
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
    const double sequenceCpu = CpuSeconds(RUSAGE_CHILDREN);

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

    // RMS error of both over every image (the .texture level starts after
    // 52 bytes of headers, the DDS data after 128).
    double oursError = 0, theirError = 0;
    bool decoded = Squish() != nullptr;
    for (int i = 0; decoded && i < count; ++i) {
        Generate(pixels, i);
        const std::string name = folder + "/t" + std::to_string(i);
        const std::vector<uint8_t> mine = ReadFile(name + ".texture"), theirs = ReadFile(name + ".seq.dds");
        if (mine.size() != 52 + 131072 || theirs.size() != 128 + 131072) {
            decoded = false;
            break;
        }
        oursError += SquaredError(mine.data() + 52, pixels);
        theirError += SquaredError(theirs.data() + 128, pixels);
    }
    const double samples = double(count) * 512 * 512 * 3;

    std::printf("images: %d x 512x512, DXT1 without mips\n", count);
    std::printf("CompressTexturesInFolder (4 workers): %.2f s, %.2f s CPU, result %d, %ld bytes\n", ours, oursCpu,
                result, oursBytes);
    std::printf("nvcompress, one process at a time:    %.2f s, %.2f s CPU, %ld bytes (dds headers included)\n",
                sequence, sequenceCpu, theirBytes);
    std::printf("nvcompress, %u processes at once:      %.2f s\n", cores, parallel);
    std::printf("speed-up over the sequence: %.2fx wall, CPU per image %.2fx\n", ours > 0 ? sequence / ours : 0.0,
                oursCpu > 0 ? sequenceCpu / oursCpu : 0.0);
    if (decoded)
        std::printf("RMS error (RGB): ours %.3f, nvcompress %.3f\n", std::sqrt(oursError / samples),
                    std::sqrt(theirError / samples));
    else
        std::printf("RMS error: not measured (libsquish.so.0 missing or unexpected output sizes)\n");
    std::system(("rm -rf '" + root + "'").c_str());
    return result == 2 ? 0 : 1;
}
