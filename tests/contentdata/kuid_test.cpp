/*
 * Tests the KUID value type: its NULL value, its valid ranges, its unsigned field-by-field
 * ordering, its packing into two 32-bit words and eight little-endian bytes, its four text forms,
 * and a strict and a lenient parser. KUIDList is tested as a ring of fixed-size blocks, including
 * its lookup index on long lists, copying, moving and Find returning the first entry. The last
 * group writes a list to a tag container, reads one back with duplicates and NULL skipped, and
 * collects KUIDs from a container tree depth first up to kMaxTagDepth. Each test builds its own
 * values; only the constant kNull is shared.
 */
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A default-constructed KUID is the NULL KUID, as DefaultIsNull checks.
const KUID kNull;

// A null node prints as "<null node>" so that it stands apart from any real text in failure
// messages; the String overload maps null to "".
std::string Str(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string("<null node>");
}
std::string Str(const Vok::String &s) {
    const char *t = s;
    return t ? std::string(t) : std::string();
}

// --- Value, validity, ordering ---

TEST(KUID, DefaultIsNull) {
    KUID k;
    EXPECT_EQ(k.userId, -1);
    EXPECT_EQ(k.contentId, -1);
    EXPECT_EQ(k.version, 127);
    EXPECT_TRUE(k.IsNull());
    EXPECT_EQ(k, KUID::Null());
    // Null needs all three default values: version 0 with both ids at -1 is an ordinary KUID.
    EXPECT_FALSE(KUID(-1, -1, 0).IsNull());
    EXPECT_NE(KUID(1, 2, 3), KUID(1, 2, 4));
}

