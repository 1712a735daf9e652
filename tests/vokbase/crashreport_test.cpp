// The crash report: its tables, its formatter and writer, the report written
// for a made-up fault in this process (every line checked), and real faults
// in forked children that must die with their signal after writing
// ERRORLOG.TXT in their own temporary folder.
#include "vokbase/CrashReport.h"
#include "vokbase/Thread.h"
#include "vokbase/platform/Platform.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vok::CrashReport;

// Every complete report ends with this line. The tests compare the report's tail with it and count
// how often it appears, to prove one report was written, whole. sizeof minus one leaves out the
// terminating NUL.
const char kEndLine[] = "\r\n===== [end of ERRORLOG.TXT] =====\r\n";

// Reads the whole file in binary mode, so CRLF pairs stay as they are. A file that cannot be
// opened reads as an empty string, and tests such as WrittenOncePerProcess rely on that.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode writes "\n" as a single byte. An existing file is truncated first.
void WriteTextFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The format attribute makes the compiler check each call's arguments against its format. The C
// library's vsnprintf gives the reference output that CrashReport's formatter must equal; output
// is cut at 1023 characters.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Keeps the text after the last '/'. If the path holds no '/', rfind gives npos, npos + 1 wraps to
// 0, and the whole path is returned.
std::string ExeName() {
    const std::string path = Vok::Platform::ExecutablePath();
    return path.substr(path.rfind('/') + 1);
}

