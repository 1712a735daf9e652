#pragma once
// Helpers shared by the file-layer tests: a temporary folder that removes
// itself, whole-file byte access that does not go through Vok::File, and
// the checked-in byte fixtures.
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace filetest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline void WriteFileText(const std::string &path, const std::string &text) { WriteFileBytes(path, ToBytes(text)); }

inline bool PathExists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

// A checked-in fixture from tests/vokbase/data (MORVEX_TEST_DATA).
inline std::string FixturePath(const std::string &name) {
    const char *dir = std::getenv("MORVEX_TEST_DATA");
    return std::string(dir ? dir : "tests/vokbase/data") + "/" + name;
}

inline Bytes Fixture(const std::string &name) {
    Bytes b = ReadFileBytes(FixturePath(name));
    EXPECT_FALSE(b.empty()) << "missing fixture " << name;
    return b;
}

// Deterministic bytes that do not pack (a simple generator).
inline Bytes NoiseBytes(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x >> 11);
    }
    return b;
}

// Text-like bytes that pack well.
inline Bytes TextBytes(size_t n) {
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    Bytes b;
    size_t i = 0;
    while (b.size() < n) {
        const char *w = words[(i * 7 + i / 3) % 6];
        for (const char *p = w; *p && b.size() < n; ++p)
            b.push_back(uint8_t(*p));
        ++i;
    }
    return b;
}

// A fresh folder below the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = Vok::Platform::TempFolder() + "/vokfile.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        char *made = mkdtemp(buf.data());
        EXPECT_NE(made, nullptr);
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads a whole open file through Vok::File in requests of step bytes.
inline Bytes ReadThrough(Vok::File &f, size_t step = 1000) {
    Bytes all, part(step);
    for (;;) {
        uint32_t n = f.Read(part.data(), uint32_t(step), 1);
        all.insert(all.end(), part.begin(), part.begin() + n);
        if (n == 0)
            break;
    }
    return all;
}

// Names in a folder (no "." and "..").
inline std::vector<std::string> FolderNames(const std::string &path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace filetest
