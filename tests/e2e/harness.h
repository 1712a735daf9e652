#pragma once
// End-to-end test harness: runs the real programs (kelvaro, bexlin, and the
// harness's own fixture program) in a fresh install tree per case and
// compares standard output, standard error and the exit status byte for byte
// with expectations kept as data in case files (tests/e2e/cases/*.cases).
//
// Case file format (also described in tests/e2e/README.md)
// --------------------------------------------------------
// One directive per line. Blank lines are skipped; a word that starts with
// `#` outside quotes begins a comment that runs to the end of the line.
// Trailing blanks and a trailing carriage return are ignored, so exact texts
// are always written as double-quoted strings.
//
//   [case name]                  starts a case; names are unique in a file
//
//   Setup (applies to the next `run` of the case):
//   file PATH TEXT               write the file (PATH relative to the case
//                                folder, parent folders made; it must stay
//                                inside the case folder)
//   file-from PATH FIXTURE       write the file with a fixture file's bytes
//   remove PATH                  delete the file or folder tree at PATH (inside the case folder)
//   fifo PATH                    make a FIFO (named pipe) at PATH
//   peer SCRIPT ARGS...          start `python3 {src}/SCRIPT ARGS...` in the
//                                case folder, in a process group of its own,
//                                and wait until it writes its port number to
//                                {case}/port; {port} is that number. One per
//                                case; its group is killed when the case ends.
//   env NAME=VALUE               add or replace an environment variable
//   cwd PATH                     working folder (default {case})
//   timeout SECONDS              time limit of each run (default 60)
//   filesize BYTES               file-size limit (RLIMIT_FSIZE) of the runs
//   `env`, `cwd`, `timeout` and `filesize` stay in force for later runs of the case;
//   `file`, `file-from`, `remove`, `fifo` and `peer` take effect, in order,
//   just before the next run.
//
//   run PROGRAM ARGS...          run {bin}/PROGRAM with these arguments
//
//   Expectations (apply to the most recent `run`):
//   out TEXT                     expected standard output; several `out` and
//   out-file FIXTURE             `out-file` lines concatenate in order
//   out *                        standard output is not compared
//   err TEXT / err-file / err *  the same for standard error
//   status N                     exit status 0..255 (required for each run)
//   status signal N              the process died of signal N
//   exists PATH / absent PATH    after the run, PATH exists / does not
//   same PATH PATH               after the run, the two files hold the same bytes
//   contains PATH TEXT           the file's bytes contain TEXT
//   holds PATH TEXT              the file's bytes are exactly TEXT
//   Without `out` lines standard output must be empty; the same for `err`.
//
// Words: blank-separated. A double-quoted string takes C escapes: \n \r \t
// \0 \a \b \f \v \\ \" \' \{ and \xNN (exactly two hex digits). Outside
// quotes every byte is literal (a backslash too). `""` is an empty word and
// quoted and unquoted pieces join: `a"b c"` is one word. TEXT is one or more
// quoted strings, joined. FIXTURE is a path relative to tests/e2e/ (the
// fixture is read when the case file loads; its bytes are used as they are).
//
// Placeholders in words and quoted strings: {root} (the case's install
// root), {bin} ({root}/bin), {case} (the case folder), {src} (the source
// tree) and {port} (the port of the case's peer). A `{` followed by lower-case letters and `}` must be one of these;
// write `\{` inside quotes for a literal brace.
//
// A malformed case file fails the whole test program with file:line.
//
// Install tree per case (keep in step with scripts/install-tree.sh, which
// lays out the same tree for ./run.sh):
//   {case}/root/bin/<program>     hard link of the suite's master copy (a copy
//                                 when linking fails; never a symbolic link,
//                                 the programs find their folder through
//                                 /proc/self/exe)
//   {case}/root/bin/data/         copy of install-data/data/
//   {case}/root/bin/ZUDData/      copy of install-data/ZUDData/
//   {case}/tmp/                   TMPDIR of the runs; HOME is {case}
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The values of the placeholders for one case.
struct Places {
    std::string root, bin, caseDir, src;
    std::string port; // empty until the case's peer started
};

// A text with placeholders still in it.
class Text {
public:
    void AddLiteral(const std::string &bytes);
    void AddPlaceholder(const std::string &name);
    void Append(const Text &other);
    bool Empty() const { return pieces_.empty(); }
    // True when a placeholder other than {src} appears (known only at run time).
    bool NeedsCase() const;
    // True when the placeholder `name` appears.
    bool Uses(const std::string &name) const;
    std::string Expand(const Places &places) const;
    // Splits at the first `sep` of the leading literal bytes: `head` gets the
    // bytes before it and `rest` the remainder. False when no literal bytes
    // before the first placeholder hold `sep`.
    bool SplitLiteralPrefix(char sep, std::string &head, Text &rest) const;

private:
    struct Piece {
        bool placeholder;
        std::string value; // bytes, or the placeholder's name
    };
    std::vector<Piece> pieces_;
};

