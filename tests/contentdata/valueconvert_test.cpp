/*
 * Exercises the tag value conversions: the IsNumericText grammar, the ACSConverterList chain of
 * per-type converters, the text that FormatTagFloat writes for floats, and SetValueFrom, which
 * fills one chunk's value from another chunk in the target's own type. Small helpers build value
 * cores and expected byte strings, so each case compares the bytes a conversion leaves in its
 * output handle. The type codes in the cases follow the table's own comments: 4 text, 6 ints, 3
 * floats, 7 KUID, 2 raw, 1 container and 0 none. The table's two-step cases pass through text.
 */
#include "contentdata/TagContainer.h"
#include "contentdata/ValueConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the bytes of b in a new value core of the same size.
ACSRawDataRef Core(const Bytes &b) { return ACSRawDataCore::Copy(b.data(), uint32_t(b.size())); }
// The text with its NUL, as a string value holds it.
ACSRawDataRef Text(const char *t) { return ACSRawDataCore::Copy(t, uint32_t(std::strlen(t) + 1)); }
// A null handle reads as no bytes, so the has flag in Result is what tells "no value" apart from
// an empty value.
Bytes BytesOf(const ACSRawDataRef &r) { return r ? Bytes(r->Data(), r->Data() + r->Size()) : Bytes(); }
// Includes the terminating NUL, matching what Text stores, so expected text outputs compare byte
// for byte.
Bytes TextBytes(const char *t) { return Bytes(t, t + std::strlen(t) + 1); }
// Lays out each int in the 4-byte stored form that TagBytes::StoreU32 writes, one after another,
// as an int list value holds them.
Bytes IntBytes(std::initializer_list<int32_t> values) {
    Bytes b;
    for (int32_t v : values) {
        uint8_t w[4];
        TagBytes::StoreU32(w, uint32_t(v));
        b.insert(b.end(), w, w + 4);
    }
    return b;
}
// Uses the same layout for floats, 4 bytes each, through TagBytes::StoreFloat.
Bytes FloatBytes(std::initializer_list<float> values) {
    Bytes b;
    for (float v : values) {
        uint8_t w[4];
        TagBytes::StoreFloat(w, v);
        b.insert(b.end(), w, w + 4);
    }
    return b;
}
// A KUID value is the 8 bytes that KUID::PackBytes writes.
Bytes KUIDBytes(const KUID &k) {
    uint8_t w[8];
    KUID::PackBytes(k, w);
    return Bytes(w, w + 8);
}

// Converts and tells whether a value came out.
struct Result {
    bool has;
    Bytes bytes;
};
// Runs one conversion through the whole list and reports whether out ended up holding a value,
// along with its bytes.
Result ConvertValue(int32_t from, const ACSRawDataRef &in, int32_t to) {
    // If Convert left out untouched on failure, a failed case would report a value holding these
    // five bytes instead of no value.
    ACSRawDataRef out = ACSRawDataCore::Copy("stale", 5); // must be replaced
    ACSConverterList::Convert(from, in, to, out);
    return {bool(out), BytesOf(out)};
}

// Takes the returned length rather than scanning for a NUL, so the count is checked as well.
std::string Format(float f) {
    char buffer[64];
    const size_t n = FormatTagFloat(f, buffer, sizeof buffer);
    return std::string(buffer, n);
}

// --- IsNumericText ---

