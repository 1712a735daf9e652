// Vok::Options: the switch grammar, the lookups, list values and the order in
// which Init reads the environment, the options files and the command line.
#include "vokbase/Options.h"
#include "vokbase/TextConvert.h"
#include "vokbase/platform/Platform.h"

#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads the text through the String's const char* conversion and copies exactly Length() bytes, so
// bytes after an embedded NUL are kept; a null pointer gives an empty string.
std::string Str(const Vok::String &s) {
    const char *p = s;
    return p ? std::string(p, size_t(s.Length())) : std::string();
}

// Walks the record list from First() along next, so the pairs come out in the list's own order,
// which the expected tables below rely on.
Pairs Records(const Vok::Options &o) {
    Pairs out;
    for (const Vok::Options::Record *r = o.First(); r; r = r->next) out.emplace_back(Str(r->name), Str(r->value));
    return out;
}

// The seed "<absent>" tells apart a name that Get did not find, which leaves the caller's String
// untouched, from a name found with an empty value.
std::string Value(const Vok::Options &o, const char *name) {
    Vok::String v("<absent>");
    o.Get(name, v);
    return Str(v);
}

// Sets an environment variable for a scope and restores the old state.
class ScopedEnv {
public:
    // Remembers whether the variable existed and its old text before overwriting it, so the
    // destructor can put the old state back.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    // Tells "unset" apart from "set to an empty string", which old_ alone cannot: an absent
    // variable is removed again, not left empty.
    bool had_ = false;
};

