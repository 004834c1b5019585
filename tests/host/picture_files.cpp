/*
 * Brings PNM and PNG files to one form, four bytes per pixel, so tests can compare pictures
 * whatever their storage. A read loads the whole file, then goes by its first bytes either to the
 * PNM parser here or to libpng. The PNM builders only return bytes, while the PNG writers create
 * the file themselves. Without PSDHOST_WITH_PNG the PNG reads and writes report failure, and PNM
 * works as before.
 */
#include "picture_files.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#if defined(PSDHOST_WITH_PNG)
#include <png.h>
#endif

namespace {

// A file that cannot be opened gives no bytes, just as an empty one does; readRgbaPicture refuses
// both.
Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes withHeader(const std::string& header, const Bytes& body) {
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Parses the header as text, checks it against the file's size, then expands each pixel. On false,
// pic may already have its storage or sizes set.
bool readPnm(const Bytes& data, RgbaPicture& pic, std::string& error) {
    // The header is text up to the raster; P7 ends it with ENDHDR.
    const std::string text(data.begin(), data.begin() + std::min<size_t>(data.size(), 400));
    std::istringstream in(text);
    std::string magic;
    in >> magic;
    uint32_t w = 0, h = 0, maxval = 1, depth = 1;
    std::string tuple;
    size_t rasterStart = 0;
    if (magic == "P7") {
        std::string key;
        // The keys may come in any order. Without ENDHDR the loop ends on a failed read, which the
        // header check below then refuses.
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH") in >> w;
            else if (key == "HEIGHT") in >> h;
            else if (key == "DEPTH") in >> depth;
            else if (key == "MAXVAL") in >> maxval;
            else if (key == "TUPLTYPE") in >> tuple;
        }
        rasterStart = static_cast<size_t>(in.tellg()) + 1;
        pic.storage = "P7 " + tuple;
    } else if (magic == "P4" || magic == "P5" || magic == "P6") {
        in >> w >> h;
        if (magic != "P4") in >> maxval;
        // One whitespace byte separates the header from the raster: in "P5\n2 1\n255\n" reading
        // stops at offset 10, so the raster starts at 11. After a failed read tellg gives -1, and
        // the stream check below refuses the file.
        rasterStart = static_cast<size_t>(in.tellg()) + 1;
        depth = magic == "P6" ? 3 : 1;
        pic.storage = magic;
    } else {
        error = "not a binary PNM file";
        return false;
    }
    // P4 has no maxval in its header and keeps the initial 1; black-and-white P7 must state 1, and
    // the others 255.
    if (!in || w == 0 || h == 0 || maxval != (magic == "P4" || tuple == "BLACKANDWHITE" ? 1u : 255u)) {
        error = "unexpected PNM header";
        return false;
    }
    pic.width = w;
    pic.height = h;
    // Filling with 255 makes each pixel opaque, so the branches below that write only the three
    // colours need not set alpha.
    pic.rgba.assign(size_t(w) * h * 4, 255);
    const size_t rowBytes = magic == "P4" ? (w + 7) / 8 : size_t(w) * depth;
    // The size must match exactly, so trailing bytes are refused as well as a short raster. A P4
    // row is padded to whole bytes: width 10 takes 2.
    if (data.size() != rasterStart + rowBytes * h) {
        error = "raster of " + std::to_string(data.size() - rasterStart) + " bytes, expected " +
                std::to_string(rowBytes * h);
        return false;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = &data[rasterStart + y * rowBytes];
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* out = &pic.rgba[(size_t(y) * w + x) * 4];
            if (magic == "P4") {
                // The leftmost pixel is the top bit: x = 9 is byte 1 shifted right by 6. A set bit
                // is black here, whereas in black-and-white P7 a nonzero byte is white.
                out[0] = out[1] = out[2] = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
            } else if (tuple == "BLACKANDWHITE") {
                out[0] = out[1] = out[2] = row[x] ? 255 : 0;
            } else if (depth == 1) {
                out[0] = out[1] = out[2] = row[x];
            } else {
                // A depth of 3 leaves alpha at 255; a depth of 4 overwrites it with the file's
                // own.
                std::memcpy(out, row + x * depth, depth);
            }
        }
    }
    return true;
}

}  // namespace

bool pngAvailable() {
#if defined(PSDHOST_WITH_PNG)
    return true;
#else
    return false;
#endif
}

