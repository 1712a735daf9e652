/*
 * Reads indexed mesh definitions from chunked files (an outer "VIRF" block holding INFO, then CHNK
 * blocks each with MATL, GEOM and an optional NINF, then optional INFL or SKEL and ATCH blocks),
 * or rebuilds one from another definition through its query methods. Either way the chunk geometry
 * and materials come first; after them the skeleton, the skin weights, the totals, the bounds and
 * the texel scale are derived. Materials are made while reading, but their textures wait in
 * pending_ until ResolveTextures. The collision tree is built on a worker thread and handed over
 * by GetCollisionTree. Every load step returns 0 on success and a nonzero code at the first check
 * that fails.
 */
#include "kelvaro/plugins/MeshDefinition.h"

#include "kelvaro/plugins/MeshResources.h"
#include "kelvaro/plugins/OverlappedResource.h"
#include "vokbase/File.h"
#include "vokdraw/TriangleGeometry.h"
#include "vokstore/ResourceDatabase.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

using Vok::MemoryFile;

// Engine chunk type of a primitive code; -1 for an unknown code.
int ChunkTypeOf(uint32_t code) {
    // Only the six listed codes map to a chunk type. For example, flags whose low five bits are 8
    // give type 1, while a code of 3 gives -1, and ReadGeometry then rejects the chunk with 3.
    switch (code) {
    case 0: return 5;
    case 1: return 3;
    case 2: return 4;
    case 4: return 0;
    case 8: return 1;
    case 16: return 2;
    default: return -1;
    }
}

// The position just after a chunk's size field plus its size.
uint64_t EndOf(const MemoryFile &file, uint32_t size) { return uint64_t(file.Tell()) + size; }

// Keeps what follows the last slash or backslash, so "a/b\c.dds" gives "c.dds". A path without a
// separator comes back whole.
std::string FileNamePart(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies count raw 4-byte values straight into out and returns the byte read's result. Most
// callers ignore that result and rely on the earlier size checks.
bool ReadFloats(MemoryFile &file, float *out, size_t count) { return file.ReadBytes(out, count * 4); }

// The arithmetic of a random-access range over file bytes, from the
// range's own step (Advance) and distance (Distance).
template <class Self, class T> struct ValuesOverBytes {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T *;
    using reference = T;

    // These are CRTP casts. They let the shared operators below reach the derived range's Advance
    // and Distance without any virtual calls.
    Self &self() { return static_cast<Self &>(*this); }
    const Self &self() const { return static_cast<const Self &>(*this); }
    // All of the arithmetic is built on this one call. A derived range only supplies Advance,
    // Distance, dereference, pre-increment and equality.
    Self &operator+=(difference_type n) {
        self().Advance(n);
        return self();
    }
    Self &operator-=(difference_type n) { return *this += -n; }
    Self operator+(difference_type n) const { return Self(self()) += n; }
    friend Self operator+(difference_type n, const Self &i) { return i + n; }
    Self operator-(difference_type n) const { return Self(self()) += -n; }
    // The distance between two positions counts values, not bytes, so std algorithms can size the
    // destination before they copy.
    difference_type operator-(const Self &o) const { return self().Distance(o); }
    Self &operator--() { return *this += -1; }
    Self operator++(int) {
        Self old = self();
        ++self();
        return old;
    }
    Self operator--(int) {
        Self old = self();
        *this += -1;
        return old;
    }
    T operator[](difference_type n) const { return *(*this + n); }
    // Ordering comes from the sign of Distance, so only positions over the same bytes with the
    // same layout can be compared meaningfully.
    bool operator<(const Self &o) const { return self().Distance(o) < 0; }
    bool operator>(const Self &o) const { return o < self(); }
    bool operator<=(const Self &o) const { return !(o < self()); }
    bool operator>=(const Self &o) const { return !(self() < o); }
};

// The values of T at one place of fixed-size records in file bytes (width
// values a record, stride bytes from one record to the next), read as a
// random-access range: an array is made from them in one copy, with no
// zeroing first and no per-value calls.
template <class T> class RecordValues : public ValuesOverBytes<RecordValues<T>, T> {
public:
    // at picks the value within a record; a value of 0 starts at the record's first value.
    RecordValues(const uint8_t *record, size_t stride, uint32_t width, uint32_t at = 0)
        : record_(record), stride_(stride), width_(width), at_(at) {}
    // memcpy reads the value whatever the alignment of the file bytes, so records at odd offsets
    // are fine.
    T operator*() const {
        T value;
        std::memcpy(&value, record_ + size_t(at_) * sizeof(T), sizeof(T));
        return value;
    }
    RecordValues &operator++() {
        // Wraps to the next record after width values. For example, with width 3 and stride 20,
        // stepping from at_ 2 moves record_ on by 20 bytes and resets at_ to 0.
        if (++at_ == width_) {
            at_ = 0;
            record_ += stride_;
        }
        return *this;
    }
    using ValuesOverBytes<RecordValues<T>, T>::operator++;
    // Uses floor division so that negative steps cross record boundaries correctly. For example,
    // at_ 1, width 3 and n = -2 give total -1; records starts at 0 and rest at -1, which is
    // corrected to rest 2 and records -1, so the position is one record back at value 2.
    void Advance(std::ptrdiff_t n) {
        const std::ptrdiff_t total = std::ptrdiff_t(at_) + n;
        std::ptrdiff_t records = total / std::ptrdiff_t(width_);
        std::ptrdiff_t rest = total % std::ptrdiff_t(width_);
        if (rest < 0) {
            rest += width_;
            --records;
        }
        record_ += records * std::ptrdiff_t(stride_);
        at_ = uint32_t(rest);
    }
    // Counts whole records times width, plus the difference in at_. It assumes both positions
    // share the same stride and width.
    std::ptrdiff_t Distance(const RecordValues &o) const {
        return (record_ - o.record_) / std::ptrdiff_t(stride_) * std::ptrdiff_t(width_) + std::ptrdiff_t(at_) -
               std::ptrdiff_t(o.at_);
    }
    // Equality compares only the record pointer and at_. An end made at record start +
    // stride*count with at_ 0 therefore matches what the increment produces after the last value.
    bool operator==(const RecordValues &o) const { return record_ == o.record_ && at_ == o.at_; }

private:
    const uint8_t *record_;
    size_t stride_;
    uint32_t width_;
    uint32_t at_;
};

// A run of values of T in file bytes.
template <class T> class PackedValues : public ValuesOverBytes<PackedValues<T>, T> {
public:
    // at must point at the first value; T is read with memcpy, so no alignment is needed.
    explicit PackedValues(const uint8_t *at) : at_(at) {}
    T operator*() const {
        T value;
        std::memcpy(&value, at_, sizeof(T));
        return value;
    }
    PackedValues &operator++() {
        at_ += sizeof(T);
        return *this;
    }
    using ValuesOverBytes<PackedValues<T>, T>::operator++;
    // One step is sizeof(T) bytes. For example, n = 3 over uint16_t values moves 6 bytes.
    void Advance(std::ptrdiff_t n) { at_ += n * std::ptrdiff_t(sizeof(T)); }
    std::ptrdiff_t Distance(const PackedValues &o) const { return (at_ - o.at_) / std::ptrdiff_t(sizeof(T)); }
    bool operator==(const PackedValues &o) const { return at_ == o.at_; }

private:
    const uint8_t *at_;
};

// Makes array from count records of width values each, the first value at
// first, records stride bytes apart. Records that follow each other without
// a gap are one run of values.
template <class T, class Array>
void FillFromRecords(Array &array, const uint8_t *first, size_t stride, uint32_t width, size_t count) {
    // When records have no gap, the values are one contiguous run and the cheaper packed range is
    // used. Positions with no texture sets (a stride of 12 and a width of 3 floats), indices
    // (stride 2, width 1) and normals (stride 12, width 3) all take this branch.
    if (stride == size_t(width) * sizeof(T)) {
        // With count 0 the begin and end are equal and the array becomes empty.
        array.assign(PackedValues<T>(first), PackedValues<T>(first + stride * count));
        return;
    }
    // Strided case: for example, positions inside 28-byte vertex records (12 bytes of position
    // plus two 8-byte texture pairs) take only the first 3 floats of each record.
    const RecordValues<T> begin(first, stride, width);
    array.assign(begin, RecordValues<T>(first + stride * count, stride, width));
}

} // namespace

MorvexIndexedMeshDefinition::MorvexIndexedMeshDefinition(const MeshSettings &settings) : settings_(settings) {}

MorvexIndexedMeshDefinition::~MorvexIndexedMeshDefinition() = default;

// ---------------------------------------------------------------------------
// Opening

