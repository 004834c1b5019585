// PNM pictures: PBM, PGM, PPM (plain and binary, any maxval) and PAM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture.h"

// Whether the first bytes look like a PNM header ("P1" to "P7").
bool looksLikePnm(const uint8_t* bytes, size_t size);

// Opens a PNM picture for reading rows. Binary rasters are read by seeking
// to each row; plain ones are parsed again from the top when a row before
// the last one read is asked for. Alpha samples are left out unless
// keepAlpha, which makes grey or RGB with alpha RgbAlpha rows.
std::unique_ptr<RowReader> openPnmReader(const std::string& path, bool keepAlpha, std::string& error);

// A writer of binary PNM rows of `format`: PBM (P4), PGM (P5), PPM (P6) or
// PAM (P7); `container` must hold the format's kind.
std::unique_ptr<RowWriter> openPnmWriter(ByteSink& sink, Container container, const PictureFormat& format,
                                         std::string& error);
