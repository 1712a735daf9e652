// The interface text database: the file chosen by the language, loading the
// compiled file or its text form from the folder "data", lookups, misses
// logged at most ten times, the three sections, the library's lookup of
// text keys, and loading once when several threads ask at the same time.
//
// Fixtures (data/interfacetext): interfacetext.chump, compiled from
// compiled-source.txt; interfacetext.txt and interfaceGerman.txt, texts
// that tell which file was read. Each test copies the files it needs into
// <temp>/data and makes <temp> the working folder.
#include "common/log_capture.h"
#include "contentdata/InterfaceText.h"

#include "contentdata/TextKeys.h"
#include "contentdata/Utilities.h"
#include "vokbase/File.h"
#include "vokbase/Log.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Converts a PString to std::string, with a null text becoming "", so a null result and an empty
// one look the same here; tests that must tell them apart check Length() instead.
std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string();
}

// The MORVEX_TEST_DATA environment variable replaces the default folder when set, and
// "/interfacetext" is appended in both cases.
std::string FixtureFolder() {
    const char *dir = std::getenv("MORVEX_TEST_DATA");
    return std::string(dir ? dir : "tests/contentdata/data") + "/interfacetext";
}

using testutil::LogCapture;

// Log prefixes the tests count; kNotFound stops at the opening quote, so one Count matches the
// miss message of every key.
const char *kCompiledFailed = "InterfaceTextDB> failed to load compiled interfacetext file";
const char *kUnableToRead = "InterfaceTextDB> Unable to read interface file";
const char *kNotFound = "InterfaceTextDB::GetString> Tag '";