// Writes a file for a scope.
class ScopedFile {
public:
    // Binary mode with truncation writes the bytes exactly, including byte-order units, NULs and
    // CR LF; the stream closes when the constructor ends, so the file is complete before anything
    // reads it.
    ScopedFile(std::string path, const std::string &bytes) : path_(std::move(path)) {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    ~ScopedFile() { std::remove(path_.c_str()); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// A fresh temporary folder that is the working folder for a scope.
class ScopedWorkingFolder {
public:
    // getcwd with a null buffer and size 0 allocates the path, which is freed here; "/" is the
    // fallback if it fails. mkdtemp rewrites the XXXXXX in place and needs a writable
    // NUL-terminated buffer, hence the vector.
    ScopedWorkingFolder() {
        char *cwd = ::getcwd(nullptr, 0);
        old_ = cwd ? cwd : "/";
        std::free(cwd);
        std::string pattern = Vok::Platform::TempFolder() + "/vokopt_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) folder_ = buf.data();
        EXPECT_FALSE(folder_.empty());
        EXPECT_EQ(::chdir(folder_.c_str()), 0);
    }
    // rmdir removes only an empty folder, so ScopedFile objects inside it must be destroyed first;
    // declaring them after this object does that, since locals are destroyed in reverse order.
    ~ScopedWorkingFolder() {
        EXPECT_EQ(::chdir(old_.c_str()), 0);
        ::rmdir(folder_.c_str());
    }
    const std::string &Folder() const { return folder_; }

private:
    std::string old_;
    std::string folder_;
};

// Init looks for <name>Options.txt in this folder. kModule is what Init uses as the running
// program's module name, as SourcesInOrder expects.
const std::string kProgramFolder = Vok::Platform::ExecutableFolder();
const char kModule[] = "vokbase_options_test";

// Little-endian UTF-16 after the FF FE byte-order unit, low byte first: U+00E9 becomes E9 00.
std::string Utf16File(const std::u16string &text) {
    std::string bytes("\xFF\xFE", 2);
    for (char16_t u : text) {
        bytes.push_back(char(u & 0xFF));
        bytes.push_back(char(u >> 8));
    }
    return bytes;
}

// ---- The switch grammar ----

struct RawCase {
    const char *text;
    Pairs expected;
};

// Names are stored in lower case. A blank ends a value only when a switch character follows it,
// and trailing blanks are dropped.
TEST(OptionsProcessRaw, Grammar) {
    const RawCase cases[] = {
        {"-HideWindow", {{"hidewindow", ""}}},
        {"LogFlush-", {{"logflush", "-"}}},
        {"LogFlush+", {{"logflush", "+"}}},
        {"-LogFlush- -Other", {{"logflush", "-"}, {"other", ""}}},
        {"/Slash", {{"slash", ""}}},
        {"a b\tc\r\nd", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}},
        {"Name=value", {{"name", "value"}}},
        {"Name = value", {{"name", "value"}}},
        {"Name=   spaced   ", {{"name", "spaced"}}},
        {"Name=\"a b\"", {{"name", "a b"}}},
        {"Name='a b' -x", {{"name", "a b"}, {"x", ""}}},
        {"Name=\"a b' rest", {{"name", "a b"}, {"rest", ""}}},
        {"Name=\"unterminated value", {{"name", "unterminated value"}}},
        {"Name=\"\"", {{"name", ""}}},
        {"Name=", {{"name", ""}}},
        {"Name=a b -x", {{"name", "a b"}, {"x", ""}}},
        {"Name=a b\t/y +z", {{"name", "a b"}, {"y", ""}, {"z", ""}}},
        {"Name=a-b+c/d", {{"name", "a-b+c/d"}}},
        {"Name=C:/x y/z /Other", {{"name", "C:/x y/z"}, {"other", ""}}},
        // Blanks followed by anything but a switch belong to the value.
        {"Mixed=1 MIXED=2", {{"mixed", "1 MIXED=2"}}},
        {"A=1\nB=2", {{"a", "1\nB=2"}}},
        {"-A=1\r\n-B=\"x y\"\r\n", {{"a", "1"}, {"b", "x y"}}},
        {"-Mixed=1 -MIXED=2", {{"mixed", "2"}}},
        {"Name= -7", {{"name", "-7"}}},
        {"Key=\xC3\xA9 \xC3\xBC -x", {{"key", "\xC3\xA9 \xC3\xBC"}, {"x", ""}}},
        // "+" appends to a non-empty stored value; anything else replaces.
        {"+a=x +a=y", {{"a", "x,y"}}},
        {"+a=x -a=y", {{"a", "y"}}},
        {"+a +a=y", {{"a", "y"}}},
        {"+a=x +a", {{"a", "x,"}}},
        {"+a=x a=z", {{"a", "x a=z"}}},
        {"+a=x -a", {{"a", ""}}},
        // Items without a name record nothing.
        {"-=5 -- + / =", {}},
        {"", {}},
        {"   \t ", {}},
        {"Name+=x", {{"name", "+"}}},
    };
    // Each case gets a fresh Options, so records from one case cannot leak into the next.
    for (const RawCase &c : cases) {
        Vok::Options o;
        o.ProcessRaw(c.text);
        EXPECT_EQ(Records(o), c.expected) << "text: " << c.text;
    }
}

// A null text is accepted and records nothing.
TEST(OptionsProcessRaw, NullTextDoesNothing) {
    Vok::Options o;
    o.ProcessRaw(nullptr);
    EXPECT_EQ(o.Count(), 0);
}

// A "+" switch adds to the stored value after a comma; a "-" switch replaces it. Lookups ignore
// case.
TEST(OptionsProcessRaw, RenderAppendThenReplace) {
    Vok::Options o;
    o.ProcessRaw("+Render=X");                // as from an options file
    o.ProcessRaw("+Render=OpenGL,DirectX");   // the command line
    EXPECT_EQ(Value(o, "Render"), "X,OpenGL,DirectX");
    o.ProcessRaw("-Render=Y");
    EXPECT_EQ(Value(o, "render"), "Y");
}

// A repeated name keeps its first position and takes the new value: "a" stays second with 3, and D
// goes to the end.
TEST(OptionsProcessRaw, RecordsKeepOrderOfFirstAppearance) {
    Vok::Options o;
    o.ProcessRaw("-B=1 -A=2 -C");
    o.ProcessRaw("-a=3 -D");
    EXPECT_EQ(Records(o), (Pairs{{"b", "1"}, {"a", "3"}, {"c", ""}, {"d", ""}}));
    EXPECT_EQ(o.Count(), 4);
}

// The count is 100000 distinct n-names plus the single "a", whose 200000 appends build "x,x,...".
TEST(OptionsProcessRaw, LongInputs) {
    // Many appends to one option and many distinct names: both stay fast.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "+a=x ";
    for (int i = 0; i < 100000; ++i) text += "-n" + std::to_string(i) + "=" + std::to_string(i) + " ";
    Vok::Options o;
    o.ProcessRaw(text.c_str());
    EXPECT_EQ(o.Count(), 100001);
    std::string expected;
    for (int i = 0; i < 200000; ++i) expected += i ? ",x" : "x";
    EXPECT_EQ(Value(o, "A"), expected);
    int v = 0;
    EXPECT_TRUE(o.Get("N99999", v, -1));
    EXPECT_EQ(v, 99999);
}

// ---- Lookups ----

TEST(OptionsGet, PresenceAndTextIgnoreCase) {
    // Get with only a name reports presence, ignores case, and is false for a null name.
    Vok::Options o;
    o.ProcessRaw("-MyOption=Some Value -Empty");
    EXPECT_TRUE(o.Get("myoption"));
    EXPECT_TRUE(o.Get("MYOPTION"));
    EXPECT_FALSE(o.Get("Missing"));
    EXPECT_FALSE(o.Get(nullptr));
    EXPECT_EQ(Value(o, "MyOption"), "Some Value");
    // Absent: the caller's value stays.
    EXPECT_EQ(Value(o, "Missing"), "<absent>");
    // Present and empty: the value becomes empty.
    EXPECT_EQ(Value(o, "empty"), "");
}

// Integer reading takes the leading number and skips leading blanks: "12abc" gives 12 and " 5"
// gives 5. Text with no number gives 0, and out-of-range values clamp to INT_MAX or INT_MIN. When
// the name is absent the default is written and Get returns false, unlike the String form, which
// leaves the caller's value as it was.
TEST(OptionsGet, Numbers) {
    Vok::Options o;
    o.ProcessRaw("-Num=42 -Neg=-7 -Empty -Text=abc -Mixed=12abc -Big=99999999999 -Small=-99999999999 -Blank=' 5'");
    struct Case {
        const char *name;
        int value;
        bool found;
    } cases[] = {
        {"Num", 42, true},           {"neg", -7, true},
        {"Empty", 0, true},          {"Text", 0, true},
        {"Mixed", 12, true},         {"Big", INT_MAX, true},
        {"Small", INT_MIN, true},    {"Blank", 5, true},
        {"Missing", -1234, false},
    };
    for (const Case &c : cases) {
        // 777 is never an expected result, so every check proves the value was written.
        int v = 777;
        EXPECT_EQ(o.Get(c.name, v, -1234), c.found) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
}

// GetBool returns true when the name is present. An empty value gives the opposite of the default.
// A value starting with "-" or equal to false/off in any case gives false; one starting with "+"
// or equal to true/on gives true. Any other word, "offish" included, gives the opposite of the
// default.
TEST(OptionsGetBool, Table) {
    struct Case {
        const char *raw;
        bool withFalse; // value with default false
        bool withTrue;  // value with default true
    } cases[] = {
        {"-HideWindow", true, false},        // empty value: !def
        {"-HideWindow=", true, false},
        {"HideWindow-", false, false},       // "-" prefix of the value
        {"HideWindow+", true, true},
        {"-HideWindow=false", false, false},
        {"-HideWindow=FALSE", false, false},
        {"-HideWindow=Off", false, false},
        {"-HideWindow=-x", false, false},
        {"-HideWindow=true", true, true},
        {"-HideWindow=ON", true, true},
        {"-HideWindow=+1", true, true},
        {"-HideWindow=yes", true, false},    // other words: !def
        {"-HideWindow=1", true, false},
        {"-HideWindow=offish", true, false},
    };
    for (const Case &c : cases) {
        Vok::Options o;
        o.ProcessRaw(c.raw);
        bool v = false;
        EXPECT_TRUE(o.GetBool("HideWindow", false, v)) << c.raw;
        EXPECT_EQ(v, c.withFalse) << c.raw;
        // Resetting to false before the call with default true makes a true result proof of a
        // write.
        v = false;
        EXPECT_TRUE(o.GetBool("hidewindow", true, v)) << c.raw;
        EXPECT_EQ(v, c.withTrue) << c.raw;
    }
    // When the name is absent, GetBool returns false and writes the default.
    Vok::Options o;
    bool v = false;
    EXPECT_FALSE(o.GetBool("HideWindow", true, v));
    EXPECT_TRUE(v);
    EXPECT_FALSE(o.GetBool("HideWindow", false, v));
    EXPECT_FALSE(v);
}

// ---- Lists ----

std::vector<std::string> Items(Vok::Options &o, const char *name) {
    std::vector<std::string> out;
    Vok::String item;
    // The guard stops at 100 items, so a GetNext that never returns false cannot hang the test.
    for (int guard = 0; guard < 100 && o.GetNext(name, item); ++guard) out.push_back(Str(item));
    return out;
}

// Items are trimmed of blanks, and runs of separators give no empty items. An empty first item
// ends the list at once. A trailing separator adds nothing. With no separators, the whole value is
// one item. SetSeparators finds the option without regard to case.
TEST(OptionsGetNext, TextItems) {
    struct Case {
        const char *raw;
        const char *separators;
        std::vector<std::string> items;
    } cases[] = {
        {"-List=a, b ,c", ",", {"a", "b", "c"}},
        {"-List=\"a b , c d,,, e \"", ",", {"a b", "c d", "e"}},
        {"-List=one;two,three", ",;", {"one", "two", "three"}},
        {"-List=whole value", "", {"whole value"}},
        {"-List=\",a\"", ",", {}},  // the first item is empty
        {"-List", ",", {}},         // empty value
        {"-List=a,", ",", {"a"}},
    };
    for (const auto &c : cases) {
        Vok::Options o;
        o.ProcessRaw(c.raw);
        o.SetSeparators("LIST", c.separators);
        EXPECT_EQ(Items(o, "list"), c.items) << c.raw;
    }
}

// GetNext fails until SetSeparators has set a cursor, and a failing call leaves the item as it
// was. SetSeparators on an absent name creates no record.
TEST(OptionsGetNext, NeedsOptionAndCursor) {
    Vok::Options o;
    o.ProcessRaw("-List=a,b");
    Vok::String item("keep");
    EXPECT_FALSE(o.GetNext("List", item)); // no cursor yet
    EXPECT_FALSE(o.GetNext("Missing", item));
    EXPECT_EQ(Str(item), "keep");
    o.SetSeparators("Missing", ","); // nothing happens
    EXPECT_FALSE(o.Get("Missing"));
    o.SetSeparators("List", ",");
    EXPECT_EQ(Items(o, "List"), (std::vector<std::string>{"a", "b"}));
    // SetSeparators starts the list again.
    o.SetSeparators("List", ",");
    EXPECT_EQ(Items(o, "List"), (std::vector<std::string>{"a", "b"}));
}

// A replaced value drops the cursor, so SetSeparators must be called again before reading the new
// value.
TEST(OptionsGetNext, ReplacedValueClearsCursor) {
    Vok::Options o;
    o.ProcessRaw("-List=a_long_first_item,b");
    o.SetSeparators("List", ",");
    Vok::String item;
    ASSERT_TRUE(o.GetNext("List", item));
    EXPECT_EQ(Str(item), "a_long_first_item");
    o.ProcessRaw("-List=x");
    // The cursor pointed into the old value; it is gone with it.
    EXPECT_FALSE(o.GetNext("List", item));
    o.SetSeparators("List", ",");
    EXPECT_EQ(Items(o, "List"), (std::vector<std::string>{"x"}));
}

// Numeric items skip blanks around the number. "x" still counts as an item and gives 0; the size
// check caps the loop.
TEST(OptionsGetNext, Numbers) {
    Vok::Options o;
    o.ProcessRaw("-Nums=1; 2 ;30;-4;x");
    o.SetSeparators("Nums", ";");
    std::vector<int> got;
    int v = 0;
    while (o.GetNext("Nums", v) && got.size() < 10) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 30, -4, 0}));
}

