// The config text: the reader over every shape of value it tells apart
// (kinds, quoted text over lines, the "\n" escape, byte-order mark or none,
// duplicate names, KUID strings, names, blocks and their depth limit) and
// the writer against hand-made exact bytes (byte-order mark, CR LF, two
// blanks per level, values at column 40, the blank line before later
// containers, quotes turned into apostrophes, float forms).
#include "common/temp_folder.h"
#include "common/log_capture.h"
#include "contentdata/ConfigText.h"

#include "contentdata/TagContainer.h"
#include "contentdata/ValueConvert.h"
#include "vokbase/DynamicBuffer.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <charconv>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::string Text(const Vok::PString &s) {
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string();
}

// Reads the bytes as config text through a TBuffer over them.
ACSChunkRef Read(const std::string &bytes, bool utf8 = false) {
    // Attach the bytes only when there are some, so an empty input gives the reader a zero-length
    // stream.
    Vok::DynamicBuffer block;
    if (!bytes.empty()) block.SetExternal(bytes.data(), uint32_t(bytes.size()));
    TBuffer stream(&block);
    ACSChunkRef root;
    // The reader fills root from the current position of the TBuffer; utf8 is passed through as
    // given, and several table cases depend on its default of false.
    ConfigTextRead(root, stream, utf8);
    return root;
}

// Writes a tree into a fresh growing block and returns exactly the bytes the writer produced.
std::string Write(const ACSChunkRef &root) {
    Vok::DynamicBuffer block;
    TBuffer stream(&block);
    ConfigTextWrite(root, stream);
    // A zero size gives an empty string without touching block.data, which covers the handles for
    // which the writer emits nothing.
    return block.size ? std::string(reinterpret_cast<const char *>(block.data), block.size) : std::string();
}

// Bytes of a text value shown unambiguously: CR as \r, LF as \n, a
// backslash as \\, a double quote as \", other bytes outside 32..126 as \xHH.
std::string Shown(const char *p, size_t n) {
    // Each byte is escaped on its own. For example, the bytes 'a', CR and 0xE9 show as a\r\xE9, so
    // a failure message shows line ends and high bytes plainly.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(p[i]);
        char hex[8];
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 32 || c > 126) {
                // "\xHH" is four characters plus the terminator, so the eight-byte buffer always
                // has room for it.
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out.push_back(char(c));
            }
        }
    }
    return out;
}

std::string FloatText(float f) {
    char b[32];
    // Nine significant digits are enough to tell any two floats apart, so the dumped text shows
    // the stored value exactly. For example, 1.2f prints as 1.20000005, which is why the table
    // expects that form.
    std::snprintf(b, sizeof b, "%.9g", double(f));
    return b;
}

// A one-line description of a tree, children by position separated by
// blanks: name=none, name=i(1,2), name=f(1.5), name=s"text",
// name=k<kuid:1:2>, name=raw(n), name{...}.
std::string Dump(const ACSChunkRef &c) {
    // Children are listed by position, not by name, so the dump also checks the order the reader
    // leaves them in; containers recurse with their own braces.
    std::string out;
    if (c.IsEmpty()) return "<empty>";
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        const ACSChunkRef child = c.GetChildAt(i);
        // Names go through Shown as well, so a quote or a high byte inside a name shows escaped.
        // For example, the name a"x" dumps as a\"x\".
        out += Shown(c.GetChildName(i), size_t(c.GetChildName(i).Length()));
        const auto *data = static_cast<const uint8_t *>(child->Data());
        const uint32_t size = child->DataSize();
        switch (child->Type()) {
        case ACS_TYPE_NONE: out += "=none"; break;
        case ACS_TYPE_CONTAINER: out += "{" + Dump(child) + "}"; break;
        case ACS_TYPE_INTS:
            out += "=i(";
            // Only whole 4-byte words are printed: a trailing piece shorter than a word is
            // ignored, and a size of 0 prints i().
            for (uint32_t k = 0; k + 4 <= size; k += 4)
                out += (k ? "," : "") + std::to_string(int32_t(TagBytes::LoadU32(data + k)));
            out += ")";
            break;
        case ACS_TYPE_FLOATS:
            out += "=f(";
            for (uint32_t k = 0; k + 4 <= size; k += 4)
                out += (k ? "," : "") + FloatText(TagBytes::LoadFloat(data + k));
            out += ")";
            break;
        case ACS_TYPE_STRING: {
            const char *t = reinterpret_cast<const char *>(data);
            // strnlen is bounded by DataSize, so it never reads past the value's bytes; an empty
            // string with no bytes prints as s"".
            out += "=s\"" + (t ? Shown(t, strnlen(t, size)) : std::string()) + "\"";
            break;
        }
        // The stored KUID bytes are unpacked and printed in their tag-text form, so kuid2 of
        // version 0 and the NULL KUID show as the reader normalised them.
        case ACS_TYPE_KUID: out += "=k" + Text(KUID::UnpackBytes(data).ToTagText()); break;
        default: out += "=raw(" + std::to_string(size) + ")"; break;
        }
    }
    return out;
}

using testutil::LogCapture;

std::string FixturePath(const std::string &name) {
    // The environment variable, when set, overrides the data root; otherwise the path is relative
    // to the working directory the tests run in.
    const char *dir = std::getenv("MORVEX_TEST_DATA");
    return std::string(dir ? dir : "tests/contentdata/data") + "/configtext/" + name;
}

std::string FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary, so CR LF and the mark come through unchanged; a file that
    // cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using testutil::TempFolder;

// The mark alone, used by the table cases that start with it.
const std::string kBom = "\xEF\xBB\xBF";
// The mark followed by CR LF. The write table shows this is how every non-empty output begins,
// even an empty container.
const std::string kHead = "\xEF\xBB\xBF\r\n";

// ---------------------------------------------------------------------------
// Reader table
// ---------------------------------------------------------------------------

struct ReadCase {
    // what labels the case in SCOPED_TRACE, text is the raw input bytes, and tree is the expected
    // Dump of what was read.
    const char *what;
    std::string text;
    std::string tree;
};

