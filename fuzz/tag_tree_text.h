#pragma once
// A loaded tag tree as one text: names, types and value bytes of every
// child, by position, containers opened in braces. Two loads of the same
// bytes compare equal exactly when their trees do. The typed getters run on
// every child on the way, and a tree deeper than the readers allow aborts.
#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzutil {

inline void DescribeTree(const ACSChunkRef &c, std::string &out, int depth = 0) {
    if (depth > kMaxTagDepth) std::abort();
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        ACSChunkRef child = c.GetChildAt(i);
        const Vok::PString name = c.GetChildName(i);
        const char *text = name;
        out.append(text ? text : "", size_t(name.Length()));
        out.push_back('\0');
        out += std::to_string(child->Type());
        const auto *bytes = static_cast<const uint8_t *>(child->Data());
        const uint32_t size = child->DataSize();
        if (size && !bytes) std::abort();
        out += ':' + std::to_string(size) + ':';
        if (size) out.append(reinterpret_cast<const char *>(bytes), size);
        out.push_back('\n');
        c.GetInt(name, 0);
        c.GetFloat(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        if (child->Type() == ACS_TYPE_CONTAINER) {
            out += "{\n";
            DescribeTree(child, out, depth + 1);
            out += "}\n";
        }
    }
}

} // namespace fuzzutil
