// psdhost load: fltLoad with a row callback that streams every row to a
// PNG or PNM picture as it arrives, into a temporary file that replaces
// the target only when the whole picture is written.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "background_writer.h"
#include "host_commands.h"
#include "host_common.h"
#include "host_files.h"
#include "psd_header.h"

namespace {

struct LoadJob {
    uint32_t serial = 0;
    Container container = Container::Unknown;
    LoadPlan plan{};
    PictureFormat format;
    PngSettings png;
    OutputTarget* target = nullptr;
    std::unique_ptr<RowWriter> writer;
    std::vector<uint8_t> row;  // a delivered four-channel row without its fourth byte
    uint32_t rowsWritten = 0;
    Progress* progress = nullptr;
    std::string error;
};

int32_t stop(LoadJob& job, const std::string& why) {
    job.error = why;
    return HOST_RESULT_STOPPED;
}

// Why the picture could not be written: the system's reason for a refused
// write, named by the target, or else the writer's own.
std::string writeError(const LoadJob& job) {
    const std::string refused = job.target->writeFailure();
    return refused.empty() ? job.writer->error() : refused;
}

// The picture starts with the first row: by then the loader has set up the
// record's colour table.
bool startPicture(LoadJob& job, const BitmapRecord& bitmap) {
    if (job.plan.kind == PixelKind::Palette) {
        for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
            const RgbQuad& e = bitmap.colorTable[i];
            job.format.palette[i] = Rgb8{e.red, e.green, e.blue};
        }
        job.format.paletteSize = BITMAP_COLOR_ENTRIES;
    }
    job.writer = openPictureWriter(job.target->sink(), job.container, job.format, job.png, job.error);
    const std::string refused = job.target->writeFailure();
    if (!job.writer && !refused.empty()) job.error = refused;
    return job.writer != nullptr;
}

// The picture's rows are written on a thread of their own while the module
// decodes the next ones.
bool startPictureInBackground(LoadJob& job, const BitmapRecord& bitmap) {
    if (!startPicture(job, bitmap)) return false;
    job.writer = writeInBackground(std::move(job.writer), job.format);
    return true;
}

int32_t FLT_CDECL deliverRowToPicture(BitmapRecord* bitmap, uint8_t* rowData, int32_t rowCount, uint32_t userData) {
    LoadJob* job = ownerOf<LoadJob>(bitmap, userData);
    if (job == nullptr) return HOST_RESULT_STOPPED;
    if (rowCount != 1 || rowData == nullptr) {
        return stop(*job, "the module delivered " + std::to_string(rowCount) + " rows at once");
    }
    if (job->rowsWritten >= job->format.height) return stop(*job, "the module delivered more rows than the image has");
    if (!job->writer && !startPictureInBackground(*job, *bitmap)) return HOST_RESULT_STOPPED;
    const uint8_t* row = rowData;
    if (job->plan.fourthLeftOut) {
        PictureFormat delivered = job->format;
        delivered.kind = PixelKind::RgbAlpha;
        convertRow(delivered, rowData, PixelKind::Rgb, job->row.data());
        row = job->row.data();
    }
    if (!job->writer->writeRow(row)) return stop(*job, writeError(*job));
    ++job->rowsWritten;
    job->progress->update(job->rowsWritten);
    return FLT_OK;
}

std::string holdingAdvice(PixelKind kind) {
    return kind == PixelKind::RgbAlpha ? ".pam or .png" : ".ppm, .pam or .png";
}

}  // namespace