// A fresh folder that is removed with everything in it.
class TempDir {
public:
    // mkdtemp rewrites the X's of the pattern in place. If it fails, path_ stays empty, and each
    // fixture checks that with ASSERT_FALSE before it uses the folder.
    TempDir() {
        char pattern[] = "/tmp/vokcrash.XXXXXX";
        const char *made = ::mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string &Path() const { return path_; }
    std::string File(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets TMPDIR for the scope of a test in this process.
class ScopedTmpDir {
public:
    // The old value is saved before it is overwritten, so the destructor can restore it exactly.
    // The third argument of setenv, 1, replaces any existing value.
    explicit ScopedTmpDir(const std::string &path) {
        const char *old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Tells "TMPDIR was unset" apart from "TMPDIR was set", so the destructor either restores the
    // old value or removes the variable.
    bool had_ = false;
    std::string old_;
};

// Matches text against a shape: 'D' stands for a run of decimal digits, 'H'
// for a run of lower-case hexadecimal digits; every other character stands
// for itself.
bool MatchesShape(const std::string &text, const std::string &shape) {
    // Matching is greedy with no backtracking: a 'D' run eats every digit that follows, and an 'H'
    // run also eats digits. For example, "12/3" matches "D/D": the first D takes "12", '/' matches
    // itself, and the second D takes "3". A shape with a digit right after 'D' can never match.
    // The whole text must be used up.
    size_t t = 0;
    for (const char c : shape) {
        if (c == 'D' || c == 'H') {
            const size_t start = t;
            while (t < text.size() && (std::isdigit(static_cast<unsigned char>(text[t])) ||
                                       (c == 'H' && text[t] >= 'a' && text[t] <= 'f')))
                ++t;
            if (t == start) return false;
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    return t == text.size();
}

// Splits only on CRLF, the report's line ending; a lone '\n' stays inside its line. "a\r\nb" gives
// {"a","b"}, and "a\r\n" gives {"a",""}. A text that ends in CRLF therefore yields a final empty
// string.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t br = text.find("\r\n", start);
        if (br == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, br - start));
        start = br + 2;
    }
}

// ---------------------------------------------------------------- tables

TEST(CrashReportTables, ExceptionNames) {
    // Each known code maps to its name with its article. Zero, codes next to known ones and the
    // all-ones code must all fall back to the unknown name.
    struct Case {
        uint32_t code;
        const char *name;
    } cases[] = {
        {0x40010005u, "a Control-C"},
        {0x40010008u, "a Control-Break"},
        {0x80000002u, "a Datatype Misalignment"},
        {0x80000003u, "a Breakpoint"},
        {0xC0000005u, "an Access Violation"},
        {0xC0000006u, "an In Page Error"},
        {0xC0000017u, "a No Memory"},
        {0xC000001Du, "an Illegal Instruction"},
        {0xC0000025u, "a Noncontinuable Exception"},
        {0xC0000026u, "an Invalid Disposition"},
        {0xC000008Cu, "a Array Bounds Exceeded"},
        {0xC000008Du, "a Float Denormal Operand"},
        {0xC000008Eu, "a Float Divide by Zero"},
        {0xC000008Fu, "a Float Inexact Result"},
        {0xC0000090u, "a Float Invalid Operation"},
        {0xC0000091u, "a Float Overflow"},
        {0xC0000092u, "a Float Stack Check"},
        {0xC0000093u, "a Float Underflow"},
        {0xC0000094u, "an Integer Divide by Zero"},
        {0xC0000095u, "an Integer Overflow"},
        {0xC0000096u, "a Privileged Instruction"},
        {0xC00000FDu, "a Stack Overflow"},
        {0xC0000142u, "a DLL Initialization Failed"},
        {0xE06D7363u, "a Microsoft C++ Exception"},
        {0u, "an Unknown exception type"},
        {0xC0000001u, "an Unknown exception type"},
        {0xC0000004u, "an Unknown exception type"},
        {0xFFFFFFFFu, "an Unknown exception type"},
        {0x40010006u, "an Unknown exception type"},
    };
    // On failure the code is printed in hex, as it appears in the table.
    for (const Case &c : cases) EXPECT_STREQ(CrashReport::ExceptionName(c.code), c.name) << std::hex << c.code;
}

TEST(CrashReportTables, WindowsVersionNames) {
    // Platform 1 with major 4 is chosen by minor and build. Minors below 10 use build bounds: 950
    // gives 95, 951 to 1080 give SP1, 1081 and up give OSR2, and 949 is unknown. Minor 10 uses
    // 1998, 1999 to 2182, and 2183 and up. Minor 90 is ME whatever the build. Platform 2 needs
    // exact major.minor pairs. Platform 3 is CE for any version.
    struct Case {
        uint32_t platform, major, minor, build;
        const char *name;
        int code;
    } cases[] = {
        {1, 4, 0, 950, "Windows 95", 1},
        {1, 4, 3, 950, "Windows 95", 1},
        {1, 4, 0, 951, "Windows 95 SP1", 2},
        {1, 4, 0, 1080, "Windows 95 SP1", 2},
        {1, 4, 0, 1081, "Windows 95 OSR2", 3},
        {1, 4, 9, 1212, "Windows 95 OSR2", 3},
        {1, 4, 0, 949, "unknown Windows version", 0},
        {1, 4, 10, 1998, "Windows 98", 4},
        {1, 4, 10, 1999, "Windows 98 SP1", 5},
        {1, 4, 10, 2182, "Windows 98 SP1", 5},
        {1, 4, 10, 2183, "Windows 98 SE", 6},
        {1, 4, 10, 2222, "Windows 98 SE", 6},
        {1, 4, 10, 1997, "unknown Windows version", 0},
        {1, 4, 90, 3000, "Windows ME", 7},
        {1, 4, 90, 0, "Windows ME", 7},
        {1, 4, 11, 2222, "unknown Windows version", 0},
        {1, 5, 0, 950, "unknown Windows version", 0},
        {2, 3, 51, 1057, "Windows NT 3.51", 101},
        {2, 3, 50, 807, "unknown Windows version", 0},
        {2, 4, 0, 1381, "Windows NT 4", 102},
        {2, 5, 0, 2195, "Windows 2000", 103},
        {2, 5, 1, 2600, "Windows XP", 104},
        {2, 5, 2, 3790, "Windows 2003 Server", 105},
        {2, 6, 0, 6000, "unknown Windows version", 0},
        {2, 10, 0, 19045, "unknown Windows version", 0},
        {3, 0, 0, 0, "Windows CE", 201},
        {3, 5, 2, 1, "Windows CE", 201},
        {0, 4, 0, 950, "unknown Windows version", 0},
        {4, 5, 1, 2600, "unknown Windows version", 0},
    };
    for (const Case &c : cases) {
        // Starts at -1, so a function that never sets the code fails every case, including the
        // unknown ones that expect 0.
        int code = -1;
        EXPECT_STREQ(Vok::GetWindowsVersionName(c.platform, c.major, c.minor, c.build, &code), c.name)
            << c.platform << " " << c.major << "." << c.minor << "." << c.build;
        EXPECT_EQ(code, c.code) << c.name;
    }
    // The code pointer is optional: the call without it must still return the name.
    EXPECT_STREQ(Vok::GetWindowsVersionName(2, 5, 1, 2600), "Windows XP");
}

TEST(CrashReportTables, ExceptionCodesOfSignals) {
    // A SEGV_MAPERR fault is a stack overflow only when the stack pointer is known (non-zero) and
    // the address lies at most 65536 bytes below it. With sp 0x7ffd0000, sp - 65536 counts as an
    // overflow and sp - 65537 as an access violation. A SIGSEGV sent with SI_USER is never an
    // overflow. SIGFPE with an unknown code falls back to integer divide. Signals that have no
    // mapping give 0.
    struct Case {
        int signal, code;
        uintptr_t address, sp;
        uint32_t expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0x7ffd0000, 0xC0000005u},
        {SIGSEGV, SEGV_ACCERR, 0x401000, 0x7ffd0000, 0xC0000005u},
        {SIGSEGV, SEGV_MAPERR, 0x7ffcfff8, 0x7ffd0000, 0xC00000FDu},    // just below the stack pointer
        {SIGSEGV, SEGV_MAPERR, 0x7ffd0000 - 65536, 0x7ffd0000, 0xC00000FDu},
        {SIGSEGV, SEGV_MAPERR, 0x7ffd0000 - 65537, 0x7ffd0000, 0xC0000005u},
        {SIGSEGV, SI_USER, 0x7ffcfff8, 0x7ffd0000, 0xC0000005u},       // sent, not a fault
        {SIGSEGV, SEGV_MAPERR, 0x7ffcfff8, 0, 0xC0000005u},            // stack pointer not known
        {SIGBUS, BUS_ADRALN, 0, 0, 0x80000002u},
        {SIGBUS, BUS_ADRERR, 0, 0, 0xC0000006u},
        {SIGBUS, BUS_OBJERR, 0, 0, 0xC0000006u},
        {SIGFPE, FPE_INTDIV, 0, 0, 0xC0000094u},
        {SIGFPE, FPE_INTOVF, 0, 0, 0xC0000095u},
        {SIGFPE, FPE_FLTDIV, 0, 0, 0xC000008Eu},
        {SIGFPE, FPE_FLTOVF, 0, 0, 0xC0000091u},
        {SIGFPE, FPE_FLTUND, 0, 0, 0xC0000093u},
        {SIGFPE, FPE_FLTRES, 0, 0, 0xC000008Fu},
        {SIGFPE, FPE_FLTINV, 0, 0, 0xC0000090u},
        {SIGFPE, FPE_FLTSUB, 0, 0, 0xC000008Cu},
        {SIGFPE, SI_USER, 0, 0, 0xC0000094u},
        {SIGILL, ILL_ILLOPC, 0, 0, 0xC000001Du},
        {SIGILL, ILL_ILLOPN, 0, 0, 0xC000001Du},
        {SIGILL, ILL_PRVOPC, 0, 0, 0xC0000096u},
        {SIGILL, ILL_PRVREG, 0, 0, 0xC0000096u},
        {SIGTERM, 0, 0, 0, 0u},
        {SIGABRT, 0, 0, 0, 0u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CrashReport::ExceptionCode(c.signal, c.code, c.address, c.sp), c.expected)
            << c.signal << "/" << c.code << " " << std::hex << c.address;
}

// ---------------------------------------------------------------- formatter

std::string Fmt(const char *format, ...) {
    // FormatV must return the number of characters it stored; the EXPECT checks that against
    // strlen of the result.
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = CrashReport::FormatV(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(size_t(n), std::strlen(buffer));
    return buffer;
}

TEST(CrashReportFormat, IntegersMatchPrintf) {
    // Each format is paired with each value and compared with the C library. This covers widths,
    // left alignment, zero padding, hex case and the extremes, where INT_MIN has no positive
    // counterpart.
    const int ints[] = {0, 1, -1, 7, 42, -42, 255, 65535, 123456789, INT_MAX, INT_MIN};
    const char *intFormats[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%-10d|", "%u", "%x", "%X",
                                "%08x", "%02x", "%04x", "%1d", "%-1d|", "%010d"};
    for (const char *f : intFormats)
        for (int v : ints) EXPECT_EQ(Fmt(f, v), Printf(f, v)) << f << " " << v;

    // The l and ll lengths must pull 64-bit arguments from the va_list. If they did not, the
    // arguments that follow would be misread.
    const long longs[] = {0, -1, LONG_MAX, LONG_MIN, 0x1122334455667788L};
    const char *longFormats[] = {"%ld", "%lu", "%lx", "%016lx", "%-20ld|", "%020ld"};
    for (const char *f : longFormats)
        for (long v : longs) EXPECT_EQ(Fmt(f, v), Printf(f, v)) << f << " " << v;

    const long long lls[] = {0, LLONG_MIN, LLONG_MAX, -5};
    for (long long v : lls) {
        EXPECT_EQ(Fmt("%lld", v), Printf("%lld", v));
        EXPECT_EQ(Fmt("%llu", static_cast<unsigned long long>(v)), Printf("%llu", static_cast<unsigned long long>(v)));
        EXPECT_EQ(Fmt("%llx", static_cast<unsigned long long>(v)), Printf("%llx", static_cast<unsigned long long>(v)));
    }
    EXPECT_EQ(Fmt("%zu", size_t(12345)), "12345");
    // h and hh cut the promoted value to short and char.
    EXPECT_EQ(Fmt("%hd", 70000), Printf("%d", int(short(70000))));
    // The value is promoted to int and then cut to unsigned char: 300 - 256 = 44. For %hhd, 200
    // read as a signed char is 200 - 256 = -56. For %hx, 0x12345 cut to 16 bits is 0x2345.
    EXPECT_EQ(Fmt("%hhu", 300), "44");
    EXPECT_EQ(Fmt("%hhd", 200), "-56");
    EXPECT_EQ(Fmt("%hx", 0x12345), "2345");
}

TEST(CrashReportFormat, TextCharactersAndSpecials) {
    EXPECT_EQ(Fmt("%s", "text"), "text");
    EXPECT_EQ(Fmt("%hs", "narrow"), "narrow");
    EXPECT_EQ(Fmt("[%10s]", "ab"), "[        ab]");
    EXPECT_EQ(Fmt("[%-10s]", "ab"), "[ab        ]");
    EXPECT_EQ(Fmt("[%.3s]", "abcdef"), "[abc]");
    EXPECT_EQ(Fmt("[%17s]", ""), "[                 ]");
    // A null string argument prints "(null)" instead of being read.
    EXPECT_EQ(Fmt("%s", static_cast<const char *>(nullptr)), "(null)");
    EXPECT_EQ(Fmt("%c%c%c", 'a', 'b', 'c'), "abc");
    EXPECT_EQ(Fmt("100%%"), "100%");
    // %p prints 0x and the hex digits with no zero padding.
    EXPECT_EQ(Fmt("%p", reinterpret_cast<void *>(0x1234)), "0x1234");
    // An unknown conversion is copied as text, and so is a '%' or a half-read flag sequence at the
    // end of the format.
    EXPECT_EQ(Fmt("%q"), "%q");         // unknown conversion stays text
    EXPECT_EQ(Fmt("ends with %"), "ends with %");
    EXPECT_EQ(Fmt("ends with %-0"), "ends with %-0");
    // The report's first two lines, with %08x, %04x and %016lx filling the code, the segment and
    // the address.
    EXPECT_EQ(Fmt("%s caused %s (0x%08x) \r\nin module %s at %04x:%016lx.", "prog", "an Access Violation",
                  0xC0000005u, "Unknown", 0x33u, 0x401000UL),
              "prog caused an Access Violation (0xc0000005) \r\nin module Unknown at 0033:0000000000401000.");
}

TEST(CrashReportFormat, OutputIsCutToTheBuffer) {
    // Unlike snprintf, Format returns the count actually stored, not the length it would have
    // needed. A 6-byte buffer holds 5 characters plus the NUL, so "hello world" gives "hello" and
    // 5.
    char buffer[6];
    EXPECT_EQ(CrashReport::Format(buffer, sizeof(buffer), "%s", "hello world"), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(CrashReport::Format(buffer, sizeof(buffer), "%d", -123456789), 5);
    EXPECT_STREQ(buffer, "-1234");
    // A size of 1 leaves room only for the terminating NUL. A null buffer writes nothing and
    // returns 0.
    EXPECT_EQ(CrashReport::Format(buffer, 1, "abc"), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(CrashReport::Format(nullptr, 10, "abc"), 0);
    // A huge width is bounded and cut, never overflowing.
    char big[64];
    // The width is clamped, and the padded output is cut to 63 characters plus the NUL.
    EXPECT_EQ(CrashReport::Format(big, sizeof(big), "%999999d", 1), 63);
}

// ---------------------------------------------------------------- writer

TEST(CrashReportWriter, FlushesPendingTextPastTheThreshold) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = dir.File("out.txt");
    // The writer is given a raw descriptor; size() reads the file's length through fstat on the
    // same descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto size = [&] {
        struct stat st;
        ::fstat(fd, &st);
        return size_t(st.st_size);
    };
    // Begin hands the writer an open descriptor; Add queues formatted text and Finish writes what
    // is still queued.
    auto writer = std::make_unique<CrashReport::ReportWriter>();
    writer->Begin(fd);

    // Queuing, traced: 7168 'a' are queued. Adding "b" finds 7168 pending, which is not above the
    // threshold, so it is queued too, making 7169. Adding "c" finds 7169 pending, so those 7169
    // bytes are written first and only "c" stays queued.
    const std::string a(7168, 'a');
    writer->Add("%s", a.c_str());
    EXPECT_EQ(writer->Pending(), 7168u);
    writer->Add("%s", "b"); // 7168 pending is not more than the threshold
    EXPECT_EQ(size(), 0u);
    EXPECT_EQ(writer->Pending(), 7169u);
    writer->Add("%s", "c"); // now it is: written before the piece is added
    EXPECT_EQ(size(), 7169u);
    EXPECT_EQ(writer->Pending(), 1u);

    std::string expected = a + "bc";
    // 3000 lines of 11 bytes each (33000 bytes) force several more flushes. The expected text is
    // built next to them to check order across flush boundaries.
    for (int i = 0; i < 3000; ++i) {
        writer->Add("line %04d\r\n", i);
        expected += Printf("line %04d\r\n", i);
    }
    // Finish writes the remaining text; Pending() then reports 0.
    writer->Finish();
    EXPECT_EQ(writer->Pending(), 0u);
    ::close(fd);
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(CrashReportWriter, OverlongPieceIsCut) {
    TempDir dir;
    const std::string path = dir.File("out.txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto writer = std::make_unique<CrashReport::ReportWriter>();
    writer->Begin(fd);
    // A single piece longer than the buffer is cut to kBufferSize - 1 characters when it is
    // formatted. The pieces that follow are still appended after it.
    const std::string huge(40000, 'x');
    writer->Add("%s", huge.c_str());
    EXPECT_EQ(writer->Pending(), CrashReport::ReportWriter::kBufferSize - 1);
    writer->Add("%s", "end");
    writer->Finish();
    ::close(fd);
    EXPECT_EQ(ReadFile(path), std::string(CrashReport::ReportWriter::kBufferSize - 1, 'x') + "end");
}

// ---------------------------------------------------------------- report for a made-up fault

// Three pages: two readable, the third not accessible, so the readable
// mapping ends at a known address.
class GuardedPages {
public:
    // Maps readablePages + 1 private anonymous pages as read-write, then sets the last one to
    // PROT_NONE. Any read past End() then faults. If mmap fails, base_ stays null and the
    // destructor skips munmap.
    explicit GuardedPages(size_t readablePages) : pages_(readablePages + 1) {
        page_ = size_t(::sysconf(_SC_PAGESIZE));
        void *p = ::mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
        if (base_) ::mprotect(base_ + readablePages * page_, page_, PROT_NONE);
    }
    ~GuardedPages() {
        if (base_) ::munmap(base_, pages_ * page_);
    }
    unsigned char *Base() const { return base_; }
    // The first byte of the PROT_NONE page, just past the readable ones.
    unsigned char *End() const { return base_ + (pages_ - 1) * page_; } // first inaccessible byte

private:
    size_t pages_;
    // Always replaced in the constructor by sysconf(_SC_PAGESIZE).
    size_t page_ = 4096;
    unsigned char *base_ = nullptr;
};

class CrashReportWrite : public ::testing::Test {
protected:
    // Resetting before and after each test clears the once-per-process state a previous report
    // left, so each test can write its own report.
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        CrashReport::ResetForTests();
    }
    void TearDown() override { CrashReport::ResetForTests(); }

    // Writes the report for a fault with the given stack pointer and
    // instruction address; returns the report text.
    std::string WriteFor(uintptr_t sp, uintptr_t ip, std::string *errors = nullptr) {
        // A zeroed context with a distinct value in each general register, so every field of the
        // report's Context section can be checked by value. The gregs indices are the x86-64 ones.
        ucontext_t uc;
        std::memset(&uc, 0, sizeof(uc));
        greg_t *g = uc.uc_mcontext.gregs;
        g[REG_RDI] = greg_t(0x1122334455667788LL);
        g[REG_RSI] = 2, g[REG_RAX] = 3, g[REG_RBX] = 4, g[REG_RCX] = 5, g[REG_RDX] = 6;
        g[REG_RBP] = 7, g[REG_R8] = 8, g[REG_R9] = 9, g[REG_R10] = 10, g[REG_R11] = 11;
        g[REG_R12] = 12, g[REG_R13] = 13, g[REG_R14] = 14, g[REG_R15] = 0x0F0F;
        g[REG_RIP] = greg_t(ip);
        g[REG_RSP] = greg_t(sp);
        g[REG_EFL] = 0x10246;
        // The low 16 bits carry CS (0x33) and bits 48 to 63 carry SS (0x2b); the report shows them
        // as SegCs and SegSs.
        g[REG_CSGSFS] = greg_t(0x33 | (0x2bULL << 48));
        g[REG_TRAPNO] = 14;
        g[REG_ERR] = 6; // user-mode write to a page that is not present
        siginfo_t info;
        std::memset(&info, 0, sizeof(info));
        info.si_signo = SIGSEGV;
        info.si_code = SEGV_MAPERR;
        // With this error code, the address 0x10 yields the report line "Write to location
        // 0000000000000010 caused an access violation."
        info.si_addr = reinterpret_cast<void *>(0x10);

        // TMPDIR points at the test's folder only while Write runs, so the report lands in dir_ as
        // ERRORLOG.TXT.
        ScopedTmpDir tmp(dir_.Path());
        testing::internal::CaptureStderr();
        // Write returns 0 here even when it cannot create the file, as the tests that expect an
        // error message show.
        EXPECT_EQ(CrashReport::Write(SIGSEGV, &info, &uc), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (errors) *errors = err;
        return ReadFile(Report());
    }

    std::string Report() const { return dir_.File("ERRORLOG.TXT"); }

    TempDir dir_;
};

TEST_F(CrashReportWrite, EveryLineOfTheReport) {
    // The code bytes 0 to 15 sit at the instruction address. The ten stack words end exactly at
    // the guard page, so the report must stop reading there and not fault.
    GuardedPages pages(2);
    ASSERT_NE(pages.Base(), nullptr);
    unsigned char *code = pages.Base();
    for (int i = 0; i < 16; ++i) code[i] = static_cast<unsigned char>(i);
    // Ten stack words up to the end of the readable pages.
    uint64_t *stack = reinterpret_cast<uint64_t *>(pages.End()) - 10;
    // Byte by byte, each word is 41 42 ... 48 in memory, plus i in its first byte. The character
    // column therefore shows "ABCDEFGH", "BBCDEFGH", and so on.
    for (int i = 0; i < 9; ++i) stack[i] = 0x4847464544434241ull + uint64_t(i);
    // In memory this word is 24 23 22 21 20 1f 00 7f. It prints as "$#\"! " followed by three
    // dots, one for each unprintable byte.
    stack[9] = 0x7f001f2021222324ull;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(stack);
    const uintptr_t ip = reinterpret_cast<uintptr_t>(code);

    std::string errors;
    const std::string report = WriteFor(sp, ip, &errors);
    EXPECT_EQ(errors, "");

    struct stat st;
    ASSERT_EQ(::lstat(Report().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The report must be a regular file with mode 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::vector<std::string> lines = SplitLines(report);
    size_t i = 0;
    // Past the last line, next() returns "<missing>", so a short report fails the comparison
    // instead of indexing out of range.
    auto next = [&]() -> std::string { return i < lines.size() ? lines[i++] : std::string("<missing>"); };

    EXPECT_EQ(next(), ExeName() + " caused an Access Violation (0xc0000005) ");
    // The instruction address lies in anonymous pages, and for those the expected module is
    // "Unknown".
    EXPECT_EQ(next(), Printf("in module Unknown at 0033:%016lx.", static_cast<unsigned long>(ip)));
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Exception handler called in main thread.");
    {
        const std::string line = next();
        EXPECT_TRUE(MatchesShape(line, "Error occurred at D/D/D D:D:D.")) << line;
        // "Error occurred at " is 18 characters, so the first space from index 18 ends the date.
        // What follows must be exactly 10 characters: a space plus "hh:mm:ss.". Each time field
        // therefore has two digits.
        EXPECT_EQ(line.size(), line.find(' ', 18) + 10) << line; // hh:mm:ss. after the date
    }
    EXPECT_EQ(next(), Vok::Platform::ExecutablePath() + ", run by Unknown.");
    struct utsname system;
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(next(), Printf("Operating system:  %s (%s).", system.sysname, system.release));
    {
        const std::string line = next();
        EXPECT_TRUE(MatchesShape(line, "D processor(s), type 8664.")) << line;
        // atoi reads the leading processor count.
        EXPECT_GE(std::atoi(line.c_str()), 1);
    }
    {
        const std::string line = next();
        EXPECT_TRUE(MatchesShape(line, "D% memory in use.")) << line;
        EXPECT_LE(std::atoi(line.c_str()), 100);
    }
    for (const char *what : {"physical memory", "physical memory free", "paging file", "paging file free"})
        EXPECT_TRUE(MatchesShape(next(), std::string("D MBytes ") + what + ".")) << what;
    // The expected total is a constant, not a measured value.
    EXPECT_EQ(next(), "134217728 MBytes user address space.");
    EXPECT_TRUE(MatchesShape(next(), "D MBytes user address space free."));
    EXPECT_EQ(next(), "Write to location 0000000000000010 caused an access violation.");
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Context:");
    // Three registers per row, with labels padded to fixed widths; RIP and RSP show ip and sp, and
    // the last row has only two registers.
    EXPECT_EQ(next(), "RDI:    0x1122334455667788  RSI: 0x0000000000000002  RAX:   0x0000000000000003");
    EXPECT_EQ(next(), "RBX:    0x0000000000000004  RCX: 0x0000000000000005  RDX:   0x0000000000000006");
    EXPECT_EQ(next(), Printf("RIP:    0x%016lx  RBP: 0x0000000000000007  SegCs: 0x00000033",
                             static_cast<unsigned long>(ip)));
    EXPECT_EQ(next(), Printf("EFlags: 0x00010246  RSP: 0x%016lx  SegSs: 0x0000002b", static_cast<unsigned long>(sp)));
    EXPECT_EQ(next(), "R8:     0x0000000000000008  R9:  0x0000000000000009  R10:   0x000000000000000a");
    EXPECT_EQ(next(), "R11:    0x000000000000000b  R12: 0x000000000000000c  R13:   0x000000000000000d");
    EXPECT_EQ(next(), "R14:    0x000000000000000e  R15: 0x0000000000000f0f");
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Bytes at CS:RIP:");
    // Sixteen bytes, each followed by a space, including a trailing one.
    EXPECT_EQ(next(), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Stack:");
    // Builds the expected stack line for `count` words starting at word `first`. An absent word is
    // filled with 17 spaces, so the character column starts at the same place on every line.
    auto words = [&](int first, int count) {
        std::string s = Printf("0x%016lx: ", static_cast<unsigned long>(sp + uintptr_t(first) * 8));
        for (int k = 0; k < 4; ++k)
            s += k < count ? Printf("%016llx ", static_cast<unsigned long long>(stack[first + k])) : std::string(17, ' ');
        return s;
    };
    EXPECT_EQ(next(), words(0, 4) + "ABCDEFGHBBCDEFGHCBCDEFGHDBCDEFGH");
    EXPECT_EQ(next(), words(4, 4) + "EBCDEFGHFBCDEFGHGBCDEFGHHBCDEFGH");
    // Only two words remain before the guard page, so the line has two blank columns and 16
    // characters of text.
    EXPECT_EQ(next(), words(8, 2) + "IBCDEFGH$#\"! ...");
    EXPECT_EQ(next(), "");

    // The modules: this program first, as an ELF image with its file's data.
    EXPECT_EQ(next(), "Module 1");
    const std::string exe = Vok::Platform::ExecutablePath();
    EXPECT_EQ(next(), exe);
    {
        const std::string line = next();
        EXPECT_TRUE(MatchesShape(line, "Image Base: 0xH  Image Size: 0xH")) << line;
        // "Image Base: 0x" is 14 characters, and 16 hex digits bring the size label to index 30.
        // The line must end with at least 8 hex digits after the 16-character size label (30 + 16
        // = 46).
        EXPECT_EQ(line.find("  Image Size: 0x"), 30u) << line; // 16 digits of base
        EXPECT_GE(line.size(), 46u + 8u) << line;
    }
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    struct tm utc;
    const time_t mtime = st.st_mtime;
    ::gmtime_r(&mtime, &utc); // the handler was not installed: no zone offset noted
    // The file size is left-aligned in 10 columns. Month, day and year are unpadded, while the
    // time fields have two digits.
    EXPECT_EQ(next(), Printf("File Size:  %-10lld  File Time:  %d/%d/%d %02d:%02d:%02d", static_cast<long long>(st.st_size),
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec));
    EXPECT_EQ(next(), "Version Information:");
    EXPECT_EQ(next(), "   Company:    Unknown");
    EXPECT_EQ(next(), "   Product:    Unknown");
    EXPECT_EQ(next(), "   FileDesc:   Unknown");
    EXPECT_EQ(next(), "   FileVer:    Unknown");
    EXPECT_EQ(next(), "   ProdVer:    Unknown");
    EXPECT_EQ(next(), "");
    EXPECT_EQ(next(), "Module 2");

    // The report must end with the end line.
    ASSERT_GE(report.size(), sizeof(kEndLine) - 1);
    EXPECT_EQ(report.substr(report.size() - (sizeof(kEndLine) - 1)), kEndLine);
    // The module numbers run from 1 without gaps, each module once.
    int expectedNumber = 1;
    std::vector<std::string> paths;
    // Each match begins "\r\nModule ", which is 9 characters. The number runs to the next CRLF and
    // the module's path fills the line after it.
    for (size_t at = report.find("\r\nModule "); at != std::string::npos; at = report.find("\r\nModule ", at + 1)) {
        const size_t numberEnd = report.find("\r\n", at + 9);
        ASSERT_NE(numberEnd, std::string::npos);
        EXPECT_EQ(report.substr(at + 9, numberEnd - at - 9), std::to_string(expectedNumber++));
        const size_t pathEnd = report.find("\r\n", numberEnd + 2);
        ASSERT_NE(pathEnd, std::string::npos);
        paths.push_back(report.substr(numberEnd + 2, pathEnd - numberEnd - 2));
    }
    // At least the program and one more module. Each path is absolute and listed once.
    EXPECT_GE(paths.size(), 2u);
    for (size_t a = 0; a < paths.size(); ++a) {
        EXPECT_EQ(paths[a][0], '/') << paths[a];
        for (size_t b = a + 1; b < paths.size(); ++b) EXPECT_NE(paths[a], paths[b]);
    }
}

TEST_F(CrashReportWrite, UnreadableBytesAndStack) {
    GuardedPages pages(1);
    ASSERT_NE(pages.Base(), nullptr);
    unsigned char *code = pages.End() - 8;
    for (int i = 0; i < 8; ++i) code[i] = static_cast<unsigned char>(0xA0 + i);
    // Instruction address 8 bytes before the inaccessible page; no stack.
    const std::string report = WriteFor(0, reinterpret_cast<uintptr_t>(code));
    EXPECT_NE(report.find("\r\nBytes at CS:RIP:\r\na0 a1 a2 a3 a4 a5 a6 a7 ?? ?? ?? ?? ?? ?? ?? ?? \r\n\r\nStack:\r\n\r\nModule 1\r\n"),
              std::string::npos);

    // A stack pointer in an inaccessible page gives no stack lines either.
    CrashReport::ResetForTests();
    ASSERT_EQ(::unlink(Report().c_str()), 0);
    const std::string second = WriteFor(reinterpret_cast<uintptr_t>(pages.End()), 0);
    EXPECT_NE(second.find("\r\n?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? \r\n\r\nStack:\r\n\r\nModule 1\r\n"),
              std::string::npos);
}

TEST_F(CrashReportWrite, LongReportReachesTheFileWholeAndInOrder) {
    // 40 KB of readable stack: the stack section stops at 3072 words.
    GuardedPages pages(10);
    ASSERT_NE(pages.Base(), nullptr);
    uint64_t *stack = reinterpret_cast<uint64_t *>(pages.Base());
    for (size_t w = 0; w < 5120; ++w) stack[w] = 0x1000000000ull + w;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(stack);
    const std::string report = WriteFor(sp, 0);
    // More than eight times the writer's 7168-character threshold, so the report passed through
    // many flushes.
    ASSERT_GT(report.size(), 7168u * 8);

    const size_t begin = report.find("\r\n\r\nStack:\r\n");
    ASSERT_NE(begin, std::string::npos);
    std::vector<std::string> lines = SplitLines(report.substr(begin + 12));
    size_t count = 0;
    for (; count < lines.size() && !lines[count].empty(); ++count) {
        // Line n starts at sp + 32n and holds words 4n to 4n + 3. After them come 32 characters,
        // the text of those 32 bytes.
        std::string expected = Printf("0x%016lx: ", static_cast<unsigned long>(sp + count * 32));
        for (size_t k = 0; k < 4; ++k) expected += Printf("%016llx ", 0x1000000000ull + count * 4 + k);
        ASSERT_EQ(lines[count].substr(0, expected.size()), expected) << "stack line " << count;
        ASSERT_EQ(lines[count].size(), expected.size() + 32);
    }
    EXPECT_EQ(count, 3072u / 4);
    // lines[count] is the blank line that ends the Stack section; Module 1 follows it.
    EXPECT_EQ(lines[count + 1], "Module 1");
    EXPECT_EQ(report.substr(report.size() - (sizeof(kEndLine) - 1)), kEndLine);
    // The first occurrence of the end line is also the last, so the end line appears exactly once.
    EXPECT_EQ(report.find(kEndLine), report.size() - (sizeof(kEndLine) - 1));
}

TEST_F(CrashReportWrite, WrittenOncePerProcess) {
    // After the first report, a second Write without ResetForTests creates no file and prints
    // nothing to the error stream.
    const std::string first = WriteFor(0, 0);
    ASSERT_FALSE(first.empty());
    std::string errors;
    ASSERT_EQ(::unlink(Report().c_str()), 0);
    WriteFor(0, 0, &errors); // no second report, not even an error
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(fs::exists(Report()));
}

TEST_F(CrashReportWrite, ExistingFileIsNotOverwritten) {
    // A file already at the report's path is kept as it is. Write gives up and prints the
    // CRLF-ended message to stderr.
    WriteTextFile(Report(), "stale report\n");
    std::string errors;
    EXPECT_EQ(WriteFor(0, 0, &errors), "stale report\n");
    EXPECT_EQ(errors, "Error creating exception report\r\n");
}

TEST_F(CrashReportWrite, LinkIsNotFollowed) {
    const std::string target = dir_.File("target");
    // A link at the report's path that points to a missing file must not create that file.
    ASSERT_EQ(::symlink(target.c_str(), Report().c_str()), 0);
    std::string errors;
    WriteFor(0, 0, &errors);
    EXPECT_EQ(errors, "Error creating exception report\r\n");
    EXPECT_FALSE(fs::exists(target));

    // The same holds when the link's target exists: the target's content stays "keep".
    CrashReport::ResetForTests();
    WriteTextFile(target, "keep");
    WriteFor(0, 0, &errors);
    EXPECT_EQ(errors, "Error creating exception report\r\n");
    EXPECT_EQ(ReadFile(target), "keep");
}

// ---------------------------------------------------------------- real faults

volatile uintptr_t g_zero = 0;
// No int depth is ever greater than INT_MAX, so Recurse's stop test never fires, while the
// volatile read keeps the test in the code.
volatile int g_limit = INT_MAX;

// Left out of address and undefined-behaviour instrumentation, so the load is a plain memory
// access that raises SIGSEGV.
__attribute__((noinline, no_sanitize("address", "undefined"))) int ReadNull() {
    return *reinterpret_cast<volatile int *>(g_zero);
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteNull() {
    *reinterpret_cast<volatile int *>(g_zero) = 1;
}

// Puts some 40 KB of this thread's stack between the fault and the stack's
// end, so the report's stack section is long.
__attribute__((noinline)) int ReadNullDeep() {
    // The barrier reports pad as used, so the compiler must keep the 40 KB on the stack. Adding
    // pad[0] after the call keeps this frame alive below the faulting one.
    char pad[40 * 1024];
    std::memset(pad, 1, sizeof(pad));
    asm volatile("" : : "r"(pad) : "memory"); // the array must really be there
    return ReadNull() + pad[0];
}

__attribute__((noinline)) int Recurse(int depth) {
    // Each frame holds at least 256 bytes. The addition after the call stops it from being turned
    // into a loop, so the stack grows until the thread's stack is used up.
    char pad[256];
    std::memset(pad, depth & 0x7F, sizeof(pad));
    asm volatile("" : : "r"(pad) : "memory");
    if (depth > g_limit) return 0;
    return Recurse(depth + 1) + pad[0];
}

void DivideByZero() {
#if defined(__x86_64__)
    // Divides edx:eax = 1 by ecx = 0 with idivl, which raises SIGFPE. On other architectures the
    // body is empty, so the child returns and ends with exit code 99, which Check reports.
    asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#endif
}

void BusError(const std::string &folder) {
    // The file is created empty and mapped shared, so its first page lies wholly past the file's
    // end. Reading that byte raises SIGBUS.
    const std::string path = folder + "/empty";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The exit codes 97 and 96 mark setup failures, apart from 99, which means the fault never
    // came.
    if (fd < 0) ::_exit(97);
    void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) ::_exit(96);
    (void)*static_cast<volatile char *>(p);
}

struct ChildResult {
    // The defaults stand when fork fails or the child is killed after the timeout: neither exited
    // nor signalled.
    bool exited = false;
    int exitCode = -1;
    bool signalled = false;
    int signal = 0;
};

// Runs body in a forked child with TMPDIR set to folder and the error stream
// in folder/stderr.txt. The child must die; waiting is bounded.
template <typename Body>
ChildResult RunChild(const std::string &folder, Body body) {
    ChildResult result;
    // Flushing before fork keeps buffered output from being written once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        ::setenv("TMPDIR", folder.c_str(), 1);
        const int err = ::open((folder + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child's stderr goes to stderr.txt, where its error messages are checked later.
        if (err >= 0) ::dup2(err, 2);
        body();
        ::_exit(99); // the fault did not end the process
    }
    int status = 0;
    // The parent polls with WNOHANG every 5 ms, for up to 60 seconds. On a waitpid error or a
    // timeout, it kills the child with SIGKILL and reaps it, so no zombie is left behind.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not end in time";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exited = WIFEXITED(status);
    if (result.exited) result.exitCode = WEXITSTATUS(status);
    result.signalled = WIFSIGNALED(status);
    if (result.signalled) result.signal = WTERMSIG(status);
    return result;
}

// Runs a procedure on a guarded thread and waits for it.
void OnGuardedThread(Vok::Thread::Procedure procedure) {
    // The nullptr is passed to the procedure as its argument.
    Vok::Thread thread(procedure, nullptr, true);
    thread.Lock(30000);
}

void CheckReportFrame(const std::string &report) {
    const std::string exe = ExeName();
    // Eight characters cover " caused ", so compare returns 0 only when the report starts with the
    // program's name and that word.
    EXPECT_EQ(report.compare(0, exe.size() + 8, exe + " caused "), 0) << report.substr(0, 200);
    EXPECT_NE(report.find("\r\nException handler called in "), std::string::npos);
    // Here the user is whatever Platform::UserName returns, not the fixed "Unknown" of the
    // in-process report.
    EXPECT_NE(report.find(", run by " + Vok::Platform::UserName() + ".\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nContext:\r\nRDI:    0x"), std::string::npos);
    EXPECT_NE(report.find("\r\nBytes at CS:RIP:\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\n\r\nStack:\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\nModule 1\r\n" + Vok::Platform::ExecutablePath() + "\r\n"), std::string::npos);
    ASSERT_GE(report.size(), sizeof(kEndLine) - 1);
    EXPECT_EQ(report.substr(report.size() - (sizeof(kEndLine) - 1)), kEndLine);
}

struct FaultCase {
    const char *name;
    int signal;
    std::vector<std::string> expected; // texts the report must hold
};

class RealFault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }

    void Check(const ChildResult &r, const FaultCase &c) {
        // The signal must be the one the case expects, and the exit code is printed in case the
        // child exited instead.
        EXPECT_TRUE(r.signalled) << c.name << ": exit code " << r.exitCode;
        EXPECT_EQ(r.signal, c.signal) << c.name;
        const std::string path = dir_.File("ERRORLOG.TXT");
        struct stat st;
        // If no report exists, the child's error output is shown.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name << "\n" << ReadFile(dir_.File("stderr.txt"));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        const std::string report = ReadFile(path);
        CheckReportFrame(report);
        for (const std::string &text : c.expected)
            EXPECT_NE(report.find(text), std::string::npos) << c.name << ": " << text << "\n" << report.substr(0, 1500);
        // Only the text report is written; no dump file appears next to it.
        EXPECT_FALSE(fs::exists(dir_.File("CRASH.DMP")));
    }

    TempDir dir_;
};

TEST_F(RealFault, NullReadOnAGuardedThread) {
    // Without Install, the fault on the guarded thread must still produce a report naming a thread
    // rather than the main thread.
    const ChildResult r = RunChild(dir_.Path(), [] {
        OnGuardedThread(+[](void *) -> unsigned int { return unsigned(ReadNullDeep()); });
    });
    Check(r, {"null read", SIGSEGV,
              {" caused an Access Violation (0xc0000005) \r\nin module " + ExeName() + " at 0033:",
               "\r\nException handler called in thread ",
               "\r\nRead from location 0000000000000000 caused an access violation.\r\n"}});

    // The stack section is long (more than the writer's 7168 characters) and
    // arrives whole and in order.
    const std::string report = ReadFile(dir_.File("ERRORLOG.TXT"));
    EXPECT_GT(report.size(), 7168u * 4);
    const size_t begin = report.find("\r\n\r\nStack:\r\n");
    ASSERT_NE(begin, std::string::npos);
    const std::vector<std::string> lines = SplitLines(report.substr(begin + 12));
    size_t count = 0;
    unsigned long long previous = 0;
    for (; count < lines.size() && !lines[count].empty(); ++count) {
        // 20 characters ("0x", 16 hex digits, ": "), then four 17-character words, then 32
        // characters of text: 120 in all.
        ASSERT_EQ(lines[count].size(), 20u + 4 * 17 + 32) << lines[count];
        ASSERT_TRUE(MatchesShape(lines[count].substr(0, 20 + 4 * 17), "0xH: H H H H ")) << lines[count];
        const unsigned long long address = std::stoull(lines[count].substr(2, 16), nullptr, 16);
        if (count > 0) {
            // Each line is 32 bytes above the one before, so no part of the stack was lost or
            // reordered.
            ASSERT_EQ(address, previous + 32) << "line " << count;
        }
        previous = address;
    }
    // 768 lines of four words: the same 3072-word cap as the in-process test.
    EXPECT_EQ(count, 768u);
    EXPECT_EQ(lines[count + 1], "Module 1");
}

TEST_F(RealFault, NullWriteOnTheMainThread) {
    const ChildResult r = RunChild(dir_.Path(), [] {
        // Install sets up the handler on the main thread before the fault.
        Vok::CrashReport::Install();
        WriteNull();
    });
    Check(r, {"null write", SIGSEGV,
              {" caused an Access Violation (0xc0000005) ", "\r\nException handler called in main thread.\r\n",
               "\r\nWrite to location 0000000000000000 caused an access violation.\r\n"}});
}

// A program started with a marker in its arguments and its environment
// faults on its main thread: the report exists and holds neither marker,
// not in the text and not across the lines of the stack dump.
constexpr char kArgumentMarker[] = "ArgMarkerQ7x2Zk9Vt";
constexpr char kEnvironmentMarker[] = "EnvMarkerW3v8Lp5Rn";

TEST_F(RealFault, ArgumentsAndEnvironmentStayOutOfTheReport) {
    const std::string exe = Vok::Platform::ExecutablePath();
    // The program runs itself again with the flag that CrashReportMarkerChild looks for. Its
    // environment holds only TMPDIR, the marker and any sanitizer settings, so an instrumented
    // build behaves the same in the child.
    std::vector<std::string> args = {exe, "--crash-report-marker-child", kArgumentMarker};
    std::vector<std::string> env = {"TMPDIR=" + dir_.Path(), std::string("CRASH_MARKER=") + kEnvironmentMarker};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char *> argv, envp;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = ::open((dir_.Path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(98);
    }
    int status = 0;
    // This wait has no timeout, unlike RunChild.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << ReadFile(dir_.File("stderr.txt"));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const std::string report = ReadFile(dir_.File("ERRORLOG.TXT"));
    ASSERT_FALSE(report.empty()) << ReadFile(dir_.File("stderr.txt"));
    EXPECT_NE(report.find("\r\nException handler called in main thread.\r\n"), std::string::npos);
    EXPECT_EQ(report.find(kArgumentMarker), std::string::npos);
    EXPECT_EQ(report.find(kEnvironmentMarker), std::string::npos);
    // The characters of the stack dump, joined over its lines.
    const size_t begin = report.find("\r\n\r\nStack:\r\n");
    ASSERT_NE(begin, std::string::npos);
    std::string characters;
    // The character column starts after 20 + 4 * 17 = 88 characters. Lines that end there carry no
    // text, and the blank line after the dump stops the loop.
    for (const std::string &line : SplitLines(report.substr(begin + 12))) {
        if (line.empty()) break;
        if (line.size() > 20 + 4 * 17) characters += line.substr(20 + 4 * 17);
    }
    EXPECT_GT(characters.size(), 0u) << "the stack dump is empty";
    // Joining the lines also catches a marker split across two lines of the dump.
    EXPECT_EQ(characters.find(kArgumentMarker), std::string::npos);
    EXPECT_EQ(characters.find(kEnvironmentMarker), std::string::npos);
}

TEST_F(RealFault, IntegerDivideByZero) {
    const ChildResult r = RunChild(dir_.Path(), [] {
        OnGuardedThread(+[](void *) -> unsigned int {
            DivideByZero();
            return 0;
        });
    });
    Check(r, {"divide", SIGFPE, {" caused an Integer Divide by Zero (0xc0000094) "}});
    // The report names the divide fault and holds no access-violation line.
    EXPECT_EQ(ReadFile(dir_.File("ERRORLOG.TXT")).find("access violation"), std::string::npos);
}

TEST_F(RealFault, IllegalInstruction) {
    const ChildResult r = RunChild(dir_.Path(), [] {
        OnGuardedThread(+[](void *) -> unsigned int { __builtin_trap(); });
    });
    // __builtin_trap emits the two-byte ud2 instruction, so the instruction bytes start with 0f
    // 0b.
    Check(r, {"trap", SIGILL, {" caused an Illegal Instruction (0xc000001d) ", "\r\nBytes at CS:RIP:\r\n0f 0b "}});
}

TEST_F(RealFault, StackOverflowOnAGuardedThread) {
    const ChildResult r = RunChild(dir_.Path(), [] {
        OnGuardedThread(+[](void *) -> unsigned int { return unsigned(Recurse(0)); });
    });
    // The fault address lies just below the stack pointer, so ExceptionCode names a stack overflow
    // rather than an access violation.
    Check(r, {"stack overflow", SIGSEGV, {" caused a Stack Overflow (0xc00000fd) "}});
}

TEST_F(RealFault, BusErrorOnAMappedFileBeyondItsEnd) {
    const std::string folder = dir_.Path();
    const ChildResult r = RunChild(folder, [folder] {
        // The handler is installed on the main thread, where the mapped read then runs.
        Vok::CrashReport::Install();
        BusError(folder);
    });
    Check(r, {"bus error", SIGBUS, {" caused an In Page Error (0xc0000006) "}});
}

TEST_F(RealFault, ExistingReportIsKept) {
    const std::string path = dir_.File("ERRORLOG.TXT");
    WriteTextFile(path, "stale report\n");
    ::chmod(path.c_str(), 0644);
    const ChildResult r = RunChild(dir_.Path(), [] {
        OnGuardedThread(+[](void *) -> unsigned int { return unsigned(ReadNull()); });
    });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(ReadFile(path), "stale report\n");
    // The child dies with its signal and still reports that it could not create the report.
    EXPECT_NE(ReadFile(dir_.File("stderr.txt")).find("Error creating exception report\r\n"), std::string::npos);
}

TEST_F(RealFault, SecondFaultWritesNoSecondReport) {
    // Two threads fault one after the other: one report, the process dies
    // with the signal.
    const ChildResult r = RunChild(dir_.Path(), [] {
        Vok::CrashReport::Install();
        std::thread first([] { ReadNull(); });
        std::thread second([] {
            // The 1 ms sleep lets the first thread fault first.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            WriteNull();
        });
        first.join();
        second.join();
    });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGSEGV);
    const std::string report = ReadFile(dir_.File("ERRORLOG.TXT"));
    CheckReportFrame(report);
    size_t ends = 0;
    // Counts every occurrence of the end line; exactly one report may be in the file.
    for (size_t at = report.find(kEndLine); at != std::string::npos; at = report.find(kEndLine, at + 1)) ++ends;
    EXPECT_EQ(ends, 1u);
    // The second fault neither writes nor tries to create a report.
    EXPECT_EQ(ReadFile(dir_.File("stderr.txt")).find("Error creating exception report"), std::string::npos);
}

} // namespace

// The child of ArgumentsAndEnvironmentStayOutOfTheReport: started anew with
// this argument, it faults on its main thread before the tests' main runs.
__attribute__((constructor)) static void CrashReportMarkerChild(int argc, char **argv, char **) {
    // glibc passes argc and argv to constructors, so the check runs before gtest's main. Any other
    // start of the program returns at once.
    if (argc < 2 || std::strcmp(argv[1], "--crash-report-marker-child") != 0) return;
    Vok::CrashReport::Install();
    // The fault must end the process; _exit(99) marks that it did not.
    WriteNull();
    ::_exit(99);
}