// ---- Module name ----

TEST(OptionsModuleName, Table) {
    // Takes the part after the last / or \, drops the text from its last dot, then drops a
    // trailing "_7s" (case-sensitive, so "_7S" stays). "/a.b/prog" keeps "prog" because only the
    // last part's dot counts, and "x.tar.gz" loses only ".gz".
    const std::pair<const char *, const char *> cases[] = {
        {"/opt/bin/kelvaro", "kelvaro"},
        {"/opt/bin/kelvaro_7s", "kelvaro"},
        {"/opt/bin/kelvaro_7S", "kelvaro_7S"},
        {"/opt/bin/kelvaro_7s.exe", "kelvaro"},
        {"C:\\Games\\Prog_7s.exe", "Prog"},
        {"/a.b/prog", "prog"},
        {"/a/x.tar.gz", "x.tar"},
        {"_7s", ""},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Vok::Options::ModuleName(c.first), c.second) << c.first;
    EXPECT_EQ(Vok::Options::ModuleName(nullptr), "");
}

// ---- Init: sources and their order ----

TEST(OptionsInit, SourcesInOrder) {
    // Init's order: the "Options" variable, NOptions, then the module's variable, then N and
    // module files in the program folder, then the same in the working folder, then the raw text.
    // "+Seq" records each source's place, and "-Over" shows that the last source setting a name
    // wins.
    ASSERT_FALSE(kProgramFolder.empty());
    const std::string n = "OrderTestN";
    const std::string m = kModule;
    ScopedEnv e0("Options", "+Seq=env -Over=env");
    ScopedEnv e1((n + "Options").c_str(), "+Seq=envN -Over=envN");
    ScopedEnv e2((m + "Options").c_str(), "+Seq=envM -Over=envM");
    ScopedFile f1(kProgramFolder + "/" + n + "Options.txt", "+Seq=progN -Over=progN\r\n");
    ScopedFile f2(kProgramFolder + "/" + m + "Options.txt", "+Seq=progM\r\n-Over=progM\r\n");
    // The working folder is created after f1 and f2, so f3 and f4 land in the temporary folder and
    // are removed before it.
    ScopedWorkingFolder work;
    ScopedFile f3(work.Folder() + "/" + n + "Options.txt", "+Seq=workN -Over=workN");
    ScopedFile f4(work.Folder() + "/" + m + "Options.txt", "+Seq=workM -Over=workM");

    Vok::Options o;
    o.Init(n.c_str(), "+Seq=raw");
    EXPECT_EQ(Value(o, "Seq"), "env,envN,envM,progN,progM,workN,workM,raw");
    EXPECT_EQ(Value(o, "Over"), "workM"); // the raw text did not set it

    Vok::Options o2;
    o2.Init(n.c_str(), "-Over=raw");
    EXPECT_EQ(Value(o2, "Over"), "raw");
}

