// PackBits row decoder for run-length PSD image data.
#pragma once

#include <stdint.h>

// Decodes one packed channel row straight into an interleaved row: decoded
// byte i goes to destination[i * stride] (stride 1 or more, the file's
// channel count).
//
// Packets: a header h of 0..127 copies the next h + 1 bytes; 128..255
// repeats the next byte 257 - h times (128 is a run of 129).
//
// Decoding stops once target bytes are produced; a target of 0 or less
// reads nothing. It never reads past sourceLength bytes of source (bytes
// after the packet that completes the row are not looked at) and never
// writes more than target bytes, i.e. nothing beyond
// destination[(target - 1) * stride].
//
// Returns the bytes produced: exactly target for a good row. Anything else
// is a bad row: a last packet that carries past target counts in full (a
// result above target; it wraps negative only for a target within 128 of
// INT32_MAX), and a packed row that ends before target is reached, also
// inside a packet, returns what its complete packets produced (below
// target).
int32_t packBitsDecodeRow(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                          int32_t stride, int32_t target);

// The same decoding and result, for the first channel of an interleaved
// row: every decoded byte written to a place other than the row's last,
// destination[(target - 1) * stride], also writes the stride - 1 bytes
// after it to 0 (so a good row leaves all of destination[0 .. (target - 1)
// * stride] written, 0 between the places). Nothing beyond the last place
// is written either.
int32_t packBitsDecodeRowClearing(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                  int32_t stride, int32_t target);

// The same decoding and result, for a later channel of a row whose places
// hold 0 (the first channel's clearing form wrote them): each decoded byte
// is ORed into its place, destination[i * stride] |= byte, instead of
// replacing it; the bytes between the places and beyond the last place are
// as packBitsDecodeRow leaves them.
int32_t packBitsDecodeRowOr(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                            int32_t target);

// The two ways of doing each, with the same results and the same bytes
// written: byte moves of the C library and a plain loop for the strides,
// and (where the compiler targets SSE2) 16-byte moves with the strides 2, 3
// and 4 spread 16 bytes at a time; other strides (and the OR form at stride
// 1) go the plain way.
// The names without a suffix are the SSE2 ones where they exist. The SSE2
// path of packBitsDecodeRow and of the OR form reads the bytes between a
// row's strided places and writes them back unchanged in the same call; no
// path reads or writes a byte outside destination[0 .. (target - 1) *
// stride].
int32_t packBitsDecodeRowPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                               int32_t stride, int32_t target);
int32_t packBitsDecodeRowClearingPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                       int32_t stride, int32_t target);
int32_t packBitsDecodeRowOrPlain(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                                 int32_t target);
#if defined(__SSE2__)
int32_t packBitsDecodeRowSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                              int32_t stride, int32_t target);
int32_t packBitsDecodeRowClearingSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                                      int32_t stride, int32_t target);
int32_t packBitsDecodeRowOrSse2(const uint8_t* source, int32_t sourceLength, uint8_t* destination, int32_t stride,
                                int32_t target);
#endif