int MorvexIndexedMeshDefinition::OpenFileData(MorvexGeometryBaseResource *resource, const Vok::PString &name) {
    // When the resource has a database, the given name is mapped to the database's file name
    // first. The resulting path is kept in name_, which later names generated materials and the
    // collision job.
    Vok::PString path = name;
    if (resource && resource->GetDatabase()) path = resource->GetDatabase()->GetFileName(name);
    name_ = path;
    const char *text = path;
    // Returns 2 when there is no path text or the file cannot be opened. Load needs this open
    // file, because it returns 2 on an empty file_.
    if (!text || !file_.Open(text)) return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// Loading an ".im" file

int MorvexIndexedMeshDefinition::Load(Vok::Display *display, Vok::MaterialManager *manager,
                                      MorvexGeometryBaseResource *resource, const Vok::PString &, uint32_t colour) {
    // The manager check comes first: without a manager this returns 5 before anything else is
    // touched.
    if (!manager) return 5;
    // Display capability 26 enables hardware skinning in DecideSkinning and sets the supported
    // matrix count of 24 that MakeHint passes to chunks.
    capability26_ = display && display->QueryCapability(26);
    if (capability26_) supportedMatrices_ = 24;
    // file_ must already hold the data (see OpenFileData); Load never opens it itself.
    if (file_.Empty()) return 2;
    MeshLoadContext context{display, manager, resource, colour, false};
    MemoryFile &file = file_;
    uint64_t outerEnd = 0;
    if (int r = ReadOuter(file, "IDXM", outerEnd)) return r;
    if (int r = ReadIndexedChunks(file, context)) return r;
    // The influences and attachments are optional and are read only while the position is still
    // inside the outer block; influences are always tried before attachments.
    if (file.Tell() < outerEnd)
        if (int r = ReadInfluences(file)) return r;
    if (file.Tell() < outerEnd)
        if (int r = ReadAttachments(file)) return r;
    ComputeTotals();
    // The outer block must be consumed exactly. Leftover or overrun bytes give 3, although the
    // totals have already been filled in by then.
    if (file.Tell() != outerEnd) return 3;
    // The skeleton is built with frame copies of each bone's pose, and before BuildSkin writes the
    // weights.
    BuildSkeleton(influences_, true);
    BuildSkin();
    ComputeBounds(*chunks_, boundsMin_, boundsMax_);
    texelScale_ = ComputeTexelScale(*chunks_);
    ComputeBox(*chunks_, box_);
    // The tree is built on a worker using chunks_, so this runs only after every chunk is final.
    StartCollisionJob();
    // The file is closed after loading, so a second Load on the same definition returns 2 unless
    // the file is opened again.
    file_.Close();
    return 0;
}

// Opens only when nothing is open yet. If a file is already open, path stays the name as given,
// not the database file name.
int MorvexIndexedMeshDefinition::OpenForLoad(MorvexGeometryBaseResource *resource, const Vok::PString &name,
                                             Vok::PString &path) {
    path = name;
    if (file_.Empty()) {
        if (resource && resource->GetDatabase()) path = resource->GetDatabase()->GetFileName(name);
        const char *text = path;
        if (!text || !file_.Open(text)) return 2;
    }
    // Reports 2 if opening left the file empty.
    return file_.Empty() ? 2 : 0;
}

int MorvexIndexedMeshDefinition::BeginFileLoad(Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
                                               const Vok::PString &name, const char *form, Vok::PString &path,
                                               uint64_t &outerEnd) {
    // The checks run in the same order as Load's (manager, then file, then outer header), but with
    // the form tag chosen by the caller.
    if (!manager) return 5;
    if (int r = OpenForLoad(resource, name, path)) return r;
    return ReadOuter(file_, form, outerEnd);
}

// For example, if the size field holds 1000 and the position after it is 8, then end is 1008. The
// size read itself is not checked; a short read leaves size 0.
int MorvexIndexedMeshDefinition::ReadOuter(MemoryFile &file, const char *form, uint64_t &end) {
    if (!file.ReadTag("VIRF")) return 3;
    uint32_t size = 0;
    file.Read(size);
    end = EndOf(file, size);
    return file.ReadTag(form) ? 0 : 3;
}

int MorvexIndexedMeshDefinition::ReadIndexedChunks(MemoryFile &file, MeshLoadContext &context) {
    // ReadInfo leaves the announced chunk count in chunkCount_.
    if (int r = ReadInfo(file, context)) return r;
    chunks_ = std::make_shared<ChunkArray>();
    materials_ = std::make_shared<MaterialArray>();
    const uint32_t announced = chunkCount_;
    // chunkCount_ is reset so that each ReadChunkNames call adds one and each dropped chunk takes
    // one away. Passing chunkCount_ as the index lets the next chunk reuse a dropped slot. For
    // example, with 3 chunks announced and an empty second chunk, the third chunk lands at index 1
    // and the count ends at 2.
    chunkCount_ = 0;
    for (uint32_t i = 0; i < announced; ++i)
        if (int r = ReadChunkNames(file, context, chunkCount_)) return r;
    return 0;
}

int MorvexIndexedMeshDefinition::ReadChunkHead(MemoryFile &file, uint64_t &end, const char *tag) {
    // A null tag skips the tag check, for callers that have already consumed the tag.
    if (tag && !file.ReadTag(tag)) return 3;
    uint32_t size = 0, version = 0;
    file.Read(size);
    end = EndOf(file, size);
    if (!file.Read(version)) return 3;
    // Only version 100 is accepted; any other version gives 4, not 3.
    return version == 100 ? 0 : 4;
}

int MorvexIndexedMeshDefinition::ReadTableHead(MemoryFile &file, uint32_t perItem, uint64_t &end, uint32_t &count) {
    if (int r = ReadChunkHead(file, end)) return r;
    if (!file.Read(count)) return 3;
    // Rejects a count whose minimum bytes (perItem each) exceed what is left, before anything is
    // allocated.
    if (uint64_t(count) * perItem > file.Left()) return 3;
    return 0;
}

int MorvexIndexedMeshDefinition::LoadConfigData(Vok::Display *display, Vok::MaterialManager *manager,
                                                MorvexGeometryBaseResource *, const Vok::ConfigData &,
                                                const Vok::PString &, uint32_t) {
    // This method accepts nothing: after the manager and capability checks it always returns 3.
    if (!manager) return 5;
    capability26_ = display && display->QueryCapability(26);
    // The geometry configuration layout is not known here: nothing loads.
    return 3;
}

// Rebuilds this definition from source's query methods instead of reading a file. Unlike the file
// path, it sizes the chunk, material and name arrays to the full count up front.
int MorvexIndexedMeshDefinition::LoadFromSource(Vok::Display *display, Vok::MaterialManager *manager,
                                                MorvexGeometryBaseResource *resource,
                                                const MorvexIndexedMeshDefinition &source, const Vok::PString &name,
                                                uint32_t colour) {
    if (!manager) return 5;
    capability26_ = display && display->QueryCapability(26);
    name_ = name;
    MeshLoadContext context{display, manager, resource, colour, false};
    std::memcpy(basePosition_, source.GetBasePosition(), sizeof basePosition_);
    std::memcpy(baseOrientation_, source.GetBaseOrientation(), sizeof baseOrientation_);
    maxInfluences_ = source.GetMaxInfluencesPerVertex();
    maxBones_ = source.GetMaxBonesPerChunk();
    const uint32_t count = source.GetNumChunks();
    chunks_ = std::make_shared<ChunkArray>(count);
    materials_ = std::make_shared<MaterialArray>(count);
    chunkNames_.assign(count, Vok::PString());
    chunkCount_ = count;
    // Each material must be made before its chunk, because BuildChunkFromSource takes the material
    // from materials_ at the same index.
    for (uint32_t i = 0; i < count; ++i) {
        if (int r = CreateMaterialFromSource(context, source, i)) return r;
        if (int r = BuildChunkFromSource(context, source, i)) return r;
        chunkNames_[i] = source.GetChunkName(i);
    }
    // Bones and attachments are copied after the chunks. Unlike Load, this path computes no
    // oriented box and starts no collision job here; GetCollisionTree starts the job later when it
    // is asked.
    CopyBonesFromSource(source);
    CopyAttachmentsFromSource(source);
    ComputeTotals();
    BuildSkeleton(influences_, true);
    BuildSkin();
    ComputeBounds(*chunks_, boundsMin_, boundsMax_);
    texelScale_ = ComputeTexelScale(*chunks_);
    return 0;
}

int MorvexIndexedMeshDefinition::CreateMaterialFromSource(MeshLoadContext &context,
                                                          const MorvexIndexedMeshDefinition &source, uint32_t index) {
    MaterialRecord record;
    record.textures = source.GetMaterialTextures(index);
    record.name = source.GetMaterialName(index);
    // A name without the decoration's separator gets a decorated one of its
    // own: the file's base name, a random number and the old name.
    if (record.name.empty() || record.name.find('*') == std::string::npos) {
        std::string base = FileNamePart(static_cast<const char *>(name_) ? static_cast<const char *>(name_) : "");
        const size_t dot = base.find_last_of('.');
        if (dot != std::string::npos) base.resize(dot);
        char made[1024];
        std::snprintf(made, sizeof made, "MorvexIndexedMeshDefinition::CreateMaterial> *%s*%x*%s*", base.c_str(),
                      unsigned(std::rand()), record.name.c_str());
        record.name = made;
    }
    for (uint32_t j = 0; j < source.GetMaterialPropertyCount(index); ++j)
        record.properties.emplace_back(source.GetMaterialPropertyText(index, j, false),
                                       source.GetMaterialPropertyText(index, j, true));
    record.flag = source.GetMaterialFlag(index);
    record.value = source.GetMaterialValue(index);
    record.display = source.GetDisplayMaterial(index);
    // The source's display power is multiplied by 128 before the material is made.
    record.display.power *= 128.0f;
    // CreateMaterialNamed is called directly, so this name is not decorated again by DecorateName.
    return CreateMaterialNamed(context, record, record.name, index);
}

int MorvexIndexedMeshDefinition::BuildChunkFromSource(MeshLoadContext &context,
                                                      const MorvexIndexedMeshDefinition &source, uint32_t index) {
    // All counts come from source, so the chunk is made with source's sizes. Its face count is
    // indices/3; for example, 300 indices give 100 faces.
    const uint32_t vertices = source.GetVertexCount(index);
    const uint32_t indices = source.GetIndexCount(index);
    const uint32_t faceNormals = source.GetFaceNormalCount(index);
    const uint32_t sets = source.GetTextureSetCount(index);
    const uint32_t influences = source.GetChunkInfluencesPerVertex(index);
    Vok::MeshMaterial *material = index < materials_->size() ? (*materials_)[index].get() : nullptr;
    // maxBones_ was copied from source, so the skinning decision uses source's limits.
    DecideSkinning(maxBones_);
    Vok::StandardChunkHint hint = MakeHint(influences, maxBones_, false);
    hint.textureSets = sets;
    hint.database = context.resource ? context.resource->GetDatabase() : nullptr;
    Vok::GeometryChunk *made =
        material ? material->CreateGeometryChunk(0, vertices, indices / 3, indices, faceNormals, hint) : nullptr;
    // A missing material or a refused chunk gives 3.
    if (!made) return 3;
    (*chunks_)[index].reset(made);
    Vok::GeometryChunk &chunk = *made;
    chunk.flags = Vok::kPrimTriangles;
    chunk.primitiveType = Vok::kPrimTriangles;
    chunk.faceCount = indices / 3;
    // Weights and the default colour are filled first; the colour copies below may then overwrite
    // the colour item.
    PrepareVertexItems(chunk, hint, vertices, context.colour);
    // A stride of 12 packs each position as 3 floats with no gap.
    source.CopyPositions(index, chunk.positions.data(), 12);
    uint32_t set = 0;
    // Source set n goes into the n-th texture item this chunk has. The set counter advances only
    // when the item exists, so missing items are skipped without losing a set.
    for (int item = Vok::kItemTexture0; item <= Vok::kItemTexture7 && set < sets; ++item)
        if (float *target = Vok::ItemFloats(chunk, item)) source.CopyTextureSet(index, set++, target, 8);
    if (indices) source.CopyIndices(index, chunk.indices.data());
    if (float *normals = Vok::ItemFloats(chunk, Vok::kItemNormal)) source.CopyNormals(index, normals, 12);
    if (uint32_t *c = Vok::ItemWords(chunk, Vok::kItemColour)) source.CopyColours(index, false, context.colour, c);
    if (uint32_t *c = Vok::ItemWords(chunk, Vok::kItemColour2)) source.CopyColours(index, true, context.colour, c);
    if (faceNormals) source.CopyFaceNormals(index, chunk.faceNormals.data());
    // The instances index with these: a source that names a vertex it does
    // not have makes no chunk.
    for (uint16_t i : chunk.indices)
        if (i >= vertices) return 3;
    return 0;
}

// influences_ is rebuilt from scratch. Orientations come back as quaternions and are turned into
// matrices; the identity quaternion stays when source writes nothing.
void MorvexIndexedMeshDefinition::CopyBonesFromSource(const MorvexIndexedMeshDefinition &source) {
    influences_.clear();
    const uint32_t bones = source.GetNumBones();
    for (uint32_t b = 0; b < bones; ++b) {
        Vok::InfluenceDefinition bone;
        const char *name = source.GetBoneName(b);
        const char *parent = source.GetBoneParentName(b);
        bone.name = name ? name : "";
        bone.parent = parent ? parent : "";
        source.GetBonePosition(b, bone.position);
        float q[4] = {0, 0, 0, 1};
        source.GetBoneOrientation(b, q);
        Vok::QuaternionToMatrix(q, bone.orientation);
        for (uint32_t e = 0; e < source.GetBoneEntryCount(b); ++e) {
            Vok::InfluenceEntry entry;
            entry.chunk = source.GetBoneEntryChunk(b, e);
            entry.influences.resize(source.GetBoneEntryInfluenceCount(b, e));
            // Entries with no influences are not kept, matching the file reader.
            if (entry.influences.empty()) continue;
            source.CopyBoneEntryInfluences(b, e, entry.influences.data());
            bone.entries.push_back(std::move(entry));
        }
        influences_.push_back(std::move(bone));
    }
    boneCount_ = bones;
}

// Attachment orientations go from matrix to quaternion in source and back to a matrix here.
void MorvexIndexedMeshDefinition::CopyAttachmentsFromSource(const MorvexIndexedMeshDefinition &source) {
    attachments_.clear();
    for (uint32_t i = 0; i < source.GetNumAttachments(); ++i) {
        MeshAttachment point;
        point.name = source.GetAttachmentName(i);
        float q[4] = {0, 0, 0, 1};
        source.GetAttachmentOrientation(i, q);
        Vok::QuaternionToMatrix(q, point.orientation);
        source.GetAttachmentPosition(i, point.position);
        attachments_.push_back(std::move(point));
    }
    attachmentCount_ = uint32_t(attachments_.size());
}

int MorvexIndexedMeshDefinition::LoadText(Vok::Display *display, Vok::MaterialManager *manager,
                                          MorvexGeometryBaseResource *resource, const Vok::PString &name,
                                          uint32_t colour) {
    // The name is mapped through the database the same way as in OpenFileData.
    Vok::PString path = name;
    if (resource && resource->GetDatabase()) path = resource->GetDatabase()->GetFileName(name);
    name_ = path;
    Vok::ConfigParser parser;
    const int parsed = parser.Parse(path);
    // These two parser codes pass through unchanged; any other failure gives 1 and an empty root
    // gives 3. A parsed file still ends in LoadConfigData, which returns 3 (or 5 without a
    // manager).
    if (parsed == Vok::ConfigParser::kUnreadable || parsed == Vok::ConfigParser::kMalformed) return parsed;
    if (parsed != Vok::ConfigParser::kOk) return 1;
    if (parser.GetRoot().IsEmpty()) return 3;
    return LoadConfigData(display, manager, resource, parser.GetRoot(), path, colour);
}

// Versions 100 to 104 are accepted, with fields added by version: 102 and later add the influence
// and bone limits, and 104 adds six floats that are read and dropped. The size field is read but
// not used to find an end.
int MorvexIndexedMeshDefinition::ReadInfo(MemoryFile &file, MeshLoadContext &) {
    if (!file.ReadTag("INFO")) return 3;
    uint32_t size = 0, version = 0;
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (version < 100 || version > 104) return 4;
    ReadFloats(file, basePosition_, 3);
    ReadFloats(file, baseOrientation_, 4);
    uint32_t count = 0;
    if (!file.Read(count)) return 3;
    if (version >= 102) {
        file.Read(maxInfluences_);
        file.Read(maxBones_);
    }
    if (version == 104) {
        float ignored[6];
        ReadFloats(file, ignored, 6);
    }
    // A CHNK takes at least 16 bytes.
    if (uint64_t(count) * 16 > file.Left()) return 3;
    chunkCount_ = count;
    return 0;
}

// Order matters here: the material is read and created at index before the geometry, because
// ReadGeometry takes that material to make the chunk. The arrays grow to index+1 and the count is
// raised before the geometry is read.
int MorvexIndexedMeshDefinition::ReadChunkNames(MemoryFile &file, MeshLoadContext &context, uint32_t index) {
    uint64_t end = 0;
    if (int r = ReadChunkHead(file, end, "CHNK")) return r;
    uint32_t skipped = 0;
    // One word after the chunk header is read and ignored.
    file.Read(skipped);
    MaterialRecord record;
    if (int r = ReadMaterial(file, context, record)) return r;
    if (int r = CreateMaterial(context, record, index)) return r;
    std::shared_ptr<Vok::GeometryChunk> chunk;
    std::string name;
    chunks_->resize(index + 1);
    chunkNames_.resize(index + 1);
    ++chunkCount_;
    if (int r = ReadGeometry(file, context, (*materials_)[index].get(), maxBones_, chunk, name)) return r;
    (*chunks_)[index] = chunk;
    chunkNames_[index] = Vok::PString(name.c_str());
    // A neighbour block is looked for only while the position is still inside this CHNK.
    if (file.Tell() < end) {
        if (file.PeekTag("NINF")) {
            if (int r = ReadNeighbours(file, *chunk)) return r;
        }
    }
    // A chunk with no vertices, no faces or no indices is removed again, along with its material
    // and its pending textures. ReadGeometry failures return before this point.
    if (!chunk->GetVertexCount() || !chunk->faceCount || !chunk->GetIndexCount()) DropEmptyChunk(index);
    return 0;
}

// Undoes what ReadChunkNames added for this index. pop_back removes the pending textures entry
// that CreateMaterial pushed for this chunk, since that entry is always the last one.
void MorvexIndexedMeshDefinition::DropEmptyChunk(uint32_t index) {
    chunks_->resize(index);
    materials_->resize(std::min<size_t>(materials_->size(), index));
    chunkNames_.resize(index);
    if (!pending_.empty()) pending_.pop_back();
    --chunkCount_;
}

// LOD files need MATL version 103; other files accept 102 or 103, and any other version gives 4.
int MorvexIndexedMeshDefinition::ReadMaterial(MemoryFile &file, MeshLoadContext &context, MaterialRecord &record) {
    if (!file.ReadTag("MATL")) return 3;
    uint32_t size = 0, version = 0;
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (context.lodFile ? version != 103 : (version != 102 && version != 103)) return 4;
    record.name = ReadPaddedString(file);
    uint32_t count = 0;
    if (!file.Read(count)) return 3;
    // Each key/value pair is taken to need at least 8 bytes, so an oversized count is refused
    // before the loop.
    if (uint64_t(count) * 8 > file.Left()) return 3;
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = ReadPaddedString(file);
        std::string value = ReadPaddedString(file);
        record.properties.emplace_back(std::move(key), std::move(value));
    }
    uint32_t flag = 0;
    file.Read(flag);
    record.flag = flag != 0;
    record.value = 1.0f;
    file.Read(record.value);
    // Each display colour is read as 3 floats, then the power. The colour at index 3 is then
    // halved.
    for (auto &colour : record.display.colours) ReadFloats(file, colour, 3);
    file.Read(record.display.power);
    for (float &c : record.display.colours[3]) c *= 0.5f;
    // Outside LOD files, version 102 zeroes colour 2 and sets the power to 10, and version 103
    // raises any power below 10 to 10; for example, a power of 4 becomes 10.
    if (!context.lodFile) {
        if (version == 102) {
            for (float &c : record.display.colours[2]) c = 0.0f;
            record.display.power = 10.0f;
        } else if (record.display.power < 10.0f) {
            record.display.power = 10.0f;
        }
    }
    if (!file.Read(count)) return 3;
    // At least 12 bytes per texture. Texture names keep only their file-name part; ResolveTextures
    // later joins them to the resource's folder.
    if (uint64_t(count) * 12 > file.Left()) return 3;
    for (uint32_t i = 0; i < count; ++i) {
        Vok::TextureDefinition texture;
        file.Read(texture.slot);
        texture.name = FileNamePart(ReadPaddedString(file));
        file.Read(texture.value);
        record.textures.push_back(std::move(texture));
    }
    return 0;
}

