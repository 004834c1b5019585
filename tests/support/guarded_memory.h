// Guarded buffers for the codec tests: the bytes end where readable memory
// ends (see guarded_rows.h), so that an access one byte past them faults at
// once, in every build and under Wine too. A block can start as a copy of
// given bytes and hands its bytes back for comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "guarded_rows.h"

class GuardedBlock : public GuardedRowBuffer {
public:
    // `size` bytes set to `fill`.
    explicit GuardedBlock(size_t size, uint8_t fill = 0) : GuardedRowBuffer(size, fill) {}
    // A copy of `bytes`.
    explicit GuardedBlock(const std::vector<uint8_t>& bytes);

    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data(), data() + size()); }
};
