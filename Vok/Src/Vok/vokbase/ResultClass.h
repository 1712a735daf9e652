#pragma once
// Result values of operations that can fail in ordinary use. A result is a
// code over a static table of its class: 0 is success and has no entry;
// codes 1..n index {name, message} pairs, table[code - 1], and the table ends
// with an all-null pair.
namespace Vok {

struct ResultPair {
    const char *name;    // code name, e.g. "RES_FILENOTFOUND"
    const char *message; // text for people, e.g. "File not found"
};

class ResultClass {
public:
    constexpr ResultClass() = default;
    constexpr ResultClass(int code, const ResultPair *table) : code_(code), table_(table) {}

    constexpr int Code() const { return code_; }
    constexpr operator int() const { return code_; }
    constexpr bool Succeeded() const { return code_ == 0; }
    constexpr bool Failed() const { return code_ != 0; }

    // The code's name and message; "" for success and for a code that the
    // table does not hold (never null).
    const char *Name() const {
        const ResultPair *p = Entry();
        return p ? p->name : "";
    }
    const char *Message() const {
        const ResultPair *p = Entry();
        return p ? p->message : "";
    }

private:
    const ResultPair *Entry() const {
        if (!table_ || code_ <= 0)
            return nullptr;
        for (int i = 0; table_[i].name || table_[i].message; ++i)
            if (i == code_ - 1)
                return &table_[i];
        return nullptr;
    }

    int code_ = 0;
    const ResultPair *table_ = nullptr;
};

} // namespace Vok
