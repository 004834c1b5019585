/*
 * Reads and writes the PNM family, P1 to P7, one row at a time. The reader parses the header,
 * picks the picture's pixel kind and then takes rows by the cheapest way that fits: copied from a
 * mapped file, read straight into the caller's row, or scaled to 8-bit samples and packed. Rows
 * may be asked for in any order; next_ tracks where the file stands, so that seeks happen only
 * when needed. The writer sends its header in begin, which also decides whether rows pass through
 * unchanged or are converted in scratch_ first.
 */
#include "pnm_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_files.h"
#include "mapped_file.h"

// Two bytes are enough to decide, and readHeader applies the same test to the file itself.
bool looksLikePnm(const uint8_t* bytes, size_t size) {
    return size >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

namespace {

// The first pixel is the top bit: x = 10 looks at byte 1, bit 5.
bool bitSet(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Clears the bits after the last pixel of a bilevel row.
void maskPadBits(uint8_t* row, uint32_t width) {
    // Width 10 leaves two pixels in byte 1: 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps just
    // the top two bits. A multiple of 8 has no spare bits and is left alone.
    if (width % 8) row[(width - 1) / 8] &= static_cast<uint8_t>(0xFF00 >> (width % 8));
}

// ---- reading -------------------------------------------------------------------------

class PnmReader : public RowReader {
public:
    ~PnmReader() override {
        if (file_) std::fclose(file_);
    }

    // Everything after readHeader is derived from type_, depth_ and maxval_, so the header must be
    // parsed first. Both the row size and the tables are fixed here for all later reads.
    bool open(const std::string& path, bool keepAlpha) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return fail("cannot open " + path + ": " + systemReason());
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        if (!readHeader()) return false;
        // Depths 2 and 4 come only from PAM: grey with alpha, and RGB with alpha. The other types
        // set 1 or 3.
        const bool alpha = depth_ == 2 || depth_ == 4;
        const bool colour = depth_ >= 3;
        PixelKind kind = alpha && keepAlpha ? PixelKind::RgbAlpha : colour ? PixelKind::Rgb : PixelKind::Grey;
        // Black and white with alpha becomes RgbAlpha when alpha is kept, as one bit per pixel has
        // no room for it.
        if (blackAndWhite_ && !(keepAlpha && alpha)) kind = PixelKind::Bilevel;
        format_.kind = kind;
        alphaDropped_ = alpha && !keepAlpha;

        const uint32_t w = format_.width;
        const size_t sampleBytes = maxval_ > 255 ? 2 : 1;
        // P4 packs eight pixels to a byte, so width 10 takes 2 bytes; otherwise each sample takes
        // one byte, or two when maxval is above 255. For the text types this is no size in the
        // file, since their numbers vary in length.
        fileRowBytes_ = type_ == '4' ? (static_cast<size_t>(w) + 7) / 8 : size_t(w) * depth_ * sampleBytes;
        // Rows that the file holds exactly as the picture's rows.
        direct_ = type_ == '4' ||
                  (!ascii_ && maxval_ == 255 && !blackAndWhite_ &&
                   ((kind == PixelKind::Grey && depth_ == 1) || (kind == PixelKind::Rgb && depth_ == 3) ||
                    (kind == PixelKind::RgbAlpha && depth_ == 4)));
        raw_.resize(fileRowBytes_);
        samples_.resize(size_t(w) * depth_);
        scale_.resize(maxval_ + 1);
        // Maps each sample value to 0..255, rounded to nearest: with maxval 1023, 512 gives
        // (130560 + 511) / 1023 = 128. The largest product, 65535 * 255, still fits 32 bits.
        for (uint32_t v = 0; v <= maxval_; ++v) scale_[v] = static_cast<uint8_t>((v * 255u + maxval_ / 2) / maxval_);
        rasterStart_ = std::ftell(file_);
        // Binary rows have a known size, so a short file is refused before any row is read. Text
        // rows do not, and for them the end shows only while reading. A negative size skips the
        // check as well.
        if (!ascii_) {
            const int64_t size = fileSize(file_);
            if (size >= 0 && static_cast<uint64_t>(size) <
                                 static_cast<uint64_t>(rasterStart_) + uint64_t(fileRowBytes_) * format_.height) {
                return fail("the picture's samples end early");
            }
            // Rows that need no conversion are copied out of the mapped file.
            if (direct_ && size > 0) map_.map(file_, static_cast<uint64_t>(size));
        }
        return true;
    }

    bool readRow(uint32_t y, uint8_t* row) override {
        if (y >= format_.height) return fail("row " + std::to_string(y) + " is past the picture's last row");
        // The offset comes from y alone, so mapped rows need neither next_ nor the position of
        // file_.
        if (map_.mapped()) {
            const uint64_t at = static_cast<uint64_t>(rasterStart_) + uint64_t(y) * fileRowBytes_;
            if (!map_.copy(row, at, fileRowBytes_)) return fail("the picture's samples end early");
            if (type_ == '4') maskPadBits(row, format_.width);
            return true;
        }
        if (!ascii_) {
            // Binary rows have equal sizes, so any row is one seek away, and reading in order
            // needs none.
            if (y != next_ && !seekFile(file_, rasterStart_ + static_cast<int64_t>(y) * fileRowBytes_)) {
                return fail("cannot seek to row " + std::to_string(y) + ": " + systemReason());
            }
        } else {
            // Text rows can only be found by parsing. Going back restarts at the raster: after row
            // 5, asking for row 2 decodes rows 0 and 1 into a throwaway buffer first.
            if (y < next_) {
                if (!seekFile(file_, rasterStart_)) return fail("cannot read the picture again: " + systemReason());
                next_ = 0;
            }
            std::vector<uint8_t> skipped(rowBytesFor(format_.kind, format_.width));
            while (next_ < y) {
                if (!readFileRow(skipped.data())) return false;
                ++next_;
            }
        }
        // The mark set on failure equals no valid y, as y is below the height. A binary read then
        // sees y != next_ and a text read sees y < next_, so both go back to a known place.
        if (!readFileRow(row)) {
            // Where the file stands is no longer known: the next read seeks.
            next_ = UINT32_MAX;
            return false;
        }
        next_ = y + 1;
        return true;
    }

private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    // ---- header

    int peekByte() {
        const int c = std::getc(file_);
        if (c != EOF) std::ungetc(c, file_);
        return c;
    }
    // Stops with the first byte that is neither space nor comment pushed back, so the caller reads
    // it next. A comment runs from # to the end of its line, and several may follow one another.
    void skipSpaceAndComments() {
        for (;;) {
            const int c = std::getc(file_);
            if (c == '#') {
                int d;
                while ((d = std::getc(file_)) != EOF && d != '\n') {
                }
            } else if (c == EOF || !std::isspace(c)) {
                if (c != EOF) std::ungetc(c, file_);
                return;
            }
        }
    }
    // Reads one decimal number, failing when no digit comes next or the value passes 32 bits.
    bool number(uint32_t& value) {
        skipSpaceAndComments();
        int c = std::getc(file_);
        if (c == EOF || !std::isdigit(c)) return false;
        uint64_t v = 0;
        while (c != EOF && std::isdigit(c)) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so v is at most 32 bits wide before the next
            // multiplication and cannot overflow its 64 bits.
            if (v > 0xFFFFFFFFu) return false;
            c = std::getc(file_);
        }
        // The byte after the number is put back. After the header's last number, readHeader relies
        // on this to take exactly one byte before the raster.
        if (c != EOF) std::ungetc(c, file_);
        value = static_cast<uint32_t>(v);
        return true;
    }
    // Keeps the first 200 characters but consumes the whole line, so the next call starts on a new
    // one. A last line without a line feed still counts; false means that nothing was left.
    bool line(std::string& s) {
        s.clear();
        int c;
        while ((c = std::getc(file_)) != EOF && c != '\n') {
            if (s.size() < 200) s += static_cast<char>(c);
        }
        return c != EOF || !s.empty();
    }

    // Leaves the file at the first byte of the raster, which open then records as rasterStart_.
    bool readHeader() {
        uint8_t magic[2] = {0, 0};
        if (std::fread(magic, 1, 2, file_) != 2 || !looksLikePnm(magic, 2)) return fail("not a PNG or PNM picture");
        type_ = static_cast<char>(magic[1]);
        ascii_ = type_ >= '1' && type_ <= '3';
        uint32_t width = 0, height = 0;
        std::string tupleType;
        if (type_ == '7') {
            std::string text;
            // Takes the rest of the P7 line, so that the loop starts with the first header field.
            line(text);
            bool ended = false;
            while (line(text)) {
                char key[32] = {0}, word[64] = {0};
                if (text.empty() || text[0] == '#') continue;
                if (text == "ENDHDR") {
                    ended = true;
                    break;
                }
                // The widths leave room for the closing zero in key and word. Lines of blanks
                // alone give no key and are passed over.
                if (std::sscanf(text.c_str(), "%31s %63s", key, word) < 1) continue;
                const unsigned long value = std::strtoul(word, nullptr, 10);
                const uint32_t v = value > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(value);
                // Fields may come in any order, and a repeated one overrides the earlier. Without
                // WIDTH or HEIGHT the size stays 0 and is refused below; without DEPTH or MAXVAL
                // the initial 1 stands.
                if (!std::strcmp(key, "WIDTH")) width = v;
                else if (!std::strcmp(key, "HEIGHT")) height = v;
                else if (!std::strcmp(key, "DEPTH")) depth_ = v;
                else if (!std::strcmp(key, "MAXVAL")) maxval_ = v;
                else if (!std::strcmp(key, "TUPLTYPE")) tupleType = word;
            }
            if (!ended) return fail("the PAM header has no ENDHDR");
            if (depth_ < 1 || depth_ > 4) return fail("PAM pictures of depth " + std::to_string(depth_) + " are not read");
        } else {
            // P1 and P4 have no maxval in their header, so maxval_ keeps its initial 1.
            if (!number(width) || !number(height) || (type_ != '1' && type_ != '4' && !number(maxval_))) {
                return fail("the PNM header is damaged");
            }
            std::getc(file_);  // the single white-space byte before the raster
            depth_ = (type_ == '3' || type_ == '6') ? 3 : 1;
        }
        // A maxval of 0 would divide by zero when scale_ is built; the upper limit keeps a sample
        // within two bytes and scale_ within 65536 entries.
        if (width == 0 || height == 0 || maxval_ == 0 || maxval_ > 65535) {
            return fail("the PNM header is damaged (size " + std::to_string(width) + " x " + std::to_string(height) +
                        ", maxval " + std::to_string(maxval_) + ")");
        }
        format_.width = width;
        format_.height = height;
        // Only the start of the tuple type is compared, so BLACKANDWHITE_ALPHA counts too.
        blackAndWhite_ = type_ == '1' || type_ == '4' || tupleType.rfind("BLACKANDWHITE", 0) == 0;
        return true;
    }

    // ---- rows

    // The next row of the file as a row of the picture's kind.
    bool readFileRow(uint8_t* out) {
        const uint32_t w = format_.width;
        if (direct_ && !ascii_) {
            if (std::fread(out, 1, fileRowBytes_, file_) != fileRowBytes_) return fail("the picture's samples end early");
            if (type_ == '4') maskPadBits(out, w);
            return true;
        }
        // P1 digits need no space between them: "1101" is four pixels, which number() would read
        // as one value. So single characters are taken, and 1 sets the bit, which means black.
        if (type_ == '1') {
            std::memset(out, 0, rowBytesFor(PixelKind::Bilevel, w));
            for (uint32_t x = 0; x < w; ++x) {
                skipSpaceAndComments();
                const int c = std::getc(file_);
                if (c == EOF) return fail("the picture's samples end early");
                if (c == '1') out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            return true;
        }
        const size_t count = samples_.size();
        if (ascii_) {
            for (size_t i = 0; i < count; ++i) {
                uint32_t v = 0;
                if (!number(v)) return fail("the picture's samples end early");
                // Samples above maxval are cut to it, since scale_ has no entry beyond maxval_.
                samples_[i] = scale_[v > maxval_ ? maxval_ : v];
            }
        } else {
            if (std::fread(raw_.data(), 1, fileRowBytes_, file_) != fileRowBytes_) {
                return fail("the picture's samples end early");
            }
            if (maxval_ > 255) {
                for (size_t i = 0; i < count; ++i) {
                    // Two-byte samples have the high byte first: 0x01 0x02 is 258.
                    const uint32_t v = (uint32_t(raw_[2 * i]) << 8) | raw_[2 * i + 1];
                    samples_[i] = scale_[v > maxval_ ? maxval_ : v];
                }
            } else {
                for (size_t i = 0; i < count; ++i) samples_[i] = scale_[raw_[i] > maxval_ ? maxval_ : raw_[i]];
            }
        }
        packSamples(out);
        return true;
    }

    // Turns samples_, already scaled to 0..255, into the picture's layout. Steps go by the file's
    // depth, so dropped alpha samples are simply stepped over.
    void packSamples(uint8_t* out) const {
        const uint32_t w = format_.width, d = depth_;
        const uint8_t* s = samples_.data();
        switch (format_.kind) {
            case PixelKind::Bilevel:
                std::memset(out, 0, rowBytesFor(PixelKind::Bilevel, w));
                for (uint32_t x = 0; x < w; ++x) {
                    // Dark samples set the bit. With maxval 1 the samples are just 0 and 255, so
                    // the threshold matters only for larger maxvals.
                    if (s[size_t(x) * d] < 128) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                }
                return;
            case PixelKind::Grey:
            case PixelKind::Palette:
                for (uint32_t x = 0; x < w; ++x) out[x] = s[size_t(x) * d];
                return;
            case PixelKind::Rgb:
                for (uint32_t x = 0; x < w; ++x) std::memcpy(out + 3 * size_t(x), s + size_t(x) * d, 3);
                return;
            case PixelKind::RgbAlpha:
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = s + size_t(x) * d;
                    uint8_t* o = out + 4 * size_t(x);
                    if (d == 4) {
                        std::memcpy(o, p, 4);
                    } else {
                        // Depth 2: the grey value fills red, green and blue, and the second sample
                        // is the alpha.
                        o[0] = o[1] = o[2] = p[0];
                        o[3] = p[1];
                    }
                }
                return;
        }
    }

    std::FILE* file_ = nullptr;
    MappedFile map_;  // a window of the file, when its rows are read as they are
    char type_ = 0;
    bool ascii_ = false;
    bool blackAndWhite_ = false;
    bool direct_ = false;
    uint32_t depth_ = 1;
    uint32_t maxval_ = 1;
    long rasterStart_ = 0;
    size_t fileRowBytes_ = 0;
    // The row at which file_ stands, or UINT32_MAX when unknown; not kept up while rows come from
    // map_.
    uint32_t next_ = 0;
    // One binary row as stored, the same row as 8-bit samples (depth_ per pixel), and the table
    // from file values to 0..255.
    std::vector<uint8_t> raw_, samples_, scale_;
};

// ---- writing ---------------------------------------------------------------------------

class PnmWriter : public RowWriter {
public:
    PnmWriter(ByteSink& sink, Container container, const PictureFormat& format)
        : sink_(sink), container_(container), format_(format) {}

    // Must run before any row: it sends the header and sets fileKind_, bilevelSamples_ and
    // scratch_, on which the row methods depend.
    bool begin() {
        const uint32_t w = format_.width, h = format_.height;
        const PixelKind k = format_.kind;
        char header[200];
        int n = 0;
        switch (container_) {
            case Container::Pbm: n = std::snprintf(header, sizeof header, "P4\n%u %u\n", w, h); break;
            case Container::Pgm: n = std::snprintf(header, sizeof header, "P5\n%u %u\n255\n", w, h); break;
            case Container::Ppm: n = std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", w, h); break;
            default: {
                const char* tuple = k == PixelKind::Bilevel    ? "BLACKANDWHITE"
                                    : k == PixelKind::Grey     ? "GRAYSCALE"
                                    : k == PixelKind::RgbAlpha ? "RGB_ALPHA"
                                                               : "RGB";
                // Has to agree with the tuple type and with fileKind_: a palette picture is
                // declared as RGB of depth 3, and its rows are expanded to match.
                const int depth = k == PixelKind::Bilevel || k == PixelKind::Grey ? 1 : k == PixelKind::RgbAlpha ? 4 : 3;
                n = std::snprintf(header, sizeof header,
                                  "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", w, h, depth,
                                  k == PixelKind::Bilevel ? 1 : 255, tuple);
                break;
            }
        }
        // The rows as the file stores them, when they differ from the picture's.
        switch (container_) {
            case Container::Pbm: fileKind_ = PixelKind::Bilevel; break;
            case Container::Pgm: fileKind_ = PixelKind::Grey; break;
            case Container::Ppm: fileKind_ = PixelKind::Rgb; break;
            default: fileKind_ = k == PixelKind::Palette ? PixelKind::Rgb : k; break;
        }
        // True for bilevel PAM alone, where a pixel takes a whole byte instead of a bit.
        const bool bilevelSamples = container_ != Container::Pbm && k == PixelKind::Bilevel && fileKind_ == k;
        // An empty scratch_ is the mark for rows that go out unchanged. Bilevel rows whose width
        // is no multiple of 8 are copied too, as their spare bits must be cleared without touching
        // the caller's row.
        if (fileKind_ != k || bilevelSamples || (k == PixelKind::Bilevel && w % 8)) {
            scratch_.resize(bilevelSamples ? w : rowBytesFor(fileKind_, w));
        }
        bilevelSamples_ = bilevelSamples;
        if (n > 0) {
            const size_t fileRowBytes = bilevelSamples ? w : rowBytesFor(fileKind_, w);
            // The exact file size: a 4 x 2 PPM has 11 header bytes and 2 rows of 12, so 35.
            sink_.expect(static_cast<uint64_t>(n) + static_cast<uint64_t>(fileRowBytes) * h);
            headerBytes_ = static_cast<uint64_t>(n);
        }
        return (n > 0 && sink_.write(header, static_cast<size_t>(n))) || fail();
    }

    // Holds only when no conversion is needed; writeBytes sends its bytes as given, so they must
    // already be in the file's layout.
    bool rowsAsBytes() const override { return scratch_.empty(); }
    uint64_t bytesBeforeRows() const override { return headerBytes_; }
    bool writeBytes(const uint8_t* bytes, size_t size) override { return sink_.write(bytes, size) || fail(); }

    bool writeRow(const uint8_t* row) override {
        const uint32_t w = format_.width;
        if (scratch_.empty()) return sink_.write(row, rowBytesFor(fileKind_, w)) || fail();
        if (bilevelSamples_) {
            // PAM BLACKANDWHITE: one sample per pixel, 1 white.
            for (uint32_t x = 0; x < w; ++x) scratch_[x] = bitSet(row, x) ? 0 : 1;
        } else {
            convertRow(format_, row, fileKind_, scratch_.data());
            if (fileKind_ == PixelKind::Bilevel) maskPadBits(scratch_.data(), w);
        }
        return sink_.write(scratch_.data(), scratch_.size()) || fail();
    }

    // Rows stored as the file stores them go out in one write.
    bool writeRows(const uint8_t* rows, size_t rowBytes, uint32_t count) override {
        // One write is possible only if the rows lie end to end; a different rowBytes means there
        // are other bytes between them, and the base class handles that case.
        if (!scratch_.empty() || rowBytes != rowBytesFor(fileKind_, format_.width)) {
            return RowWriter::writeRows(rows, rowBytes, count);
        }
        return sink_.write(rows, rowBytes * count) || fail();
    }

    // Each row went to the sink as it came, so nothing is held back here.
    bool finish() override { return true; }

private:
    bool fail() {
        error_ = std::string("cannot write ") + containerName(container_) + ": " + systemReason();
        return false;
    }

    ByteSink& sink_;
    Container container_;
    PictureFormat format_;
    PixelKind fileKind_ = PixelKind::Rgb;
    bool bilevelSamples_ = false;
    std::vector<uint8_t> scratch_;
    uint64_t headerBytes_ = 0;
};

}  // namespace

// On failure the reader is destroyed on return, which closes its file, so the message is copied
// out first.
std::unique_ptr<RowReader> openPnmReader(const std::string& path, bool keepAlpha, std::string& error) {
    std::unique_ptr<PnmReader> reader(new PnmReader);
    if (!reader->open(path, keepAlpha)) {
        error = reader->error();
        return nullptr;
    }
    return reader;
}

// A writer that is returned has already sent its header, so the sink must be ready for bytes
// before this call.
std::unique_ptr<RowWriter> openPnmWriter(ByteSink& sink, Container container, const PictureFormat& format,
                                         std::string& error) {
    std::unique_ptr<PnmWriter> writer(new PnmWriter(sink, container, format));
    if (!writer->begin()) {
        error = writer->error();
        return nullptr;
    }
    return writer;
}
