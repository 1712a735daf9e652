#pragma once
// MorvexProgressiveMeshDefinition: an indexed mesh with progressive-mesh
// tables (".pm": the ".im" layout with an optional PMIN chunk), from which
// the progressive instances lower and raise the detail at run time.
#include "kelvaro/plugins/MeshDefinition.h"

struct ProgressiveStep {
    uint32_t a = 0, b = 0, h = 0, k = 0;
    const uint32_t *indices = nullptr; // its first index
};
struct ProgressiveGroup {
    uint32_t d = 0, j = 0;
    const ProgressiveStep *steps = nullptr; // its first step
};
struct ProgressiveSet {
    uint32_t r = 0;
    const ProgressiveGroup *groups = nullptr; // its first group
};

class MorvexProgressiveMeshDefinition : public MorvexIndexedMeshDefinition {
public:
    explicit MorvexProgressiveMeshDefinition(const MeshSettings &settings);
    ~MorvexProgressiveMeshDefinition() override;

    // Reads a ".pm" file (the in-memory form when SetFileData gave bytes).
    int Load(Vok::Display *display, Vok::MaterialManager *manager, MorvexGeometryBaseResource *resource,
             const Vok::PString &name, uint32_t colour) override;
    // The PMIN reader. Runs must add up to their counts and index positions
    // lie inside their chunk: else 3.
    virtual int ReadProgressiveInfo(Vok::MemoryFile &file);

    const std::vector<uint32_t> &GetIndexList() const { return indexList_; }
    const std::vector<ProgressiveStep> &GetSteps() const { return steps_; }
    const std::vector<ProgressiveGroup> &GetGroups() const { return groups_; }
    const std::vector<ProgressiveSet> &GetSets() const { return sets_; }
    uint32_t GetFullFaceCount() const { return fullFaceCount_; }

private:
    std::vector<uint32_t> indexList_;
    std::vector<ProgressiveGroup> groups_;
    std::vector<ProgressiveStep> steps_;
    std::vector<ProgressiveSet> sets_;
    uint32_t fullFaceCount_ = 0;
};
