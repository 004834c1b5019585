// Row buffers that end where readable memory ends: the page right after the
// last byte has no access, so a read or write one byte past the buffer
// faults at once, natively and under Wine, not only under AddressSanitizer.
// Tests hand such a buffer to the saver as the host's row buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class GuardedRowBuffer {
public:
    // A buffer of `size` bytes (0 is allowed: then the first byte faults),
    // filled with `fill`.
    explicit GuardedRowBuffer(size_t size, uint8_t fill = 0);
    ~GuardedRowBuffer();
    GuardedRowBuffer(const GuardedRowBuffer&) = delete;
    GuardedRowBuffer& operator=(const GuardedRowBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
