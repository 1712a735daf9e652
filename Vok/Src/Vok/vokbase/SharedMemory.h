#pragma once
// A named block of memory shared by every process of the same user that
// attaches the same name (POSIX shared memory, mode 0600).
#include <cstddef>
#include <string>

namespace Vok {

class SharedMemory {
public:
    SharedMemory(const char *name, size_t size);
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;
    ~SharedMemory();

    // Maps the named block, creating it zero-filled when it does not exist;
    // true on success.
    bool ProcessAttach();
    // Unmaps the block; the block itself stays for the other processes.
    void ProcessDetach();
    void *Data() const { return data_; }
    size_t Size() const { return size_; }
    // True when this attach created the block.
    bool Created() const { return created_; }

    // Removes the named block from the system (tests and clean-up).
    static bool Remove(const char *name);
    // The POSIX object name used for a block name: "/" followed by the name
    // with its separators replaced, cut (with a hash) to the system's limit.
    static std::string ObjectName(const char *name);

private:
    std::string objectName_;
    size_t size_;
    void *data_ = nullptr;
    bool created_ = false;
};

} // namespace Vok