// For example, the resource name "chars/hero/body" gives "chars/hero". A name without a slash, or
// no resource at all, gives "".
std::string MorvexIndexedMeshDefinition::ResourceFolder(MorvexGeometryBaseResource *resource) {
    if (!resource) return std::string();
    const char *name = resource->GetName();
    std::string text(name ? name : "");
    const size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// Builds "owner*folder*stored". For example, owner "ui", resource "chars/hero/body" and stored
// "skin" give "ui*chars/hero*skin". With no resource both parts are empty, giving "**skin".
std::string MorvexIndexedMeshDefinition::DecorateName(MorvexGeometryBaseResource *resource,
                                                      const std::string &stored) const {
    std::string owner;
    if (resource) {
        const char *o = resource->GetOwnerName();
        owner = o ? o : "";
    }
    return owner + "*" + ResourceFolder(resource) + "*" + stored;
}

int MorvexIndexedMeshDefinition::CreateMaterial(MeshLoadContext &context, MaterialRecord &record, uint32_t index) {
    return CreateMaterialNamed(context, record, DecorateName(context.resource, record.name), index);
}

// With a manager, the material is looked up by its decorated name. On a miss, the name is recorded
// as missing on the resource, and a fallback is tried only when the resource allows one and the
// file is not an LOD file. Otherwise lookup code 3 becomes 6 and every other failure becomes 7.
int MorvexIndexedMeshDefinition::CreateMaterialNamed(MeshLoadContext &context, MaterialRecord &record,
                                                     const std::string &decorated, uint32_t index) {
    const Vok::PString decoratedName(decorated.c_str());
    std::shared_ptr<Vok::MeshMaterial> material;
    if (context.manager) {
        int code = 0;
        material = context.manager->GetMaterial(decoratedName, code);
        if (code != 0 || !material) {
            if (!code) code = 7;
            if (context.resource) context.resource->AddMissingMaterial(decoratedName);
            if (!context.resource || !context.resource->AllowsFallbackMaterial() || context.lodFile)
                return code == 3 ? 6 : 7;
            std::string type, name;
            Vok::MaterialManager::SplitDecoratedMaterialName(decorated.c_str(), type, name);
            const char *own = context.manager->GetNameString();
            // The fallback name is the split-off name plus "m." plus the manager's own name
            // string; for example, "skin" with manager name "x" gives "skinm.x".
            const std::string fallback = name + "m." + (own ? own : "");
            material = context.manager->GetMaterial(Vok::PString(fallback.c_str()), code);
            if (code != 0 || !material) return 7;
            // The fallback material keeps the decorated name it was asked for as its request name.
            material->SetRequestName(decoratedName);
        }
        if (context.resource) material->SetPriority(context.resource->GetPriority());
    } else {
        // Without a manager, a NullMaterial stands in, typed by the type part of the decorated
        // name.
        material = std::make_shared<Vok::NullMaterial>(decoratedName);
        std::string type, name;
        Vok::MaterialManager::SplitDecoratedMaterialName(decorated.c_str(), type, name);
        material->SetCreationType(type);
    }
    // The record's display, flag, value and properties are applied to whichever material was
    // found, made or fell back.
    material->SetDisplayMaterialProperties(record.display);
    material->SetFlag(1, record.flag);
    material->SetMaterialValue(record.value);
    for (const auto &p : record.properties) material->SetProperty(p.first, p.second);
    if (materials_->size() <= index) materials_->resize(index + 1);
    (*materials_)[index] = material;
    // The textures are held back until ResolveTextures; a material has none until that call.
    pending_.push_back(PendingTextures{material, context.resource, decorated, record.textures});
    return 0;
}

// Hardware skinning is chosen only when every limit fits and SoftwareAnimation is off. Once set,
// it is never cleared here, so it carries over to later chunks. For example, maxInfluences_ 4 with
// 20 bones fits the 24 matrices set when capability 26 is present.
void MorvexIndexedMeshDefinition::DecideSkinning(uint32_t maxBones) {
    if (maxInfluences_ > 0 && maxInfluences_ <= supportedInfluences_ && supportedMatrices_ >= maxBones &&
        capability26_ && !settings_.On(MeshSettings::SoftwareAnimation))
        hardwareSkinning_ = true;
}

Vok::StandardChunkHint MorvexIndexedMeshDefinition::MakeHint(uint32_t influences, uint32_t,
                                                             bool fromDefault) const {
    // fromDefault chooses between the default hint and the (2, 0) hint. ReadGeometry passes true
    // only for LOD files.
    Vok::StandardChunkHint hint = fromDefault ? Vok::StandardChunkHint() : Vok::StandardChunkHint(2, 0);
    // Vertex and index modes come from the settings when given, and are otherwise 2.
    hint.vertexMode = settings_.given[MeshSettings::DynamicVertex] ? settings_.value[MeshSettings::DynamicVertex] : 2;
    hint.indexMode = settings_.given[MeshSettings::DynamicIndex] ? settings_.value[MeshSettings::DynamicIndex] : 2;
    if (settings_.On(MeshSettings::SoftwareLighting)) hint.flags |= 1;
    hint.influences = influences;
    // Skinned chunks get bit 2, plus bit 4 for software skinning, or 4 weights and the supported
    // matrix count for hardware skinning. For example, 3 influences without hardware skinning give
    // flags 2|4 = 6.
    if (influences > 0) {
        hint.flags |= 2;
        if (hardwareSkinning_) {
            hint.weightCount = 4;
            hint.matrixCount = supportedMatrices_;
            if (settings_.On(MeshSettings::HardwareAnimationFloatPrecision)) hint.flags |= 8;
        } else {
            hint.flags |= 4;
        }
    }
    return hint;
}

// Header fields depend on version and file kind. The extra word exists only above 200. The texture
// set count exists only in non-LOD files from 103 to 199. Influences exist above 101. A name
// exists in LOD files from 103 on, and in non-LOD files at versions 200 and 201.
int MorvexIndexedMeshDefinition::ReadGeometry(MemoryFile &file, MeshLoadContext &context,
                                              Vok::MeshMaterial *material, uint32_t maxBones,
                                              std::shared_ptr<Vok::GeometryChunk> &out, std::string &name) {
    if (!file.ReadTag("GEOM")) return 3;
    uint32_t size = 0, version = 0;
    file.Read(size);
    const uint64_t end = EndOf(file, size);
    if (!file.Read(version)) return 3;
    if (version < 101 || version > 201) return 4;
    const bool lod = context.lodFile;
    uint32_t flags = 0, extra = 0, vertices = 0, faces = 0, indices = 0, faceNormals = 0, sets = 1, influences = 0;
    float hintValue = 0.0f;
    file.Read(flags);
    if (version > 200) file.Read(extra);
    file.Read(hintValue);
    file.Read(vertices);
    file.Read(faces);
    file.Read(indices);
    if (!file.Read(faceNormals)) return 3;
    if (!lod && version >= 103 && version <= 199) file.Read(sets);
    if (version > 101) file.Read(influences);
    if (lod ? version >= 103 : (version == 200 || version == 201)) name = ReadPaddedString(file);
    const int type = ChunkTypeOf(flags & 31);
    // An unknown primitive code rejects the chunk with 3 before any sizes are trusted.
    if (type < 0) return 3;
    // LOD geometry always has exactly one texture set, whatever the header holds.
    if (lod) sets = 1;
    // Vertex colours are present only in non-LOD files from version 104 to 199.
    const bool colours = !lod && version >= 104 && version <= 199;
    const bool extraVectors = (extra & 1) != 0;
    // Every block must lie in the data before anything is made.
    const unsigned __int128 need = (unsigned __int128)vertices * (12u + 8u * (unsigned __int128)sets) +
                                   (unsigned __int128)indices * 2 + (unsigned __int128)vertices * 12 +
                                   (colours ? (unsigned __int128)vertices * 4 : 0) +
                                   (unsigned __int128)faceNormals * 12 +
                                   (extraVectors ? (unsigned __int128)vertices * 12 : 0);
    // The sum is done in 128 bits so that huge counts cannot wrap. For example, 100 vertices with
    // 1 set, 300 indices and 100 face normals need 2000 + 600 + 1200 + 1200 = 5000 bytes.
    if (need > file.Left()) return 3;

    DecideSkinning(maxBones);
    Vok::StandardChunkHint hint = MakeHint(influences, maxBones, lod);
    hint.hintValue = hintValue;
    hint.extraVectors = extraVectors;
    // The texture set count and the database go into the hint only outside LOD files.
    if (!lod) {
        hint.textureSets = sets;
        hint.database = context.resource ? context.resource->GetDatabase() : nullptr;
    }
    // Made unsized: each array is then made from the file's bytes in one
    // copy (the items the file does not hold are filled once).
    Vok::GeometryChunk *made =
        material ? material->CreateGeometryChunk(type, vertices, faces, indices, faceNormals, hint, false) : nullptr;
    if (!made) return 3;
    out.reset(made);
    Vok::GeometryChunk &chunk = *made;
    chunk.flags = flags;
    // The primitive type keeps the low five bits of the flags, the same bits that picked the chunk
    // type.
    chunk.primitiveType = int(flags & 31);
    chunk.hintValue = hintValue;
    chunk.faceCount = faces;

    // Vertices: position, then the texture pairs. The blocks were checked
    // against the bytes left above.
    const uint8_t *p = file.Cursor();
    // Each vertex record is a position (12 bytes) followed by one 8-byte texture pair per set. For
    // example, 2 sets give 28-byte records, with set k at offset 12+8k.
    const size_t record = 12 + size_t(sets) * 8;
    FillFromRecords<float>(chunk.positions, p, record, 3, vertices);
    // Texture pairs are copied as raw 32-bit words into the chunk's texture items, at most 8 sets,
    // and only into items the chunk has.
    for (uint32_t k = 0; k < 8 && k < sets; ++k)
        if (Vok::HasItem(chunk, Vok::kItemTexture0 + int(k)))
            FillFromRecords<uint32_t>(chunk.items[Vok::kItemTexture0 + int(k)], p + 12 + size_t(k) * 8, record, 2,
                                      vertices);
    // The whole vertex block is skipped even when some of its items were not copied.
    p += record * vertices;
    FillFromRecords<uint16_t>(chunk.indices, p, 2, 1, indices);
    p += size_t(indices) * 2;
    // Any index that reaches past the vertices rejects the chunk. For example, with 4 vertices an
    // index of 4 gives 3.
    if (indices && *std::max_element(chunk.indices.begin(), chunk.indices.end()) >= vertices) return 3;
    if (Vok::HasItem(chunk, Vok::kItemNormal))
        FillFromRecords<uint32_t>(chunk.items[Vok::kItemNormal], p, 12, 3, vertices);
    // The normal block is always present in the file and is skipped even when the chunk has no
    // normal item.
    p += size_t(vertices) * 12;
    if (colours) {
        if (Vok::HasItem(chunk, Vok::kItemColour))
            FillFromRecords<uint32_t>(chunk.items[Vok::kItemColour], p, 4, 1, vertices);
        p += size_t(vertices) * 4;
    }
    FillFromRecords<float>(chunk.faceNormals, p, 12, 3, faceNormals);
    p += size_t(faceNormals) * 12;
    if (extraVectors) {
        if (Vok::HasItem(chunk, Vok::kItemExtra))
            FillFromRecords<uint32_t>(chunk.items[Vok::kItemExtra], p, 12, 3, vertices);
        p += size_t(vertices) * 12;
    }
    // Moves the file position to the raw pointer p, past everything the blocks above consumed.
    file.Seek(size_t(p - file.Cursor()) + file.Tell());
    // The items the file does not hold: colours as the default vertex
    // colour, the rest zero, then the weights as the hint asked.
    for (int item = 0; item < Vok::GeometryChunk::kItemCount; ++item) {
        const uint32_t width = chunk.itemWidth[item];
        if (!width || item == Vok::kItemPosition || chunk.items[item].size() == size_t(vertices) * width) continue;
        chunk.items[item].assign(size_t(vertices) * width, item == Vok::kItemColour ? context.colour : 0u);
    }
    // Weights are prepared only after the fill above, so their starting values are not zeroed
    // over.
    PrepareWeightItems(chunk, hint, vertices);
    // LOD geometry must end exactly at its block end. Other files jump to the block end when it
    // lies within the file, skipping any data they do not read.
    if (lod) {
        if (file.Tell() != end) return 3;
    } else if (end <= file.Length()) {
        file.Seek(size_t(end));
    }
    return 0;
}

// Used by the source-built chunks: weights first, then every vertex gets the default colour.
void MorvexIndexedMeshDefinition::PrepareVertexItems(Vok::GeometryChunk &chunk, const Vok::StandardChunkHint &hint,
                                                     uint32_t vertices, uint32_t colour) {
    PrepareWeightItems(chunk, hint, vertices);
    if (uint32_t *c = Vok::ItemWords(chunk, Vok::kItemColour)) std::fill(c, c + vertices, colour);
}

// Runs only for skinned hints (bit 2). Each packed weight word is set to 0xFF000000, which
// EnterInfluences reads as weight 255 in slot 0 and 0 in the other slots. For float weights with k
// per vertex, the first weight of each vertex is set to 1.
void MorvexIndexedMeshDefinition::PrepareWeightItems(Vok::GeometryChunk &chunk, const Vok::StandardChunkHint &hint,
                                                     uint32_t vertices) {
    if (hint.flags & 2) {
        if (Vok::HasItem(chunk, Vok::kItemPackedWeights)) {
            uint32_t *w = Vok::ItemWords(chunk, Vok::kItemPackedWeights);
            std::fill(w, w + vertices, 0xFF000000u);
        }
        for (int k = 1; k <= 4; ++k)
            if (float *w = Vok::ItemFloats(chunk, 4 + k))
                for (uint32_t v = 0; v < vertices; ++v) w[size_t(v) * k] = 1.0f;
    }
}

// Expects 12 bytes per face and hands the bytes at the cursor straight to the chunk before
// skipping them.
int MorvexIndexedMeshDefinition::ReadNeighbours(MemoryFile &file, Vok::GeometryChunk &chunk) {
    uint32_t size = 0, version = 0;
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (version != 100) return 4;
    if (uint64_t(chunk.faceCount) * 12 > file.Left()) return 3;
    Vok::SetFaceNeighborArray(chunk, file.Cursor(), chunk.faceCount);
    file.Seek(file.Tell() + size_t(chunk.faceCount) * 12);
    return 0;
}

// Without an ATCH block this returns 0 and keeps the current attachments. The count check allows
// at least 52 bytes per point. Each point is a name, a 3x3 orientation matrix and a position.
int MorvexIndexedMeshDefinition::ReadAttachments(MemoryFile &file) {
    if (!file.PeekTag("ATCH")) return 0;
    uint32_t size = 0, version = 0, count = 0;
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (version != 100) return 4;
    if (!file.Read(count)) return 3;
    if (uint64_t(count) * 52 > file.Left()) return 3;
    attachments_.clear();
    attachments_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        MeshAttachment point;
        point.name = Vok::PString(ReadPaddedString(file).c_str());
        ReadFloats(file, point.orientation, 9);
        ReadFloats(file, point.position, 3);
        attachments_.push_back(std::move(point));
    }
    attachmentCount_ = count;
    return 0;
}

