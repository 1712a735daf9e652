#pragma once
// The interface text database: the process-wide table of the texts of the
// user interface in one language. Messages and labels are written in the
// code as keys ("$cm_general_bytes", "$qad_...") and looked up here.
//
// The table is a tag file in the folder "data" (ACSChunkRef::LoadFromFile,
// TagFileIO.h: a mount of that name, else the folder "data" below the
// working folder, which during a run is the program's folder). Each key is a
// child of the root holding its text as a string; keys are written in lower
// case (the config text reader lower-cases names). Three child containers
// hold texts of their own: "velmo_map_text", "velmo_spec_text" and
// "scenario_text".
//
// The file is chosen by a language code before the first use
// (SetInterfaceLanguage) and loaded once, on first use: the compiled
// "interfacetext.chump" (or the language's file), else its ".txt" form. A
// compiled file that is missing, or damaged so that it holds no tree, is
// reported with "InterfaceTextDB> failed to load compiled interfacetext
// file" and the ".txt" form is tried; when that fails too,
// "InterfaceTextDB> Unable to read interface file '%s'" is logged with the
// file name and the table stays empty. It is never reloaded.
//
// Concurrency: the table is read under a ThreadReadWriteLock held shared,
// so lookups run on any thread at once; loading holds it exclusively. The
// loaded flag is an atomic read before the lock is taken (and again under
// it), so every thread that sees it set also sees the loaded table. The
// miss counter is atomic.
//
// Missing keys: GetString with warn gives the key itself and logs
// "InterfaceTextDB::GetString> Tag '%s' not found in '%s'" (key, file name)
// for the first 10 misses of the process only.
//
// The library's own lookups (LookupInterfaceText, TextKeys.h, used by
// FormatByteSize and FormatByteRate) go through GetInterfaceText unless a
// program or a test installs another lookup.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/Locks.h"
#include "vokbase/PString.h"

#include <atomic>
#include <cstdint>

class InterfaceTextDB {
public:
    // The folder the table is loaded from.
    static constexpr const char *kFolder = "data";
    // The file of the default language.
    static constexpr const char *kDefaultFile = "interfacetext.chump";
    // Misses logged at most.
    static constexpr int32_t kMaxLoggedMisses = 10;

    InterfaceTextDB() = default;
    InterfaceTextDB(const InterfaceTextDB &) = delete;
    InterfaceTextDB &operator=(const InterfaceTextDB &) = delete;
    virtual ~InterfaceTextDB();

    // The one instance, loaded: when the loaded flag is clear, takes the
    // table lock exclusively, loads when the flag is still clear, sets it
    // and releases the lock.
    static InterfaceTextDB &Instance();

    // Empties the table and loads the language's file from the folder
    // "data" (see above), under the exclusive table lock. Instance calls it
    // once; calling it again loads again.
    void Load();

    // The text of a key:
    //  1. a null or empty key is given back as it is;
    //  2. the string value of the root's child named key, read under the
    //     shared lock;
    //  3. with warn and no (or an empty) value: the key itself, the miss
    //     counted and, while the count is at most 10, logged;
    //  4. otherwise the value (the empty string for a missing key without
    //     warn).
    Vok::PString GetString(const Vok::PString &key, bool warn);
    // The key in tag-name form (ToTagName, ConfigText.h) looked up in
    // "velmo_spec_text"; a missing or empty value gives the key back.
    Vok::PString GetSpecText(const Vok::PString &key);
    // The key as it is, looked up in "scenario_text"; the value even when
    // empty. An empty key is given back.
    Vok::PString GetScenarioText(const Vok::PString &key);

    // The loaded tree and its three sections (empty before loading and when
    // missing). For inspection; read them only after loading.
    const ACSChunkRef &Root() const { return root; }
    const ACSChunkRef &MapText() const { return mapText; }
    const ACSChunkRef &SpecText() const { return specText; }
    const ACSChunkRef &ScenarioText() const { return scenarioText; }

    // The file the table is (or will be) loaded from.
    static Vok::PString FileName();
    // Misses counted so far.
    static int32_t MissCount();
    static bool IsLoaded();

    // Forgets the table: empty, not loaded, no misses, the default file.
    // For tests, which load the table several times in one process; never
    // call it while other threads look texts up.
    static void Reset();

private:
    void LoadLocked();

    ACSChunkRef root;
    ACSChunkRef mapText;
    ACSChunkRef specText;
    ACSChunkRef scenarioText;
};

// Chooses the file by a two-letter language code, compared without regard
// to case: null, "EN", "AU", "US" and "UK" "interfacetext.chump"; "DE"
// "interfaceGerman.chump", "FR" "interfaceFrench.chump", "IT"
// "interfaceItalian.chump", "RU" "interfaceRussian.chump", "CZ"
// "interfaceCzech.chump", "PL" "interfacePolish.chump", "ES"
// "interfaceSpanish.chump", "CN" "interfaceChinese.chump", "NL"
// "interfaceDutch.chump", "KR" "interfaceKorean.chump", "HU"
// "interfaceHungarian.chump", "00" "InterfaceLocTest.chump"; any other code
// ("CH", "SE", ...) keeps the file as it is. A table already loaded is kept:
// set the language before the first lookup.
void SetInterfaceLanguage(const char *code);

// The text of a "$" key from the loaded database (loading it on first use);
// the key itself when it has no text (the miss is logged, see above).
Vok::PString GetInterfaceText(const Vok::PString &key);
// The same as a pointer to text that stays valid for the rest of the
// process (the texts handed out are kept); null gives "". This is the
// library's built-in LookupInterfaceText (TextKeys.h).
const char *GetInterfaceTextPointer(const char *key);
