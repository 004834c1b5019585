#include "hostile_model.h"

#include <algorithm>

#include "interface/results.h"

namespace {

constexpr int64_t kMaxPosition = 0x7FFFFFFF;

uint32_t be16(const ModelBytes& f, int64_t at) { return static_cast<uint32_t>(f[at] << 8 | f[at + 1]); }
uint32_t be32(const ModelBytes& f, int64_t at) {
    return static_cast<uint32_t>(f[at]) << 24 | static_cast<uint32_t>(f[at + 1]) << 16 |
           static_cast<uint32_t>(f[at + 2]) << 8 | f[at + 3];
}

// A read of n bytes at `at` gets them all.
bool readable(const ModelBytes& f, int64_t at, int64_t n) {
    return n == 0 || (at >= 0 && at + n <= static_cast<int64_t>(f.size()));
}

// A seek to `to`: the kernel refuses positions outside 0 .. 2^31 - 1.
bool seekable(int64_t to) { return to >= 0 && to <= kMaxPosition; }

struct Header {
    int32_t channels, rows, depth;
    uint32_t columns, mode, colorDataLength, version;
};

Header header(const ModelBytes& f) {
    Header h;
    h.version = be16(f, 4);
    h.channels = static_cast<int16_t>(be16(f, 12));
    h.rows = static_cast<int32_t>(be32(f, 14));
    h.columns = be32(f, 18);
    h.depth = static_cast<int16_t>(be16(f, 22));
    h.mode = be16(f, 24);
    h.colorDataLength = be32(f, 26);
    return h;
}

// From position 30 to the image data: the three section steps and the
// compression word. The result, and where the data starts.
int32_t stepToImageData(const ModelBytes& f, const Header& h, int64_t& at, bool& packed) {
    at = 30;
    if (h.colorDataLength != 0) {
        at += static_cast<int32_t>(h.colorDataLength);
        if (!seekable(at)) return FLT_ERR_SEEK;
    }
    for (int section = 0; section < 2; ++section) {
        if (!readable(f, at, 4)) return FLT_ERR_READ;
        const uint32_t length = be32(f, at);
        at += 4;
        if (length != 0) {
            at += static_cast<int32_t>(length);
            if (!seekable(at)) return FLT_ERR_SEEK;
        }
    }
    if (!readable(f, at, 2)) return FLT_ERR_READ;
    packed = f[at] != 0 || f[at + 1] != 0;
    at += 2;
    return FLT_OK;
}

// PackBits packets from n source bytes until `target` bytes are made; false
// when the packets end early, a packet is cut off, or the last one carries
// past the target.
bool decodeRow(const uint8_t* source, int64_t n, int64_t target, ModelBytes& out) {
    out.clear();
    int64_t i = 0;
    while (static_cast<int64_t>(out.size()) < target) {
        if (i >= n) return false;
        const int header = source[i++];
        if (header <= 127) {
            if (i + header + 1 > n) return false;
            out.insert(out.end(), source + i, source + i + header + 1);
            i += header + 1;
        } else {
            if (i >= n) return false;
            out.insert(out.end(), static_cast<size_t>(257 - header), source[i++]);
        }
    }
    return static_cast<int64_t>(out.size()) == target;
}

}  // namespace

InfoModel modelInfo(const ModelBytes& f) {
    InfoModel m;
    if (f.size() < 30) return m.result = FLT_ERR_READ, m;
    if (f[0] != '8' || f[1] != 'B' || f[2] != 'P' || f[3] != 'S') return m.result = FLT_ERR_NOTPSD, m;
    const Header h = header(f);
    if (h.version != 1) return m.result = FLT_ERR_NOTPSD, m;
    if (static_cast<int16_t>(h.mode) > 3) return m.result = FLT_ERR_VARIANT, m;
    m.width = h.columns;
    m.height = static_cast<uint32_t>(h.rows);
    if (h.channels == 8 || h.mode == 1) {
        m.bitsPerPixel = 8;
    } else if (h.channels > 4) {
        return m.result = FLT_ERR_VARIANT, m;
    } else {
        m.bitsPerPixel = h.depth * h.channels;
    }
    // A row padded to a multiple of 32 bits, in wrapping 32-bit arithmetic.
    const uint32_t rowBits = m.width * static_cast<uint32_t>(m.bitsPerPixel) + 31u;
    m.imageSize = (rowBits >> 5) * 4u * m.height;
    int64_t at = 0;
    bool packed = false;
    m.result = stepToImageData(f, h, at, packed);
    m.runLength = m.result == FLT_OK && packed;
    return m;
}

