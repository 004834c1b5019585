// psdhost save: a picture read row by row from its file, handed to fltSave
// through prepareSource, fetchRows and releaseSource; the PSD file is
// written as a temporary file that replaces the target only on success.
//
// Conversions, by the depth asked for:
//   1 bit:   bilevel pictures as they are; every other kind through its grey
//            level (299 R + 587 G + 114 B) / 1000, below 128 black.
//   8 bits:  grey pictures with a grey-ramp colour table (a greyscale file);
//            palette pictures with their palette (an indexed file, or a
//            greyscale one when the palette is the grey ramp itself);
//            bilevel pictures as grey 0 and 255; RGB pictures as their grey
//            level.
//   24 bits: every kind as its colours.
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host_commands.h"
#include "host_common.h"
#include "host_files.h"
#include "optional_thread.h"

namespace {

// The host's source bitmap: the record and the picture file behind it.
struct SourceBitmap {
    uint32_t serial = 0;
    BitmapRecord record{};
    RowReader* reader = nullptr;
    int prepared = 0;
    int released = 0;
    uint64_t fetched = 0;
    Progress* progress = nullptr;
    std::string error;
};

// What prepareSource hands out: a record in the requested depth, a row
// buffer of its bytesPerLine, and a row of the picture's own kind when the
// two differ.
struct PreparedSource {
    BitmapRecord record{};
    PixelKind kind = PixelKind::Rgb;
    std::vector<uint8_t> row;
    std::vector<uint8_t> pictureRow;
};

int32_t sourceBitsFor(PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel: return 1;
        case PixelKind::Grey:
        case PixelKind::Palette: return 8;
        default: return 24;
    }
}

void setEntry(RgbQuad& entry, uint8_t red, uint8_t green, uint8_t blue) { entry = RgbQuad{blue, green, red, 0}; }

// The colour table of a record that describes pixels of `kind`: bilevel
// entry 0 white and entry 1 black (a set bit is black), grey the ramp,
// palette the picture's palette.
void fillColorTable(BitmapRecord& record, const PictureFormat& format, PixelKind kind) {
    switch (kind) {
        case PixelKind::Bilevel:
            setEntry(record.colorTable[0], 255, 255, 255);
            setEntry(record.colorTable[1], 0, 0, 0);
            record.colorCount = 2;
            break;
        case PixelKind::Grey:
            for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
                const uint8_t v = static_cast<uint8_t>(i);
                setEntry(record.colorTable[i], v, v, v);
            }
            record.colorCount = 256;
            break;
        case PixelKind::Palette:
            for (int i = 0; i < BITMAP_COLOR_ENTRIES; ++i) {
                const Rgb8& e = format.palette[i];
                setEntry(record.colorTable[i], e.red, e.green, e.blue);
            }
            record.colorCount = 256;
            break;
        default: break;
    }
}

// The kind of the prepared rows for a depth and a source kind.
PixelKind preparedKind(int32_t bits, PixelKind source) {
    if (bits == 1) return PixelKind::Bilevel;
    if (bits == 24) return PixelKind::Rgb;
    return source == PixelKind::Palette ? PixelKind::Palette : PixelKind::Grey;
}

int32_t FLT_CDECL prepareSourceRows(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, int32_t bitsPerPixel,
                                    uint32_t* flags, uint8_t** rowBuffer, int32_t rowsAtOnce, uint32_t passValue1,
                                    uint32_t passValue2, uint32_t* sourceState) {
    (void)flags;
    (void)passValue2;
    // Cleared first, so that releaseSource finds nothing to give back when
    // this call fails.
    *preparedBitmap = nullptr;
    *rowBuffer = nullptr;
    *sourceState = 0;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, passValue1);
    if (source == nullptr) return HOST_RESULT_NOT_PREPARED;
    ++source->prepared;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) {
        source->error = "prepareSource was asked for " + std::to_string(bitsPerPixel) + " bits per pixel";
        return HOST_RESULT_NOT_PREPARED;
    }
    if (rowsAtOnce != 1) {
        source->error = "prepareSource was asked for " + std::to_string(rowsAtOnce) + " rows at once";
        return HOST_RESULT_NOT_PREPARED;
    }
    const PictureFormat& f = source->reader->format();
    std::unique_ptr<PreparedSource> prepared(new PreparedSource);
    prepared->kind = preparedKind(bitsPerPixel, f.kind);
    BitmapRecord& r = prepared->record;
    r.width = static_cast<int32_t>(f.width);
    r.height = static_cast<int32_t>(f.height);
    r.bitsPerPixel = bitsPerPixel;
    r.bytesPerLine = static_cast<uint32_t>(fltPaddedRowBytes64(f.width, static_cast<uint64_t>(bitsPerPixel)));
    r.rowOrder = ROW_ORDER_TOP_DOWN;
    fillColorTable(r, f, prepared->kind);
    prepared->row.assign(r.bytesPerLine, 0);
    if (prepared->kind != f.kind) prepared->pictureRow.assign(rowBytesFor(f.kind, f.width), 0);
    attachOwner(r, prepared.get(), source->serial);
    *rowBuffer = prepared->row.data();
    *preparedBitmap = &prepared.release()->record;
    *sourceState = 1;
    return FLT_OK;
}

