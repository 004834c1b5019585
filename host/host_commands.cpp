// psdhost info and demo, result reporting and the command line.
#include "host_commands.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "../interface/kernel.h"
#include "../reader/psd_layout.h"
#include "host_common.h"
#include "host_image.h"

// The counter is atomic, so threads asking at the same time get different numbers. The increment
// comes before the return, so the first serial is 0x5345. After 2^32 calls the numbers repeat.
uint32_t nextJobSerial() {
    static std::atomic<uint32_t> serial{0x5344};
    return ++serial;
}

// A known result is printed from the module's table. HOST_RESULT_STOPPED with a reason prints the
// reason instead, as it says more than the table entry. A result missing from the table prints the
// host's reason if there is one, else just the number.
void reportResult(std::ostream& err, const char* what, int32_t result, const std::string& hostReason) {
    const FltResultInfo* entry = fltResultInfo(result);
    if (entry && (result != HOST_RESULT_STOPPED || hostReason.empty())) {
        err << what << ": " << entry->name << " (" << result << "): " << entry->meaning << "\n";
    } else if (!hostReason.empty()) {
        err << what << ": stopped by the host (" << result << "): " << hostReason << "\n";
    } else {
        err << what << ": result " << result << " (a value the module does not make itself)\n";
    }
}

// Opens the file, has the module describe it through the handle and, if headerBlock is not null,
// copies the first PSD_HEADER_BLOCK_SIZE bytes there, so the buffer must be at least that long.
// Failures are reported here; the caller needs only the returned bool.
bool describeFile(const FilterModule& module, const std::string& path, const char* what, ImageInfo& info,
                  uint8_t* headerBlock, std::ostream& err) {
    const int32_t handle = kernelOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_PERMISSION_READ);
    if (handle < 0) {
        err << what << ": cannot open " << path << "\n";
        return false;
    }
    info = ImageInfo{};
    InfoRequest request{0, handle, &info};
    const int32_t result = module.info(&request);
    // Evaluated while the handle is still open. It seeks back to 0 because the module has been
    // given the same handle. When the module failed or no block is wanted, nothing is read and the
    // value is true, so a module failure is reported as such and not as an unreadable header.
    const bool headerRead = result != FLT_OK || headerBlock == nullptr ||
                            (kernelSeek(handle, 0, KERNEL_SEEK_SET) == 0 &&
                             kernelRead(handle, headerBlock, PSD_HEADER_BLOCK_SIZE) == PSD_HEADER_BLOCK_SIZE);
    kernelClose(handle);
    if (result != FLT_OK) {
        reportResult(err, what, result, "");
        return false;
    }
    if (!headerRead) {
        err << what << ": cannot read the header of " << path << "\n";
        return false;
    }
    return true;
}

int hostInfo(const FilterModule& module, const std::string& path, std::ostream& out, std::ostream& err) {
    ImageInfo info;
    if (!describeFile(module, path, "info", info, nullptr, err)) return HOST_EXIT_FAILED;
    // The array is filled by the module and printed as a C string below, so its last byte is
    // forced to zero to bound the printing.
    info.compression[sizeof info.compression - 1] = 0;
    out << "format          " << info.format << "\n"
        << "width           " << info.width << "\n"
        << "height          " << info.height << "\n"
        << "bits per pixel  " << info.bitsPerPixel << "\n"
        << "image size      " << info.imageSize << "\n"
        << "compression     " << (info.compression[0] ? info.compression : "none") << "\n"
        << "fixed values    " << info.fixedValue1 << " " << info.fixedValue2 << " " << info.fixedValue3 << "\n";
    return HOST_EXIT_OK;
}

// ---- demo ------------------------------------------------------------------------------

