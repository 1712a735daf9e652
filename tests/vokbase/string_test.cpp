/*
 * Checks the behaviour of Vok::String, a one-pointer string whose copies share a counted block and
 * whose edits first give the editing string a block of its own. It also checks the ProtectedLong
 * counter, FormatBuffer's printf-style formatting (a fixed buffer up to a size, then the heap),
 * the ASCII case helpers and strings placed in an AllocArena. Two helpers observe strings from
 * outside: textOf reads the text by Length, and sameBlock compares text pointers, which tells
 * shared blocks from equal texts. A null source always gives the one shared empty buffer, which
 * reads as a null pointer; "" gives a real block.
 */
#include "vokbase/Format.h"
#include "vokbase/PString.h"
#include "vokbase/AllocArena.h"
#include "vokbase/VokString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using Vok::AnsiString;
using Vok::String;

namespace {

// The text of a string as std::string; "<null>" for the shared empty buffer.
std::string textOf(const String &s) {
    // A null pointer here means the shared empty buffer; the text is cut by Length, not by strlen,
    // so embedded NULs such as in "a\0b" survive.
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string("<null>");
}

// Strings holding the same block yield the same text pointer, so this tells sharing apart from
// merely equal text.
bool sameBlock(const String &a, const String &b) {
    return static_cast<const char *>(a) == static_cast<const char *>(b);
}

} // namespace

// Both calls return the value after the change, and the count may go below zero: from 1, three
// decrements reach -1.
TEST(ProtectedLong, IncrementAndDecrementReturnTheNewValue) {
    Vok::ProtectedLong count(1);
    EXPECT_EQ(count.Increment(), 2);
    EXPECT_EQ(count.Increment(), 3);
    EXPECT_EQ(count.Decrement(), 2);
    EXPECT_EQ(count.Decrement(), 1);
    EXPECT_EQ(count.Decrement(), 0);
    EXPECT_EQ(count.Decrement(), -1);
    EXPECT_EQ(count.Get(), -1);
}

