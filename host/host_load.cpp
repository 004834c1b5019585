// psdhost load: fltLoad with a row callback that streams every row to a
// PNG or PNM file as it arrives.
#include <cstdio>
#include <memory>
#include <vector>

#include "../interface/kernel.h"
#include "../kernel/kernel_monitor.h"
#include "../reader/psd_layout.h"
#include "host_commands.h"
#include "host_common.h"
#include "host_image.h"

namespace {

const char* modeName(uint16_t mode) {
    switch (mode) {
        case 0: return "bitmap";
        case 1: return "greyscale";
        case 2: return "indexed";
        case 3: return "RGB";
        case 4: return "CMYK";
        case 7: return "multichannel";
        case 8: return "duotone";
        case 9: return "Lab";
        default: return "unknown";
    }
}

// What the module delivers for a file and how it becomes picture rows.
struct LoadPlan {
    PixelKind kind;
    uint32_t channels;   // bytes per pixel in a delivered RGB row
    bool fourthLeftOut;  // four channels, run-length: byte 3 is not delivered
};

// The host writes what an 8-bit (or 1-bit bitmap) picture shows: bitmap,
// greyscale and indexed files with one channel, RGB files with three, and
// with four (the fourth as alpha where the module delivers it).
bool planLoad(const PsdHeader& header, bool runLength, LoadPlan& plan, std::string& why) {
    const int16_t channels = header.channels;
    const int16_t depth = header.depth;
    plan = LoadPlan{PixelKind::Rgb, 3, false};
    bool ok = false;
    switch (header.mode) {
        case PSD_MODE_BITMAP:
            ok = depth == 1 && channels == 1;
            plan.kind = PixelKind::Bilevel;
            break;
        case PSD_MODE_GREYSCALE:
            ok = depth == 8 && channels == 1;
            plan.kind = PixelKind::Grey;
            break;
        case PSD_MODE_INDEXED:
            ok = depth == 8 && channels == 1;
            plan.kind = PixelKind::Palette;
            break;
        case PSD_MODE_RGB:
            ok = depth == 8 && (channels == 3 || channels == 4);
            plan.channels = static_cast<uint32_t>(channels);
            plan.kind = channels == 4 && !runLength ? PixelKind::RgbAlpha : PixelKind::Rgb;
            plan.fourthLeftOut = channels == 4 && runLength;
            break;
        default: break;
    }
    if (!ok) {
        why = "colour mode " + std::to_string(header.mode) + " (" + modeName(header.mode) + ") with " +
              std::to_string(channels) + " channel(s) of " + std::to_string(depth) +
              " bits: the host writes only 1-bit bitmap, 8-bit greyscale or indexed (1 channel) and 8-bit RGB "
              "(3 or 4 channels) images";
    }
    return ok;
}

struct LoadJob {
    uint32_t serial = 0;
    std::string path;
    Container container = Container::Unknown;
    LoadPlan plan{};
    PictureFormat format;
    std::unique_ptr<RowWriter> writer;
    std::vector<uint8_t> row;  // a delivered RGB row without its fourth byte
    uint32_t rowsWritten = 0;
    std::string error;
};

int32_t stop(LoadJob& job, const std::string& why) {
    job.error = why;
    return HOST_RESULT_STOPPED;
}

// The picture file is created with the first row: by then the loader has
// set up the record's colour table and palette object.
bool startPicture(LoadJob& job, const BitmapRecord& bitmap) {
    if (job.plan.kind == PixelKind::Palette) {
        RgbQuad entries[BITMAP_COLOR_ENTRIES];
        const RgbQuad* table = bitmap.colorTable;
        if (bitmap.palette != nullptr &&
            kernelPaletteEntries(bitmap.palette, entries, BITMAP_COLOR_ENTRIES) == BITMAP_COLOR_ENTRIES) {
            table = entries;
        }
        for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
            job.format.palette[i] = Rgb8{table[i].red, table[i].green, table[i].blue};
        }
        job.format.paletteSize = BITMAP_COLOR_ENTRIES;
    }
    job.writer = openRowWriter(job.path, job.container, job.format, job.error);
    return job.writer != nullptr;
}

