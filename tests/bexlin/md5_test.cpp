// The MD5 digest: the RFC 1321 test suite, blocks fed in pieces, the
// stream reader's reads and the misuse messages.
#include "bexlin/MD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// hex_digest hands back a buffer made with new[], so it is copied into a std::string and then
// freed with delete[].
std::string Hex(MD5 &md5) {
    char *text = md5.hex_digest();
    std::string s = text;
    delete[] text;
    return s;
}

// Feeds the whole buffer in one update, with its length cut to 32 bits, then finalizes. hex_digest
// yields the digest only after finalize; before it, it prints a message and returns an empty
// string, as the misuse test below shows.
std::string DigestOf(const std::string &bytes) {
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>(bytes.data()), uint32_t(bytes.size()));
    md5.finalize();
    return Hex(md5);
}

TEST(MD5, Rfc1321Suite) {
    const struct {
        const char *input;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(DigestOf(c.input), c.digest) << '"' << c.input << '"';
}

// Lengths around the padding edges (55, 56, 63, 64, 65 bytes) fed in pieces
// of every size give the digest of the whole.
TEST(MD5, PiecesGiveTheDigestOfTheWhole) {
    for (size_t length : {55u, 56u, 63u, 64u, 65u, 127u, 128u, 200u}) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) bytes += char('a' + i % 26);
        const std::string whole = DigestOf(bytes);
        // Pieces of 1 to 70 bytes are smaller than, equal to and larger than the 64-byte block.
        // For example, length 65 in pieces of 64 is fed as 64 bytes and then 1.
        for (size_t piece = 1; piece <= 70; ++piece) {
            MD5 md5;
            for (size_t at = 0; at < bytes.size(); at += piece)
                md5.update(reinterpret_cast<const unsigned char *>(bytes.data()) + at,
                           uint32_t(std::min(piece, bytes.size() - at)));
            md5.finalize();
            ASSERT_EQ(Hex(md5), whole) << "length " << length << ", pieces of " << piece;
        }
    }
    // 1,000,000 times "a" (the long test of FIPS 180 style suites).
    EXPECT_EQ(DigestOf(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

// Set only while a test reads its cookie stream, so that CountingRead records the size of each
// read; while null, nothing is recorded.
std::vector<size_t> *g_reads = nullptr;

// Serves zero bytes from the count the cookie points at, lowering it by each amount served. Once
// the count reaches 0, each read returns 0, which the stream takes as end of file.
ssize_t CountingRead(void *cookie, char *buffer, size_t size) {
    auto *left = static_cast<size_t *>(cookie);
    const size_t n = std::min(size, *left);
    std::memset(buffer, 0, n);
    *left -= n;
    if (g_reads) g_reads->push_back(n);
    return ssize_t(n);
}

TEST(MD5, ZeroKilobyteReadAs1024ThenNothing) {
    size_t left = 1024;
    std::vector<size_t> reads;
    g_reads = &reads;
    cookie_io_functions_t io{CountingRead, nullptr, nullptr, nullptr};
    FILE *stream = fopencookie(&left, "r", io);
    ASSERT_NE(stream, nullptr);
    MD5 md5(stream); // reads, closes and finalizes
    g_reads = nullptr;
    EXPECT_EQ(Hex(md5), "0f343b0931126a20f133d67c2b018a3b");
    // The stream must have asked for 1024 bytes at least once and been served them whole. It must
    // also have ended on a read of 0 bytes, the end of file that stops the MD5 reader.
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads.front(), 1024u);
    EXPECT_EQ(reads.back(), 0u);
}

TEST(MD5, FileMD5OfFilesAndMissingFiles) {
    // mkstemp fills in the XXXXXX in place, so path then holds the real name used by FileMD5 and
    // unlink.
    char path[] = "/tmp/md5_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_STREQ(static_cast<const char *>(FileMD5(path)), "900150983cd24fb0d6963f7d28e17f72");
    unlink(path);
    // After the unlink the file is gone, and FileMD5 may answer with either null or an empty
    // string.
    const char *missing = FileMD5(path);
    EXPECT_TRUE(missing == nullptr || *missing == 0);
}

TEST(MD5, MisuseIsReportedAndChangesNothing) {
    {
        MD5 md5;
        testing::internal::CaptureStderr();
        char *early = md5.hex_digest();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");
        EXPECT_STREQ(early, "");
        delete[] early;
    }
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>("abc"), 3);
    md5.finalize();
    testing::internal::CaptureStderr();
    // After finalize, both update and a second finalize only print their messages, and the digest
    // of "abc" stays.
    md5.update(reinterpret_cast<const unsigned char *>("x"), 1);
    md5.finalize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MD5::update:  Can't update a finalized digest!\nMD5::finalize:  Already finalized this digest!\n");
    EXPECT_EQ(Hex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