// Each entry needs at least 8 bytes (its chunk and its count) and each influence 20 bytes, copied
// raw into the influence records. Entries with no influences are dropped.
int MorvexIndexedMeshDefinition::ReadInfluenceEntries(MemoryFile &file, std::vector<Vok::InfluenceEntry> &entries) {
    uint32_t count = 0;
    if (!file.Read(count)) return 3;
    if (uint64_t(count) * 8 > file.Left()) return 3;
    for (uint32_t e = 0; e < count; ++e) {
        Vok::InfluenceEntry entry;
        uint32_t n = 0;
        file.Read(entry.chunk);
        if (!file.Read(n)) return 3;
        if (uint64_t(n) * 20 > file.Left()) return 3;
        if (!n) continue;
        entry.influences.resize(n);
        file.ReadBytes(entry.influences.data(), size_t(n) * 20);
        entries.push_back(std::move(entry));
    }
    return 0;
}

// The 4 bytes are read raw so that a block that is neither INFL nor SKEL can be stepped back over,
// leaving it for ReadAttachments.
int MorvexIndexedMeshDefinition::ReadInfluences(MemoryFile &file) {
    char tag[4] = {0, 0, 0, 0};
    if (!file.ReadBytes(tag, 4)) return 0;
    const bool list = std::memcmp(tag, "INFL", 4) == 0;
    if (!list && std::memcmp(tag, "SKEL", 4) != 0) {
        file.Back(4);
        return 0;
    }
    uint32_t size = 0, version = 0;
    file.Read(size);
    const uint64_t end = EndOf(file, size);
    file.Read(version);
    if (version != 100) {
        // The old readers went back only over the version.
        file.Back(4);
        return 0;
    }
    influences_.clear();
    // A SKEL block is one bone tree read recursively from a single BONE, and its bone count is
    // however many bones it held. Unlike INFL, it gets no exact-end check.
    if (!list) {
        if (int r = ReadBones(file, 0, std::string())) return r;
        boneCount_ = uint32_t(influences_.size());
        return 0;
    }
    uint32_t count = 0;
    if (!file.Read(count)) return 3;
    // At least 60 bytes per bone are required before reserving.
    if (uint64_t(count) * 60 > file.Left()) return 3;
    influences_.reserve(count);
    for (uint32_t b = 0; b < count; ++b) {
        Vok::InfluenceDefinition bone;
        bone.name = ReadPaddedString(file);
        bone.parent = ReadPaddedString(file);
        ReadFloats(file, bone.position, 3);
        ReadFloats(file, bone.orientation, 9);
        if (int r = ReadInfluenceEntries(file, bone.entries)) return r;
        influences_.push_back(std::move(bone));
    }
    boneCount_ = count;
    // A bone list must end exactly at its block end, or the load fails with 3.
    if (file.Tell() != end) return 3;
    return 0;
}

