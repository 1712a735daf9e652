#include "contentdata/ValueConvert.h"

#include "contentdata/MorvexLog.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The input text of a converter: the bytes up to the first NUL, never past
// the byte count.
struct TextView {
    const char *text;
    size_t length;
};

TextView TextOf(const ACSRawDataRef &in) {
    if (!in) return {"", 0};
    const auto *p = reinterpret_cast<const char *>(in->Data());
    return {p, strnlen(p, in->Size())};
}

// A new owned core holding the text and one NUL; empty when the text (with
// its NUL) would not fit a 32-bit size.
ACSRawDataRef TextValue(const char *text, size_t length) {
    if (length >= std::numeric_limits<uint32_t>::max()) {
        MorvexLogError("ACSConverter> text of %zu bytes is too long for a tag value", length);
        return {};
    }
    uint8_t *bytes;
    ACSRawDataRef out = ACSRawDataCore::Allocate(uint32_t(length + 1), &bytes);
    if (length) std::memcpy(bytes, text, length);
    bytes[length] = 0;
    return out;
}

ACSRawDataRef FourBytes(uint32_t bits) {
    uint8_t *bytes;
    ACSRawDataRef out = ACSRawDataCore::Allocate(4, &bytes);
    TagBytes::StoreU32(bytes, bits);
    return out;
}

// "%d" scanning: an optional sign and decimal digits at the start of the
// text. False when there are no digits. A value beyond the int32 range is
// held at the nearest end of the range.
bool ScanInt(const char *p, const char *end, int32_t &value) {
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (p >= end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1; // keep it small; clamped below
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    value = int32_t(v);
    return true;
}

// "%f" scanning of a text that passed IsNumericText: the nearest float.
// Values too large for a float give infinity and values too small zero,
// keeping the sign. False when there is no number at the start.
bool ScanFloat(const char *p, const char *end, float &value) {
    float f = 0;
    auto r = std::from_chars(p, end, f, std::chars_format::general);
    if (r.ec == std::errc()) {
        value = f;
        return true;
    }
    if (r.ec != std::errc::result_out_of_range) return false;
    const bool negative = p < end && *p == '-';
    bool huge;
    double d = 0;
    auto rd = std::from_chars(p, end, d, std::chars_format::general);
    if (rd.ec == std::errc()) {
        huge = std::fabs(d) > 1.0;
    } else {
        // Beyond even a double: the sign of the exponent tells which end.
        const char *e = static_cast<const char *>(std::memchr(p, 'e', size_t(end - p)));
        huge = !(e && e + 1 < end && e[1] == '-');
    }
    const float magnitude = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    value = negative ? -magnitude : magnitude;
    return true;
}

bool SameFloat(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// The built-in converters, made on the list's first use in this order.
struct BuiltinConverters {
    ACSConverter_TextInt textInt;
    ACSConverter_TextFloat textFloat;
    ACSConverter_TextKUID textKUID;
    ACSConverter_IntText intText;
    ACSConverter_FloatText floatText;
    ACSConverter_KUIDText kuidText;
};

void EnsureBuiltins() { static BuiltinConverters builtins; }

} // namespace

// --- ACSConverter and the list ---

ACSConverter::ACSConverter(int32_t fromType, int32_t toType) : fromType_(fromType), toType_(toType) {
    ACSConverterList::Storage().Add(this);
}

ACSConverter::~ACSConverter() {
    if (list_) list_->Remove(this);
}

void ACSConverter::Convert(const ACSRawDataRef &, ACSRawDataRef &) {}

ACSConverterList &ACSConverterList::Storage() {
    static ACSConverterList list;
    return list;
}

ACSConverterList &ACSConverterList::Instance() {
    EnsureBuiltins();
    return Storage();
}

void ACSConverterList::Add(ACSConverter *converter) {
    if (!converter || converter->list_) return;
    converter->list_ = this;
    converter->prev_ = nullptr;
    converter->next_ = first_;
    if (first_)
        first_->prev_ = converter;
    else
        last_ = converter;
    first_ = converter;
}

void ACSConverterList::Remove(ACSConverter *converter) {
    if (!converter || converter->list_ != this) return;
    if (converter->prev_)
        converter->prev_->next_ = converter->next_;
    else
        first_ = converter->next_;
    if (converter->next_)
        converter->next_->prev_ = converter->prev_;
    else
        last_ = converter->prev_;
    converter->prev_ = converter->next_ = nullptr;
    converter->list_ = nullptr;
}

void ACSConverterList::Convert(int32_t fromType, const ACSRawDataRef &in, int32_t toType, ACSRawDataRef &out) {
    // in may be out itself: hold the input apart before out changes.
    ACSRawDataRef input = in;
    if (toType == fromType) {
        out = std::move(input);
        return;
    }
    out.Reset();
    if (toType == ACS_TYPE_NONE || fromType == ACS_TYPE_NONE) return;
    ACSConverterList &list = Instance();
    for (ACSConverter *c = list.first_; c; c = c->next_)
        if (c->fromType_ == fromType && c->toType_ == toType) {
            c->Convert(input, out);
            return;
        }
    for (ACSConverter *p = list.first_; p; p = p->next_) {
        if (p->fromType_ != fromType) continue;
        for (ACSConverter *q = list.first_; q; q = q->next_)
            if (q->fromType_ == p->toType_ && q->toType_ == toType) {
                ACSRawDataRef between;
                p->Convert(input, between);
                q->Convert(between, out);
                return;
            }
    }
}

// --- The six converters ---

void ACSConverter_TextInt::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    out.Reset();
    const TextView t = TextOf(in);
    if (!IsNumericText(t.text, t.length)) return;
    int32_t value;
    if (ScanInt(t.text, t.text + t.length, value)) out = FourBytes(uint32_t(value));
}