// Every case is read three ways: from a memory buffer, through TrickleStream, and, where it holds
// no quote and no CR, again with each LF turned into CR LF.
const std::vector<ReadCase> kReadCases = {
    // Kind detection.
    {"int", "a 12", "a=i(12)"},
    {"negative int", "a -7", "a=i(-7)"},
    {"leading zeros", "a 007", "a=i(7)"},
    {"int with trailing blanks and tab", "a 12  \t", "a=i(12)"},
    {"int beyond the range is held at its end", "a 2147483648", "a=i(2147483647)"},
    {"int below the range is held at its end", "a -2147483649", "a=i(-2147483648)"},
    {"lone minus is an int 0", "a -", "a=i(0)"},
    {"float", "a -0.5", "a=f(-0.5)"},
    {"float with trailing dot", "a 5.", "a=f(5)"},
    {"float with leading dot", "a .5", "a=f(0.5)"},
    {"lone dot is a float 0", "a .", "a=f(0)"},
    {"float with two dots scans to the second", "a 1.2.3", "a=f(1.20000005)"},
    {"float in exponent form", "a 1.0e+20", "a=f(1.00000002e+20)"},
    {"negative float in exponent form", "a -1.5e-07", "a=f(-1.50000005e-07)"},
    {"exponent beyond float range gives infinity", "a 1.0e+39", "a=f(inf)"},
    {"exponent below float range gives zero", "a -1.0e-50", "a=f(-0)"},
    {"exponent without a dot is a string", "a 1e+20", "a=s\"1e+20\""},
    {"capital exponent is a string", "a 1.0E+20", "a=s\"1.0E+20\""},
    {"exponent without sign is a string", "a 1.0e20", "a=s\"1.0e20\""},
    {"exponent without digits is a string", "a 1.0e+", "a=s\"1.0e+\""},
    {"list with commas and blanks", "a 1, 2, 3", "a=f(1,2,3)"},
    {"list with commas", "a 1,2,3", "a=f(1,2,3)"},
    {"list with blanks", "a 1 2 3", "a=f(1,2,3)"},
    {"list with tabs", "a 1\t2\t3", "a=f(1,2,3)"},
    {"list of floats and negatives", "a -1.5,2.25, -3", "a=f(-1.5,2.25,-3)"},
    {"list skips empty tokens", "a 1,,2,", "a=f(1,2)"},
    {"list token without a number is 0", "a 1 - 2", "a=f(1,0,2)"},
    {"list with exponent forms", "a 1.0e+20,2,-2.5e-05", "a=f(1.00000002e+20,2,-2.49999994e-05)"},
    {"list of nothing but commas is a tag without a value", "a ,,", "a=none"},
    {"plus outside an exponent makes a string", "a 1+2", "a=s\"1+2\""},
    {"exponent after a separator makes a string", "a 1, e+2", "a=s\"1, e+2\""},
    {"exponent of a number without a dot in a list makes a string", "a 1.5 2e+05", "a=s\"1.5 2e+05\""},
    {"list with one exponent form among dashes", "a - 1.5e+05,-", "a=f(0,150000,0)"},
    {"number then word is a string", "a 12 abc", "a=s\"12 abc\""},
    {"quoted number is a string", "a \"12\"", "a=s\"12\""},
    {"quoted list is a string", "a \"1,2\"", "a=s\"1,2\""},
    {"number ending in a brace is a string", "a 5}", "a=s\"5\""},
    {"word", "a abc", "a=s\"abc\""},
    {"unquoted string keeps trailing blanks", "a abc  \r\n", "a=s\"abc  \""},
    {"unquoted string keeps inner blanks", "a x  y", "a=s\"x  y\""},
    {"blanks and tabs before a value are skipped", "a \t  \t xyz", "a=s\"xyz\""},
    {"double quote inside an unquoted value stays", "a x\"y", "a=s\"x\\\"y\""},
    {"empty quotes store the empty string", "a \"\"", "a=s\"\""},
    // Tags without a value.
    {"name at the end of the text", "a", "a=none"},
    {"name followed by blanks at the end", "a   ", "a=none"},
    {"name alone on its line, another tag follows", "a\nb 1", "a=none b=i(1)"},
    {"name alone before blank lines and a tag", "a  \r\n\r\n  \r\nb 1", "a=none b=i(1)"},
    {"name followed by a brace on its line", "c {\na }\n}", "c{a=none}"},
    {"name directly before the closing brace", "c {\na}", "c{a=none}"},
    // Containers.
    {"container with brace on the name's line", "a {\n b 1\n}", "a{b=i(1)}"},
    {"container with brace on the next line", "a\n{\n b 1\n}", "a{b=i(1)}"},
    {"container with brace after blank lines", "a\r\n\r\n\r\n   {\r\n b 1\r\n}", "a{b=i(1)}"},
    {"container on one line: the value runs to the brace", "a { b 1 }", "a{b=s\"1 \"}"},
    {"empty container", "a {}", "a{}"},
    {"empty container over lines", "a\n{\n}\nb 2", "a{} b=i(2)"},
    {"nested containers", "a {\n b {\n  c 1\n }\n d 2\n}", "a{b{c=i(1)} d=i(2)}"},
    {"brace directly behind a name is part of it", "a{ 1", "a{=i(1)"},
    {"brace after a string closes the block", "c {\n a 5}\nb 1", "c{a=s\"5\"} b=i(1)"},
    {"missing braces at the end close every block", "a {\n b {\n  c 1", "a{b{c=i(1)}}"},
    {"closing brace at the outermost level ends the reading", "a 1\n}\nb 2", "a=i(1)"},
    {"text that starts with a closing brace has no tags", "}\na 1", "<empty>"},
    {"a later container after values", "a 1\nb {\n c \"x\"\n}\nd 3", "a=i(1) b{c=s\"x\"} d=i(3)"},
    // Quoted text.
    {"quoted value over two lines with LF", "a \"x\ny\"", "a=s\"x\\r\\ny\""},
    {"quoted value over two lines with CR LF", "a \"x\r\ny\"", "a=s\"x\\r\\ny\""},
    {"quoted value over two lines with CR", "a \"x\ry\"", "a=s\"x\\r\\ny\""},
    {"quoted value over two lines with LF CR", "a \"x\n\ry\"", "a=s\"x\\r\\ny\""},
    {"CR CR is two line ends", "a \"x\r\ry\"", "a=s\"x\\r\\n\\r\\ny\""},
    {"LF LF is two line ends", "a \"x\n\ny\"", "a=s\"x\\r\\n\\r\\ny\""},
    {"CR LF CR LF is two line ends", "a \"x\r\n\r\ny\"", "a=s\"x\\r\\n\\r\\ny\""},
    {"quoted value ending in a line end", "a \"x\r\n\"", "a=s\"x\\r\\n\""},
    {"quoted value holds braces and blanks", "a \" { } \"\nb 1", "a=s\" { } \" b=i(1)"},
    {"unclosed quote runs to the end", "a \"x\ny 1", "a=s\"x\\r\\ny 1\""},
    {"text behind a quoted value is the next name", "a \"x\" b 1", "a=s\"x\" b=i(1)"},
    {"word behind a quoted value is a tag without a value", "a \"x\"y", "a=s\"x\" y=none"},
    // The "\n" escape.
    {"backslash n in an unquoted value", "a a\\nb", "a=s\"a\\r\\nb\""},
    {"backslash n in quotes stays as typed", "a \"a\\nb\"", "a=s\"a\\\\nb\""},
    {"backslash n at the end of a value", "a x\\n", "a=s\"x\\r\\n\""},
    {"backslash before another character stays", "a x\\y", "a=s\"x\\\\y\""},
    {"backslash at the end of the text stays", "a x\\", "a=s\"x\\\\\""},
    {"backslash at the end of a line stays", "a x\\\nb 1", "a=s\"x\\\\\" b=i(1)"},
    {"two backslashes then n", "a x\\\\n", "a=s\"x\\\\\\r\\n\""},
    // KUIDs.
    {"kuid", "a <kuid:1:2>", "a=k<kuid:1:2>"},
    {"kuid2", "a <kuid2:1:2:3>", "a=k<kuid2:1:2:3>"},
    {"kuid in capitals", "a <KUID:1:2>", "a=k<kuid:1:2>"},
    {"kuid2 in mixed case", "a <KuId2:1:2:3>", "a=k<kuid2:1:2:3>"},
    {"NULL", "a <NULL>", "a=k<NULL>"},
    {"null in lower case", "a <null>", "a=k<NULL>"},
    {"quoted kuid", "a \"<kuid:5:6>\"", "a=k<kuid:5:6>"},
    {"negative user id", "a <kuid:-3:7>", "a=k<kuid:-3:7>"},
    {"kuid2 of version 0 is the short form", "a <kuid2:1:2:0>", "a=k<kuid:1:2>"},
    {"two lower-case kuids stay a string", "a <kuid:1:2><kuid:3:4>", "a=s\"<kuid:1:2><kuid:3:4>\""},
    {"kuid and kuid2 in lower case stay a string", "a <kuid:1:2>,<kuid2:3:4:5>", "a=s\"<kuid:1:2>,<kuid2:3:4:5>\""},
    {"capital kuid followed by another", "a <KUID:1:2><KUID:3:4>", "a=k<kuid:1:2>"},
    {"capital kuid followed by text", "a <KUID:1:2> and more", "a=k<kuid:1:2>"},
    {"capital kuid followed by one lower-case kuid", "a <KUID:1:2><kuid:3:4>", "a=k<kuid:1:2>"},
    {"kuid text that does not parse is the NULL KUID", "a <kuid:abc>", "a=k<NULL>"},
    {"kuid with a version above 127 is the NULL KUID", "a <kuid2:1:2:200>", "a=k<NULL>"},
    {"kuid without brackets is a string", "a kuid:1:2", "a=s\"kuid:1:2\""},
    {"kuid after other text is a string", "a x<kuid:1:2>", "a=s\"x<kuid:1:2>\""},
    {"empty string is not a kuid", "a \"\"", "a=s\"\""},
    // Names.
    {"names are lower-cased", "ABC 1\nMiXeD-Name_2 2", "abc=i(1) mixed-name_2=i(2)"},
    {"double quote directly behind a name is part of it", "a\"x\" 1", "a\\\"x\\\"=i(1)"},
    {"bytes of 0x80 and more in names stay", "\xC3\x89t\xE9 1", "\\xC3\\x89t\\xE9=i(1)"},
    {"name ends at a tab", "a\t5", "a=i(5)"},
    {"name ends at a closing brace", "c {\na}", "c{a=none}"},
    {"names at any indentation", "   a 1\n\t\tb 2", "a=i(1) b=i(2)"},
    // Duplicate names.
    {"the second of two tags of one name wins and moves to the end", "a 1\nb 2\na 3", "b=i(2) a=i(3)"},
    {"a duplicate may change the kind", "a 1\na \"x\"", "a=s\"x\""},
    {"duplicate names compare after lower-casing", "A 1\na 2", "a=i(2)"},
    {"duplicate containers: the second one", "c {\n x 1\n}\nc {\n y 2\n}", "c{y=i(2)}"},
    // Line ends.
    {"CR line ends", "a 1\rb 2\rc {\r d 3\r}", "a=i(1) b=i(2) c{d=i(3)}"},
    {"LF line ends", "a 1\nb 2", "a=i(1) b=i(2)"},
    {"CR LF line ends", "a 1\r\nb 2\r\n", "a=i(1) b=i(2)"},
    {"LF CR line ends", "a 1\n\rb 2\n\r", "a=i(1) b=i(2)"},
    // Encoding.
    {"without the mark strings are taken as Windows-1252", "a \"\xE9\x80\"", "a=s\"\\xC3\\xA9\\xE2\\x82\\xAC\""},
    {"without the mark unquoted strings too", "a caf\xE9", "a=s\"caf\\xC3\\xA9\""},
    {"unassigned Windows-1252 bytes become U+FFFD", "a \"\x81\"", "a=s\"\\xEF\\xBF\\xBD\""},
    {"with the mark strings stay as they are", kBom + "a \"\xC3\xA9\xE9\"", "a=s\"\\xC3\\xA9\\xE9\""},
    {"the mark and CR LF as the writer makes them", kHead + "a 1\r\n", "a=i(1)"},
    {"a mark alone", kBom, "<empty>"},
    {"part of a mark is part of the first name", "\xEF\xBB" "a 1", "\\xEF\\xBBa=i(1)"},
    // The end of the text.
    {"empty text", "", "<empty>"},
    {"only blanks and line ends", "  \r\n\t\n", "<empty>"},
    {"a NUL byte ends the text", "a 1\nb 2\0c 3"s, "a=i(1) b=i(2)"},
    {"a NUL inside a quoted value ends it and the text", "a \"x\0y\" b 1"s, "a=s\"x\""},
    {"a NUL behind a name", "a\0 1"s, "a=none"},
};

