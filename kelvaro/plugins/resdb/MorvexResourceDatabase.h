#pragma once
// MorvexResourceDatabase: the resource database of one asset, backed by the
// asset's packed archive ("<folder>/<name>.vka") or its plain folder
// ("<folder>/<name>/"), mounted under the database's name for as long as the
// database lives.
//
// The asset name comes from stored data. It is joined to its folder only as
// a plain relative path ("builtin/3" is one; "..", absolute and prefixed
// names are not): anything else mounts nothing, and the database finds
// nothing. The mount's name is the asset name with its separators turned
// into "-" ("builtin/3" mounts as "builtin-3"), because a substitution name
// holds no separator; a one-letter asset name ("a", whose "a:" would read as
// a drive) mounts as "a-" ("a--" when that is taken, and so on).
#include "vokstore/ResourceDatabase.h"

class MorvexResourceDatabase : public Vok::ResourceDatabase {
public:
    // archive: mount the archive file, not the folder (the caller decides:
    // the archive form when the archive file exists).
    MorvexResourceDatabase(bool archive, const Vok::PString &name, const Vok::PString &folder);
    // Removes the mount.
    ~MorvexResourceDatabase() override;

    bool IsArchive() const { return archive_; }
    // True while the mount exists.
    bool IsMounted() const { return mounted_; }
    const Vok::PString &GetMountName() const { return mountName_; }

    // The mount name of an asset name: separators become "-"; a one-letter
    // name gets "-" added until no substitution holds it.
    static Vok::PString MountNameOf(const Vok::PString &name);
    // Whether "<folder>/<name>.vka" exists (the archive form).
    static bool ArchiveExists(const Vok::PString &name, const Vok::PString &folder);

private:
    bool archive_;
    bool mounted_ = false;
    Vok::PString mountName_;
};