// Reads one bone and then its children depth-first, so each parent is stored before its children.
// Nesting deeper than 256 levels gives 3.
int MorvexIndexedMeshDefinition::ReadBones(MemoryFile &file, int depth, const std::string &parent) {
    if (depth > 256) return 3;
    if (!file.ReadTag("BONE")) return 3;
    uint32_t size = 0, version = 0, children = 0;
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (version != 1 && version != 20 && version != 50 && version != 100 && version != 102) return 4;
    Vok::InfluenceDefinition bone;
    bone.name = ReadPaddedString(file);
    bone.parent = parent;
    ReadFloats(file, bone.position, 3);
    float q[4] = {0, 0, 0, 1};
    ReadFloats(file, q, 4);
    Vok::QuaternionToMatrix(q, bone.orientation);
    if (!file.Read(children)) return 3;
    // Each child is taken to need at least 48 bytes, which bounds the count before recursing.
    if (uint64_t(children) * 48 > file.Left()) return 3;
    // The name is copied before the bone is moved into influences_, because the children need it
    // as their parent name.
    const std::string name = bone.name;
    influences_.push_back(std::move(bone));
    for (uint32_t c = 0; c < children; ++c)
        if (int r = ReadBones(file, depth + 1, name)) return r;
    return 0;
}

// ---------------------------------------------------------------------------
// After loading

void MorvexIndexedMeshDefinition::ComputeTotals() {
    // Sums the vertices and faces over all present chunks; null chunks count nothing.
    totalVertices_ = totalFaces_ = 0;
    if (!chunks_) return;
    for (const auto &c : *chunks_) {
        if (!c) continue;
        totalVertices_ += c->GetVertexCount();
        totalFaces_ += c->faceCount;
    }
}