// Shown(c.text) is streamed on failure, so a failing case prints its input with line ends and NULs
// made visible.
TEST(ConfigTextRead, Table) {
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dump(Read(c.text)), c.tree) << Shown(c.text.data(), c.text.size());
    }
}

// A stream that is not a memory stream and hands out at most a few bytes
// per read: the reader copies such a stream before reading it.
class TrickleStream : public TStream {
public:
    // The bytes are attached only when there are any, as in Read; the block's position then tracks
    // how far the reader has pulled.
    explicit TrickleStream(const std::string &bytes) {
        if (!bytes.empty()) block_.SetExternal(bytes.data(), uint32_t(bytes.size()));
    }
    void Reopen() override {}
    // The position reported is the block's read position minus the base's avail, and Eof uses the
    // same difference.
    int32_t Tell() override { return int32_t(block_.position) - avail; }
    bool IsOpen() override { return true; }
    int32_t WriteRaw(const void *, int32_t) override { return 0; }
    int32_t ReadRaw(void *data, int32_t n) override {
        // Each read hands out at most 5 bytes, so every read of the table has to loop over many
        // short reads.
        return n <= 0 ? 0 : int32_t(block_.Read(data, uint32_t(std::min(n, 5))));
    }
    void SeekRaw(int32_t offset, int whence) override {
        // whence 0 is absolute and 1 is relative to Tell; any other value counts back from the end
        // by offset. For example, with 10 bytes, whence 2 and offset 3 give 7.
        const int64_t target = whence == 0 ? offset : whence == 1 ? int64_t(Tell()) + offset : int64_t(block_.size) - offset;
        // Clamping keeps the position within 0..size, so a seek past either end lands on that end.
        block_.SetPosition(uint32_t(std::clamp<int64_t>(target, 0, block_.size)));
    }
    bool Eof() override { return int64_t(block_.position) - avail >= int64_t(block_.size); }

private:
    Vok::DynamicBuffer block_;
};

TEST(ConfigTextRead, TableThroughAStreamThatIsNotInMemory) {
    for (const ReadCase &c : kReadCases) {
        SCOPED_TRACE(c.what);
        // A fresh stream per case, so no position carries over from the case before.
        TrickleStream stream(c.text);
        ACSChunkRef root;
        ConfigTextRead(root, stream, false);
        EXPECT_EQ(Dump(root), c.tree) << Shown(c.text.data(), c.text.size());
    }
    // The stream is left behind the last byte used, here the outermost '}'.
    const std::string text = "junk\na 1\n}\nrest";
    TrickleStream stream(text);
    // Start at byte 5, the first byte of "a 1", so the junk before it is never read.
    stream.Seek(5, 0);
    ACSChunkRef root;
    ConfigTextRead(root, stream, false);
    EXPECT_EQ(Dump(root), "a=i(1)");
    // The reader must leave the stream exactly at the '}' it stopped on, even when it got the
    // bytes in 5-byte pieces.
    EXPECT_EQ(stream.Tell(), 9);
}

// A stream that is not in memory and tells a wrong size: the reader's room
// grows past a size that is too small and a size too large ends at the
// last byte the stream has.
class MisSizedStream : public TrickleStream {
public:
    // Everything is inherited from TrickleStream except GetSize, which reports claimed instead of
    // the real length.
    MisSizedStream(const std::string &bytes, uint32_t claimed) : TrickleStream(bytes), claimed_(claimed) {}
    uint32_t GetSize() override { return claimed_; }

private:
    uint32_t claimed_;
};

TEST(ConfigTextRead, StreamsThatTellAWrongSize) {
    std::string large;
    // About 20000 short lines, far beyond any small claimed size, so the reader's room has to grow
    // many times.
    for (int i = 0; i < 20000; ++i) large += "key" + std::to_string(i) + " " + std::to_string(i) + "\n";
    for (const std::string &text : {std::string("a 1\nb \"two\"\nc\n{\n  d 3\n}\n"), large}) {
        // The expected tree comes from an ordinary memory read of the same text, so only the wrong
        // size differs.
        const std::string expected = Dump(Read(text));
        const uint32_t size = uint32_t(text.size());
        // Claimed sizes of 0 and tiny values, the true size minus one, plus one and three times
        // over; size is never 0 here, so size - 1 does not wrap.
        for (const uint32_t claimed : {0u, 1u, 3u, size - 1, size, size + 1, size * 3}) {
            SCOPED_TRACE("claimed " + std::to_string(claimed) + " of " + std::to_string(size));
            MisSizedStream stream(text, claimed);
            ACSChunkRef root;
            ConfigTextRead(root, stream, false);
            EXPECT_EQ(Dump(root), expected);
        }
    }
}

// The same texts with every LF written as CR LF read the same, where a line
// end is only a line end (not inside quotes).
TEST(ConfigTextRead, TableWithCRLF) {
    for (const ReadCase &c : kReadCases) {
        // Cases with a quote are skipped because line ends inside quotes belong to the value.
        // Cases that already hold a CR are skipped because an added CR would form new CR/LF runs
        // the expected tree does not describe.
        if (c.text.find('"') != std::string::npos || c.text.find('\r') != std::string::npos) continue;
        std::string crlf;
        for (const char ch : c.text) {
            // A CR goes before every LF. For example, "a\nb 1" becomes "a\r\nb 1".
            if (ch == '\n') crlf += '\r';
            crlf += ch;
        }
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dump(Read(crlf)), c.tree);
    }
}

// With utf8 set, no mark is looked for and no string is converted, so the mark's bytes stay at the
// front of the first name.
TEST(ConfigTextRead, TheMarkIsLookedForOnlyWhenNotAlreadyUtf8) {
    // Told that the text is UTF-8, the reader takes the mark as part of the
    // first name and converts nothing.
    EXPECT_EQ(Dump(Read(kBom + "a \"\xE9\"", true)), "\\xEF\\xBB\\xBFa=s\"\\xE9\"");
    EXPECT_EQ(Dump(Read("a \"\xE9\"", true)), "a=s\"\\xE9\"");
    // Names are never converted, with or without the mark.
    EXPECT_EQ(Dump(Read("\xE9 \"\xE9\"")), "\\xE9=s\"\\xC3\\xA9\"");
}

