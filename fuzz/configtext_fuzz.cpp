// Reads arbitrary bytes as config text and uses every part of the result:
// the reader must stay inside the bytes, end, and build a tree no deeper
// than the depth limit; the tree can be walked, written and read again.
// Writing and reading settles: once a text has been written from a tree
// read from written text, writing what it reads gives the same bytes,
// except where an empty value stands before a name that begins with '{'
// (the next reading takes it as that tag's block), except for a float out
// of range (read as infinity, written "inf", read back as a string),
// except for a float of minus zero (written "-0", read back as the integer
// 0), and except for a name holding a control byte or one of 0x80 and above (the
// writer puts '_' in its place, so it can meet a sibling's name, and the
// next reading keeps one tag of the two).
#include "contentdata/ConfigText.h"
#include "contentdata/TagContainer.h"

#include "vokbase/DynamicBuffer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

ACSChunkRef ReadText(const void *bytes, size_t size, bool utf8, int32_t *end) {
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(bytes, uint32_t(size));
    TBuffer stream(&block);
    ACSChunkRef root;
    ConfigTextRead(root, stream, utf8);
    if (end) *end = stream.Tell();
    return root;
}

std::string WriteText(const ACSChunkRef &root) {
    Vok::DynamicBuffer block;
    TBuffer stream(&block);
    ConfigTextWrite(root, stream);
    return block.size ? std::string(reinterpret_cast<const char *>(block.data), block.size) : std::string();
}

// Walks the tree with every getter; false when a name begins with '{' or
// is not in its written form, or a float is not finite or is minus zero
// (the cases the text form does not keep).
bool Walk(const ACSChunkRef &c, int depth, bool &braceName) {
    if (depth > kMaxTagDepth + 1) std::abort();
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = c.GetChildName(i);
        const char *text = name;
        if (!text || !*text) std::abort(); // the reader makes no empty names
        if (text[0] == '{') braceName = true;
        char form[kTagNameMax];
        const size_t length = std::strlen(text);
        if (ToTagName(text, length, form) != length || std::memcmp(form, text, length) != 0) braceName = true;
        ACSChunkRef child = c.GetChildAt(i);
        c.GetInt(name, 0);
        c.GetFloat(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        std::vector<float> v;
        c.GetFloatList(name, v);
        if (child->Type() == ACS_TYPE_FLOATS)
            for (uint32_t at = 0; at + 4 <= child->DataSize(); at += 4)
                if (const float f = TagBytes::LoadFloat(static_cast<const uint8_t *>(child->Data()) + at);
                    !std::isfinite(f) || (f == 0 && std::signbit(f)))
                    braceName = true;
        if (child->DataSize()) {
            volatile uint8_t sink = static_cast<const uint8_t *>(child->Data())[child->DataSize() - 1];
            (void)sink;
        }
        if (child->Type() == ACS_TYPE_CONTAINER) {
            if (depth + 1 > kMaxTagDepth && child->ChildCount() != 0) std::abort();
            Walk(child, depth + 1, braceName);
        }
    }
    return !braceName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    // The first byte chooses the utf8 argument.
    const bool utf8 = size > 0 && (data[0] & 1);
    const uint8_t *text = size > 0 ? data + 1 : data;
    const size_t length = size > 0 ? size - 1 : 0;
    int32_t end = 0;
    ACSChunkRef root = ReadText(text, length, utf8, &end);
    if (end < 0 || size_t(end) > length) std::abort();
    bool braceName = false;
    Walk(root, 0, braceName);

    const std::string first = WriteText(root);
    ACSChunkRef second = ReadText(first.data(), first.size(), false, nullptr);
    braceName = false;
    const bool plain = Walk(second, 0, braceName);
    const std::string secondText = WriteText(second);
    ACSChunkRef third = ReadText(secondText.data(), secondText.size(), false, nullptr);
    braceName = false;
    Walk(third, 0, braceName);
    const std::string thirdText = WriteText(third);
    if (plain && thirdText != secondText) std::abort();

    // A read tree takes changes after the read, and a part of it kept
    // outlives the rest.
    ACSChunkRef kept;
    for (int32_t i = root.ChildCount(); i-- > 0 && kept.IsEmpty();)
        if (root.GetChildAt(i)->Type() == ACS_TYPE_CONTAINER) kept = root.GetChildAt(i);
    if (!root.IsEmpty()) {
        const uint8_t one[4] = {1, 0, 0, 0};
        root->AddChild(Vok::PString("added"), TDBDataTag::CreateCopy(ACS_TYPE_INTS, one, 4));
        root->SortChildren();
        Walk(root, 0, braceName);
    }
    root.Reset();
    if (!kept.IsEmpty()) Walk(kept, 1, braceName);
    return 0;
}
