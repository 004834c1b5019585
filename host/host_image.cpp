/*
 * Reads PNG and PNM pictures into one in-memory form and writes that form out again, a row at a
 * time. Reading goes by the leading bytes of the data, writing by a container that writePicture
 * takes from the file's extension. The form's kind decides the layout of a row, so the kind and
 * size must be set before allocatePicture lays out the pixels. Both writers follow one order:
 * begin writes the header, then one writeRow per row from the top, then finish. A set bit in a
 * bilevel row is black, and each format that says otherwise is turned round on its way in or out.
 */
#include "host_image.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(PSDHOST_WITH_PNG)
#include <png.h>
#include <csetjmp>
#endif

// ---- kinds and containers ------------------------------------------------------------

const char* pixelKindName(PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel: return "1-bit bilevel";
        case PixelKind::Grey: return "8-bit greyscale";
        case PixelKind::Palette: return "8-bit indexed";
        case PixelKind::Rgb: return "24-bit RGB";
        case PixelKind::RgbAlpha: return "32-bit RGB with alpha";
    }
    return "?";
}

// Bytes that hold pixels, without the padding at the end of a row. A bilevel row rounds up to
// whole bytes: 10 pixels give (10 + 7) / 8 = 2. The widening to size_t comes before the arithmetic
// so that a large width does not wrap in 32 bits.
size_t rowBytesFor(PixelKind kind, uint32_t width) {
    switch (kind) {
        case PixelKind::Bilevel: return (static_cast<size_t>(width) + 7) / 8;
        case PixelKind::Grey:
        case PixelKind::Palette: return width;
        case PixelKind::Rgb: return static_cast<size_t>(width) * 3;
        case PixelKind::RgbAlpha: return static_cast<size_t>(width) * 4;
    }
    return 0;
}

void allocatePicture(Picture& picture) {
    // Rows are padded to a multiple of four bytes: 10 RGB pixels need 30 bytes and get a stride of
    // 32. Code that copies rows to or from a file must therefore use rowBytesFor, not the stride.
    picture.stride = (rowBytesFor(picture.format.kind, picture.format.width) + 3) / 4 * 4;
    // The zero fill matters for bilevel pictures: it makes every pixel white, and readPnm then
    // sets only the black bits.
    picture.pixels.assign(picture.stride * picture.format.height, 0);
}

Container containerForPath(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    // A dot before the last slash belongs to a folder: in "out.d/picture" the dot is at 3 and the
    // slash at 5, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Container::Unknown;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return Container::Png;
    if (ext == "pbm") return Container::Pbm;
    if (ext == "pgm") return Container::Pgm;
    if (ext == "ppm") return Container::Ppm;
    // Both names lead to the P7 header when writing, even for ".pnm".
    if (ext == "pam" || ext == "pnm") return Container::Pam;
    return Container::Unknown;
}

const char* containerName(Container container) {
    switch (container) {
        case Container::Png: return "PNG";
        case Container::Pbm: return "PBM";
        case Container::Pgm: return "PGM";
        case Container::Ppm: return "PPM";
        case Container::Pam: return "PAM";
        case Container::Unknown: break;
    }
    return "unknown";
}

bool pngSupported() {
#if defined(PSDHOST_WITH_PNG)
    return true;
#else
    return false;
#endif
}

// Says what a writer can take, counting the conversions PnmRowWriter makes: a bilevel picture
// becomes grey in PGM, and a bilevel, grey or indexed one becomes RGB in PPM. Alpha fits only PAM
// and PNG. Whether PNG is built in is a separate question, which pngSupported answers.
bool containerHolds(Container container, PixelKind kind) {
    switch (container) {
        case Container::Pbm: return kind == PixelKind::Bilevel;
        case Container::Pgm: return kind == PixelKind::Bilevel || kind == PixelKind::Grey;
        case Container::Ppm: return kind != PixelKind::RgbAlpha;
        case Container::Pam:
        case Container::Png: return true;
        case Container::Unknown: break;
    }
    return false;
}