int hostLoad(const FilterModule& module, const std::string& psdPath, const std::string& picturePath,
             std::ostream& out, std::ostream& err, const HostOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const bool toStdout = picturePath == "-";
    Container container = options.format != Container::Unknown ? options.format
                          : toStdout                           ? Container::Pnm
                                                               : containerForPath(picturePath);
    if (container == Container::Unknown) {
        err << "load: cannot tell the picture format of " << picturePath
            << " (name it .png, .pbm, .pgm, .ppm, .pnm or .pam, or give --format)\n";
        return HOST_EXIT_USAGE;
    }
    if (container == Container::Png && !pngSupported()) {
        err << "load: " << noPngMessage() << "\n";
        return HOST_EXIT_FAILED;
    }

    // The module opens files by name: standard input is spooled first.
    std::string error;
    TemporaryFile spool;
    std::string input;
    const std::string shown = psdPath == "-" ? "standard input" : psdPath;
    if (!readableInput(psdPath, spool, input, error)) {
        err << "load: " << error << "\n";
        return HOST_EXIT_FAILED;
    }

    // The module's description sizes the bitmap record; the header facts
    // the host reads itself tell how the delivered rows are laid out, and
    // why a file does not load.
    ImageInfo info;
    const int32_t described = describeFile(module, input, info);
    PsdFacts facts;
    const bool factsRead = readPsdFacts(input, facts, error);
    OutputTarget target;  // outlives the job's writer, which writes into it
    LoadJob job;
    std::string why;
    const bool planned = factsRead && planLoad(facts, job.plan, why);
    if (described != FLT_OK) {
        const std::string result = resultText(described, "");
        const std::string reason = factsRead ? why : error;
        err << "load: " << shown << ": " << (reason.empty() ? result : reason + " (fltInfo: " + result + ")") << "\n";
        return HOST_EXIT_FAILED;
    }
    if (!planned) {
        err << "load: " << shown << ": " << (factsRead ? why : error) << "\n";
        return HOST_EXIT_FAILED;
    }
    container = resolveContainer(container, job.plan.kind);
    if (!containerHolds(container, job.plan.kind)) {
        err << "load: " << containerName(container) << " cannot hold the " << pixelKindName(job.plan.kind)
            << " image of " << shown << "; use " << holdingAdvice(job.plan.kind) << "\n";
        return HOST_EXIT_FAILED;
    }
    const uint64_t bytesPerLine = fltPaddedRowBytes64(info.width, static_cast<uint64_t>(info.bitsPerPixel));
    if (info.width == 0 || info.height == 0 || info.width > INT32_MAX || info.height > INT32_MAX ||
        bytesPerLine > INT32_MAX) {
        err << "load: " << shown << ": cannot write an image of " << info.width << " x " << info.height
            << " pixels\n";
        return HOST_EXIT_FAILED;
    }
    if (options.verbosity == Verbosity::Verbose) {
        err << "load: " << shown << ": " << psdModeName(facts.mode) << ", " << facts.channels << " channel(s) of "
            << facts.depth << " bits, " << psdCompressionName(facts.compression) << ", " << info.width << " x "
            << info.height << "\n";
    }

    if (!target.openStream(picturePath, error)) {
        err << "load: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    job.serial = nextJobSerial();
    job.container = container;
    job.format.width = info.width;
    job.format.height = info.height;
    job.format.kind = job.plan.kind;
    job.png = options.png;
    job.target = &target;
    if (job.plan.fourthLeftOut) job.row.resize(rowBytesFor(PixelKind::Rgb, info.width));
    Progress progress(err, progressWanted(options.progress) && options.verbosity != Verbosity::Quiet,
                      "load " + shown, info.height, "rows");
    job.progress = &progress;

    BitmapRecord bitmap{};
    bitmap.width = static_cast<int32_t>(info.width);
    bitmap.height = static_cast<int32_t>(info.height);
    bitmap.bitsPerPixel = info.bitsPerPixel;
    bitmap.bytesPerLine = static_cast<uint32_t>(bytesPerLine);
    attachOwner(bitmap, &job, job.serial);
    LoadRequest request{input.c_str(), &bitmap, deliverRowToPicture, job.serial};
    int32_t result = module.load(&request);
    keepPalette(bitmap.palette);
    progress.finish();

    if (result == FLT_OK && job.rowsWritten != info.height) {
        result = HOST_RESULT_STOPPED;
        job.error = "the module delivered " + std::to_string(job.rowsWritten) + " of " + std::to_string(info.height) +
                    " rows";
    }
    if (result == FLT_OK && !job.writer->finish()) {
        result = HOST_RESULT_STOPPED;
        job.error = writeError(job);
    }
    if (result == FLT_OK && !target.commit(job.error)) result = HOST_RESULT_STOPPED;
    if (result != FLT_OK) {
        // The temporary picture goes with the target object; the target
        // itself was never touched.
        err << "load: " << shown << ": " << resultText(result, job.error) << "\n";
        return HOST_EXIT_FAILED;
    }
    if (options.verbosity == Verbosity::Quiet) return HOST_EXIT_OK;
    std::ostream& report = toStdout ? err : out;
    if (toStdout && options.verbosity != Verbosity::Verbose) return HOST_EXIT_OK;
    report << "loaded " << shown << " into " << (toStdout ? "standard output" : picturePath) << ": " << info.width
           << " x " << info.height << ", " << pixelKindName(job.plan.kind)
           << (job.plan.fourthLeftOut ? " (fourth channel not delivered)" : "") << ", " << containerName(container);
    if (options.verbosity == Verbosity::Verbose) {
        report << ", in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s";
    }
    report << "\n";
    return HOST_EXIT_OK;
}