// When the working folder is the program folder, the file is read once: "a", not "a,a". Init is
// the only call that needs that working folder, so the old one is restored right after it.
TEST(OptionsInit, WorkingFolderSameAsProgramFolderReadOnce) {
    const std::string n = "OnceTestN";
    ScopedFile f(kProgramFolder + "/" + n + "Options.txt", "+Once=a");
    char *cwd = ::getcwd(nullptr, 0);
    std::string old = cwd ? cwd : "/";
    std::free(cwd);
    ASSERT_EQ(::chdir(kProgramFolder.c_str()), 0);
    Vok::Options o;
    o.Init(n.c_str(), nullptr);
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(Value(o, "Once"), "a");
}

// When the given name is the module name, its variable is read once. In the second block the two
// variables differ only in case and are distinct to setenv; only the one built from the given name
// is read.
TEST(OptionsInit, NameEqualToModuleNameUsedOnce) {
    const std::string m = kModule;
    {
        ScopedEnv e((m + "Options").c_str(), "+DupEnv=x");
        Vok::Options o;
        o.Init(kModule, "");
        EXPECT_EQ(Value(o, "DupEnv"), "x");
    }
    {
        // Equal without regard to case: only N + "Options" is used.
        ScopedEnv n("VOKBASE_OPTIONS_TESTOptions", "+DupEnv=y");
        ScopedEnv e((m + "Options").c_str(), "+DupEnv=x");
        Vok::Options o;
        o.Init("VOKBASE_OPTIONS_TEST", "");
        EXPECT_EQ(Value(o, "DupEnv"), "y");
    }
}

