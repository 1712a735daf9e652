#pragma once
// The render stand-in's share for materials: colours and matrices, lights,
// the camera, textures, the texture and material managers, program and
// combiner managers, texture-argument descriptors and the rendering cache
// manager. Nothing here reaches a device: programs and combiners are
// declared texts registered by name (docs/materials.md), textures are
// named objects, and what a material does shows in the display's record.
#include "vokbase/PString.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vok {

class Display;
class Material;
class MaterialManager;
class MeshMaterial;
class RenderKernel;
class RenderingCache;
class ResourceDatabase;

struct Colour {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Colour &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
// r + g + b, the brightness by which materials pick lights.
inline float Brightness(const Colour &c) { return c.r + c.g + c.b; }
std::string ColourText(const Colour &c);

// A 4 by 4 matrix of row vectors: a point p becomes p times M (elements
// 12, 13, 14 are the translation).
using Matrix4 = std::array<float, 16>;
Matrix4 IdentityMatrix();
// The matrix of 16 floats, or the identity when there are none.
Matrix4 MatrixOf(const float *m);
Matrix4 Multiply(const Matrix4 &a, const Matrix4 &b);
// The inverse (the identity when the matrix cannot be inverted).
Matrix4 Inverse(const Matrix4 &m);
// The 3 by 3 rotation part, transposed, as a 4 by 4 matrix with 0
// translation.
Matrix4 TransposedRotation(const Matrix4 &m);
// The 3 by 3 rotation part as a 4 by 4 matrix with 0 translation.
Matrix4 RotationPart(const Matrix4 &m);
// (x, y, z, 1) times m, then x, y, z divided by the fourth component.
std::array<float, 3> TransformPoint(const std::array<float, 3> &p, const Matrix4 &m);
// (x, y, z, 0) times m.
std::array<float, 3> TransformDirection(const std::array<float, 3> &d, const Matrix4 &m);
std::string MatrixText(const Matrix4 &m);

// A light of the display's light list. Kinds: 0 ambient, 1 point, 2 spot,
// 3 parallel. Positions and directions are in camera space.
struct DisplayLight {
    int kind = 0;
    Colour diffuse;
    Colour specular;
    Colour ambient;
    std::array<float, 3> position{0, 0, 0};
    std::array<float, 3> direction{0, 0, -1};
    float spotAngle = 45;  // degrees
    float range = 100;
};

class LightList {
public:
    static constexpr size_t kMaxLights = 13;
    std::vector<DisplayLight> lights;
    // The lights materials look at (the first kMaxLights).
    size_t Count() const { return lights.size() < kMaxLights ? lights.size() : kMaxLights; }
};

// The camera: its view transform carries camera space into world space.
class Viewport {
public:
    Matrix4 view = IdentityMatrix();
};

// A texture object. Reference counted through shared ownership; materials
// compare textures by object.
class Texture {
public:
    explicit Texture(std::string name, int kind = 0) : name_(std::move(name)), kind_(kind) {}
    virtual ~Texture() = default;
    const std::string &GetName() const { return name_; }
    // 0 plain, 1 cube map.
    int GetKind() const { return kind_; }
    bool IsLoaded() const { return loaded_; }
    void SetLoaded(bool loaded) { loaded_ = loaded; }
    float GetPriority() const { return priority_; }
    virtual void SetPriority(float priority) { priority_ = priority; }
    // Activation for n frames ahead (counted).
    void Activate(int n) { activations_.push_back(n); }
    const std::vector<int> &GetActivations() const { return activations_; }
    // A new texture object with the same name, kind and state.
    virtual std::shared_ptr<Texture> Duplicate() const;

private:
    std::string name_;
    int kind_;
    bool loaded_ = true;
    float priority_ = 0;
    std::vector<int> activations_;
};
using TexturePtr = std::shared_ptr<Texture>;

// The engine's shared textures: texture 0 is the placeholder materials
// start with.
class SharedTextureCollection {
public:
    static TexturePtr Get(int index);
};

// Textures by name. Find gives a texture registered under the name; else,
// with a database, the texture resource of that name in the database (the
// name converted as a resource name; found and made by the database through
// the resource type of its extension, loaded by that type's loader): one
// texture object, named by the resource name, per resource while anyone
// holds it, so materials naming the same file share it. A
// texture whose file does not load comes back reporting itself not loaded;
// a name the database cannot find, or a resource that is no texture, gives
// null.
class TextureManager {
public:
    void Register(const std::string &name, TexturePtr texture);
    TexturePtr Find(ResourceDatabase *database, const std::string &name);

private:
    std::mutex lock_;
    std::map<std::string, TexturePtr> textures_;
    // Textures made from resources, by database and requested name; an
    // entry outlives its texture until the next sweep.
    std::map<std::pair<ResourceDatabase *, std::string>, std::weak_ptr<Texture>> made_;
    size_t sweepAt_ = 64;
};

// Vertex and pixel programs: declared texts registered under a name. A
// program made from a registered name is a named object; an undeclared name
// cannot be made.
struct VertexProgram {
    std::string name;
    std::string set;
};
struct TexArg {
    uint8_t a = 0;
    int b = 0;
    int c = 0;
    bool operator==(const TexArg &o) const { return a == o.a && b == o.b && c == o.c; }
};
// A texture-stage descriptor: stage, argument count, mode (0 colour, 1
// alpha), texture function and four arguments.
struct TextureArgs {
    int stage = 0;
    unsigned count = 0;
    int mode = 0;
    int function = 0;
    TexArg args[4];
    bool operator==(const TextureArgs &o) const;
};
struct TextureCombiner {
    std::string name;           // a declared pixel program, or "" for a stage combiner
    int stage = 0;
    TextureArgs colour, alpha;  // of a stage combiner
};

class VertexProgramManager {
public:
    // Registers (or replaces) a program text: "name: text" lines; see
    // docs/materials.md. False when the text declares nothing.
    bool RegisterBuiltInPrograms(const std::string &text);
    // The program of that name in that set; null when the set does not
    // declare it. flags and extra are kept only.
    std::shared_ptr<VertexProgram> Create(const std::string &name, const std::string &set, int flags, int extra);
    // Tests: makes every later Create fail.
    void SetFailing(bool failing) { failing_ = failing; }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<std::string>> sets_;
    bool failing_ = false;
};

class TextureCombinerManager {
public:
    bool RegisterBuiltInPrograms(const std::string &name, const std::string &text);
    std::shared_ptr<TextureCombiner> Create(const std::string &name);
    std::shared_ptr<TextureCombiner> Create(int stage, const TextureArgs &colour, const TextureArgs &alpha);
    void Release(std::shared_ptr<TextureCombiner> &combiner) { combiner.reset(); }
    const std::string *FindText(const std::string &name);
    void SetFailing(bool failing) { failing_ = failing; }
    int GetCreated() const { return created_; }

private:
    std::mutex lock_;
    std::map<std::string, std::string> programs_;
    bool failing_ = false;
    int created_ = 0;
};

// Rendering caches shared by identifier and reference counted.
class RenderingCacheManager {
public:
    std::shared_ptr<RenderingCache> FindCache(const std::string &id);
    void AddCache(const std::string &id, std::shared_ptr<RenderingCache> cache);
    size_t Count() const { return caches_.size(); }

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<RenderingCache>> caches_;
};

// The creation hint of a geometry chunk.
struct StandardChunkHint {
    StandardChunkHint() = default;
    StandardChunkHint(int vertex, int index) : vertexMode(vertex), indexMode(index) {}
    uint32_t options = 0; // bit 0: a material family's chunk flags apply
    // bit 0 software lighting, bit 1 skinned, bit 2 software skinning (for
    // a material family with options bit 0: shared indices), bit 3 float
    // weights, bit 4 tangents
    uint8_t flags = 0;
    int vertexMode = 2;
    int indexMode = 2;
    uint32_t weightCount = 0;
    uint32_t matrixCount = 0;
    uint32_t textureSets = 1;
    ResourceDatabase *database = nullptr;
    float hintValue = 0.0f;
    // Largest influence count on one vertex (the number of float weights).
    uint32_t influences = 0;
    // Per-vertex extra vectors (item 27).
    bool extraVectors = false;
};

// The material manager: makes materials by type name through the material
// plug-ins, and finds textures.
class MaterialManager {
public:
    explicit MaterialManager(RenderKernel *kernel = nullptr) : kernel_(kernel) {}
    virtual ~MaterialManager() = default;
    RenderKernel *GetKernel() const { return kernel_; }
    TextureManager &GetTextureManager() { return textures_; }