TEST(ConfigTextRead, ValueTypesAndGetters) {
    // Seven tags of different kinds: the number list with blanks reads as floats, the quoted "12"
    // as a string, and n has no value.
    ACSChunkRef root = Read("i 12\nf -0.5\nl 1, 2, 3\ns \"12\"\nk <kuid:1:2>\nn\nc {\n}\n");
    EXPECT_EQ(root.GetChildType("i"), ACS_TYPE_INTS);
    EXPECT_EQ(root.GetInt("i", 0), 12);
    EXPECT_EQ(root.GetChildType("f"), ACS_TYPE_FLOATS);
    EXPECT_EQ(root.GetFloat("f", 0), -0.5f);
    EXPECT_EQ(root.GetChildType("l"), ACS_TYPE_FLOATS);
    std::vector<float> list;
    EXPECT_TRUE(root.GetFloatList("l", list));
    EXPECT_EQ(list, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(root.GetChildType("s"), ACS_TYPE_STRING);
    EXPECT_EQ(Text(root.GetString("s")), "12");
    // The tag stays a string, but GetInt still gives 12.
    EXPECT_EQ(root.GetInt("s", 0), 12); // converted on access
    EXPECT_EQ(root.GetChildType("k"), ACS_TYPE_KUID);
    EXPECT_EQ(root.GetKUID("k", KUID()), KUID(1, 2, 0));
    EXPECT_EQ(root.GetChildType("n"), ACS_TYPE_NONE);
    // A tag without a value is counted by ChildCount (7 here) while HasChild reports it as absent.
    EXPECT_FALSE(root.HasChild("n"));
    EXPECT_EQ(root.ChildCount(), 7);
    EXPECT_FALSE(root.GetContainer("c").IsEmpty());
    EXPECT_EQ(root.GetContainer("c").ChildCount(), 0);
    // An empty string is a string tag without bytes: the empty pooled string.
    ACSChunkRef empty = Read("e \"\"");
    EXPECT_EQ(empty.GetChildType("e"), ACS_TYPE_STRING);
    EXPECT_EQ(empty.GetChild("e")->DataSize(), 0u);
    EXPECT_EQ(empty.GetString("e"), Vok::PString());
}

TEST(ConfigTextRead, LongNamesAreCutAt511) {
    // The 600 capitals cycle through A to Z, so a cut in the wrong place would show in the
    // compared name.
    std::string name(600, 'N');
    for (size_t i = 0; i < name.size(); ++i) name[i] = char('A' + i % 26);
    ACSChunkRef root = Read(name + " 5\nnext 6");
    ASSERT_EQ(root.ChildCount(), 2);
    std::string expected = name.substr(0, 511);
    // Every character is a capital A to Z, so this shift gives the lower-case name the reader
    // stores.
    for (char &ch : expected) ch = char(ch - 'A' + 'a');
    EXPECT_EQ(Text(root.GetChildName(0)), expected);
    // The lookup uses the cut, lower-cased name, and next is still read, so the cut does not
    // swallow the rest of the line.
    EXPECT_EQ(root.GetInt(Vok::PString(expected.c_str()), 0), 5);
    EXPECT_EQ(root.GetInt("next", 0), 6);
    // Exactly 511 and 512 characters.
    EXPECT_EQ(Text(Read(std::string(511, 'x') + " 1").GetChildName(0)), std::string(511, 'x'));
    // 511 characters are kept whole; the 512th is dropped.
    EXPECT_EQ(Text(Read(std::string(512, 'x') + " 1").GetChildName(0)), std::string(511, 'x'));
}

TEST(ConfigTextRead, NumbersAreCutAt31Characters) {
    // 31 characters of a float scan whole; a longer one is cut there.
    EXPECT_EQ(Dump(Read("a 0.00000000000000000000000000001")), "a=f(1e-29)");
    EXPECT_EQ(Dump(Read("a 0.000000000000000000000000000001")), "a=f(0)");
    // Forty digits are cut to 31, still far above the int range, so the value is held at
    // 2147483647; b is then read from the next line.
    EXPECT_EQ(Dump(Read("a 1234567890123456789012345678901234567890\nb 2")), "a=i(2147483647) b=i(2)");
    // Trailing blanks past 31 characters do not turn the int into a string.
    EXPECT_EQ(Dump(Read("a 1" + std::string(40, ' ') + "\nb 2")), "a=i(1) b=i(2)");
}

TEST(ConfigTextRead, LongListsAreReadWhole) {
    // 200 values in the form the writer uses, far beyond 255 characters.
    std::string text = "a ";
    std::vector<float> expected;
    for (int i = 0; i < 200; ++i) {
        // The values are not whole, so each one is written with a dot and the list reads back as
        // floats.
        const float v = float(i) * 1.25f + 0.123456f;
        char form[32];
        // FormatTagFloat produces the writer's own form of each value, so the list is exactly what
        // the writer would put on one line.
        FormatTagFloat(v, form, sizeof form);
        text += (i ? "," : "") + std::string(form);
        expected.push_back(v);
    }
    ASSERT_GT(text.size(), 1000u);
    ACSChunkRef root = Read(text + "\nb 1");
    std::vector<float> got;
    EXPECT_TRUE(root.GetFloatList("a", got));
    // Exact equality shows no element is cut by the 31-character limit on a single number, even
    // with the line over 1000 characters.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(root.GetInt("b", 0), 1);
}

TEST(ConfigTextRead, LongValuesAcrossTheReadWindow) {
    // Values and lines far longer than the reader's window, quoted and not.
    std::string big(300000, 'x');
    // A 'y' at every 97th byte keeps the value from being uniform, so a lost or repeated piece at
    // a window edge would change the compared text.
    for (size_t i = 0; i < big.size(); i += 97) big[i] = 'y';
    std::string quoted = big;
    // A single LF inside the quoted copy; the reader stores it as CR LF, so the expected value is
    // one byte longer.
    quoted[150000] = '\n';
    const std::string text = "a " + big + "\nb \"" + quoted + "\"\nc 7\n";
    ACSChunkRef root = Read(text);
    ASSERT_EQ(root.ChildCount(), 3);
    EXPECT_EQ(Text(root.GetString("a")), big);
    std::string expectedQuoted = big.substr(0, 150000) + "\r\n" + big.substr(150001);
    EXPECT_EQ(Text(root.GetString("b")), expectedQuoted);
    EXPECT_EQ(root.GetInt("c", 0), 7);
    // Many short tags: every refill of the window falls somewhere in a tag.
    std::string many;
    // Each line is "tN 3N" with CR LF, giving 20000 distinct names.
    for (int i = 0; i < 20000; ++i) many += "t" + std::to_string(i) + " " + std::to_string(i * 3) + "\r\n";
    ACSChunkRef tags = Read(many);
    ASSERT_EQ(tags.ChildCount(), 20000);
    // Every 997th tag is checked, spread over the whole text, with -1 as the default so a missing
    // tag fails.
    for (int i = 0; i < 20000; i += 997)
        EXPECT_EQ(tags.GetInt(Vok::PString(("t" + std::to_string(i)).c_str()), -1), i * 3);
}

// Containers nest at most kMaxTagDepth levels below the root.
std::string Nested(int levels, const std::string &inner) {
    // For example, Nested(2, "v 1\n") is "c0 {\nc1 {\nv 1\n}\n}\n"; each level's container has its
    // own name c0, c1 and so on.
    std::string text;
    for (int i = 0; i < levels; ++i) text += "c" + std::to_string(i) + " {\n";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "}\n";
    return text;
}

// The first container child, empty when there is none.
ACSChunkRef FirstContainer(const ACSChunkRef &c) {
    // Children for which GetContainerAt returns an empty handle are skipped, so the first child
    // that is a container is returned.
    for (int32_t i = 0; i < c.ChildCount(); ++i) {
        ACSChunkRef child = c.GetContainerAt(i);
        if (!child.IsEmpty()) return child;
    }
    return {};
}

// Levels of containers below root, following the first container child.
int DepthOf(const ACSChunkRef &root, ACSChunkRef *deepest) {
    // Counts how many times it can step into the first container child; the root itself is depth
    // 0.
    int depth = 0;
    ACSChunkRef c = root;
    for (;;) {
        ACSChunkRef child = FirstContainer(c);
        if (child.IsEmpty()) break;
        c = child;
        ++depth;
    }
    // The last container reached is handed back only when the caller asks for it.
    if (deepest) *deepest = c;
    return depth;
}

TEST(ConfigTextRead, NestingUpToTheLimitIsRead) {
    LogCapture log;
    // Exactly kMaxTagDepth levels, with a value at the bottom and a tag after the whole nest at
    // the root.
    ACSChunkRef root = Read(Nested(kMaxTagDepth, "v 1\n") + "after 2\n");
    ACSChunkRef deepest;
    EXPECT_EQ(DepthOf(root, &deepest), kMaxTagDepth);
    EXPECT_EQ(deepest.GetInt("v", 0), 1);
    EXPECT_EQ(root.GetInt("after", 0), 2);
    // No line starting with "ConfigTextRead>" may be logged for nesting that stays within the
    // limit.
    EXPECT_EQ(log.Text().find("ConfigTextRead>"), std::string::npos);
}

TEST(ConfigTextRead, DeeperContainersAreStoredEmptyAndLogged) {
    LogCapture log;
    // One level too deep: that container is kept, empty; the tags around
    // it, and those after its block, are read as usual.
    const std::string inner = "before 1\nd {\n x 5\n e {\n  y \"}\"\n }\n z 6\n}\nafter 2\n";
    ACSChunkRef root = Read(Nested(kMaxTagDepth, inner) + "top 3\n");
    // The deepest container is "d", one level below the limit, empty.
    ACSChunkRef deepest;
    EXPECT_EQ(DepthOf(root, &deepest), kMaxTagDepth + 1);
    EXPECT_EQ(deepest.ChildCount(), 0);
    ACSChunkRef c = root;
    // kMaxTagDepth - 1 steps from the root reach c at depth kMaxTagDepth - 1, whose first
    // container is the last level within the limit and holds the inner tags.
    for (int i = 0; i < kMaxTagDepth - 1; ++i) c = FirstContainer(c);
    // before and after sit on either side of the emptied d, in their text order.
    EXPECT_EQ(Dump(FirstContainer(c)), "before=i(1) d{} after=i(2)");
    EXPECT_EQ(root.GetInt("top", 0), 3);
    EXPECT_NE(log.Text().find("ConfigTextRead> containers nested deeper than 256 levels"), std::string::npos);
}

TEST(ConfigTextRead, VeryDeepTextNeedsNoDeepStack) {
    LogCapture log;
    // 200000 levels on one line, far more than the limit; only kMaxTagDepth + 1 of them become
    // containers.
    const int levels = 200000;
    std::string text;
    text.reserve(size_t(levels) * 4 + 64);
    for (int i = 0; i < levels; ++i) text += "c {";
    text += "v 1";
    for (int i = 0; i < levels; ++i) text += "}";
    text += "\n";
    ACSChunkRef root = Read(text + "x 9");
    EXPECT_EQ(DepthOf(root, nullptr), kMaxTagDepth + 1);
    // The dropped blocks' braces are matched: x is the root's again.
    EXPECT_EQ(root.ChildCount(), 2);
    EXPECT_EQ(root.GetInt("x", 0), 9);
    // Without closing braces at all.
    std::string open;
    // Every block is opened on its own line and none is closed; the end of the text closes them
    // all.
    for (int i = 0; i < levels; ++i) open += "c\n{\n";
    EXPECT_EQ(DepthOf(Read(open), nullptr), kMaxTagDepth + 1);
}

TEST(ConfigTextRead, ReadingReplacesTheHandleAndLeavesTheStreamBehindIt) {
    // As in the trickle test, the outermost '}' is at byte 9 and the read starts at byte 5.
    const std::string text = "junk\na 1\n}\nrest";
    Vok::DynamicBuffer block;
    block.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer stream(&block);
    stream.Seek(5, 0); // starts at "a 1"
    ACSChunkRef root;
    // A value on the handle before the read must be gone afterwards, not merged with the tags
    // read.
    root.SetInt("old", 1);
    ConfigTextRead(root, stream, false);
    EXPECT_EQ(Dump(root), "a=i(1)");
    // The reader stops at the outermost '}', leaving it unread.
    EXPECT_EQ(stream.Tell(), 9);
    // A text without tags leaves the handle empty.
    Vok::DynamicBuffer none;
    TBuffer emptyStream(&none);
    // The same handle, read again from an empty stream, ends up empty rather than keeping the tree
    // from the read before.
    ConfigTextRead(root, emptyStream, false);
    EXPECT_TRUE(root.IsEmpty());
}

TEST(ConfigTextRead, ClosedStreamLeavesTheHandleEmpty) {
    // A TFile that was never opened stands in as a stream with nothing to give.
    TFile closed;
    ACSChunkRef root;
    root.SetInt("old", 1);
    ConfigTextRead(root, closed, false);
    EXPECT_TRUE(root.IsEmpty());
}

// ---------------------------------------------------------------------------
// Whole-file fixtures
// ---------------------------------------------------------------------------

ACSChunkRef ReadFile(const std::string &path) {
    TFile file;
    // A failed open is reported with the path but does not stop the read, so the test still fails
    // through its own expectation.
    EXPECT_EQ(file.Open(path.c_str(), 0x20).Code(), 0) << path;
    ACSChunkRef root;
    ConfigTextRead(root, file, false);
    return root;
}

TEST(ConfigTextFiles, AssetConfigWithMark) {
    ACSChunkRef root = ReadFile(FixturePath("asset_bom.txt"));
    // The text after the mark is taken as it is. The \n in the description stays as typed because
    // it is in quotes, and the container table and the obsolete KUID come through as written.
    EXPECT_EQ(Dump(root),
              "kuid=k<kuid:45324:100234> username=s\"Station \\xC3\\xA9t\\xC3\\xA9\" kind=s\"buildable\" "
              "trainz-build=f(3.5) category-class=s\"BIN\" category-region-0=s\"GB\" "
              "description=s\"Line one\\r\\nline two with a \\\\n\" "
              "mesh-table{default{mesh=s\"station.im\" auto-create=i(1) offset=f(0,0.5,-1.25)}} "
              "dependencies=f(1,2,3) license=none obsolete-table{0=k<kuid2:45324:100234:1>}");
}

TEST(ConfigTextFiles, AnsiConfigWithoutMark) {
    ACSChunkRef root = ReadFile(FixturePath("ansi_nobom.txt"));
    // Without the mark the strings are converted, while the name's high byte is not.
    EXPECT_EQ(Dump(root),
              "username=s\"Caf\\xC3\\xA9 \\xE2\\x80\\x9Cquoted\\xE2\\x80\\x9D\" kind=s\"scenery\" "
              "snow=f(1.00000002e+20) height=i(-12) name\\xE9=s\"x\"");
}

TEST(ConfigTextFiles, WrittenFixtureReadsBackAndIsWrittenByteForByte) {
    const std::string bytes = FileBytes(FixturePath("written.txt"));
    ASSERT_FALSE(bytes.empty());
    ACSChunkRef root = ReadFile(FixturePath("written.txt"));
    // The fixture has to be in the writer's exact form, so reading it and writing it again gives
    // the same bytes.
    EXPECT_EQ(Write(root), bytes);
}

TEST(ConfigTextFiles, FileReadStartsAtThePositionAndLeavesTheRestForTheCaller) {
    // A header line, a text larger than the reader's window, a closing
    // brace and a trailer: the reader starts where the file stands and
    // leaves it at the brace.
    TempFolder folder;
    // A temporary folder holds the file and is removed with folder.
    const std::string path = folder.File("big.txt");
    std::string body;
    // Lines are added until the body reaches 200000 bytes, more than the reader takes in one
    // window.
    for (int i = 0; body.size() < 200000; ++i) body += "name" + std::to_string(i) + " \"v" + std::to_string(i) + "\"\r\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << "header line\r\n" << body << "}\r\ntrailer\r\n";
    }
    TFile file;
    ASSERT_EQ(file.Open(path.c_str(), 0x20).Code(), 0);
    Vok::String header;
    // The header line is read first, so the reader starts in the middle of the file, not at its
    // start.
    file.ReadLine(header);
    EXPECT_STREQ(static_cast<const char *>(header), "header line");
    ACSChunkRef root;
    ConfigTextRead(root, file, false);
    EXPECT_GT(root.ChildCount(), 5000);
    EXPECT_EQ(Text(root.GetString("name0")), "v0");
    // "header line\r\n" is 13 bytes, so 13 plus the body's size is the offset of the '}' the
    // reader stopped on.
    EXPECT_EQ(file.Tell(), int32_t(13 + body.size()));
    Vok::String line;
    file.ReadLine(line);
    // The stopping brace is still there for the caller to read, followed by the trailer.
    EXPECT_STREQ(static_cast<const char *>(line), "}");
    file.ReadLine(line);
    EXPECT_STREQ(static_cast<const char *>(line), "trailer");
}