TEST(KUID, Validity) {
    // The user id must lie in -33554432..33554431 and the version in 0..127. A negative user id is
    // valid only with version 127, so -3 with version 0 or 126 fails. The content id is not
    // restricted in any row.
    struct Case {
        KUID k;
        bool valid;
    } cases[] = {
        {{0, 0, 0}, true},
        {{33554431, 5, 0}, true},
        {{33554432, 5, 0}, false},
        {{33554431, 5, 127}, true},
        {{-1, 5, 127}, true},
        {{-33554432, 5, 127}, true},
        {{-33554433, 5, 127}, false},
        {{-3, 7, 0}, false},
        {{-3, 7, 126}, false},
        {{5, 7, 128}, false},
        {{5, 7, -1}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.k.IsValid(), c.valid) << c.k.userId << " " << c.k.contentId << " " << c.k.version;
}

TEST(KUID, OrderingIsUnsignedFieldByField) {
    // userId is compared first, then contentId, then version, each as unsigned, so a larger later
    // field cannot outweigh an earlier one.
    EXPECT_TRUE(KUID(1, 100, 0) < KUID(2, 0, 0));
    EXPECT_TRUE(KUID(1, 1, 5) < KUID(1, 2, 0));
    EXPECT_TRUE(KUID(1, 1, 0) < KUID(1, 1, 1));
    // Negative ids compare as unsigned: after every positive one.
    EXPECT_TRUE(KUID(33554431, 0, 0) < KUID(-1, 0, 127));
    EXPECT_TRUE(KUID(1, 5, 0) < KUID(1, -5, 0));
    // The order is strict: equal KUIDs are not less than each other.
    EXPECT_FALSE(KUID(1, 1, 1) < KUID(1, 1, 1));
}

// --- Packed form ---

TEST(KUID, PackUnpackBoundaries) {
    // word1 holds the content id's bits unchanged. word0 holds the version in its top 7 bits and
    // the low 25 bits of the user id below them. For (5, 100, 3): 3 << 25 is 0x06000000, plus 5
    // gives 0x06000005. For (-1, 7, 127): 0xFE000000 OR 0x01FFFFFF gives 0xFFFFFFFF.
    struct Case {
        KUID k;
        uint32_t word0;
        uint32_t word1;
    } cases[] = {
        {{-1, 7, 127}, 0xFFFFFFFFu, 7u},
        {{0, 0, 0}, 0x00000000u, 0u},
        {{5, 100, 3}, 0x06000005u, 100u},
        {{33554431, 1, 0}, 0x01FFFFFFu, 1u},
        {{16777215, 1, 0}, 0x00FFFFFFu, 1u},
        {{16777216, 1, 0}, 0x01000000u, 1u},
        {{16777216, 1, 126}, 0xFD000000u, 1u},
        {{-16777216, -1, 127}, 0xFF000000u, 0xFFFFFFFFu}, // lowest user id 25 bits hold
        {{-16777215, 2, 127}, 0xFF000001u, 2u},
        {{12, INT32_MIN, 127}, 0xFE00000Cu, 0x80000000u},
        {{0, INT32_MAX, 1}, 0x02000000u, 0x7FFFFFFFu},
    };
    for (const Case &c : cases) {
        const KUID::Packed p = KUID::Pack(c.k);
        EXPECT_EQ(p.word0, c.word0) << c.k.userId << ":" << c.k.contentId << ":" << c.k.version;
        EXPECT_EQ(p.word1, c.word1);
        // Every row, including the negative user ids, unpacks back to the KUID it came from.
        EXPECT_EQ(KUID::Unpack(p.word0, p.word1), c.k) << c.k.userId;
    }
}

TEST(KUID, UnpackSignExtendsOnlyWithVersion127) {
    // Bit 24 set with version 127: the negative user id.
    EXPECT_EQ(KUID::Unpack(0xFF000001u, 9), KUID(-16777215, 9, 127));
    // A positive user id of 25 bits with version 127 is indistinguishable
    // from a negative one and comes back negative.
    EXPECT_EQ(KUID::Unpack(KUID::Pack(KUID(20000000, 1, 127)).word0, 1), KUID(20000000 - 33554432, 1, 127));
    // User ids below -16777216 are valid KUIDs but do not fit 25 bits: the
    // packed form keeps only the low bits.
    EXPECT_EQ(KUID::Pack(KUID(-33554432, 1, 127)).word0, 0xFE000000u);
    // -33554432 leaves all of its low 25 bits zero, so only the version survives and the user id
    // comes back as 0.
    EXPECT_EQ(KUID::Unpack(0xFE000000u, 1), KUID(0, 1, 127));
    // Any other version keeps all 25 bits.
    EXPECT_EQ(KUID::Unpack(0x01FFFFFFu, 1), KUID(33554431, 1, 0));
}

TEST(KUID, PackBytesIsLittleEndianWord0ThenWord1) {
    uint8_t bytes[8];
    KUID::PackBytes(KUID(5, 100, 3), bytes);
    // word0 0x06000005 gives the bytes 05 00 00 06, and word1 100 (0x64) gives 64 00 00 00.
    const uint8_t expected[8] = {0x05, 0x00, 0x00, 0x06, 0x64, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), std::vector<uint8_t>(expected, expected + 8));
    EXPECT_EQ(KUID::UnpackBytes(expected), KUID(5, 100, 3));
    const uint8_t nullBytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Eight 0xFF bytes give version 127 with user id and content id -1, which is the NULL KUID.
    EXPECT_TRUE(KUID::UnpackBytes(nullBytes).IsNull());
}

// --- Text forms ---

