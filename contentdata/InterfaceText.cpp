/*
 * Keeps one process-wide text table in function-local statics: a State (lock, loaded flag, miss
 * counter, file name) and the single InterfaceTextDB. SetInterfaceLanguage only changes the file
 * name. Instance loads the table once, under the exclusive lock. Each lookup holds the shared lock
 * just long enough to copy a value out, then logs after releasing it. Reset puts everything back
 * to its starting state so the next Instance loads again, and GetInterfaceTextPointer pins the
 * texts it hands out.
 */
#include "contentdata/InterfaceText.h"

#include "contentdata/ConfigText.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/TagFileIO.h"
#include "contentdata/TextKeys.h"
#include "vokbase/File.h"

#include <cstring>
#include <mutex>
#include <strings.h>
#include <unordered_map>

namespace {

// Process-wide state of the table. The file name is changed and read under
// the table lock.
struct State {
    ThreadReadWriteLock lock;
    std::atomic<bool> loaded{false};
    // Counted for the whole process; only the first kMaxLoggedMisses are logged.
    std::atomic<int32_t> misses{0};
    // LoadLocked reads this name, so it must be set before the first Instance call to take effect.
    Vok::PString fileName{InterfaceTextDB::kDefaultFile};
};

// A function-local static is built on its first call, so it exists before any other static code
// uses the table.
State &TheState() {
    static State state;
    return state;
}

InterfaceTextDB &TheInstance() {
    static InterfaceTextDB instance;
    return instance;
}

// Holds the table lock for a scope. A request the lock refuses (it logs
// why) is not released afterwards.
class TableLock {
public:
    // The Lock result is stored so that the destructor unlocks only a lock that was actually
    // taken.
    explicit TableLock(bool exclusive) : state_(TheState()), held_(state_.lock.Lock(exclusive)) {}
    ~TableLock() {
        if (held_)
            state_.lock.Unlock();
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    State &state_;
    bool held_;
};

// A PString that converts to a null pointer gives "", so the log formats never receive null for
// %s.
const char *TextOf(const Vok::PString &s) {
    const char *t = s;
    return t ? t : "";
}

} // namespace

InterfaceTextDB::~InterfaceTextDB() = default;

InterfaceTextDB &InterfaceTextDB::Instance() {
    State &state = TheState();
    // Double-checked: this acquire load pairs with the release store below. The second check under
    // the lock stops a thread that waited from loading a second time.
    if (!state.loaded.load(std::memory_order_acquire)) {
        TableLock guard(true);
        if (!state.loaded.load(std::memory_order_relaxed)) {
            TheInstance().LoadLocked();
            state.loaded.store(true, std::memory_order_release);
        }
    }
    return TheInstance();
}

void InterfaceTextDB::Load() {
    TableLock guard(true);
    LoadLocked();
}

void InterfaceTextDB::LoadLocked() {
    const Vok::PString folder(kFolder);
    // Callers hold the exclusive lock, so reading the file name here needs no further guard.
    const Vok::PString fileName = TheState().fileName;
    root.Reset();
    // A file that does not open, or that holds no tree, is not loaded.
    if (!root.LoadFromFile(folder, fileName) || root.IsNull()) {
        root.Reset();
        MorvexLogError("InterfaceTextDB> failed to load compiled interfacetext file");
        // Fallback: the same name in its ".txt" form. A path too long to build is not tried.
        Vok::File::Path text(TextOf(fileName));
        text.SetExt(".txt");
        if (text.Truncated() || !root.LoadFromFile(folder, text) || root.IsNull()) {
            root.Reset();
            MorvexLogError("InterfaceTextDB> Unable to read interface file '%s'", TextOf(fileName));
        }
    }
    // The sections are taken from whatever root was loaded; after a failed load that root is
    // empty.
    mapText = root.GetContainer(Vok::PString("velmo_map_text"));
    specText = root.GetContainer(Vok::PString("velmo_spec_text"));
    scenarioText = root.GetContainer(Vok::PString("scenario_text"));
}

Vok::PString InterfaceTextDB::GetString(const Vok::PString &key, bool warn) {
    if (key.Length() == 0)
        return key;
    Vok::PString value;
    Vok::PString fileName;
    {
        TableLock guard(false);
        // The value and the file name are copied under the lock, so the log call below runs
        // without holding it.
        value = root.GetString(key);
        fileName = TheState().fileName;
    }
    if (value.Length() > 0 || !warn)
        return value;
    // The result is this miss's own number: the 11th miss gets 11, is counted, but is not logged.
    const int32_t count = TheState().misses.fetch_add(1) + 1;
    if (count <= kMaxLoggedMisses)
        MorvexLogError("InterfaceTextDB::GetString> Tag '%s' not found in '%s'", TextOf(key), TextOf(fileName));
    return key;
}

Vok::PString InterfaceTextDB::GetSpecText(const Vok::PString &key) {
    if (key.Length() == 0)
        return key;
    // Converted before the lock is taken; for example "Top Speed" becomes "top_speed", since the
    // blank (value 32) turns into '_'.
    const Vok::PString name = ToTagName(key);
    Vok::PString value;
    {
        TableLock guard(false);
        value = specText.GetString(name);
    }
    return value.Length() > 0 ? value : key;
}

Vok::PString InterfaceTextDB::GetScenarioText(const Vok::PString &key) {
    if (key.Length() == 0)
        return key;
    // The guard lives until the returned value has been built.
    TableLock guard(false);
    return scenarioText.GetString(key);
}

Vok::PString InterfaceTextDB::FileName() {
    TableLock guard(false);
    return TheState().fileName;
}

int32_t InterfaceTextDB::MissCount() { return TheState().misses.load(); }

bool InterfaceTextDB::IsLoaded() { return TheState().loaded.load(std::memory_order_acquire); }

void InterfaceTextDB::Reset() {
    State &state = TheState();
    TableLock guard(true);
    InterfaceTextDB &db = TheInstance();
    db.root.Reset();
    db.mapText.Reset();
    db.specText.Reset();
    db.scenarioText.Reset();
    state.misses.store(0);
    state.fileName = Vok::PString(kDefaultFile);
    // The flag is cleared last, so the next Instance loads again from the default file.
    state.loaded.store(false, std::memory_order_release);
}

void SetInterfaceLanguage(const char *code) {
    static const struct {
        const char *code;
        const char *file;
    } kLanguages[] = {
        {"EN", "interfacetext.chump"},      {"AU", "interfacetext.chump"},     {"US", "interfacetext.chump"},
        {"UK", "interfacetext.chump"},      {"DE", "interfaceGerman.chump"},   {"FR", "interfaceFrench.chump"},
        {"IT", "interfaceItalian.chump"},   {"RU", "interfaceRussian.chump"},  {"CZ", "interfaceCzech.chump"},
        {"PL", "interfacePolish.chump"},    {"ES", "interfaceSpanish.chump"},  {"CN", "interfaceChinese.chump"},
        {"NL", "interfaceDutch.chump"},     {"KR", "interfaceKorean.chump"},   {"HU", "interfaceHungarian.chump"},
        {"00", "InterfaceLocTest.chump"},
    };
    const char *file = nullptr;
    if (!code) {
        file = InterfaceTextDB::kDefaultFile;
    } else {
        // The loop does not stop at a match; the codes are distinct, so at most one entry matches.
        for (const auto &language : kLanguages)
            if (strcasecmp(code, language.code) == 0)
                file = language.file;
    }
    // An unknown code leaves file null, and the state is left untouched.
    if (!file)
        return;
    TableLock guard(true);
    TheState().fileName = Vok::PString(file);
}

Vok::PString GetInterfaceText(const Vok::PString &key) { return InterfaceTextDB::Instance().GetString(key, true); }

const char *GetInterfaceTextPointer(const char *key) {
    if (!key)
        return "";
    const Vok::PString text = GetInterfaceText(Vok::PString(key));
    // Only an empty key gets here; the caller's own pointer is returned.
    if (text.Length() == 0)
        return key;
    // The pooled text is kept referenced for the rest of the process, so
    // the pointer stays valid (the table never changes once loaded).
    static std::mutex keptLock;
    // Allocated and never freed, so it outlives static destruction. Keyed by the pooled node, so
    // each distinct text is kept once, and try_emplace leaves an existing entry as it is.
    static auto *kept = new std::unordered_map<const void *, Vok::PString>;
    std::lock_guard<std::mutex> guard(keptLock);
    auto it = kept->try_emplace(text.GetNode(), text).first;
    return it->second;
}
