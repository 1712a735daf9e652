#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"

#include <string>

namespace {

// "<folder>/<name>" + suffix, or false when the name is not a plain
// relative path or the result does not fit.
bool AssetPath(const Vok::PString &name, const Vok::PString &folder, const char *suffix, Vok::File::Path &out) {
    const char *n = name;
    const char *f = folder;
    if (!n || !Vok::File::Path::JoinConfined(f ? f : "", n, out)) return false;
    out.Add(suffix);
    return !out.Truncated();
}

} // namespace

Vok::PString MorvexResourceDatabase::MountNameOf(const Vok::PString &name) {
    const char *text = name;
    if (!text) return Vok::PString();
    std::string mount(text);
    for (char &c : mount)
        if (c == '/' || c == '\\') c = '-';
    if (mount.size() != 1) return Vok::PString(mount.c_str());
    // "a:" in a path is a drive, never a substitution: a one-letter name
    // mounts as "a-" (or "a--"..., the first name no substitution holds).
    Vok::FileSubstList::Guard guard;
    do {
        mount += '-';
    } while (Vok::FileSubstList::Lookup(mount.c_str(), mount.size()) && mount.size() < 64);
    return Vok::PString(mount.c_str());
}

bool MorvexResourceDatabase::ArchiveExists(const Vok::PString &name, const Vok::PString &folder) {
    Vok::File::Path path;
    return AssetPath(name, folder, ".vka", path) && Vok::File::Exists(path.Text()).Succeeded();
}

MorvexResourceDatabase::MorvexResourceDatabase(bool archive, const Vok::PString &name, const Vok::PString &folder)
    : ResourceDatabase(MountNameOf(name)), archive_(archive) {
    Vok::File::Path path;
    if (!AssetPath(name, folder, archive ? ".vka" : "/", path)) return;
    const Vok::PString mount = GetName();
    if (mount.Length() < 2) return; // an empty name mounts nothing
    try {
        mounted_ = Vok::File::Subst(mount, path.Text(), !archive);
    } catch (const Vok::Exception &) {
        mounted_ = false; // an archive that cannot be opened mounts nothing
    }
    if (mounted_) mountName_ = mount;
}

MorvexResourceDatabase::~MorvexResourceDatabase() {
    if (!mounted_) return;
    try {
        Vok::File::Subst(mountName_, nullptr);
    } catch (const Vok::Exception &) {
    }
    mounted_ = false;
}
