/*
 * Loads and saves a mesh with several levels of detail, either from a binary tagged file or from a
 * text description that names one mesh file per level. The binary path reads INFO, the material
 * table, an optional bone table or bone tree, the attachments, and then one MESH section per
 * level, and it checks that each section ends exactly where its size says. The text path loads
 * each listed level into its own MorvexIndexedMeshDefinition and takes the shared data from the
 * first level. Distance levels come first, followed by named levels that point at a level by
 * index. The last distance level becomes the mesh's current geometry. CompleteLoad resolves
 * textures and merges equal materials across levels, and Write emits the binary layout again with
 * sizes patched section by section.
 */
#include "kelvaro/plugins/MeshLODDefinition.h"

#include "kelvaro/plugins/MeshResources.h"
#include "vokbase/File.h"
#include "vokbase/VokString.h"
#include "vokstore/ResourceDatabase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <unordered_map>

namespace {

using Vok::MemoryFile;

// Writes the bytes as a single item, so success means Write returned 1. A zero size succeeds
// without touching the file. Any exception becomes false, so callers can chain writes with && and
// stop at the first failure.
bool Put(Vok::File &file, const void *data, size_t size) {
    if (!size) return true;
    try {
        return file.Write(data, 1, uint32_t(size)) == 1;
    } catch (...) {
        return false;
    }
}
// Values go out as their in-memory bytes, 4 each, in host byte order.
bool Put32(Vok::File &file, uint32_t v) { return Put(file, &v, 4); }
bool PutF(Vok::File &file, float v) { return Put(file, &v, 4); }
// Only the first 4 characters of the tag are written, with no terminator.
bool PutTag(Vok::File &file, const char *tag) { return Put(file, tag, 4); }

// Returns the text after the last forward slash or backslash, so "a/b\\c.lm" gives "c.lm". A null
// path gives an empty result.
std::string FileNamePart(const char *path) {
    std::string text(path ? path : "");
    const size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Lowercases ASCII letters only; every other byte passes through unchanged, so the length never
// changes.
std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// True when every character is a digit or a dot. "1.2.3" passes even though strtof stops at the
// second dot, while "-1" and "1e3" fail.
bool IsNumber(const std::string &text) { return text.find_first_not_of("1234567890.") == std::string::npos; }

// A yes/no value: true/false, yes/no or 1/0 in any case. False, target
// unchanged, for a missing item or any other text.
bool ReadYesNo(const Vok::ConfigData &item, bool &value) {
    std::string text;
    if (!item.Read(text)) return false;
    // The text is lowercased first, so "YES" and "True" both match.
    text = Lower(text);
    if (text == "true" || text == "yes" || text == "1") {
        value = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        value = false;
        return true;
    }
    return false;
}

} // namespace

// Only forwards the settings to the base class. The level state stays empty until Load or
// LoadLodText fills it.
MorvexIndexedMeshLODDefinition::MorvexIndexedMeshLODDefinition(const MeshSettings &settings)
    : MorvexIndexedMeshDefinition(settings) {}

MorvexIndexedMeshLODDefinition::~MorvexIndexedMeshLODDefinition() = default;

// ---------------------------------------------------------------------------
// Reading an ".lm" file

int MorvexIndexedMeshLODDefinition::Load(Vok::Display *display, Vok::MaterialManager *manager,
                                         MorvexGeometryBaseResource *resource, const Vok::PString &name,
                                         uint32_t colour) {
    Vok::PString path;
    uint64_t outerEnd = 0;
    // Opens the file under the "LODM" tag and sets outerEnd to the offset where the outer section
    // ends. Any non-zero code is returned unchanged.
    if (int r = BeginFileLoad(manager, resource, name, "LODM", path, outerEnd)) return r;
    // Without a display the flag is false.
    capability26_ = display && display->QueryCapability(26);
    // The final true marks the binary path; LoadLodText builds the same context with false.
    MeshLoadContext context{display, manager, resource, colour, true};
    MemoryFile &file = file_;
    // The order of these steps matters. ReadInfo sets levelCount_ for the loop below.
    // ReadLevelChunk indexes materialTable_. ReadLevel reads bone influences only when the bone
    // table has set boneCount_.
    if (int r = ReadInfo(file, context)) return r;
    if (int r = ReadMaterialTable(file, context)) return r;
    if (int r = ReadBoneTable(file)) return r;
    if (int r = ReadBoneTree(file)) return r;
    if (int r = ReadAttachments(file)) return r;
    levels_.clear();
    levels_.reserve(levelCount_);
    for (uint32_t l = 0; l < levelCount_; ++l)
        if (int r = ReadLevel(file, context, l)) return r;
    // At least one distance level is required, and the levels must consume the outer section
    // exactly; otherwise the result is 3.
    if (!distanceLevels_ || file.Tell() != outerEnd) return 3;
    // Totals are summed from the chunks that were kept, because ReadLevelChunk drops empty chunks
    // without counting them.
    for (MeshLODLevel &level : levels_) {
        level.totalVertices = level.totalFaces = 0;
        for (const auto &c : *level.chunks) {
            level.totalVertices += c->GetVertexCount();
            level.totalFaces += c->faceCount;
        }
    }
    name_ = Vok::PString(FileNamePart(path).c_str());
    // BuildSkeleton receives a copy, so whatever it does to its argument leaves bones_ intact for
    // BuildSkin and Write.
    std::vector<MeshLODBone> records = bones_;
    BuildSkeleton(records, false);
    BuildSkin();
    // Bounds, texel scale and box all come from the last distance level. With three distance
    // levels and one named level, for example, this is levels_[2].
    const ChunkArray &last = *levels_[distanceLevels_ - 1].chunks;
    ComputeBounds(last, boundsMin_, boundsMax_);
    texelScale_ = ComputeTexelScale(last);
    ComputeBox(last, box_);
    RemoveCullMarkers();
    AdoptLastDistanceLevel();
    // The collision tree is built over the current (last distance) level.
    StartCollisionJob();
    file_.Close();
    return 0;
}

int MorvexIndexedMeshLODDefinition::ReadInfo(MemoryFile &file, MeshLoadContext &) {
    uint64_t end = 0;
    // The fields below are read in fixed order. The final position must equal the section end, so
    // any extra or missing bytes give 3.
    if (int r = ReadChunkHead(file, end, "INFO")) return r;
    file.ReadBytes(basePosition_, 12);
    file.ReadBytes(baseOrientation_, 16);
    uint32_t levels = 0, named = 0;
    file.Read(levels);
    file.Read(calcPoint_);
    file.Read(offset_);
    file.Read(multiplier_);
    file.Read(animationCutOff_);
    file.Read(renderCutOff_);
    file.Read(attachmentCutOff_);
    if (!file.Read(named)) return 3;
    // Each named entry needs at least 8 bytes, so an impossible count is refused before the loop.
    // For example, named=1000 with 4000 bytes left fails, since 8000 > 4000. The 64-bit product
    // cannot overflow.
    if (uint64_t(named) * 8 > file.Left()) return 3;
    // A MESH takes at least 28 bytes.
    if (uint64_t(levels) * 28 > file.Left()) return 3;
    // levelCount_ is set only after both size checks pass.
    levelCount_ = levels;
    named_.clear();
    for (uint32_t i = 0; i < named; ++i) {
        MeshNamedLevel level;
        file.Read(level.level);
        level.label = Vok::PString(ReadPaddedString(file).c_str());
        uint8_t animated = 0;
        file.ReadBytes(&animated, 1);
        level.animated = animated != 0;
        named_.push_back(level);
    }
    if (file.Tell() != end) return 3;
    return 0;
}

// Each record is turned into a live material straight away. Its position in materialTable_ is the
// index that LCHK sections refer to.
int MorvexIndexedMeshLODDefinition::ReadMaterialTable(MemoryFile &file, MeshLoadContext &context) {
    if (!file.ReadTag("MATT")) return 3;
    uint64_t end = 0;
    uint32_t count = 0;
    if (int r = ReadTableHead(file, 8, end, count)) return r;
    materialTable_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        MaterialRecord record;
        if (int r = ReadMaterial(file, context, record)) return r;
        // Created at once, without fallback; textures set now.
        materials_ = std::make_shared<MaterialArray>();
        if (int r = CreateMaterial(context, record, 0)) return r;
        std::shared_ptr<Vok::MeshMaterial> material = (*materials_)[0];
        pending_.clear();
        const std::string folder = ResourceFolder(context.resource);
        for (const Vok::TextureDefinition &t : record.textures) {
            Vok::File::Path joined;
            // Texture names are joined onto the resource folder. A texture whose join JoinConfined
            // refuses is skipped rather than failing the load.
            if (Vok::File::Path::JoinConfined(folder.c_str(), t.name.c_str(), joined))
                material->SetTexture(int(t.slot), context.resource ? context.resource->GetDatabase() : nullptr,
                                     static_cast<const char *>(joined), t.value);
        }
        materialTable_.push_back(material);
    }
    // A material count of zero still leaves materials_ reset.
    materials_.reset();
    if (file.Tell() != end) return 3;
    return 0;
}

