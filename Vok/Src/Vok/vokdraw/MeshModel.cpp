/*
 * Reads files into memory for parsing and writes the length-prefixed, 4-byte-aligned pieces of the
 * mesh format. It also supplies the geometry the mesh model needs: quaternion and matrix
 * rotations, the particle tree, attachment points and an oriented bounding box. MemoryFile::Open
 * picks huge pages, a heap buffer or a block-by-block read, depending on the size and on whether
 * the file on disk confirms the reported length. Seek, ReadBytes and the tag readers then move one
 * cursor that is kept within length_. Writing pairs MarkSizePos with a later WriteSizeAtMark to
 * fill in a size word.
 */
#include "vokdraw/MeshModel.h"

#include "vokbase/BulkMemory.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"

#include <cmath>
#include <sys/stat.h>

namespace Vok {

namespace {
// Files from this size on are read into huge pages mapped for them. A
// smaller buffer comes from the heap, which the C library keeps and hands
// out again to the next file; a larger one the library maps and unmaps
// itself, and it would be zeroed and faulted in 4 KB page by page before
// the read.
constexpr int32_t kMappedSize = 4 << 20;
} // namespace

// ---------------------------------------------------------------------------
// MemoryFile

bool MemoryFile::Open(const char *path) {
    // Dropping the previous contents first means a failed open leaves an empty file rather than
    // stale bytes.
    Close();
    File file;
    try {
        if (!file.Open(path, File::kReadDetect).Succeeded()) return false;
        const int32_t size = file.Size();
        if (size < 0) return false;
        // The length of a packed file comes from its own header: it is
        // trusted only when the file on disk is at least that long (a plain
        // file). Otherwise the bytes are read as they come, up to a limit.
        struct stat st {};
        const char *disk = file.GetPath();
        // An empty path or a failed stat counts as packed, so the reported size is not trusted.
        const bool plain = disk && *disk && ::stat(disk, &st) == 0 && st.st_size >= size;
        // If mapping fails, a plain file falls through to the heap buffer below.
        if (plain && size >= kMappedSize && pages_.Map(size_t(size))) {
            if (file.Read(pages_.Data(), uint32_t(size), 1) != uint32_t(size)) {
                Close();
                return false;
            }
            base_ = static_cast<const uint8_t *>(pages_.Data());
            length_ = size_t(size);
            return true;
        }
        // A plain file of size 0 reads nothing and opens as empty.
        if (plain) {
            owned_.resize(size_t(size));
            if (size > 0 && file.Read(owned_.data(), uint32_t(size), 1) != uint32_t(size)) {
                Close();
                return false;
            }
        } else {
            // Reads 1 MiB blocks until one comes back short. For example, 2.5 MiB arrives as 1, 1
            // and 0.5 MiB; exactly 2 MiB ends on a third read of 0 bytes. A stream of 256 MiB or
            // more is refused.
            constexpr size_t kBlock = 1u << 20;
            constexpr size_t kLimit = size_t(256) << 20;
            for (;;) {
                const size_t at = owned_.size();
                if (at >= kLimit) {
                    Close();
                    return false;
                }
                owned_.resize(at + kBlock);
                const uint32_t got = file.Read(owned_.data() + at, uint32_t(kBlock), 1);
                owned_.resize(at + got);
                if (got < kBlock) break;
            }
        }
    } catch (...) {
        Close();
        return false;
    }
    // base_ points into owned_, so owned_ must not be resized while the file is open.
    base_ = owned_.data();
    length_ = owned_.size();
    return true;
}

void MemoryFile::Close() {
    pages_.Release();
    // Swapping with an empty vector frees the buffer's capacity, which clear would keep.
    std::vector<uint8_t>().swap(owned_);
    base_ = nullptr;
    length_ = 0;
    cursor_ = 0;
}

bool MemoryFile::Seek(size_t position) {
    // Seeking to exactly length_ is allowed and leaves nothing to read.
    if (position > length_) return false;
    cursor_ = position;
    return true;
}

bool MemoryFile::ReadBytes(void *out, size_t count) {
    // Comparing against the bytes left, rather than adding to cursor_, cannot overflow, given that
    // cursor_ never exceeds length_.
    if (count > length_ - cursor_) return false;
    if (count) std::memcpy(out, base_ + cursor_, count);
    cursor_ += count;
    return true;
}

// Consumes the 4 bytes even on a mismatch. PeekTag below moves only on a match.
bool MemoryFile::ReadTag(const char *tag) {
    char got[4];
    if (!ReadBytes(got, 4)) return false;
    return std::memcmp(got, tag, 4) == 0;
}

bool MemoryFile::PeekTag(const char *tag) {
    if (Left() < 4 || std::memcmp(base_ + cursor_, tag, 4) != 0) return false;
    cursor_ += 4;
    return true;
}

// ---------------------------------------------------------------------------
// MeshFileSupport

namespace {
bool WriteAll(File &file, const void *data, uint32_t size) {
    try {
        // A zero-size write succeeds without touching the file, and exceptions become false.
        return size == 0 || file.Write(data, 1, size) == 1;
    } catch (...) {
        return false;
    }
}
} // namespace

bool MeshFileSupport::WritePaddedString(File &file, const char *text) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n > 0x7FFFFFF0u) return false;
    const uint32_t count = uint32_t(n);
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    // Pads the 4-byte count plus the text to a multiple of 4. For example, "abc" gives (4 - 7 % 4)
    // % 4 = 1 pad byte, 8 bytes in all; "abcd" gets none. A null text writes a count of 0.
    const uint32_t pad = (4 - (4 + count) % 4) % 4;
    // The count word is written in the machine's byte order.
    return WriteAll(file, &count, 4) && WriteAll(file, text, count) && WriteAll(file, zeros, pad);
}

