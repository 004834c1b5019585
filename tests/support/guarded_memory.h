// Memory that ends where readable memory ends: the bytes of a block are
// placed right in front of a page the process may neither read nor write,
// so that an access one byte past the block faults at once, in every build
// (not only under AddressSanitizer) and under Wine too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class GuardedBlock {
public:
    // A block of `size` bytes whose last byte is the last one before the
    // guard page; its bytes are set to `fill`.
    explicit GuardedBlock(size_t size, uint8_t fill = 0);
    // A block holding a copy of `bytes`.
    explicit GuardedBlock(const std::vector<uint8_t>& bytes);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    uint8_t* mapping_ = nullptr;
    size_t mappingSize_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