// Each round is a net +1, so 4 threads x 100000 rounds must give exactly 400000; lost updates
// would show as a smaller total.
TEST(ProtectedLong, IsAtomicAcrossThreads) {
    Vok::ProtectedLong count(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                count.Increment();
                count.Increment();
                count.Decrement();
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(count.Get(), 400000);
}

// A String holds only a pointer, so its length and capacity must live in the block. The compare
// results are 0, 1 and 2, not the negative/zero/positive convention of strcmp.
TEST(String, AnsiStringIsTheSameClass) {
    static_assert(std::is_same_v<AnsiString, String>);
    static_assert(sizeof(String) == sizeof(void *), "a String is one pointer");
    EXPECT_EQ(AnsiString::Less, 0);
    EXPECT_EQ(AnsiString::Equal, 1);
    EXPECT_EQ(AnsiString::Greater, 2);
}

// A null source gives the shared empty buffer even with a length of 5, while "" or a zero length
// from real text gives an own block of capacity 16. In comparisons the shared empty buffer ranks
// below "".
TEST(String, SharedEmptyBufferVersusEmptyText) {
    String byDefault;
    String fromNull(nullptr);
    String fromNullWithLength(nullptr, 5);
    String fromEmpty("");
    String fromEmptyWithLength("abc", 0);

    for (const String *s : {&byDefault, &fromNull, &fromNullWithLength}) {
        EXPECT_TRUE(s->IsSharedEmpty());
        EXPECT_EQ(static_cast<const char *>(*s), nullptr);
        EXPECT_EQ(s->Capacity(), 0);
        EXPECT_EQ(s->Length(), 0);
        EXPECT_EQ(s->CompareWith(""), String::Less);
        EXPECT_EQ(s->CompareWith(nullptr), String::Equal);
    }
    EXPECT_TRUE(sameBlock(byDefault, fromNull)) << "both use the one shared buffer";

    for (const String *s : {&fromEmpty, &fromEmptyWithLength}) {
        EXPECT_FALSE(s->IsSharedEmpty());
        ASSERT_NE(static_cast<const char *>(*s), nullptr);
        EXPECT_STREQ(static_cast<const char *>(*s), "");
        EXPECT_EQ(s->Capacity(), 16);
        EXPECT_EQ(s->CompareWith(""), String::Equal);
        EXPECT_EQ(s->CompareWith(nullptr), String::Greater);
    }
    // Empty texts are not pooled: each construction from "" allocates its own block.
    EXPECT_FALSE(sameBlock(fromEmpty, fromEmptyWithLength)) << "each gets its own block";
}

// Each case fits a capacity that is the smallest multiple of 16 at least length + 2: length 14
// needs 16 and gets 16, length 15 needs 17 and gets 32, length 1007 needs 1009 and gets 1024.
TEST(String, CapacityRounding) {
    struct Case {
        int length;
        int capacity;
    };
    const Case cases[] = {{0, 16}, {1, 16}, {14, 16}, {15, 32}, {16, 32}, {30, 32},
                          {31, 48}, {32, 48}, {100, 112}, {1000, 1008}, {1007, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(String::RoundCapacity(uint32_t(c.length)), uint32_t(c.capacity));
        const std::string text(size_t(c.length), 'x');
        String a(text.c_str());
        String b(text.c_str(), c.length);
        String d;
        d = text.c_str();
        String e(Vok::PString(text.c_str()));
        for (const String *s : {&a, &b, &d, &e}) {
            EXPECT_EQ(s->Capacity(), c.capacity);
            EXPECT_EQ(s->Length(), c.length);
            EXPECT_EQ(textOf(*s), text);
        }
        // Length 0 is skipped because Setf with an empty result gives the shared empty buffer, not
        // a block of capacity 16.
        if (c.length > 0) {
            String f;
            f.Setf("%s", text.c_str());
            EXPECT_EQ(f.Capacity(), c.capacity);
            EXPECT_EQ(textOf(f), text);
        }
    }
}

// A length of -1 measures up to the NUL; an explicit length keeps embedded NULs, so Find sees the
// '\0' at index 1.
TEST(String, ExplicitLengthAndNegativeLength) {
    String cut("abcdef", 3);
    EXPECT_EQ(textOf(cut), "abc");
    String whole("abcdef", -1);
    EXPECT_EQ(textOf(whole), "abcdef");
    String withNul("a\0b", 3);
    EXPECT_EQ(withNul.Length(), 3);
    EXPECT_EQ(withNul.Find('\0'), 1);
    EXPECT_EQ(withNul.Find('b'), 2);
}

// Copying shares the block; Ins on b and Del on c each move that string to a new block, so a keeps
// "shared text" and the other holders never see the edits.
TEST(String, CopiesShareTheBlockAndEditsUnshareIt) {
    String a("shared text");
    String b(a);
    EXPECT_TRUE(sameBlock(a, b));
    String c;
    c = b;
    EXPECT_TRUE(sameBlock(a, c));

    b.Ins("my ", 0);
    EXPECT_EQ(textOf(b), "my shared text");
    EXPECT_EQ(textOf(a), "shared text");
    EXPECT_TRUE(sameBlock(a, c));

    c.Del(0, 7);
    EXPECT_EQ(textOf(c), "text");
    EXPECT_EQ(textOf(a), "shared text");

    // Assigning a string to itself through a reference must not release the block before taking it
    // again, or c would lose its text.
    const String &alias = c;
    c = alias; // self assignment keeps the text
    EXPECT_EQ(textOf(c), "text");
    String empty;
    String copyOfEmpty(empty);
    EXPECT_TRUE(copyOfEmpty.IsSharedEmpty());
    a = empty;
    EXPECT_TRUE(a.IsSharedEmpty());
    b = nullptr;
    EXPECT_TRUE(b.IsSharedEmpty());
}

// The source points into the string's own block ("world" starts at offset 6), so the text must be
// copied out before the old block is released or written.
TEST(String, AssignmentFromOwnText) {
    String a("hello world");
    a = static_cast<const char *>(a) + 6;
    EXPECT_EQ(textOf(a), "world");
    String b("xyz");
    b = static_cast<const char *>(b);
    EXPECT_EQ(textOf(b), "xyz");
}

// A default PString converts to the shared empty buffer, while PString("") converts to a real
// empty block of capacity 16, the same split as with char pointers.
TEST(String, FromAndToPooledStrings) {
    Vok::PString pooled("pooled");
    String a(pooled);
    EXPECT_EQ(textOf(a), "pooled");
    EXPECT_EQ(a.Capacity(), 16);
    String b("before");
    b = pooled;
    EXPECT_EQ(textOf(b), "pooled");
    Vok::PString none;
    String c(none);
    EXPECT_TRUE(c.IsSharedEmpty());
    b = none;
    EXPECT_TRUE(b.IsSharedEmpty());
    Vok::PString empty("");
    String d(empty);
    EXPECT_FALSE(d.IsSharedEmpty());
    EXPECT_EQ(d.Capacity(), 16);
}

// Setf on a shared block writes a new block, and an empty result gives the shared empty buffer.
// Arguments taken from the string's own text are formatted before its block is replaced, giving
// "abc+abc".
TEST(String, Setf) {
    String s("old text");
    String keep(s);
    s.Setf("%d-%s", 42, "x");
    EXPECT_EQ(textOf(s), "42-x");
    EXPECT_EQ(textOf(keep), "old text") << "a shared block is never written";

    s.Setf("%s", "");
    EXPECT_TRUE(s.IsSharedEmpty()) << "an empty result gives the shared empty buffer";
    EXPECT_EQ(static_cast<const char *>(s), nullptr);

    String own("abc");
    own.Setf("%s+%s", static_cast<const char *>(own), static_cast<const char *>(own));
    EXPECT_EQ(textOf(own), "abc+abc");

    // An unshared block large enough is reused.
    String big(std::string(40, 'y').c_str());
    // 40 characters round to capacity 48; formatting "short" into that unshared block keeps the
    // block and its capacity.
    const int capacity = big.Capacity();
    big.Setf("%s", "short");
    EXPECT_EQ(textOf(big), "short");
    EXPECT_EQ(big.Capacity(), capacity);
}

// Addf returns the number of bytes appended. An empty addition changes nothing, so the shared
// empty buffer stays shared and a shared block is not copied (sameBlock holds).
TEST(String, Addf) {
    String s;
    EXPECT_EQ(s.Addf("%s", ""), 0);
    EXPECT_TRUE(s.IsSharedEmpty()) << "an empty result changes nothing";
    EXPECT_EQ(s.Addf("%d", 123), 3);
    EXPECT_EQ(textOf(s), "123");
    EXPECT_EQ(s.Addf("/%s", "abc"), 4);
    EXPECT_EQ(textOf(s), "123/abc");

    String shared(s);
    EXPECT_EQ(s.Addf("%s", ""), 0);
    EXPECT_TRUE(sameBlock(s, shared));
    EXPECT_EQ(s.Addf("!"), 1);
    EXPECT_EQ(textOf(s), "123/abc!");
    EXPECT_EQ(textOf(shared), "123/abc");

    String fromEmpty("");
    EXPECT_EQ(fromEmpty.Addf("%c", 'z'), 1);
    EXPECT_EQ(textOf(fromEmpty), "z");

    // Appending the string's own text must read it before the block is grown or moved, giving
    // "abab".
    String own("ab");
    own.Addf("%s", static_cast<const char *>(own));
    EXPECT_EQ(textOf(own), "abab");
}

TEST(String, LongFormattedResultsAreWhole) {
    // The lengths straddle 1024, where formatting moves from the fixed buffer to the heap (see the
    // FormatBuffer cases), and 32768; the '<' and '>' markers catch a text cut at either end.
    const size_t lengths[] = {1023, 1024, 1025, 5000, 32767, 32768, 100000, 1000000};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string text(n, 'q');
        text[0] = '<';
        text[n - 1] = '>';
        String s;
        s.Setf("%s", text.c_str());
        EXPECT_EQ(textOf(s), text);
        EXPECT_EQ(s.Capacity(), int(String::RoundCapacity(uint32_t(n))));

        String t("head:");
        EXPECT_EQ(t.Addf("%s", text.c_str()), int(n));
        EXPECT_EQ(textOf(t), "head:" + text);

        Vok::PString p;
        p.Setf("%s", text.c_str());
        ASSERT_EQ(p.Length(), int(n));
        EXPECT_EQ(std::string(static_cast<const char *>(p)), text);
    }
}

namespace {

// FormatBuffer takes a va_list, so a variadic constructor is needed to build one from literal
// arguments. va_end runs right after construction, so the buffer must finish with the arguments
// inside its constructor.
struct Formatted {
    explicit Formatted(const char *format, ...) {
        va_list args;
        va_start(args, format);
        buffer = new Vok::FormatBuffer(format, args);
        va_end(args);
    }
    ~Formatted() { delete buffer; }
    Vok::FormatBuffer *buffer;
};

} // namespace

// Up to 1023 characters stay in the fixed buffer and 1024 go to the heap, so the fixed buffer
// holds 1023 characters plus the NUL.
TEST(FormatBuffer, StackAndHeap) {
    struct Case {
        size_t length;
        bool onHeap;
    };
    const Case cases[] = {{0, false}, {1, false}, {1023, false}, {1024, true}, {40000, true}, {100000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'a');
        Formatted f("%s", text.c_str());
        EXPECT_EQ(f.buffer->Length(), c.length);
        EXPECT_EQ(f.buffer->OnHeap(), c.onHeap);
        EXPECT_EQ(std::string(f.buffer->Text()), text);
    }
    // A width makes a text far beyond the stack buffer.
    Formatted wide("%*d|", 200000, 7);
    ASSERT_EQ(wide.buffer->Length(), 200001u);
    EXPECT_EQ(wide.buffer->Text()[199999], '7');
    EXPECT_EQ(wide.buffer->Text()[200000], '|');
}

TEST(FormatBuffer, NulsMadeByPercentCAreKept) {
    // %c with 0 writes a real NUL byte; Length comes from the formatter's own count, not strlen,
    // so it is 3, and the memcmp of 4 bytes also covers the closing NUL.
    Formatted f("a%cb", 0);
    EXPECT_EQ(f.buffer->Length(), 3u);
    EXPECT_EQ(std::memcmp(f.buffer->Text(), "a\0b", 4), 0);
    String s;
    s.Setf("a%cb", 0);
    EXPECT_EQ(s.Length(), 3);
}

TEST(FormatBuffer, TooLongAndFailedFormatsGiveTheEmptyText) {
    // A text needing more than 0x7FFFFFC bytes is not made.
    Formatted tooLong("%*d", int(Vok::FormatBuffer::kMaxSize), 1);
    EXPECT_EQ(tooLong.buffer->Length(), 0u);
    EXPECT_STREQ(tooLong.buffer->Text(), "");
    EXPECT_FALSE(tooLong.buffer->OnHeap());

    // A formatting error (a wide character that the "C" character set cannot
    // hold) fails at every size of the heap loop.
    const char *previous = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = previous ? previous : "C";
    std::setlocale(LC_CTYPE, "C");
    Formatted failed("abc%lsdef", L"\u00e9");
    EXPECT_EQ(failed.buffer->Length(), 0u);
    EXPECT_STREQ(failed.buffer->Text(), "");
    std::setlocale(LC_CTYPE, saved.c_str());

    // A failed or over-long format replaces the old text with the shared empty buffer rather than
    // keeping "keep".
    String s("keep");
    s.Setf("%*d", int(Vok::FormatBuffer::kMaxSize), 1);
    EXPECT_TRUE(s.IsSharedEmpty());
}

TEST(FormatBuffer, NullFormatGivesTheEmptyText) {
    Formatted f(nullptr);
    EXPECT_EQ(f.buffer->Length(), 0u);
    EXPECT_STREQ(f.buffer->Text(), "");
}

// Ins accepts a position from 0 to Length inclusive; a position outside that, or a null or empty
// text, leaves the string as it was. On the shared empty buffer only position 0 is valid, and ""
// at position 1 stays a real empty block.
TEST(String, Ins) {
    struct Case {
        const char *initial; // null: the shared empty buffer
        const char *text;
        int pos;
        const char *expected; // null: the shared empty buffer
    };
    const Case cases[] = {
        {"hello", "XY", 0, "XYhello"},   {"hello", "XY", 2, "heXYllo"},   {"hello", "XY", 5, "helloXY"},
        {"hello", "XY", 6, "hello"},     {"hello", "XY", -1, "hello"},    {"hello", nullptr, 1, "hello"},
        {"hello", "", 1, "hello"},       {nullptr, "abc", 0, "abc"},      {nullptr, "abc", 1, nullptr},
        {nullptr, "", 0, nullptr},       {"", "abc", 0, "abc"},           {"", "abc", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.initial ? c.initial : "<null>") + " ins " + (c.text ? c.text : "<null>") +
                     " at " + std::to_string(c.pos));
        String s(c.initial);
        s.Ins(c.text, c.pos);
        EXPECT_EQ(textOf(s), c.expected ? c.expected : "<null>");
    }
    // Growth past the capacity rounds the new length.
    String g(std::string(15, 'g').c_str());
    EXPECT_EQ(g.Capacity(), 32);
    g.Ins(std::string(20, 'h').c_str(), 15);
    EXPECT_EQ(g.Length(), 35);
    EXPECT_EQ(g.Capacity(), 48);
    // Text taken from the string itself.
    String own("abc");
    own.Ins(static_cast<const char *>(own) + 1, 1);
    EXPECT_EQ(textOf(own), "abcbc");
    // With capacity reserved to 200 the block is not reallocated, so the inserted text is moved
    // within the same block while the tail it comes from shifts; ten 'z' at position 5 must give
    // twenty.
    String big(std::string(10, 'z').c_str());
    big.Reserve(200, true);
    big.Ins(static_cast<const char *>(big), 5);
    EXPECT_EQ(textOf(big), std::string(20, 'z'));
}