int MorvexIndexedMeshLODDefinition::ReadBoneTable(MemoryFile &file) {
    // The bone table is optional. With fewer than 4 bytes left, or a different next tag, this
    // returns 0 and leaves bones_ untouched.
    if (file.Left() < 4) return 0;
    if (!file.PeekTag("BONT")) return 0;
    uint64_t end = 0;
    uint32_t count = 0;
    if (int r = ReadTableHead(file, 56, end, count)) return r;
    bones_.clear();
    boneNames_.clear();
    for (uint32_t b = 0; b < count; ++b) {
        MeshLODBone bone;
        bone.name = ReadPaddedString(file);
        bone.parent = ReadPaddedString(file);
        file.ReadBytes(bone.position, 12);
        file.ReadBytes(bone.orientation, 36);
        // boneNames_ keeps the same order as bones_; later text levels use it through
        // lodBoneNames_.
        boneNames_.push_back(bone.name);
        bones_.push_back(std::move(bone));
    }
    // ReadLevel reads per-level influences only when this count is non-zero.
    boneCount_ = count;
    if (file.Tell() != end) return 3;
    return 0;
}

// Builds a ParticleBone tree. The first bone with no parent becomes the root, and later parentless
// bones become its children. A bone with a parent goes under the named bone if found, otherwise
// under the root. A parent named before any root exists gives 3.
int MorvexIndexedMeshLODDefinition::ReadBoneTree(MemoryFile &file) {
    if (!file.PeekTag("RBOT")) return 0;
    uint64_t end = 0;
    uint32_t count = 0;
    if (int r = ReadTableHead(file, 56, end, count)) return r;
    std::unique_ptr<Vok::ParticleBone> root;
    for (uint32_t b = 0; b < count; ++b) {
        auto bone = std::make_unique<Vok::ParticleBone>();
        bone->name = Vok::PString(ReadPaddedString(file).c_str());
        const std::string parent = ReadPaddedString(file);
        file.ReadBytes(bone->position, 12);
        // Starts as identity, but a successful read overwrites all 9 floats.
        float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        file.ReadBytes(m, 36);
        // The file holds a 3x3 matrix, which is converted to a quaternion here. WriteBoneTree
        // converts it back.
        Vok::MatrixToQuaternion(m, bone->orientation);
        if (parent.empty()) {
            if (!root) {
                root = std::move(bone);
            } else {
                root->Add(std::move(bone));
            }
            continue;
        }
        if (!root) return 3;
        Vok::Particle *under = root->FindByName(Vok::PString(parent.c_str()));
        (under ? under : root.get())->Add(std::move(bone));
    }
    // skeleton_ is replaced only when the section held at least one bone.
    if (root) skeleton_ = std::move(root);
    if (file.Tell() != end) return 3;
    return 0;
}

