#include "gscompiler/SyntaxTree.h"

#include "gscompiler/CompilerContext.h"

#include <charconv>
#include <cstring>

namespace GSCompiler {

GSNode *NewNode(GSUnitMemory &unit, int32_t category, int32_t kind, int32_t subKind, int32_t line) {
    GSNode *node = unit.AllocNode();
    if (!node) return nullptr;
    std::memset(static_cast<void *>(node), 0, sizeof *node);
    node->category = category;
    node->kind = kind;
    node->subKind = subKind;
    node->line = line;
    node->valueType = kTypeNone;
    return node;
}

char *CopyText(GSUnitMemory &unit, const char *text, size_t length) {
    const size_t room = GSUnitMemory::kTextFrame - 1;
    if (length > room) length = room;
    char *copy = unit.AllocText(length + 1);
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

GSList MakeList(GSNode *node) { return Append(GSList{nullptr, nullptr}, node); }

GSList Append(GSList list, GSNode *node) {
    if (!node) return list;
    GSNode *tail = node;
    while (tail->next) tail = tail->next;
    if (list.tail)
        list.tail->next = node;
    else
        list.head = node;
    list.tail = tail;
    return list;
}

namespace {

constexpr int64_t kIntMax = 2147483647;

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t Saturated(const char *text, int base) {
    int64_t value = 0;
    for (const char *p = text; *p; ++p) {
        const int d = Digit(*p);
        if (d < 0 || d >= base) break;
        value = value * base + d;
        if (value > kIntMax) return int32_t(kIntMax);
    }
    return int32_t(value);
}

} // namespace

int32_t HexConstant(const char *text) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    return Saturated(text, 16);
}

int32_t DecimalConstant(const char *text) { return Saturated(text, 10); }

float FloatConstant(const char *text) {
    // from_chars reads the C locale's form whatever the process's locale is.
    double value = 0;
    const char *end = text + std::strlen(text);
    if (end > text && end[-1] == 'f') --end;
    std::from_chars(text, end, value, std::chars_format::fixed);
    return float(value);
}

size_t DecodeLiteral(const char *text, size_t length, char (&out)[kMaxLiteral + 1], bool decodeEscapes) {
    char copy[kMaxLiteral + 1];
    size_t n = 0;
    while (n < length && n < kMaxLiteral && text[n]) {
        copy[n] = text[n];
        ++n;
    }
    copy[n] = 0;
    if (n > 0 && (copy[n - 1] == '"' || copy[n - 1] == '\'')) copy[--n] = 0;
    const char *p = copy;
    if (*p == 'L') ++p;
    out[0] = 0;
    if (*p != '"' && *p != '\'') return 0;
    ++p;
    size_t o = 0;
    while (*p && o < kMaxLiteral) {
        char c = *p++;
        if (c == '\\' && decodeEscapes) {
            const char e = *p;
            if (e) ++p;
            switch (e) {
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case 'v': c = '\v'; break;
            case 'r': c = '\r'; break;
            case 'f': c = '\f'; break;
            case 'b': c = '\b'; break;
            case 'a': c = '\a'; break;
            case '0': c = 0; break;
            default: c = e; break; // \\ \' \" and any other character stand for themselves
            }
            if (c == 0) break; // "\0" ends the text
        }
        out[o++] = c;
    }
    out[o] = 0;
    return o;
}

} // namespace GSCompiler