TEST(KUID, TextForms) {
    // Version 0, and version 127 with a negative user id, use the short "kuid" form with two
    // numbers. Any other version, including 127 with a non-negative user id, uses "kuid2" with
    // three. The NULL KUID has its own text in each form, while (-1, -1, 0) is not null and prints
    // normally.
    struct Case {
        KUID k;
        const char *tag;
        const char *html;
        const char *log;
        const char *colon;
    } cases[] = {
        {{5, 100, 0}, "<kuid:5:100>", "&#60;kuid:5:100&#62;", "kuid 5 100", "5:100"},
        {{5, 100, 3}, "<kuid2:5:100:3>", "&#60;kuid2:5:100:3&#62;", "kuid2 5 100 3", "5:100:3"},
        {{-3, 7, 127}, "<kuid:-3:7>", "&#60;kuid:-3:7&#62;", "kuid -3 7", "-3:7"},
        {{5, 100, 127}, "<kuid2:5:100:127>", "&#60;kuid2:5:100:127&#62;", "kuid2 5 100 127", "5:100:127"},
        {{-3, 7, 0}, "<kuid2:-3:7:0>", "&#60;kuid2:-3:7:0&#62;", "kuid2 -3 7 0", "-3:7:0"},
        {{0, -5, 0}, "<kuid:0:-5>", "&#60;kuid:0:-5&#62;", "kuid 0 -5", "0:-5"},
        {{}, "<NULL>", "&#60;NULL KUID&#62;", "NULLKUID", "NULLKUID"},
        {{-1, -1, 0}, "<kuid2:-1:-1:0>", "&#60;kuid2:-1:-1:0&#62;", "kuid2 -1 -1 0", "-1:-1:0"},
        {{INT32_MIN, INT32_MIN, 5}, "<kuid2:-2147483648:-2147483648:5>", "&#60;kuid2:-2147483648:-2147483648:5&#62;",
         "kuid2 -2147483648 -2147483648 5", "-2147483648:-2147483648:5"},
        {{INT32_MAX, INT32_MAX, 0}, "<kuid:2147483647:2147483647>", "&#60;kuid:2147483647:2147483647&#62;",
         "kuid 2147483647 2147483647", "2147483647:2147483647"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Str(c.k.ToTagText()), c.tag);
        // The INT32_MIN row is the longest text, so kTagTextRoom must hold it plus its terminator.
        char text[KUID::kTagTextRoom];
        // FormatTagText returns the length without the terminator and writes a NUL at text[n],
        // which the next two checks confirm.
        const size_t n = c.k.FormatTagText(text);
        EXPECT_EQ(std::string(text, n), c.tag);
        EXPECT_EQ(text[n], 0);
        EXPECT_EQ(Str(c.k.ToHtmlText()), c.html);
        EXPECT_EQ(Str(c.k.ToLogText()), c.log);
        EXPECT_EQ(Str(c.k.ToColonText(':')), c.colon);
    }
    // The argument is the separator, and version 0 is left out as in the other forms.
    EXPECT_EQ(Str(KUID(5, 100, 3).ToColonText('_')), "5_100_3");
    EXPECT_EQ(Str(KUID(5, 100, 0).ToColonText(' ')), "5 100");
    // The tag text is a pooled string: equal texts are the same node.
    EXPECT_EQ(KUID(5, 100, 0).ToTagText(), Vok::PString("<kuid:5:100>"));
}

// --- Parser ---

struct ParseCase {
    // The KUID each parser is expected to give; the NULL KUID means the text was rejected.
    const char *text;
    KUID strict;
    KUID lenient;
};

