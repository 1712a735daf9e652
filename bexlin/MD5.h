#pragma once
// MD5: the RFC 1321 message digest of a byte stream, as lower-case hex text.
// The patch converter uses it to tell changed archive members from unchanged
// ones and to check each patch's source and result.
#include "vokbase/PString.h"

#include <cstdint>
#include <cstdio>

class MD5 {
public:
    MD5();
    // Reads the whole stream, closes it and finalizes.
    explicit MD5(FILE *stream);

    // Adds bytes to the message. After finalize: a message on the error
    // stream, nothing else.
    void update(const unsigned char *bytes, uint32_t count);
    // Reads the stream in reads of up to 1024 bytes until a read gives 0,
    // passing each to update, then closes the stream.
    void update(FILE *stream);
    // Appends the padding and the bit count and stores the digest. A second
    // call: a message on the error stream, nothing else.
    void finalize();
    // A new 33-byte text (delete[] it): the digest in lower-case hex. Before
    // finalize: a message on the error stream and an empty text.
    char *hex_digest() const;

    // The raw digest (valid after finalize).
    const unsigned char *raw_digest() const { return digest_; }

private:
    void transform(const unsigned char block[64]);

    uint32_t state_[4];
    uint32_t count_[2]; // message length in bits: low, high
    unsigned char buffer_[64];
    unsigned char digest_[16];
    bool finalized_ = false;
};

// The lower-case hex MD5 of a file on disk; "" when it cannot be opened.
Vok::PString FileMD5(const char *path);
