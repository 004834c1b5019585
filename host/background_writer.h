// Rows written on a thread of their own: the caller's rows are copied into
// a few large chunks, which a writer thread passes on to the real writer
// while the caller makes the next rows. Memory stays at those chunks
// whatever the picture's size.
#pragma once

#include <memory>

#include "picture.h"

// Wraps `writer`, which takes rows of `format`. Rows go out in their order,
// one chunk at a time: through writer->writeBytes where the writer takes
// the rows byte for byte (chunks of bytes that lie at multiples of one
// power of two in the file, rows cut where two meet), else through
// writer->writeRows. A failure of the real writer stops the writing of
// later chunks; the next writeRow, or finish, returns false with the real
// writer's error. finish waits for every chunk to be written, then
// finishes the real writer on the calling thread. A picture that fits in
// one chunk is written on the calling thread, without a thread. Destroying
// the wrapper before finish drops the rows not yet written.
std::unique_ptr<RowWriter> writeInBackground(std::unique_ptr<RowWriter> writer, const PictureFormat& format);
