// psdhost demo: pictures of every kind generated, saved as PSD files,
// described and loaded back, and compared.
#include <filesystem>
#include <sstream>

#include "host_commands.h"
#include "picture_files.h"

// ---- demo ------------------------------------------------------------------------------

namespace {

// A linear congruential step, with unsigned arithmetic wrapping at 32 bits. The top byte is
// returned because the low bits of such a generator repeat after short periods. The caller holds
// the state, so the same seed gives the same picture again.
uint32_t nextNoise(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

// Flat areas, gradients and a band of noise: runs and literals alike.
Picture demoPicture(PixelKind kind, uint32_t width, uint32_t height) {
    // The size and kind, and the palette where there is one, are set before allocatePicture is
    // called, as the rows are used right after it.
    Picture p;
    p.format.width = width;
    p.format.height = height;
    p.format.kind = kind;
    if (kind == PixelKind::Palette) {
        p.format.paletteSize = 16;
        for (int i = 0; i < 16; ++i) {
            // The factors keep each channel within a byte and the sixteen entries distinct: entry
            // 1 is (17, 242, 97) and entry 15 is (255, 60, 175).
            p.format.palette[i] = Rgb8{static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i * 13),
                                       static_cast<uint8_t>((i * 97) % 256)};
        }
    }
    allocatePicture(p);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.row(y);
        // At height 61 the noise covers rows 20 to 29, from 61 / 3 up to but not including 61 / 2.
        const bool noisy = y >= height / 3 && y < height / 2;
        for (uint32_t x = 0; x < width; ++x) {
            // The casts to signed come before the subtraction, because left of or above the centre
            // the difference is negative. At 173 x 61 the centre is (86, 30) and the radius 20.
            const int32_t dx = static_cast<int32_t>(x) - static_cast<int32_t>(width / 2);
            const int32_t dy = static_cast<int32_t>(y) - static_cast<int32_t>(height / 2);
            const int32_t radius = static_cast<int32_t>(height / 3);
            const bool inCircle = dx * dx + dy * dy < radius * radius;
            const uint32_t n = noisy ? nextNoise(noise) : 0;
            switch (kind) {
                case PixelKind::Bilevel:
                    // The left quarter is inverted in a pattern of 8 x 8 squares. Bits are only
                    // ever set, so the row has to start out as zeros. The leftmost pixel is the
                    // highest bit: x = 10 sets 0x20 in byte 1.
                    if ((noisy ? (n & 1) : inCircle) != ((x / 8 + y / 8) % 2 == 0 && x < width / 4)) {
                        row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                    }
                    break;
                case PixelKind::Grey: row[x] = static_cast<uint8_t>(noisy ? n : inCircle ? 200 : x * 255 / width); break;
                // Each of the three sources stays below the palette's 16 entries: at width 173 the
                // last column gives 172 * 16 / 173 = 15.
                case PixelKind::Palette: row[x] = static_cast<uint8_t>(noisy ? n % 16 : inCircle ? 3 : x * 16 / width); break;
                default:
                    row[3 * x] = static_cast<uint8_t>(noisy ? n : x * 255 / width);
                    row[3 * x + 1] = static_cast<uint8_t>(inCircle ? 40 : y * 255 / height);
                    row[3 * x + 2] = static_cast<uint8_t>((x / 16 + y / 16) % 2 ? 200 : 30);
                    break;
            }
        }
    }
    return p;
}

struct DemoCase {
    const char* name;
    PixelKind kind;
    int bits;
    const char* pnmExtension;  // nullptr: PNG only
};

