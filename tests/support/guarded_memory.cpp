/*
 * Copies the given bytes into a fresh guarded buffer of equal size.
 */
#include "guarded_memory.h"

#include <cstring>

GuardedBlock::GuardedBlock(const std::vector<uint8_t>& bytes) : GuardedRowBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
}
