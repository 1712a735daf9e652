/*
 * Plain-value helpers for colours and 4 by 4 row-vector matrices, plus the registries that hand
 * out textures, vertex programs, texture combiners and rendering caches. Each manager keeps its
 * maps behind its own mutex, and each lookup or registration takes that lock for the map access
 * only. TextureManager::Find first checks registered names, then builds at most one live texture
 * per database resource, keeping weak entries in made_ and sweeping expired ones as the map grows.
 * Program and combiner managers only record declared names and texts, and they build plain
 * descriptor objects when asked.
 */
#include "vokdraw/RenderState.h"

#include "vokdraw/TextureResource.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace Vok {

namespace {
std::string Number(float v) {
    char text[32];
    // Negative zero compares equal to 0, so it prints as "0" rather than "-0" and equal values
    // give equal text.
    std::snprintf(text, sizeof text, "%g", double(v) == 0 ? 0.0 : double(v));
    return text;
}
} // namespace

std::string ColourText(const Colour &c) {
    return Number(c.r) + "," + Number(c.g) + "," + Number(c.b) + "," + Number(c.a);
}

Matrix4 IdentityMatrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix4 MatrixOf(const float *m) {
    Matrix4 r = IdentityMatrix();
    // Null leaves the identity. Otherwise all 16 floats are copied from m.
    if (m) std::memcpy(r.data(), m, sizeof r);
    return r;
}

// Row-major product a times b. With row vectors, p times Multiply(a, b) applies a first and then
// b.
Matrix4 Multiply(const Matrix4 &a, const Matrix4 &b) {
    Matrix4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = sum;
        }
    return r;
}

Matrix4 Inverse(const Matrix4 &m) {
    // Gauss-Jordan elimination with partial pivoting, in double precision.
    double a[4][8];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            a[i][j] = m[i * 4 + j];
            a[i][j + 4] = i == j ? 1 : 0;
        }
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        // Partial pivoting takes the row with the largest magnitude in column c, which keeps the
        // division by d well conditioned.
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        // A column with no usable pivot means a singular matrix, so the result falls back to the
        // identity.
        if (std::fabs(a[pivot][c]) < 1e-12) return IdentityMatrix();
        if (pivot != c)
            for (int j = 0; j < 8; ++j) std::swap(a[c][j], a[pivot][j]);
        const double d = a[c][c];
        for (int j = 0; j < 8; ++j) a[c][j] /= d;
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            // Clearing column c in every other row leaves the left half as the identity, so the
            // right half ends as the inverse.
            for (int j = 0; j < 8; ++j) a[r][j] -= f * a[c][j];
        }
    }
    Matrix4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r[i * 4 + j] = float(a[i][j + 4]);
    return r;
}

// For an orthonormal rotation the transpose is its inverse. The translation row is dropped.
Matrix4 TransposedRotation(const Matrix4 &m) {
    Matrix4 r = IdentityMatrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 4 + j] = m[j * 4 + i];
    return r;
}

Matrix4 RotationPart(const Matrix4 &m) {
    Matrix4 r = IdentityMatrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 4 + j] = m[i * 4 + j];
    return r;
}

std::array<float, 3> TransformPoint(const std::array<float, 3> &p, const Matrix4 &m) {
    float out[4];
    // Row vector (x, y, z, 1) times m: column j sums p[i] times m[i*4+j], plus m[12+j] from the
    // implied 1.
    for (int j = 0; j < 4; ++j) out[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j];
    // The result is divided only when w is nonzero. Affine matrices give w = 1, so the division
    // changes nothing for them.
    if (out[3] != 0) return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
    return {out[0], out[1], out[2]};
}

std::array<float, 3> TransformDirection(const std::array<float, 3> &d, const Matrix4 &m) {
    std::array<float, 3> out{};
    // w is 0 for a direction, so row 12 to 14 (the translation) never contributes.
    for (int j = 0; j < 3; ++j) out[j] = d[0] * m[j] + d[1] * m[4 + j] + d[2] * m[8 + j];
    return out;
}

std::string MatrixText(const Matrix4 &m) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i) text += ',';
        text += Number(m[i]);
    }
    return text;
}

// ---------------------------------------------------------------------------

std::shared_ptr<Texture> Texture::Duplicate() const {
    // The activation list is not carried over, so the copy starts with none.
    auto copy = std::make_shared<Texture>(name_, kind_);
    copy->loaded_ = loaded_;
    copy->priority_ = priority_;
    return copy;
}

TexturePtr SharedTextureCollection::Get(int index) {
    // One placeholder is created on first use and shared by every caller. Any index other than 0
    // gives null.
    static const TexturePtr placeholder = std::make_shared<Texture>("<shared 0>");
    return index == 0 ? placeholder : nullptr;
}

void TextureManager::Register(const std::string &name, TexturePtr texture) {
    std::lock_guard<std::mutex> hold(lock_);
    textures_[name] = std::move(texture);
}