struct FileSetup {
    int line = 0;
    Text path;
    Text content;
    bool remove = false; // `remove PATH`: delete the file or folder tree
    bool fifo = false;   // `fifo PATH`: make a named pipe
    bool exec = false;   // `program PATH "TEXT"`: a new file of mode 0755
    bool peer = false;   // `peer SCRIPT ARGS...`: path is the script
    std::vector<Text> args;
};

struct ExpectedStatus {
    bool signal = false; // died of signal `value`
    int value = 0;
};

struct Expectation {
    bool ignored = false; // `out *`
    bool given = false;   // at least one `out` / `out-file` line
    Text text;
};

struct Check {
    enum Kind { Exists, Absent, Contains, Holds, Same } kind = Exists;
    int line = 0;
    Text path;
    Text text;  // Contains and Holds only
    Text other; // Same only: the second path
};

struct Step {
    int line = 0; // line of the `run`
    std::vector<FileSetup> files;
    std::vector<std::pair<std::string, Text>> env; // in force for this run
    std::optional<Text> cwd;
    int timeoutSeconds = 60;
    int64_t fileSizeLimit = -1; // bytes; -1: the caller's limit
    std::string program;
    std::vector<Text> args;
    Expectation out, err;
    std::optional<ExpectedStatus> status;
    std::vector<Check> checks;
};

struct Case {
    std::string file; // path of the case file
    int line = 0;     // line of the `[name]`
    std::string name;
    std::string testName; // file stem + "_" + name, reduced to [A-Za-z0-9_]
    std::vector<Step> steps;
    std::string loadError; // set only on the stand-in case of a failed load
};

// Parses a case file's text. `label` names the file in messages and in
// Case::file; `fixtureBase` is the folder fixture paths are relative to and
// `src` the value of {src}. Returns false with "label:line: message" in
// `error` on the first fault; `out` then holds nothing from this text.
bool ParseCases(const std::string &text, const std::string &label, const std::string &fixtureBase,
                const std::string &src, std::vector<Case> &out, std::string &error);

// Loads every *.cases file in `folder` (sorted by name). Faults are collected
// in `errors` (one per bad file, plus clashing test names); the cases of
// good files are returned either way.
std::vector<Case> LoadCaseFolder(const std::string &folder, const std::string &fixtureBase,
                                 const std::string &src, std::vector<std::string> &errors);

// Reduces a text to [A-Za-z0-9_] for a test name.
std::string SanitizeName(const std::string &name);

// C-escaped form of bytes: \n \r \t \\ \" and \xNN for other bytes outside
// printable ASCII. Parsing it back inside quotes gives the same bytes.
std::string Escape(const std::string &bytes);

// How a process ended.
struct ProcessEnd {
    enum Kind { Exited, Signaled, TimedOut, NotStarted } kind = NotStarted;
    int value = 0;      // exit status or signal number
    std::string error;  // NotStarted: why
    std::string Describe(int timeoutSeconds) const;
};

struct ProcessResult {
    std::string out, err;
    bool outCut = false, errCut = false; // more than kMaxCapture bytes arrived
    ProcessEnd end;
};

// Output kept per stream; more is read and dropped, and the case fails.
constexpr size_t kMaxCapture = 16u << 20;

// fileSizeLimit (bytes, when not -1) becomes the program's RLIMIT_FSIZE.
// Runs argv[0] (a full path) with exactly `env` as its environment, in
// folder `cwd`, standard input from /dev/null, in a process group of its
// own. Standard output and error are captured separately. After
// `timeoutMs` the whole group is killed and the end is TimedOut.
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &cwd, int64_t timeoutMs, int64_t fileSizeLimit = -1);

struct CaseResult {
    bool passed = false;
    int failedLine = 0;   // line of the step (or case) that failed
    std::string report;   // what differed, for people
    std::string caseDir;
};

// One test-program run: a temporary folder (mkdtemp under $TMPDIR or /tmp)
// with a master copy of each program, and a folder per case below it.
class Suite {
public:
    // `programs`: name -> path of the built binary. `src`: the source tree.
    Suite(const std::map<std::string, std::string> &programs, const std::string &src);
    ~Suite(); // removes the folder unless Keep() was called
    Suite(const Suite &) = delete;
    Suite &operator=(const Suite &) = delete;

    const std::string &Folder() const { return folder_; }
    void Keep() { keep_ = true; }
    // Builds the case's install tree and runs its steps; stops at the first
    // step that fails.
    CaseResult Run(const Case &c);

private:
    std::string BuildTree(const Places &places);
    // Runs one step; returns what went wrong (empty when it passed). A
    // peer started by the step sets places.port.
    std::string RunStep(const Step &step, size_t index, Places &places, int &failedLine);
    // Starts the case's peer and waits for its port; what went wrong.
    std::string StartPeer(const FileSetup &peer, Places &places);
    // Kills the peer's process group and reaps it.
    void StopPeer();

    std::string folder_;
    std::string src_;
    std::string setupError_;
    std::map<std::string, std::string> masters_;      // name -> master copy
    std::map<std::string, std::string> missing_;      // name -> why it is not there
    bool keep_ = false;
    int serial_ = 0;
    int peerPid_ = -1;
    bool peerReaped_ = false; // the peer ended by itself (its group may live on)
};

} // namespace e2e
