#pragma once
// A small schema folder for the validation engine's tests, and helpers to
// read configurations from text and to list the error handler's records as
// "entry kind owner" lines. Every message-table entry n of the test table
// is "n|%s|%s|%s", so a record shows which entry made it and with what.
#include "common/temp_folder.h"
#include "contentdata/ConfigText.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/DynamicBuffer.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define MORVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_TEST_ASAN 1
#endif
#endif
#if MORVEX_TEST_ASAN
// The sanitizer's allocator count (its header is not installed everywhere).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tetlibtest {

// The bytes the program has taken from the heap and not given back (as
// the address sanitizer's allocator counts them, when it is in use).
inline size_t HeapBytesInUse() {
#if MORVEX_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

inline ACSChunkRef ParseConfig(const std::string &text) {
    Vok::DynamicBuffer block;
    if (!text.empty()) block.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer stream(&block);
    ACSChunkRef root;
    ConfigTextRead(root, stream, true);
    return root;
}

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The config text of a compact form where blocks may stand on one line:
// names, values (quoted or bare) and braces separated by blanks.
inline std::string Expand(const std::string &compact) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < compact.size();) {
        const char c = compact[i];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '"') {
            const size_t end = compact.find('"', i + 1);
            tokens.push_back(compact.substr(i, end - i + 1));
            i = end + 1;
        } else {
            size_t end = i;
            while (end < compact.size() && !std::strchr(" \n\t\r", compact[end])) ++end;
            tokens.push_back(compact.substr(i, end - i));
            i = end;
        }
    }
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == "}") {
            out += "}\n";
        } else if (i + 1 < tokens.size() && tokens[i + 1] == "{") {
            out += tokens[i] + "\n{\n";
            ++i;
        } else if (i + 1 < tokens.size() && tokens[i + 1] != "}") {
            out += tokens[i] + " " + tokens[i + 1] + "\n";
            ++i;
        } else {
            out += tokens[i] + "\n";
        }
    }
    return out;
}

// Appends a copy of the only child of the configuration text to config,
// so one name can stand twice (the text reader keeps the last of a name).
inline void AppendTag(ACSChunkRef &config, const std::string &text) {
    ACSChunkRef one = ParseConfig(Expand(text));
    config->AddChild(one.GetChildName(0), one.GetChildAt(0));
}

inline std::string TestStringTable() {
    std::string table;
    for (int i = 0; i < 207; ++i) {
        std::string text = std::to_string(i) + "|%s|%s|%s";
        if (i == 125) text = "E:";
        if (i == 126) text = "W:";
        if (i == 127) text = "N:";
        table += std::to_string(i) + " \"" + text + "\"\n";
    }
    return table;
}

// The test schemas.
constexpr const char *kInheritance = R"(
base
{
  top-level 1
  subpossibilities
  {
    kuid { kind "value" type "kuid" compulsory 1 }
    username { kind "value" type "string" }
    kind { kind "value" type "string" compulsory 1 }
    morvex-build { kind "value" type "float" }
    description { kind "value" type "string" }
    name { kind "value" type "string" compulsory 1 default "noname" }
    opt { kind "value" type "int" default "5" }
  }
}
)";

constexpr const char *kKinds = R"(
thing
{
  top-level 1
  inherit { base 1 }
  obsolete-tag { oldbox 1 }
  subpossibilities
  {
    light { kind "value" type "string" sequence 1 }
    ab { kind "value" type "string" sequence 1 }
    plain { kind "value" type "string" }
    flag { kind "value" type "bool" }
    vec { kind "value" type "vector3" }
    count { kind "value" type "int" }
    ratio { kind "value" type "float" }
    box { kind "container" container-type0 "boxkind" }
    list { kind "element" element-type "listkind" }
    ghost { kind "container" container-type0 "nokind" }
    weird { kind "odd" }
    colour { kind "value" type "combobox" source "colours.txt" }
    colours { kind "value" type "listbox" source "colours.txt" }
    mesh { kind "value" type "filepath" filter "meshes" }
    image { kind "value" type "filepathedit" filter "image" }
    other { kind "value" type "filepath" datatype "mesh-asset" }
    off { kind "value" type "filepath" disabled 1 }
    icombo { kind "value" type "intcombobox" }
    fl { kind "value" type "floatlist" }
    v2 { kind "value" type "vector2" }
    k { kind "value" type "kuid" }
    sk { kind "value" type "stringkuid" }
    ds { kind "value" type "doublestring" }
    ref { kind "value" type "kuidbrowser" }
    tail { kind "value" type "string" validation { range { min "0" max "1" } unknownrule 1 } }
  }
}
solo
{
  top-level 1
  obsolete-tag { oldbox 1 }
  subpossibilities
  {
    kind { kind "value" type "string" compulsory 1 }
    morvex-build { kind "value" type "float" }
    box { kind "container" container-type0 "boxkind" }
  }
}
arr
{
  top-level 1
  inherit { base 1 }
  tagarray { kind "value" type "string" }
}
loopa { top-level 1 inherit { loopb 1 } subpossibilities { kind { kind "value" type "string" } morvex-build { kind "value" type "float" } } }
loopb { top-level 1 inherit { loopa 1 } subpossibilities { b { kind "value" type "string" } } }
bridge { top-level 1 subpossibilities { kind { kind "value" type "string" } height { kind "value" type "float" } } }
tunnel { top-level 1 subpossibilities { kind { kind "value" type "string" } height { kind "value" type "float" } } }
double-track { top-level 1 subpossibilities { kind { kind "value" type "string" } height { kind "value" type "float" } } }
track { top-level 1 subpossibilities { kind { kind "value" type "string" } chunky_mesh { kind "value" type "string" } } }
chunky-track { top-level 1 subpossibilities { kind { kind "value" type "string" } chunky_mesh { kind "value" type "string" } } }
scenery { top-level 1 subpossibilities { kind { kind "value" type "string" } trackside { kind "value" type "float" } } }
scenery-trackside { top-level 1 subpossibilities { kind { kind "value" type "string" } trackside { kind "value" type "float" } } }
)";