int32_t FLT_CDECL deliverRowToPicture(BitmapRecord* bitmap, uint8_t* rowData, int32_t rowCount, uint32_t userData) {
    LoadJob* job = ownerOf<LoadJob>(bitmap, userData);
    if (job == nullptr) return HOST_RESULT_STOPPED;
    if (rowCount != 1 || rowData == nullptr) return stop(*job, "the module delivered " + std::to_string(rowCount) + " rows at once");
    if (job->rowsWritten >= job->format.height) return stop(*job, "the module delivered more rows than the image has");
    if (!job->writer && !startPicture(*job, *bitmap)) return HOST_RESULT_STOPPED;
    const uint8_t* row = rowData;
    if (job->plan.fourthLeftOut) {
        const uint32_t w = job->format.width;
        for (uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) job->row[3 * x + c] = rowData[4 * x + c];
        }
        row = job->row.data();
    }
    if (!job->writer->writeRow(row)) return stop(*job, job->writer->error());
    ++job->rowsWritten;
    return FLT_OK;
}

}  // namespace

int hostLoad(const FilterModule& module, const std::string& psdPath, const std::string& picturePath,
             std::ostream& out, std::ostream& err) {
    const Container container = containerForPath(picturePath);
    if (container == Container::Unknown) {
        err << "load: cannot tell the picture format of " << picturePath << " (use .png, .pbm, .pgm, .ppm or .pam)\n";
        return HOST_EXIT_USAGE;
    }
    if (container == Container::Png && !pngSupported()) {
        err << "load: PNG support is not built into this psdhost; use .pbm, .pgm, .ppm or .pam\n";
        return HOST_EXIT_FAILED;
    }

    // Describe the file first: the information sizes the bitmap record, and
    // the channel count and depth, which it leaves out, tell how the
    // delivered rows are laid out.
    ImageInfo info;
    uint8_t block[PSD_HEADER_BLOCK_SIZE] = {0};
    if (!describeFile(module, psdPath, "load", info, block, err)) return HOST_EXIT_FAILED;

    LoadJob job;
    std::string why;
    const bool runLength = info.compression[0] != 0;
    if (!planLoad(psdParseHeader(block), runLength, job.plan, why)) {
        err << "load: cannot write " << psdPath << ": " << why << "\n";
        return HOST_EXIT_FAILED;
    }
    job.serial = nextJobSerial();
    job.path = picturePath;
    job.container = container;
    job.format.width = info.width;
    job.format.height = info.height;
    job.format.kind = job.plan.kind;
    if (!containerHolds(container, job.plan.kind)) {
        err << "load: " << containerName(container) << " cannot hold the " << pixelKindName(job.plan.kind)
            << " image of " << psdPath << "; use "
            << (job.plan.kind == PixelKind::RgbAlpha ? ".pam or .png" : ".ppm, .pam or .png") << "\n";
        return HOST_EXIT_FAILED;
    }
    const uint64_t bytesPerLine = paddedRow(info.width, static_cast<uint64_t>(info.bitsPerPixel));
    if (info.width == 0 || info.height == 0 || info.width > INT32_MAX || info.height > INT32_MAX ||
        bytesPerLine > INT32_MAX) {
        err << "load: cannot write an image of " << info.width << " x " << info.height << " pixels\n";
        return HOST_EXIT_FAILED;
    }
    if (job.plan.fourthLeftOut) job.row.resize(rowBytesFor(PixelKind::Rgb, info.width));

    BitmapRecord bitmap{};
    bitmap.width = static_cast<int32_t>(info.width);
    bitmap.height = static_cast<int32_t>(info.height);
    bitmap.bitsPerPixel = info.bitsPerPixel;
    bitmap.bytesPerLine = static_cast<uint32_t>(bytesPerLine);
    attachOwner(bitmap, &job, job.serial);
    LoadRequest request{psdPath.c_str(), &bitmap, deliverRowToPicture, job.serial};
    int32_t result = module.load(&request);
    // The palette object is the host's to release.
    kernelPaletteRelease(bitmap.palette);

    if (result == FLT_OK && job.rowsWritten != info.height) {
        result = HOST_RESULT_STOPPED;
        job.error = "the module delivered " + std::to_string(job.rowsWritten) + " of " +
                    std::to_string(info.height) + " rows";
    }
    if (result == FLT_OK && !job.writer->finish()) {
        result = HOST_RESULT_STOPPED;
        job.error = job.writer->error();
    }
    if (result != FLT_OK) {
        // No partial picture stays behind.
        const bool created = job.writer != nullptr;
        job.writer.reset();
        if (created) std::remove(picturePath.c_str());
        reportResult(err, "load", result, job.error);
        return HOST_EXIT_FAILED;
    }
    out << "loaded " << psdPath << " into " << picturePath << ": " << info.width << " x " << info.height << ", "
        << pixelKindName(job.plan.kind) << (job.plan.fourthLeftOut ? " (fourth channel not delivered)" : "")
        << ", " << containerName(container) << "\n";
    return HOST_EXIT_OK;
}