TEST(ConfigTextFiles, WriteToFileAndReadBack) {
    TempFolder folder;
    const std::string path = folder.File("config.txt");
    ACSChunkRef root;
    root.SetString("kind", "scenery");
    root.SetKUID("kuid", KUID(7, 8, 0));
    ACSChunkRef child;
    child.SetFloat("x", 1.0e20f);
    root.SetContainer("Box", child);
    {
        TFile out;
        // A file opened for writing; the inner scope ends the TFile before the bytes are read
        // back.
        ASSERT_EQ(out.Open(path.c_str(), 0x101).Code(), 0);
        ConfigTextWrite(root, out);
    }
    // "kind" plus 36 blanks puts the value at column 40. The later container box gets a blank line
    // before it and is written lower-case. Its child sits two blanks in, with 37 more blanks, so
    // its value also starts at column 40.
    const std::string expected = kHead + "kind" + std::string(36, ' ') + "\"scenery\"\r\n" + "kuid" +
                                 std::string(36, ' ') + "<kuid:7:8>\r\n" + "\r\n" + "box\r\n{\r\n" + "  x" +
                                 std::string(37, ' ') + "1.0e+20\r\n" + "}\r\n";
    EXPECT_EQ(FileBytes(path), expected);
    // The float 1e20 comes back as a float tag, because its written form has a dot.
    EXPECT_EQ(Dump(ReadFile(path)), "kind=s\"scenery\" kuid=k<kuid:7:8> box{x=f(1.00000002e+20)}");
}

// ---------------------------------------------------------------------------
// Writer table
// ---------------------------------------------------------------------------

struct WriteCase {
    // what labels the case, make builds a fresh tree each time the table runs, and bytes is the
    // exact output expected.
    const char *what;
    ACSChunkRef (*make)();
    std::string bytes;
};

// Creates a handle, lets set fill it through the setters, and returns it, which keeps each table
// entry to one line.
ACSChunkRef One(void (*set)(ACSChunkRef &)) {
    ACSChunkRef r;
    set(r);
    return r;
}

