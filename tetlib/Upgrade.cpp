/*
 * Rewrites a legacy asset configuration in place into the newer tag layout. UpgradeLegacyConfig
 * runs its numbered steps in a fixed order: it renames and merges tags, builds kind-specific mesh
 * tables, bogey lists and thumbnails, and prunes loose words. The helpers in the anonymous
 * namespace reach ACSChunkRef children by plain strings. The set of top-level names from the data
 * manager's schema shields known tags from the pruning steps. Mesh attachment points come only
 * through the reader that SetUpgradeMeshReader installs; without one, ReadMesh warns with message
 * 205 and the attached-track and name-effect parts that need points are skipped.
 */
#include "tetlib/Upgrade.h"

#include "contentdata/KUID.h"
#include "kelvaro/assetdb/StaticTables.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "tetlib/MessageFormat.h"
#include "vokbase/File.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

namespace ZUDLib {

namespace {

// Null until SetUpgradeMeshReader installs a reader; while it is null, ReadMesh fails after a
// warning.
MeshAttachmentReader g_meshReader = nullptr;

using Names = std::unordered_set<std::string>;

Vok::PString P(const char *text) {
    return Vok::PString(text);
}

Vok::PString P(const std::string &text) {
    return Vok::PString(text.c_str());
}

// Gives "" both for a missing child and for an empty one, so callers that must tell the two apart
// use Has.
std::string Str(const ACSChunkRef &c, const char *name) {
    const Vok::PString value = c.GetString(P(name));
    const char *text = value;
    return text ? text : "";
}

bool Has(const ACSChunkRef &c, const char *name) {
    return c.HasChild(P(name));
}

void Remove(ACSChunkRef &c, const char *name) {
    c.RemoveChild(P(name));
}

// Case-insensitive, so "Scenery" and "scenery" both match.
bool KindIs(const std::string &kind, const char *word) {
    return strcasecmp(kind.c_str(), word) == 0;
}

// CreateIfEmpty gives the default handle a fresh container to write into, so the Set and AddChild
// calls on it have a target.
ACSChunkRef NewContainer() {
    ACSChunkRef c;
    c.CreateIfEmpty();
    return c;
}

// The names that some top-level kind schema lists among its possible tags.
Names TopLevelNames() {
    // The schema is loaded first. Only entries with a nonzero "top-level" count, and the names
    // gathered are the child names of their "subpossibilities".
    Names names;
    DataManager *dm = DataManager::Instance();
    dm->EnsureSchemaLoaded();
    const ACSChunkRef &schema = dm->GetSchemaContainer();
    const int32_t count = schema.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const ACSChunkRef entry = schema.GetContainerAt(i);
        if (entry.IsEmpty() || entry.GetInt(P("top-level"), 0) == 0) continue;
        const ACSChunkRef subs = entry.GetContainer(P("subpossibilities"));
        if (subs.IsEmpty()) continue;
        const int32_t n = subs.ChildCount();
        for (int32_t k = 0; k < n; ++k) {
            const Vok::PString name = subs.GetChildName(k);
            if (const char *text = name) names.insert(text);
        }
    }
    return names;
}

// A mesh of the asset read through the mesh reader. relative is the path
// below the asset folder; a path that would leave the folder does not load.
bool ReadMesh(const std::string &relative, const std::string &animation, std::vector<std::string> &points) {
    // Cleared first, so every failing path leaves an empty point list.
    points.clear();
    // Named below the asset's resource database: the asset path joined
    // with the relative path (a disk path when the asset has no archive).
    Vok::File::Path full;
    const std::string asset = DataManager::Instance()->GetAssetPath();
    const char *folder = asset.c_str();
    // A path that leaves the asset folder fails here, silently and before the reader check.
    if (!Vok::File::Path::JoinConfined(folder, relative.c_str(), full)) return false;
    // Reported as a warning naming the relative path; the caller then skips whatever needs the
    // points.
    if (!g_meshReader) {
        if (ErrorHandler *errors = ErrorHandler::Instance()) errors->ReportWarning(FormatEntry(205, {relative}));
        return false;
    }
    Vok::File::Path anim;
    // An empty animation passes null to the reader; a non-empty one must stay inside the folder
    // like the mesh.
    if (!animation.empty() && !Vok::File::Path::JoinConfined(folder, animation.c_str(), anim)) return false;
    return g_meshReader(full.Text(), animation.empty() ? nullptr : anim.Text(), points);
}

bool HasPoint(const std::vector<std::string> &points, const std::string &name) {
    for (const auto &p : points)
        if (p == name) return true;
    return false;
}

// Every format used takes a string, then an int; output beyond 255 characters is cut by snprintf.
std::string Format(const char *format, const char *a, int n) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, n);
    return text;
}