// A null or empty name does not read "Options" a second time as name + "Options", which would give
// "1,1" or "1,1,2".
TEST(OptionsInit, EmptyNameDoesNotReadOptionsVariableTwice) {
    ScopedEnv e("Options", "+EnvOnce=1");
    Vok::Options o;
    o.Init(nullptr, nullptr);
    EXPECT_EQ(Value(o, "EnvOnce"), "1");
    Vok::Options o2;
    o2.Init("", "+EnvOnce=2");
    EXPECT_EQ(Value(o2, "EnvOnce"), "1,2");
}

// The FF FE start marks UTF-16, which is converted to UTF-8. A surrogate pair becomes four bytes,
// and a lone high surrogate becomes U+FFFD (EF BF BD).
TEST(OptionsInit, Utf16File) {
    const std::string n = "Utf16TestN";
    // "-Greeting="héllo wörld" -Emoji=<U+1F600> -Broken=a<lone high surrogate>b"
    std::u16string text = u"-Greeting=\"h\u00E9llo w\u00F6rld\" -Emoji=\U0001F600 -Broken=a";
    text.push_back(char16_t(0xD800));
    text += u"b\r\n-Last";
    ScopedFile f(kProgramFolder + "/" + n + "Options.txt", Utf16File(text));
    Vok::Options o;
    o.Init(n.c_str(), nullptr);
    EXPECT_EQ(Value(o, "Greeting"), "h\xC3\xA9llo w\xC3\xB6rld");
    EXPECT_EQ(Value(o, "Emoji"), "\xF0\x9F\x98\x80");
    // The literal is split so that 'b' is not read as another hex digit of \xBD.
    EXPECT_EQ(Value(o, "Broken"), "a\xEF\xBF\xBD" "b");
    EXPECT_TRUE(o.Get("Last"));
    // The byte-order unit is not part of the first name.
    ASSERT_NE(o.First(), nullptr);
    EXPECT_EQ(Str(o.First()->name), "greeting");
}