TEST(KUID, ParseTable) {
    // The "kuid" prefix is matched without regard to case, and in tag forms anything after '>' is
    // ignored. Strict parsing rejects a missing '>', a missing number, or a '-' anywhere but
    // before the user id. Lenient parsing keeps what it read: a missing content id stays -1, and
    // the version stays 0 for "kuid" and 127 for "kuid2". Both reject out-of-range values,
    // negative user ids in kuid2, and text beyond int32. A bare number is read leniently as a
    // content id with user id -1 and version 127.
    const ParseCase cases[] = {
        // Null and empty.
        {"<NULL>", kNull, kNull},
        {"<null>", kNull, kNull},
        {"<NULL>junk", kNull, kNull},
        {"", kNull, kNull},
        // The kuid tag form.
        {"<kuid:5:100>", {5, 100, 0}, {5, 100, 0}},
        {"<KUID:5:100>", {5, 100, 0}, {5, 100, 0}},
        {"<KuId:5:100>", {5, 100, 0}, {5, 100, 0}},
        {"<kuid:-5:100>", {-5, 100, 127}, {-5, 100, 127}},
        {"<kuid:-3:7>", {-3, 7, 127}, {-3, 7, 127}},
        {"<kuid:5:100>trailing", {5, 100, 0}, {5, 100, 0}},
        {"<kuid:5:100", kNull, {5, 100, 0}},    // no closing '>'
        {"<kuid:5:-100>", kNull, {5, -100, 0}}, // '-' only before the user id when strict
        {"<kuid:5>", kNull, {5, -1, 0}},        // the second number is not supplied
        {"<kuid:x:5>", kNull, kNull},
        {"<kuid: 5:100>", kNull, {5, 100, 0}}, // "%d" skips white space
        {"<kuid:33554431:1>", {33554431, 1, 0}, {33554431, 1, 0}},
        {"<kuid:33554432:1>", kNull, kNull},
        {"<kuid:-33554432:1>", {-33554432, 1, 127}, {-33554432, 1, 127}},
        {"<kuid:-33554433:1>", kNull, kNull},
        {"<kuid:5:2147483647>", {5, 2147483647, 0}, {5, 2147483647, 0}},
        {"<kuid:5:2147483648>", kNull, kNull}, // beyond int32
        {"<kuid:5:-2147483648>", kNull, {5, INT32_MIN, 0}},
        // The kuid2 tag form.
        {"<kuid2:5:100:3>", {5, 100, 3}, {5, 100, 3}},
        {"<KUID2:5:100:3>", {5, 100, 3}, {5, 100, 3}},
        {"<kuid2:5:100:0>", {5, 100, 0}, {5, 100, 0}},
        {"<kuid2:5:100:127>", {5, 100, 127}, {5, 100, 127}},
        {"<kuid2:-5:100:127>", kNull, kNull}, // negative user id
        {"<kuid2:5:100:128>", kNull, kNull},
        {"<kuid2:33554432:100:1>", kNull, kNull},
        {"<kuid2:33554431:100:1>", {33554431, 100, 1}, {33554431, 100, 1}},
        {"<kuid2:5:-100:3>", kNull, {5, -100, 3}},
        {"<kuid2:5:100:-3>", kNull, kNull}, // version out of range
        {"<kuid2:5:100:3", kNull, {5, 100, 3}},
        {"<kuid2:5:100>", kNull, {5, 100, 127}}, // version not supplied keeps 127
        {"<kuid2:5:100:3>x", {5, 100, 3}, {5, 100, 3}},
        // Without the angle brackets.
        {"kuid:5:100", {5, 100, 0}, {5, 100, 0}},
        {"KUID:-5:100", {-5, 100, 127}, {-5, 100, 127}},
        {"kuid:5:", {5, -1, 0}, {5, -1, 0}}, // strict asks only for [-]digits ':'
        {"kuid:5", kNull, {5, -1, 0}},
        {"kuid:5:100>", {5, 100, 0}, {5, 100, 0}},
        {"kuid2:5:100:3", {5, 100, 3}, {5, 100, 3}},
        {"Kuid2:5:100:3", {5, 100, 3}, {5, 100, 3}},
        {"kuid2:-5:100:127", kNull, kNull},
        {"kuid2:5", kNull, {5, -1, 127}},
        // Forms only the lenient parser knows.
        {"5:100", kNull, {5, 100, 0}},
        {"-5:100", kNull, {-5, 100, 127}},
        {"<5:100>", kNull, {5, 100, 0}},
        {"<5:100>x", kNull, kNull}, // nothing may follow the '>'
        {"<5:100", kNull, kNull},
        {"1234", kNull, {-1, 1234, 127}},
        {"-1234", kNull, {-1, -1234, 127}},
        {"5-3", kNull, {-1, 5, 127}}, // the number stops at the '-'
        {"-", kNull, kNull},
        {"5:100:3", kNull, kNull},  // two colons
        {"5::100", kNull, kNull},
        {":100", kNull, kNull},    // no user id: stays -1, so the NULL KUID
        {"5:", kNull, {5, -1, 0}},
        {"abc", kNull, kNull},
        {"5 100", kNull, kNull},
        {" 5:100", kNull, kNull},
        {"99999999999", kNull, kNull}, // beyond int32
        {"<kuid", kNull, kNull},
        {"kuid 5 100", kNull, kNull},
    };
    for (const ParseCase &c : cases) {
        EXPECT_EQ(KUID::Parse(c.text, true), c.strict) << "strict: " << c.text;
        EXPECT_EQ(KUID::Parse(c.text, false), c.lenient) << "lenient: " << c.text;
    }
    // A null text gives the NULL KUID in both modes.
    EXPECT_EQ(KUID::Parse(nullptr, false), kNull);
    EXPECT_EQ(KUID::Parse(nullptr, true), kNull);
}

