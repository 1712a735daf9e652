// The process-wide substitution list and Vok::File::Subst.
#include "vokbase/FileSubstList.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/FileSubPath.h"
#include "vokbase/Kernel.h"
#include "vokbase/Sync.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Vok {

namespace {

constexpr const char *kSource = "Vok/Src/Vok/vokbase/FileSubstList";

SubstNode *g_head = nullptr;
uint32_t g_count = 0;

// The list's lock is a static object. Once its destructor has run at process
// exit, the operations go on without locking.
constinit std::atomic<bool> g_lockGone{false};

struct ListLock {
    CriticalSection section{"FileSubstList"};
    ~ListLock() { g_lockGone.store(true); }
};

ListLock &TheLock() {
    static ListLock lock;
    return lock;
}

std::once_flag g_exitOnce;

// Pushed on the kernel's exit-callback stack with the first mount: removes
// every substitution before the pooled-string cache goes.
void RemoveAllAtExit() { FileSubstList::RemoveAll(); }

thread_local int t_depth = 0;
constexpr int kMaxDepth = 8;

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

// The order of the list: the address of the name's pooled node.
inline uintptr_t KeyOf(const PString &name) { return reinterpret_cast<uintptr_t>(name.GetNode()); }

// Destroys the node's mounts and the node (Hook has been called).
void DestroyNode(SubstNode *node) {
    FileSub *m = node->mounts;
    while (m) {
        FileSub *next = static_cast<FileSub *>(m->next);
        delete m;
        m = next;
    }
    delete node;
}

void HookAll() {
    for (SubstNode *n = g_head; n; n = n->next)
        for (ISingleListNode *m = n->mounts; m; m = m->next)
            static_cast<FileSub *>(m)->Hook();
}

} // namespace

namespace FileSubstList {

Guard::Guard() : locked_(false) {
    if (!g_lockGone.load()) {
        TheLock().section.Lock();
        locked_ = true;
    }
}

Guard::~Guard() {
    if (locked_ && !g_lockGone.load())
        TheLock().section.Unlock();
}

DepthGuard::DepthGuard() : ok_(t_depth < kMaxDepth) { ++t_depth; }
DepthGuard::~DepthGuard() { --t_depth; }

SubstNode *Lookup(const PString &name) {
    const uintptr_t key = KeyOf(name);
    if (!key)
        return nullptr;
    for (SubstNode *n = g_head; n; n = n->next) {
        const uintptr_t k = KeyOf(n->name);
        if (k == key)
            return n;
        if (k > key)
            break; // ascending order of the handles
    }
    return nullptr;
}

SubstNode *Lookup(const char *name, size_t length) {
    if (!name || length == 0 || !g_head)
        return nullptr;
    PString key(name, int(length));
    return Lookup(key);
}

size_t PrefixLength(const char *path, PrefixRule rule) {
    if (!path)
        return 0;
    size_t i = 0;
    for (; path[i]; ++i) {
        if (IsSep(path[i]))
            return 0;
        if (path[i] == ':')
            break;
    }
    if (path[i] != ':' || i == 0)
        return 0;
    if (i >= 2)
        return i;
    // One letter: a drive when a separator follows, else (static rule only)
    // a substitution of that one-letter name.
    if (rule == PrefixRule::Static && !IsSep(path[2]))
        return 1;
    return 0;
}

const char *AfterPrefix(const char *path, size_t prefixLength) {
    const char *rest = path + prefixLength + 1;
    if (IsSep(*rest))
        ++rest;
    return rest;
}

SubstNode *Resolve(const char *path, PrefixRule rule, const char *&rest) {
    rest = path;
    size_t n = PrefixLength(path, rule);
    if (n == 0)
        return nullptr;
    SubstNode *node = Lookup(path, n);
    if (node)
        rest = AfterPrefix(path, n);
    return node;
}

void AddMount(const PString &name, FileSub *mount) {
    Guard guard;
    SubstNode **link = &g_head;
    while (*link && KeyOf((*link)->name) < KeyOf(name))
        link = &(*link)->next;
    SubstNode *node = *link;
    if (!node || KeyOf(node->name) != KeyOf(name)) {
        node = new SubstNode;
        node->name = name;
        node->next = *link;
        *link = node;
        ++g_count;
    }
    mount->next = node->mounts;
    node->mounts = mount;
    ++node->mountCount;
}

bool Remove(const PString &name) {
    Guard guard;
    SubstNode **link = &g_head;
    while (*link && KeyOf((*link)->name) != KeyOf(name))
        link = &(*link)->next;
    SubstNode *node = *link;
    if (!node || !KeyOf(name))
        return false;
    HookAll();
    *link = node->next;
    --g_count;
    // Destroyed under the lock: no walk can be running over its mounts.
    DestroyNode(node);
    return true;
}

void RemoveAll() {
    Guard guard;
    HookAll();
    while (g_head) {
        SubstNode *node = g_head;
        g_head = node->next;
        --g_count;
        DestroyNode(node);
    }
}

SubstNode *First() { return g_head; }
uint32_t Count() { return g_count; }

} // namespace FileSubstList

bool File::Subst(const char *name, const char *path, bool writable) {
    if (!name || !*name)
        return false;
    PString key(name);
    if (!key.GetNode())
        return false; // the pooled-string cache is gone (process exit)

    if (!path) {
        if (!FileSubstList::Remove(key))
            throw FileEx(Formatted, kSource, 72, "Subst(%s) Closing non-existant subst?", name);
        return true;
    }

    // Make sure the kernel's exit callbacks exist before ours, so that ours
    // runs first at exit, while pooled strings still work; and the list's
    // lock is made before the callbacks run.
    std::call_once(g_exitOnce, [] {
        KernelOnceInit();
        TheLock();
        ExitCallbacks::Push(&RemoveAllAtExit);
    });

    size_t length = std::strlen(path);
    FileSub *mount;
    if (length > 0 && IsSep(path[length - 1]))
        mount = new FileSubPath(path, writable);
    else
        mount = new FileSubArchive(path, writable);
    FileSubstList::AddMount(key, mount);
    return true;
}

} // namespace Vok