int32_t FLT_CDECL fetchSourceRow(BitmapRecord* bitmap, BitmapRecord* preparedBitmap, uint8_t* rowBuffer, int32_t row,
                                 int32_t rowCount, uint32_t flags, uint32_t passValue1, uint32_t passValue2) {
    (void)flags;
    (void)passValue2;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, passValue1);
    if (source == nullptr) return HOST_RESULT_STOPPED;
    PreparedSource* prepared = ownerOf<PreparedSource>(preparedBitmap, passValue1);
    if (prepared == nullptr || rowBuffer != prepared->row.data()) {
        source->error = "fetchRows received a record or row buffer that prepareSource did not hand out";
        return HOST_RESULT_STOPPED;
    }
    RowReader& reader = *source->reader;
    if (rowCount != 1 || row < 0 || static_cast<uint32_t>(row) >= reader.format().height) {
        source->error =
            "fetchRows was asked for " + std::to_string(rowCount) + " row(s) from row " + std::to_string(row);
        return HOST_RESULT_STOPPED;
    }
    // Rows of the requested kind are read straight into the buffer.
    const bool converted = !prepared->pictureRow.empty();
    uint8_t* target = converted ? prepared->pictureRow.data() : rowBuffer;
    if (!reader.readRow(static_cast<uint32_t>(row), target)) {
        source->error = reader.error();
        return HOST_RESULT_STOPPED;
    }
    if (converted) convertRow(reader.format(), target, prepared->kind, rowBuffer);
    source->progress->update(++source->fetched);
    return FLT_OK;
}

int32_t FLT_CDECL releaseSourceRows(BitmapRecord* bitmap, BitmapRecord** preparedBitmap, uint32_t* flags,
                                    uint8_t** rowBuffer, uint32_t* sourceState) {
    (void)flags;
    SourceBitmap* source = ownerOf<SourceBitmap>(bitmap, recordSerial(bitmap));
    if (source == nullptr) return HOST_RESULT_STOPPED;
    ++source->released;
    PreparedSource* prepared = nullptr;
    if (*preparedBitmap != nullptr) prepared = ownerOf<PreparedSource>(*preparedBitmap, source->serial);
    delete prepared;
    *preparedBitmap = nullptr;
    *rowBuffer = nullptr;
    *sourceState = 0;
    return FLT_OK;
}

// The system's reason for a write the kernel was refused during fltSave:
// the stand-in kernel's failed write leaves errno as the system set it.
// Only the reasons a refused write gives are taken, never a stale value.
std::string refusedWriteReason(int number) {
    switch (number) {
        case ENOSPC:
        case EFBIG:
        case EIO:
#if defined(EDQUOT)
        case EDQUOT:
#endif
            return std::strerror(number);
        default: return "";
    }
}

const char* savedForm(int32_t bits, PixelKind preparedKind, const PictureFormat& format) {
    if (bits == 1) return "bitmap";
    if (bits == 24) return "RGB";
    if (preparedKind == PixelKind::Grey) return "greyscale";
    for (int i = 0; i < 256; ++i) {
        const Rgb8& e = format.palette[i];
        if (e.red != i || e.green != i || e.blue != i) return "indexed";
    }
    return "greyscale";
}

}  // namespace

