/*
 * Makes a new, uniquely named folder below the platform's temporary folder and deletes it, with
 * everything in it, when the object dies. Copying is disabled, so only one object removes each
 * folder. If creation fails, Path() is empty and nothing is removed.
 */
#pragma once
// A fresh folder below the temporary folder, removed with everything in it.
#include "vokbase/platform/Platform.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = Vok::Platform::TempFolder() + "/morvextest_XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // copy of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const char *made = ::mkdtemp(buf.data());
        path_ = made ? made : "";
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace testutil
