// The end-to-end harness's own test program. It carries out its arguments in
// order; an argument that is no action is data (shown by `args`).
//   args            print every argument as "[arg]\n"
//   env=NAME        print "NAME=value\n", or "NAME unset\n"
//   cwd             print the working folder and "\n"
//   self            print the program's path from /proc/self/exe and "\n"
//   stdin           read standard input and print "stdin N bytes\n"
//   out=TEXT        write TEXT to standard output
//   err=TEXT        write TEXT to standard error
//   cat=PATH        copy the file to standard output
//   write=PATH:TEXT create (or replace) the file with TEXT
//   flood=N         write N bytes to standard output and N to standard error,
//                   interleaved in 4 KiB pieces
//   sleep=MS        sleep
//   fork-sleep=MS   start a child that keeps both outputs open for MS ms
//   exit=N          end with status N
//   kill=N          send itself signal N
// Any failure prints a line on standard error and ends with status 2.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

namespace {

void WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void Out(const std::string &s) { WriteAll(1, s.data(), s.size()); }
void Err(const std::string &s) { WriteAll(2, s.data(), s.size()); }

[[noreturn]] void Fail(const std::string &why) {
    Err("fixture: " + why + "\n");
    std::exit(2);
}

long Number(const std::string &text) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < 0) Fail("bad number: " + text);
    return v;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Take(const std::string &arg, const char *verb, std::string &value) {
    size_t n = std::strlen(verb);
    if (arg.compare(0, n, verb) != 0 || arg.size() <= n || arg[n] != '=') return false;
    value = arg.substr(n + 1);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        if (arg == "args") {
            for (int k = 1; k < argc; ++k) Out(std::string("[") + argv[k] + "]\n");
        } else if (Take(arg, "env", v)) {
            const char *value = std::getenv(v.c_str());
            Out(value ? v + "=" + value + "\n" : v + " unset\n");
        } else if (arg == "cwd") {
            char buf[PATH_MAX];
            if (!::getcwd(buf, sizeof buf)) Fail("getcwd failed");
            Out(std::string(buf) + "\n");
        } else if (arg == "self") {
            char buf[PATH_MAX];
            ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
            if (n < 0) Fail("readlink failed");
            Out(std::string(buf, static_cast<size_t>(n)) + "\n");
        } else if (arg == "stdin") {
            char buf[4096];
            long total = 0;
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) != 0) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    Fail("cannot read standard input");
                }
                total += n;
            }
            Out("stdin " + std::to_string(total) + " bytes\n");
        } else if (Take(arg, "out", v)) {
            Out(v);
        } else if (Take(arg, "err", v)) {
            Err(v);
        } else if (Take(arg, "cat", v)) {
            int fd = ::open(v.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) Fail("cannot open " + v);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) WriteAll(1, buf, static_cast<size_t>(n));
            ::close(fd);
        } else if (Take(arg, "write", v)) {
            size_t colon = v.find(':');
            if (colon == std::string::npos) Fail("write needs PATH:TEXT");
            std::string path = v.substr(0, colon), text = v.substr(colon + 1);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) Fail("cannot create " + path);
            WriteAll(fd, text.data(), text.size());
            ::close(fd);
        } else if (Take(arg, "flood", v)) {
            long left = Number(v);
            std::string o(4096, 'o'), e(4096, 'e');
            while (left > 0) {
                size_t n = static_cast<size_t>(left < 4096 ? left : 4096);
                WriteAll(1, o.data(), n);
                WriteAll(2, e.data(), n);
                left -= static_cast<long>(n);
            }
        } else if (Take(arg, "sleep", v)) {
            SleepMs(Number(v));
        } else if (Take(arg, "fork-sleep", v)) {
            long ms = Number(v);
            pid_t pid = ::fork();
            if (pid < 0) Fail("fork failed");
            if (pid == 0) {
                SleepMs(ms);
                std::_Exit(0);
            }
        } else if (Take(arg, "exit", v)) {
            std::exit(static_cast<int>(Number(v)));
        } else if (Take(arg, "kill", v)) {
            ::kill(::getpid(), static_cast<int>(Number(v)));
            SleepMs(1000);
            Fail("still alive after kill=" + v);
        }
    }
    return 0;
}
