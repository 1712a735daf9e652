#pragma once
// Keyed text configuration (Vok::ConfigParser, Vok::ConfigData).
//
// One "name=value" a line; names ignore case, blanks around names and
// values are trimmed. A line holding only "{" right after an item opens
// that item's children, which run to a line holding only "}". Lines
// starting with ";" are comments; empty lines are skipped; LF, CR LF and a
// lone CR end a line. The top-level item "version" is the file's version
// (1.00 when absent). docs/keyed-text.md has the details.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vok {

class ConfigData {
public:
    ConfigData() = default;
    ConfigData(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
    ConfigData(const ConfigData &) = delete;
    ConfigData &operator=(const ConfigData &) = delete;

    // What a missing name reads as: it has no value and no children, and
    // every Read from it fails and leaves the target unchanged.
    static const ConfigData unknownItem;
    bool IsUnknown() const { return this == &unknownItem; }

    const std::string &GetName() const { return name_; }
    const std::string &GetValue() const { return value_; }
    size_t GetChildCount() const { return children_.size(); }
    const ConfigData &GetChild(size_t index) const {
        return index < children_.size() ? *children_[index] : unknownItem;
    }
    bool IsEmpty() const { return children_.empty(); }

    // The first child of that name (case ignored), or unknownItem.
    const ConfigData &Find(const char *name) const;
    const ConfigData &operator[](const char *name) const { return Find(name); }
    // Appends a child (names may repeat) and gives it.
    ConfigData &Add(const char *name, const char *value);
    void Clear() { children_.clear(); }

    // The value as a whole decimal number, a number, 0/1 (also "true" and
    // "false", case ignored) or text. False, target unchanged, when the
    // item is unknown or the value is not of that kind.
    bool Read(int32_t &value) const;
    bool Read(uint32_t &value) const;
    bool Read(float &value) const;
    bool Read(bool &value) const;
    bool Read(std::string &value) const;

private:
    std::string name_;
    std::string value_;
    std::vector<std::unique_ptr<ConfigData>> children_;
};

class ConfigParser {
public:
    enum Result : int { kOk = 0, kUnreadable = 2, kMalformed = 3 };
    // Blocks may nest this deep; one more is malformed.
    static constexpr int kMaxDepth = 32;
    // Largest file Parse reads.
    static constexpr uint32_t kMaxFileSize = 64u << 20;

    // Reads the file through the engine's file layer (packed files are
    // expanded): kOk, kUnreadable (missing, unreadable, a folder, over
    // kMaxFileSize) or kMalformed. On failure the root is empty.
    int Parse(const char *file);
    // Parses text held in memory: kOk or kMalformed (a line without "="
    // or with an empty name, a "{" not right after an item, a "}" or end
    // of text that does not balance, blocks deeper than kMaxDepth).
    int ParseText(const char *text, size_t size);

    const ConfigData &GetRoot() const { return root_; }
    ConfigData &GetRoot() { return root_; }
    float GetVersion() const { return version_; }
    // The 1-based line of the first fault of the last parse (0: none).
    int GetErrorLine() const { return errorLine_; }

private:
    ConfigData root_;
    float version_ = 1.0f;
    int errorLine_ = 0;
};

} // namespace Vok
