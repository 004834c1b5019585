// PNG pictures through libpng (built only where libpng is found).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture.h"

// Opens a PNG picture for reading rows: 1-bit grey as bilevel, palette
// images (of any bit depth) as palette rows, everything else as 8-bit grey
// or RGB, with alpha only when keepAlpha (then grey with alpha becomes
// RgbAlpha too). Rows are decoded in order. When more than one pass is
// expected, the first pass keeps the rows in a temporary file and later
// passes read them from there; without one, a row before the last one read
// decodes the file again from the top. Interlaced files are decoded once
// into a temporary file of rows.
std::unique_ptr<RowReader> openPngReader(const std::string& path, bool keepAlpha, std::string& error);

// A writer of PNG rows of `format`, compressed as `settings` say.
std::unique_ptr<RowWriter> openPngWriter(ByteSink& sink, const PictureFormat& format, const PngSettings& settings,
                                         std::string& error);