TEST(IsNumericText, Table) {
    // Per the cases, a numeric text has an optional leading minus and digits with at most one dot,
    // and a lone dot still counts. An exponent may appear only after a dot, as lower-case e with
    // an explicit sign and digits. Trailing blanks and tabs are allowed, but leading ones are not.
    struct Case {
        const char *text;
        bool numeric;
    } cases[] = {
        {"0", true},          {"123", true},        {"-7", true},        {"3.99", true},
        {"-0.5", true},       {".", true},          {"5.", true},        {".5", true},
        {"-.5", true},        {"1.5e+3", true},     {"1.5e-3", true},    {"1.e+3", true},
        {"12  ", true},       {"12\t", true},       {"1.5e+3 ", true},   {"", false},
        {"-", false},         {"- ", false},        {"  ", false},       {" 12", false},
        {"1 2", false},       {"12a", false},       {"1.2.3", false},    {"1.5e3", false},
        {"1e+3", false},      {"1.5E+3", false},    {"1.5e+", false},    {"1.5e", false},
        {"1.5e+3e+3", false}, {"+5", false},        {"--5", false},      {"5-", false},
        {"1,2", false},       {"0x10", false},      {"1.5e+-3", false},  {"1.5e++3", false},
        {"1.5e+3.", false},   {"\t12", false},      {"12 \t ", true},    {"1.5e+ ", false},
    };
    // Quoting the text in the failure message makes trailing blanks visible.
    for (const Case &c : cases) EXPECT_EQ(IsNumericText(c.text), c.numeric) << "'" << c.text << "'";
    // A null pointer is never numeric, with or without a length.
    EXPECT_FALSE(IsNumericText(nullptr));
    EXPECT_FALSE(IsNumericText(nullptr, 5));
    // Bounded by the length and by a NUL.
    EXPECT_TRUE(IsNumericText("12abc", 2));
    EXPECT_FALSE(IsNumericText("12abc", 3));
    // An embedded NUL ends the text before the length does, so the letters after it are never
    // seen.
    EXPECT_TRUE(IsNumericText("12\0abc", 6));
    // A length of zero leaves empty text, which is not numeric.
    EXPECT_FALSE(IsNumericText("12", 0));
}

// --- The list ---

TEST(ACSConverterList, BuiltinsInListOrder) {
    // There is one shared list, and walking it from First through Next gives the order in which a
    // conversion searches it.
    ACSConverterList &list = ACSConverterList::Instance();
    std::vector<std::pair<int32_t, int32_t>> order;
    // Records each converter as a (from, to) pair of type codes.
    for (ACSConverter *c = list.First(); c; c = c->Next()) order.emplace_back(c->FromType(), c->ToType());
    // Made in the order text->int, text->float, text->KUID, int->text,
    // float->text, KUID->text, each at the front.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{7, 4}, {3, 4}, {6, 4}, {4, 7}, {4, 3}, {4, 6}};
    EXPECT_EQ(order, expected);
    // Last is the text to KUID converter, which was made first, and both ends of the list have
    // null links.
    EXPECT_EQ(list.Last()->FromType(), 4);
    EXPECT_EQ(list.Last()->ToType(), 6);
    EXPECT_EQ(list.Last()->Next(), nullptr);
    EXPECT_EQ(list.First()->Previous(), nullptr);
}

// For every type tested, including none and the unknown code 99, a same-type conversion hands back
// the very object it was given.
TEST(ACSConverterList, SameTypeSharesTheValueObject) {
    for (int32_t type : {0, 1, 2, 3, 4, 6, 7, 99}) {
        ACSRawDataRef in = Core({1, 2, 3, 4});
        ACSRawDataRef out;
        ACSConverterList::Convert(type, in, type, out);
        EXPECT_EQ(out.Get(), in.Get()) << type;
    }
    // Also when in and out are the same handle.
    ACSRawDataRef both = Core({1, 2, 3, 4});
    ACSRawDataCore *before = both.Get();
    // Converting to the same type through one handle must not drop the value that handle already
    // holds.
    ACSConverterList::Convert(4, both, 4, both);
    EXPECT_EQ(both.Get(), before);
    ACSConverterList::Convert(6, both, 4, both); // "in" is read before "out" changes
    // The bytes 1, 2, 3, 4 read as one int, low byte first, are 0x04030201, which is 67305985.
    EXPECT_EQ(BytesOf(both), TextBytes("67305985"));
}