TEST(KUID, ParseBoundedByLength) {
    const char text[] = {'<', 'k', 'u', 'i', 'd', ':', '5', ':', '1', '2', '>'};
    // Only the first 9 bytes: the closing '>' and the last digit are out of reach.
    EXPECT_EQ(KUID::Parse(text, 9, false), KUID(5, 1, 0));
    EXPECT_EQ(KUID::Parse(text, 9, true), kNull);
    // All 11 bytes give content id 12 in strict mode.
    EXPECT_EQ(KUID::Parse(text, sizeof text, true), KUID(5, 12, 0));
    // A NUL before the length ends the text.
    EXPECT_EQ(KUID::Parse("5:1\0002", 5, false), KUID(5, 1, 0));
}

TEST(KUID, TextRoundTrips) {
    // The list includes version 126 at the largest user id and the NULL KUID, whose "<NULL>" text
    // must parse back as well.
    const KUID kuids[] = {{5, 100, 0}, {5, 100, 3}, {-3, 7, 127}, {0, 0, 0}, {33554431, INT32_MAX, 126}, {}};
    for (const KUID &k : kuids) {
        EXPECT_EQ(KUID::Parse(k.ToTagText(), true), k);
        EXPECT_EQ(KUID::Parse(k.ToTagText(), false), k);
    }
}

// --- KUIDList ---

TEST(KUIDList, AddFindAcrossBlocks) {
    // Entries are stored in blocks of 128 linked in a ring, so 300 entries fill 128 + 128 + 44.
    KUIDList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.Find(KUID(1, 1, 0)));
    for (int i = 0; i < 300; ++i) list.Add(KUID(1, i, 0));
    EXPECT_EQ(list.Count(), 300u);
    // Three blocks in a ring: 128, 128, 44.
    const KUIDList::Block *first = list.First();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->count, 128);
    EXPECT_EQ(first->next->count, 128);
    EXPECT_EQ(first->next->next->count, 44);
    EXPECT_EQ(first->next->next->next, first);
    EXPECT_EQ(first->prev, first->next->next);
    // A new block's unused slots hold the NULL KUID.
    EXPECT_TRUE(first->prev->items[44].IsNull());

    // Content id 200 is entry 200, which falls in entries 128..255, the second block. A Position
    // carries the entry, its block and the list's first block, and tests true when found.
    const KUIDList::Position p = list.Find(KUID(1, 200, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p.entry, KUID(1, 200, 0));
    EXPECT_EQ(p.first, first);
    EXPECT_EQ(p.block, first->next);
    // Find needs all three fields to match, so a different version is a miss.
    EXPECT_FALSE(list.Find(KUID(1, 200, 1)));

    int expected = 0;
    // Iteration follows insertion order across blocks.
    for (const KUID &k : list) EXPECT_EQ(k, KUID(1, expected++, 0));
    EXPECT_EQ(expected, 300);
}

// With one block, next and prev both point to the block itself; the 128th entry fills it exactly,
// and only the 129th starts a second block.
TEST(KUIDList, SingleBlockLinksToItself) {
    KUIDList list;
    list.Add(KUID(1, 2, 0));
    EXPECT_EQ(list.First()->next, list.First());
    EXPECT_EQ(list.First()->prev, list.First());
    for (int i = 1; i < 128; ++i) list.Add(KUID(1, 2, 0));
    EXPECT_EQ(list.First()->next, list.First()); // exactly full: still one block
    list.Add(KUID(9, 9, 0));
    EXPECT_NE(list.First()->next, list.First());
}