// The empty ScopedFile only makes sure the path is removed afterwards. The "CFIL" start shows the
// file really is packed, and Init expands it. The 400 appends give 400 items and so 399 commas.
TEST(OptionsInit, PackedFileIsExpanded) {
    const std::string n = "PackedTestN";
    const std::string path = kProgramFolder + "/" + n + "Options.txt";
    ScopedFile f(path, "");
    // Written through the file layer in compressed mode: packed on close.
    std::string text = "-Packed=\"yes it is\" ";
    for (int i = 0; i < 400; ++i) text += "+List=item" + std::to_string(i % 10) + " ";
    {
        Vok::File w;
        ASSERT_EQ(int(w.Open(path.c_str(), 258)), 0);
        ASSERT_EQ(w.Write(text.data(), uint32_t(text.size()), 1), text.size());
        ASSERT_EQ(w.Close(), 0);
    }
    std::ifstream raw(path, std::ios::binary);
    char magic[4] = {};
    raw.read(magic, 4);
    ASSERT_EQ(std::string(magic, 4), "CFIL");
    Vok::Options o;
    o.Init(n.c_str(), nullptr);
    EXPECT_EQ(Value(o, "Packed"), "yes it is");
    std::string list = Value(o, "List");
    EXPECT_EQ(list.substr(0, 17), "item0,item1,item2");
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 399);
}

// The explicit length keeps the embedded NUL and the bytes after it in the file. Bytes without a
// UTF-16 start are used as they are, so Latin-1 E9 stays one byte.
TEST(OptionsInit, PlainFileBytesAsTheyAre) {
    const std::string n = "PlainTestN";
    ScopedFile f(kProgramFolder + "/" + n + "Options.txt",
                 std::string("-Path=\"C:\\My Data\" -Latin=\xE9t\xE9\r\n-Cut\0-After", 41));
    Vok::Options o;
    o.Init(n.c_str(), nullptr);
    EXPECT_EQ(Value(o, "Path"), "C:\\My Data");
    EXPECT_EQ(Value(o, "Latin"), "\xE9t\xE9");
    EXPECT_TRUE(o.Get("Cut"));
    EXPECT_FALSE(o.Get("After")); // the text ends at its first NUL
}

