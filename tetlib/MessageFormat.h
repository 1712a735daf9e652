#pragma once
// Filling a message-table entry with its arguments. The entries come from
// the schema folder's string table, which anyone can edit, so the format is
// never handed to printf: each conversion is read here and takes the next
// argument by its own conversion letter, whatever the argument's own type.
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace ZUDLib {

// One argument of a message: a text, an integer or a number.
class MessageArg {
public:
    enum class Type { Text, Int, Number };
    MessageArg(const char *text) : type_(Type::Text), text_(text ? text : "") {} // NOLINT
    MessageArg(const Vok::PString &text) // NOLINT
        : MessageArg(static_cast<const char *>(text)) {
        if (text.GetNode()) pooled_ = &text;
    }
    MessageArg(const std::string &text) : type_(Type::Text), text_(text) {} // NOLINT
    MessageArg(int value) : type_(Type::Int), int_(value) {} // NOLINT
    MessageArg(int64_t value) : type_(Type::Int), int_(value) {} // NOLINT
    MessageArg(double value) : type_(Type::Number), number_(value) {} // NOLINT

    Type GetType() const { return type_; }
    // The argument as the conversion wants it: a text is read as a number
    // where one is wanted (0 when it holds none); a number out of the
    // integer range is held at its nearest end, NaN gives 0.
    std::string AsText() const;
    int64_t AsInt() const;
    double AsNumber() const;
    // The pooled string the text came from (for as long as the call that
    // made the argument lasts), or null.
    const Vok::PString *Pooled() const { return pooled_; }

private:
    Type type_;
    std::string text_;
    int64_t int_ = 0;
    double number_ = 0.0;
    const Vok::PString *pooled_ = nullptr;
};

using MessageArgs = std::initializer_list<MessageArg>;

// Fills format with args: "%%" is a percent sign; a conversion (flags,
// width and precision of at most 3 digits each, length letters ignored)
// ending in d i u x X o c takes the next argument as an integer, in f F e E
// g G a A as a number, in s as a text; a conversion without an argument
// left prints nothing. "*" widths, "%n" and unknown letters are copied as
// they stand.
std::string FormatMessage(const char *format, MessageArgs args);
// The same with the arguments as an array.
std::string FormatMessage(const char *format, const MessageArg *args, size_t count);

// The message-table entry filled with args. An entry that the table does
// not hold (or holds empty) prints as "ZUDData message <entry>" followed by
// ": " and the arguments as texts separated by ", ".
Vok::PString FormatEntry(int entry, MessageArgs args = {});
// The same text, not pooled.
std::string FormatEntryText(int entry, MessageArgs args = {});

} // namespace ZUDLib