constexpr const char *kContainers = R"(
boxkind { top-level 0 subpossibilities { x { kind "value" type "float" } kind { kind "value" type "string" } } }
otherbox { top-level 0 subpossibilities { z { kind "value" type "float" } kind { kind "value" type "string" } } }
listkind { top-level 0 subpossibilities { y { kind "value" type "int" } } }
smoke
{
  top-level 0
  icon "smoke"
  subpossibilities
  {
    file { kind "value" type "string" }
    rate { kind "value" type "float" compulsory 1 }
    lifetime { kind "value" type "float" compulsory 1 }
    colour { kind "value" type "vector4" compulsory 1 }
  }
}
)";

// Makes the error handler and a data manager on a schema folder written
// from the texts above (or from the caller's files), and removes both.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZUDLib::DataManager::Destroy();
        ZUDLib::ErrorHandler::Destroy();
        ASSERT_TRUE(ZUDLib::ErrorHandler::Create());
        schema_ = tmp_.Path() + "/ZUDData/";
        std::filesystem::create_directories(schema_);
        WriteFile(schema_ + "stringtable.txt", TestStringTable());
        WriteFile(schema_ + "inheritance.txt", Expand(kInheritance));
        WriteFile(schema_ + "kind.txt", Expand(kKinds));
        WriteFile(schema_ + "container.txt", Expand(kContainers));
        WriteFile(schema_ + "colours.txt", "red a warm one\nGreen\nblue\n");
        WriteFile(schema_ + "newFormTemplate.txt", "Thing\nSOLO\n");
        WriteFile(schema_ + "split.txt", "a b c\nabc \nsolo\n");
        ASSERT_TRUE(ZUDLib::DataManager::Create(schema_.c_str()));
        dm_ = ZUDLib::DataManager::Instance();
        dm_->EnsureSchemaLoaded();
        eh_ = ZUDLib::ErrorHandler::Instance();
    }
    void TearDown() override {
        ZUDLib::DataManager::Destroy();
        ZUDLib::ErrorHandler::Destroy();
    }

    // Names of every container and tag of the tree, by serial number.
    static void Names(const ZUDLib::Container &c, std::map<ZUDLib::OwnerId, std::string> &out) {
        out[c.GetId()] = std::string("c:") + (c.GetName() ? static_cast<const char *>(c.GetName()) : "");
        for (const auto &t : c.GetTags()) out[t->GetId()] = std::string("t:") + static_cast<const char *>(t->GetName());
        for (const ZUDLib::Tag *t : c.FullDefaultTags())
            out[t->GetId()] = std::string("t:") + static_cast<const char *>(t->GetName());
        for (const auto &n : c.GetNested()) Names(*n, out);
    }

    // The records as "text kind owner" lines (owner "-" for none).
    std::vector<std::string> Records(const ZUDLib::Container *c = nullptr) const {
        std::map<ZUDLib::OwnerId, std::string> names;
        if (c) Names(*c, names);
        std::vector<std::string> lines;
        for (const ZUDLib::ErrorRecord &r : eh_->GetRecords()) {
            std::string line = static_cast<const char *>(r.text);
            line += r.kind == 3 ? " E " : r.kind == 2 ? " W " : " N ";
            const ZUDLib::OwnerId id = r.container ? r.container : r.tag;
            line += id ? (names.count(id) ? names[id] : "?") : "-";
            lines.push_back(line);
        }
        return lines;
    }

    testutil::TempFolder tmp_;
    std::string schema_;
    ZUDLib::DataManager *dm_ = nullptr;
    ZUDLib::ErrorHandler *eh_ = nullptr;
};

} // namespace tetlibtest