int MorvexIndexedMeshLODDefinition::ReadLevel(MemoryFile &file, MeshLoadContext &context, uint32_t index) {
    uint64_t end = 0;
    if (int r = ReadChunkHead(file, end, "MESH")) return r;
    uint32_t count = 0;
    float distance = 0.0f;
    uint32_t influences = 0, bones = 0;
    file.Read(count);
    file.Read(influences);
    file.Read(bones);
    if (!file.Read(distance)) return 3;
    // A count whose 68-byte multiple exceeds the bytes left is refused before anything is read for
    // it.
    if (uint64_t(count) * 68 > file.Left()) return 3;
    // A distance of -1 marks a named level; any other value is a distance. Distance levels must
    // come before every named level and be non-decreasing. For example, 10, 10, 25 passes, but 10,
    // 5 fails, and so does a distance after a named level.
    if (distance != -1.0f) {
        if (namedSeen_) return 3;
        if (!distances_.empty() && distance < distances_.back()) return 3;
        distances_.push_back(distance);
        // Because every earlier level was a distance level, the count must equal index+1.
        if (++distanceLevels_ != index + 1) return 3;
    } else {
        namedSeen_ = true;
        bool listed = false;
        // A named level is accepted only if INFO's named table lists this index.
        for (const MeshNamedLevel &n : named_) listed = listed || n.level == index;
        if (!listed) return 3;
    }
    // The level is appended before its chunks are read, so levels_.back() below refers to it.
    levels_.emplace_back();
    if (boneCount_ > 0)
        if (int r = ReadLevelInfluences(file, index)) return r;
    // These are overwritten for each level. ReadLevelChunk passes maxBones_ on, so the current
    // level's value applies to its chunks.
    maxInfluences_ = influences;
    maxBones_ = bones;
    MeshLODLevel &level = levels_.back();
    for (uint32_t c = 0; c < count; ++c)
        if (int r = ReadLevelChunk(file, context, level)) return r;
    level.hardwareSkinning = hardwareSkinning_;
    if (file.Tell() != end) return 3;
    return 0;
}

int MorvexIndexedMeshLODDefinition::ReadLevelInfluences(MemoryFile &file, uint32_t level) {
    // LODB is optional. Each bone, in table order, reads its list for this level. A bone with one
    // slot reading level 2 grows to 3 slots, leaving slot 1 empty.
    if (!file.PeekTag("LODB")) return 0;
    uint64_t end = 0;
    if (int r = ReadChunkHead(file, end)) return r;
    for (MeshLODBone &bone : bones_) {
        if (bone.levels.size() <= level) bone.levels.resize(level + 1);
        if (int r = ReadInfluenceEntries(file, bone.levels[level])) return r;
    }
    if (file.Tell() != end) return 3;
    return 0;
}

int MorvexIndexedMeshLODDefinition::ReadLevelChunk(MemoryFile &file, MeshLoadContext &context,
                                                   MeshLODLevel &level) {
    uint64_t end = 0;
    if (int r = ReadChunkHead(file, end, "LCHK")) return r;
    uint32_t index = 0, material = 0;
    file.Read(index);
    if (!file.Read(material)) return 3;
    // The material index must lie within materialTable_, otherwise the result is 3.
    if (material >= materialTable_.size()) return 3;
    std::shared_ptr<Vok::GeometryChunk> chunk;
    std::string name;
    if (int r = ReadGeometry(file, context, materialTable_[material].get(), maxBones_, chunk, name)) return r;
    // NINF is looked for only while bytes of this LCHK remain.
    if (file.Tell() < end) {
        if (file.PeekTag("NINF")) {
            if (int r = ReadNeighbours(file, *chunk)) return r;
        }
    }
    if (file.Tell() != end) return 3;
    // A chunk missing vertices, faces or indices is read in full but not kept, and the load
    // carries on with 0.
    if (!chunk->GetVertexCount() || !chunk->faceCount || !chunk->GetIndexCount()) return 0;
    level.chunks->push_back(chunk);
    level.materials->push_back(materialTable_[material]);
    level.chunkNames.push_back(Vok::PString(name.c_str()));
    ++level.chunkCount;
    return 0;
}

// Enters bone b's influence list for level l into that level's chunks, with b as the bone index.
// Slots past either the bone's list or levels_ are skipped.
void MorvexIndexedMeshLODDefinition::BuildSkin() {
    for (size_t b = 0; b < bones_.size(); ++b)
        for (size_t l = 0; l < bones_[b].levels.size() && l < levels_.size(); ++l)
            EnterInfluences(bones_[b].levels[l], uint32_t(b), *levels_[l].chunks);
}

// Finds ":cull" in any case and removes those 5 characters at their first occurrence. The new name
// is recorded in culled_, so "Gun:CULL" becomes "Gun". Lowercasing keeps the length, so the
// position is valid in the original name. WriteAttachments adds ":Cull" back.
void MorvexIndexedMeshLODDefinition::RemoveCullMarkers() {
    for (MeshAttachment &a : attachments_) {
        const char *text = a.name;
        if (!text) continue;
        std::string name(text);
        const size_t at = Lower(name).find(":cull");
        if (at == std::string::npos) continue;
        name.erase(at, 5);
        a.name = Vok::PString(name.c_str());
        culled_.push_back(a.name);
    }
}

