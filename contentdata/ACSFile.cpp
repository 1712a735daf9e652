#include "contentdata/ACSFile.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Placeholder of a size field until the size is known.
constexpr uint32_t kSizePlaceholder = 0xFFFFFFFF;

// The bytes being written. A file is composed in memory, its size fields
// filled in there, and handed to the stream in one write: the stream sees
// the same bytes as if each size had been patched in place, without a seek
// per record (and a stream that cannot seek back can take a file too).
struct Writer {
    std::vector<uint8_t> bytes;
    bool cut = false;      // a container deeper than the limit was left out
    bool tooLarge = false; // the bytes passed what a size field can hold, or memory

    void Append(const void *data, size_t n) {
        if (n == 0) return;
        if (n > kMaxBytes - bytes.size()) {
            tooLarge = true;
            return;
        }
        const auto *p = static_cast<const uint8_t *>(data);
        try {
            const size_t at = bytes.size();
            bytes.resize(at + n);
            std::memcpy(bytes.data() + at, p, n);
        } catch (const std::bad_alloc &) {
            tooLarge = true;
        }
    }
    // Stores the number of bytes after the size field at offset.
    void FillSize(size_t offset) {
        if (offset + 4 > bytes.size()) return;
        TagBytes::StoreU32(bytes.data() + offset, uint32_t(bytes.size() - offset - 4));
    }
    // Stream positions and the body size are 32-bit signed.
    static constexpr size_t kMaxBytes = 0x7FFFFFFF;
};

uint8_t RecordCodeOfType(int32_t type) {
    switch (type) {
    case ACS_TYPE_CONTAINER: return TAG_RECORD_CONTAINER;
    case ACS_TYPE_RAW: return TAG_RECORD_RAW;
    case ACS_TYPE_FLOATS: return TAG_RECORD_FLOATS;
    case ACS_TYPE_INTS: return TAG_RECORD_INTS;
    case ACS_TYPE_KUID: return TAG_RECORD_KUID;
    case ACS_TYPE_STRING:
    case 5: return TAG_RECORD_STRING;
    default: return TAG_RECORD_NONE; // 0, and every type the format has no code for
    }
}

// Writes the records of a range at depth (the body is depth 0; a container
// record in a range at depth d holds a range at depth d + 1).
void WriteChildren(ACSChunk *chunk, Writer &out, int depth);

// Writes a record's size placeholder, name and code; false (nothing
// written) when the record is left out. start receives the offset of its
// size field.
bool WriteRecordHead(const char *text, uint32_t nameBytes, int32_t type, Writer &out, int depth, size_t &start) {
    if (nameBytes >= kACSMaxNameBytes) {
        MorvexLogError("WriteACSRecord> tag name of %u bytes (\"%.40s...\") is longer than a binary tag file can "
                       "hold (%u bytes); the tag is not written",
                       nameBytes, text ? text : "", kACSMaxNameBytes - 1);
        return false;
    }
    if (type == ACS_TYPE_CONTAINER && depth + 1 > kMaxTagDepth) {
        // Its records would lie deeper than a reader follows, which would
        // make the whole file unreadable: the container is left out.
        out.cut = true;
        return false;
    }

    // Size placeholder, name length, name and NUL, code.
    uint8_t head[4 + 1 + kACSMaxNameBytes + 1];
    TagBytes::StoreU32(head, kSizePlaceholder);
    size_t used = 4;
    head[used++] = uint8_t(nameBytes ? nameBytes + 1 : 0);
    if (nameBytes) {
        std::memcpy(head + used, text, nameBytes);
        used += nameBytes;
        head[used++] = 0;
    }
    head[used++] = RecordCodeOfType(type);
    start = out.bytes.size();
    out.Append(head, used);
    return true;
}

bool WriteRecord(ACSChunk *chunk, const Vok::PString &name, Writer &out, int depth) {
    const int32_t type = chunk ? chunk->Type() : ACS_TYPE_NONE;
    size_t start;
    if (!WriteRecordHead(name, uint32_t(name.Length()), type, out, depth, start)) return false;
    if (type == ACS_TYPE_CONTAINER) {
        WriteChildren(chunk, out, depth + 1);
    } else if (type != ACS_TYPE_NONE && chunk) {
        const uint32_t size = chunk->DataSize();
        const void *data = chunk->Data();
        if (size && data) out.Append(data, size);
    }
    out.FillSize(start);
    return true;
}

void WriteChildren(ACSChunk *chunk, Writer &out, int depth) {
    if (!chunk) return;
    for (TagChildWalk walk(chunk); !out.tooLarge && walk.Next();) {
        const std::string_view name = walk.Name();
        const int32_t type = walk.Type();
        size_t start;
        if (!WriteRecordHead(name.data(), uint32_t(name.size()), type, out, depth, start)) continue;
        if (type == ACS_TYPE_CONTAINER) {
            const ACSChunkRef child = walk.Container();
            WriteChildren(child.GetPointer(), out, depth + 1);
        } else if (type != ACS_TYPE_NONE && walk.Data()) {
            out.Append(walk.Data(), walk.Size());
        }
        out.FillSize(start);
    }
}

// Reports what was left out. A file too large for its size fields keeps
// only its header (body size 0); a record alone is not written at all.
void Finish(Writer &out, size_t keepOnOverflow, TStream &stream) {
    if (out.cut) {
        NoteTagDepthCut();
        MorvexLogError("WriteACSBinaryFile> tag tree nested deeper than %d levels; the deeper containers are not "
                       "written",
                       kMaxTagDepth);
    }
    if (out.tooLarge) {
        MorvexLogError("WriteACSBinaryFile> tag tree too large for a binary tag file (more than %zu bytes, or "
                       "more than memory holds); its records are not written",
                       Writer::kMaxBytes);
        out.bytes.resize(keepOnOverflow);
        if (keepOnOverflow) out.FillSize(keepOnOverflow - 4);
    }
    if (!out.bytes.empty()) stream.Write(out.bytes.data(), uint32_t(out.bytes.size()));
}

} // namespace

void WriteACSBinaryFile(const ACSChunkRef &container, TStream &stream) {
    Writer out;
    uint8_t header[16];
    TagBytes::StoreU32(header, kACSFileMagic);
    TagBytes::StoreU32(header + 4, kACSFileVersion);
    TagBytes::StoreU32(header + 8, 0);
    TagBytes::StoreU32(header + 12, kSizePlaceholder);
    out.Append(header, sizeof header);
    WriteChildren(container.GetPointer(), out, 0);
    out.FillSize(12);
    Finish(out, sizeof header, stream);
}

bool WriteACSRecord(const ACSChunkRef &chunk, const Vok::PString &name, TStream &stream) {
    Writer out;
    const bool written = WriteRecord(chunk.GetPointer(), name, out, 0);
    Finish(out, 0, stream);
    return written && !out.tooLarge;
}

void WriteACSChildRecords(const ACSChunkRef &chunk, TStream &stream) {
    Writer out;
    WriteChildren(chunk.GetPointer(), out, 0);
    Finish(out, 0, stream);
}