// A temporary working folder with a "data" folder; the database is
// forgotten before and after each test.
class InterfaceTextTest : public ::testing::Test {
protected:
    // mkdtemp needs a writable, NUL-terminated buffer ending in XXXXXX, hence the copy into a
    // vector. The working folder becomes the new folder so that the database's relative "data"
    // path resolves there, and Reset plus clearing the lookup make every test start from an
    // unloaded database.
    void SetUp() override {
        std::string pattern = Vok::Platform::TempFolder() + "/itext_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const char *made = ::mkdtemp(buf.data());
        ASSERT_NE(made, nullptr);
        dir_ = made;
        fs::create_directory(dir_ + "/data");
        cwd_ = fs::current_path();
        fs::current_path(dir_);
        InterfaceTextDB::Reset();
        SetInterfaceTextLookup(nullptr);
    }
    // The error_code overload of remove_all reports failure through ec instead of throwing, so a
    // leftover folder cannot fail the test.
    void TearDown() override {
        InterfaceTextDB::Reset();
        fs::current_path(cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // With an empty "as" the fixture keeps its own name; overwrite_existing lets a test install
    // over a file already there.
    void Install(const std::string &fixture, const std::string &as = "") {
        fs::copy_file(FixtureFolder() + "/" + fixture, dir_ + "/data/" + (as.empty() ? fixture : as),
                      fs::copy_options::overwrite_existing);
    }
    // Binary mode writes the bytes unchanged, which the damaged-file test relies on.
    void WriteData(const std::string &name, const std::string &bytes) {
        std::ofstream out(dir_ + "/data/" + name, std::ios::binary);
        out << bytes;
    }

    std::string dir_;
    fs::path cwd_;
};

// ---------------------------------------------------------------------------
// Languages

TEST_F(InterfaceTextTest, LanguageCodesToFileNames) {
    // Each code is applied in turn. A code the table does not know, whether empty, too long or too
    // short, leaves the previous file name in place, which is why those rows expect the name that
    // "00" set. Mixed case such as "It" is accepted.
    struct Case {
        const char *code;
        const char *file;
    } cases[] = {
        {"DE", "interfaceGerman.chump"},   {nullptr, "interfacetext.chump"},   {"de", "interfaceGerman.chump"},
        {"EN", "interfacetext.chump"},     {"fr", "interfaceFrench.chump"},    {"AU", "interfacetext.chump"},
        {"It", "interfaceItalian.chump"},  {"us", "interfacetext.chump"},      {"RU", "interfaceRussian.chump"},
        {"uk", "interfacetext.chump"},     {"CZ", "interfaceCzech.chump"},     {"PL", "interfacePolish.chump"},
        {"es", "interfaceSpanish.chump"},  {"CN", "interfaceChinese.chump"},   {"NL", "interfaceDutch.chump"},
        {"KR", "interfaceKorean.chump"},   {"hu", "interfaceHungarian.chump"}, {"00", "InterfaceLocTest.chump"},
        // Other codes keep the file as it was.
        {"CH", "InterfaceLocTest.chump"},  {"SE", "InterfaceLocTest.chump"},   {"", "InterfaceLocTest.chump"},
        {"DEU", "InterfaceLocTest.chump"}, {"D", "InterfaceLocTest.chump"},
    };
    // Before any language is set, the name is the default file.
    EXPECT_EQ(S(InterfaceTextDB::FileName()), "interfacetext.chump");
    for (const Case &c : cases) {
        SetInterfaceLanguage(c.code);
        EXPECT_EQ(S(InterfaceTextDB::FileName()), c.file) << (c.code ? c.code : "(null)");
    }
}

// Only the German text form exists, so the unused English compiled file shows that the language,
// not the files present, picks the name.
TEST_F(InterfaceTextTest, TheLanguageChoosesTheFileAndIsNotChangedOnceLoaded) {
    Install("interfaceGerman.txt");
    Install("interfacetext.chump");
    SetInterfaceLanguage("de");
    LogCapture log;
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hallo aus der Textdatei");
    EXPECT_EQ(log.Count(kCompiledFailed), 1u) << "no interfaceGerman.chump: the text form is read";
    // Setting the language afterwards does not reload.
    SetInterfaceLanguage("en");
    // The text is still German, so the table loaded first stays in use.
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hallo aus der Textdatei");
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(InterfaceTextTest, TheCompiledFileIsReadFirst) {
    Install("interfacetext.chump");
    Install("interfacetext.txt");
    LogCapture log;
    // Loading is lazy: nothing is read until the first lookup.
    EXPECT_FALSE(InterfaceTextDB::IsLoaded());
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hello from the compiled file");
    EXPECT_TRUE(InterfaceTextDB::IsLoaded());
    // An empty log shows the compiled load raised no failure message.
    EXPECT_EQ(log.Text(), "");
}

TEST_F(InterfaceTextTest, AMissingCompiledFileFallsBackToTheTextForm) {
    Install("interfacetext.txt");
    LogCapture log;
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hello from the text file");
    // One compiled-failure line and no unable-to-read line mean the text form was found and read.
    EXPECT_EQ(log.Count(kCompiledFailed), 1u);
    EXPECT_EQ(log.Count(kUnableToRead), 0u);
}

TEST_F(InterfaceTextTest, ADamagedCompiledFileFallsBackToTheTextForm) {
    // A file that exists but is not valid compiled content counts as a failed compiled load, like
    // a missing one.
    WriteData("interfacetext.chump", "ACS$ but not really");
    Install("interfacetext.txt");
    LogCapture log;
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hello from the text file");
    EXPECT_EQ(log.Count(kCompiledFailed), 1u);
}

// With neither form present, both failure messages appear, the second naming the .chump file. The
// table is still marked loaded, and a missing key prints as itself.
TEST_F(InterfaceTextTest, NoFileLeavesTheTableEmptyAndKeysPrintAsThemselves) {
    LogCapture log;
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "$itest_hello");
    EXPECT_EQ(log.Count(kCompiledFailed), 1u);
    EXPECT_EQ(log.Count(std::string(kUnableToRead) + " 'interfacetext.chump'"), 1u);
    EXPECT_TRUE(InterfaceTextDB::IsLoaded());
    EXPECT_TRUE(InterfaceTextDB::Instance().Root().IsEmpty());
    EXPECT_TRUE(InterfaceTextDB::Instance().SpecText().IsEmpty());
    // Loaded once: a second lookup reads nothing again.
    GetInterfaceText("$itest_other");
    // The count is unchanged, so the second lookup did not try to load again.
    EXPECT_EQ(log.Count(kCompiledFailed), 1u);
}

TEST_F(InterfaceTextTest, TheFolderDataMayBeAMount) {
    const std::string elsewhere = dir_ + "/elsewhere/";
    fs::create_directory(elsewhere);
    fs::copy_file(FixtureFolder() + "/interfacetext.chump", elsewhere + "interfacetext.chump");
    // Subst maps "data" to the other folder, and the lookup finds the compiled file through the
    // mapping; the call after the check removes it for later tests.
    ASSERT_TRUE(Vok::File::Subst("data", elsewhere.c_str()));
    EXPECT_EQ(S(GetInterfaceText("$itest_hello")), "Hello from the compiled file");
    Vok::File::Subst("data", nullptr);
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(InterfaceTextTest, GetStringTable) {
    // With warn, a missing key or an empty value gives the key itself; without warn, both give a
    // zero-length string. Keys are case-sensitive. An empty or null key gives a zero-length string
    // even with warn.
    Install("interfacetext.chump");
    InterfaceTextDB &db = InterfaceTextDB::Instance();
    struct Case {
        const char *key;
        bool warn;
        const char *result; // null: the null string
    } cases[] = {
        {"$itest_hello", true, "Hello from the compiled file"},
        {"$itest_hello", false, "Hello from the compiled file"},
        {"$itest_greeting", true, "Hello, $(NAME)"}, // placeholders are filled by the results log
        {"$cm_general_bytes", false, "bytes (compiled)"},
        {"$itest_missing", false, nullptr},
        {"$itest_missing", true, "$itest_missing"},
        {"$itest_empty", false, nullptr},
        {"$itest_empty", true, "$itest_empty"},
        {"$ITEST_HELLO", true, "$ITEST_HELLO"}, // keys are looked up as they are
        {"", true, nullptr},
        {nullptr, true, nullptr},
    };
    for (const Case &c : cases) {
        const Vok::PString result = db.GetString(Vok::PString(c.key), c.warn);
        // A null expected result is checked by Length(), since S cannot tell null from "".
        if (c.result) {
            EXPECT_EQ(S(result), c.result) << (c.key ? c.key : "(null)");
        } else {
            EXPECT_EQ(result.Length(), 0) << (c.key ? c.key : "(null)");
        }
    }
}

// Every one of the 25 warned misses returns its key and raises MissCount, but only the first ten
// reach the log; the quiet lookup is the reason the count is 25 and not 26.
TEST_F(InterfaceTextTest, AtMostTenMissesAreLogged) {
    Install("interfacetext.chump");
    // Loading happens here, before the capture starts.
    InterfaceTextDB::Instance();
    LogCapture log;
    for (int i = 0; i < 25; ++i) {
        const std::string key = "$itest_missing_" + std::to_string(i);
        EXPECT_EQ(S(GetInterfaceText(Vok::PString(key.c_str()))), key);
    }
    // Without warn a miss is neither counted nor logged.
    InterfaceTextDB::Instance().GetString("$itest_quiet", false);
    EXPECT_EQ(log.Count(kNotFound), 10u);
    // The message names the file the table came from.
    EXPECT_EQ(log.Count("Tag '$itest_missing_0' not found in 'interfacetext.chump'"), 1u);
    EXPECT_EQ(log.Count("Tag '$itest_missing_9' not found"), 1u);
    // Key 10 is the eleventh miss, so it is counted but not logged.
    EXPECT_EQ(log.Count("Tag '$itest_missing_10' not found"), 0u);
    EXPECT_EQ(InterfaceTextDB::MissCount(), 25);
}

TEST_F(InterfaceTextTest, Sections) {
    Install("interfacetext.chump");
    InterfaceTextDB &db = InterfaceTextDB::Instance();
    // MapText is a section with its own GetString.
    EXPECT_EQ(S(db.MapText().GetString("map_title")), "Map");
    // Texts of "velmo_spec_text": the key in tag-name form; a missing or
    // empty value gives the key.
    EXPECT_EQ(S(db.GetSpecText("Wagon Length")), "Length of the wagon");
    // Both spellings reach the same entry.
    EXPECT_EQ(S(db.GetSpecText("wagon_length")), "Length of the wagon");
    EXPECT_EQ(S(db.GetSpecText("Empty Entry")), "Empty Entry");
    EXPECT_EQ(S(db.GetSpecText("no such")), "no such");
    // An empty key gives an empty result, not the key.
    EXPECT_EQ(db.GetSpecText("").Length(), 0);
    // Scenario texts: the key as it is; an empty value is given as it is.
    EXPECT_EQ(S(db.GetScenarioText("intro")), "The scenario begins");
    // Unlike spec text, an empty scenario value is returned empty, and a miss ("Intro") gives
    // empty rather than the key.
    EXPECT_EQ(db.GetScenarioText("blank").Length(), 0);
    EXPECT_EQ(db.GetScenarioText("Intro").Length(), 0);
    EXPECT_EQ(db.GetScenarioText("").Length(), 0);
}

TEST_F(InterfaceTextTest, TheLibraryLookupResolvesThroughTheDatabase) {
    Install("interfacetext.chump");
    // The library's lookup returns a C string: a miss gives the key and a null key gives "".
    EXPECT_STREQ(LookupInterfaceText("$cm_general_bytes"), "bytes (compiled)");
    EXPECT_STREQ(LookupInterfaceText("$itest_not_there"), "$itest_not_there");
    EXPECT_STREQ(LookupInterfaceText(nullptr), "");
    const char *once = LookupInterfaceText("$itest_hello");
    // Equal pointers from two calls show the text is kept between calls.
    EXPECT_EQ(once, LookupInterfaceText("$itest_hello")) << "the same kept text";
    // The unit texts come from the compiled fixture: 2048 bytes is shown as "2.00" plus its KB
    // text.
    EXPECT_STREQ(static_cast<const char *>(FormatByteSize(10)), "10 bytes (compiled)");
    EXPECT_STREQ(static_cast<const char *>(FormatByteSize(2048)), "2.00 KB (compiled)");
    EXPECT_EQ(S(FormatByteRate(5)), "5.00 B/s (compiled)");
    // A key the file lacks prints as itself.
    EXPECT_STREQ(static_cast<const char *>(FormatByteSize(5LL * 1024 * 1024)), "5.00 $cm_general_megabytes");
}

TEST_F(InterfaceTextTest, ManyThreadsLoadOnceAndReadAtOnce) {
    // One compiled-failure line per load means that a single line in the log proves exactly one
    // load.
    Install("interfacetext.txt"); // the fallback logs one line per load
    LogCapture log;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The threads spin until go is set, so their first lookups, and the load those lookups
            // start, overlap as closely as possible.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i)
                if (S(GetInterfaceText("$itest_hello")) != "Hello from the text file")
                    ++wrong;
        });
    }
    go.store(true);
    // All threads are joined before wrong and the log are read.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(log.Count(kCompiledFailed), 1u);
}