std::string MeshFileSupport::ReadPaddedString(MemoryFile &file) {
    if (file.Left() < 4) return std::string();
    uint32_t count = 0;
    std::memcpy(&count, file.Cursor(), 4);
    // Computed in 64 bits so a count near 2^32 cannot wrap. For example, a count of 3 gives (4 + 3
    // + 3) / 4 * 4 = 8.
    const uint64_t whole = (uint64_t(4) + count + 3) / 4 * 4;
    // A cut string returns empty and leaves the cursor where it was, while a real empty string
    // still advances 4 bytes.
    if (whole > file.Left()) return std::string();
    std::string text(reinterpret_cast<const char *>(file.Cursor() + 4), count);
    file.Seek(file.Tell() + size_t(whole));
    return text;
}

int32_t MeshFileSupport::MarkSizePos(File &file) {
    try {
        // Seek(0, 1) is used here only to learn the current offset, which becomes the mark.
        const int32_t mark = file.Seek(0, 1);
        if (mark < 0) return -1;
        const uint32_t zero = 0;
        // Writes a zero placeholder that WriteSizeAtMark later overwrites. The body must be
        // written between the two calls.
        return WriteAll(file, &zero, 4) ? mark : -1;
    } catch (...) {
        return -1;
    }
}

bool MeshFileSupport::WriteSizeAtMark(File &file, int32_t mark) {
    if (mark < 0) return false;
    try {
        const int32_t end = file.Seek(0, 1);
        if (end < mark + 4) return false;
        // The size counts the bytes after the placeholder. For example, mark 100 and end 160 give
        // 56.
        const uint32_t size = uint32_t(end - mark - 4);
        if (file.Seek(mark, 0) != mark) return false;
        if (!WriteAll(file, &size, 4)) return false;
        // Returning to the end lets later writes append after the body.
        return file.Seek(end, 0) == end;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Rotations

void QuaternionToMatrix(const float q[4], float m[9]) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    // The identity quaternion (0, 0, 0, 1) gives the identity matrix.
    m[0] = 1 - 2 * (y * y + z * z);
    m[1] = 2 * (x * y + z * w);
    m[2] = 2 * (x * z - y * w);
    m[3] = 2 * (x * y - z * w);
    m[4] = 1 - 2 * (x * x + z * z);
    m[5] = 2 * (y * z + x * w);
    m[6] = 2 * (x * z + y * w);
    m[7] = 2 * (y * z - x * w);
    m[8] = 1 - 2 * (x * x + y * y);
}

void MatrixToQuaternion(const float m[9], float q[4]) {
    // Inverse of QuaternionToMatrix for a rotation matrix.
    const float trace = m[0] + m[4] + m[8];
    // Each branch divides by s built from the largest of the trace and the diagonal entries,
    // keeping s away from zero. The identity has trace 3, so s = 4 and w = 1.
    if (trace > 0) {
        const float s = std::sqrt(trace + 1.0f) * 2;
        q[3] = 0.25f * s;
        q[0] = (m[5] - m[7]) / s;
        q[1] = (m[6] - m[2]) / s;
        q[2] = (m[1] - m[3]) / s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const float s = std::sqrt(1.0f + m[0] - m[4] - m[8]) * 2;
        q[3] = (m[5] - m[7]) / s;
        q[0] = 0.25f * s;
        q[1] = (m[1] + m[3]) / s;
        q[2] = (m[6] + m[2]) / s;
    } else if (m[4] > m[8]) {
        const float s = std::sqrt(1.0f + m[4] - m[0] - m[8]) * 2;
        q[3] = (m[6] - m[2]) / s;
        q[0] = (m[1] + m[3]) / s;
        q[1] = 0.25f * s;
        q[2] = (m[5] + m[7]) / s;
    } else {
        const float s = std::sqrt(1.0f + m[8] - m[0] - m[4]) * 2;
        q[3] = (m[1] - m[3]) / s;
        q[0] = (m[6] + m[2]) / s;
        q[1] = (m[5] + m[7]) / s;
        q[2] = 0.25f * s;
    }
    // A non-finite result, for example from a matrix holding NaN, becomes no turn.
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) || !std::isfinite(q[3])) {
        q[0] = q[1] = q[2] = 0;
        q[3] = 1;
    }
}