// Both corners stay at zero when there are no vertices. The first vertex seeds all three axes,
// because any becomes true only after its z value.
void MorvexIndexedMeshDefinition::ComputeBounds(const ChunkArray &chunks, float lo[3], float hi[3]) {
    bool any = false;
    for (int k = 0; k < 3; ++k) lo[k] = hi[k] = 0.0f;
    for (const auto &c : chunks) {
        if (!c) continue;
        const float *p = c->positions.data();
        for (uint32_t v = 0; v < c->GetVertexCount(); ++v)
            for (int k = 0; k < 3; ++k) {
                const float x = p[size_t(v) * 3 + k];
                if (!any || x < lo[k]) lo[k] = x;
                if (!any || x > hi[k]) hi[k] = x;
                if (k == 2) any = true;
            }
    }
}

// For each triangle, compares the 3D and UV lengths of its two edges from the first corner,
// weighting the ratios by half the product of those edges. Triangles with out-of-range indices or
// tiny UV spans are skipped. The result is the largest ratio, capped at 8 times the weighted mean.
// For example, a single triangle with 3D edges 2, 2 and UV edges 0.5, 0.5 gives ratios 4, weight
// 2, mean 4, and result min(4, 32) = 4.
float MorvexIndexedMeshDefinition::ComputeTexelScale(const ChunkArray &chunks) {
    double sum = 0, total = 0, largest = 0;
    for (const auto &c : chunks) {
        if (!c) continue;
        const float *tex = Vok::ItemFloats(*c, Vok::kItemTexture0);
        const uint32_t vertices = c->GetVertexCount();
        if (!tex || !vertices || c->indices.size() < 3) continue;
        const float *pos = c->positions.data();
        for (size_t i = 0; i + 2 < c->indices.size(); i += 3) {
            const uint32_t i0 = c->indices[i], i1 = c->indices[i + 1], i2 = c->indices[i + 2];
            if (i0 >= vertices || i1 >= vertices || i2 >= vertices) continue;
            auto len3 = [&](uint32_t a, uint32_t b) {
                const double dx = pos[b * 3] - pos[a * 3], dy = pos[b * 3 + 1] - pos[a * 3 + 1],
                             dz = pos[b * 3 + 2] - pos[a * 3 + 2];
                return std::sqrt(dx * dx + dy * dy + dz * dz);
            };
            auto len2 = [&](uint32_t a, uint32_t b) {
                const double du = tex[b * 2] - tex[a * 2], dv = tex[b * 2 + 1] - tex[a * 2 + 1];
                return std::sqrt(du * du + dv * dv);
            };
            const double a = len3(i0, i1), b = len3(i0, i2), u = len2(i0, i1), v = len2(i0, i2);
            if (!(u * v > 0.00001)) continue;
            const double ra = a / u, rb = b / v, weight = a * b * 0.5;
            sum += weight * ra + weight * rb;
            total += 2 * weight;
            largest = std::max(largest, std::max(ra, rb));
        }
    }
    const double mean = total != 0 ? sum / total : 0;
    return float(std::min(largest, 8 * mean));
}

// Builds one oriented box per chunk, gathers their 8 corners each, and builds the final box around
// all those corners. With no chunks the box stays default.
void MorvexIndexedMeshDefinition::ComputeBox(const ChunkArray &chunks, Vok::OrientedBox &box) {
    std::vector<float> corners;
    for (const auto &c : chunks) {
        if (!c) continue;
        Vok::OrientedBox one;
        one.Build(c->positions.data(), c->GetVertexCount());
        float eight[24];
        one.CalcCorners(eight);
        corners.insert(corners.end(), eight, eight + 24);
    }
    box = Vok::OrientedBox();
    if (!corners.empty()) box.Build(corners.data(), corners.size() / 3);
}

// The root is the first bone with an empty parent; with no such bone, nothing is built and
// skeleton_ is unchanged. Other parentless bones are hung under the root.
template <class Bone> void MorvexIndexedMeshDefinition::BuildSkeleton(std::vector<Bone> &bones, bool frames) {
    const size_t n = bones.size();
    size_t root = n;
    for (size_t i = 0; i < n && root == n; ++i)
        if (bones[i].parent.empty()) root = i;
    if (root == n) return;
    for (size_t i = root + 1; i < n; ++i)
        if (bones[i].parent.empty()) bones[i].parent = bones[root].name;
    std::unordered_map<std::string, size_t> first;
    // emplace keeps the first bone of each name, so a duplicate name always resolves to its first
    // bone.
    for (size_t i = 0; i < n; ++i) first.emplace(bones[i].name, i);
    std::vector<size_t> parent(n, n);
    for (size_t i = 0; i < n; ++i) {
        if (i == root) continue;
        auto it = first.find(bones[i].parent);
        // A parent name that no bone has re-parents the bone to the root.
        if (it == first.end()) {
            bones[i].parent = bones[root].name;
            parent[i] = root;
        } else {
            parent[i] = it->second;
        }
    }
    // A link that closes a cycle (a bone its own parent, or through
    // duplicates) hangs the bone under the root.
    std::vector<uint8_t> state(n, 0);
    // state marks each bone as 0 (unseen), 1 (on the current upward walk) or 2 (settled). Reaching
    // a parent that is marked 1 means the walk has closed a loop. For example, with A under B and
    // B under A, the walk from A marks A, then B, then finds A marked 1 and hangs B under the
    // root.
    state[root] = 2;
    std::vector<size_t> path;
    for (size_t i = 0; i < n; ++i) {
        path.clear();
        size_t at = i;
        while (state[at] == 0) {
            state[at] = 1;
            path.push_back(at);
            const size_t up = parent[at];
            if (state[up] == 1) {
                parent[at] = root;
                bones[at].parent = bones[root].name;
                break;
            }
            at = up;
        }
        for (size_t p : path) state[p] = 2;
    }
    // The bones are made first and then linked. raw keeps their addresses, which stay valid after
    // the unique_ptrs are moved into their parents.
    std::vector<std::unique_ptr<Vok::ParticleBone>> made(n);
    std::vector<Vok::ParticleBone *> raw(n);
    for (size_t i = 0; i < n; ++i) {
        made[i] = std::make_unique<Vok::ParticleBone>();
        Vok::ParticleBone &b = *made[i];
        b.name = Vok::PString(bones[i].name.c_str());
        std::memcpy(b.position, bones[i].position, 12);
        Vok::MatrixToQuaternion(bones[i].orientation, b.orientation);
        if (frames) {
            std::memcpy(b.framePosition, b.position, 12);
            std::memcpy(b.frameOrientation, b.orientation, 16);
        }
        raw[i] = made[i].get();
    }
    for (size_t i = 0; i < n; ++i)
        if (i != root) raw[parent[i]]->Add(std::move(made[i]));
    // Taken last, after every child has been added to its parent.
    skeleton_ = std::move(made[root]);
}
template void MorvexIndexedMeshDefinition::BuildSkeleton(std::vector<Vok::InfluenceDefinition> &, bool);

// For each entry, writes weights and matrix marks into one chunk. Chunks with flag bit 6, chunks
// without an index or weight item, and entries with more influences than the chunk has vertices
// are skipped.
void MorvexIndexedMeshDefinition::EnterInfluences(const std::vector<Vok::InfluenceEntry> &entries, uint32_t bone,
                                                  ChunkArray &chunks) {
    for (const Vok::InfluenceEntry &entry : entries) {
        if (entry.chunk >= chunks.size() || !chunks[entry.chunk]) continue;
        Vok::GeometryChunk &chunk = *chunks[entry.chunk];
        const uint32_t vertices = chunk.GetVertexCount();
        if (chunk.flags & (1u << 6)) continue;
        if (vertices < entry.influences.size()) continue;
        uint32_t *index = Vok::ItemWords(chunk, Vok::kItemIndices);
        uint32_t *packed = Vok::ItemWords(chunk, Vok::kItemPackedWeights);
        float *weights = nullptr;
        int slots = 0;
        if (packed) {
            slots = 4;
        } else {
            for (int k = 1; k <= 4 && !weights; ++k)
                if ((weights = Vok::ItemFloats(chunk, 4 + k))) slots = k;
        }
        if (!index || !slots) continue;
        // d is the chunk's matrix slot for this bone, and each mark is 3*d; for example, slot 5
        // gives 15. A negative slot skips the entry.
        const int d = Vok::AddInfluenceMatrix(chunk, bone);
        if (d < 0) continue;
        const uint8_t mark = uint8_t(3 * d);
        for (const Vok::Influence &inf : entry.influences) {
            if (inf.vertex >= vertices) continue;
            uint8_t *bytes = reinterpret_cast<uint8_t *>(index + inf.vertex);
            auto setWeight = [&](int slot, float w) {
                if (packed) {
                    // Packed weights are clamped to 0..255; slot 0 is the top byte. For example,
                    // weight 0.5 in slot 1 stores 127 at bit 16.
                    float scaled = 255.0f * w;
                    if (!(scaled > 0.0f)) scaled = 0.0f;
                    if (scaled > 255.0f) scaled = 255.0f;
                    const uint32_t shift = uint32_t(24 - 8 * slot);
                    packed[inf.vertex] = (packed[inf.vertex] & ~(0xFFu << shift)) | (uint32_t(scaled) << shift);
                } else {
                    weights[size_t(inf.vertex) * slots + slot] = w;
                }
            };
            // Single-weight float chunks just overwrite the one weight and mark, so the last bone
            // wins.
            if (!packed && slots == 1) {
                weights[inf.vertex] = inf.weight;
                index[inf.vertex] = mark;
                continue;
            }
            // 0xFE marks a vertex's next free slot. For example, the first bone writes [m1, FE, 0,
            // 0], the second [m1, m2, FE, 0], the third [m1, m2, m3, FE] and the fourth fills slot
            // 3 with no marker left. A vertex with no marker, such as a fifth bone's vertex,
            // starts again at slot 0.
            int slot = 0;
            for (int s = slots - 1; s >= 1; --s)
                if (bytes[s] == 0xFE) {
                    slot = s;
                    break;
                }
            if (slot > 0) {
                setWeight(slot, inf.weight);
                bytes[slot] = mark;
                if (slot != 3) bytes[slot + 1] = 0xFE;
            } else {
                for (int s = 0; s < slots; ++s) setWeight(s, s == 0 ? inf.weight : 0.0f);
                bytes[0] = mark;
                bytes[1] = 0xFE;
                bytes[2] = bytes[3] = 0;
            }
        }
    }
}