// AddUnique ignores the NULL KUID and any KUID already in the list. A different version counts as
// distinct, giving 2. Add accepts both kinds, giving 4.
TEST(KUIDList, AddUniqueSkipsNullAndDuplicates) {
    KUIDList list;
    list.AddUnique(KUID());
    EXPECT_TRUE(list.IsEmpty());
    list.AddUnique(KUID(1, 2, 0));
    list.AddUnique(KUID(1, 2, 0));
    list.AddUnique(KUID(1, 2, 1));
    EXPECT_EQ(list.Count(), 2u);
    // Add itself keeps duplicates and the NULL KUID.
    list.Add(KUID());
    list.Add(KUID(1, 2, 0));
    EXPECT_EQ(list.Count(), 4u);
}

// A copy gets blocks of its own, a move leaves the source empty, and copy assignment replaces the
// contents. After Clear, begin equals end.
TEST(KUIDList, CopyAndMove) {
    KUIDList a;
    for (int i = 0; i < 130; ++i) a.Add(KUID(2, i, 0));
    KUIDList b(a);
    EXPECT_EQ(b.Count(), 130u);
    EXPECT_NE(b.First(), a.First());
    KUIDList c(std::move(a));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(c.Count(), 130u);
    b = c;
    EXPECT_EQ(b.Count(), 130u);
    c.Clear();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(c.begin(), c.end());
}

// A long list finds through its index: the first entry of each KUID (its
// block and place), whatever duplicates and NULL KUIDs Add put in, before
// and after the index is made, and in copies and moved lists.
TEST(KUIDList, LongListsFindTheFirstEntryLikeAScan) {
    // The sizes fall on both sides of the 128-entry block boundary, among others.
    for (const int n : {10, 63, 64, 65, 127, 128, 129, 300, 5000}) {
        SCOPED_TRACE(n);
        KUIDList list;
        std::vector<KUID> plain;
        // A fixed pseudo-random sequence seeded from n, so every run builds the same lists.
        uint32_t seed = uint32_t(n) * 2654435761u;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Few distinct values, so that duplicates are many.
            const KUID k = seed % 11 == 0 ? KUID() : KUID(int32_t(seed >> 24) % 7, int32_t(seed >> 8) % (n / 2 + 1), 0);
            // About a third of the values go through AddUnique and are mirrored in plain only when
            // new and not NULL; the rest use Add and are always mirrored. plain therefore models
            // the list's contents in order.
            if (seed % 3 == 0) {
                list.AddUnique(k);
                if (!k.IsNull() && std::find(plain.begin(), plain.end(), k) == plain.end()) plain.push_back(k);
            } else {
                list.Add(k);
                plain.push_back(k);
            }
        }
        // The index exists only once the list holds kIndexFrom entries.
        EXPECT_EQ(list.IsIndexedForTest(), plain.size() >= KUIDList::kIndexFrom);
        ASSERT_EQ(list.Count(), plain.size());
        // Where each entry lies, in list order.
        std::vector<std::pair<const KUID *, const KUIDList::Block *>> places;
        // Each entry's address and block are recorded in list order, so places[i] belongs to
        // plain[i].
        const KUIDList::Block *b = list.First();
        do {
            for (int32_t i = 0; i < b->count; ++i) places.emplace_back(&b->items[i], b);
            b = b->next;
        } while (b != list.First());
        auto check = [&](const KUIDList &l, bool samePlaces) {
            // probe -1 stands for the NULL KUID. User 7 never occurs and probes go past n/2, so
            // misses are tried as well as hits. std::find gives the first occurrence in plain, so
            // a hit must point at the first matching entry, and in the original list at the same
            // address and block. Copies have other storage, so only the value and the first block
            // are checked there.
            for (int probe = -1; probe < n / 2 + 3; ++probe) {
                for (int user = 0; user < 8; ++user) {
                    const KUID k = probe < 0 ? KUID() : KUID(user, probe, 0);
                    const auto at = std::find(plain.begin(), plain.end(), k);
                    const KUIDList::Position p = l.Find(k);
                    ASSERT_EQ(bool(p), at != plain.end()) << user << ":" << probe;
                    if (!p) continue;
                    EXPECT_EQ(*p.entry, k);
                    EXPECT_EQ(p.first, l.First());
                    if (samePlaces) {
                        const size_t index = size_t(at - plain.begin());
                        EXPECT_EQ(p.entry, places[index].first);
                        EXPECT_EQ(p.block, places[index].second);
                    }
                }
            }
        };
        check(list, true);
        KUIDList copy(list);
        check(copy, false);
        KUIDList moved(std::move(copy));
        check(moved, false);
        KUIDList assigned;
        assigned.Add(KUID(99, 99, 0));
        // Assignment over a list that already has an entry must give the same results as the
        // source.
        assigned = moved;
        check(assigned, false);
        // After Clear, the index is gone and a value once present is no longer found.
        list.Clear();
        EXPECT_FALSE(list.IsIndexedForTest());
        EXPECT_FALSE(list.Find(plain.front()));
    }
    // A dependency list of many distinct KUIDs: each AddUnique looks up, it
    // does not scan.
    KUIDList many;
    // 200000 distinct AddUnique calls, then every 997th value again; the repeats add nothing, so
    // the count stays 200000.
    for (int i = 0; i < 200000; ++i) many.AddUnique(KUID(8, i, 0));
    for (int i = 0; i < 200000; i += 997) many.AddUnique(KUID(8, i, 0));
    EXPECT_EQ(many.Count(), 200000u);
    EXPECT_TRUE(many.IsIndexedForTest());
}

