#pragma once
// Captures the log's console copy for one scope.
#include "vokbase/Log.h"

#include <cstdio>
#include <string>

namespace testutil {

class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) { Vok::Log::SetOutputStream(file_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture() {
        Vok::Log::SetOutputStream(nullptr);
        if (file_) std::fclose(file_);
    }
    // Everything the log copied so far.
    std::string Text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) s.append(chunk, n);
        return s;
    }
    // How often what occurs in the text so far.
    size_t Count(const std::string &what) {
        const std::string text = Text();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

private:
    FILE *file_;
};

} // namespace testutil
