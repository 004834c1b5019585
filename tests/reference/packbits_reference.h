// A plain PackBits codec written straight from the packet rules, one byte at
// a time, for checking the module's codec against: the tests and the
// differential fuzz target compare the two byte for byte.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

// Decodes packets from source (n bytes) until target bytes are produced;
// decoded byte i goes to destination[i * stride]. A packet cut short by the
// end of the source ends the row without writing any of its bytes; of a
// packet that carries past target only the bytes before target are written.
// Returns every byte the complete packets stand for (so a good row returns
// exactly target), as a 32-bit value (two's complement on overflow).
// Placing::Clear follows each byte written at a place before the row's last
// with stride - 1 bytes of 0; Placing::Or ORs each byte into its place.
enum class Placing { Keep, Clear, Or };
int32_t packBitsDecode(const uint8_t* source, int32_t n, uint8_t* destination, int32_t stride, int32_t target,
                       Placing placing = Placing::Keep);

// The greedy single-pass encoder: at each position count the following equal
// bytes (at most 126); three or more equal bytes make a run, anything else
// goes to a literal of at most 127 bytes, sent when a run starts, when it is
// full, or at the end of the row.
std::vector<uint8_t> packBitsEncode(const uint8_t* row, int32_t rowBytes);

}  // namespace reference