// Copies the last distance level's fields into the single-mesh fields of the base class, so the
// definition draws as that level. It does nothing when no distance level exists.
void MorvexIndexedMeshLODDefinition::AdoptLastDistanceLevel() {
    if (!distanceLevels_ || distanceLevels_ > levels_.size()) return;
    const MeshLODLevel &level = levels_[distanceLevels_ - 1];
    chunkCount_ = level.chunkCount;
    totalVertices_ = level.totalVertices;
    totalFaces_ = level.totalFaces;
    chunks_ = level.chunks;
    materials_ = level.materials;
    hardwareSkinning_ = level.hardwareSkinning;
    chunkNames_ = level.chunkNames;
}

// ---------------------------------------------------------------------------
// The text description

int MorvexIndexedMeshLODDefinition::LoadLodText(Vok::Display *display, Vok::MaterialManager *manager,
                                                MorvexGeometryBaseResource *resource, const Vok::PString &name,
                                                uint32_t colour) {
    capability26_ = display && display->QueryCapability(26);
    Vok::PString path = name;
    // With a resource database, the name is resolved to a file name through it; otherwise the name
    // itself is the path. A parse failure returns 2.
    if (resource && resource->GetDatabase()) path = resource->GetDatabase()->GetFileName(name);
    Vok::ConfigParser parser;
    if (parser.Parse(path) != Vok::ConfigParser::kOk) return 2;
    // Version 1.00 only: hundredths truncated to 100 (compared as a float,
    // so that any number the text holds, however large, is refused).
    const float hundredths = parser.GetVersion() * 100.0f;
    if (!(hundredths >= 100.0f && hundredths < 101.0f)) return 4;
    const Vok::ConfigData &root = parser.GetRoot();
    std::vector<const Vok::ConfigData *> items;
    // Only top-level children named "mesh", in any case, become levels. Other children such as
    // "offset" are read further down.
    for (size_t i = 0; i < root.GetChildCount(); ++i) {
        const Vok::ConfigData &c = root.GetChild(i);
        if (strcasecmp(c.GetName().c_str(), "mesh") == 0) items.push_back(&c);
    }
    if (items.empty()) return 3;
    levels_.clear();
    levels_.reserve(items.size());
    named_.clear();
    MeshLoadContext context{display, manager, resource, colour, false};
    size_t at = 0;
    // Mesh items with numeric values form the distance levels and must come first, strictly
    // increasing. Values 0, 50, 200 pass, but 0, 50, 50 returns 3. The loop stops at the first
    // non-numeric value.
    for (; at < items.size() && IsNumber(items[at]->GetValue()); ++at) {
        const float distance = std::strtof(items[at]->GetValue().c_str(), nullptr);
        std::string file;
        if (!(*items[at])["name"].Read(file)) return 3;
        if (!distances_.empty() && !(distance > distances_.back())) return 3;
        Vok::PString meshName(file.c_str());
        Vok::Resource::ConvertResourceName(meshName);
        // Only the very first level is loaded with first=true, which takes the shared data from
        // it.
        if (int r = LoadLevelMesh(context, meshName, at == 0)) return r;
        loadedNames_.push_back(meshName);
        distances_.push_back(distance);
    }
    distanceLevels_ = uint32_t(distances_.size());
    if (!distanceLevels_) return 3;
    // The remaining items are named levels. Each label is lowercased and must be non-numeric and
    // unique, so a numeric item after a named one returns 3. "animated" is optional, and ReadYesNo
    // leaves the default when it is missing or unrecognised.
    for (; at < items.size(); ++at) {
        const std::string label = Lower(items[at]->GetValue());
        if (IsNumber(label)) return 3;
        const Vok::PString pooled(label.c_str());
        for (const MeshNamedLevel &n : named_)
            if (n.label == pooled) return 3;
        MeshNamedLevel level;
        level.label = pooled;
        ReadYesNo((*items[at])["animated"], level.animated);
        std::string file;
        if (!(*items[at])["name"].Read(file)) return 3;
        Vok::PString meshName(file.c_str());
        Vok::Resource::ConvertResourceName(meshName);
        // A file that is already loaded reuses that level's index instead of loading again. With
        // distance files a and b, a named item using b gets level 1 and adds no level.
        // loadedNames_ and levels_ grow together, so the indices match.
        auto known = std::find(loadedNames_.begin(), loadedNames_.end(), meshName);
        if (known != loadedNames_.end()) {
            level.level = uint32_t(known - loadedNames_.begin());
        } else {
            if (int r = LoadLevelMesh(context, meshName, false)) return r;
            loadedNames_.push_back(meshName);
            level.level = uint32_t(levels_.size() - 1);
        }
        named_.push_back(level);
    }
    // name_ keeps the given name, not the resolved path.
    name_ = name;
    levelCount_ = uint32_t(levels_.size());
    // These root settings need not be present: a failed Read does not stop the load.
    root["offset"].Read(offset_);
    root["multiplier"].Read(multiplier_);
    root["animationCutOff"].Read(animationCutOff_);
    root["renderCutOff"].Read(renderCutOff_);
    root["attachmentCutOff"].Read(attachmentCutOff_);
    std::string point;
    if (root["calcPoint"].Read(point)) {
        point = Lower(point);
        // "near" gives 1 and "far" gives 2, in any case; any other text gives 0.
        calcPoint_ = point == "near" ? 1 : point == "far" ? 2 : 0;
    }
    // Unlike Load, this path adopts the level before removing cull markers, and it starts no skin
    // build or collision job.
    AdoptLastDistanceLevel();
    RemoveCullMarkers();
    return 0;
}