// ---------------------------------------------------------------------------
// Particles

void Particle::Add(std::unique_ptr<Particle> child) {
    // The child is owned by children, and its parent pointer lets GlobalToLocal walk up the tree.
    child->parent = this;
    children.push_back(std::move(child));
}

Particle *Particle::FindByName(const PString &wanted) {
    // Iterative: bone trees from files may be deep.
    std::vector<Particle *> stack{this};
    while (!stack.empty()) {
        Particle *p = stack.back();
        stack.pop_back();
        if (p->name == wanted) return p;
        // Children are pushed in reverse so they pop in order, giving a depth-first pre-order
        // search. The first match in that order is returned.
        for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) stack.push_back(it->get());
    }
    return nullptr;
}

void Particle::CopyInto(Particle &out) const {
    out.name = name;
    std::memcpy(out.position, position, sizeof position);
    std::memcpy(out.orientation, orientation, sizeof orientation);
    // Children are deep-copied and appended, and out's own parent is left as it was.
    for (const auto &c : children) out.Add(c->Copy());
}

std::unique_ptr<Particle> Particle::Copy() const {
    auto out = std::make_unique<Particle>();
    CopyInto(*out);
    return out;
}

std::unique_ptr<Particle> ParticleBone::Copy() const {
    auto out = std::make_unique<ParticleBone>();
    CopyInto(*out);
    // The base fields and children come from CopyInto; only the frame pose is added here.
    std::memcpy(out->framePosition, framePosition, sizeof framePosition);
    std::memcpy(out->frameOrientation, frameOrientation, sizeof frameOrientation);
    return out;
}

