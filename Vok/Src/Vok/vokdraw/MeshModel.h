#pragma once
// The model services meshes are read and written with: the in-memory file
// with bounded reads, the chunk helpers of mesh files (padded strings, size
// marks), bone influence definitions, bone particles, attachment points and
// oriented boxes.
#include "vokbase/BulkMemory.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Vok {

class File;

// A whole file in memory: a base, a length and a cursor. A read that does
// not lie wholly inside the data leaves its target and the cursor as they
// are.
class MemoryFile {
public:
    MemoryFile() = default;
    // Borrows the bytes (they must outlive the reads).
    MemoryFile(const uint8_t *data, size_t length) : base_(data), length_(length) {}
    // Reads the whole file (Vok::File::Open with mode 16); false when it
    // cannot be opened or read.
    bool Open(const char *path);
    void Close();
    bool Empty() const { return length_ == 0; }
    size_t Length() const { return length_; }
    size_t Tell() const { return cursor_; }
    size_t Left() const { return length_ - cursor_; }
    // Moves the cursor; false (cursor unchanged) outside 0..length.
    bool Seek(size_t position);
    // Moves back n bytes, never before the start.
    void Back(size_t n) { cursor_ = n > cursor_ ? 0 : cursor_ - n; }
    bool Read(uint32_t &value) { return ReadBytes(&value, 4); }
    bool Read(int32_t &value) { return ReadBytes(&value, 4); }
    bool Read(float &value) { return ReadBytes(&value, 4); }
    bool ReadBytes(void *out, size_t count);
    // Compares the next 4 bytes with tag and moves past them when they could
    // be read (whatever they held); false when they differ or are missing.
    bool ReadTag(const char *tag);
    // Moves past the next 4 bytes only when they are tag; true then.
    bool PeekTag(const char *tag);
    const uint8_t *Cursor() const { return base_ + cursor_; }

private:
    // Huge pages mapped for a large file (4 MB and more), filled in one
    // step and given back whole: a fresh buffer of that size would be zeroed
    // and faulted in small page by small page first and then copied into.
    HugePages::Mapping pages_;
    std::vector<uint8_t> owned_;
    const uint8_t *base_ = nullptr;
    size_t length_ = 0;
    size_t cursor_ = 0;
};

// Chunk helpers of mesh files and the base of mesh definitions.
class MeshFileSupport {
public:
    virtual ~MeshFileSupport() = default;

    // uint32 byte count n, the n bytes, zeros up to a multiple of 4 of 4 + n.
    // False when a write fails.
    static bool WritePaddedString(File &file, const char *text);
    // Empty (cursor unchanged) when the count or its bytes lie past the data.
    static std::string ReadPaddedString(MemoryFile &file);
    // Writes a uint32 0 and returns its offset (-1 on failure).
    static int32_t MarkSizePos(File &file);
    // Stores end - mark - 4 at the mark and returns to the end.
    static bool WriteSizeAtMark(File &file, int32_t mark);
};

// 3x3 matrix from a quaternion (x, y, z, w), not normalised.
void QuaternionToMatrix(const float q[4], float m[9]);
void MatrixToQuaternion(const float m[9], float q[4]);

// One bone moving vertices of one geometry chunk.
struct Influence {
    uint32_t vertex = 0;
    float weight = 0.0f;
    float extra[3] = {0, 0, 0};
};
static_assert(sizeof(Influence) == 20, "influences are stored as 20 bytes");

struct InfluenceEntry {
    uint32_t chunk = 0;
    std::vector<Influence> influences;
};

struct InfluenceDefinition {
    std::string name;
    std::string parent;
    float position[3] = {0, 0, 0};
    float orientation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<InfluenceEntry> entries;
};

// A scene element with a name, a place and children (owned).
class Particle {
public:
    virtual ~Particle() = default;
    // The scene type identifier (0 for a plain particle).
    virtual int GetID() const { return 0; }
    PString name;
    float position[3] = {0, 0, 0};
    float orientation[4] = {0, 0, 0, 1};
    Particle *parent = nullptr;
    std::vector<std::unique_ptr<Particle>> children;
    // Scene state: flag bits (kLODFlag: left out by level of detail), the
    // frame in which the particle was last culled in (0: never), opacity.
    static constexpr uint32_t kLODFlag = 2;
    uint32_t sceneFlags = 0;
    uint32_t culledFrame = 0;
    float opacity = 1.0f;

    void Add(std::unique_ptr<Particle> child);
    // This particle or the first one below it (depth first) of that name.
    Particle *FindByName(const PString &name);
    // A deep copy.
    virtual std::unique_ptr<Particle> Copy() const;
    // Global (position, orientation) to this particle's local frame. Each
    // particle's position and orientation (x, y, z, w) are taken in its
    // parent's frame.
    void GlobalToLocal(float pos[3], float quat[4]) const;

protected:
    void CopyInto(Particle &out) const;
};

class ParticleBone : public Particle {
public:
    float framePosition[3] = {0, 0, 0};
    float frameOrientation[4] = {0, 0, 0, 1};
    std::unique_ptr<Particle> Copy() const override;
};

class AttachmentPoint : public Particle {
public:
    AttachmentPoint(const std::string &first, const std::string &second) : part1(first), part2(second) {}
    std::string part1, part2;
    // Splits "a.b" or "a:b" at the first separator; the second part is empty
    // without one.
    static void GetSubNames(const std::string &name, std::string &first, std::string &second);
};

// A named place on a mesh (its name's first part), with an orientation.
struct ReferencePoint {
    std::string name;
    float position[3] = {0, 0, 0};
    float orientation[4] = {0, 0, 0, 1};
};

// A particle holding attachment points.
class ParticleStructure : public Particle {
public:
    void AddReferencePoint(const ReferencePoint &point) { referencePoints.push_back(point); }
    std::vector<ReferencePoint> referencePoints;
    // Adds the point; with useSkeleton it hangs under the bone named by its
    // second part and fails when there is none. True when added.
    bool AddAttachmentPoint(AttachmentPoint *point, bool useSkeleton);
    std::vector<AttachmentPoint *> attachments; // not owned
};

// An oriented box: centre, three axes (rows) and half sizes.
struct OrientedBox {
    float centre[3] = {0, 0, 0};
    float axes[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    float half[3] = {0, 0, 0};
    // Over count points (x, y, z each): axes along the covariance's
    // eigenvectors; with fewer than three distinct points the world axes.
    void Build(const float *points, size_t count);
    void CalcCorners(float corners[24]) const;
};

} // namespace Vok