namespace {

// Unsigned overflow wraps, which gives the remainder modulo 2^32 that this generator needs. The
// shift keeps the top 8 bits, a value from 0 to 255.
uint32_t nextNoise(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

// Flat areas, gradients and a band of noise: runs and literals alike.
Picture demoPicture(PixelKind kind, uint32_t width, uint32_t height) {
    // Builds a picture from nothing but its arguments: the noise starts from a fixed seed, so two
    // calls with the same kind and size give the same pixels.
    Picture p;
    p.format.width = width;
    p.format.height = height;
    p.format.kind = kind;
    if (kind == PixelKind::Palette) {
        p.format.paletteSize = 16;
        for (int i = 0; i < 16; ++i) {
            p.format.palette[i] = Rgb8{static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i * 13),
                                       static_cast<uint8_t>((i * 97) % 256)};
        }
    }
    allocatePicture(p);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = p.row(y);
        // In this band the noise replaces the circle and the gradient for grey and palette
        // pictures; in colour ones it touches red only.
        const bool noisy = y >= height / 3 && y < height / 2;
        for (uint32_t x = 0; x < width; ++x) {
            const int32_t dx = static_cast<int32_t>(x) - static_cast<int32_t>(width / 2);
            const int32_t dy = static_cast<int32_t>(y) - static_cast<int32_t>(height / 2);
            const int32_t radius = static_cast<int32_t>(height / 3);
            const bool inCircle = dx * dx + dy * dy < radius * radius;
            // The generator moves once per pixel of the band, before the kind is looked at, so
            // pictures of one size share the same noise sequence.
            const uint32_t n = noisy ? nextNoise(noise) : 0;
            switch (kind) {
                case PixelKind::Bilevel:
                    // Both sides come to 0 or 1, so the inequality works as an exclusive or: a
                    // pixel is set where the noise or circle and the checked left quarter
                    // disagree. At (0, 0) the circle is absent and the square present, so the bit
                    // is set.
                    if ((noisy ? (n & 1) : inCircle) != ((x / 8 + y / 8) % 2 == 0 && x < width / 4)) {
                        row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                    }
                    break;
                // The gradient stays within a byte: at width 173 the last column gives 172 * 255 /
                // 173 = 253.
                case PixelKind::Grey: row[x] = static_cast<uint8_t>(noisy ? n : inCircle ? 200 : x * 255 / width); break;
                case PixelKind::Palette: row[x] = static_cast<uint8_t>(noisy ? n % 16 : inCircle ? 3 : x * 16 / width); break;
                default:
                    row[3 * x] = static_cast<uint8_t>(noisy ? n : x * 255 / width);
                    row[3 * x + 1] = static_cast<uint8_t>(inCircle ? 40 : y * 255 / height);
                    // Squares of 16 pixels: x = 16, y = 0 gives 1 + 0, an odd sum, so blue is 200;
                    // at (16, 16) the sum is 2 and blue is 30.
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
    // Equal sizes are needed before the bytes are compared, since the loop runs to the length of
    // the first buffer and indexes both.
    if (a.format.width != b.format.width || a.format.height != b.format.height) {
        std::ostringstream s;
        s << "sizes differ: " << a.format.width << " x " << a.format.height << " and " << b.format.width << " x "
          << b.format.height;
        return s.str();
    }
    // Expanding both to RGBA compares colours, not storage, so a palette picture can match one
    // that came back as another kind.
    const std::vector<uint8_t> pa = expandToRgba(a), pb = expandToRgba(b);
    for (size_t i = 0; i < pa.size(); ++i) {
        if (pa[i] != pb[i]) {
            // With a width of 173, byte 700 is pixel 175, reported as (2, 1).
            const size_t pixel = i / 4;
            std::ostringstream s;
            s << "pixels differ first at (" << pixel % a.format.width << ", " << pixel / a.format.width << ")";
            return s.str();
        }
    }
    return {};
}

}  // namespace

int hostDemo(const FilterModule& module, const std::string& dir, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err << "demo: cannot make the folder " << dir << ": " << ec.message() << "\n";
        return HOST_EXIT_FAILED;
    }
    // Each row pairs a picture kind with the depth it is saved at. The null extension marks the
    // kind that is run only when PNG is available.
    const DemoCase cases[] = {
        {"rgb", PixelKind::Rgb, 24, "ppm"},
        {"grey", PixelKind::Grey, 8, "pgm"},
        {"indexed", PixelKind::Palette, 8, nullptr},
        {"bitmap", PixelKind::Bilevel, 1, "pbm"},
    };
    const std::string base = dir.empty() ? std::string(".") : dir;
    int matched = 0, run = 0;
    for (const DemoCase& c : cases) {
        const char* ext = pngSupported() ? "png" : c.pnmExtension;
        if (ext == nullptr) {
            out << "demo-" << c.name << ": skipped (an indexed source picture needs PNG, not in this build)\n";
            continue;
        }
        // Skipped cases are left out of this count, but a case that fails part way stays in it, so
        // the comparison at the end sees the difference.
        ++run;
        // The folder "psdhost-demo" and the case "rgb" give demo-rgb-source.png, demo-rgb.psd and
        // demo-rgb-loaded.png inside it, or .ppm in place of .png.
        const std::string stem = (std::filesystem::path(base) / (std::string("demo-") + c.name)).string();
        const std::string sourcePath = stem + "-source." + ext;
        const std::string psdPath = stem + ".psd";
        const std::string backPath = stem + "-loaded." + ext;
        out << "== demo-" << c.name << ": " << pixelKindName(c.kind) << "\n";
        std::string error;
        const Picture source = demoPicture(c.kind, 173, 61);
        if (!writePicture(sourcePath, source, error)) {
            err << "demo: " << error << "\n";
            continue;
        }
        out << "$ psdhost save " << sourcePath << " " << psdPath << " --bits " << c.bits << "\n";
        if (hostSave(module, sourcePath, psdPath, c.bits, out, err) != HOST_EXIT_OK) continue;
        out << "$ psdhost info " << psdPath << "\n";
        if (hostInfo(module, psdPath, out, err) != HOST_EXIT_OK) continue;
        out << "$ psdhost load " << psdPath << " " << backPath << "\n";
        if (hostLoad(module, psdPath, backPath, out, err) != HOST_EXIT_OK) continue;
        Picture back;
        // The picture is read back from the file hostLoad wrote, so the comparison covers the
        // writing and reading of picture files as well as the module.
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

// ---- command line ----------------------------------------------------------------------

namespace {

void usage(std::ostream& err) {
    err << "usage: psdhost info FILE.psd\n"
           "       psdhost load FILE.psd OUT.png|OUT.pbm|OUT.pgm|OUT.ppm|OUT.pam\n"
           "       psdhost save IN.png|IN.pbm|IN.pgm|IN.ppm|IN.pam OUT.psd [--bits 1|8|24]\n"
           "       psdhost demo [DIR]\n";
    if (!pngSupported()) err << "(this psdhost is built without PNG support)\n";
}

// Accepts a whole decimal number from 1 to 64. The test of end against text refuses an empty
// string, where strtol converts nothing yet stops at the terminator. bits is written only on
// success.
bool parseBits(const char* text, int& bits) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v <= 0 || v > 64) return false;
    bits = static_cast<int>(v);
    return true;
}

}  // namespace

int hostMain(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Counts the words after the command. With no command at all this is -1, but the command is
    // then empty and matches no branch, so the usage text is printed.
    const int args = argc - 2;
    int bits = 0;
    bool ok = false;
    if (command == "info" || command == "load") {
        ok = args == (command == "info" ? 1 : 2);
    } else if (command == "save") {
        // The count is tested before argv[4] and argv[5] are touched, as they exist only with four
        // words. So --bits has to follow both file names; without it bits stays 0.
        ok = args == 2 || (args == 4 && std::strcmp(argv[4], "--bits") == 0 && parseBits(argv[5], bits));
    } else if (command == "demo") {
        ok = args <= 1;
    }
    if (!ok) {
        usage(err);
        return HOST_EXIT_USAGE;
    }
    FilterModule module;
    std::string error;
    // Opened only once the arguments have passed, so a usage mistake is reported without loading
    // the library.
    if (!filterModuleOpen(module, "", error)) {
        err << "psdhost: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    int status = HOST_EXIT_USAGE;
    if (command == "info") {
        // The counts checked above guarantee the argv entries used in these branches.
        status = hostInfo(module, argv[2], out, err);
    } else if (command == "load") {
        status = hostLoad(module, argv[2], argv[3], out, err);
    } else if (command == "save") {
        status = hostSave(module, argv[2], argv[3], bits, out, err);
    } else {
        status = hostDemo(module, args == 1 ? argv[2] : "psdhost-demo", out, err);
    }
    filterModuleClose(module);
    return status;
}