// Del needs a position from 0 to Length - 1 and a non-negative count; a count past the end is cut
// to the end without overflow, even INT_MAX. Deleting everything leaves a real empty block, and
// the copy in other keeps the full text.
TEST(String, Del) {
    struct Case {
        int pos;
        int count;
        const char *expected;
    };
    const Case cases[] = {
        {0, 0, "abcdef"}, {2, 2, "abef"},   {0, 1, "bcdef"},   {5, 1, "abcde"},     {5, 9, "abcde"},
        {2, 100, "ab"},   {2, 4, "ab"},     {0, 6, ""},        {6, 1, "abcdef"},    {7, 1, "abcdef"},
        {-1, 2, "abcdef"}, {1, -1, "abcdef"}, {2, INT_MAX, "ab"}, {INT_MAX, 1, "abcdef"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.count));
        String s("abcdef");
        String other(s);
        s.Del(c.pos, c.count);
        EXPECT_EQ(textOf(s), c.expected);
        EXPECT_EQ(textOf(other), "abcdef");
        EXPECT_FALSE(s.IsSharedEmpty()) << "deleting keeps a real block";
    }
    String empty;
    empty.Del(0, 1);
    EXPECT_TRUE(empty.IsSharedEmpty());
}

// A negative start counts from 0 (start -3 finds '/' at 1); a start at or past the end gives -1,
// and the closing NUL is never matched.
TEST(String, Find) {
    struct Case {
        const char *text;
        char ch;
        int start;
        int expected;
    };
    const Case cases[] = {
        {"a/b/c", '/', 0, 1}, {"a/b/c", '/', 1, 1},  {"a/b/c", '/', 2, 3}, {"a/b/c", '/', 4, -1},
        {"a/b/c", '/', 5, -1}, {"a/b/c", '/', 99, -1}, {"a/b/c", '/', -3, 1}, {"a/b/c", 'x', 0, -1},
        {"a/b/c", '\0', 0, -1}, {"", 'a', 0, -1},      {nullptr, 'a', 0, -1}, {nullptr, '\0', 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "<null>") + " " + c.ch + " " + std::to_string(c.start));
        EXPECT_EQ(String(c.text).Find(c.ch, c.start), c.expected);
    }
}