void ACSConverter_TextFloat::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    out.Reset();
    const TextView t = TextOf(in);
    if (!IsNumericText(t.text, t.length)) return;
    float value;
    if (!ScanFloat(t.text, t.text + t.length, value)) return;
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    out = FourBytes(bits);
}

void ACSConverter_TextKUID::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    const TextView t = TextOf(in);
    const KUID kuid = KUID::Parse(t.text, t.length, false);
    uint8_t *bytes;
    out = ACSRawDataCore::Allocate(8, &bytes);
    KUID::PackBytes(kuid, bytes);
}

void ACSConverter_IntText::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    out.Reset();
    if (!in || in->Size() < 4) return;
    const uint32_t count = in->Size() / 4;
    std::string text;
    text.reserve(size_t(count) * 12);
    char number[16];
    for (uint32_t i = 0; i < count; ++i) {
        if (i) text.push_back(',');
        const auto value = int32_t(TagBytes::LoadU32(in->Data() + size_t(i) * 4));
        auto r = std::to_chars(number, number + sizeof number, value);
        text.append(number, r.ptr);
    }
    out = TextValue(text.data(), text.size());
}

void ACSConverter_FloatText::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    out.Reset();
    if (!in || in->Size() < 4) return;
    const uint32_t count = in->Size() / 4;
    std::string text;
    text.reserve(size_t(count) * 10);
    char number[48];
    for (uint32_t i = 0; i < count; ++i) {
        if (i) text.push_back(',');
        const size_t n = FormatTagFloat(TagBytes::LoadFloat(in->Data() + size_t(i) * 4), number, sizeof number);
        text.append(number, n);
    }
    out = TextValue(text.data(), text.size());
}

void ACSConverter_KUIDText::Convert(const ACSRawDataRef &in, ACSRawDataRef &out) {
    out.Reset();
    if (!in || in->Size() < 8) return;
    // A KUID tag read as text: its text is made for this value alone, not
    // pooled (a table of a million KUIDs would pool a million texts).
    char text[KUID::kTagTextRoom];
    const size_t n = KUID::UnpackBytes(in->Data()).FormatTagText(text);
    out = TextValue(text, n);
}

// --- Free functions ---

void SetValueFrom(const ACSChunkRef &target, const ACSChunkRef &source) {
    if (target.IsEmpty()) return;
    ACSRawDataRef value;
    int32_t sourceType = ACS_TYPE_NONE;
    if (!source.IsEmpty()) {
        sourceType = source->Type();
        value = source->BorrowValue();
    }
    const int32_t targetType = target->Type();
    ACSRawDataRef converted;
    ACSConverterList::Convert(sourceType, value, targetType, converted);
    target->SetValue(targetType, std::move(converted));
}

bool IsNumericText(const char *text) { return text && IsNumericText(text, std::strlen(text)); }

bool IsNumericText(const char *text, size_t length) {
    if (!text) return false;
    length = strnlen(text, length);
    if (length == 0) return false;
    size_t i = 0;
    if (text[0] == '-') i = 1;
    if (i == length) return false;
    size_t end = length;
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == i) return false;
    bool dot = false;
    bool exponent = false;
    while (i < end) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++i;
        } else if (c == '.') {
            if (dot) return false;
            dot = true;
            ++i;
        } else if (c == 'e') {
            if (!dot || exponent) return false;
            exponent = true;
            // A sign directly behind, and at least one more character.
            if (i + 1 >= end || (text[i + 1] != '+' && text[i + 1] != '-')) return false;
            if (i + 2 >= end) return false;
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

size_t FormatTagFloat(float value, char *buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    char text[48];
    char *end = text;
    for (int precision = 6; precision <= 9; ++precision) {
        auto r = std::to_chars(text, text + sizeof text - 4, double(value), std::chars_format::general, precision);
        end = r.ptr;
        if (!std::isfinite(value)) break;
        float back = 0;
        auto b = std::from_chars(text, end, back, std::chars_format::general);
        if (b.ec == std::errc() && SameFloat(back, value)) break;
    }
    *end = 0;
    // An exponent needs a '.' before it to read back as a number.
    if (char *e = std::strchr(text, 'e')) {
        if (!std::memchr(text, '.', size_t(e - text))) {
            std::memmove(e + 2, e, size_t(end - e) + 1);
            e[0] = '.';
            e[1] = '0';
            end += 2;
        }
    }
    size_t length = size_t(end - text);
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
    return length;
}