bool readRgbaPicture(const std::string& path, RgbaPicture& pic, std::string& error) {
    // Starts from an empty picture so that no palette or storage stays from an earlier read.
    pic = RgbaPicture{};
    const Bytes data = slurp(path);
    if (data.empty()) {
        error = "cannot read " + path;
        return false;
    }
    // 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, so the depth and colour type
    // at offsets 24 and 25 can be read below.
    if (data.size() < 33 || std::memcmp(data.data(), "\x89PNG", 4) != 0) return readPnm(data, pic, error);
#if defined(PSDHOST_WITH_PNG)
    const auto be32 = [](const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    // Taken from the raw header, because libpng converts the pixels to RGBA and the stored form is
    // then no longer visible in them.
    pic.storage = "PNG depth " + std::to_string(data[24]) + " type " + std::to_string(data[25]);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        error = image.message;
        return false;
    }
    // The format has to be set before PNG_IMAGE_SIZE, which works out the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    pic.width = image.width;
    pic.height = image.height;
    pic.rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr)) {
        error = image.message;
        return false;
    }
    // The palette, from the PLTE chunk, for palette files.
    for (size_t pos = 8; pos + 8 <= data.size();) {
        const uint32_t length = be32(&data[pos]);
        if (std::memcmp(&data[pos + 4], "PLTE", 4) == 0 && pos + 8 + length <= data.size()) {
            pic.palette.assign(data.begin() + pos + 8, data.begin() + pos + 8 + length);
        }
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: a palette of 3
        // colours has length 9 and takes 21 bytes.
        pos += 12 + length;
    }
    return true;
#else
    error = "PNG is not read in this build";
    return false;
#endif
}

Bytes pbmBytes(uint32_t width, uint32_t height, const Bytes& packedRows) {
    return withHeader("P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n", packedRows);
}

Bytes pgmBytes(uint32_t width, uint32_t height, const Bytes& grey, uint32_t maxval) {
    // The comment line stands between the magic and the sizes, so a reader has to skip it; readPnm
    // takes no comments and refuses such a file.
    return withHeader("P5\n# written by the host tests\n" + std::to_string(width) + " " + std::to_string(height) +
                          "\n" + std::to_string(maxval) + "\n",
                      grey);
}

Bytes ppmBytes(uint32_t width, uint32_t height, const Bytes& rgb) {
    return withHeader("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n", rgb);
}

#if defined(PSDHOST_WITH_PNG)
namespace {
// The caller sets the sizes, the format and any colour map count in a zeroed image. The row stride
// of 0 means rows packed without gaps.
bool writeImage(const std::string& path, png_image& image, const Bytes& buffer, const void* colormap) {
    image.version = PNG_IMAGE_VERSION;
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, buffer.data(), 0, colormap) != 0;
    png_image_free(&image);
    return ok;
}
}  // namespace
#endif

bool writePngSamples(const std::string& path, uint32_t width, uint32_t height, int channels, const Bytes& samples) {
#if defined(PSDHOST_WITH_PNG)
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.width = width;
    image.height = height;
    // Any count other than 1 or 3 is taken as RGBA, so samples must then hold 4 bytes per pixel.
    image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    return writeImage(path, image, samples, nullptr);
#else
    (void)path, (void)width, (void)height, (void)channels, (void)samples;
    return false;
#endif
}

bool writePngPalette(const std::string& path, uint32_t width, uint32_t height, const Bytes& indices,
                     const Bytes& palette) {
#if defined(PSDHOST_WITH_PNG)
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    // The palette is counted in triples: 768 bytes are 256 entries.
    image.colormap_entries = static_cast<png_uint_32>(palette.size() / 3);
    return writeImage(path, image, indices, palette.data());
#else
    (void)path, (void)width, (void)height, (void)indices, (void)palette;
    return false;
#endif
}

bool writePngRows(const std::string& path, uint32_t width, uint32_t height, int bitDepth, int colorType,
                  bool interlaced, const Bytes& rows, const Bytes& palette) {
#if defined(PSDHOST_WITH_PNG)
    // The simplified interface writes 8-bit samples without interlacing
    // only; the rest needs the full one.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> entries(palette.size() / 3);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = png_color{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
    png_write_info(png, info);
    if (bitDepth == 1 && colorType == PNG_COLOR_TYPE_GRAY) png_set_invert_mono(png);  // a set bit is black in the rows
    // The row length comes from the data, so height must be at least 1 and rows must hold that
    // many equally long rows, each as long as width and bit depth need.
    const size_t rowBytes = rows.size() / height;
    std::vector<png_bytep> pointers(height);
    for (uint32_t y = 0; y < height; ++y) pointers[y] = const_cast<png_bytep>(&rows[y * rowBytes]);
    // Takes all row pointers at once because Adam7 goes over the picture in several passes;
    // png_write_image runs these itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Closing flushes buffered bytes, so a failure here means that the file is incomplete.
    return std::fclose(file) == 0;
#else
    (void)path, (void)width, (void)height, (void)bitDepth, (void)colorType, (void)interlaced, (void)rows, (void)palette;
    return false;
#endif
}

bool writePngBilevel(const std::string& path, uint32_t width, uint32_t height, const Bytes& packedRows) {
    // Bit depth 1 with colour type 0, grey, is the case in which writePngRows inverts the bits; no
    // palette is needed.
    return writePngRows(path, width, height, 1, 0, false, packedRows, {});
}