// RemoveChars works byte by byte, so the set "\xA9" removes the second byte of each two-byte é and
// leaves the lone 0xC3 bytes. A null or empty set removes nothing.
TEST(String, RemoveChars) {
    struct Case {
        const char *text;
        const char *set;
        const char *expected;
    };
    const Case cases[] = {
        {"a-b_c-d", "-_", "abcd"}, {"aaaa", "a", ""},        {"abc", "xyz", "abc"}, {"abc", "", "abc"},
        {"abc", nullptr, "abc"},   {"", "a", ""},            {nullptr, "a", "<null>"},
        {"C:\\x\\y", "\\:", "Cxy"}, {"\xC3\xA9t\xC3\xA9", "\xA9", "\xC3t\xC3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<null>");
        String s(c.text);
        String other(s);
        s.RemoveChars(c.set);
        EXPECT_EQ(textOf(s), c.expected);
        EXPECT_EQ(textOf(other), c.text ? c.text : "<null>");
    }
    // When no byte is removed the string keeps its shared block rather than taking a copy.
    String kept("abc");
    String copy(kept);
    kept.RemoveChars("z");
    EXPECT_TRUE(sameBlock(kept, copy)) << "nothing removed: the block stays shared";
}

// Token skips leading delimiters, returns the run up to the next delimiter, and leaves the rest
// starting at that delimiter. Only delimiters or empty text give the shared empty buffer as token
// and a real empty rest. A null or empty delimiter set makes the whole text the token.
TEST(String, Token) {
    struct Case {
        const char *text;
        const char *delimiters;
        const char *token;
        const char *rest;
    };
    const Case cases[] = {
        {"  foo bar", " ", "foo", " bar"},
        {"foo", " ", "foo", ""},
        {"foo bar", " ", "foo", " bar"},
        {"   ", " ", "<null>", ""},
        {"", " ", "<null>", ""},
        {nullptr, " ", "<null>", "<null>"},
        {",;a,b", ",;", "a", ",b"},
        {"abc", nullptr, "abc", ""},
        {"abc", "", "abc", ""},
        {"a\tb", " \t", "a", "\tb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<null>");
        String s(c.text);
        String other(s);
        String token = s.Token(c.delimiters);
        EXPECT_EQ(textOf(token), c.token);
        EXPECT_EQ(textOf(s), c.rest);
        EXPECT_EQ(textOf(other), c.text ? c.text : "<null>");
    }
    // Repeated tokens on "one, two,,three" skip ", " and ",," in turn; after "three" the rest is
    // empty, the next token has length 0 and the loop stops.
    String list("one, two,,three");
    std::vector<std::string> tokens;
    for (;;) {
        String t = list.Token(", ");
        if (t.Length() == 0) break;
        tokens.push_back(textOf(t));
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(textOf(list), "");
}

// Bytes compare unsigned and case-sensitively: 'A' (65) sorts before 'a' (97), and 0xE9 sorts
// after 'a'.
TEST(String, CompareWithText) {
    struct Case {
        const char *left; // null: the shared empty buffer
        const char *right;
        String::CompareResult expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, String::Equal}, {nullptr, "", String::Less},     {nullptr, "a", String::Less},
        {"", nullptr, String::Greater},    {"", "", String::Equal},         {"", "a", String::Less},
        {"a", nullptr, String::Greater},   {"a", "", String::Greater},      {"abc", "abc", String::Equal},
        {"abc", "abd", String::Less},      {"abd", "abc", String::Greater}, {"ab", "abc", String::Less},
        {"abc", "ab", String::Greater},    {"ABC", "abc", String::Less},    {"a", "\xE9", String::Less},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left ? c.left : "<null>") + " vs " + (c.right ? c.right : "<null>"));
        EXPECT_EQ(String(c.left).CompareWith(c.right), c.expected);
    }
}

