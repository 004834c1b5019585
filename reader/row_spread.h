// Spreading a channel row into an interleaved pixel row: byte i of the
// channel row goes to to[i * stride] (stride 1 or more, the file's channel
// count), the raw rows' step in the loader.
//
// spreadChannelRow leaves the bytes between the places as they are, for
// the channels after a row's first. spreadChannelRowClearing also writes
// the stride - 1 bytes after every place but the last to 0, so that a row's
// first channel needs no look at what the row buffer holds. Neither reads
// or writes a byte of `to` outside to[0 .. (count - 1) * stride] nor of
// `from` outside from[0 .. count - 1]; a count of 0 or less touches
// nothing.
//
// Two ways of doing each, with the same bytes written: a plain loop, and
// (where the compiler targets SSE2) the strides 1 to 4 spread 16 bytes
// at a time, other strides the plain way. The names without a suffix are
// the SSE2 ones where they exist.
#pragma once

#include <stdint.h>

void spreadChannelRow(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);
void spreadChannelRowClearing(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);

void spreadChannelRowPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);
void spreadChannelRowClearingPlain(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);
#if defined(__SSE2__)
void spreadChannelRowSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);
void spreadChannelRowClearingSse2(const uint8_t* from, int32_t count, uint8_t* to, int32_t stride);
#endif