// The folder is made before Init and removed after it. The raw text is still processed, and an
// empty name never matches.
TEST(OptionsInit, UnreadableSourcesAreSkipped) {
    const std::string n = "SkipTestN";
    // A folder where the file would be is not read.
    const std::string folder = kProgramFolder + "/" + n + "Options.txt";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Vok::Options o;
    o.Init(n.c_str(), "-Only");
    ::rmdir(folder.c_str());
    EXPECT_TRUE(o.Get("Only"));
    EXPECT_FALSE(o.Get(""));
}

// ---- Text conversion ----

// A name that is there but no regular file (a folder, a FIFO without a
// writer) is skipped without being opened and noted; a missing name is not.
TEST(Options, LoadFileNotesNamesThatAreNoRegularFiles) {
    std::string pattern = Vok::Platform::TempFolder() + "/vokopt_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    const std::string folder = buf.data();
    const std::string fifo = folder + "/fifoOptions.txt";
    const std::string sub = folder + "/folderOptions.txt";
    const std::string plain = folder + "/plainOptions.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // LoadFile reads it.
    std::ofstream(plain) << "-Plain=1\n";

    Vok::Options options;
    options.LoadFile(folder + "/missingOptions.txt");
    // A missing file is not noted; the FIFO and the folder are noted in call order.
    EXPECT_TRUE(options.NotRegularFiles().empty());
    options.LoadFile(fifo); // opening it would wait for a writer for good
    options.LoadFile(sub);
    options.LoadFile(plain);
    EXPECT_EQ(options.NotRegularFiles(), (std::vector<std::string>{fifo, sub}));
    EXPECT_TRUE(options.Get("Plain"));

    ::unlink(plain.c_str());
    ::unlink(fifo.c_str());
    ::rmdir(sub.c_str());
    ::rmdir(folder.c_str());
}

// Each lone surrogate becomes EF BF BD, and U+0000 stays a NUL byte. In le, 41 00 gives 'A', AC 20
// gives U+20AC, and 3D D8 00 DE gives U+1F600; the odd last byte 42 makes no character.
TEST(TextConvert, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xDC00)) + u"x", "\xEF\xBF\xBDx"},
        {u"x" + std::u16string(1, char16_t(0xD800)), "x\xEF\xBF\xBD"},
        {std::u16string(2, char16_t(0xD800)), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0)) + u"a", std::string("\0a", 2)},
    };
    for (const Case &c : cases) EXPECT_EQ(Vok::Utf16ToUtf8(c.in.data(), c.in.size()), c.out);
    const uint8_t le[] = {0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x42};
    EXPECT_EQ(Vok::Utf16LEBytesToUtf8(le, sizeof(le)), "A\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Vok::Utf16ToUtf8(nullptr, 3), "");
}

TEST(TextConvert, Utf8ToUtf16) {
    // Each broken sequence gives U+FFFD. A lead byte followed by an ASCII byte yields FFFD, and
    // the ASCII byte is still decoded.
    const std::u16string r(1, char16_t(0xFFFD));
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        // A broken sequence gives one U+FFFD for the bytes examined.
        {"\xC0\xAF", r + r},          // never a lead byte, then a lone continuation byte
        {"\xE0\x80\xAF", r},          // overlong
        {"\xED\xA0\x80", r},          // encoded surrogate
        {"\xF4\x90\x80\x80", r},      // above U+10FFFF
        {"\xE2\x82", r},              // cut short
        {"\xE2\x82" "A", r + u"A"},
        {"\xC3" "A", r + u"A"},        // a lead byte does not swallow an ASCII byte
        {"\x80", r},
        {"\xFF", r},
    };
    for (const Case &c : cases) EXPECT_EQ(Vok::Utf8ToUtf16(c.in.data(), c.in.size()), c.out) << c.in;
}

// Steps of 97 skip the surrogate range; higher code points are split into a pair. 0x1F600 -
// 0x10000 = 0xF600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
TEST(TextConvert, RoundTrip) {
    std::u16string all;
    for (char32_t c = 1; c < 0x110000; c += 97) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c >= 0x10000) {
            all.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            all.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            all.push_back(char16_t(c));
        }
    }
    std::string utf8 = Vok::Utf16ToUtf8(all.data(), all.size());
    EXPECT_EQ(Vok::Utf8ToUtf16(utf8.data(), utf8.size()), all);
}

} // namespace