int MorvexIndexedMeshLODDefinition::LoadLevelMesh(MeshLoadContext &context, const Vok::PString &name, bool first) {
    // Each level is a full MorvexIndexedMeshDefinition built with the same settings. Later levels
    // get lodBoneNames_ pointing at boneNames_, which the first level has filled.
    auto mesh = std::make_unique<MorvexIndexedMeshDefinition>(settings_);
    if (!first) mesh->lodBoneNames_ = &boneNames_;
    // Level files lie beside the description.
    const char *text = name;
    Vok::File::Path joined;
    // A null name, or a join that JoinConfined refuses, gives 3.
    if (!text || !Vok::File::Path::JoinConfined(ResourceFolder(context.resource).c_str(), text, joined)) return 3;
    const Vok::PString path(static_cast<const char *>(joined));
    const std::string lower = Lower(text);
    int result;
    // A ".imtxt" suffix, in any case (for example "Rock.IMTXT"), selects text loading. Because the
    // name must be longer than the suffix, a bare ".imtxt" is loaded as binary.
    if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, ".imtxt") == 0) {
        result = mesh->LoadText(context.display, context.manager, context.resource, path, context.colour);
    } else {
        result = mesh->OpenFileData(context.resource, path);
        // Load runs only when OpenFileData returned 0.
        if (!result) result = mesh->Load(context.display, context.manager, context.resource, path, context.colour);
    }
    if (result) return result;
    // Taken before the push below, so it equals the new level's position in levels_.
    const uint32_t index = uint32_t(levels_.size());
    // The first level supplies base position, orientation, bounds, box, attachments, bone count, a
    // copy of the skeleton and the bone list. Every later level must match its attachment and bone
    // counts, else 3.
    if (first) {
        std::memcpy(basePosition_, mesh->basePosition_, sizeof basePosition_);
        std::memcpy(baseOrientation_, mesh->baseOrientation_, sizeof baseOrientation_);
        std::memcpy(boundsMin_, mesh->boundsMin_, sizeof boundsMin_);
        std::memcpy(boundsMax_, mesh->boundsMax_, sizeof boundsMax_);
        box_ = mesh->box_;
        attachmentCount_ = mesh->attachmentCount_;
        attachments_ = mesh->attachments_;
        boneCount_ = mesh->boneCount_;
        skeleton_.reset();
        if (mesh->skeleton_) {
            std::unique_ptr<Vok::Particle> copy = mesh->skeleton_->Copy();
            skeleton_.reset(static_cast<Vok::ParticleBone *>(copy.release()));
        }
        if (mesh->boneCount_) {
            bones_.clear();
            boneNames_.clear();
            for (const Vok::InfluenceDefinition &d : mesh->influences_) {
                MeshLODBone bone;
                bone.name = d.name;
                bone.parent = d.parent;
                std::memcpy(bone.position, d.position, 12);
                std::memcpy(bone.orientation, d.orientation, 36);
                boneNames_.push_back(d.name);
                bones_.push_back(std::move(bone));
            }
        }
    } else if (mesh->attachmentCount_ != attachmentCount_ || mesh->boneCount_ != boneCount_) {
        return 3;
    }
    MeshLODLevel level;
    level.chunkCount = mesh->chunkCount_;
    level.totalVertices = mesh->totalVertices_;
    level.totalFaces = mesh->totalFaces_;
    level.chunks = mesh->chunks_ ? mesh->chunks_ : std::make_shared<ChunkArray>();
    level.materials = mesh->materials_ ? mesh->materials_ : std::make_shared<MaterialArray>();
    level.hardwareSkinning = mesh->hardwareSkinning_;
    level.chunkNames = mesh->chunkNames_;
    // Squared diagonal of a box, computed in double.
    auto diagonal = [](const float *lo, const float *hi) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += double(hi[k] - lo[k]) * double(hi[k] - lo[k]);
        return d;
    };
    // The bounds keep the largest box seen. A first level spanning 2x2x2 (squared 12) is replaced
    // by one spanning 4x1x1 (squared 18). For the first level the bounds were just copied, so they
    // stay.
    if (diagonal(mesh->boundsMin_, mesh->boundsMax_) > diagonal(boundsMin_, boundsMax_)) {
        std::memcpy(boundsMin_, mesh->boundsMin_, sizeof boundsMin_);
        std::memcpy(boundsMax_, mesh->boundsMax_, sizeof boundsMax_);
    }
    if (boneCount_)
        if (int r = GetLevelInfluences(*mesh, index)) return r;
    levels_.push_back(std::move(level));
    // The level's definition is kept alive until CompleteLoad resolves its textures.
    levelDefinitions_.push_back(std::move(mesh));
    return 0;
}

