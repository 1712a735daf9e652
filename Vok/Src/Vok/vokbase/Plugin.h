#pragma once
// Plug-in types and their identifiers.
//
// Engine objects such as resource types, materials and compressors are
// plug-in types: classes identified by a 128-bit identifier (Vok::UId),
// named by a pooled string and grouped into families. Callers find a type
// with PluginBase::LookupPluginType (family identifier and name).
//
// This build has no plug-in catalogue (plugins.ini files, libraries that
// register their types): nothing is registered, so every lookup answers
// RES_PLUGINNAMENOTFOUND and hands out no type. Callers already treat that
// as "no such plug-in".
#include "vokbase/PString.h"
#include "vokbase/ReferenceCount.h"
#include "vokbase/ResultClass.h"

#include <cstdint>

namespace Vok {

// A 128-bit identifier made from GUID text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
// (hexadecimal digits of either case): a 32-bit value, two 16-bit values,
// then 8 bytes (2 from the fourth group, 6 from the fifth). Identifiers
// compare as four 32-bit words.
class UId {
public:
    UId() = default;
    // The text is cut at 37 characters; each group is read as hexadecimal
    // (reading stops at the first character that is not a digit, so
    // malformed text gives whatever the digits read so far make).
    explicit UId(const char *text);

    // The four 32-bit words: data1; data2 | data3 << 16; bytes 0-3 and
    // bytes 4-7 of the last eight, little-endian.
    uint32_t Word(int index) const { return words_[index & 3]; }
    // Exclusive or of the four words.
    uint32_t Hash() const { return words_[0] ^ words_[1] ^ words_[2] ^ words_[3]; }

    bool operator==(const UId &other) const;
    bool operator!=(const UId &other) const { return !(*this == other); }

private:
    uint32_t words_[4] = {0, 0, 0, 0};
};

// A registered plug-in type; kept alive by its references.
class PluginType : public ReferenceCount {
public:
    PluginType(const UId &id, const PString &name) : id_(id), name_(name) {}
    ~PluginType() override;

    const UId &GetId() const { return id_; }
    const PString &GetName() const { return name_; }

private:
    UId id_;
    PString name_;
};

// Result codes of the plug-in tables (0 is success).
enum PluginResult : int {
    RES_PLUGINOK = 0,
    RES_PLUGINIDNOTFOUND = 1,
    RES_PLUGINGROUPIDNOTFOUND = 2,
    RES_PLUGINNAMENOTFOUND = 3,
    RES_PLUGINLIBRARYNOTFOUND = 4,
};
extern const ResultPair kPluginResults[5];

class PluginBase {
public:
    // The plug-in type of that family and name. On success (0) type holds
    // it with one reference added; otherwise type is left null.
    static int LookupPluginType(PluginType *&type, const UId &family, const PString &name);
};

} // namespace Vok