    // Splits a decorated material name "[owner*folder*]label.m.type": the
    // type is what follows the last ".m." (lower-cased), the name all
    // before that "m." (dot included). False when there is no ".m.".
    static bool SplitMaterialName(const std::string &decorated, std::string &name, std::string &type);
    // The material type used when a plug-in cannot run on the display and
    // names no other.
    static constexpr const char *kFallbackType = "onetex";
    // Whether type is one of the engine's own material types.
    static bool IsEngineType(const std::string &type);
    // Makes the material a decorated name asks for: a registered plug-in of
    // the type (its fallback when it cannot run on display, if one is
    // given), else the engine type of that name. result: 0, or 3 (and
    // null) when the name has no type or the type is unknown or cannot be
    // made. The material comes with the caller's reference.
    Material *CreateMaterial(const std::string &decorated, const Display *display, int &result);

    // ---- what meshes ask of the manager (GeometryItems.h) ----
    // A mesh material for the decorated name "owner*folder*<name>m.<type>",
    // or none with code: 3 not found, other values other failures. The type
    // (lower-cased) is made as CreateMaterial makes it, without a display
    // (a plug-in is not asked whether it runs); the material is named by
    // the decorated name and its creation type is the type.
    virtual std::shared_ptr<MeshMaterial> GetMaterial(const PString &decorated, int &code);
    // The manager's own material name (the fallback's type): kFallbackType.
    virtual const PString &GetNameString() const;
    // "owner*folder*stored": type part and name part of the stored name
    // "<name>m.<type>" (the name part keeps its dot); a stored name without
    // "m." is all name part with an empty type.
    static void SplitDecoratedMaterialName(const char *decorated, std::string &type, std::string &name);

private:
    // CreateMaterial for a type part already split off.
    Material *CreateMaterialOfType(const std::string &type, const Display *display, int &result);

    RenderKernel *kernel_;
    TextureManager textures_;
};

// What a material plug-in's create operation receives.
struct MaterialCreateArguments {
    MaterialManager *manager = nullptr;
};

} // namespace Vok
