// A regular input file mapped into memory for reading, so that its rows are
// copied straight from the page cache instead of through read calls and a
// stdio buffer. Where the system has no such mapping here (Windows builds),
// or it fails, nothing is mapped and the caller reads as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the first `size` bytes of an open file; false when it is not
    // mapped.
    bool map(std::FILE* file, uint64_t size);
    bool mapped() const { return bytes_ != nullptr; }
    // Copies n bytes from `offset` on. A file that another program cut
    // short after it was mapped no longer holds them: the copy returns
    // false (the fault is caught) instead of ending the process.
    bool copy(uint8_t* to, uint64_t offset, size_t n) const;

private:
    const uint8_t* bytes_ = nullptr;
    uint64_t size_ = 0;
};