uint8_t greyLevel(uint8_t red, uint8_t green, uint8_t blue) {
    // The weights add up to 1000 and the 500 rounds to the nearest level. Pure red gives (299 *
    // 255 + 500) / 1000 = 76, and white gives exactly 255, so the result fits a byte.
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

namespace {

// The leftmost pixel is the highest bit of its byte. For x = 10 this reads byte 1 and shifts by 7
// - 2 = 5, which tests the bit 0x20.
bool bitSet(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

}  // namespace

// Kinds without alpha come out opaque. The caller keeps x below the width, since nothing here
// checks it.
void pixelToRgba(const PictureFormat& format, const uint8_t* row, uint32_t x, uint8_t out[4]) {
    switch (format.kind) {
        case PixelKind::Bilevel: {
            const uint8_t v = bitSet(row, x) ? 0 : 255;
            out[0] = out[1] = out[2] = v;
            out[3] = 255;
            return;
        }
        case PixelKind::Grey:
            out[0] = out[1] = out[2] = row[x];
            out[3] = 255;
            return;
        case PixelKind::Palette: {
            const Rgb8& e = format.palette[row[x]];
            out[0] = e.red;
            out[1] = e.green;
            out[2] = e.blue;
            out[3] = 255;
            return;
        }
        case PixelKind::Rgb:
            std::memcpy(out, row + 3 * static_cast<size_t>(x), 3);
            out[3] = 255;
            return;
        case PixelKind::RgbAlpha:
            std::memcpy(out, row + 4 * static_cast<size_t>(x), 4);
            return;
    }
}

namespace {

std::string noPngMessage() {
    return "PNG support is not built into this psdhost; use .pbm, .pgm, .ppm or .pam";
}

// ---- PNM reading ---------------------------------------------------------------------

struct PnmScanner {
    // Held by reference, so the bytes must outlive the scanner.
    const std::vector<uint8_t>& data;
    // May step past the end of the data, so readers compare it with the size before they touch a
    // byte.
    size_t pos = 0;

    void skipSpaceAndComments() {
        while (pos < data.size()) {
            // A comment runs up to its newline, which the next turn of the loop skips as white
            // space. It may stand before any number of the header, and in the text formats before
            // any sample.
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
            } else if (std::isspace(data[pos])) {
                ++pos;
            } else {
                return;
            }
        }
    }
    // Reads one decimal number and stops on the first character after it. On failure the value is
    // left as it was.
    bool number(uint32_t& value) {
        skipSpaceAndComments();
        if (pos >= data.size() || !std::isdigit(data[pos])) return false;
        uint64_t v = 0;
        while (pos < data.size() && std::isdigit(data[pos])) {
            v = v * 10 + (data[pos++] - '0');
            // Tested after each digit, so v is at most 32 bits wide before it is multiplied by ten
            // and cannot overflow its 64 bits. 4294967295 passes and 4294967296 is refused.
            if (v > 0xFFFFFFFFu) return false;
        }
        value = static_cast<uint32_t>(v);
        return true;
    }
    std::string line() {
        std::string s;
        while (pos < data.size() && data[pos] != '\n') s += static_cast<char>(data[pos++]);
        if (pos < data.size()) ++pos;
        return s;
    }
};

// One sample of a PNM raster, scaled to 0..255.
bool readPnmSample(PnmScanner& in, bool ascii, uint32_t maxval, uint8_t& out) {
    uint32_t v = 0;
    if (ascii) {
        if (!in.number(v)) return false;
    } else {
        // A maxval above 255 means two bytes per sample, the high byte first.
        const uint32_t bytes = maxval > 255 ? 2 : 1;
        if (in.pos + bytes > in.data.size()) return false;
        v = in.data[in.pos];
        if (bytes == 2) v = (v << 8) | in.data[in.pos + 1];
        in.pos += bytes;
    }
    // Clamping first keeps the scaled result within a byte and the product within 32 bits, as a
    // number in a text raster can be as large as 4294967295.
    if (v > maxval) v = maxval;
    // Rounds to the nearest level: with maxval 15, a sample of 7 gives (1785 + 7) / 15 = 119. The
    // division relies on readPnm having refused a maxval of zero.
    out = static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
    return true;
}

// Fills a picture from a raster of `depth` samples per pixel: 1 grey, 2
// grey and alpha, 3 RGB, 4 RGB and alpha.
bool readPnmRaster(PnmScanner& in, bool ascii, uint32_t depth, uint32_t maxval, bool keepAlpha, Picture& picture,
                   std::string& error) {
    const bool alpha = depth == 2 || depth == 4;
    const bool colour = depth >= 3;
    // There is no kind for grey with alpha, so when alpha is kept such a picture becomes RGB with
    // alpha, its grey repeated in three channels.
    picture.format.kind = alpha && keepAlpha ? PixelKind::RgbAlpha : colour ? PixelKind::Rgb : PixelKind::Grey;
    picture.alphaDropped = alpha && !keepAlpha;
    // Must follow the choice of kind, which sets the stride.
    allocatePicture(picture);
    const uint32_t w = picture.format.width;
    for (uint32_t y = 0; y < picture.format.height; ++y) {
        uint8_t* row = picture.row(y);
        for (uint32_t x = 0; x < w; ++x) {
            // Four places are enough because readPnm refuses a depth above 4.
            uint8_t s[4];
            for (uint32_t c = 0; c < depth; ++c) {
                if (!readPnmSample(in, ascii, maxval, s[c])) {
                    error = "the picture's samples end early";
                    return false;
                }
            }
            // At depth 2 the second sample is alpha, not green, so green and blue are taken from
            // the raster only when it has colour.
            const uint8_t r = s[0], g = colour ? s[1] : s[0], b = colour ? s[2] : s[0];
            switch (picture.format.kind) {
                case PixelKind::Grey: row[x] = s[0]; break;
                case PixelKind::Rgb: row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b; break;
                default:
                    row[4 * x] = r, row[4 * x + 1] = g, row[4 * x + 2] = b;
                    // Alpha is the last sample at either depth: s[1] for grey with alpha, s[3] for
                    // RGB with alpha.
                    row[4 * x + 3] = s[depth - 1];
                    break;
            }
        }
    }
    return true;
}

// Reads the header into a size, a depth and a maxval, checks them together, then takes one of two
// ways: bilevel pictures are packed into bits here, the others go to readPnmRaster.
bool readPnm(const std::vector<uint8_t>& data, Picture& picture, bool keepAlpha, std::string& error) {
    PnmScanner in{data};
    if (data.size() < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
        error = "not a PNG or PNM picture";
        return false;
    }
    const char type = static_cast<char>(data[1]);
    in.pos = 2;
    // The ones stand for P1 and P4, whose headers carry no maxval, and for PAM headers that leave
    // out the depth or maxval. A missing width or height stays zero and is refused below.
    uint32_t width = 0, height = 0, maxval = 1, depth = 1;
    std::string tupleType;
    if (type == '7') {
        // Drops what is left of the line that holds "P7".
        in.line();
        bool ended = false;
        while (in.pos < data.size()) {
            std::string line = in.line();
            char key[32] = {0}, word[64] = {0};
            if (line.empty() || line[0] == '#') continue;
            if (line == "ENDHDR") {
                ended = true;
                break;
            }
            unsigned long value = 0;
            // The field widths leave room for the closing zero in both buffers. A line of nothing
            // but blanks yields no key and is skipped.
            if (std::sscanf(line.c_str(), "%31s %63s", key, word) < 1) continue;
            value = std::strtoul(word, nullptr, 10);
            if (!std::strcmp(key, "WIDTH")) width = static_cast<uint32_t>(value);
            else if (!std::strcmp(key, "HEIGHT")) height = static_cast<uint32_t>(value);
            else if (!std::strcmp(key, "DEPTH")) depth = static_cast<uint32_t>(value);
            else if (!std::strcmp(key, "MAXVAL")) maxval = static_cast<uint32_t>(value);
            else if (!std::strcmp(key, "TUPLTYPE")) tupleType = word;
        }
        if (!ended) {
            error = "the PAM header has no ENDHDR";
            return false;
        }
        if (depth < 1 || depth > 4) {
            error = "PAM pictures of depth " + std::to_string(depth) + " are not read";
            return false;
        }
    } else {
        if (!in.number(width) || !in.number(height) ||
            (type != '1' && type != '4' && !in.number(maxval))) {
            error = "the PNM header is damaged";
            return false;
        }
        // The scan of the last number stopped on this byte, and in a binary raster one byte too
        // many or too few would shift every sample. P1 needs no step, since its reader skips white
        // space before each pixel.
        if (type != '1') ++in.pos;  // the single white-space byte before the raster
        depth = (type == '3' || type == '6') ? 3 : 1;
    }
    if (width == 0 || height == 0 || maxval == 0 || maxval > 65535) {
        error = "the PNM header is damaged (size " + std::to_string(width) + " x " + std::to_string(height) +
                ", maxval " + std::to_string(maxval) + ")";
        return false;
    }
    // The limit counts samples, not bytes: 30000 x 30000 passes as grey with 900 million, but is
    // refused as RGB with 2700 million.
    if (static_cast<uint64_t>(width) * height * depth > (uint64_t(1) << 31)) {
        error = "the picture is too large";
        return false;
    }
    picture.format.width = width;
    picture.format.height = height;
    // Only the beginning of the tuple type is compared, so BLACKANDWHITE_ALPHA counts as well.
    const bool blackAndWhite = type == '1' || type == '4' || tupleType.rfind("BLACKANDWHITE", 0) == 0;
    // With an alpha channel to keep, the picture goes to readPnmRaster instead, as a bilevel row
    // has no place for alpha. There a maxval of 1 scales the samples to 0 and 255.
    if (blackAndWhite && !(keepAlpha && depth == 2)) {
        // Bilevel: PBM's set bit is black; PAM's BLACKANDWHITE sample 1 is white.
        picture.format.kind = PixelKind::Bilevel;
        picture.alphaDropped = depth == 2;
        allocatePicture(picture);
        // P4 rows are padded to whole bytes only, so a row 10 pixels wide takes 2 bytes in the
        // file but 4 in the picture. That is why rows are copied singly.
        const size_t packed = (width + 7) / 8;
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = picture.row(y);
            if (type == '4') {
                if (in.pos + packed > data.size()) {
                    error = "the picture's samples end early";
                    return false;
                }
                std::memcpy(row, &data[in.pos], packed);
                in.pos += packed;
                continue;
            }
            for (uint32_t x = 0; x < width; ++x) {
                bool black;
                if (type == '1') {
                    in.skipSpaceAndComments();
                    if (in.pos >= data.size()) {
                        error = "the picture's samples end early";
                        return false;
                    }
                    // Each pixel is a single character and needs no space after it: "1011" is four
                    // pixels. This is why number() is not used here.
                    black = data[in.pos++] == '1';
                } else {
                    if (in.pos + depth > data.size()) {
                        error = "the picture's samples end early";
                        return false;
                    }
                    black = data[in.pos] == 0;
                    // Steps over the alpha sample too, when there is one.
                    in.pos += depth;
                }
                if (black) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
        return true;
    }
    return readPnmRaster(in, type >= '1' && type <= '3', depth, maxval, keepAlpha, picture, error);
}

// ---- PNG -------------------------------------------------------------------------------

#if defined(PSDHOST_WITH_PNG)

struct PngErrorState {
    char message[200];
};

// libpng requires that an error handler does not return. The text, cut to fit the buffer, is kept
// for the caller, and the jump lands in whichever wrapper below called setjmp last. Each wrapper
// calls setjmp itself because a jump into a function that has already returned is undefined.
void pngError(png_structp png, png_const_charp message) {
    PngErrorState* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped, and the reading or writing goes on.
void pngWarning(png_structp, png_const_charp) {}

// The libpng calls run in functions that hold nothing but plain values, so
// that the long jump of an error skips no destructor.
struct PngReadInfo {
    uint32_t width, height;
    int colorType, bitDepth, paletteSize;
    // Points into libpng's own data, so it is good only until the read structure is destroyed.
    png_colorp palette;
    size_t rowBytes;
};

// Reads the header and asks libpng for conversions that make each row match a PixelKind. The
// colour type and bit depth are those stored in the file, before any conversion, and readPng
// chooses the kind from them.
bool pngReadHeader(png_structp png, png_infop info, FILE* file, bool keepAlpha, PngReadInfo* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->colorType = png_get_color_type(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    out->paletteSize = 0;
    out->palette = nullptr;
    if (out->colorType == PNG_COLOR_TYPE_PALETTE) {
        png_get_PLTE(png, info, &out->palette, &out->paletteSize);
        // Spreads indices of 1, 2 or 4 bits to one byte each, the layout of a palette row.
        png_set_packing(png);
    } else if (out->colorType == PNG_COLOR_TYPE_GRAY && out->bitDepth == 1) {
        // Read as stored: one bit per pixel, 1 white.
    } else {
        // Brings what remains to 8 bits a sample: small grey depths are scaled up, 16-bit samples
        // are scaled down.
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_scale_16(png);
        if (out->colorType & PNG_COLOR_MASK_ALPHA) {
            if (keepAlpha) {
                // Turns grey with alpha into four samples a pixel, the layout of RgbAlpha. Colour
                // pictures are not changed by it.
                png_set_gray_to_rgb(png);
            } else {
                png_set_strip_alpha(png);
            }
        }
    }
    png_set_interlace_handling(png);
    // Must follow all the requests above, for only then does the row size include them: 10 pixels
    // of 16-bit RGB are stored in 60 bytes but arrive in 30.
    png_read_update_info(png, info);
    out->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

// Every failure after the file is open runs on to the same clean-up at the end, with ok deciding
// which steps are left out.
bool readPng(const std::string& path, Picture& picture, bool keepAlpha, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    PngErrorState state{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngReadInfo header{};
    bool ok = info && pngReadHeader(png, info, file, keepAlpha, &header);
    if (ok) {
        PictureFormat& f = picture.format;
        f.width = header.width;
        f.height = header.height;
        const bool alpha = (header.colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
            f.kind = PixelKind::Palette;
            f.paletteSize = header.paletteSize;
            for (int i = 0; i < header.paletteSize && i < 256; ++i) {
                // Copied now, while libpng still holds the palette.
                f.palette[i] = Rgb8{header.palette[i].red, header.palette[i].green, header.palette[i].blue};
            }
        } else if (header.colorType == PNG_COLOR_TYPE_GRAY && header.bitDepth == 1) {
            f.kind = PixelKind::Bilevel;
        } else if (alpha && keepAlpha) {
            f.kind = PixelKind::RgbAlpha;
        } else {
            f.kind = (header.colorType & PNG_COLOR_MASK_COLOR) ? PixelKind::Rgb : PixelKind::Grey;
        }
        picture.alphaDropped = alpha && !keepAlpha;
        allocatePicture(picture);
        // libpng writes a whole row through each pointer, so a row longer than the stride would
        // run into the next one or past the end of the pixels.
        ok = header.rowBytes <= picture.stride;
        if (!ok) std::snprintf(state.message, sizeof state.message, "unexpected PNG row size");
    }
    if (ok) {
        std::vector<png_bytep> rows(picture.format.height);
        // libpng wants an array of row pointers. The vector lives here and not in pngReadRows, so
        // that a long jump does not pass over its destructor.
        for (uint32_t y = 0; y < picture.format.height; ++y) rows[y] = picture.row(y);
        ok = pngReadRows(png, info, rows.data());
    }
    if (ok && picture.format.kind == PixelKind::Bilevel) {
        // PNG's set bit is white; a bilevel row's set bit is black.
        for (uint8_t& b : picture.pixels) b = static_cast<uint8_t>(~b);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    if (!ok) error = std::string("cannot read PNG ") + path + ": " + state.message;
    return ok;
}

// Writes PNG rows through libpng. It owns the file from construction on, and closes it in finish
// or, when that was not reached, in the destructor.
class PngRowWriter : public RowWriter {
public:
    PngRowWriter(FILE* file, const PictureFormat& format) : file_(file), format_(format) {
        // libpng keeps the address of state_ for its error handler, so this object must stay where
        // it was made.
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, pngError, pngWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        scratch_.resize(rowBytesFor(format.kind, format.width) + 1);
    }
    ~PngRowWriter() override {
        png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
        if (file_) std::fclose(file_);
    }

    bool begin() {
        if (!info_) return fail("libpng could not start");
        int colorType = PNG_COLOR_TYPE_GRAY, bitDepth = 8;
        switch (format_.kind) {
            case PixelKind::Bilevel: bitDepth = 1; break;
            case PixelKind::Grey: break;
            case PixelKind::Palette: colorType = PNG_COLOR_TYPE_PALETTE; break;
            case PixelKind::Rgb: colorType = PNG_COLOR_TYPE_RGB; break;
            case PixelKind::RgbAlpha: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
        }
        png_color palette[256];
        // A PNG palette has at least one entry, so an empty one is written with a single entry.
        const int entries = format_.paletteSize > 0 ? format_.paletteSize : 1;
        for (int i = 0; i < 256; ++i) {
            palette[i] = png_color{format_.palette[i].red, format_.palette[i].green, format_.palette[i].blue};
        }
        // The private png functions return false after a long jump, by which time pngError has
        // filled in the message that fail passes on.
        return pngBegin(colorType, bitDepth, palette, entries) || fail(state_.message);
    }

    bool writeRow(const uint8_t* row) override {
        const uint8_t* out = row;
        if (format_.kind == PixelKind::Bilevel) {
            // PNG's set bit is white.
            const size_t n = rowBytesFor(format_.kind, format_.width);
            // Inverted into a buffer of its own, as the caller's row must not change.
            for (size_t i = 0; i < n; ++i) scratch_[i] = static_cast<uint8_t>(~row[i]);
            out = scratch_.data();
        }
        return pngRow(out) || fail(state_.message);
    }

    bool finish() override {
        if (!pngEnd()) return fail(state_.message);
        // Buffered bytes may reach the system only at the close, so its result counts as part of
        // the writing. Clearing file_ then keeps the destructor from closing it twice.
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed || fail("the file could not be closed");
    }

private:
    // Always returns false, so that callers can write "step || fail(reason)".
    bool fail(const char* why) {
        error_ = std::string("cannot write PNG: ") + why;
        return false;
    }
    bool pngBegin(int colorType, int bitDepth, png_colorp palette, int entries) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_init_io(png_, file_);
        png_set_IHDR(png_, info_, format_.width, format_.height, bitDepth, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png_, info_, palette, entries);
        png_write_info(png_, info_);
        return true;
    }
    bool pngRow(const uint8_t* row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_row(png_, row);
        return true;
    }
    bool pngEnd() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_end(png_, info_);
        return true;
    }

    FILE* file_;
    PictureFormat format_;
    PngErrorState state_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<uint8_t> scratch_;
};

#endif  // PSDHOST_WITH_PNG

// ---- PNM writing ---------------------------------------------------------------------

class PnmRowWriter : public RowWriter {
public:
    PnmRowWriter(FILE* file, Container container, const PictureFormat& format)
        : file_(file), container_(container), format_(format) {}
    ~PnmRowWriter() override {
        if (file_) std::fclose(file_);
    }

    // The header must agree with what writeRow produces for the same container and kind. Only PAM,
    // the default case, varies with the kind, and there an indexed picture is declared as RGB.
    bool begin() {
        const uint32_t w = format_.width, h = format_.height;
        const PixelKind k = format_.kind;
        int n = 0;
        switch (container_) {
            case Container::Pbm: n = std::fprintf(file_, "P4\n%u %u\n", w, h); break;
            case Container::Pgm: n = std::fprintf(file_, "P5\n%u %u\n255\n", w, h); break;
            case Container::Ppm: n = std::fprintf(file_, "P6\n%u %u\n255\n", w, h); break;
            default: {
                const char* tuple = k == PixelKind::Bilevel ? "BLACKANDWHITE"
                                    : k == PixelKind::Grey  ? "GRAYSCALE"
                                    : k == PixelKind::RgbAlpha ? "RGB_ALPHA"
                                                               : "RGB";
                const int depth = k == PixelKind::Bilevel || k == PixelKind::Grey ? 1 : k == PixelKind::RgbAlpha ? 4 : 3;
                n = std::fprintf(file_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", w,
                                 h, depth, k == PixelKind::Bilevel ? 1 : 255, tuple);
                break;
            }
        }
        return n > 0 || fail();
    }

    bool writeRow(const uint8_t* row) override {
        const uint32_t w = format_.width;
        out_.clear();
        if (container_ == Container::Pbm) {
            // PBM has the same bit order and the same meaning of a set bit, so the row goes out as
            // it is, without its padding.
            out_.assign(row, row + rowBytesFor(PixelKind::Bilevel, w));
            // Clears the unused bits of the last byte. For a width of 10, 0xFF00 >> 2 is 0x3FC0,
            // whose low byte 0xC0 keeps the two leftmost pixels.
            if (w % 8) out_.back() &= static_cast<uint8_t>(0xFF00 >> (w % 8));
        } else if (container_ == Container::Pam && format_.kind == PixelKind::Bilevel) {
            // PAM gives each bilevel pixel a byte of its own, with 1 for white to match the MAXVAL
            // of 1 in the header.
            for (uint32_t x = 0; x < w; ++x) out_.push_back(bitSet(row, x) ? 0 : 1);
        } else if (container_ == Container::Pgm || (container_ == Container::Pam && format_.kind == PixelKind::Grey)) {
            uint8_t rgba[4];
            for (uint32_t x = 0; x < w; ++x) {
                pixelToRgba(format_, row, x, rgba);
                // Red is enough, since the three channels are equal for the bilevel and grey kinds
                // that can get here.
                out_.push_back(rgba[0]);
            }
        } else if (format_.kind == PixelKind::RgbAlpha) {
            // Only PAM comes here with alpha, because openRowWriter has refused it for PBM and PGM
            // and PPM.
            out_.assign(row, row + rowBytesFor(PixelKind::RgbAlpha, w));
        } else {
            uint8_t rgba[4];
            for (uint32_t x = 0; x < w; ++x) {
                pixelToRgba(format_, row, x, rgba);
                // Takes red, green and blue and leaves out the fourth byte, which is always 255
                // for the kinds that reach this branch.
                out_.insert(out_.end(), rgba, rgba + 3);
            }
        }
        return std::fwrite(out_.data(), 1, out_.size(), file_) == out_.size() || fail();
    }

    bool finish() override {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed || fail();
    }

private:
    bool fail() {
        error_ = std::string("cannot write ") + containerName(container_) + ": the file could not be written";
        return false;
    }

    FILE* file_;
    Container container_;
    PictureFormat format_;
    std::vector<uint8_t> out_;
};

}  // namespace

// Looks at the first eight bytes to tell PNG from PNM and pays no heed to the extension. The
// picture is reset first, so nothing of an earlier one remains even when the reading fails.
bool readPicture(const std::string& path, Picture& picture, bool keepAlpha, std::string& error) {
    picture = Picture{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    uint8_t magic[8] = {0};
    in.read(reinterpret_cast<char*>(magic), sizeof magic);
    static const uint8_t pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (in.gcount() == 8 && std::memcmp(magic, pngMagic, 8) == 0) {
#if defined(PSDHOST_WITH_PNG)
        // readPng opens the path again from the start, so the input must be one that can be opened
        // twice.
        in.close();
        return readPng(path, picture, keepAlpha, error);
#else
        error = noPngMessage();
        return false;
#endif
    }
    // A file shorter than eight bytes leaves the stream in a failed state, in which the seek would
    // do nothing.
    in.clear();
    in.seekg(0);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!readPnm(data, picture, keepAlpha, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

namespace {

// A writer whose header is written, or null with the file removed.
template <typename Writer>
std::unique_ptr<RowWriter> started(std::unique_ptr<Writer> writer, const std::string& path, std::string& error) {
    // On success the writer passes to the caller with its header written and the first row due
    // next.
    if (writer->begin()) return writer;
    error = writer->error();
    // The error text is copied out before the writer goes, and the writer's destructor closes the
    // file before it is removed, as some systems refuse to remove an open file.
    writer.reset();
    std::remove(path.c_str());
    return nullptr;
}

}  // namespace

// All the checks come before the file is opened, since opening for writing empties a file that is
// already there. A refused request thus leaves it as it was.
std::unique_ptr<RowWriter> openRowWriter(const std::string& path, Container container, const PictureFormat& format,
                                         std::string& error) {
    if (container == Container::Unknown) {
        error = "cannot tell the picture format of " + path + " (use .png, .pbm, .pgm, .ppm or .pam)";
        return nullptr;
    }
    if (container == Container::Png && !pngSupported()) {
        error = noPngMessage();
        return nullptr;
    }
    if (!containerHolds(container, format.kind)) {
        error = std::string(containerName(container)) + " cannot hold a " + pixelKindName(format.kind) +
                " image; use " + (format.kind == PixelKind::RgbAlpha ? ".pam or .png" : ".ppm, .pam or .png");
        return nullptr;
    }
    if (format.width == 0 || format.height == 0) {
        error = "an image of " + std::to_string(format.width) + " x " + std::to_string(format.height) +
                " pixels cannot be written as " + containerName(container);
        return nullptr;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path;
        return nullptr;
    }
#if defined(PSDHOST_WITH_PNG)
    // The writer takes over the open file here, so no path below has to close it.
    if (container == Container::Png) return started(std::make_unique<PngRowWriter>(file, format), path, error);
#endif
    return started(std::make_unique<PnmRowWriter>(file, container, format), path, error);
}

bool writePicture(const std::string& path, const Picture& picture, std::string& error) {
    std::unique_ptr<RowWriter> writer = openRowWriter(path, containerForPath(path), picture.format, error);
    if (!writer) return false;
    for (uint32_t y = 0; y < picture.format.height; ++y) {
        if (!writer->writeRow(picture.row(y))) {
            error = writer->error();
            return false;
        }
    }
    // Needed even after the last row: it writes the end of a PNG and brings out errors that show
    // only at the close.
    if (!writer->finish()) {
        error = writer->error();
        return false;
    }
    return true;
}

// The result has no padding between rows. With a width of 10, the pixel at x = 3, y = 2 starts at
// (2 * 10 + 3) * 4 = 92. A picture without pixels gives an empty vector.
std::vector<uint8_t> expandToRgba(const Picture& picture) {
    const uint32_t w = picture.format.width;
    std::vector<uint8_t> out(static_cast<size_t>(w) * picture.format.height * 4);
    for (uint32_t y = 0; y < picture.format.height; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            pixelToRgba(picture.format, picture.row(y), x, &out[(static_cast<size_t>(y) * w + x) * 4]);
        }
    }
    return out;
}
