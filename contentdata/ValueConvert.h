#pragma once
// Value converters: a tag's value is stored in one chunk type but read in
// whatever type the caller asks for. A converter turns a value of one type
// into another; the global list chains two of them when no single one fits
// (int list to float list goes through text).
//
// The six built-in converters (text to int, float and KUID; int, float and
// KUID to text) are made on the list's first use, in that order, and each
// links itself at the front of the list, so the list runs from the KUID-to-
// text converter back to the text-to-int one. Every produced value is a new
// owned core; a produced text carries its terminating NUL in its byte
// count. A converter reads its input text up to the first NUL, and never
// past the input's byte count.
#include "contentdata/ACSChunkRef.h"

#include <cstddef>
#include <cstdint>

class ACSConverterList;

class ACSConverter {
public:
    // Registers the converter at the front of the global list.
    ACSConverter(int32_t fromType, int32_t toType);
    ACSConverter(const ACSConverter &) = delete;
    ACSConverter &operator=(const ACSConverter &) = delete;
    // Unlinks the converter from its list.
    virtual ~ACSConverter();

    // Writes the converted value (or an empty handle for no value) to out.
    // The base class does nothing.
    virtual void Convert(const ACSRawDataRef &in, ACSRawDataRef &out);

    int32_t FromType() const { return fromType_; }
    int32_t ToType() const { return toType_; }
    ACSConverter *Next() const { return next_; }
    ACSConverter *Previous() const { return prev_; }

private:
    friend class ACSConverterList;
    ACSConverter *prev_ = nullptr;
    ACSConverter *next_ = nullptr;
    ACSConverterList *list_ = nullptr;
    int32_t fromType_;
    int32_t toType_;
};

class ACSConverterList {
public:
    // The global list, with the built-in converters registered.
    static ACSConverterList &Instance();

    // Replaces out with in converted from fromType to toType, or with an
    // empty handle when nothing converts:
    // 1. equal types: out becomes in itself (shared, not copied);
    // 2. either type 0: empty;
    // 3. the first converter in list order for (fromType, toType);
    // 4. else the first pair p, q in list order with p from fromType and q
    //    from p's result type to toType, applied one after the other;
    // 5. else empty.
    static void Convert(int32_t fromType, const ACSRawDataRef &in, int32_t toType, ACSRawDataRef &out);

    void Add(ACSConverter *converter);
    void Remove(ACSConverter *converter);
    ACSConverter *First() const { return first_; }
    ACSConverter *Last() const { return last_; }

private:
    friend class ACSConverter;
    ACSConverterList() = default;
    static ACSConverterList &Storage();

    ACSConverter *first_ = nullptr;
    ACSConverter *last_ = nullptr;
};

// String (4) to int list (6): when IsNumericText, the decimal number at the
// start of the text (a sign and digits; a value beyond the int32 range is
// held at the nearest end) as one 4-byte value; else no value.
class ACSConverter_TextInt : public ACSConverter {
public:
    ACSConverter_TextInt() : ACSConverter(ACS_TYPE_STRING, ACS_TYPE_INTS) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// String (4) to float list (3): when IsNumericText, the number scanned as
// one 4-byte float (nearest float; out-of-range values give infinity or
// zero); no value when the text holds no number (a lone '.').
class ACSConverter_TextFloat : public ACSConverter {
public:
    ACSConverter_TextFloat() : ACSConverter(ACS_TYPE_STRING, ACS_TYPE_FLOATS) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// String (4) to KUID (7): always a value: KUID::Parse(text, not strict),
// packed; no text or a text that does not parse gives the NULL KUID.
class ACSConverter_TextKUID : public ACSConverter {
public:
    ACSConverter_TextKUID() : ACSConverter(ACS_TYPE_STRING, ACS_TYPE_KUID) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// Int list (6) to string (4): every complete 4-byte value with "%d", joined
// by ","; no value without a complete value.
class ACSConverter_IntText : public ACSConverter {
public:
    ACSConverter_IntText() : ACSConverter(ACS_TYPE_INTS, ACS_TYPE_STRING) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// Float list (3) to string (4): every complete float in FormatTagFloat's
// form, joined by ","; no value without a complete value.
class ACSConverter_FloatText : public ACSConverter {
public:
    ACSConverter_FloatText() : ACSConverter(ACS_TYPE_FLOATS, ACS_TYPE_STRING) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// KUID (7) to string (4): the first 8 bytes unpacked and printed with
// KUID::ToTagText; fewer than 8 bytes give no value.
class ACSConverter_KUIDText : public ACSConverter {
public:
    ACSConverter_KUIDText() : ACSConverter(ACS_TYPE_KUID, ACS_TYPE_STRING) {}
    void Convert(const ACSRawDataRef &in, ACSRawDataRef &out) override;
};

// The target's value becomes the source's value (shared, kept alive)
// converted from the source's type to the target's current type; an empty
// value when nothing converts. Nothing happens for an empty target.
void SetValueFrom(const ACSChunkRef &target, const ACSChunkRef &source);

// The numeric-text test that guards text-to-number conversion: an optional
// leading '-', then digits, at most one '.', and at most one exponent 'e'
// after the '.' followed directly by '+' or '-' and at least one more
// character; trailing blanks and tabs are ignored; leading blanks, 'E', a
// second '.', letters and inner blanks are not numeric, and neither is a
// text without anything but the '-'. The first form stops at a NUL.
bool IsNumericText(const char *text);
bool IsNumericText(const char *text, size_t length);

// The text form of one float value: the "%g" form when it reads back as the
// same float, else the shortest of 7, 8 and 9 significant digits that does.
// A form with an exponent always has a '.' in front of the 'e' ("1.0e+20"),
// so that IsNumericText accepts it and the value reads back unchanged.
// Writes at most size - 1 characters and a NUL; returns the length.
size_t FormatTagFloat(float value, char *buffer, size_t size);