// Where the two pictures differ first, or an empty text.
std::string comparePictures(const Picture& a, const Picture& b) {
    // The row loop below walks both pictures by the first one's size, so unequal sizes must leave
    // here.
    if (a.format.width != b.format.width || a.format.height != b.format.height) {
        std::ostringstream s;
        s << "sizes differ: " << a.format.width << " x " << a.format.height << " and " << b.format.width << " x "
          << b.format.height;
        return s.str();
    }
    const uint32_t w = a.format.width;
    // Both rows are brought to four bytes per pixel, so pictures of different kinds can be
    // compared by colour, such as a palette picture with an RGB one. The buffers hold one row and
    // are reused for the next.
    std::vector<uint8_t> pa(size_t(w) * 4), pb(size_t(w) * 4);
    for (uint32_t y = 0; y < a.format.height; ++y) {
        convertRow(a.format, a.row(y), PixelKind::RgbAlpha, pa.data());
        convertRow(b.format, b.row(y), PixelKind::RgbAlpha, pb.data());
        for (size_t i = 0; i < pa.size(); ++i) {
            if (pa[i] != pb[i]) {
                std::ostringstream s;
                // Four bytes make a pixel, so byte 9 belongs to x = 2.
                s << "pixels differ first at (" << i / 4 << ", " << y << ")";
                return s.str();
            }
        }
    }
    return {};
}

}  // namespace

int hostDemo(const FilterModule& module, const std::string& dir, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    // A folder that already exists is no error here, so the demo can be run again in the same
    // place.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err << "demo: cannot make the folder " << dir << ": " << ec.message() << "\n";
        return HOST_EXIT_FAILED;
    }
    const DemoCase cases[] = {
        {"rgb", PixelKind::Rgb, 24, "ppm"},
        {"grey", PixelKind::Grey, 8, "pgm"},
        {"indexed", PixelKind::Palette, 8, nullptr},
        {"bitmap", PixelKind::Bilevel, 1, "pbm"},
    };
    const std::string base = dir.empty() ? std::string(".") : dir;
    int matched = 0, run = 0;
    for (const DemoCase& c : cases) {
        // Without PNG support the PNM extension is used. The indexed case has none, so it is
        // skipped before being counted and does not make the demo fail.
        const char* ext = pngSupported() ? "png" : c.pnmExtension;
        if (ext == nullptr) {
            out << "demo-" << c.name << ": skipped (an indexed source picture needs PNG, not in this build)\n";
            continue;
        }
        // Counted before the first step that can fail. Each continue below then leaves matched
        // behind run, which is what turns the final status into a failure.
        ++run;
        const std::string stem = (std::filesystem::path(base) / (std::string("demo-") + c.name)).string();
        const std::string sourcePath = stem + "-source." + ext;
        const std::string psdPath = stem + ".psd";
        const std::string backPath = stem + "-loaded." + ext;
        out << "== demo-" << c.name << ": " << pixelKindName(c.kind) << "\n";
        std::string error;
        // The width is not a multiple of 8 on purpose of coverage: a bilevel row of 173 pixels
        // fills 21 bytes and 5 bits of the next.
        const Picture source = demoPicture(c.kind, 173, 61);
        if (!writePicture(sourcePath, source, error)) {
            err << "demo: " << error << "\n";
            continue;
        }
        out << "$ psdhost save " << sourcePath << " " << psdPath << " --bits " << c.bits << "\n";
        // Each step reads the file the step before it wrote, so the first failure ends this case
        // and the loop goes on with the next.
        if (hostSave(module, sourcePath, psdPath, c.bits, out, err) != HOST_EXIT_OK) continue;
        out << "$ psdhost info " << psdPath << "\n";
        if (hostInfo(module, psdPath, out, err) != HOST_EXIT_OK) continue;
        out << "$ psdhost load " << psdPath << " " << backPath << "\n";
        if (hostLoad(module, psdPath, backPath, out, err) != HOST_EXIT_OK) continue;
        Picture back;
        if (!readPicture(backPath, back, true, error)) {
            err << "demo: " << error << "\n";
            continue;
        }
        const std::string difference = comparePictures(source, back);
        if (difference.empty()) {
            ++matched;
            out << "demo-" << c.name << ": the pixels match (" << source.format.width << " x "
                << source.format.height << ")\n";
        } else {
            err << "demo-" << c.name << ": " << difference << "\n";
        }
    }
    out << "demo: " << matched << " of " << run << " round trips match\n";
    return matched == run ? HOST_EXIT_OK : HOST_EXIT_FAILED;
}
