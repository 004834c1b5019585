#include "png_file.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_files.h"
#include "png_encoder.h"
#include "png_runtime.h"

namespace {

struct PngErrorState {
    char message[200];
};

void pngError(png_structp png, png_const_charp message) {
    const PngRuntime& rt = *pngRuntime();
    PngErrorState* state = static_cast<PngErrorState*>(rt.png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    rt.png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void invertBilevel(uint8_t* row, uint32_t width) {
    const size_t n = rowBytesFor(PixelKind::Bilevel, width);
    for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    if (width % 8) row[n - 1] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
}

// The libpng calls run in functions that hold nothing but plain values, so
// that the long jump of an error skips no destructor.
struct PngHeader {
    uint32_t width, height;
    int colorType, bitDepth, paletteSize, interlace;
    png_colorp palette;
    size_t rowBytes;
};

bool pngReadHeader(png_structp png, png_infop info, FILE* file, bool keepAlpha, PngHeader* out) {
    const PngRuntime& rt = *pngRuntime();
    if (setjmp(PSDHOST_PNG_JMPBUF(rt, png))) return false;
    rt.png_init_io(png, file);
    rt.png_read_info(png, info);
    out->width = rt.png_get_image_width(png, info);
    out->height = rt.png_get_image_height(png, info);
    out->colorType = rt.png_get_color_type(png, info);
    out->bitDepth = rt.png_get_bit_depth(png, info);
    out->interlace = rt.png_get_interlace_type(png, info);
    out->paletteSize = 0;
    out->palette = nullptr;
    if (out->colorType == PNG_COLOR_TYPE_PALETTE) {
        rt.png_get_PLTE(png, info, &out->palette, &out->paletteSize);
        rt.png_set_packing(png);
    } else if (out->colorType == PNG_COLOR_TYPE_GRAY && out->bitDepth == 1) {
        // Read as stored: one bit per pixel, 1 white.
    } else {
        rt.png_set_expand_gray_1_2_4_to_8(png);
        rt.png_set_scale_16(png);
        if (out->colorType & PNG_COLOR_MASK_ALPHA) {
            if (keepAlpha) {
                rt.png_set_gray_to_rgb(png);
            } else {
                rt.png_set_strip_alpha(png);
            }
        }
    }
    if (out->interlace != PNG_INTERLACE_NONE) rt.png_set_interlace_handling(png);
    rt.png_read_update_info(png, info);
    out->rowBytes = rt.png_get_rowbytes(png, info);
    return true;
}

bool pngReadRow(png_structp png, png_bytep row) {
    const PngRuntime& rt = *pngRuntime();
    if (setjmp(PSDHOST_PNG_JMPBUF(rt, png))) return false;
    rt.png_read_row(png, row, nullptr);
    return true;
}

// Rows of one size kept in a temporary file, written and read by their
// number; the file is sought only when the next row is not the one at hand.
class RowSpill {
public:
    RowSpill() = default;
    RowSpill(const RowSpill&) = delete;
    RowSpill& operator=(const RowSpill&) = delete;
    ~RowSpill() { close(); }

    bool open(size_t rowBytes, std::string& error) {
        close();
        std::string why;
        if (!temporary_.create("", "rows", why)) {
            error = "cannot make a temporary file: " + why;
            return false;
        }
        file_ = std::fopen(temporary_.path().c_str(), "w+b");
        if (!file_) {
            error = "cannot write " + temporary_.path() + ": " + systemReason();
            temporary_.remove();
            return false;
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        rowBytes_ = rowBytes;
        position_ = 0;
        writing_ = true;
        return true;
    }
    void close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        temporary_.remove();
    }
    bool write(uint32_t y, const uint8_t* row) {
        return moveTo(y, true) && std::fwrite(row, 1, rowBytes_, file_) == rowBytes_;
    }
    bool read(uint32_t y, uint8_t* row) { return moveTo(y, false) && std::fread(row, 1, rowBytes_, file_) == rowBytes_; }
    const std::string& path() const { return temporary_.path(); }

private:
    // Between writing and reading stdio needs a seek (which flushes).
    bool moveTo(uint32_t y, bool writing) {
        const int64_t at = int64_t(y) * int64_t(rowBytes_);
        if (!file_ || ((at != position_ || writing != writing_) && !seekFile(file_, at))) return false;
        position_ = at + int64_t(rowBytes_);
        writing_ = writing;
        return true;
    }

    TemporaryFile temporary_;
    std::FILE* file_ = nullptr;
    size_t rowBytes_ = 0;
    int64_t position_ = 0;
    bool writing_ = true;
};

class PngReader : public RowReader {
public:
    PngReader(const std::string& path, bool keepAlpha) : path_(path), keepAlpha_(keepAlpha) {}
    ~PngReader() override { stop(); }

    // Opens the file and reads its header; sets the format the first time.
    bool start() {
        stop();
        file_ = std::fopen(path_.c_str(), "rb");
        if (!file_) return fail("cannot open " + path_ + ": " + systemReason());
        const PngRuntime& rt = *pngRuntime();
        png_ = rt.png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, pngError, pngWarning);
        info_ = png_ ? rt.png_create_info_struct(png_) : nullptr;
        PngHeader header{};
        if (!info_ || !pngReadHeader(png_, info_, file_, keepAlpha_, &header)) return failPng();
        PictureFormat f;
        f.width = header.width;
        f.height = header.height;
        const bool alpha = (header.colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
            f.kind = PixelKind::Palette;
            f.paletteSize = header.paletteSize;
            for (int i = 0; i < header.paletteSize && i < 256; ++i) {
                f.palette[i] = Rgb8{header.palette[i].red, header.palette[i].green, header.palette[i].blue};
            }
        } else if (header.colorType == PNG_COLOR_TYPE_GRAY && header.bitDepth == 1) {
            f.kind = PixelKind::Bilevel;
        } else if (alpha && keepAlpha_) {
            f.kind = PixelKind::RgbAlpha;
        } else {
            f.kind = (header.colorType & PNG_COLOR_MASK_COLOR) ? PixelKind::Rgb : PixelKind::Grey;
        }
        format_ = f;
        alphaDropped_ = alpha && !keepAlpha_;
        if (header.rowBytes != rowBytesFor(f.kind, f.width)) return fail("cannot read PNG " + path_ + ": unexpected row size");
        next_ = 0;
        if (header.interlace != PNG_INTERLACE_NONE) {
            if (!spillInterlaced(header.rowBytes)) return false;
            interlaced_ = true;
        }
        return true;
    }

    // A picture read more than once is decoded once: the rows of the first
    // pass are kept in a temporary file and read from there after it.
    void expectPasses(int passes) override {
        // Without a temporary file the rows are decoded again for each pass.
        std::string ignored;
        if (passes > 1 && !interlaced_ && next_ == 0) {
            spilling_ = spill_.open(rowBytesFor(format_.kind, format_.width), ignored);
        }
    }

    bool readRow(uint32_t y, uint8_t* row) override {
        if (y >= format_.height) return fail("row " + std::to_string(y) + " is past the picture's last row");
        const size_t n = rowBytesFor(format_.kind, format_.width);
        if (interlaced_ || y < kept_) {
            if (spill_.read(y, row)) {
                if (format_.kind == PixelKind::Bilevel) invertBilevel(row, format_.width);
                return true;
            }
            if (interlaced_) return fail("cannot read the rows of " + path_ + " again: " + systemReason());
            // The kept rows cannot be read back (the disk is full, say):
            // decode them again instead.
            dropKeptRows();
        }
        if (y < next_ && !start()) return false;
        if (skipped_.size() < n) skipped_.resize(n);
        while (next_ < y) {
            if (!pngReadRow(png_, skipped_.data())) return failPng();
            keep(skipped_.data());
            ++next_;
        }
        if (!pngReadRow(png_, row)) return failPng();
        keep(row);
        ++next_;
        if (format_.kind == PixelKind::Bilevel) invertBilevel(row, format_.width);
        return true;
    }

private:
    // Keeps row next_ as decoded, when rows are being kept and it is the
    // next one missing; a row that cannot be written ends the keeping.
    void keep(const uint8_t* row) {
        if (!spilling_ || next_ != kept_) return;
        if (spill_.write(next_, row)) {
            ++kept_;
        } else {
            dropKeptRows();
        }
    }
    void dropKeptRows() {
        spilling_ = false;
        kept_ = 0;
        spill_.close();
    }

    // Interlaced rows arrive in seven passes over the whole image, each
    // adding pixels to some rows. They are gathered in a temporary file:
    // each pass reads back and rewrites only the rows it adds to (each row
    // about twice in all), so memory stays that of two rows.
    bool spillInterlaced(size_t n) {
        std::string why;
        if (!spill_.open(n, why)) return fail("cannot read the interlaced PNG " + path_ + ": " + why);
        const uint32_t h = format_.height;
        std::vector<uint8_t> row(n), other(n);
        std::vector<bool> written(h, false);
        for (int pass = 0; pass < 7; ++pass) {
            for (uint32_t y = 0; y < h; ++y) {
                // libpng leaves a row outside the pass as it is.
                if (!PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
                    if (!pngReadRow(png_, other.data())) return failPng();
                    continue;
                }
                if (!written[y]) {
                    std::fill(row.begin(), row.end(), uint8_t(0));
                } else if (!spill_.read(y, row.data())) {
                    return fail("cannot read " + spill_.path() + ": " + systemReason());
                }
                if (!pngReadRow(png_, row.data())) return failPng();
                if (!spill_.write(y, row.data())) return fail("cannot write " + spill_.path() + ": " + systemReason());
                written[y] = true;
            }
        }
        return true;
    }

    void stop() {
        if (png_) pngRuntime()->png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    bool failPng() { return fail("cannot read PNG " + path_ + ": " + state_.message); }

    std::string path_;
    bool keepAlpha_;
    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrorState state_{};
    uint32_t next_ = 0;
    bool interlaced_ = false;
    RowSpill spill_;         // every row of an interlaced picture, or the rows kept
    bool spilling_ = false;  // rows are kept as they are decoded
    uint32_t kept_ = 0;      // rows 0 to kept_ - 1 are in spill_
    std::vector<uint8_t> skipped_;
};

// ---- writing ---------------------------------------------------------------------------

// Rows go to the host's own encoder, which deflates strips of rows on
// several threads; only bilevel rows need a change (PNG's set bit is white).
class PngWriter : public RowWriter {
public:
    PngWriter(ByteSink& sink, const PictureFormat& format) : sink_(sink), format_(format) {
        if (format.kind == PixelKind::Bilevel) scratch_.resize(rowBytesFor(format.kind, format.width));
    }

    bool begin(const PngSettings& settings) {
        PngEncoderOptions o;
        o.width = format_.width;
        o.height = format_.height;
        o.level = settings.level;
        o.threads = settings.threads;
        uint8_t palette[256 * 3];
        switch (format_.kind) {
            case PixelKind::Bilevel: o.colour = PngColour::Grey, o.bitDepth = 1; break;
            case PixelKind::Grey: o.colour = PngColour::Grey; break;
            case PixelKind::Palette:
                o.colour = PngColour::Palette;
                o.paletteSize = format_.paletteSize > 0 ? format_.paletteSize : 1;
                for (int i = 0; i < 256; ++i) {
                    palette[3 * i] = format_.palette[i].red;
                    palette[3 * i + 1] = format_.palette[i].green;
                    palette[3 * i + 2] = format_.palette[i].blue;
                }
                o.palette = palette;
                break;
            case PixelKind::Rgb: o.colour = PngColour::Rgb; break;
            case PixelKind::RgbAlpha: o.colour = PngColour::Rgba; break;
        }
        ByteSink* sink = &sink_;
        const bool opened =
            encoder_.open(o, [sink](const uint8_t* data, size_t size) { return sink->write(data, size); });
        return opened || fail();
    }

    bool writeRow(const uint8_t* row) override {
        const uint8_t* out = row;
        if (format_.kind == PixelKind::Bilevel) {
            std::memcpy(scratch_.data(), row, scratch_.size());
            invertBilevel(scratch_.data(), format_.width);
            out = scratch_.data();
        }
        return encoder_.writeRow(out) || fail();
    }

    bool finish() override { return encoder_.finish() || fail(); }

private:
    bool fail() {
        error_ = "cannot write PNG: " + encoder_.error();
        return false;
    }

    ByteSink& sink_;
    PictureFormat format_;
    PngEncoder encoder_;
    std::vector<uint8_t> scratch_;
};

}  // namespace

std::unique_ptr<RowReader> openPngReader(const std::string& path, bool keepAlpha, std::string& error) {
    if (!pngRuntimeLoaded(error)) return nullptr;
    std::unique_ptr<PngReader> reader(new PngReader(path, keepAlpha));
    if (!reader->start()) {
        error = reader->error();
        return nullptr;
    }
    return reader;
}

std::unique_ptr<RowWriter> openPngWriter(ByteSink& sink, const PictureFormat& format, const PngSettings& settings,
                                         std::string& error) {
    if (!pngRuntimeLoaded(error)) return nullptr;
    std::unique_ptr<PngWriter> writer(new PngWriter(sink, format));
    if (!writer->begin(settings)) {
        error = writer->error();
        return nullptr;
    }
    return writer;
}