const std::vector<WriteCase> kWriteCases = {
    {"empty container: the mark and CR LF",
     [] {
         ACSChunkRef r;
         // A container with no children, so the output is only the opening mark and CR LF.
         r.CreateIfEmpty();
         return r;
     },
     "\xEF\xBB\xBF\r\n"},
    {"int at depth 0, one-character name: 39 blanks",
     [] { return One([](ACSChunkRef &r) { r.SetInt("a", 1); }); },
     "\xEF\xBB\xBF\r\n"
     "a                                       1\r\n"},
    {"10-character name: 30 blanks",
     [] { return One([](ACSChunkRef &r) { r.SetInt("abcdefghij", -42); }); },
     "\xEF\xBB\xBF\r\n"
     "abcdefghij                              -42\r\n"},
    {"string in quotes",
     [] { return One([](ACSChunkRef &r) { r.SetString("kind", "scenery"); }); },
     "\xEF\xBB\xBF\r\n"
     "kind                                    \"scenery\"\r\n"},
    {"string of digits in quotes",
     [] { return One([](ACSChunkRef &r) { r.SetString("s", "12"); }); },
     "\xEF\xBB\xBF\r\n"
     "s                                       \"12\"\r\n"},
    {"double quotes become apostrophes",
     [] { return One([](ACSChunkRef &r) { r.SetString("s", "say \"hi\""); }); },
     "\xEF\xBB\xBF\r\n"
     "s                                       \"say 'hi'\"\r\n"},
    {"empty string: name and padding only",
     [] { return One([](ACSChunkRef &r) { r.SetString("e", ""); }); },
     "\xEF\xBB\xBF\r\n"
     "e                                       \r\n"},
    {"tag without a value: name and padding only",
     [] { return One([](ACSChunkRef &r) { r.SetNull("license"); }); },
     "\xEF\xBB\xBF\r\n"
     "license                                 \r\n"},
    {"line ends inside a string are written as they are",
     [] { return One([](ACSChunkRef &r) { r.SetString("d", "one\r\ntwo\nthree"); }); },
     "\xEF\xBB\xBF\r\n"
     "d                                       \"one\r\ntwo\nthree\"\r\n"},
    {"float",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 3.5f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       3.5\r\n"},
    {"whole float in the shortest form",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 2.0f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       2\r\n"},
    {"float needing eight digits",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 3.14159274f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       3.1415927\r\n"},
    {"float next to 1",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 1.0f + std::numeric_limits<float>::epsilon()); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       1.0000001\r\n"},
    {"smallest float in exponent form",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 1.0e-45f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       1.4013e-45\r\n"},
    {"whole float of eight digits in exponent form",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 1.0e7f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       1.0e+07\r\n"},
    {"large float in exponent form with a dot",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", 1.0e20f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       1.0e+20\r\n"},
    {"small float in exponent form",
     [] { return One([](ACSChunkRef &r) { r.SetFloat("f", -2.5e-7f); }); },
     "\xEF\xBB\xBF\r\n"
     "f                                       -2.5e-07\r\n"},
    {"float list joined by commas, bare",
     [] { return One([](ACSChunkRef &r) { r.SetFloatList("l", std::vector<float>{1, 2.5f, -3}); }); },
     "\xEF\xBB\xBF\r\n"
     "l                                       1,2.5,-3\r\n"},
    {"int list joined by commas, bare",
     [] {
         return One([](ACSChunkRef &r) {
             uint8_t b[12];
             TagBytes::StoreU32(b, 1);
             // The -2 is stored as its unsigned bit pattern, which the writer prints back as -2.
             TagBytes::StoreU32(b + 4, uint32_t(-2));
             TagBytes::StoreU32(b + 8, 3);
             r.CreateIfEmpty();
             // An int list has no setter of its own here, so the chunk is built directly with
             // ACS_TYPE_INTS and 12 bytes, one word per value.
             r->AddChild("l", r->CreateChunk(ACS_TYPE_INTS, ACSRawDataCore::Copy(b, 12)));
         });
     },
     "\xEF\xBB\xBF\r\n"
     "l                                       1,-2,3\r\n"},
    {"kuid, bare",
     [] { return One([](ACSChunkRef &r) { r.SetKUID("k", KUID(45324, 100234, 0)); }); },
     "\xEF\xBB\xBF\r\n"
     "k                                       <kuid:45324:100234>\r\n"},
    {"kuid2, bare",
     [] { return One([](ACSChunkRef &r) { r.SetKUID("k", KUID(1, 2, 3)); }); },
     "\xEF\xBB\xBF\r\n"
     "k                                       <kuid2:1:2:3>\r\n"},
    {"NULL KUID",
     [] { return One([](ACSChunkRef &r) { r.SetKUID("k", KUID()); }); },
     "\xEF\xBB\xBF\r\n"
     "k                                       <NULL>\r\n"},
    {"raw bytes have no text form",
     [] {
         return One([](ACSChunkRef &r) {
             const uint8_t b[3] = {1, 2, 3};
             // Raw bytes have no text form: only the name and the padding are written.
             r.SetRawData("r", ACSRawDataCore::Copy(b, 3));
         });
     },
     "\xEF\xBB\xBF\r\n"
     "r                                       \r\n"},
    {"names in tag-name form: lower case, blanks and high bytes as '_'",
     [] { return One([](ACSChunkRef &r) { r.SetInt("My Name\t\xC3\xA9{x}", 1); }); },
     "\xEF\xBB\xBF\r\n"
     "my_name___{x}                           1\r\n"},
    {"name of 39 characters: one blank",
     [] { return One([](ACSChunkRef &r) { r.SetInt("abcdefghijklmnopqrstuvwxyzabcdefghijklm", 1); }); },
     "\xEF\xBB\xBF\r\n"
     "abcdefghijklmnopqrstuvwxyzabcdefghijklm 1\r\n"},
    {"name of 45 characters: still one blank",
     [] { return One([](ACSChunkRef &r) { r.SetInt("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs", 1); }); },
     "\xEF\xBB\xBF\r\n"
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs 1\r\n"},
    {"container first: no blank line before it",
     [] {
         return One([](ACSChunkRef &r) {
             ACSChunkRef c;
             c.SetInt("x", 1);
             r.SetContainer("box", c);
             r.SetInt("after", 2);
         });
     },
     "\xEF\xBB\xBF\r\n"
     "box\r\n"
     "{\r\n"
     "  x                                     1\r\n"
     "}\r\n"
     "after                                   2\r\n"},
    {"later container at depth 0: an empty line before it",
     [] {
         return One([](ACSChunkRef &r) {
             r.SetInt("a", 1);
             ACSChunkRef c;
             r.SetContainer("box", c);
         });
     },
     "\xEF\xBB\xBF\r\n"
     "a                                       1\r\n"
     "\r\n"
     "box\r\n"
     "{\r\n"
     "}\r\n"},
    {"container at depth 1 with capitals, its children at four blanks",
     [] {
         return One([](ACSChunkRef &r) {
             ACSChunkRef inner;
             inner.SetString("Mesh", "body.im");
             inner.SetInt("Auto-Create", 1);
             ACSChunkRef outer;
             outer.SetInt("first", 0);
             outer.SetContainer("Default", inner);
             r.SetContainer("mesh-table", outer);
         });
     },
     "\xEF\xBB\xBF\r\n"
     "mesh-table\r\n"
     "{\r\n"
     "  first                                 0\r\n"
     "  \r\n"
     "  default\r\n"
     "  {\r\n"
     "    mesh                                \"body.im\"\r\n"
     "    auto-create                         1\r\n"
     "  }\r\n"
     "}\r\n"},
    {"children of one name each with their own value, by position",
     [] {
         // Two AddChild calls with one name keep both children, unlike the setters, which replace.
         // Copy of 2 bytes includes the terminating NUL of each one-letter string.
         ACSChunkRef r = TDBContainerTag::Create();
         r->AddChild("a", r->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("x", 2)));
         r->AddChild("a", r->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("y", 2)));
         return r;
     },
     "\xEF\xBB\xBF\r\n"
     "a                                       \"x\"\r\n"
     "a                                       \"y\"\r\n"},
};

TEST(ConfigTextWrite, Table) {
    for (const WriteCase &c : kWriteCases) {
        SCOPED_TRACE(c.what);
        // Both sides are compared in their Shown form, so a failure shows CR, LF and the mark as
        // escapes.
        const std::string got = Write(c.make());
        EXPECT_EQ(Shown(got.data(), got.size()), Shown(c.bytes.data(), c.bytes.size()));
    }
}

TEST(ConfigTextWrite, NothingForAnEmptyHandleOrAValue) {
    // An empty handle, the null chunk and a value tag all produce no bytes, not even the mark:
    // only a container is written.
    EXPECT_EQ(Write(ACSChunkRef()), "");
    EXPECT_EQ(Write(GetNullChunk()), "");
    ACSChunkRef root;
    root.SetInt("a", 1);
    EXPECT_EQ(Write(root.GetChild("a")), "");
}

TEST(ConfigTextWrite, LongNamesAreCutAt1024) {
    ACSChunkRef root;
    // The 1100-character name is cut to 1024 characters and lower-cased. Being longer than 39, it
    // is followed by just one blank.
    root.SetInt(Vok::PString(std::string(1100, 'Q').c_str()), 3);
    EXPECT_EQ(Write(root), kHead + std::string(1024, 'q') + " 3\r\n");
    char out[kTagNameMax];
    // The buffer form fills at most kTagNameMax bytes and returns that count for a 2000-character
    // input.
    EXPECT_EQ(ToTagName(std::string(2000, 'a').c_str(), 2000, out), kTagNameMax);
    // The blank and the byte at or above 0x80 become '_', while 0x7F stays as it is.
    EXPECT_EQ(Text(ToTagName("Ab C\x7F\x80")), "ab_c\x7F_");
    EXPECT_EQ(ToTagName(""), Vok::PString());
}

TEST(ConfigTextWrite, DeepTreesAreWrittenToTheLimit) {
    LogCapture log;
    // kMaxTagDepth + 2 levels of containers below the root.
    ACSChunkRef root;
    root.CreateIfEmpty();
    ACSChunkRef c = root;
    // Each level holds v equal to its index and one child container named c, giving kMaxTagDepth +
    // 2 levels below the root.
    for (int i = 0; i < kMaxTagDepth + 2; ++i) {
        ACSChunkRef child;
        child.SetInt("v", i);
        c.SetContainer("c", child);
        c = child;
    }
    const std::string text = Write(root);
    EXPECT_NE(log.Text().find("ConfigTextWrite> tag tree nested deeper than 256 levels"), std::string::npos);
    // Level n holds v = n - 1 and the container of level n + 1; level
    // kMaxTagDepth + 1 is written as an empty block.
    ACSChunkRef back = Read(text);
    ACSChunkRef deepest;
    // Reading the text back shows kMaxTagDepth + 1 container levels, the last of them empty.
    EXPECT_EQ(DepthOf(back, &deepest), kMaxTagDepth + 1);
    EXPECT_EQ(deepest.ChildCount(), 0);
    ACSChunkRef p = back;
    for (int i = 0; i < kMaxTagDepth; ++i) p = FirstContainer(p);
    // The container at depth kMaxTagDepth holds v and the emptied block beneath it, hence the two
    // children.
    EXPECT_EQ(p.GetInt("v", -1), kMaxTagDepth - 1);
    EXPECT_EQ(p.ChildCount(), 2);
}

TEST(ConfigTextWrite, SelfContainingTreeEnds) {
    LogCapture log;
    ACSChunkRef root;
    root.SetInt("v", 1);
    // The root becomes its own child, so writing it would never end without the depth limit.
    root->AddChild("self", root);
    const std::string text = Write(root);
    root->RemoveChild(root.GetChild("self")); // break the cycle
    EXPECT_NE(log.Text().find("ConfigTextWrite>"), std::string::npos);
    // The written text stops at the same depth as any tree deeper than the limit.
    EXPECT_EQ(DepthOf(Read(text), nullptr), kMaxTagDepth + 1);
}

// ---------------------------------------------------------------------------
// Write, then read
// ---------------------------------------------------------------------------

TEST(ConfigTextRoundTrip, FloatsReadBackBitForBit) {
    // The values cover both float extremes, the smallest normal and a subnormal, 2^24, powers of
    // ten around the switch to exponent form, and values that need all nine digits.
    const float values[] = {0.1f,          1.0e20f, -1.0e20f, 1.0e-20f, 3.4028235e38f, -3.4028235e38f,
                            1.17549435e-38f, 1.0e-45f, 1.0e6f,  1.0e7f,  123456.789f,   16777216.0f,
                            0.333333343f, 2.5e-7f, 1.5f,     -0.0001f, 9.99999e30f,   6.02214e23f};
    for (const float v : values) {
        SCOPED_TRACE(FloatText(v));
        ACSChunkRef root;
        root.SetFloat("f", v);
        root.SetFloatList("l", std::vector<float>{v, 1.5f, v});
        ACSChunkRef back = Read(Write(root));
        // NaN as the default makes a missing tag fail the bit comparison.
        const float got = back.GetFloat("f", std::nanf(""));
        uint32_t a, b;
        // Floats are compared by their bit patterns, so a change of sign on zero or a last-bit
        // rounding difference fails.
        std::memcpy(&a, &v, 4);
        std::memcpy(&b, &got, 4);
        EXPECT_EQ(a, b);
        std::vector<float> list;
        EXPECT_TRUE(back.GetFloatList("l", list));
        ASSERT_EQ(list.size(), 3u);
        std::memcpy(&b, &list[0], 4);
        EXPECT_EQ(a, b);
        std::memcpy(&b, &list[2], 4);
        EXPECT_EQ(a, b);
        // The middle element sits between two copies of the value, checking that list separators
        // are read correctly around each form.
        EXPECT_EQ(list[1], 1.5f);
        // A value that needs a '.' keeps its kind; an exponent form too.
        char form[32];
        FormatTagFloat(v, form, sizeof form);
        // Only forms that carry a dot are required to read back as floats; a whole value written
        // without one reads as an int, as KindsThatChange shows.
        if (std::strchr(form, '.')) {
            EXPECT_EQ(back.GetChildType("f"), ACS_TYPE_FLOATS) << form;
        }
    }
}

// The reader pools each distinct name once per read, however often it occurs.
TEST(ConfigTextRead, EachDistinctNameIsPooledOnce) {
    std::string text;
    // 300 blocks that all use the three names block, kuid and name; the later blocks replace the
    // earlier one of the same name.
    for (int i = 0; i < 300; ++i) text += "block\n{\n  kuid <kuid:1:" + std::to_string(i) + ">\n  name \"x\"\n}\n";
    // Creating a PString before the check makes sure the pool exists even when this test runs on
    // its own.
    const Vok::PString first("block"); // makes the string pool when this test runs alone
    ASSERT_NE(Vok::PString::cache, nullptr);
    const Vok::PStringCache::Stats before = Vok::PString::cache->GetStats();
    const ACSChunkRef root = Read(text);
    const Vok::PStringCache::Stats after = Vok::PString::cache->GetStats();
    // At most one pool query per distinct name, three in all, however many times each name occurs.
    EXPECT_LE((after.hits + after.inserts) - (before.hits + before.inserts), 3u);
    ASSERT_EQ(root.ChildCount(), 1);
    // The surviving block is the last one written, so its KUID carries 299.
    EXPECT_EQ(root.GetContainer("block").GetKUID("kuid", KUID()), KUID(1, 299, 0));

    // The next tree of the same names on this thread asks the pool nothing
    // (a rebuild reads thousands of configurations of one vocabulary), and
    // reads the same.
    const Vok::PStringCache::Stats again = Vok::PString::cache->GetStats();
    const ACSChunkRef second = Read(text);
    const Vok::PStringCache::Stats afterAgain = Vok::PString::cache->GetStats();
    // The second read of the same names asks the pool nothing at all.
    EXPECT_EQ((afterAgain.hits + afterAgain.inserts) - (again.hits + again.inserts), 0u);
    ASSERT_EQ(second.ChildCount(), 1);
    EXPECT_STREQ(static_cast<const char *>(second.GetChildName(0)), "block");
    EXPECT_EQ(second.GetContainer("block").GetString("name"), Vok::PString("x"));
}

// Short decimals are read on a path of their own; every one must give the
// nearest float, as the full scan does.
TEST(ConfigTextRead, ShortDecimalsGiveTheNearestFloat) {
    // A fixed seed keeps the 4000 numbers the same from run to run.
    std::mt19937 rng(7);
    std::string text;
    std::vector<std::string> numbers;
    for (int i = 0; i < 4000; ++i) {
        const int digits = 1 + int(rng() % 9);
        std::string n = rng() % 3 == 0 ? "-" : "";
        std::string body;
        for (int d = 0; d < digits; ++d) body.push_back(char('0' + rng() % 10));
        // The dot may land first or last, giving forms like ".5" and "5." as well as inner dots.
        body.insert(rng() % (body.size() + 1), ".");
        n += body;
        numbers.push_back(n);
        // Odd lines add ", 1.5" so that the number is also read as the first element of a list.
        text += "f" + std::to_string(i) + " " + n + (i % 2 ? " , 1.5" : "") + "\n";
    }
    const ACSChunkRef root = Read(text);
    for (int i = 0; i < int(numbers.size()); ++i) {
        const std::string &n = numbers[size_t(i)];
        float expected = 0;
        // std::from_chars gives the correctly rounded float, which is the reference for every
        // number.
        std::from_chars(n.data(), n.data() + n.size(), expected);
        std::vector<float> got;
        ASSERT_TRUE(root.GetFloatList(Vok::PString(("f" + std::to_string(i)).c_str()), got)) << n;
        uint32_t a, b;
        std::memcpy(&a, &expected, 4);
        // Only the first element is compared, since the random number is always first, alone or in
        // a list.
        std::memcpy(&b, &got[0], 4);
        EXPECT_EQ(a, b) << n;
    }
}

TEST(ConfigTextRoundTrip, KindsThatChange) {
    ACSChunkRef root;
    root.SetFloat("whole", 2.0f);
    uint8_t b[8];
    TagBytes::StoreU32(b, 4);
    TagBytes::StoreU32(b + 4, 5);
    root->AddChild("ints", root->CreateChunk(ACS_TYPE_INTS, ACSRawDataCore::Copy(b, 8)));
    root.SetString("empty", "");
    root.SetString("quote", "a\"b");
    root.SetString("lf", "x\ny");
    // Written and read back: 2.0 becomes the int 2, the int list comes back as floats, the empty
    // string as a tag without a value, the double quote as an apostrophe, and LF as CR LF.
    EXPECT_EQ(Dump(Read(Write(root))), "whole=i(2) ints=f(4,5) empty=none quote=s\"a'b\" lf=s\"x\\r\\ny\"");
}

TEST(ConfigTextRoundTrip, TreeSurvives) {
    ACSChunkRef root;
    root.SetKUID("kuid", KUID(45324, 100234, 0));
    // The username's high bytes are UTF-8; the writer's mark makes the reader keep them as they
    // are.
    root.SetString("username", "Station \xC3\xA9t\xC3\xA9");
    root.SetString("description", "Line one\r\nline two with a \\n and {braces}");
    root.SetInt("count", -12);
    root.SetFloat("scale", 0.75f);
    root.SetFloatList("offset", std::vector<float>{0, 0.5f, -1.25f});
    ACSChunkRef mesh;
    mesh.SetString("mesh", "station.im");
    ACSChunkRef table;
    table.SetContainer("default", mesh);
    root.SetContainer("mesh-table", table);
    root.SetKUID("null", KUID());
    const std::string text = Write(root);
    ACSChunkRef back = Read(text);
    // Both the tree and the text must survive: the dumps match and a second write gives the same
    // bytes.
    EXPECT_EQ(Dump(back), Dump(root));
    EXPECT_EQ(Write(back), text);
}

} // namespace

// Lines long enough to be read in pieces of sixteen bytes, each read three
// ways: alone (shorter tails byte by byte), behind a long indent and with
// more text behind it (whole pieces), and inside a block: the same tags.
TEST(ConfigTextRead, LongRunsReadLikeShortOnes) {
    const std::string longName(600, 'A');
    const struct {
        std::string line;
        std::string tags;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ-Name-Long 5", "abcdefghijklmnopqrstuvwxyz-name-long=i(5)"},
        {"\tMiXeD\t\t  \t  \t 1.5", "mixed=f(1.5)"},
        {"N\xC4\xD6NAME-WITH-HIGH-BYTES 1", "n\\xC4\\xD6name-with-high-bytes=i(1)"},
        {longName + " 1", std::string(511, 'a') + "=i(1)"},
        {"list 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 1.0e+20",
         "list=f(1.5,2.5,3.5,4.5,5.5,6.5,7.5," + FloatText(1.0e20f) + ")"},
        {"list 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5", "list=f(1.5,2.5,3.5,4.5,5.5,6.5,7.5,8.5)"},
        {"n 1 2 3 4 5 6 7 8 9 10 11 x", "n=s\"1 2 3 4 5 6 7 8 9 10 11 x\""},
        {"n 123456789012345678e", "n=s\"123456789012345678e\""},
        {"n 1.5 2.5 3.5 4.5 5.5 6.5 +", "n=s\"1.5 2.5 3.5 4.5 5.5 6.5 +\""},
        {"n 1.5 2.5 3.5 4.5 5.5 6.5 e", "n=s\"1.5 2.5 3.5 4.5 5.5 6.5 e\""},
        {"n                      -2147483649", "n=i(-2147483648)"},
        {"n 12345678901234567.25", "n=f(" + FloatText(12345678901234567.25f) + ")"},
    };
    // The filler indents zz by 34 blanks, so that tag also starts after a long run of blanks.
    const std::string filler = "\r\n                                  zz 1\r\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // First the line alone, so it ends at the end of the text.
        EXPECT_EQ(Dump(Read(c.line)), c.tags);
        // Then behind 40 blanks, with the filler after it, so the line ends in a CR LF with more
        // text to follow.
        EXPECT_EQ(Dump(Read(std::string(40, ' ') + c.line + filler)), c.tags + " zz=i(1)");
        // Then as the only tag of block b, followed by the filler at the root.
        EXPECT_EQ(Dump(Read("b\r\n{\r\n" + c.line + "\r\n}" + filler)), "b{" + c.tags + "} zz=i(1)");
    }
    // A '}' ends a value line (the value is text).
    EXPECT_EQ(Dump(Read("b\r\n{\r\n    x 1.5 2.5 3.5 4.5 5.5 6.5}" + filler)),
              "b{x=s\"1.5 2.5 3.5 4.5 5.5 6.5\"} zz=i(1)");
}

// Blocks of every size up to past the point where their children stop being
// gathered, with repeated names (a later tag replaces the first of its name
// and goes to the end) and a nested block between the parent's tags: each
// container holds what the setters would make, in order, and a block of a
// few children has room for exactly them.
TEST(ConfigTextRead, RepeatedNamesInBlocksOfEverySize) {
    using Model = std::vector<std::pair<std::string, int>>;
    // Models what the reader should do with a tag: an earlier tag of the same name is removed, and
    // the new one goes to the end.
    auto put = [](Model &m, const std::string &name, int value) {
        for (auto it = m.begin(); it != m.end(); ++it)
            if (it->first == name) {
                m.erase(it);
                break;
            }
        m.emplace_back(name, value);
    };
    // A model value of -1 marks the inner container, whose int is not checked; names and order are
    // checked for every entry.
    auto expectHolds = [](const ACSChunkRef &c, const Model &m, const std::string &what) {
        ASSERT_EQ(c.ChildCount(), int32_t(m.size())) << what;
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(Text(c.GetChildName(int32_t(i))), m[i].first) << what << " child " << i;
            if (m[i].second >= 0) {
                EXPECT_EQ(c.GetInt(Vok::PString(m[i].first.c_str()), -2), m[i].second) << what << " child " << i;
            }
        }
    };
    uint32_t seed = 12345;
    // A linear congruential generator fixed by seed; taking bits 16 and up before the modulo gives
    // the name numbers.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int n = 0; n <= 40; ++n) {
        // With 3 names nearly every tag repeats one before it; with 1000 names repeats are rare.
        for (int names : {3, 12, 1000}) {
            std::string text;
            Model outer, inner;
            // The inner block goes before tag n/2, so the parent has tags on both sides of it.
            const int innerAt = n / 2;
            for (int i = 0; i < n; ++i) {
                if (i == innerAt) {
                    text += "inner\n{\n";
                    for (int k = 0; k < n; ++k) {
                        const std::string name = "i" + std::to_string(next(uint32_t(names)));
                        text += name + " " + std::to_string(k) + "\n";
                        put(inner, name, k);
                    }
                    text += "}\n";
                    // The model records inner where the block's name was read, and a later repeat
                    // of it would move it the same way.
                    put(outer, "inner", -1);
                }
                const std::string name = "t" + std::to_string(next(uint32_t(names)));
                text += name + " " + std::to_string(i) + "\n";
                put(outer, name, i);
            }
            const std::string what = "n " + std::to_string(n) + " names " + std::to_string(names);
            const ACSChunkRef root = Read(text);
            if (n == 0) {
                // With n 0 the text is empty, and either an empty handle or an empty container is
                // accepted.
                EXPECT_TRUE(root.IsEmpty() || root.ChildCount() == 0) << what;
                continue;
            }
            expectHolds(root, outer, what);
            const ACSChunkRef in = root.GetChild(Vok::PString("inner"));
            ASSERT_FALSE(in.IsEmpty()) << what;
            expectHolds(in, inner, what + " inner");
            for (const ACSChunkRef &c : {root, in}) {
                // The read tree is a TDBContainerTag, so its entry vector can be inspected
                // directly.
                const auto *tag = static_cast<const TDBContainerTag *>(c.GetPointer());
                if (tag->Entries().size() <= 16) {
                    // Blocks of up to 16 children must not hold more room than their children
                    // need.
                    EXPECT_EQ(tag->Entries().capacity(), tag->Entries().size()) << what;
                }
            }
            // A lookup by name finds the child in its place.
            for (size_t i = 0; i < outer.size(); ++i)
                EXPECT_EQ(root.GetChild(Vok::PString(outer[i].first.c_str())).GetPointer(),
                          root.GetChildAt(int32_t(i)).GetPointer())
                    << what;
        }
    }
}