// The compiled fixture is the compiled form of its source text.
TEST_F(InterfaceTextTest, TheCompiledFixtureMatchesItsSource) {
    // The compiled fixture and its source text must load into trees with the same child count and,
    // position by position, the same names and types.
    ACSChunkRef compiled, source;
    ASSERT_TRUE(compiled.LoadFromFile(Vok::PString(), (FixtureFolder() + "/interfacetext.chump").c_str()));
    ASSERT_TRUE(source.LoadFromFile(Vok::PString(), (FixtureFolder() + "/compiled-source.txt").c_str()));
    ASSERT_EQ(compiled.ChildCount(), source.ChildCount());
    for (int32_t i = 0; i < source.ChildCount(); ++i) {
        const Vok::PString name = source.GetChildName(i);
        EXPECT_EQ(S(compiled.GetChildName(i)), S(name));
        EXPECT_EQ(compiled.GetChildType(name), source.GetChildType(name)) << S(name);
    }
}

// ---------------------------------------------------------------------------
// The shipped file

std::string SourceRoot() { return FixtureFolder() + "/../../../.."; }

// The "$key" literals of one source text: a double quote, "$", letters,
// digits and '_', and a closing double quote.
void CollectKeys(const std::string &body, std::set<std::string> &keys) {
    // The scan resumes one character past each "$ found. A candidate is kept only if at least one
    // letter, digit or '_' follows the '$' and a double quote comes right after them, so
    // "$(NAME)", "$" and "$three x" are rejected. For "$one" at position at, end stops at the
    // closing quote and substr(at + 1, end - at - 1) yields $one, without the quotes.
    for (size_t at = body.find("\"$"); at != std::string::npos; at = body.find("\"$", at + 1)) {
        size_t end = at + 2;
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        while (end < body.size() && (std::isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_'))
            ++end;
        if (end > at + 2 && end < body.size() && body[end] == '"')
            keys.insert(body.substr(at + 1, end - at - 1));
    }
}

// Every "$key" literal of the program sources (the tests, builds and
// installed trees left out).
std::set<std::string> KeysUsedByTheCode() {
    std::set<std::string> keys;
    // The walk starts from the normalised source root.
    const fs::path root = fs::weakly_canonical(SourceRoot());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            // disable_recursion_pending stops the iterator from entering the matched folder while
            // the loop still moves past it. This prunes folders named tests, fuzz or bench,
            // folders starting with "build" or "install", and hidden folders.
            if (name == "tests" || name == "fuzz" || name == "bench" || name.rfind("build", 0) == 0 ||
                name.rfind("install", 0) == 0 || name[0] == '.')
                it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        // Only .cpp and .h files are scanned.
        if (ext != ".cpp" && ext != ".h")
            continue;
        std::ifstream in(it->path());
        std::stringstream text;
        text << in.rdbuf();
        CollectKeys(text.str(), keys);
    }
    return keys;
}

TEST(InterfaceTextKeys, CollectKeysTable) {
    std::set<std::string> keys;
    // Only $one and $two_2 pass; "$four has no closing quote before the text ends.
    CollectKeys("a(\"$one\"); \"$two_2\" \"$(NAME)\" \"$\" \"$three x\" \"$four", keys);
    EXPECT_EQ(keys, (std::set<std::string>{"$one", "$two_2"}));
}

TEST_F(InterfaceTextTest, TheShippedFileHoldsEveryKeyTheCodeUses) {
    const std::string shipped = SourceRoot() + "/install-data/data/interfacetext.txt";
    ASSERT_TRUE(fs::exists(shipped));
    // With no compiled file in data, the database loads this copy of the shipped text form.
    fs::copy_file(shipped, dir_ + "/data/interfacetext.txt");
    const std::set<std::string> keys = KeysUsedByTheCode();
    // This guards against a walk that found nothing, which would let the loop below pass without
    // checking a single key.
    EXPECT_TRUE(keys.count("$cm_general_bytes")) << "the source walk finds the library's keys";
    InterfaceTextDB &db = InterfaceTextDB::Instance();
    // Each key the code uses needs non-empty text; the lookups pass warn false, so nothing is
    // logged for them.
    for (const std::string &key : keys)
        EXPECT_GT(db.GetString(Vok::PString(key.c_str()), false).Length(), 0) << key << " has no text";
    // The placeholders the callers fill.
    EXPECT_NE(S(db.GetString("$cm_general_bps", false)).find("$(BYTES)"), std::string::npos);
    EXPECT_NE(S(db.GetString("$cm_general_kbps", false)).find("$(KILOBYTES)"), std::string::npos);
    EXPECT_NE(S(db.GetString("$cm_general_mbps", false)).find("$(MEGABYTES)"), std::string::npos);
    EXPECT_EQ(InterfaceTextDB::MissCount(), 0);
}

TEST_F(InterfaceTextTest, TheShippedFileIsInTheWriterForm) {
    const std::string shipped = SourceRoot() + "/install-data/data/interfacetext.txt";
    ACSChunkRef tree;
    // The shipped file is loaded and saved back, and the saved copy must match it byte for byte;
    // both are read in binary so that line endings are compared as they are.
    ASSERT_TRUE(tree.LoadFromFile(Vok::PString(), shipped.c_str()));
    ASSERT_TRUE(tree.SaveToFile(Vok::PString(), (dir_ + "/rewritten.txt").c_str()));
    std::ifstream a(shipped, std::ios::binary), b(dir_ + "/rewritten.txt", std::ios::binary);
    std::stringstream ta, tb;
    ta << a.rdbuf();
    tb << b.rdbuf();
    EXPECT_EQ(ta.str(), tb.str());
}

} // namespace