// Each row names a conversion, gives its input, and states whether a value should come out and
// with which bytes.
TEST(ACSConverterList, ConversionTable) {
    struct Case {
        const char *what;
        int32_t from;
        Bytes in;
        int32_t to;
        bool has;
        Bytes out;
    };
    // From the rows: text to int drops the fraction and stops at the exponent, so "3.99" gives 3
    // and "1.5e+3" gives 1. It needs a digit before the dot, so "." and ".5" fail even though
    // IsNumericText accepts them. Out-of-range values saturate at INT32_MAX or INT32_MIN, and the
    // text need not carry its NUL. Text to float rejects "1.5e3", gives infinity on overflow and
    // gives a zero of the same sign on underflow.
    const Case cases[] = {
        // Type 0 on either side, containers and raw bytes: nothing.
        {"none to int", 0, IntBytes({5}), 6, false, {}},
        {"int to none", 6, IntBytes({5}), 0, false, {}},
        {"raw to int", 2, IntBytes({5}), 6, false, {}},
        {"raw to string", 2, TextBytes("5"), 4, false, {}},
        {"int to raw", 6, IntBytes({5}), 2, false, {}},
        {"container to string", 1, {}, 4, false, {}},
        {"string to container", 4, TextBytes("5"), 1, false, {}},
        {"unknown type", 9, TextBytes("5"), 4, false, {}},
        // Text to int.
        {"text 3.99 to int", 4, TextBytes("3.99"), 6, true, IntBytes({3})},
        {"text -7 to int", 4, TextBytes("-7"), 6, true, IntBytes({-7})},
        {"text blanks to int", 4, TextBytes("   "), 6, false, {}},
        {"text minus to int", 4, TextBytes("-"), 6, false, {}},
        {"empty text to int", 4, TextBytes(""), 6, false, {}},
        {"no value to int", 4, {}, 6, false, {}},
        {"digits and letters to int", 4, TextBytes("12abc"), 6, false, {}},
        {"exponent text to int", 4, TextBytes("1.5e+3"), 6, true, IntBytes({1})},
        {"lone dot to int", 4, TextBytes("."), 6, false, {}},
        {"dot five to int", 4, TextBytes(".5"), 6, false, {}},
        {"huge text to int", 4, TextBytes("99999999999"), 6, true, IntBytes({INT32_MAX})},
        {"very negative text to int", 4, TextBytes("-99999999999"), 6, true, IntBytes({INT32_MIN})},
        {"text without NUL to int", 4, Bytes{'4', '2'}, 6, true, IntBytes({42})},
        {"text with trailing blank to int", 4, TextBytes("12 "), 6, true, IntBytes({12})},
        // Text to float.
        {"text 1.5e+3 to float", 4, TextBytes("1.5e+3"), 3, true, FloatBytes({1500.0f})},
        {"text 1.5e3 to float", 4, TextBytes("1.5e3"), 3, false, {}},
        {"text -0.5 to float", 4, TextBytes("-0.5"), 3, true, FloatBytes({-0.5f})},
        {"text 12 to float", 4, TextBytes("12"), 3, true, FloatBytes({12.0f})},
        {"text 5. to float", 4, TextBytes("5."), 3, true, FloatBytes({5.0f})},
        {"lone dot to float", 4, TextBytes("."), 3, false, {}},
        {"huge to float", 4, TextBytes("1.0e+40"), 3, true, FloatBytes({std::numeric_limits<float>::infinity()})},
        {"huge negative to float", 4, TextBytes("-1.0e+400"), 3, true,
         FloatBytes({-std::numeric_limits<float>::infinity()})},
        {"tiny to float", 4, TextBytes("1.0e-50"), 3, true, FloatBytes({0.0f})},
        {"tiny negative to float", 4, TextBytes("-1.0e-500"), 3, true, FloatBytes({-0.0f})},
        {"list text to float", 4, TextBytes("1,2"), 3, false, {}},
        // Text to KUID: always a value.
        {"kuid text", 4, TextBytes("<kuid:5:100>"), 7, true, KUIDBytes({5, 100, 0})},
        {"lenient kuid text", 4, TextBytes("5:100"), 7, true, KUIDBytes({5, 100, 0})},
        {"no kuid text", 4, TextBytes("hello"), 7, true, KUIDBytes({})},
        {"no text to kuid", 4, {}, 7, true, KUIDBytes({})},
        // Int list to text.
        {"ints to text", 6, IntBytes({1, 2, 3}), 4, true, TextBytes("1,2,3")},
        {"one int to text", 6, IntBytes({-42}), 4, true, TextBytes("-42")},
        {"extreme ints to text", 6, IntBytes({INT32_MIN, INT32_MAX}), 4, true, TextBytes("-2147483648,2147483647")},
        {"int plus spare bytes", 6, Bytes{7, 0, 0, 0, 1, 2}, 4, true, TextBytes("7")},
        {"three bytes to text", 6, Bytes{1, 2, 3}, 4, false, {}},
        {"no ints to text", 6, {}, 4, false, {}},
        // Float list to text.
        {"half to text", 3, FloatBytes({0.5f}), 4, true, TextBytes("0.5")},
        {"floats to text", 3, FloatBytes({1.5f, 2.0f, -3.25f}), 4, true, TextBytes("1.5,2,-3.25")},
        {"three bytes float", 3, Bytes{1, 2, 3}, 4, false, {}},
        // KUID to text.
        {"kuid to text", 7, KUIDBytes({5, 100, 3}), 4, true, TextBytes("<kuid2:5:100:3>")},
        {"short kuid to text", 7, KUIDBytes({-3, 7, 127}), 4, true, TextBytes("<kuid:-3:7>")},
        {"null kuid to text", 7, KUIDBytes({}), 4, true, TextBytes("<NULL>")},
        {"seven bytes kuid", 7, Bytes{1, 2, 3, 4, 5, 6, 7}, 4, false, {}},
        // Two steps through text.
        {"int to float", 6, IntBytes({5}), 3, true, FloatBytes({5.0f})},
        {"ints to float", 6, IntBytes({5, 6}), 3, false, {}},
        {"float 3.7 to int", 3, FloatBytes({3.7f}), 6, true, IntBytes({3})},
        {"float 1e20 to int", 3, FloatBytes({1e20f}), 6, true, IntBytes({1})},
        {"int to kuid", 6, IntBytes({1234}), 7, true, KUIDBytes({-1, 1234, 127})},
        {"kuid to int", 7, KUIDBytes({5, 100, 0}), 6, false, {}},
        {"kuid to float", 7, KUIDBytes({5, 100, 0}), 3, false, {}},
        {"float to kuid", 3, FloatBytes({2.0f}), 7, true, KUIDBytes({-1, 2, 127})},
    };
    // More from the rows: text to KUID always gives a value, the null KUID when nothing parses.
    // Int and float lists need at least one whole 4-byte item and join items with commas, and int
    // lists ignore spare bytes. Two ints become "5,6", which is no float; 1e20 becomes "1.0e+20"
    // and then the int 1; and 1234 read as a KUID gives {-1, 1234, 127}.
    for (const Case &c : cases) {
        // An empty input vector stands for no value at all, a null handle, rather than a core of
        // size zero.
        const Result r = ConvertValue(c.from, c.in.empty() ? ACSRawDataRef() : Core(c.in), c.to);
        EXPECT_EQ(r.has, c.has) << c.what;
        EXPECT_EQ(r.bytes, c.out) << c.what;
    }
}