// --- KUID lists in tag containers ---

TEST(KUIDListTag, WriteSkipsNullAndNumbersWrittenEntries) {
    const KUID a(5, 100, 0), b(-3, 7, 127);
    KUIDList list;
    // The NULL KUID in the middle is skipped when writing. Children are named after the number of
    // entries written so far, so b becomes "1", not "2".
    list.Add(a);
    list.Add(KUID());
    list.Add(b);
    ACSChunkRef tag = WriteKUIDListTag(list);
    ASSERT_FALSE(tag.IsEmpty());
    ASSERT_EQ(tag.ChildCount(), 2);
    EXPECT_EQ(Str(tag.GetChildName(0)), "0");
    EXPECT_EQ(Str(tag.GetChildName(1)), "1");
    EXPECT_EQ(tag.GetChildType("0"), ACS_TYPE_KUID);
    EXPECT_EQ(tag.GetKUID("0", KUID()), a);
    EXPECT_EQ(tag.GetKUID("1", KUID()), b);

    // An empty list still gives a container, with no children, rather than an empty handle.
    KUIDList empty;
    ACSChunkRef none = WriteKUIDListTag(empty);
    ASSERT_FALSE(none.IsEmpty());
    EXPECT_EQ(none->Type(), ACS_TYPE_CONTAINER);
    EXPECT_EQ(none.ChildCount(), 0);
}