TexturePtr TextureManager::Find(ResourceDatabase *database, const std::string &name) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = textures_.find(name);
        // Registered names win over database resources and are returned without any conversion.
        if (found != textures_.end()) return found->second;
    }
    if (!database || name.empty()) return nullptr;
    // Looked up as a resource name ("\\" as "/", letters lower-cased), so
    // spellings of one file share its texture, which carries that name.
    PString resourceName(name.c_str());
    Resource::ConvertResourceName(resourceName);
    const char *converted = resourceName;
    if (!converted || !*converted) return nullptr;
    // The key uses the converted name, so "A\\b.tex" and "a/b.tex" find the same entry.
    const auto key = std::make_pair(database, std::string(converted));
    // A made texture stays this database's while its resource belongs to it
    // (a database that went away detaches its resources).
    auto live = [&]() -> std::shared_ptr<ResourceTexture> {
        auto found = made_.find(key);
        if (found == made_.end()) return nullptr;
        // made_ stores weak Texture pointers, and every entry was inserted as a ResourceTexture,
        // so the static cast holds.
        auto texture = std::static_pointer_cast<ResourceTexture>(found->second.lock());
        return texture && texture->GetResource()->GetDatabase() == database ? texture : nullptr;
    };
    std::shared_ptr<ResourceTexture> texture;
    {
        std::lock_guard<std::mutex> hold(lock_);
        texture = live();
    }
    if (!texture) {
        RegisterTextureResourceTypes();
        // The database is asked without the manager's lock, so a slow lookup does not block other
        // Find calls.
        Resource *resource = database->Get(resourceName, ResourceDatabase::kGetNoQueue);
        if (!resource) return nullptr;
        if (!dynamic_cast<TextureResource *>(resource)) {
            // The resource exists but is not a texture, so it is released before returning null.
            resource->ReleaseReference();
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(lock_);
        // This is checked again under the lock, because another thread may have made the texture
        // while the database was queried.
        texture = live();
        if (texture && texture->GetResource() == resource) {
            resource->ReleaseReference(); // made meanwhile by another thread
        } else {
            texture = std::make_shared<ResourceTexture>(key.second, resource);
            made_[key] = texture;
            // Expired entries are swept only when the map reaches sweepAt_. The next threshold is
            // twice what survives, with a floor of 64. For example, 80 entries with 50 still live
            // gives a new threshold of 100.
            if (made_.size() >= sweepAt_) {
                std::erase_if(made_, [](const auto &entry) { return entry.second.expired(); });
                sweepAt_ = std::max<size_t>(64, made_.size() * 2);
            }
        }
    }
    // Loaded outside the manager's lock: other lookups go on meanwhile.
    texture->Load();
    return texture;
}

// ---------------------------------------------------------------------------

bool TextureArgs::operator==(const TextureArgs &o) const {
    // Scalar fields are compared first. The four arguments are compared only if those all match.
    if (stage != o.stage || count != o.count || mode != o.mode || function != o.function) return false;
    for (int i = 0; i < 4; ++i)
        if (!(args[i] == o.args[i])) return false;
    return true;
}

bool VertexProgramManager::RegisterBuiltInPrograms(const std::string &text) {
    // "set NAME" starts a set; "program NAME: features" declares a program
    // of the current set; other lines are the set's description.
    std::istringstream in(text);
    std::string line, set;
    std::vector<std::string> programs;
    while (std::getline(in, line)) {
        // Every "set" line replaces the name, so programs from all lines land under the last set
        // named.
        if (line.rfind("set ", 0) == 0) set = line.substr(4);
        else if (line.rfind("program ", 0) == 0) programs.push_back(line.substr(8, line.find(':') - 8));
    }
    if (set.empty() || programs.empty()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // A set registered again has its whole program list replaced.
    sets_[set] = programs;
    return true;
}

std::shared_ptr<VertexProgram> VertexProgramManager::Create(const std::string &name, const std::string &set, int,
                                                            int) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failing_) return nullptr;
    auto found = sets_.find(set);
    if (found == sets_.end()) return nullptr;
    for (const std::string &program : found->second)
        if (program == name) return std::make_shared<VertexProgram>(VertexProgram{name, set});
    return nullptr;
}

bool TextureCombinerManager::RegisterBuiltInPrograms(const std::string &name, const std::string &text) {
    if (name.empty() || text.empty()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Registering the same name again replaces its text.
    programs_[name] = text;
    return true;
}

const std::string *TextureCombinerManager::FindText(const std::string &name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = programs_.find(name);
    // The pointer refers into the map's entry and is read after the lock is released. std::map
    // keeps the addresses of existing nodes when other names are added.
    return found == programs_.end() ? nullptr : &found->second;
}

std::shared_ptr<TextureCombiner> TextureCombinerManager::Create(const std::string &name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failing_ || programs_.find(name) == programs_.end()) return nullptr;
    // created_ counts only successful creations, since both failure checks return earlier.
    ++created_;
    auto combiner = std::make_shared<TextureCombiner>();
    combiner->name = name;
    return combiner;
}

std::shared_ptr<TextureCombiner> TextureCombinerManager::Create(int stage, const TextureArgs &colour,
                                                                const TextureArgs &alpha) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failing_) return nullptr;
    ++created_;
    auto combiner = std::make_shared<TextureCombiner>();
    // Stage combiners are named from their stage, for example stage 2 gives "stage2".
    combiner->name = "stage" + std::to_string(stage);
    combiner->stage = stage;
    combiner->colour = colour;
    combiner->alpha = alpha;
    return combiner;
}

std::shared_ptr<RenderingCache> RenderingCacheManager::FindCache(const std::string &id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = caches_.find(id);
    // An unknown identifier gives null.
    return found == caches_.end() ? nullptr : found->second;
}

void RenderingCacheManager::AddCache(const std::string &id, std::shared_ptr<RenderingCache> cache) {
    std::lock_guard<std::mutex> hold(lock_);
    // An existing cache under the same identifier is replaced.
    caches_[id] = std::move(cache);
}

} // namespace Vok