int hostSave(const FilterModule& module, const std::string& picturePath, const std::string& psdPath, int bits,
             std::ostream& out, std::ostream& err, const HostOptions& options) {
    std::string error;
    TemporaryFile spool;
    std::string input;
    const std::string shown = picturePath == "-" ? "standard input" : picturePath;
    // Pictures are read once per channel: an input that cannot be read
    // twice is spooled first.
    if (!readableInput(picturePath, spool, input, error)) {
        err << "save: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    std::unique_ptr<RowReader> reader = openPictureReader(input, false, error);
    if (!reader) {
        if (picturePath == "-" && error.compare(0, input.size(), input) == 0) error = shown + error.substr(input.size());
        err << "save: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    const PictureFormat f = reader->format();
    if (f.width > INT32_MAX / 32 || f.height > INT32_MAX) {
        err << "save: " << shown << " is too large (" << f.width << " x " << f.height << ")\n";
        return HOST_EXIT_FAILED;
    }
    if (reader->alphaDropped() && options.verbosity != Verbosity::Quiet) {
        err << "save: note: the alpha channel of " << shown << " is left out; a saved PSD file has none\n";
    }
    if (bits == 0) bits = sourceBitsFor(f.kind);
    // The module fetches every row once per channel it writes.
    reader->expectPasses(bits == 24 ? 3 : 1);

    OutputTarget target;
    if (!target.openFile(psdPath, error)) {
        err << "save: " << error << "\n";
        return HOST_EXIT_FAILED;
    }
    SourceBitmap source;
    source.serial = nextJobSerial();
    source.reader = reader.get();
    BitmapRecord& r = source.record;
    r.width = static_cast<int32_t>(f.width);
    r.height = static_cast<int32_t>(f.height);
    r.bitsPerPixel = sourceBitsFor(f.kind);
    r.bytesPerLine = static_cast<uint32_t>(fltPaddedRowBytes64(f.width, static_cast<uint64_t>(r.bitsPerPixel)));
    r.rowOrder = ROW_ORDER_TOP_DOWN;
    fillColorTable(r, f, f.kind);
    attachOwner(r, &source, source.serial);
    const uint64_t fetches = uint64_t(f.height) * (bits == 24 ? 3 : 1);
    Progress progress(err, progressWanted(options.progress) && options.verbosity != Verbosity::Quiet,
                      "save " + shown, fetches, "rows");
    source.progress = &progress;

    std::unique_ptr<SaveRequest> request(new SaveRequest{});
    request->fileName = target.filePath().c_str();
    request->bitmap = &r;
    request->bitsPerPixel = bits;
    request->passValue1 = source.serial;
    request->prepareSource = prepareSourceRows;
    request->releaseSource = releaseSourceRows;
    request->fetchRows = fetchSourceRow;
    errno = 0;
    int32_t result = module.save(request.get());
    const int saveErrno = errno;
    progress.finish();

    if (result == FLT_OK && source.prepared != source.released) {
        result = HOST_RESULT_STOPPED;
        source.error = "prepareSource was called " + std::to_string(source.prepared) + " time(s), releaseSource " +
                       std::to_string(source.released);
    }
    // The input is closed (its mapping given back, page by page) while the
    // output is put in place.
    source.reader = nullptr;
    {
        std::thread closing = threadIfPossible([&reader] { reader.reset(); });
        if (!closing.joinable()) reader.reset();
        // Joined on every way out, also when the commit throws.
        struct Joined {
            std::thread& thread;
            ~Joined() {
                if (thread.joinable()) thread.join();
            }
        } joined{closing};
        if (result == FLT_OK && !target.commit(source.error)) result = HOST_RESULT_STOPPED;
    }
    if (result != FLT_OK) {
        // The module wrote only the temporary file, which goes with the
        // target object; a file of the target's name is left as it was.
        // A reason of the reader's names the file it read: the picture as
        // the user named it, never a spooled copy, and only once.
        std::string why = resultText(result, source.error);
        for (size_t at = why.find(input); input != picturePath && at != std::string::npos;
             at = why.find(input, at + shown.size())) {
            why.replace(at, input.size(), shown);
        }
        const bool writing = result == FLT_ERR_WRITE || result == FLT_ERR_CREATE;
        err << "save: " << (!writing && why.find(shown) != std::string::npos ? "" : shown + ": ");
        if (result == FLT_ERR_DEPTH) err << bits << " bits per pixel is not a depth the module saves (1, 8 or 24); ";
        if (writing) {
            const std::string reason = refusedWriteReason(saveErrno);
            err << "cannot write " << target.fileShownName() << (reason.empty() ? "" : ": " + reason) << "; ";
        }
        err << why << "\n";
        return HOST_EXIT_FAILED;
    }
    if (options.verbosity == Verbosity::Quiet) return HOST_EXIT_OK;
    const bool toStdout = psdPath == "-";
    if (toStdout && options.verbosity != Verbosity::Verbose) return HOST_EXIT_OK;
    (toStdout ? err : out) << "saved " << shown << " (" << pixelKindName(f.kind) << ") as "
                           << (toStdout ? "standard output" : psdPath) << ": " << f.width << " x " << f.height << ", "
                           << bits << (bits == 1 ? " bit" : " bits") << " per pixel, "
                           << savedForm(bits, preparedKind(bits, f.kind), f) << "\n";
    return HOST_EXIT_OK;
}