// With LOD bone names, bone i follows that list and its definition is found by name, falling back
// to influences_[i]. Otherwise bone i is influences_[i]. No bones or no chunks does nothing.
void MorvexIndexedMeshDefinition::BuildSkin() {
    if (!boneCount_ || !chunks_) return;
    const size_t bones = lodBoneNames_ ? lodBoneNames_->size() : influences_.size();
    for (size_t i = 0; i < bones; ++i) {
        const Vok::InfluenceDefinition *def = nullptr;
        if (lodBoneNames_) {
            for (const auto &d : influences_)
                if (d.name == (*lodBoneNames_)[i]) {
                    def = &d;
                    break;
                }
        }
        if (!def && i < influences_.size()) def = &influences_[i];
        if (def) EnterInfluences(def->entries, uint32_t(i), *chunks_);
    }
}

// ---------------------------------------------------------------------------
// The collision tree

void CollisionGeometrySharingInterface::GetTriangle(uint32_t id, float corners[3][3]) const {
    // The id carries the chunk in its high 16 bits and the face's first index (face*3) in its low
    // 16 bits. For example, 0x00020009 is chunk 2, face 3. A face that cannot be found gives
    // zeroed corners.
    const uint32_t chunk = id >> 16;
    const float *c[3];
    if (chunks_ && chunk < chunks_->size() && (*chunks_)[chunk] &&
        Vok::GetFaceCorners(*(*chunks_)[chunk], (id & 0xFFFFu) / 3, c)) {
        for (int k = 0; k < 3; ++k) std::memcpy(corners[k], c[k], 12);
        return;
    }
    std::memset(corners, 0, sizeof(float) * 9);
}

// Returns how many faces could not be given ids. That means every face of a chunk past index
// 0xFFFF, and every face from the first whose face*3 exceeds 0xFFFF (face 21846 on, since 21846*3
// = 65538), plus faces without corners.
uint32_t CollisionGeometrySharingInterface::Feed(MXAxisBoxTree &tree) const {
    uint32_t omitted = 0;
    if (!chunks_) return 0;
    for (size_t i = 0; i < chunks_->size(); ++i) {
        const Vok::GeometryChunk *chunk = (*chunks_)[i].get();
        if (!chunk) continue;
        if (i > 0xFFFF) {
            omitted += chunk->faceCount;
            continue;
        }
        for (uint32_t f = 0; f < chunk->faceCount; ++f) {
            const float *c[3];
            if (uint64_t(f) * 3 > 0xFFFF) {
                omitted += chunk->faceCount - f;
                break;
            }
            if (!Vok::GetFaceCorners(*chunk, f, c)) {
                ++omitted;
                continue;
            }
            tree.AddTriangle(c[0], c[1], c[2], uint32_t(i) << 16 | f * 3);
        }
    }
    return omitted;
}

// Builds the tree on the worker into its handle's result; the finishing step,
// on the thread that completes the job, hands it to the definition.
class MorvexIndexedMeshDefinition::CollisionJob : public OverlappedResource {
public:
    // Holds a reference to the definition, so the definition must outlive the job.
    explicit CollisionJob(const MorvexIndexedMeshDefinition &definition) : definition_(definition) {}
    // Runs on the thread that ends the job; a failed build is remembered so
    // that it is not started again.
    ~CollisionJob() override {
        if (failed_) definition_.collisionFailed_ = true;
        // Deletes a tree that was built but never handed over by Finish.
        if (owner) {
            delete static_cast<MXAxisBoxTree *>(owner->result);
            owner->result = nullptr;
        }
    }
    // Runs on the worker. The refused count adds the faces Feed omitted to those the tree refused.
    // A failed build leaves the result empty and is remembered by the destructor.
    bool Load() override {
        auto tree = std::make_unique<MXAxisBoxTree>();
        tree->BeginBuild(definition_.collisionGeometry_.get(), 64);
        refused_ = definition_.collisionGeometry_->Feed(*tree);
        const bool built = tree->FinishBuild();
        refused_ += tree->RefusedCount();
        failed_ = !built;
        if (!built || !owner) return false;
        owner->result = tree.release();
        return true;
    }
    // Hands the built tree to the definition along with the refused count. After this, the
    // handle's result is empty, so the destructor deletes nothing.
    bool Finish() override {
        definition_.collisionTree_.reset(static_cast<MXAxisBoxTree *>(owner->result));
        owner->result = nullptr;
        definition_.collisionRefused_ = refused_;
        return true;
    }

private:
    const MorvexIndexedMeshDefinition &definition_;
    uint32_t refused_ = 0;
    bool failed_ = false;
};

void MorvexIndexedMeshDefinition::StartCollisionJob() const {
    OverlappedResourceSystem *system = OverlappedResourceSystem::Get();
    // Nothing starts without a job system, when a tree exists or a job is pending, after a failed
    // build, or with no chunks.
    if (!system || collisionTree_ || collisionJob_ || collisionFailed_ || !chunks_) return;
    // The collision geometry shares chunks_ rather than copying it, so the worker reads the same
    // chunk array.
    if (!collisionGeometry_) collisionGeometry_ = std::make_unique<CollisionGeometrySharingInterface>(chunks_);
    auto job = std::make_unique<Overlapped>();
    auto *request = new CollisionJob(*this);
    const char *name = name_;
    request->name = Vok::String(name ? name : "");
    job->Attach(request);
    // A full queue leaves the request idle: the next ask tries again.
    system->Queue(request);
    collisionJob_ = std::move(job);
}

// Never waits. A tree built on the worker is finished here, idle or done jobs are polled, and a
// job still running returns null. Once the job has no request left it is dropped, and a new job is
// started when there is still no tree, unless a build has already failed.
const MXAxisBoxTree *MorvexIndexedMeshDefinition::GetCollisionTree() const {
    if (collisionJob_) {
        OverlappedResource *request = collisionJob_->request;
        const int32_t state = request ? request->GetState() : OverlappedResource::kIdle;
        if (state == OverlappedResource::kLoaded) {
            // Built on the worker: finish it here, it only hands the tree over.
            collisionJob_->Poll(true);
        } else if (state == OverlappedResource::kIdle || state == OverlappedResource::kDone) {
            collisionJob_->Poll(false);
        } else {
            return nullptr;
        }
        if (!collisionJob_->request) collisionJob_.reset();
    }
    if (!collisionTree_ && !collisionJob_) StartCollisionJob();
    return collisionTree_.get();
}

// ---------------------------------------------------------------------------
// Load completion

void MorvexIndexedMeshDefinition::ResolveTextures() {
    // Joins each texture name to the resource's folder only when the join stays confined to it;
    // otherwise the code stays 2. Failures are kept in failedTextures_, except code 2 on a
    // material with flag 8. Clearing pending_ makes a second call do nothing.
    for (PendingTextures &p : pending_) {
        const std::string folder = ResourceFolder(p.resource);
        for (const Vok::TextureDefinition &t : p.textures) {
            Vok::File::Path joined;
            int code = 2;
            if (Vok::File::Path::JoinConfined(folder.c_str(), t.name.c_str(), joined))
                code = p.material->SetTexture(int(t.slot), p.resource ? p.resource->GetDatabase() : nullptr,
                                              static_cast<const char *>(joined), t.value);
            if (code != 0 && !(code == 2 && (p.material->GetFlags() & 8))) failedTextures_.push_back(t);
        }
    }
    pending_.clear();
}

int MorvexIndexedMeshDefinition::PrepareMaterials(Vok::Display *display) {
    // Prepares every material even after one fails, and reports 8 if any failed.
    int result = 0;
    if (!materials_) return 0;
    for (const auto &m : *materials_)
        if (m && !m->Prepare(display, true)) result = 8;
    return result;
}

uint32_t MorvexIndexedMeshDefinition::GetMemorySize() const {
    // Estimates 496 bytes per bone, 52 per attachment and 252 fixed, plus vertex bytes and 2 per
    // index, capped at 32 bits. For example, 10 bones, 2 attachments and one chunk of 100 32-byte
    // vertices with 300 indices give 4960 + 104 + 252 + 3200 + 600 = 9116.
    uint64_t size = uint64_t(boneCount_) * 496 + uint64_t(attachmentCount_) * 52 + 252;
    if (chunks_)
        for (const auto &c : *chunks_)
            if (c) size += uint64_t(Vok::VertexSize(*c)) * c->GetVertexCount() + uint64_t(c->GetIndexCount()) * 2;
    return uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
}

Vok::PString MorvexIndexedMeshDefinition::GetChunkName(uint32_t chunk) const {
    // An index past the kept chunks gives an empty name.
    if (chunk >= chunkCount_ || chunk >= chunkNames_.size()) return Vok::PString();
    return chunkNames_[chunk];
}