namespace {

// Quaternions are (x, y, z, w); a * b turns by b first, then by a.
void QuaternionMultiply(const float a[4], const float b[4], float out[4]) {
    const float r[4] = {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                        a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                        a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                        a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
    // The result goes through r so out may be the same array as a or b, as GlobalToLocal does.
    std::memcpy(out, r, sizeof r);
}

// v turned by the unit quaternion q.
void QuaternionRotate(const float q[4], const float v[3], float out[3]) {
    // t is twice the cross product of q's vector part with v. The result is v + w t plus the
    // vector part crossed with t.
    const float t[3] = {2 * (q[1] * v[2] - q[2] * v[1]), 2 * (q[2] * v[0] - q[0] * v[2]),
                        2 * (q[0] * v[1] - q[1] * v[0])};
    const float r[3] = {v[0] + q[3] * t[0] + (q[1] * t[2] - q[2] * t[1]),
                        v[1] + q[3] * t[1] + (q[2] * t[0] - q[0] * t[2]),
                        v[2] + q[3] * t[2] + (q[0] * t[1] - q[1] * t[0])};
    std::memcpy(out, r, sizeof r);
}

// A unit copy; a zero or non-finite quaternion stands for no turn.
void UnitQuaternion(const float q[4], float out[4]) {
    const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // !(length > 0) also catches NaN.
    if (!(length > 0) || !std::isfinite(length)) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 1;
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = q[i] / length;
}

} // namespace

void Particle::GlobalToLocal(float pos[3], float quat[4]) const {
    // The particle's global frame: each particle's place and turn are taken
    // in its parent's frame, composed from the top of the tree down.
    std::vector<const Particle *> chain;
    // The chain runs from this particle up to the root and is walked in reverse, root first.
    for (const Particle *p = this; p; p = p->parent) chain.push_back(p);
    float place[3] = {0, 0, 0}, turn[4] = {0, 0, 0, 1};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        float offset[3], own[4];
        // Each position is in the parent's frame, so it is turned by the turn built so far before
        // being added.
        QuaternionRotate(turn, (*it)->position, offset);
        for (int i = 0; i < 3; ++i) place[i] += offset[i];
        UnitQuaternion((*it)->orientation, own);
        QuaternionMultiply(turn, own, turn);
    }
    // Into that frame: the inverse turn of the offset from its place, and the
    // inverse turn before the given one.
    const float inverse[4] = {-turn[0], -turn[1], -turn[2], turn[3]};
    const float from[3] = {pos[0] - place[0], pos[1] - place[1], pos[2] - place[2]};
    QuaternionRotate(inverse, from, pos);
    QuaternionMultiply(inverse, quat, quat);
}

void AttachmentPoint::GetSubNames(const std::string &name, std::string &first, std::string &second) {
    // Splits at the first '.' or ':'. For example, "arm.hand" gives "arm" and "hand", and "a:b.c"
    // gives "a" and "b.c".
    const size_t at = name.find_first_of(".:");
    if (at == std::string::npos) {
        first = name;
        second.clear();
        return;
    }
    first = name.substr(0, at);
    second = name.substr(at + 1);
}

bool ParticleStructure::AddAttachmentPoint(AttachmentPoint *point, bool useSkeleton) {
    if (!point) return false;
    if (useSkeleton) {
        // With the skeleton, part2 must name a particle of this structure, otherwise the point is
        // refused.
        Particle *bone = point->part2.empty() ? nullptr : FindByName(PString(point->part2.c_str()));
        if (!bone) return false;
    }
    // The pointer is stored as given.
    attachments.push_back(point);
    return true;
}

// ---------------------------------------------------------------------------
// OrientedBox