int MorvexIndexedMeshLODDefinition::GetLevelInfluences(const MorvexIndexedMeshDefinition &mesh, uint32_t level) {
    // Every bone in bones_ must be found by name among the level's influences, otherwise 3.
    // Influences in the level with no matching bone are ignored.
    for (MeshLODBone &bone : bones_) {
        const Vok::InfluenceDefinition *found = nullptr;
        for (const Vok::InfluenceDefinition &d : mesh.influences_)
            if (d.name == bone.name) {
                found = &d;
                break;
            }
        if (!found) return 3;
        if (bone.levels.size() <= level) bone.levels.resize(level + 1);
        bone.levels[level] = found->entries;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Load completion

void MorvexIndexedMeshLODDefinition::CompleteLoad(Vok::Display *display) {
    // Resolves the textures of every loaded level mesh, gathers their failures, then frees the
    // level definitions.
    for (auto &mesh : levelDefinitions_) {
        mesh->ResolveTextures();
        failedTextures_.insert(failedTextures_.end(), mesh->failedTextures_.begin(), mesh->failedTextures_.end());
    }
    levelDefinitions_.clear();
    // From level 1 upward, each material is replaced by the first equal material of the same type
    // from an earlier level. Levels then share objects, and WriteMaterialTable, which dedupes by
    // pointer, writes them once. Level 0 is left as it is.
    for (size_t l = 1; l < levels_.size(); ++l)
        for (auto &material : *levels_[l].materials) {
            if (!material) continue;
            bool replaced = false;
            for (size_t e = 0; e < l && !replaced; ++e)
                for (const auto &earlier : *levels_[e].materials)
                    if (earlier && earlier != material && earlier->GetType() == material->GetType() &&
                        material->Equals(*earlier)) {
                        material = earlier;
                        replaced = true;
                        break;
                    }
        }
    PrepareMaterials(display);
}

// Prepares every non-null material of every level. A material shared by several levels is prepared
// once per level. A failure sets the result to 8, but the loop keeps going.
int MorvexIndexedMeshLODDefinition::PrepareMaterials(Vok::Display *display) {
    int result = 0;
    for (const MeshLODLevel &level : levels_)
        for (const auto &m : *level.materials)
            if (m && !m->Prepare(display, true)) result = 8;
    return result;
}

uint32_t MorvexIndexedMeshLODDefinition::GetMemorySize() const {
    // A 64-bit estimate capped at 0xFFFFFFFF. Vertex data counts VertexSize times the vertex
    // count, and each index counts 2 bytes. A chunk of 100 vertices of size 32 with 300 indices
    // adds 3200 + 600 = 3800.
    uint64_t size = (uint64_t(boneCount_) * 124 + uint64_t(attachmentCount_) * 13 + distances_.capacity()) * 4 +
                    uint64_t(named_.size()) * 12 + uint64_t(levelCount_) * 40;
    for (const MeshLODLevel &level : levels_)
        for (const auto &c : *level.chunks)
            size += uint64_t(Vok::VertexSize(*c)) * c->GetVertexCount() + uint64_t(c->GetIndexCount()) * 2;
    // Influence memory is estimated from the first bone's lists only.
    if (!bones_.empty()) {
        size += 68 + 4 * uint64_t(bones_[0].levels.size());
        for (const auto &list : bones_[0].levels) {
            size += 8 + list.size() * 12;
            for (const auto &entry : list) size += entry.influences.size() * 20;
        }
    }
    return uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
}

// ---------------------------------------------------------------------------
// Writing

uint32_t MorvexIndexedMeshLODDefinition::ChunkInfluences(uint32_t level, uint32_t chunk) const {
    // Returns the largest number of influences landing on one vertex of this chunk at this level,
    // across all bones. If three bones touch vertex 7, the result is at least 3. Vertex numbers
    // outside the chunk are ignored. The chunk must exist in the level.
    if (bones_.empty() || level >= bones_[0].levels.size()) return 0;
    const uint32_t vertices = (*levels_[level].chunks)[chunk]->GetVertexCount();
    std::unordered_map<uint32_t, uint32_t> count;
    uint32_t most = 0;
    for (const MeshLODBone &bone : bones_) {
        if (level >= bone.levels.size()) continue;
        for (const auto &entry : bone.levels[level])
            if (entry.chunk == chunk)
                for (const auto &inf : entry.influences)
                    if (inf.vertex < vertices) most = std::max(most, ++count[inf.vertex]);
    }
    return most;
}

uint32_t MorvexIndexedMeshLODDefinition::ChunkBones(uint32_t level, uint32_t chunk) const {
    // Counts influence entries for this chunk at this level over all bones, so a bone with two
    // entries for the chunk counts twice.
    uint32_t n = 0;
    for (const MeshLODBone &bone : bones_)
        if (level < bone.levels.size())
            for (const auto &entry : bone.levels[level]) n += entry.chunk == chunk;
    return n;
}

int MorvexIndexedMeshLODDefinition::Write(Vok::File &file) {
    // With no levels nothing is written and the result is 1; every write failure gives 2.
    if (levels_.empty()) return 1;
    if (!PutTag(file, "VIRF")) return 2;
    // MarkSizePos reserves a size field, and WriteSizeAtMark fills it in once the section is
    // complete. Every nested section follows the same pairing.
    const int32_t mark = MarkSizePos(file);
    if (mark < 0 || !PutTag(file, "LODM") || !WriteInfo(file)) return 2;
    std::vector<const Vok::MeshMaterial *> table;
    // table is built here and passed to WriteLevel, which turns material pointers into indices.
    if (!WriteMaterialTable(file, table)) return 2;
    // The bone table wins; the bone tree is written only when there is no table but a skeleton
    // exists.
    if (!bones_.empty()) {
        if (!WriteBoneTable(file)) return 2;
    } else if (skeleton_) {
        if (!WriteBoneTree(file)) return 2;
    }
    if (!attachments_.empty() && !WriteAttachments(file)) return 2;
    for (uint32_t l = 0; l < levels_.size(); ++l)
        if (!WriteLevel(file, l, table)) return 2;
    return WriteSizeAtMark(file, mark) ? 0 : 2;
}

bool MorvexIndexedMeshLODDefinition::WriteInfo(Vok::File &file) {
    if (!PutTag(file, "INFO")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put(file, basePosition_, 12) && Put(file, baseOrientation_, 16) &&
              Put32(file, uint32_t(levels_.size())) && Put32(file, calcPoint_) && PutF(file, offset_) &&
              PutF(file, multiplier_) && PutF(file, animationCutOff_) && PutF(file, renderCutOff_) &&
              PutF(file, attachmentCutOff_) && Put32(file, uint32_t(named_.size()));
    // Each named entry is its level index, its padded label and a one-byte animated flag.
    for (const MeshNamedLevel &n : named_) {
        const uint8_t animated = n.animated ? 1 : 0;
        ok = ok && Put32(file, n.level) && WritePaddedString(file, n.label) && Put(file, &animated, 1);
    }
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteMaterialTable(Vok::File &file,
                                                        std::vector<const Vok::MeshMaterial *> &table) {
    // Collects distinct material pointers in first-seen order across levels. Two equal but
    // separate objects are both written, unless CompleteLoad has merged them.
    for (const MeshLODLevel &level : levels_)
        for (const auto &m : *level.materials)
            if (m && std::find(table.begin(), table.end(), m.get()) == table.end()) table.push_back(m.get());
    if (!PutTag(file, "MATT")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put32(file, uint32_t(table.size()));
    for (const Vok::MeshMaterial *m : table) ok = ok && WriteMaterial(file, *m);
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteMaterial(Vok::File &file, const Vok::MeshMaterial &material) {
    if (!PutTag(file, "MATL")) return false;
    const int32_t mark = MarkSizePos(file);
    const char *full = material.GetName();
    std::string stored(full ? full : "");
    const size_t star = stored.rfind('*');
    // Only the part after the last '*' is stored, so "pack*stone" becomes "stone".
    if (star != std::string::npos) stored = stored.substr(star + 1);
    bool ok = mark >= 0 && Put32(file, 103) && WritePaddedString(file, stored.c_str()) &&
              Put32(file, material.GetNumProperties());
    for (uint32_t i = 0; i < material.GetNumProperties(); ++i)
        ok = ok && WritePaddedString(file, material.GetProperty(i).first.c_str()) &&
             WritePaddedString(file, material.GetProperty(i).second.c_str());
    const Vok::DisplayMaterial &d = material.GetDisplayMaterial();
    // Only bit 0 of the flags is kept.
    ok = ok && Put32(file, material.GetFlags() & 1) && PutF(file, material.GetMaterialValue());
    for (int c = 0; c < 3; ++c) ok = ok && Put(file, d.colours[c], 12);
    // The fourth colour's three components are written doubled.
    for (int k = 0; k < 3; ++k) ok = ok && PutF(file, d.colours[3][k] * 2.0f);
    ok = ok && PutF(file, d.power) && Put32(file, uint32_t(material.GetTextures().size()));
    for (const Vok::TextureDefinition &t : material.GetTextures())
        ok = ok && Put32(file, t.slot) && WritePaddedString(file, FileNamePart(t.name.c_str()).c_str()) &&
             PutF(file, t.value);
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteBoneTable(Vok::File &file) {
    if (!PutTag(file, "BONT")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put32(file, uint32_t(bones_.size()));
    for (const MeshLODBone &b : bones_)
        ok = ok && WritePaddedString(file, b.name.c_str()) && WritePaddedString(file, b.parent.c_str()) &&
             Put(file, b.position, 12) && Put(file, b.orientation, 36);
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteBoneTree(Vok::File &file) {
    // Depth first, each bone before its children; a particle that is not a
    // bone ends its branch.
    std::vector<const Vok::ParticleBone *> order;
    // Children are pushed in reverse, so the first child pops first. The file order is then
    // parent, first child's subtree, next child's subtree, which meets ReadBoneTree's need for a
    // parent before its children. Particles that are not bones are skipped together with their
    // subtrees.
    std::vector<const Vok::Particle *> stack{skeleton_.get()};
    while (!stack.empty()) {
        const Vok::Particle *p = stack.back();
        stack.pop_back();
        const auto *bone = dynamic_cast<const Vok::ParticleBone *>(p);
        if (!bone) continue;
        order.push_back(bone);
        for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) stack.push_back(it->get());
    }
    if (!PutTag(file, "RBOT")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put32(file, uint32_t(order.size()));
    for (const Vok::ParticleBone *b : order) {
        float m[9];
        Vok::QuaternionToMatrix(b->orientation, m);
        const bool isRoot = b == skeleton_.get();
        // Both the root and any bone without a parent pointer get an empty parent name, which
        // ReadBoneTree treats as the root or a child of the root.
        const char *parent = isRoot || !b->parent ? "" : static_cast<const char *>(b->parent->name);
        ok = ok && WritePaddedString(file, b->name) && WritePaddedString(file, parent) &&
             Put(file, b->position, 12) && Put(file, m, 36);
    }
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteAttachments(Vok::File &file) {
    if (!PutTag(file, "ATCH")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put32(file, uint32_t(attachments_.size()));
    for (const MeshAttachment &a : attachments_) {
        const char *text = a.name;
        std::string name(text ? text : "");
        // Names recorded in culled_ get ":Cull" back, so RemoveCullMarkers strips it again on the
        // next read.
        if (std::find(culled_.begin(), culled_.end(), a.name) != culled_.end()) name += ":Cull";
        ok = ok && WritePaddedString(file, name.c_str()) && Put(file, a.orientation, 36) && Put(file, a.position, 12);
    }
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteLevel(Vok::File &file, uint32_t l,
                                                const std::vector<const Vok::MeshMaterial *> &table) {
    const MeshLODLevel &level = levels_[l];
    const uint32_t chunks = uint32_t(level.chunks->size());
    uint32_t influences = 0, bones = 0;
    // The level header carries the largest influence and bone counts over its chunks.
    for (uint32_t c = 0; c < chunks; ++c) {
        influences = std::max(influences, ChunkInfluences(l, c));
        bones = std::max(bones, ChunkBones(l, c));
    }
    // Distance levels write their distance and later levels write -1, matching the marker
    // ReadLevel checks. Levels go out in index order, so distance levels come first.
    const float distance = l < distances_.size() ? distances_[l] : -1.0f;
    if (!PutTag(file, "MESH")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100) && Put32(file, chunks) && Put32(file, influences) &&
              Put32(file, bones) && PutF(file, distance);
    if (ok && !bones_.empty()) ok = WriteLevelInfluences(file, l);
    for (uint32_t c = 0; c < chunks && ok; ++c) {
        const Vok::GeometryChunk &chunk = *(*level.chunks)[c];
        const Vok::MeshMaterial *material = c < level.materials->size() ? (*level.materials)[c].get() : nullptr;
        // A null material, or one not in the table, gives an index equal to table.size().
        const uint32_t index = uint32_t(std::find(table.begin(), table.end(), material) - table.begin());
        ok = PutTag(file, "LCHK");
        // If the tag failed, the mark is -1, so the && chain below stops.
        const int32_t chunkMark = ok ? MarkSizePos(file) : -1;
        const Vok::PString name = c < level.chunkNames.size() ? level.chunkNames[c] : Vok::PString();
        ok = chunkMark >= 0 && Put32(file, 100) && Put32(file, c) && Put32(file, index) &&
             WriteGeometry(file, chunk, ChunkInfluences(l, c), name);
        // NINF is written only for chunks that have faces and neighbour data; ReadLevelChunk
        // treats it as optional.
        if (ok && chunk.faceCount && Vok::GetNumFaceNeighbors(chunk)) ok = WriteNeighbours(file, chunk);
        ok = ok && WriteSizeAtMark(file, chunkMark);
    }
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteLevelInfluences(Vok::File &file, uint32_t level) {
    if (!PutTag(file, "LODB")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 100);
    // Each bone writes a list in bones_ order. A bone with no slot for this level writes an empty
    // list, keeping the reader's per-bone loop aligned. Each influence is 20 raw bytes.
    static const std::vector<Vok::InfluenceEntry> none;
    for (const MeshLODBone &bone : bones_) {
        const auto &list = level < bone.levels.size() ? bone.levels[level] : none;
        ok = ok && Put32(file, uint32_t(list.size()));
        for (const auto &entry : list)
            ok = ok && Put32(file, entry.chunk) && Put32(file, uint32_t(entry.influences.size())) &&
                 Put(file, entry.influences.data(), entry.influences.size() * 20);
    }
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteGeometry(Vok::File &file, const Vok::GeometryChunk &chunk,
                                                   uint32_t influences, const Vok::PString &name) {
    const uint32_t vertices = chunk.GetVertexCount();
    const bool extra = Vok::HasItem(chunk, Vok::kItemExtra);
    // Face normals are written only when the low two flag bits are clear, counted as groups of 3
    // floats.
    const uint32_t faceNormals = (chunk.flags & 3) ? 0 : uint32_t(chunk.faceNormals.size() / 3);
    if (!PutTag(file, "GEOM")) return false;
    const int32_t mark = MarkSizePos(file);
    bool ok = mark >= 0 && Put32(file, 201) && Put32(file, chunk.flags) && Put32(file, extra ? 1 : 0) &&
              PutF(file, chunk.hintValue) && Put32(file, vertices) && Put32(file, chunk.faceCount) &&
              Put32(file, chunk.GetIndexCount()) && Put32(file, faceNormals) && Put32(file, influences) &&
              WritePaddedString(file, name);
    // Vertices are written in blocks of up to 4096.
    const float *tex = Vok::ItemFloats(chunk, Vok::kItemTexture0);
    std::vector<float> block;
    for (uint32_t start = 0; start < vertices && ok; start += 4096) {
        const uint32_t n = std::min<uint32_t>(4096, vertices - start);
        // Each vertex takes 5 floats: the position's xyz followed by the first texture's uv. The
        // uv stays zero without texture data. 10000 vertices go out as blocks of 4096, 4096 and
        // 1808.
        block.assign(size_t(n) * 5, 0.0f);
        for (uint32_t v = 0; v < n; ++v) {
            std::memcpy(&block[size_t(v) * 5], &chunk.positions[size_t(start + v) * 3], 12);
            if (tex) std::memcpy(&block[size_t(v) * 5 + 3], tex + size_t(start + v) * 2, 8);
        }
        ok = Put(file, block.data(), block.size() * 4);
    }
    // Indices are written as 2 bytes each.
    ok = ok && Put(file, chunk.indices.data(), chunk.indices.size() * 2);
    if (const float *normals = Vok::ItemFloats(chunk, Vok::kItemNormal)) {
        ok = ok && Put(file, normals, size_t(vertices) * 12);
    } else {
        // Missing normals are written as zeros, so the layout stays the same for every chunk.
        const std::vector<float> zeros(size_t(vertices) * 3, 0.0f);
        ok = ok && Put(file, zeros.data(), zeros.size() * 4);
    }
    if (faceNormals) ok = ok && Put(file, chunk.faceNormals.data(), size_t(faceNormals) * 12);
    // The extra item, when present, takes 3 floats per vertex.
    if (extra) ok = ok && Put(file, Vok::ItemFloats(chunk, Vok::kItemExtra), size_t(vertices) * 12);
    return ok && WriteSizeAtMark(file, mark);
}

bool MorvexIndexedMeshLODDefinition::WriteNeighbours(Vok::File &file, const Vok::GeometryChunk &chunk) {
    if (!PutTag(file, "NINF")) return false;
    const int32_t mark = MarkSizePos(file);
    // Exactly 12 bytes per face are written: shorter data is padded with zeros and longer data is
    // cut. With 10 faces and 96 bytes of neighbours, 96 bytes are copied and 24 zero bytes follow.
    const size_t bytes = std::min<size_t>(chunk.faceNeighbors.size(), size_t(chunk.faceCount) * 12);
    std::vector<uint8_t> records(size_t(chunk.faceCount) * 12, 0);
    if (bytes) std::memcpy(records.data(), chunk.faceNeighbors.data(), bytes);
    return mark >= 0 && Put32(file, 100) && Put(file, records.data(), records.size()) &&
           WriteSizeAtMark(file, mark);
}
