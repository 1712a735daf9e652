// Plug-in identifiers and the plug-in type lookup.
#include "vokbase/Plugin.h"

#include <gtest/gtest.h>

namespace {

struct UIdCase {
    const char *text;
    uint32_t words[4];
};

TEST(UId, ReadsTheGroupsOfGuidText) {
    // Words: data1; data2 | data3 << 16; the last eight bytes in pairs of
    // four, little-endian (bytes 9A D7 | 00 01 02 53 64 B8).
    const UIdCase cases[] = {
        {"4C414E80-BBDA-11d4-9AD7-0001025364B8", {0x4C414E80u, 0x11D4BBDAu, 0x0100D79Au, 0xB8645302u}},
        {"4c414e80-bbda-11D4-9ad7-0001025364b8", {0x4C414E80u, 0x11D4BBDAu, 0x0100D79Au, 0xB8645302u}},
        {"00000001-0002-0003-0405-060708090A0B", {0x00000001u, 0x00030002u, 0x07060504u, 0x0B0A0908u}},
        {"", {0, 0, 0, 0}},
        // Malformed text gives what the digits read make; a wrong group
        // does not shift the later ones.
        {"12zz-0001-0002-0003-000000000004", {0x12u, 0x00020001u, 0x00000300u, 0x04000000u}},
    };
    for (const UIdCase &c : cases) {
        const Vok::UId id(c.text);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(id.Word(i), c.words[i]) << c.text << " word " << i;
        EXPECT_EQ(id.Hash(), c.words[0] ^ c.words[1] ^ c.words[2] ^ c.words[3]);
    }
}

TEST(UId, TextIsCutAt37Characters) {
    const Vok::UId a("4C414E80-BBDA-11d4-9AD7-0001025364B8");
    const Vok::UId b("4C414E80-BBDA-11d4-9AD7-0001025364B8FFFF");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Vok::UId("4C414E80-BBDA-11d4-9AD7-0001025364B9"));
    EXPECT_EQ(Vok::UId(nullptr), Vok::UId());
}

TEST(PluginBase, NothingIsRegisteredSoLookupsFindNoName) {
    Vok::PluginType *type = reinterpret_cast<Vok::PluginType *>(0x1);
    const int result = Vok::PluginBase::LookupPluginType(type, Vok::UId("4C414E80-BBDA-11d4-9AD7-0001025364B8"),
                                                         Vok::PString("bmp"));
    EXPECT_EQ(result, Vok::RES_PLUGINNAMENOTFOUND);
    EXPECT_EQ(type, nullptr);
    EXPECT_STREQ(Vok::ResultClass(result, Vok::kPluginResults).Message(), "Plugin name not found");
    EXPECT_STREQ(Vok::ResultClass(4, Vok::kPluginResults).Message(),
                 "Plugin has no library associated or library was not found");
}

} // namespace
