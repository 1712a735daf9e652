// Whole reads and writes on a descriptor: a pipe whose reader is slower
// than its writer, while a signal without restart interrupts the writer
// again and again, still carries every byte in order (short writes and
// EINTR are carried on); positioned reads and writes leave the offset alone.
#include "vokbase/platform/Descriptor.h"

#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 131 + (i >> 11));
    return bytes;
}

TEST(Descriptor, WriteAllCarriesEveryByteThroughInterruptedShortWrites) {
    struct sigaction action{}, old{};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked write returns short or with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::vector<uint8_t> sent = Pattern(4 << 20);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
        ok = Vok::Platform::WriteAll(fds[1], sent.data(), sent.size());
        done = true;
        ::close(fds[1]); // a writer that gives up early ends the reader's loop

    });
    std::vector<uint8_t> received;
    received.reserve(sent.size());
    std::vector<uint8_t> chunk(1000);
    g_interrupts = 0;
    while (received.size() < sent.size()) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ok);
    EXPECT_GT(g_interrupts.load(), 0);
    EXPECT_TRUE(received == sent);
}

TEST(Descriptor, PositionedTransfersLeaveTheOffsetAndStopAtTheEnd) {
    testutil::TempFolder dir;
    const std::string path = dir.File("d.bin");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes = Pattern(10000);
    ASSERT_TRUE(Vok::Platform::WriteAll(fd, bytes.data(), 100));
    ASSERT_TRUE(Vok::Platform::WriteAt(fd, 5000, bytes.data() + 5000, 5000));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100); // the positioned write did not move it
    ASSERT_TRUE(Vok::Platform::WriteAll(fd, bytes.data() + 100, 4900));
    std::vector<uint8_t> back(10000);
    EXPECT_TRUE(Vok::Platform::ReadExact(fd, 0, back.data(), back.size()));
    EXPECT_TRUE(back == bytes);
    // Past the end: a short count, and ReadExact refuses.
    EXPECT_EQ(Vok::Platform::ReadAt(fd, 9990, back.data(), 100), 10);
    EXPECT_FALSE(Vok::Platform::ReadExact(fd, 9990, back.data(), 100));
    EXPECT_EQ(Vok::Platform::ReadAt(fd, 20000, back.data(), 100), 0);
    ::close(fd);
    // A closed descriptor is an error, not a short count.
    EXPECT_EQ(Vok::Platform::ReadAt(fd, 0, back.data(), 1), -1);
    EXPECT_FALSE(Vok::Platform::WriteAll(fd, bytes.data(), 1));
    EXPECT_FALSE(Vok::Platform::WriteAt(fd, 0, bytes.data(), 1));
}

} // namespace

// A FIFO without a writer opens at once and says what it is; a regular
// file opens as a blocking descriptor like any other, a missing one fails.
TEST(Descriptor, OpeningWithoutWaitingDescribesWhatWasOpened) {
    testutil::TempFolder tmp;
    const std::string fifo = tmp.File("pipe");
    const std::string file = tmp.File("file");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { std::FILE *f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    struct stat st {};
    int fd = Vok::Platform::OpenWithoutWaiting(fifo.c_str(), O_RDONLY, st);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::close(fd);
    fd = Vok::Platform::OpenWithoutWaiting(file.c_str(), O_RDONLY, st);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(Vok::Platform::OpenWithoutWaiting(tmp.File("missing").c_str(), O_RDONLY, st), -1);
    EXPECT_EQ(errno, ENOENT);
}