// Only names beginning with 'a' or 'A' become points. With a skeleton, a point the structure
// accepts is moved into the frame of the bone named by its second sub-name. The structure is given
// raw pointers while made owns the points, so made must outlive the structure's use of them.
void MorvexIndexedMeshDefinition::AddAttachmentPoints(
    Vok::ParticleStructure &structure, std::vector<std::unique_ptr<Vok::AttachmentPoint>> &made) const {
    for (const MeshAttachment &a : attachments_) {
        const char *text = a.name;
        if (!text || (text[0] != 'a' && text[0] != 'A')) continue;
        std::string first, second;
        Vok::AttachmentPoint::GetSubNames(text, first, second);
        auto point = std::make_unique<Vok::AttachmentPoint>(first, second);
        point->name = a.name;
        std::memcpy(point->position, a.position, 12);
        Vok::MatrixToQuaternion(a.orientation, point->orientation);
        if (!skeleton_) {
            structure.AddAttachmentPoint(point.get(), false);
        } else if (structure.AddAttachmentPoint(point.get(), true)) {
            if (Vok::Particle *bone = structure.FindByName(Vok::PString(second.c_str())))
                bone->GlobalToLocal(point->position, point->orientation);
        } else {
            structure.attachments.push_back(point.get());
        }
        made.push_back(std::move(point));
    }
}

// ---------------------------------------------------------------------------
// Query interface

namespace {
// Both helpers return null for a missing array or an index past its end, so every query below
// treats a bad index as empty.
const Vok::GeometryChunk *ChunkAt(const std::shared_ptr<ChunkArray> &chunks, uint32_t i) {
    return chunks && i < chunks->size() ? (*chunks)[i].get() : nullptr;
}
const Vok::MeshMaterial *MaterialAt(const std::shared_ptr<MaterialArray> &materials, uint32_t i) {
    return materials && i < materials->size() ? (*materials)[i].get() : nullptr;
}
// A stride of 0 means packed. For example, width 3 gives a stride of 12, while stride 32 leaves 20
// bytes untouched after each vertex's 12 bytes.
void CopyStrided(const float *from, uint32_t count, uint32_t width, void *target, uint32_t stride) {
    if (!from || !target) return;
    auto *out = static_cast<uint8_t *>(target);
    if (!stride) stride = width * 4;
    for (uint32_t v = 0; v < count; ++v) std::memcpy(out + size_t(v) * stride, from + size_t(v) * width, width * 4);
}
} // namespace

uint32_t MorvexIndexedMeshDefinition::GetVertexCount(uint32_t i) const {
    const auto *c = ChunkAt(chunks_, i);
    return c ? c->GetVertexCount() : 0;
}
uint32_t MorvexIndexedMeshDefinition::GetIndexCount(uint32_t i) const {
    const auto *c = ChunkAt(chunks_, i);
    return c ? c->GetIndexCount() : 0;
}
uint32_t MorvexIndexedMeshDefinition::GetFaceNormalCount(uint32_t i) const {
    const auto *c = ChunkAt(chunks_, i);
    return c ? uint32_t(c->faceNormals.size() / 3) : 0;
}
uint32_t MorvexIndexedMeshDefinition::GetTextureSetCount(uint32_t i) const {
    const auto *c = ChunkAt(chunks_, i);
    return c ? Vok::TextureSetCount(*c) : 0;
}
// Counts, for each vertex of chunk i, how many bone entries name it, and returns the highest
// count. For example, one vertex named by three bones gives 3.
uint32_t MorvexIndexedMeshDefinition::GetChunkInfluencesPerVertex(uint32_t i) const {
    const uint32_t vertices = GetVertexCount(i);
    if (!vertices) return 0;
    std::vector<uint32_t> count(vertices, 0);
    uint32_t most = 0;
    for (const auto &bone : influences_)
        for (const auto &entry : bone.entries) {
            if (entry.chunk != i) continue;
            for (const auto &inf : entry.influences)
                if (inf.vertex < vertices) most = std::max(most, ++count[inf.vertex]);
        }
    return most;
}
void MorvexIndexedMeshDefinition::CopyPositions(uint32_t i, void *target, uint32_t stride) const {
    if (const auto *c = ChunkAt(chunks_, i)) CopyStrided(c->positions.data(), c->GetVertexCount(), 3, target, stride);
}
// set counts only the texture items the chunk has, matching the order BuildChunkFromSource writes
// them in.
void MorvexIndexedMeshDefinition::CopyTextureSet(uint32_t i, uint32_t set, void *target, uint32_t stride) const {
    const auto *c = ChunkAt(chunks_, i);
    if (!c) return;
    uint32_t seen = 0;
    for (int item = Vok::kItemTexture0; item <= Vok::kItemTexture7; ++item) {
        if (!Vok::HasItem(*c, item)) continue;
        if (seen++ == set) {
            CopyStrided(Vok::ItemFloats(*c, item), c->GetVertexCount(), 2, target, stride);
            return;
        }
    }
}
void MorvexIndexedMeshDefinition::CopyIndices(uint32_t i, uint16_t *target) const {
    if (const auto *c = ChunkAt(chunks_, i))
        if (target && !c->indices.empty()) std::memcpy(target, c->indices.data(), c->indices.size() * 2);
}
void MorvexIndexedMeshDefinition::CopyNormals(uint32_t i, void *target, uint32_t stride) const {
    if (const auto *c = ChunkAt(chunks_, i))
        CopyStrided(Vok::ItemFloats(*c, Vok::kItemNormal), c->GetVertexCount(), 3, target, stride);
}
// Without the item, every vertex gets the fill colour.
void MorvexIndexedMeshDefinition::CopyColours(uint32_t i, bool second, uint32_t fill, uint32_t *target) const {
    const auto *c = ChunkAt(chunks_, i);
    if (!c || !target) return;
    const int item = second ? Vok::kItemColour2 : Vok::kItemColour;
    if (Vok::HasItem(*c, item)) {
        std::memcpy(target, c->items[item].data(), size_t(c->GetVertexCount()) * 4);
    } else {
        std::fill(target, target + c->GetVertexCount(), fill);
    }
}
void MorvexIndexedMeshDefinition::CopyFaceNormals(uint32_t i, float *target) const {
    if (const auto *c = ChunkAt(chunks_, i))
        if (target && !c->faceNormals.empty())
            std::memcpy(target, c->faceNormals.data(), c->faceNormals.size() * 4);
}
std::string MorvexIndexedMeshDefinition::GetMaterialName(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    const char *n = m ? static_cast<const char *>(m->GetName()) : nullptr;
    return n ? n : "";
}
std::vector<Vok::TextureDefinition> MorvexIndexedMeshDefinition::GetMaterialTextures(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    return m ? m->GetTextures() : std::vector<Vok::TextureDefinition>();
}
bool MorvexIndexedMeshDefinition::GetMaterialFlag(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    return m && (m->GetFlags() & 1);
}
float MorvexIndexedMeshDefinition::GetMaterialValue(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    return m ? m->GetMaterialValue() : 1.0f;
}
Vok::DisplayMaterial MorvexIndexedMeshDefinition::GetDisplayMaterial(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    return m ? m->GetDisplayMaterial() : Vok::DisplayMaterial();
}
uint32_t MorvexIndexedMeshDefinition::GetMaterialPropertyCount(uint32_t i) const {
    const auto *m = MaterialAt(materials_, i);
    return m ? m->GetNumProperties() : 0;
}
std::string MorvexIndexedMeshDefinition::GetMaterialPropertyText(uint32_t i, uint32_t j, bool value) const {
    const auto *m = MaterialAt(materials_, i);
    if (!m || j >= m->GetNumProperties()) return std::string();
    return value ? m->GetProperty(j).second : m->GetProperty(j).first;
}
Vok::PString MorvexIndexedMeshDefinition::GetBoneName(uint32_t b) const {
    return b < influences_.size() ? Vok::PString(influences_[b].name.c_str()) : Vok::PString();
}
Vok::PString MorvexIndexedMeshDefinition::GetBoneParentName(uint32_t b) const {
    return b < influences_.size() ? Vok::PString(influences_[b].parent.c_str()) : Vok::PString();
}
void MorvexIndexedMeshDefinition::GetBonePosition(uint32_t b, float out[3]) const {
    if (b < influences_.size()) std::memcpy(out, influences_[b].position, 12);
}
void MorvexIndexedMeshDefinition::GetBoneOrientation(uint32_t b, float out[4]) const {
    if (b < influences_.size()) Vok::MatrixToQuaternion(influences_[b].orientation, out);
}
uint32_t MorvexIndexedMeshDefinition::GetBoneEntryCount(uint32_t b) const {
    return b < influences_.size() ? uint32_t(influences_[b].entries.size()) : 0;
}
// Out-of-range bone or entry indexes give chunk 0, the same value as a real first chunk.
uint32_t MorvexIndexedMeshDefinition::GetBoneEntryChunk(uint32_t b, uint32_t e) const {
    return e < GetBoneEntryCount(b) ? influences_[b].entries[e].chunk : 0;
}
uint32_t MorvexIndexedMeshDefinition::GetBoneEntryInfluenceCount(uint32_t b, uint32_t e) const {
    return e < GetBoneEntryCount(b) ? uint32_t(influences_[b].entries[e].influences.size()) : 0;
}
void MorvexIndexedMeshDefinition::CopyBoneEntryInfluences(uint32_t b, uint32_t e, Vok::Influence *target) const {
    if (e < GetBoneEntryCount(b) && target)
        std::copy(influences_[b].entries[e].influences.begin(), influences_[b].entries[e].influences.end(), target);
}
Vok::PString MorvexIndexedMeshDefinition::GetAttachmentName(uint32_t i) const {
    return i < attachments_.size() ? attachments_[i].name : Vok::PString();
}
void MorvexIndexedMeshDefinition::GetAttachmentOrientation(uint32_t i, float out[4]) const {
    if (i < attachments_.size()) Vok::MatrixToQuaternion(attachments_[i].orientation, out);
}
void MorvexIndexedMeshDefinition::GetAttachmentPosition(uint32_t i, float out[3]) const {
    if (i < attachments_.size()) std::memcpy(out, attachments_[i].position, 12);
}
// Instantiated again for LOD bones, which BuildSkeleton reads through their name and parent
// fields.
template void MorvexIndexedMeshDefinition::BuildSkeleton(std::vector<MeshLODBone> &, bool);