// Builds {track: kuid, vertices: {0: a, 1: b}, useadjoiningtracktype: adjoining} and adds it to
// tracks under entryName.
void AddTrackEntry(ACSChunkRef &tracks, const std::string &entryName, const KUID &kuid, const std::string &a,
                   const std::string &b, int adjoining) {
    ACSChunkRef entry = NewContainer();
    entry.SetKUID(P("track"), kuid);
    ACSChunkRef vertices = NewContainer();
    vertices.SetString(P("0"), a.c_str());
    vertices.SetString(P("1"), b.c_str());
    entry.SetContainer(P("vertices"), vertices);
    entry.SetInt(P("useadjoiningtracktype"), adjoining);
    tracks->AddChild(P(entryName), entry);
}

// Paths joined the engine's way: one separator between the parts.
std::string Join(const std::string &a, const std::string &b) {
    Vok::File::Path path(a.c_str());
    path.AddPath(b.c_str());
    return path.Text();
}

// For x = "cab": default mesh "cab.pm" created automatically, and a shadow mesh
// "cab_shadow/cab_shadow.pm" that is not.
void BuildBogeyMeshTable(ACSChunkRef &config, const std::string &x) {
    ACSChunkRef table = NewContainer();
    ACSChunkRef def = NewContainer();
    def.SetString(P("mesh"), (x + ".pm").c_str());
    def.SetInt(P("auto-create"), 1);
    table.SetContainer(P("default"), def);
    ACSChunkRef shadow = NewContainer();
    shadow.SetString(P("mesh"), (x + "_shadow/" + x + "_shadow.pm").c_str());
    shadow.SetInt(P("auto-create"), 0);
    table.SetContainer(P("shadow"), shadow);
    config.SetContainer(P("mesh-table"), table);
}

// Like the bogey table, but both meshes sit in folders joined through Join: "<x>_body" and
// "<x>_shadow".
void BuildTraincarMeshTable(ACSChunkRef &config, const std::string &x) {
    ACSChunkRef table = NewContainer();
    ACSChunkRef def = NewContainer();
    def.SetString(P("mesh"), Join(x + "_body", x + "_body.pm").c_str());
    def.SetInt(P("auto-create"), 1);
    table.SetContainer(P("default"), def);
    ACSChunkRef shadow = NewContainer();
    shadow.SetString(P("mesh"), Join(x + "_shadow", x + "_shadow.pm").c_str());
    shadow.SetInt(P("auto-create"), 0);
    table.SetContainer(P("shadow"), shadow);
    config.SetContainer(P("mesh-table"), table);
}

