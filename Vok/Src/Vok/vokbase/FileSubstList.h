#pragma once
// The process-wide substitution list, for the file layer, the mounts and the
// directory search (not for code above the kernel: it uses Vok::File).
//
// A singly linked list of substitution nodes in ascending order of the
// address of their name's pooled node, so a lookup compares handles, never
// text. Each node holds its mounts newest first, linked through
// FileSub::next. One critical section guards the list and every walk over a
// substitution's mounts; after it has been destroyed at process exit the
// operations run without locking.
#include "vokbase/File.h"
#include "vokbase/FileSub.h"
#include "vokbase/PString.h"

#include <cstddef>
#include <cstdint>

namespace Vok {

struct SubstNode {
    SubstNode *next = nullptr;
    FileSub *mounts = nullptr; // newest first
    uint32_t mountCount = 0;
    PString name;
};

namespace FileSubstList {

// Holds the list's lock (recursive) for its lifetime.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    bool locked_;
};

// Walks of the mounts may reach the file layer again (a folder mount over a
// path of another substitution). This bounds the nesting on one thread so a
// substitution that reaches itself fails instead of recursing without end.
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_;
};

// The node of the named substitution, or null. Call under Guard.
SubstNode *Lookup(const PString &name);
SubstNode *Lookup(const char *name, size_t length);

// How a path names a substitution.
enum class PrefixRule {
    // Open: only a prefix longer than one character.
    Open,
    // Static operations and searches: also a one-letter prefix followed by
    // something other than a separator ("a:x"; "C:\x" stays a drive).
    Static,
};

// Length of the substitution prefix of path (the characters before its
// ":"), or 0 when the path has none under the rule. A prefix never holds a
// separator and is never empty.
size_t PrefixLength(const char *path, PrefixRule rule);

// The text after a prefix of the given length and its ":", with one leading
// separator dropped.
const char *AfterPrefix(const char *path, size_t prefixLength);

// Resolves the substitution of path under the rule (call under Guard): the
// node and the name within it, or null when the path has no prefix or its
// prefix names no substitution (the whole text is then a disk path).
SubstNode *Resolve(const char *path, PrefixRule rule, const char *&rest);

// Adds a mount (taken over) at the head of the named substitution's
// mounts, creating the substitution when missing (at its place in handle
// order).
void AddMount(const PString &name, FileSub *mount);
// Removes the named substitution: Hook is called on every mount of every
// substitution, then the node is unlinked and its mounts destroyed. False
// when there is no such substitution.
bool Remove(const PString &name);
// Removes every substitution the same way (process exit; also for tests).
void RemoveAll();

// Inspection: the first node of the list (walk it under Guard) and the
// number of substitutions.
SubstNode *First();
uint32_t Count();

} // namespace FileSubstList

namespace FileDisk {

// Turns a disk path of the kernel into the path the disk sees: a drive
// prefix is dropped, "\" becomes "/", and, when the path does not exist
// exactly, existing components are matched ignoring ASCII case. False (out
// "") when the text is null, empty or does not fit.
bool Resolve(const char *text, File::Path &out);
// As Resolve for the folders of the path, while its last part (a file to be
// written) keeps the case asked for: a file whose name differs only in case
// is another file on this disk and is never written through. A path that
// ends in a separator is resolved whole.
bool ResolveFolder(const char *text, File::Path &out);
// The path of a file written from the file source (a script's .gse or .gsl
// beside or away from it): its folders are found as Resolve finds them, and
// a name that does not exist exactly is the existing file of that name under
// ASCII case, as every path's is, so "encrypt X.gs" replaces the "x.gse" it
// made before. Except where the source stands beside a file whose name
// differs from its own only in case ("Q.gs" and "q.gs"): there each source's
// output is its own file, named as the source found, and one never replaces
// the other's. False (out "") as for Resolve.
bool ResolveOutput(const char *text, const char *source, File::Path &out);

} // namespace FileDisk

} // namespace Vok
