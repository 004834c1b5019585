// A regular input file mapped into memory for reading, so that its rows are
// copied straight from the page cache instead of through read calls and a
// stdio buffer. Only a window of the file is mapped at a time and moved as
// the reads move, so the process's resident memory stays bounded whatever
// the file's size. Where the system has no such mapping here (Windows
// builds), or it fails, nothing is mapped and the caller reads as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

class MappedFile {
public:
    // Large enough that a picture of usual size is mapped once for all of a
    // save's channel passes (each mapping costs the setting up and the
    // removal of a page-table entry per page, a quarter of a 24-bit save's
    // time with 8 MiB windows remapped on every pass), small enough that the
    // cached pages it keeps mapped do not grow with the picture.
    static constexpr uint64_t DEFAULT_WINDOW_BYTES = uint64_t{64} << 20;

    // The window spans windowBytes (more when a single copy is longer).
    explicit MappedFile(uint64_t windowBytes = DEFAULT_WINDOW_BYTES) : windowBytesWanted_(windowBytes) {}
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Reads the first `size` bytes of an open file through mappings from
    // now on; false when the file cannot be mapped.
    bool map(std::FILE* file, uint64_t size);
    bool mapped() const { return bytes_ != nullptr; }
    // Copies n bytes from `offset` on, moving the window there first when
    // it does not hold them. A file that another program cut short after
    // it was mapped no longer holds them: the copy returns false (the
    // fault is caught) instead of ending the process.
    bool copy(uint8_t* to, uint64_t offset, size_t n);

private:
    bool mapWindow(uint64_t offset, size_t n);
    void unmapWindow();

    uint64_t windowBytesWanted_;
    int fd_ = -1;
    uint64_t size_ = 0;        // the bytes of the file that may be read
    const uint8_t* bytes_ = nullptr;  // the window's first byte
    uint64_t windowStart_ = 0;
    size_t windowBytes_ = 0;
    std::thread populating_;  // maps the window's pages ahead of the copies
};
