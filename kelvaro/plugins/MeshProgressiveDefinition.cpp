/*
 * Loads a progressive mesh: the indexed chunks, then optional influence, attachment and PMIN
 * chunks while the outer chunk has bytes left, then the skeleton, skin, name and bounds.
 * ReadProgressiveInfo reads the PMIN tables into four flat arrays and links them by pointer, each
 * set to a run of groups, each group to a run of steps and each step to a run of index-list
 * entries.
 */
#include "kelvaro/plugins/MeshProgressiveDefinition.h"

#include "kelvaro/plugins/MeshResources.h"
#include "vokstore/ResourceDatabase.h"

MorvexProgressiveMeshDefinition::MorvexProgressiveMeshDefinition(const MeshSettings &settings)
    : MorvexIndexedMeshDefinition(settings) {}

MorvexProgressiveMeshDefinition::~MorvexProgressiveMeshDefinition() = default;

int MorvexProgressiveMeshDefinition::Load(Vok::Display *display, Vok::MaterialManager *manager,
                                          MorvexGeometryBaseResource *resource, const Vok::PString &name,
                                          uint32_t colour) {
    Vok::PString path;
    uint64_t outerEnd = 0;
    if (int r = BeginFileLoad(manager, resource, name, "IDXM", path, outerEnd)) return r;
    // No capability question: a progressive mesh never skins in hardware.
    MeshLoadContext context{display, manager, resource, colour, false};
    Vok::MemoryFile &file = file_;
    if (int r = ReadIndexedChunks(file, context)) return r;
    // The optional chunks' results are not checked: the length check
    // decides.
    int pmin = 0;
    if (file.Tell() < outerEnd) ReadInfluences(file);
    if (file.Tell() < outerEnd) ReadAttachments(file);
    if (file.Tell() < outerEnd) pmin = ReadProgressiveInfo(file);
    ComputeTotals();
    // Taken before the checks below, this is the face total at full detail, which the instances
    // start from.
    fullFaceCount_ = totalFaces_;
    // A chunk that reads too little or too much leaves the position off outerEnd and fails the
    // load.
    if (file.Tell() != outerEnd) return 3;
    // Tables that would send an instance outside its chunks fail the load.
    if (pmin == 3) return 3;
    BuildSkeleton(influences_, true);
    BuildSkin();
    const char *text = path;
    std::string full(text ? text : "");
    // "meshes\\rock.pm" gives "rock.pm"; a path with no '/', '\\' or ':' is kept whole, and a null
    // path gives an empty name.
    const size_t slash = full.find_last_of("/\\:");
    name_ = Vok::PString(slash == std::string::npos ? full.c_str() : full.c_str() + slash + 1);
    ComputeBounds(*chunks_, boundsMin_, boundsMax_);
    ComputeBox(*chunks_, box_);
    file_.Close();
    return 0;
}

int MorvexProgressiveMeshDefinition::ReadProgressiveInfo(Vok::MemoryFile &file) {
    if (!file.PeekTag("PMIN")) return 0;
    uint32_t size = 0, version = 0, counts[4] = {0, 0, 0, 0};
    file.Read(size);
    if (!file.Read(version)) return 3;
    if (version != 101) return 4;
    if (!file.ReadBytes(counts, 16)) return 3;
    // Record sizes are 4, 16, 8 and 4 bytes, so counts {6, 2, 1, 1} need 24 + 32 + 8 + 4 = 68
    // bytes. The sum is widened to 64 bits so no product wraps, and it is checked before the
    // vectors are sized, which also covers the unchecked reads below.
    const uint64_t need = uint64_t(counts[0]) * 4 + uint64_t(counts[1]) * 16 + uint64_t(counts[2]) * 8 +
                          uint64_t(counts[3]) * 4;
    if (need > file.Left()) return 3;
    std::vector<uint32_t> indices(counts[0]);
    std::vector<ProgressiveStep> steps(counts[1]);
    std::vector<ProgressiveGroup> groups(counts[2]);
    std::vector<ProgressiveSet> sets(counts[3]);
    file.ReadBytes(indices.data(), indices.size() * 4);
    for (ProgressiveStep &s : steps) {
        file.Read(s.a);
        file.Read(s.b);
        file.Read(s.h);
        file.Read(s.k);
    }
    for (ProgressiveGroup &g : groups) {
        file.Read(g.d);
        file.Read(g.j);
    }
    for (ProgressiveSet &t : sets) file.Read(t.r);
    // Link the runs; each must stay inside what it owns.
    uint64_t group = 0, step = 0, index = 0;
    for (ProgressiveSet &t : sets) {
        if (group + t.r > groups.size()) return 3;
        t.groups = groups.data() + group;
        group += t.r;
    }
    for (ProgressiveGroup &g : groups) {
        if (step + g.j > steps.size()) return 3;
        g.steps = steps.data() + step;
        step += g.j;
    }
    for (ProgressiveStep &s : steps) {
        if (index + s.k > indices.size()) return 3;
        s.indices = indices.data() + index;
        index += s.k;
    }
    // Records left unclaimed at the end also fail.
    if (group != groups.size() || step != steps.size() || index != indices.size()) return 3;
    for (const ProgressiveGroup &g : groups) {
        // Each group must name an existing chunk, and each of its entries must be a position
        // inside that chunk's index array.
        if (g.d >= chunkCount_ || !chunks_ || g.d >= chunks_->size() || !(*chunks_)[g.d]) return 3;
        const uint32_t positions = (*chunks_)[g.d]->GetIndexCount();
        for (uint32_t s = 0; s < g.j; ++s)
            for (uint32_t i = 0; i < g.steps[s].k; ++i)
                if (g.steps[s].indices[i] >= positions) return 3;
    }
    // The members change only when every check has passed.
    indexList_ = std::move(indices);
    steps_ = std::move(steps);
    groups_ = std::move(groups);
    sets_ = std::move(sets);
    // The moves keep the element addresses.
    return 0;
}