// A converted value is a fresh core that is owned, distinct from the input and held only by out.
TEST(ACSConverterList, ProducedValuesAreNewOwnedCores) {
    ACSRawDataRef in = Text("12");
    ACSRawDataRef out;
    ACSConverterList::Convert(4, in, 6, out);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Owned());
    EXPECT_NE(out.Get(), in.Get());
    EXPECT_EQ(out->ReferenceCount(), 1);
}

// A converter made later goes to the front of the list and wins.
class RawToText : public ACSConverter {
public:
    // Constructing a converter puts it at the front of the shared list, as the test checks right
    // after; it is gone from the list once it is destroyed.
    RawToText() : ACSConverter(ACS_TYPE_RAW, ACS_TYPE_STRING) {}
    // Ignores its input and always produces the text "raw" with its NUL.
    void Convert(const ACSRawDataRef &, ACSRawDataRef &out) override { out = Text("raw"); }
};

TEST(ACSConverterList, RegistrationAndRemoval) {
    // With only the built-in converters, raw bytes have no route to text.
    EXPECT_FALSE(ConvertValue(2, Core({1}), 4).has);
    {
        RawToText converter;
        EXPECT_EQ(ACSConverterList::Instance().First(), &converter);
        EXPECT_EQ(ConvertValue(2, Core({1}), 4).bytes, TextBytes("raw"));
        // And chains: raw -> text -> KUID.
        EXPECT_EQ(ConvertValue(2, Core({1}), 7).bytes, KUIDBytes({}));
    }
    // Once converter has left its scope, the front is again the built-in KUID to text converter,
    // and raw to text fails once more.
    EXPECT_NE(ACSConverterList::Instance().First(), nullptr);
    EXPECT_EQ(ACSConverterList::Instance().First()->FromType(), 7);
    EXPECT_FALSE(ConvertValue(2, Core({1}), 4).has);
    // The base converter does nothing: out keeps what it had.
    ACSConverter plain(50, 51);
    ACSRawDataRef out = Text("kept");
    plain.Convert(Text("x"), out);
    EXPECT_EQ(BytesOf(out), TextBytes("kept"));
    // Through the list, out is replaced by "no value".
    EXPECT_FALSE(ConvertValue(50, Text("x"), 51).has);
}