// Ignoring case folds to lower case: '_' (95) is above 'A' (65) exactly, but below the folded 'a'
// (97). Bytes 0x89 and 0xA9 are not folded, so the UTF-8 É and é stay apart.
TEST(String, CompareStrings) {
    struct Case {
        const char *left; // null: the shared empty buffer
        const char *right;
        String::CompareResult exact;
        String::CompareResult ignoringCase;
    };
    const Case cases[] = {
        {nullptr, nullptr, String::Equal, String::Equal},
        {nullptr, "", String::Less, String::Less},
        {"", nullptr, String::Greater, String::Greater},
        {"", "", String::Equal, String::Equal},
        {"abc", "ABC", String::Greater, String::Equal},
        {"ABC", "abd", String::Less, String::Less},
        {"abd", "ABC", String::Greater, String::Greater},
        {"Path/File", "path/file", String::Less, String::Equal},
        {"_", "A", String::Greater, String::Less}, // '_' lies between the cases
        {"\xC3\x89", "\xC3\xA9", String::Less, String::Less}, // UTF-8 is not case-mapped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left ? c.left : "<null>") + " vs " + (c.right ? c.right : "<null>"));
        String left(c.left), right(c.right);
        EXPECT_EQ(left.CompareWith(right), c.exact);
        EXPECT_EQ(left.CompareWithIgnoreCase(right), c.ignoringCase);
    }
}