LoadModel modelLoad(const ModelBytes& f, const HostSetup& host) {
    LoadModel m;
    const int32_t bpp = host.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return m.result = FLT_ERR_DEPTH, m;
    if (f.size() < 30) return m.result = FLT_ERR_READ, m;
    const Header h = header(f);
    int64_t start = 0;
    bool packed = false;
    m.result = stepToImageData(f, h, start, packed);
    if (m.result != FLT_OK) return m;

    // Colours by mode.
    m.coloursSet = true;
    if (h.mode == 2) {
        m.flagsAdded = 0x800;
        if (!readable(f, 30, 768)) return m.result = FLT_ERR_READ, m;
        m.indexedTable = true;
        for (int i = 0; i < 256; ++i) {
            m.table[i][0] = f[30 + i];
            m.table[i][1] = f[30 + 256 + i];
            m.table[i][2] = f[30 + 512 + i];
        }
        m.colorCount = 256;
    } else if (h.mode == 0) {
        m.flagsAdded = 0x800;
        m.colorCount = 2;
    } else if (h.mode == 1 || h.mode == 8) {
        m.flagsAdded = 0x900;
        m.colorCount = 256;
    }

    // Headers the row loops cannot stand on.
    if (h.channels < 1 || h.rows < 0 || h.columns > 0x7FFFFFFFu || h.depth < 0 || (packed && h.channels > 56)) {
        return m.result = FLT_ERR_VARIANT, m;
    }
    const int64_t channels = h.channels;
    const int64_t rows = h.rows;
    const int64_t rowBytes = (static_cast<int64_t>(h.depth) * h.columns + 7) / 8;
    const int64_t firstBuffer = packed ? 32767 : rowBytes;
    const int64_t rowBuffer = std::max<int64_t>(channels * rowBytes, host.bytesPerLine);
    if (firstBuffer > kModelBlockLimit || rowBuffer > kModelBlockLimit) return m.result = FLT_ERR_NOMEM, m;

    // The host sees the first bytesPerLine bytes of the row buffer, which
    // starts cleared; every row rewrites the same channel bytes.
    ModelBytes row(static_cast<size_t>(rowBuffer), 0);
    auto spread = [&](const uint8_t* from, int64_t c) {
        for (int64_t i = 0; i < rowBytes; ++i) row[static_cast<size_t>(c + i * channels)] = from[i];
    };
    auto deliver = [&]() { m.rows.emplace_back(row.begin(), row.begin() + host.bytesPerLine); };

    if (!packed) {
        for (int64_t r = 0; r < host.height; ++r) {
            for (int64_t c = 0; c < channels; ++c) {
                const int64_t at = start + (c * rows + r) * rowBytes;
                if (!seekable(at) || !readable(f, at, rowBytes)) return m.result = FLT_ERR_READ, m;
                spread(f.data() + at, c);
            }
            deliver();
        }
        return m.result = FLT_OK, m;
    }

    // Run-length: every channel's packed rows follow all of the channel
    // before it; the counts of the last channel are not needed for that.
    const int64_t table = start;
    std::vector<int64_t> next(static_cast<size_t>(channels));
    next[0] = table + 2 * channels * rows;
    for (int64_t c = 1; c < channels; ++c) {
        const int64_t counts = table + 2 * (c - 1) * rows;
        if (!seekable(counts) || !readable(f, counts, 2 * rows)) return m.result = FLT_ERR_READ, m;
        int64_t sum = 0;
        for (int64_t r = 0; r < rows; ++r) sum += be16(f, counts + 2 * r);
        next[c] = next[c - 1] + sum;
    }
    ModelBytes decoded;
    for (int64_t r = 0; r < host.height; ++r) {
        for (int64_t c = 0; c < channels; ++c) {
            if (c == 3) continue;  // never read on this path; its bytes stay 0
            const int64_t countAt = table + 2 * (c * rows + r);
            if (!seekable(countAt) || !readable(f, countAt, 2)) return m.result = FLT_ERR_READ, m;
            const int64_t n = be16(f, countAt);
            if (n > 32767) return m.result = FLT_ERR_READ, m;
            const int64_t at = next[static_cast<size_t>(c)];
            if (!seekable(at) || !readable(f, at, n)) return m.result = FLT_ERR_READ, m;
            next[static_cast<size_t>(c)] += n;
            if (!decodeRow(f.data() + at, n, rowBytes, decoded)) return m.result = FLT_ROW_UNDECODABLE, m;
            spread(decoded.data(), c);
        }
        deliver();
    }
    return m.result = FLT_OK, m;
}
