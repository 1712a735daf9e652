// A run of the real kelvaro that searches the web service and fetches the
// list it names, killed at file-changing system calls (strace's fault
// injection, tests/common/kill_kit.h): the next run of the same root must
// leave in the download folder only what the cache index names and the
// index's own files, never an unnamed download, a claims file or a half
// file.
#include "common/kelvaro_tree.h"
#include "common/kill_kit.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The stand-in web service (tests/net/peers/webservice.py) in folder,
// killed with its process group at the end.
class Service {
public:
    explicit Service(const std::string &folder) : folder_(folder) {
        fs::create_directories(folder);
        std::vector<std::string> args = {"/usr/bin/python3", std::string(PEERS_DIR) + "/webservice.py", folder};
        if (::access(args[0].c_str(), X_OK) != 0) args[0] = "python3";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const std::string log = folder + "/peer.log";
            freopen(log.c_str(), "w", stdout);
            freopen(log.c_str(), "a", stderr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    int Port() {
        for (int waited = 0; pid_ > 0 && waited < 20000; waited += 50) {
            const std::string text = killkit::Read(folder_ + "/port");
            if (!text.empty()) return std::stoi(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
};

// What the download folder holds that the index does not account for:
// anything but the index's own files and the files its entries name.
std::vector<std::string> Unaccounted(const std::string &folder) {
    const std::string index = killkit::Read(folder + "/cachefile.txt");
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == "cachefile.txt" || name == "cachefile.failures") continue;
        if (index.find("\"" + name + "\"") != std::string::npos) continue;
        left.push_back(name);
    }
    return left;
}

} // namespace

TEST(KilledDownloads, TheNextRunSettlesTheDownloadFolder) {
    testutil::TempFolder tmp;
    const std::string base = tmp.Path();
    if (!killkit::CanTrace(base + "/probe.txt")) GTEST_SKIP() << "strace cannot trace here";
    Service service(base + "/service");
    const int port = service.Port();
    ASSERT_GT(port, 0);
    const std::string host = "localhost:" + std::to_string(port);
    WriteFile(base + "/service/web/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=",
              "timestamp \"T1\"\r\nfiles\r\n{\r\n  0 \"https://" + host + "/lists/l1.gz\"\r\n}\r\n");
    WriteFile(base + "/service/web/lists/l1", "<kuid:424242:7> FT 1300000000 Test Asset\n");
    // The environment of every run (kill_kit runs with this process's).
    const std::string options = "-WebServiceHost=" + host + " -WebCAFile=" + base + "/service/ca.pem";
    ASSERT_EQ(::setenv("Options", options.c_str(), 1), 0);

    const std::string pristine = base + "/pristine";
    fs::create_directories(pristine);
    // The kill points of one whole run.
    const std::string traced = base + "/traced";
    killkit::CopyRoot(pristine, traced);
    const std::string tracedKelvaro = testutil::LayOutKelvaro(traced + "/bin");
    const std::vector<killkit::Point> points = killkit::PointsOf({tracedKelvaro, "version"}, base + "/trace.txt");
    ASSERT_FALSE(points.empty());
    const std::vector<killkit::Point> chosen = killkit::Sample(points, 8);
    std::printf("%zu of %zu kill points\n", chosen.size(), points.size());

    std::mutex lock;
    std::vector<std::string> failures;
    auto tryPoint = [&](size_t i) {
        const killkit::Point &point = chosen[i];
        const std::string root = base + "/k" + std::to_string(i);
        killkit::CopyRoot(pristine, root);
        const std::string kelvaro = testutil::LayOutKelvaro(root + "/bin");
        std::vector<std::string> killed = killkit::KillPrefix(point);
        killed.insert(killed.end(), {kelvaro, "version"});
        killkit::Spawn(killed, root + ".killed.txt");
        // The next run settles what the killed one left.
        const killkit::Outcome next = killkit::Spawn({kelvaro, "version"}, root + ".next.txt", true);
        std::string problem;
        if (next.status != 0) problem += " the next run failed (" + std::to_string(next.status) + "): " + next.out;
        for (const std::string &name : Unaccounted(root + "/cache/downloads")) problem += " left " + name + ";";
        if (!problem.empty()) {
            std::lock_guard<std::mutex> hold(lock);
            failures.push_back(killkit::Describe(point) + ":" + problem);
        }
    };
    // Four roots at a time.
    for (size_t first = 0; first < chosen.size(); first += 4) {
        std::vector<std::thread> runs;
        for (size_t i = first; i < chosen.size() && i < first + 4; ++i) runs.emplace_back(tryPoint, i);
        for (std::thread &t : runs) t.join();
    }
    ::unsetenv("Options");
    std::string all;
    for (const std::string &f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << chosen.size() << " kill points of " << points.size()
                                  << ":\n" << all;
}