// Null equals only null, never "". ASCII letters fold while other bytes must match exactly, so
// "K\xC3\xA9Y" equals "k\xC3\xA9y".
TEST(String, EqualsIgnoreCase) {
    struct Case {
        const char *left; // null: the shared empty buffer
        const char *right;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, true}, {nullptr, "", false},  {"", nullptr, false},   {"", "", true},
        {"Hello", "hELLO", true}, {"Hello", "Help", false}, {"a", nullptr, false},
        {"\xC3\x89", "\xC3\xA9", false}, {"K\xC3\xA9Y", "k\xC3\xA9y", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left ? c.left : "<null>") + " vs " + (c.right ? c.right : "<null>"));
        EXPECT_EQ(String(c.left).EqualsIgnoreCase(c.right), c.expected);
    }
}

// Adding an empty string, shared or own, leaves the block shared. s += s on a shared block and
// alone += alone on an unshared one both read the source before the block changes.
TEST(String, AppendOperator) {
    String s("ab");
    s += String("cd");
    EXPECT_EQ(textOf(s), "abcd");
    String shared(s);
    s += String();
    EXPECT_TRUE(sameBlock(s, shared));
    s += String("");
    EXPECT_TRUE(sameBlock(s, shared));
    s += s;
    EXPECT_EQ(textOf(s), "abcdabcd");
    EXPECT_EQ(textOf(shared), "abcd");
    String alone("xyz");
    alone += alone;
    EXPECT_EQ(textOf(alone), "xyzxyz");
    String e;
    e += String("q");
    EXPECT_EQ(textOf(e), "q");
}