// --- The text form of floats ---

TEST(FormatTagFloat, DocumentedFormWhereExact) {
    // Values with a short decimal form print in it, with no trailing zeros, no dot for whole
    // numbers, and the sign kept on negative zero.
    struct Case {
        float value;
        const char *text;
    } cases[] = {
        {0.5f, "0.5"},     {2.0f, "2"},      {0.0f, "0"},          {-0.0f, "-0"},       {1.5f, "1.5"},
        {-3.25f, "-3.25"}, {0.1f, "0.1"},    {100000.0f, "100000"}, {1e-4f, "0.0001"}, {123456.0f, "123456"},
        {1.3f, "1.3"},     {2.9f, "2.9"},    {3.1f, "3.1"},
    };
    for (const Case &c : cases) EXPECT_EQ(Format(c.value), c.text);
}

// Otherwise enough digits are written to read back the same float. Very large or very small
// magnitudes switch to an exponent with at least one digit after the dot and a signed two-digit
// exponent, as in "1.0e+20" and "1.5e-07". Subnormals get fewer digits, as in "1.4013e-45".
TEST(FormatTagFloat, ExactAndReadableWhereTheShortFormIsNot) {
    struct Case {
        float value;
        const char *text;
    } cases[] = {
        {3.14159274f, "3.1415927"},
        {1234567.0f, "1234567"},
        {16777216.0f, "16777216"},
        {1e20f, "1.0e+20"},
        {1e-5f, "1.0e-05"},
        {1.5e-7f, "1.5e-07"},
        {-2.5e+30f, "-2.5e+30"},
        {0.333333343f, "0.33333334"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        {1e-44f, "9.80909e-45"},
    };
    for (const Case &c : cases) EXPECT_EQ(Format(c.value), c.text);
}

// The text is cut to fit along with its NUL: a 4-byte buffer holds "3.1" and the call returns 3, a
// 1-byte buffer gets only the NUL and returns 0, and a null buffer returns 0.
TEST(FormatTagFloat, CutToTheBuffer) {
    char buffer[4];
    EXPECT_EQ(FormatTagFloat(3.14159274f, buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "3.1");
    char one[1] = {'x'};
    EXPECT_EQ(FormatTagFloat(1.0f, one, 1), 0u);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(FormatTagFloat(1.0f, nullptr, 10), 0u);
}

TEST(FormatTagFloat, EveryFloatTextReadsBackAsTheSameFloat) {
    // Float to text to float through the converters, over a spread of bit
    // patterns: every finite value comes back bit for bit.
    uint32_t checked = 0;
    // The step 65537 * 3 = 196611 advances both 16-bit halves of the pattern and visits about 2^32
    // / 196611 ≈ 21845 patterns. Dropping the infinities and NaNs, whose exponent bits are all
    // set, still leaves enough to pass the 20000 bound at the end.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 65537 * 3) {
        float f;
        // The counter is 64 bits wide so that it can pass 0xFFFFFFFF and end the loop; only its
        // low 32 bits become the float.
        const auto b32 = uint32_t(bits);
        // memcpy reinterprets the bits as a float without the aliasing problems of a pointer cast.
        std::memcpy(&f, &b32, 4);
        if (!std::isfinite(f)) continue;
        const Result text = ConvertValue(3, Core(FloatBytes({f})), 4);
        ASSERT_TRUE(text.has);
        const Result back = ConvertValue(4, Core(text.bytes), 3);
        // The failure message shows the text that did not read back.
        ASSERT_TRUE(back.has) << reinterpret_cast<const char *>(text.bytes.data());
        ASSERT_EQ(back.bytes, FloatBytes({f})) << reinterpret_cast<const char *>(text.bytes.data());
        ++checked;
    }
    EXPECT_GT(checked, 20000u);
}

// Infinities and NaN use lower-case spellings, and the NaN has no sign.
TEST(FormatTagFloat, NonFiniteValues) {
    EXPECT_EQ(Format(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(Format(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(Format(std::numeric_limits<float>::quiet_NaN()), "nan");
}

// --- SetValueFrom ---

TEST(SetValueFrom, ConvertsToTheTargetsType) {
    // The target's type decides the result, so a string source becomes a 4-byte int value, 42.
    ACSChunkRef target = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_INTS, Core(IntBytes({1}))));
    ACSChunkRef source = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, Text("42")));
    SetValueFrom(target, source);
    EXPECT_EQ(target->Type(), ACS_TYPE_INTS);
    ASSERT_EQ(target->DataSize(), 4u);
    EXPECT_EQ(int32_t(TagBytes::LoadU32(target->Data())), 42);

    // Nothing converts: the target keeps its type with no value.
    ACSChunkRef words = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, Text("words")));
    // A failed conversion clears the target's value entirely, leaving a null data pointer rather
    // than keeping the old 42.
    SetValueFrom(target, words);
    EXPECT_EQ(target->Type(), ACS_TYPE_INTS);
    EXPECT_EQ(target->DataSize(), 0u);
    EXPECT_EQ(target->Data(), nullptr);

    // An empty source, and an empty target.
    SetValueFrom(target, ACSChunkRef());
    EXPECT_EQ(target->DataSize(), 0u);
    SetValueFrom(ACSChunkRef(), source);
}