TEST(KUIDListTag, ReadAddsUniqueValuesOfEveryChild) {
    // Every child is read in order and added through AddUnique. KUID children are taken as they
    // are; strings are parsed, so "7:8" works and "nothing" gives the NULL KUID, which is skipped;
    // an int reads as a bare number. (7,8,0) is already present, so its child adds nothing, while
    // the second "g" child adds (7,9,0).
    ACSChunkRef tag;
    tag.SetKUID("a", KUID(1, 1, 0));
    tag.SetKUID("b", KUID(1, 1, 0)); // duplicate value
    tag.SetString("c", "<kuid2:1:2:3>");
    tag.SetKUID("d", KUID()); // NULL is not added
    tag.SetInt("e", 5);       // an int reads as the bare number 5: (-1, 5, 127)
    tag.SetString("f", "nothing");
    // Two children with one name are each read.
    tag->AddChild("g", tag->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("7:8", 4)));
    tag->AddChild("g", tag->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("7:9", 4)));
    KUIDList list;
    list.Add(KUID(7, 8, 0)); // already there
    ReadKUIDListTag(tag, list);
    std::vector<KUID> got(list.begin(), list.end());
    const std::vector<KUID> expected = {{7, 8, 0}, {1, 1, 0}, {1, 2, 3}, {-1, 5, 127}, {7, 9, 0}};
    EXPECT_EQ(got, expected);

    // Reading from an empty handle leaves the list unchanged.
    ReadKUIDListTag(ACSChunkRef(), list); // empty handle: nothing
    EXPECT_EQ(list.Count(), expected.size());
}

TEST(KUIDListTag, WriteThenReadRoundTrips) {
    KUIDList list;
    // The values include user 0 and version 127 with a positive user id; none is NULL, so all 200
    // come back in order.
    for (int i = 0; i < 200; ++i) list.Add(KUID(i, i * 3, i % 128));
    KUIDList back;
    ReadKUIDListTag(WriteKUIDListTag(list), back);
    EXPECT_EQ(std::vector<KUID>(back.begin(), back.end()), std::vector<KUID>(list.begin(), list.end()));
}

TEST(CollectKUIDs, WalksDepthFirstStrictStringsAndKUIDTags) {
    // The walk is depth first in child order, so the KUIDs inside "sub" come before "after".
    // Strings count only when the strict parser accepts them, so "3:3" and "hello" add nothing.
    // Ints are ignored, and NULL and duplicate KUIDs are skipped.
    ACSChunkRef root;
    root.SetKUID("kuid", KUID(1, 1, 0));
    root.SetString("strict", "<kuid2:2:2:2>");
    root.SetString("lenient-only", "3:3"); // not a strict form
    root.SetString("text", "hello");
    root.SetKUID("null", KUID());
    root.SetInt("int", 4);
    ACSChunkRef sub;
    sub.SetKUID("x", KUID(5, 5, 0));
    ACSChunkRef subsub;
    subsub.SetString("y", "<KUID:6:6>");
    subsub.SetKUID("dup", KUID(1, 1, 0));
    sub.SetContainer("deeper", subsub);
    root.SetContainer("sub", sub);
    root.SetKUID("after", KUID(7, 7, 0));
    KUIDList list;
    CollectKUIDs(root, list);
    const std::vector<KUID> expected = {{1, 1, 0}, {2, 2, 2}, {5, 5, 0}, {6, 6, 0}, {7, 7, 0}};
    EXPECT_EQ(std::vector<KUID>(list.begin(), list.end()), expected);
}

TEST(CollectKUIDs, StopsAtTheDepthLimit) {
    // A chain of containers deeper than the limit, a KUID at every level.
    ACSChunkRef root;
    ACSChunkRef level = root;
    level.CreateIfEmpty();
    root = level;
    // Each level gets a KUID and then a child container "c", which becomes the next level,
    // kMaxTagDepth + 10 levels in all.
    for (int i = 0; i < kMaxTagDepth + 10; ++i) {
        level.SetKUID("k", KUID(1, i, 0));
        ACSChunkRef next;
        next.CreateIfEmpty();
        level.SetContainer("c", next);
        level = next;
    }
    KUIDList list;
    // The log's console copy is sent to stderr while stderr is captured; the nullptr call turns it
    // off before the capture is read.
    testing::internal::CaptureStderr();
    Vok::Log::SetOutputStream(stderr); // the log's console copy shows the errors
    CollectKUIDs(root, list);
    Vok::Log::SetOutputStream(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CollectKUIDs>"), std::string::npos);
    // Levels 0 .. kMaxTagDepth are searched.
    EXPECT_EQ(list.Count(), size_t(kMaxTagDepth + 1));
}

} // namespace