// When the right side is null or empty, + returns the left operand's block itself; an empty left
// operand plus "" stays the shared empty buffer.
TEST(String, PlusOperatorsShareWhenNothingIsAdded) {
    String left("left");
    String a = left + static_cast<const char *>(nullptr);
    EXPECT_TRUE(sameBlock(a, left));
    String b = left + "";
    EXPECT_TRUE(sameBlock(b, left));
    String c = left + String();
    EXPECT_TRUE(sameBlock(c, left));
    String d = left + String("");
    EXPECT_TRUE(sameBlock(d, left));

    String e = left + "+right";
    EXPECT_EQ(textOf(e), "left+right");
    EXPECT_EQ(textOf(left), "left");
    String f = left + String("+more");
    EXPECT_EQ(textOf(f), "left+more");
    EXPECT_EQ(textOf(left), "left");
    String g = left + static_cast<const char *>(left);
    EXPECT_EQ(textOf(g), "leftleft");
    EXPECT_EQ(textOf(left), "left");

    String none;
    String h = none + "abc";
    EXPECT_EQ(textOf(h), "abc");
    EXPECT_TRUE(none.IsSharedEmpty());
    String i = none + "";
    EXPECT_TRUE(i.IsSharedEmpty());
}

// Reserve(0, true) turns the shared empty buffer into a real block of 16. An explicit capacity
// such as 100 is taken exactly, not rounded, and an unshared block already large enough is left
// alone.
TEST(String, Reserve) {
    String s;
    s.Reserve(0, true);
    EXPECT_FALSE(s.IsSharedEmpty()) << "a real block never has capacity 0";
    EXPECT_EQ(s.Capacity(), 16);
    EXPECT_STREQ(static_cast<const char *>(s), "");

    String t("abc");
    t.Reserve(100, true);
    EXPECT_EQ(t.Capacity(), 100);
    EXPECT_EQ(textOf(t), "abc");
    const char *before = t;
    t.Reserve(10, true);
    EXPECT_EQ(static_cast<const char *>(t), before) << "unshared and large enough: nothing happens";
    EXPECT_EQ(t.Capacity(), 100);

    // A shared copy moves to its own block of at least the old capacity and keeps the text;
    // passing false instead gives exactly the requested capacity with length 0, and t is untouched
    // either way.
    String u(t);
    u.Reserve(10, true);
    EXPECT_FALSE(sameBlock(t, u));
    EXPECT_EQ(u.Capacity(), 100) << "a kept copy has at least the old capacity";
    EXPECT_EQ(textOf(u), "abc");

    String v(t);
    v.Reserve(10, false);
    EXPECT_EQ(v.Capacity(), 10);
    EXPECT_EQ(v.Length(), 0);
    EXPECT_EQ(textOf(t), "abc");
}

