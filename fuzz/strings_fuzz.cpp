// Runs byte-driven sequences of edits on Vok::String and on pooled strings
// and checks every result against a std::string model.
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Input hands out the fuzz bytes in order. Once they run out, byte() returns 0, so later draws
// stay deterministic.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // A short NUL-free text.
    std::string text() {
        // The text has 0 to 11 characters, or fewer if the input ends first. Each NUL becomes 'x',
        // so c_str() covers the whole text.
        size_t n = byte() % 12;
        std::string t;
        for (size_t i = 0; i < n && pos < size; ++i) {
            char c = char(data[pos++]);
            t.push_back(c ? c : 'x');
        }
        return t;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

std::string textOf(const Vok::String &s) {
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string();
}

std::string textOf(const Vok::PStringCache::Node *n) { return n ? std::string(n->Text(), n->length) : std::string(); }

void eraseChars(std::string &s, const std::string &set) {
    std::string out;
    for (char c : s)
        if (set.find(c) == std::string::npos) out.push_back(c);
    s = out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Vok::PStringCache cache;
    Input in{data, size};
    Vok::String s;
    std::string model;
    Vok::PStringCache::Node *node = nullptr;
    std::string nodeModel;
    Vok::PStringCache::Node *other = nullptr; // a second holder of some node
    std::string otherModel;
    int steps = 0;
    // At most 200 edits are made per input.
    while (!in.empty() && steps++ < 200) {
        switch (in.byte() % 12) {
        case 0: {
            std::string t = in.text();
            // Positions span -8 to 247, so negative and past-the-end values get tried. The model
            // inserts only for a non-empty text at a position from 0 to its size. For example,
            // with model "ab" and byte 11, pos is 3 and nothing is inserted.
            int pos = int(in.byte()) - 8;
            s.Ins(t.c_str(), pos);
            if (!t.empty() && pos >= 0 && size_t(pos) <= model.size()) model.insert(size_t(pos), t);
            break;
        }
        case 1: {
            int pos = int(in.byte()) - 8;
            int count = int(in.byte()) - 8;
            s.Del(pos, count);
            // The model's erase clamps the count at the end, and a bad position or a count of 0 or
            // less leaves it unchanged. For example, "abc" with pos 1 and count 5 becomes "a".
            if (count > 0 && pos >= 0 && size_t(pos) < model.size()) model.erase(size_t(pos), size_t(count));
            break;
        }
        case 2: {
            std::string set = in.text();
            s.RemoveChars(set.c_str());
            eraseChars(model, set);
            break;
        }
        case 3: {
            std::string delims = in.text();
            Vok::String token = s.Token(delims.c_str());
            // Token skips leading delimiters and returns the run up to the next one. The model
            // then drops everything before that delimiter. For example, "  ab,c" with delimiters "
            // ," yields "ab" and leaves ",c".
            size_t begin = model.find_first_not_of(delims);
            if (begin == std::string::npos) begin = model.size();
            size_t end = model.find_first_of(delims, begin);
            if (end == std::string::npos) end = model.size();
            check(textOf(token) == model.substr(begin, end - begin));
            model.erase(0, end);
            break;
        }
        case 4: {
            std::string t = in.text();
            check(s.Addf("%s", t.c_str()) == int(t.size()));
            model += t;
            break;
        }
        case 5: {
            // Only the copy is edited. The check after the switch then shows that s kept its text.
            Vok::String copy(s);
            copy.Ins("!", 0);
            copy.Del(1, 1);
            Vok::String sum = s + "tail";
            check(textOf(sum) == model + "tail");
            break;
        }
        case 6: {
            char ch = char(in.byte());
            int start = int(in.byte()) - 8;
            // A negative start searches from 0, and a start past the end expects -1.
            size_t from = start < 0 ? 0 : size_t(start);
            size_t at = from < model.size() ? model.find(ch, from) : std::string::npos;
            check(s.Find(ch, start) == (at == std::string::npos ? -1 : int(at)));
            break;
        }
        case 7: {
            std::string t = in.text();
            int pos = int(in.byte()) - 8;
            const bool wasNull = node == nullptr;
            node = cache.Ins(node, t.c_str(), pos);
            // Ins on no node creates one holding t whatever pos is, so the model takes t as it is.
            if (wasNull) {
                nodeModel = t;
            } else if (!t.empty() && pos >= 0 && size_t(pos) <= nodeModel.size()) {
                nodeModel.insert(size_t(pos), t);
            }
            break;
        }
        case 8: {
            int pos = int(in.byte()) - 8;
            int count = int(in.byte()) - 8;
            node = cache.Del(node, pos, count);
            if (count > 0 && pos >= 0 && size_t(pos) < nodeModel.size()) nodeModel.erase(size_t(pos), size_t(count));
            break;
        }
        case 9: {
            const bool lower = in.byte() & 1;
            node = lower ? cache.ToLower(node) : cache.ToUpper(node);
            for (char &c : nodeModel) c = lower ? Vok::AsciiToLower(c) : Vok::AsciiToUpper(c);
            break;
        }
        case 10: {
            // Share the current node with a second holder.
            cache.Destroy(other);
            other = node;
            otherModel = nodeModel;
            cache.AddReference(other);
            break;
        }
        default:
            // The cache is collected 1 to 8 times, and every node still held must keep its text.
            for (int i = in.byte() % 8; i >= 0; --i) cache.CollectGarbage();
            break;
        }
        check(textOf(s) == model);
        check(s.Length() == int(model.size()));
        check(textOf(node) == nodeModel);
        check(textOf(other) == otherModel);
        if (node) {
            // Creating the same text must return the very node already held. Destroy then drops
            // the extra reference this took.
            Vok::PStringCache::Node *found = cache.Create(node->Text(), int(node->length));
            check(found == node);
            cache.Destroy(found);
        }
    }
    // Both holders are released because the cache is static and outlives the input.
    cache.Destroy(node);
    cache.Destroy(other);
    return 0;
}