// mode0 becomes the auto-created entry ("1") and mode1 one that is not ("0"), both as strings. The
// entry key is the lowercased value: mode0 "Left" gives entry "left" with mesh "Left/Left.im". An
// empty mode is skipped and its tag is kept.
void BuildJunctionMeshTable(ACSChunkRef &config) {
    ACSChunkRef table = NewContainer();
    const char *modes[] = {"mode0", "mode1"};
    for (int i = 0; i < 2; ++i) {
        const std::string m = Str(config, modes[i]);
        if (m.empty()) continue;
        std::string lower = m;
        for (char &ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        ACSChunkRef entry = NewContainer();
        entry.SetString(P("mesh"), (m + "/" + m + ".im").c_str());
        entry.SetString(P("auto-create"), i == 0 ? "1" : "0");
        table.SetContainer(P(lower), entry);
        Remove(config, modes[i]);
    }
    config.SetContainer(P("mesh-table"), table);
}

// With mode0 empty, the mesh is Join("", "mode0.im"). The mesh is read even when "attached-track"
// already exists, because the mode tags go either way.
void BuildCrossingMeshTable(ACSChunkRef &config) {
    const std::string m = Str(config, "mode0");
    ACSChunkRef table = NewContainer();
    ACSChunkRef def = NewContainer();
    const std::string mesh = Join(m, m.empty() ? "mode0.im" : m + ".im");
    const std::string anim = Join(m, "anim.kin");
    def.SetString(P("mesh"), mesh.c_str());
    def.SetString(P("anim"), anim.c_str());
    def.SetInt(P("auto-create"), 1);
    table.SetContainer(P("default"), def);
    config.SetContainer(P("mesh-table"), table);
    std::vector<std::string> points;
    const bool loaded = ReadMesh(mesh, anim, points);
    Remove(config, "mode0");
    Remove(config, "mode1");
    // Attached tracks are made only when none exist and the mesh loaded; the table above is set in
    // both cases.
    if (Has(config, "attached-track") || !loaded) return;
    const KUID track = config.GetKUID(P("track"), KUID::Null());
    const KUID road = config.GetKUID(P("road"), KUID::Null());
    ACSChunkRef tracks = NewContainer();
    // Roads come first, then tracks; each run counts n from 0 and stops at the first n lacking
    // either end point. With points a.track0a, a.track0b and a.track1a, the run makes only
    // "track0". Road entries take the "road" KUID and track entries the "track" KUID.
    for (const char *word : {"road", "track"}) {
        for (int n = 0;; ++n) {
            const std::string a = Format("a.%s%da", word, n);
            const std::string b = Format("a.%s%db", word, n);
            if (!HasPoint(points, a) || !HasPoint(points, b)) break;
            AddTrackEntry(tracks, Format("%s%d", word, n), std::strcmp(word, "road") == 0 ? road : track, a, b, 1);
        }
    }
    // Set even when no pair was found, so the container may be empty; the caller then removes
    // "track" and "road".
    config.SetContainer(P("attached-track"), tracks);
}

// mode0 gives the auto-created default mesh and mode1 the "turntable" entry, which has no
// auto-create. Both meshes must load before any attached track is made.
void BuildTurntableMeshTable(ACSChunkRef &config) {
    const std::string m0 = Str(config, "mode0");
    const std::string m1 = Str(config, "mode1");
    ACSChunkRef table = NewContainer();
    ACSChunkRef def = NewContainer();
    const std::string mesh0 = Join(m0, m0 + ".im");
    const std::string mesh1 = Join(m1, m1 + ".im");
    def.SetString(P("mesh"), mesh0.c_str());
    def.SetInt(P("auto-create"), 1);
    table.SetContainer(P("default"), def);
    ACSChunkRef turntable = NewContainer();
    turntable.SetString(P("mesh"), mesh1.c_str());
    table.SetContainer(P("turntable"), turntable);
    config.SetContainer(P("mesh-table"), table);
    std::vector<std::string> outer, inner;
    const bool loaded0 = ReadMesh(mesh0, "", outer);
    const bool loaded1 = ReadMesh(mesh1, "", inner);
    Remove(config, "mode0");
    Remove(config, "mode1");
    if (Has(config, "attached-track") || !loaded0 || !loaded1) return;
    const KUID track = config.GetKUID(P("track"), KUID::Null());
    ACSChunkRef tracks = NewContainer();
    const struct {
        char letter;
        const std::vector<std::string> *points;
    } meshes[] = {{'o', &outer}, {'i', &inner}};
    // Outer points ("a.otrack0a") come first, then inner ones ("a.itrack0a"), making entries such
    // as "tracko0" and "tracki0" with useadjoiningtracktype 0.
    for (const auto &mesh : meshes) {
        const char letter[2] = {mesh.letter, 0};
        for (int n = 0;; ++n) {
            const std::string a = "a." + std::string(letter) + "track" + std::to_string(n) + "a";
            const std::string b = "a." + std::string(letter) + "track" + std::to_string(n) + "b";
            if (!HasPoint(*mesh.points, a) || !HasPoint(*mesh.points, b)) break;
            AddTrackEntry(tracks, Format("track%s%d", letter, n), track, a, b, 0);
        }
    }
    config.SetContainer(P("attached-track"), tracks);
    // "track" is removed only on this path; on the early return above it stays.
    Remove(config, "track");
}

// The number of name points "a.name0", "a.name1" ... of the mesh; 0 when it
// does not load.
int CountNameAttachments(const std::string &mesh) {
    std::vector<std::string> points;
    if (!ReadMesh(mesh, "", points)) return 0;
    int n = 0;
    while (HasPoint(points, "a.name" + std::to_string(n))) ++n;
    return n;
}

void BuildSceneryMeshTable(ACSChunkRef &config, const std::string &x) {
    ACSChunkRef table = NewContainer();
    ACSChunkRef def = NewContainer();
    def.SetInt(P("auto-create"), 1);
    def.SetString(P("mesh"), (x + ".im").c_str());
    // "auto-animation" is always removed; only a nonzero value adds the animation at loop speed 1.
    if (config.GetInt(P("auto-animation"), 0) != 0) {
        def.SetString(P("anim"), "anim.kin");
        def.SetFloat(P("animation-loop-speed"), 1.0f);
    }
    Remove(config, "auto-animation");
    const int count = CountNameAttachments(x + ".im");
    if (count > 0) {
        ACSChunkRef effects = NewContainer();
        // Read here, before step 11 of UpgradeLegacyConfig removes these tags; an empty one is
        // left off the effect.
        const std::string colour = Str(config, "fontcolor");
        const std::string size = Str(config, "fontsize");
        for (int i = 0; i < count; ++i) {
            ACSChunkRef effect = NewContainer();
            effect.SetString(P("kind"), "name");
            effect.SetString(P("att"), ("a.name" + std::to_string(i)).c_str());
            if (!colour.empty()) effect.SetString(P("fontcolor"), colour.c_str());
            if (!size.empty()) effect.SetString(P("fontsize"), size.c_str());
            effect.SetString(P("name"), "name");
            effects->AddChild(P(std::to_string(i)), effect);
        }
        def.SetContainer(P("effects"), effects);
    }
    table.SetContainer(P("default"), def);
    // A "night" value v becomes mesh "v/v.im", based on the default entry.
    if (Has(config, "night")) {
        const std::string v = Str(config, "night");
        Remove(config, "night");
        ACSChunkRef night = NewContainer();
        night.SetString(P("mesh"), (v + "/" + v + ".im").c_str());
        night.SetString(P("night-mesh-base"), "default");
        table.SetContainer(P("night"), night);
    }
    config.SetContainer(P("mesh-table"), table);
}

// Each "attachment" child moves into the table under its own name. One with "att" but no
// "att-parent" gets parent "default".
void BuildInteriorMeshTable(ACSChunkRef &config) {
    ACSChunkRef table = NewContainer();
    const ACSChunkRef attachment = config.GetContainer(P("attachment"));
    if (!attachment.IsEmpty()) {
        const int32_t count = attachment.ChildCount();
        for (int32_t i = 0; i < count; ++i) {
            ACSChunkRef entry = attachment.GetChildAt(i);
            if (entry.GetChildType(P("att")) && !entry.GetChildType(P("att-parent")))
                entry.SetString(P("att-parent"), "default");
            table->AddChild(attachment.GetChildName(i), entry);
        }
        Remove(config, "attachment");
    }
    if (Has(config, "mesh")) {
        ACSChunkRef def = NewContainer();
        def.SetString(P("mesh"), Str(config, "mesh").c_str());
        def.SetInt(P("auto-create"), 1);
        table.SetContainer(P("default"), def);
        Remove(config, "mesh");
    }
    config.SetContainer(P("mesh-table"), table);
}

// Takes "bogey" and "bogey-r", then "bogey-N" and "bogey-N-r" from N = 1, and stops at the first N
// with neither. Entries are numbered 0, 1 … in the order taken. So with only "bogey-2", nothing
// past "bogey-r" is found. A null KUID counts as missing and its tag stays.
void BuildBogeyList(ACSChunkRef &config) {
    ACSChunkRef bogeys = NewContainer();
    int next = 0;
    auto take = [&](const std::string &name, int reversed) {
        const KUID kuid = config.GetKUID(P(name), KUID::Null());
        if (kuid.IsNull()) return false;
        ACSChunkRef entry = NewContainer();
        entry.SetKUID(P("bogey"), kuid);
        entry.SetInt(P("reversed"), reversed);
        bogeys.SetContainer(P(std::to_string(next++)), entry);
        Remove(config, name.c_str());
        return true;
    };
    take("bogey", 0);
    take("bogey-r", 1);
    for (int n = 1;; ++n) {
        const bool plain = take("bogey-" + std::to_string(n), 0);
        const bool reversed = take("bogey-" + std::to_string(n) + "-r", 1);
        if (!plain && !reversed) break;
    }
    // Set even when empty.
    config.SetContainer(P("bogeys"), bogeys);
}

// When "thumbnails" already exists, "icon-texture" stays. Steps 10 and 17 both call this; after
// one of them moves the tag, the other does nothing.
void AddThumbnails(ACSChunkRef &config) {
    if (!Has(config, "icon-texture") || Has(config, "thumbnails")) return;
    ACSChunkRef thumbnails = NewContainer();
    ACSChunkRef entry = NewContainer();
    entry.SetString(P("image"), Str(config, "icon-texture").c_str());
    entry.SetInt(P("width"), 64);
    entry.SetInt(P("height"), 64);
    thumbnails.SetContainer(P("0"), entry);
    config.SetContainer(P("thumbnails"), thumbnails);
    Remove(config, "icon-texture");
}

// Collects "<prefix>0", "<prefix>1" ... (0 may be missing) into a ";" list.
void CollectNumbered(ACSChunkRef &config, const char *prefix, const char *target, bool upper, bool era) {
    std::string collected;
    for (int i = 0;; ++i) {
        const std::string name = prefix + std::to_string(i);
        std::string value = Str(config, name.c_str());
        if (value.empty()) {
            if (i == 0) continue;
            break;
        }
        if (upper)
            for (char &ch : value)
                if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
        if (era && value.back() != 's') value += 's';
        if (!collected.empty()) collected += ';';
        collected += value;
        Remove(config, name.c_str());
    }
    if (!collected.empty()) config.SetString(P(target), collected.c_str());
}

// Keeps the children that drop does not mark, in order. Removing many tags
// one by one costs a scan each; a configuration of many thousands of loose
// words is rebuilt once instead (the handle gets the new root).
void Rebuild(ACSChunkRef &config, const std::vector<bool> &drop) {
    bool any = false;
    for (bool d : drop) any = any || d;
    if (!any) return;
    ACSChunkRef fresh = NewContainer();
    for (int32_t i = 0; i < config.ChildCount(); ++i)
        if (!drop[size_t(i)]) fresh->AddChild(config.GetChildName(i), config.GetChildAt(i));
    config = fresh;
}

std::string NameAt(const ACSChunkRef &config, int32_t i) {
    const Vok::PString name = config.GetChildName(i);
    const char *text = name;
    return text ? text : "";
}

// Removes, for each name of names, the first tag of that name (a name
// listed twice removes the first two).
void RemoveFirstOfEach(ACSChunkRef &config, const std::vector<std::string> &names) {
    std::unordered_map<std::string, int> pending;
    for (const auto &name : names) ++pending[name];
    std::vector<bool> drop(size_t(config.ChildCount()), false);
    for (int32_t i = 0; i < config.ChildCount() && !pending.empty(); ++i) {
        auto it = pending.find(NameAt(config, i));
        if (it == pending.end()) continue;
        drop[size_t(i)] = true;
        if (--it->second == 0) pending.erase(it);
    }
    Rebuild(config, drop);
}

// The names taken are those of the loose words after the first "description", up to the first
// top-level name or container child. For description, "by", "me", "kind", the names taken are "by"
// and "me".
void RemoveDescriptionOverflow(ACSChunkRef &config, const Names &known) {
    const int32_t count = config.ChildCount();
    int32_t start = -1;
    for (int32_t i = 0; i < count && start < 0; ++i)
        if (NameAt(config, i) == "description") start = i;
    if (start < 0) return;
    std::vector<std::string> passed;
    for (int32_t i = start + 1; i < count; ++i) {
        const std::string name = NameAt(config, i);
        if (known.count(name) || !config.GetContainerAt(i).IsEmpty()) break;
        passed.push_back(name);
    }
    RemoveFirstOfEach(config, passed);
}

// Names shorter than "asset-" fail the compare. Top-level names with that prefix are kept.
void RemoveAssetTags(ACSChunkRef &config, const Names &known) {
    Remove(config, "asset");
    std::vector<bool> drop(size_t(config.ChildCount()), false);
    for (int32_t i = 0; i < config.ChildCount(); ++i) {
        const std::string name = NameAt(config, i);
        drop[size_t(i)] = !known.count(name) && name.compare(0, 6, "asset-") == 0;
    }
    Rebuild(config, drop);
}

} // namespace