// Six threads copy, assign, edit and append to one const original; the counts on its block must
// change atomically, and the original's text must be intact at the end.
TEST(String, CopiesAcrossThreads) {
    const String original("the original text, shared by every thread");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                String copy(original);
                String other;
                other = copy;
                if (i % 3 == 0) copy.Addf("-%d-%d", t, i);
                if (i % 5 == 0) other.Del(0, 4);
                String sum = original + "!";
                if (textOf(sum) != "the original text, shared by every thread!") ++failures;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(textOf(original), "the original text, shared by every thread");
}

// Only 'A' to 'Z' and 'a' to 'z' change, by 32; every other byte, including those of 128 and
// above, maps to itself.
TEST(AsciiCase, OnlyAsciiLettersChange) {
    for (int c = 0; c < 256; ++c) {
        const char ch = char(c);
        const char lower = (c >= 'A' && c <= 'Z') ? char(c + 32) : ch;
        const char upper = (c >= 'a' && c <= 'z') ? char(c - 32) : ch;
        EXPECT_EQ(Vok::AsciiToLower(ch), lower) << c;
        EXPECT_EQ(Vok::AsciiToUpper(ch), upper) << c;
    }
    EXPECT_EQ(Vok::AsciiCompareIgnoreCase("abc", "ABC"), 0);
    EXPECT_LT(Vok::AsciiCompareIgnoreCase("abc", "ABD"), 0);
    EXPECT_GT(Vok::AsciiCompareIgnoreCase("abcd", "ABC"), 0);
    // AsciiCompareIgnoreCase gives a strcmp-style sign, and 0xE9 ranks above 'a' because bytes
    // compare as unsigned.
    EXPECT_GT(Vok::AsciiCompareIgnoreCase("\xE9", "a"), 0) << "bytes compare unsigned";
}

// A text made in an arena is an ordinary string: copies share it, an edit
// that needs room moves it to a block of its own, and it outlives the
// arena.
TEST(String, ArenaBlocks) {
    // Assign with an arena gives 10 characters capacity 16, and a copy shares the arena text. The
    // second Assign into inPlace fits in that capacity. After the arena goes, appending 15
    // characters to a exceeds 16 and moves a to its own block, while copy keeps the arena text
    // until its Del.
    Vok::String a, copy;
    {
        Vok::AllocArena arena;
        a.Assign("steam loco", 10, arena);
        EXPECT_EQ(a.Capacity(), 16);
        copy = a;
        EXPECT_EQ(static_cast<const char *>(copy), static_cast<const char *>(a));
        Vok::String inPlace;
        inPlace.Assign("abc", 3, arena);
        inPlace.Assign("abcd", 4, arena);
        EXPECT_STREQ(inPlace, "abcd");
    }
    EXPECT_STREQ(a, "steam loco");
    a += " and its tender";
    EXPECT_STREQ(a, "steam loco and its tender");
    EXPECT_STREQ(copy, "steam loco");
    copy.Del(0, 6);
    EXPECT_STREQ(copy, "loco");
}
