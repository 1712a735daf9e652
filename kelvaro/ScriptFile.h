#pragma once
// ScriptFile: one VaduRoveza source file in memory, as plain text (a ".gs"
// file) or in the scrambled form of a ".gse" file, and the conversion
// between the two.
//
// Scrambled buffer: the plain length (uint32 little-endian), then the LZSS
// stream of the plain text at level 9; the whole buffer, length word
// included, XORed with the 32-byte script key (byte i with key byte i mod 32).
//
// ".gse" file: header word, 0, block length N, 0 (uint32 little-endian
// each), then the N bytes of the scrambled buffer. A ".gs" file is the plain
// text with no header.
//
// Every operation reports failure only through its result. Files are reached
// through Vok::File, below the archive mount named by the archive name when
// one is given.
#include "vokbase/File.h"

#include <cstdint>

class ScriptFile {
public:
    // Largest plain text that is loaded or unpacked.
    static constexpr uint32_t kMaxSize = 0x4000000;
    static const uint8_t kKey[32];

    ScriptFile();
    ~ScriptFile();
    ScriptFile(const ScriptFile &) = delete;
    ScriptFile &operator=(const ScriptFile &) = delete;

    void Init();
    // Frees the buffer, empties both paths; data null, flag, header word,
    // length and plain length 0. The archive name stays.
    void Clear();

    // Loads path by its extension: "gs" as plain text, "gse" as a scrambled
    // file. False for any other extension, a missing file or a bad file.
    bool Load(const char *archiveName, const char *path);
    // Saves to path by its extension ("gse" scrambled, "gs" plain); false
    // for any other extension without touching any file.
    bool Save(const char *archiveName, const char *path);

    // Plain buffer to scrambled buffer (true; false only when memory runs
    // out, the buffer then unchanged).
    bool Encrypt();
    // Scrambled buffer to plain buffer; true at once when not scrambled.
    bool Decrypt();
    // XORs the buffer with the key.
    void ApplyKey();

    bool LoadPlain();
    bool LoadEncrypted();
    bool SavePlain();
    bool SaveEncrypted();

    const uint8_t *GetData() const { return data_; }
    uint32_t GetLength() const { return length_; }
    uint32_t GetPlainLength() const { return plainLength_; }
    uint32_t GetHeaderWord() const { return headerWord_; }
    bool IsScrambled() const { return scrambled_ != 0; }
    const Vok::File::Path &GetSourcePath() const { return sourcePath_; }
    const Vok::File::Path &GetTargetPath() const { return targetPath_; }
    const char *GetArchiveName() const { return archiveName_; }

private:
    bool Exists(const Vok::File::Path &path) const;
    // Deletes an existing target; false when it exists and cannot go.
    bool RemoveTarget() const;
    // Writes head and the buffer as the target file with the open mode.
    // On disk through a temporary file beside the target, renamed over it
    // when complete; inside an archive after deleting the old member.
    bool WriteTarget(uint32_t mode, const uint8_t *head, uint32_t headLength);
    // Frees the buffer (null after).
    void FreeData();

    Vok::File::Path sourcePath_;
    Vok::File::Path targetPath_;
    const char *archiveName_ = nullptr; // not owned
    uint8_t *data_ = nullptr;           // Vok::Alloc block, or huge pages (dataHuge_)
    uint8_t scrambled_ = 0;
    bool dataHuge_ = false;
    uint32_t headerWord_ = 0;
    uint32_t length_ = 0;
    uint32_t plainLength_ = 0;
};