namespace {
// Eigenvectors of a symmetric 3x3 matrix (Jacobi rotations); rows of v.
void Eigenvectors(double a[3][3], double v[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[i][j] = i == j ? 1.0 : 0.0;
    // Cyclic Jacobi: each rotation zeroes a[p][q] and is accumulated into the rows of v. It stops
    // once the off-diagonal sum falls below 1e-12, or after 50 sweeps. a is overwritten.
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (off < 1e-12) break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (std::fabs(a[p][q]) < 1e-15) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vpk = v[p][k], vqk = v[q][k];
                    v[p][k] = c * vpk - s * vqk;
                    v[q][k] = s * vpk + c * vqk;
                }
            }
    }
}
} // namespace

void OrientedBox::Build(const float *points, size_t count) {
    *this = OrientedBox();
    // No points leave the default box.
    if (!count) return;
    // Distinct points (up to three are enough to decide).
    size_t seen[3] = {0, 0, 0};
    size_t distinct = 1;
    for (size_t i = 1; i < count && distinct < 3; ++i) {
        bool known = false;
        for (size_t j = 0; j < distinct && !known; ++j)
            known = std::memcmp(points + 3 * i, points + 3 * seen[j], 12) == 0;
        if (!known) seen[distinct++] = i;
    }
    double axes64[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // With fewer than three distinct points, the world axes are kept.
    if (distinct >= 3) {
        double mean[3] = {0, 0, 0};
        for (size_t i = 0; i < count; ++i)
            for (int k = 0; k < 3; ++k) mean[k] += points[3 * i + k];
        for (double &m : mean) m /= double(count);
        // The matrix is symmetric: its six distinct sums in one pass (each
        // product is the one its mirror would have taken).
        double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
        for (size_t i = 0; i < count; ++i) {
            const double x = points[3 * i] - mean[0], y = points[3 * i + 1] - mean[1], z = points[3 * i + 2] - mean[2];
            xx += x * x;
            xy += x * y;
            xz += x * z;
            yy += y * y;
            yz += y * z;
            zz += z * z;
        }
        // The sums are not divided by count; scaling the matrix leaves its eigenvectors unchanged.
        double cov[3][3] = {{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}};
        bool finite = true;
        for (auto &row : cov)
            for (double x : row) finite = finite && std::isfinite(x);
        // A non-finite sum keeps the world axes.
        if (finite) Eigenvectors(cov, axes64);
    }
    // The extents along the three axes in one pass.
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
        lo[a] = hi[a] = axes64[a][0] * points[0] + axes64[a][1] * points[1] + axes64[a][2] * points[2];
    for (size_t i = 1; i < count; ++i) {
        const double x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
        for (int a = 0; a < 3; ++a) {
            const double d = axes64[a][0] * x + axes64[a][1] * y + axes64[a][2] * z;
            lo[a] = d < lo[a] ? d : lo[a];
            hi[a] = d > hi[a] ? d : hi[a];
        }
    }
    // The centre is the sum of each axis times the middle of its extent. For example, the points
    // (0,0,0) and (2,0,0) keep the world axes, and x gives half 1 and centre (1, 0, 0).
    for (int k = 0; k < 3; ++k) centre[k] = 0;
    for (int a = 0; a < 3; ++a) {
        half[a] = float((hi[a] - lo[a]) / 2);
        const double mid = (hi[a] + lo[a]) / 2;
        for (int k = 0; k < 3; ++k) {
            axes[3 * a + k] = float(axes64[a][k]);
            centre[k] += float(mid * axes64[a][k]);
        }
    }
}

void OrientedBox::CalcCorners(float corners[24]) const {
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 3; ++k) {
            float v = centre[k];
            // Bit a of i picks +half or -half along axis a, so corner 0 is all minus and corner 7
            // all plus.
            for (int a = 0; a < 3; ++a) v += ((i >> a) & 1 ? half[a] : -half[a]) * axes[3 * a + k];
            corners[3 * i + k] = v;
        }
}

} // namespace Vok
