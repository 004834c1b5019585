// Opening picture files by what they hold: PNG or PNM by content when
// reading, by container when writing (PNG only where libpng is built in).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture.h"

// Whether the first bytes are the PNG signature.
bool looksLikePng(const uint8_t* bytes, size_t size);

// What to say when a PNG is asked of a build without libpng.
std::string noPngMessage();

// Opens a PNG or PNM picture, told apart by its first bytes.
std::unique_ptr<RowReader> openPictureReader(const std::string& path, bool keepAlpha, std::string& error);

// A writer for a container (not Pnm: resolve it first) that holds the
// format's kind, writing its header now.
std::unique_ptr<RowWriter> openPictureWriter(ByteSink& sink, Container container, const PictureFormat& format,
                                             const PngSettings& png, std::string& error);

// A whole picture to a file named with its container's extension, and
// back (for generated pictures and the demo).
bool writePicture(const std::string& path, const Picture& picture, std::string& error);
bool readPicture(const std::string& path, Picture& picture, bool keepAlpha, std::string& error);
