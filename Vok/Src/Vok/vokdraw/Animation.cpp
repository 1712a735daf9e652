/*
 * Checks that a named animation file exists and can be read in full, and returns a result code
 * that both Animator::Add and AnimationModifier::CreateInstance act on. ReadAnimationFile reads
 * the file piece by piece into a stack buffer, throws the bytes away and keeps only the length.
 * Add records the name on success, and CreateInstance makes a modifier that holds the length.
 */
#include "vokdraw/Animation.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokstore/ResourceDatabase.h"

namespace Vok {

int ReadAnimationFile(ResourceDatabase *database, const char *name, uint32_t &size) {
    size = 0;
    if (!name || !*name) return Animator::kMissing;
    // With no database, the name itself is used as the path.
    const PString file = database ? database->GetFileName(PString(name)) : PString(name);
    const char *path = file;
    if (!path || !File::Exists(path).Succeeded()) return Animator::kMissing;
    try {
        File in;
        if (in.Open(path, 16).Failed()) return Animator::kUnreadable;
        const int32_t length = in.Size();
        if (length <= 0) return Animator::kUnreadable;
        // The whole file must be readable.
        char buffer[File::kBufferSize];
        int64_t left = length;
        while (left > 0) {
            // Each piece is at most one buffer; a file one and a half buffers long is read as one
            // full piece, then a half piece.
            const uint32_t piece = uint32_t(left < int64_t(sizeof buffer) ? left : int64_t(sizeof buffer));
            if (in.Read(buffer, piece, 1) != piece) return Animator::kUnreadable;
            left -= piece;
        }
        size = uint32_t(length);
        return Animator::kAdded;
    } catch (const Exception &) {
        return Animator::kUnreadable;
    }
}

int Animator::Add(const char *name, int, int) {
    uint32_t size = 0;
    const int result = ReadAnimationFile(database_, name, size);
    if (result == kAdded) animations_.emplace_back(name);
    return result;
}

std::unique_ptr<AnimationModifier> AnimationModifier::CreateInstance(ResourceDatabase *database, const char *name,
                                                                     int type) {
    uint32_t size = 0;
    if (ReadAnimationFile(database, name, size) != Animator::kAdded) return nullptr;
    return std::unique_ptr<AnimationModifier>(new AnimationModifier(name, type, size));
}

} // namespace Vok