// When the types match, the target takes the source's own value core rather than a converted one.
TEST(SetValueFrom, SameTypeSharesAndKeepsTheSourceValueAlive) {
    ACSChunkRef target = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, {}));
    ACSRawDataRef value = Text("shared");
    ACSRawDataCore *core = value.Get();
    ACSChunkRef source = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, std::move(value)));
    SetValueFrom(target, source);
    EXPECT_EQ(target->BorrowValue().Get(), core);
    source.Reset(); // the source goes; the value stays with the target
    // Reading the text after the source is gone shows that the target holds its own reference to
    // the core.
    EXPECT_STREQ(static_cast<const char *>(target->Data()), "shared");
}

TEST(SetValueFrom, FromAChunkWithoutACoreKeepsTheChunk) {
    // A chunk kind that serves its bytes itself: the borrowed view keeps
    // the chunk alive.
    struct Static : ACSChunk {
        char bytes[8] = "static";
        const void *Data() override { return bytes; }
        // Seven bytes: "static" plus its NUL.
        uint32_t DataSize() override { return 7; }
        int32_t Type() override { return ACS_TYPE_STRING; }
    };
    ACSChunkRef source = ACSChunkRef::Adopt(new Static);
    ACSChunkRef target = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, {}));
    SetValueFrom(target, source);
    // One reference belongs to the test's handle and the other to the target's borrowed view of
    // the bytes.
    EXPECT_EQ(source->ReferenceCount(), 2);
    source.Reset();
    EXPECT_STREQ(static_cast<const char *>(target->Data()), "static");
}

} // namespace
