/*
 * Picks the PNG or PNM code for a picture and moves whole pictures through it row by row. Reading
 * goes by the first bytes of the file, writing by the container that the path and pixel kind give.
 * Failures come back as false or a null pointer, with the reason in error.
 */
#include "picture_files.h"

#include <cstdio>
#include <cstring>

#include "host_files.h"
#include "pnm_file.h"
#if defined(PSDHOST_WITH_PNG)
#include "png_file.h"
#include "png_runtime.h"
#endif

bool looksLikePng(const uint8_t* bytes, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size test comes first so that memcmp does not read past a shorter buffer.
    return size >= 8 && std::memcmp(bytes, signature, 8) == 0;
}

std::string noPngMessage() {
#if defined(PSDHOST_WITH_PNG)
    std::string why;
    // Called for the reason it leaves in why; the result itself is not needed.
    pngRuntimeLoaded(why);
    return why + "; use .pbm, .pgm, .ppm, .pnm or .pam";
#else
    return "PNG support is not built into this psdhost; use .pbm, .pgm, .ppm, .pnm or .pam";
#endif
}

std::unique_ptr<RowReader> openPictureReader(const std::string& path, bool keepAlpha, std::string& error) {
    if (!checkInput(path, error)) return nullptr;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + systemReason();
        return nullptr;
    }
    uint8_t magic[8] = {0};
    // A file under 8 bytes gives a smaller n, which keeps both format tests to the bytes really
    // read.
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    if (looksLikePng(magic, n)) {
#if defined(PSDHOST_WITH_PNG)
        return openPngReader(path, keepAlpha, error);
#else
        error = noPngMessage();
        return nullptr;
#endif
    }
    if (!looksLikePnm(magic, n)) {
        error = path + ": not a PNG or PNM picture";
        return nullptr;
    }
    std::unique_ptr<RowReader> reader = openPnmReader(path, keepAlpha, error);
    if (!reader) error = path + ": " + error;
    return reader;
}

std::unique_ptr<RowWriter> openPictureWriter(ByteSink& sink, Container container, const PictureFormat& format,
                                             const PngSettings& png, std::string& error) {
    if (container == Container::Png) {
#if defined(PSDHOST_WITH_PNG)
        return openPngWriter(sink, format, png, error);
#else
        (void)png;
        error = noPngMessage();
        return nullptr;
#endif
    }
    return openPnmWriter(sink, container, format, error);
}

bool writePicture(const std::string& path, const Picture& picture, std::string& error) {
    // A general Pnm container has to become a definite one here, as openPictureWriter does not
    // take it.
    const Container container = resolveContainer(containerForPath(path), picture.format.kind);
    if (container == Container::Unknown || !containerHolds(container, picture.format.kind)) {
        error = "cannot write a " + std::string(pixelKindName(picture.format.kind)) + " picture as " + path;
        return false;
    }
    // Declared before the writer, so it is destroyed after it and the sink outlives its user.
    OutputTarget target;
    if (!target.openStream(path, error)) return false;
    std::unique_ptr<RowWriter> writer =
        openPictureWriter(target.sink(), container, picture.format, PngSettings{}, error);
    if (!writer) return false;
    for (uint32_t y = 0; y < picture.format.height; ++y) {
        if (!writer->writeRow(picture.row(y))) {
            error = writer->error();
            return false;
        }
    }
    // A writer may hold output back until finish, so commit has to follow it; an earlier failure
    // returns without committing.
    if (!writer->finish()) {
        error = writer->error();
        return false;
    }
    return target.commit(error);
}

bool readPicture(const std::string& path, Picture& picture, bool keepAlpha, std::string& error) {
    std::unique_ptr<RowReader> reader = openPictureReader(path, keepAlpha, error);
    if (!reader) return false;
    // Reset only once the file has opened: a failed open leaves the caller's picture as it was,
    // while a failed row leaves it partly filled.
    picture = Picture{};
    picture.format = reader->format();
    allocatePicture(picture);
    for (uint32_t y = 0; y < picture.format.height; ++y) {
        if (!reader->readRow(y, picture.row(y))) {
            error = reader->error();
            return false;
        }
    }
    return true;
}
