/*
 * Fills printf-style message formats with typed arguments and builds message-table texts from
 * them. MessageArg converts its text, integer or number to whichever of the three a conversion
 * wants. FormatMessage copies plain characters, reads each conversion it recognises and consumes
 * the next argument for it: integer and float conversions go through snprintf, while %c and %s are
 * built by hand. FormatEntryText takes the entry's format from the data manager and falls back to
 * a generic line when that format is empty.
 */
#include "tetlib/MessageFormat.h"

#include "tetlib/DataManager.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ZUDLib {

namespace {

// Saturates near the int64_t limits so the cast never sees an out-of-range value, and NaN gives 0;
// for example 1e19 gives INT64_MAX.
int64_t ClampToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::string MessageArg::AsText() const {
    char buffer[64];
    switch (type_) {
    case Type::Text:
        return text_;
    case Type::Int:
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(int_));
        return buffer;
    case Type::Number:
        // %g keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
        std::snprintf(buffer, sizeof buffer, "%g", number_);
        return buffer;
    }
    return std::string();
}

int64_t MessageArg::AsInt() const {
    switch (type_) {
    case Type::Text:
        // strtod reads only the leading number, so "12abc" gives 12 and "abc" gives 0.
        return ClampToInt(std::strtod(text_.c_str(), nullptr));
    case Type::Int:
        return int_;
    case Type::Number:
        return ClampToInt(number_);
    }
    return 0;
}

double MessageArg::AsNumber() const {
    switch (type_) {
    case Type::Text:
        return std::strtod(text_.c_str(), nullptr);
    case Type::Int:
        return static_cast<double>(int_);
    case Type::Number:
        return number_;
    }
    return 0.0;
}

std::string FormatMessage(const char *format, MessageArgs args) {
    return FormatMessage(format, args.begin(), args.size());
}

std::string FormatMessage(const char *format, const MessageArg *args, size_t count) {
    std::string out;
    if (!format) return out;
    const MessageArg *next = args;
    const MessageArg *const end = args + count;
    const char *p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // Read one conversion: flags, width, precision, length letters.
        const char *start = p++;
        std::string spec = "%";
        while (*p && std::strchr("-+ #0", *p)) spec += *p++;
        int digits = 0;
        while (IsDigit(*p) && digits < 3) spec += *p++, ++digits;
        bool bad = IsDigit(*p);
        if (*p == '.') {
            spec += *p++;
            digits = 0;
            while (IsDigit(*p) && digits < 3) spec += *p++, ++digits;
            bad = bad || IsDigit(*p);
        }
        while (*p && std::strchr("hlLqjzt", *p)) ++p;
        const char conversion = *p;
        // Covers %n, %p, unknown letters and a lone trailing percent sign, which is copied and
        // ends the loop at the NUL.
        if (bad || !conversion || !std::strchr("diuxXocfFeEgGaAs", conversion)) {
            // Not a conversion this formatter fills: copied as it stands.
            out.append(start, size_t(p - start));
            continue;
        }
        ++p;
        // The conversion is consumed even when no argument is left, so the rest of the format
        // still prints.
        if (next == end) continue; // missing argument: prints nothing
        const MessageArg &arg = *next++;
        char buffer[2400];
        if (std::strchr("diuxXoc", conversion)) {
            spec += "ll";
            spec += conversion == 'c' ? 'd' : conversion;
            // A text argument gives its first character; other types give the byte only for values
            // 1 to 255, and nothing otherwise.
            if (conversion == 'c') {
                const std::string text = arg.AsText();
                if (arg.GetType() == MessageArg::Type::Text) {
                    if (!text.empty()) out += text[0];
                } else {
                    const int64_t v = arg.AsInt();
                    if (v > 0 && v < 256) out += static_cast<char>(v);
                }
                continue;
            }
            std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(arg.AsInt()));
        } else if (conversion == 's') {
            spec += 's';
            const std::string text = arg.AsText();
            // Width and precision apply to the text; the text itself can be
            // of any length, so it is padded or cut here.
            int width = 0;
            int precision = -1;
            bool left = false;
            const char *q = spec.c_str() + 1;
            while (*q && std::strchr("-+ #0", *q)) left = left || *q == '-', ++q;
            while (IsDigit(*q)) width = width * 10 + (*q++ - '0');
            if (*q == '.') {
                ++q;
                precision = 0;
                while (IsDigit(*q)) precision = precision * 10 + (*q++ - '0');
            }
            // For example, "%-6.3s" with "abcdef" gives "abc" padded on the right to "abc   ".
            std::string value = precision >= 0 && size_t(precision) < text.size() ? text.substr(0, size_t(precision)) : text;
            if (value.size() < size_t(width)) {
                const std::string pad(size_t(width) - value.size(), ' ');
                value = left ? value + pad : pad + value;
            }
            out += value;
            continue;
        } else {
            spec += conversion;
            std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.AsNumber());
        }
        out += buffer;
    }
    return out;
}

// An entry with no text gives, for example, "ZUDData message 42: a, 7" for the arguments "a" and
// 7.
std::string FormatEntryText(int entry, MessageArgs args) {
    const Vok::PString &format = DataManager::Instance()->GetMessage(entry);
    if (format.Length() == 0) {
        std::string text = "ZUDData message " + std::to_string(entry);
        const char *separator = ": ";
        for (const MessageArg &arg : args) {
            text += separator;
            text += arg.AsText();
            separator = ", ";
        }
        return text;
    }
    return FormatMessage(format, args);
}

Vok::PString FormatEntry(int entry, MessageArgs args) {
    // c_str cuts the text at its first NUL, as the header states for ReportEntry.
    return Vok::PString(FormatEntryText(entry, args).c_str());
}

} // namespace ZUDLib
