// The stream form of a KUID: the content id, then the packed word 0.
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"

void KUID::WriteToStream(TStream &stream) const {
    stream.DropReadAhead();
    const Packed packed = Pack(*this);
    stream.WriteUInt(packed.word1);
    stream.WriteUInt(packed.word0);
}

void KUID::ReadFromStream(TStream &stream) {
    uint32_t content = 0;
    uint32_t word0 = 0;
    stream.ReadUInt(content);
    stream.ReadUInt(word0);
    *this = Unpack(word0, content);
    if (stream.ReadAheadCount() == 0 && stream.Eof()) *this = Null();
}