// Returns the previous reader, so a caller can put it back.
MeshAttachmentReader SetUpgradeMeshReader(MeshAttachmentReader reader) {
    MeshAttachmentReader old = g_meshReader;
    g_meshReader = reader;
    return old;
}

// Each call rebuilds the whole name set from the schema.
bool IsTopLevelTagName(const char *name) {
    return name && TopLevelNames().count(name) != 0;
}

void UpgradeLegacyConfig(ACSChunkRef &config) {
    if (config.IsEmpty()) return;
    // Taken once before any change; steps 20 and 21 use it.
    const Names known = TopLevelNames();
    // 1. User name.
    if (Str(config, "username").empty()) {
        const std::string name = Str(config, "name");
        const std::string file = Str(config, "asset-filename");
        if (!name.empty()) {
            config.SetString(P("username"), name.c_str());
            Remove(config, "name");
        } else if (!file.empty()) {
            config.SetString(P("username"), file.c_str());
        }
    }
    const std::string kind = Str(config, "kind");
    // 2.
    if (kind == "map" && config.GetKUID(P("region"), KUID::Null()).IsNull()) Remove(config, "region");
    // 3.
    for (const char *name : {"thumbnail", ".cache", "__filename", "__dir"}) Remove(config, name);
    // 4, 5. Regions and eras.
    CollectNumbered(config, "category-region-", "category-region", true, false);
    CollectNumbered(config, "category-era-", "category-era", false, true);
    // 6.
    if (Has(config, "license") && Str(config, "license").empty()) Remove(config, "license");
    // 7. An "rgb" of fewer than three parts.
    if (Has(config, "rgb")) {
        const std::string rgb = Str(config, "rgb");
        const size_t first = rgb.find(',');
        const size_t second = first == std::string::npos ? first : rgb.find(',', first + 1);
        if (second == std::string::npos || second + 1 >= rgb.size()) Remove(config, "rgb");
    }
    // 8.
    if (Has(config, "scriptlibrary")) {
        config.SetString(P("script"), Str(config, "scriptlibrary").c_str());
        Remove(config, "scriptlibrary");
    }
    if (Has(config, "classlibrary")) {
        config.SetString(P("class"), Str(config, "classlibrary").c_str());
        Remove(config, "classlibrary");
    }
    // 9.
    const std::string x = Str(config, "asset-filename");
    Remove(config, "asset-filename");
    const bool noTable = !Has(config, "mesh-table");
    // 10. Kind-specific steps.
    if (KindIs(kind, "bogey")) {
        if (!x.empty() && noTable) BuildBogeyMeshTable(config, x);
        Remove(config, "light");
    }
    if (KindIs(kind, "behavior")) AddThumbnails(config);
    if (KindIs(kind, "groundtexture") || KindIs(kind, "texture")) {
        Remove(config, "rgb");
        if (!x.empty() && !Has(config, "texture")) config.SetString(P("texture"), (x + ".texture").c_str());
        Remove(config, "light");
    }
    if (KindIs(kind, "mesh")) Remove(config, "light");
    if (KindIs(kind, "mojunction") && !x.empty() && noTable) BuildJunctionMeshTable(config);
    if (KindIs(kind, "mocrossing")) {
        if (!x.empty() && noTable) BuildCrossingMeshTable(config);
        Remove(config, "track");
        Remove(config, "road");
    }
    if (KindIs(kind, "turntable") && !x.empty() && noTable) BuildTurntableMeshTable(config);
    if (KindIs(kind, "traincar")) {
        if (!x.empty() && noTable) BuildTraincarMeshTable(config, x);
        if (!Has(config, "bogeys")) BuildBogeyList(config);
        // Removed only when it is a container.
        if (!config.GetContainer(P("running-numbers")).IsEmpty()) Remove(config, "running-numbers");
    }
    if (!x.empty()) {
        if (KindIs(kind, "track")) Remove(config, "height");
        if (KindIs(kind, "track") || KindIs(kind, "bridge")) Remove(config, "mini");
    }
    if (KindIs(kind, "scenery")) {
        if (!x.empty() && noTable) BuildSceneryMeshTable(config, x);
        Remove(config, "bendy");
    }
    if (KindIs(kind, "interior")) {
        if (!x.empty() && noTable) BuildInteriorMeshTable(config);
        // The "camera" floats, plus two zeros, go into the cameralist as "cameraN", where N is its
        // child count before the add: after "camera0", the next is "camera1".
        if (Has(config, "camera")) {
            ACSChunkRef list = config.GetContainer(P("cameralist"));
            if (list.IsEmpty()) {
                list = NewContainer();
                config.SetContainer(P("cameralist"), list);
            }
            const int32_t n = list.ChildCount();
            std::vector<float> values;
            config.GetFloatList(P("camera"), values);
            values.push_back(0.0f);
            values.push_back(0.0f);
            list.SetFloatList(P("camera" + std::to_string(n)), values);
            Remove(config, "camera");
        }
        if (!Has(config, "cameradefault")) config.SetInt(P("cameradefault"), 0);
    }
    // 11.
    Remove(config, "fontsize");
    Remove(config, "fontcolor");
    // 12. Name effects of the mesh table.
    if (Has(config, "mesh-table")) {
        Remove(config, "night");
        const ACSChunkRef table = config.GetContainer(P("mesh-table"));
        for (int32_t i = 0; i < table.ChildCount(); ++i) {
            const ACSChunkRef entry = table.GetContainerAt(i);
            const ACSChunkRef effects = entry.IsEmpty() ? ACSChunkRef() : entry.GetContainer(P("effects"));
            for (int32_t k = 0; k < effects.ChildCount(); ++k) {
                ACSChunkRef effect = effects.GetContainerAt(k);
                if (effect.IsEmpty() || Str(effect, "kind") != "name" || !Str(effect, "name").empty()) continue;
                effect.SetString(P("name"), effects.GetChildName(k));
            }
        }
    }
    // 13.
    Remove(config, "type");
    if (!KindIs(kind, "map")) Remove(config, "region");
    // 14. Sound lists.
    const ACSChunkRef soundscript = config.GetContainer(P("soundscript"));
    for (int32_t i = 0; i < soundscript.ChildCount(); ++i) {
        ACSChunkRef entry = soundscript.GetContainerAt(i);
        const ACSChunkRef sound = entry.IsEmpty() ? ACSChunkRef() : entry.GetContainer(P("sound"));
        if (sound.IsEmpty()) continue;
        ACSChunkRef fresh = NewContainer();
        for (int32_t k = 0; k < sound.ChildCount(); ++k) {
            const Vok::PString name = sound.GetChildName(k);
            const ACSChunkRef child = sound.GetChildAt(k);
            if (sound.GetContainerAt(k).IsEmpty() && Str(sound, name).empty()) {
                fresh.SetString(P(std::to_string(k)), name);
            } else {
                fresh->AddChild(name, child);
            }
        }
        entry.SetContainer(P("sound"), fresh);
    }
    // 15.
    if (KindIs(kind, "mospeedboard") || (Has(config, "trackside") && !KindIs(kind, "mosignal")))
        Remove(config, "function");
    // 16. Categories.
    if (Str(config, "category-era").empty()) config.SetString(P("category-era"), "1800s");
    {
        const char *category = AssetTables::LegacyTypeToCategory(kind.c_str(), Str(config, "category-class").c_str());
        if (!category || !*category) config.SetString(P("category-class"), "ZX");
    }
    {
        const std::string region = Str(config, "category-region");
        if (region.empty() || KindIs(region, "EU") || KindIs(region, "any region in the world") ||
            KindIs(region, "World Trees") || KindIs(region, "ALL"))
            config.SetString(P("category-region"), "00");
    }
    // 17.
    AddThumbnails(config);
    // 18.
    for (const char *name : {";", "\"", "rem", "licence", "disclaimer:", "licence:", "licence:-", "name-ru", "name-es",
                             "name-fr", "name-pl", "name-de", "name-it", "name-cz", "name-cn", "name-nl", "origin",
                             "objremarks", "origregion", "orgname", "origname", "velmo", "company", "morvex",
                             "morvex_build", "train-build", "version", "obsolete"})
        Remove(config, name);
    // 19. Tags moved to new names.
    const struct {
        const char *from;
        const char *to;
        bool overwrite;
    } moves[] = {{"auteur", "author", true},
                 {"organization", "organisation", false},
                 {"user-name", "username", false},
                 {"name", "username", false},
                 {"description:", "description", false}};
    for (const auto &move : moves) {
        if (!Has(config, move.from)) continue;
        if (move.overwrite || !Has(config, move.to)) config.SetString(P(move.to), Str(config, move.from).c_str());
        Remove(config, move.from);
    }
    // 20, 21.
    RemoveDescriptionOverflow(config, known);
    RemoveAssetTags(config, known);
    // 22.
    for (const char *name : {"by", "you", "this", "the", "these", "-", "all", "copyright", "use", "have", "check",
                             "only", "keep", "for", "in", "alternate", "feel", "no", "contact", "created", "//", ";",
                             "*"})
        Remove(config, name);
    // 23. Numbered tags: "0", "1" ... up to the first number without one.
    {
        Names present;
        for (int32_t i = 0; i < config.ChildCount(); ++i) present.insert(NameAt(config, i));
        std::vector<std::string> numbered;
        for (int i = 0; present.count(std::to_string(i)); ++i) numbered.push_back(std::to_string(i));
        RemoveFirstOfEach(config, numbered);
    }
    // 24. Names with quotes or braces.
    {
        // Any name holding a double quote, single quote or brace is dropped, in one rebuild.
        std::vector<bool> drop(size_t(config.ChildCount()), false);
        for (int32_t i = 0; i < config.ChildCount(); ++i)
            drop[size_t(i)] = NameAt(config, i).find_first_of("\"'{}") != std::string::npos;
        Rebuild(config, drop);
    }
}

} // namespace ZUDLib
