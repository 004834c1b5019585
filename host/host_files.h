// Files the host makes: every output goes to a temporary file beside its
// target and is renamed over it only on success; standard input is spooled
// to a temporary file; SIGINT, SIGTERM, SIGPIPE and SIGHUP remove every
// temporary file still open and end the process with 128 + the signal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "picture.h"

// What is at a path.
enum class PathKind { Missing, Regular, Directory, Other };
PathKind pathKind(const std::string& path);

// The system's reason for the last failed call (errno).
std::string systemReason();

// Checks that an input path names a readable regular file or a device;
// otherwise says why ("cannot open X: No such file or directory", "X is a
// directory").
bool checkInput(const std::string& path, std::string& error);

// 64-bit seek and size of a stdio file.
bool seekFile(std::FILE* file, int64_t offset);
int64_t fileSize(std::FILE* file);

// Installs the SIGINT, SIGTERM and (where there are) SIGPIPE and SIGHUP
// handler (once per process).
void installSignalCleanup();

// A temporary file that is removed when this object goes away, unless it
// was renamed over its target by commit.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates an empty file in `dir` (the system's temporary folder when
    // empty) named after `base`; false with the system's reason.
    bool create(const std::string& dir, const std::string& base, std::string& error);
    const std::string& path() const { return path_; }
    // Renames the file over `target`; false with the system's reason.
    bool renameTo(const std::string& target, std::string& error);
    void remove();

private:
    std::string path_;
    int slot_ = -1;
};

// The name under which an input can be opened and read more than once:
// the path itself once checkInput accepts it, or, for standard input ("-")
// and FIFOs, a spooled copy; false with a reason.
bool readableInput(const std::string& path, TemporaryFile& spool, std::string& input, std::string& error);

// Copies an input that cannot be read twice (standard input for "-", a
// FIFO) into a temporary file; false with a reason.
bool spoolInput(const std::string& path, TemporaryFile& spool, std::string& error);

// Bytes written through a large buffer to a file descriptor, one system
// call per full buffer.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd, bool owned);
    ~FdSink() override;
    // Where the system can, each large write's bytes start on their way to
    // the disk once written, without waiting for them; once the file is in
    // place instead, where its blocks were set aside (writesBackAfterPlacing).
    void writeBackEarly();
    bool writesBackAfterPlacing() const;
    // Where the system can, expect() sets the file's blocks aside at once:
    // its writes then find their room taken already, and the blocks lie
    // together. Room left over at the close is given back.
    void reserveOnExpect();
    void expect(uint64_t bytes) override;
    bool write(const void* data, size_t size) override;
    // Writes what is buffered; false when the system refused it.
    bool flush();
    // Flushes and closes an owned descriptor.
    bool close();
    // The system's reason for the first refused write, or empty.
    std::string failure() const;

private:
    bool fail();

    int fd_;
    bool owned_;
    bool failed_ = false;
    int errorNumber_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    bool writebackEarly_ = false;
    bool reserveOnExpect_ = false;
    uint64_t reserved_ = 0;  // bytes set aside by expect()
    uint64_t written_ = 0;   // bytes the system took
    uint64_t startedTo_ = 0;  // bytes on their way to the disk (writeBackEarly)
    bool writeStraight(const void* data, size_t size);
    void startWritebackOfWritten(uint64_t atLeast);
};

// The destination of one output. A regular file, or a name that does not
// exist yet, is written as a temporary file beside it and renamed over it
// by commit. A device or FIFO is written directly (never removed,
// truncated or replaced); "-" is standard output. A directory is refused.
// The page cache of a file that an output is about to replace, given back
// on a thread of its own while the output is written: the rename that puts
// the output in place then has none of those pages to drop. Only cached
// copies of bytes already on disk go; the file itself is untouched, so it
// is still whole when the output fails. Does nothing where the system has
// no such call.
class ReplacedFileCache {
public:
    ReplacedFileCache() = default;
    ReplacedFileCache(const ReplacedFileCache&) = delete;
    ReplacedFileCache& operator=(const ReplacedFileCache&) = delete;
    ~ReplacedFileCache() { wait(); }
    void release(const std::string& path);
    void wait();

private:
    std::thread thread_;
};

class OutputTarget {
public:
    // For bytes written in order (a picture): sink() takes them.
    bool openStream(const std::string& target, std::string& error);
    // For a writer that needs a file it can seek in (the module's saver):
    // it writes filePath(), and commit puts that file in place.
    bool openFile(const std::string& target, std::string& error);
    ByteSink& sink() { return *sink_; }
    const std::string& filePath() const { return temporary_.path(); }
    // The output is complete: put it in place. Without a commit nothing of
    // it stays behind.
    bool commit(std::string& error);
    // "cannot write TARGET: REASON" once the system refused a write through
    // sink(), else empty.
    std::string writeFailure() const;
    // The target as messages name it ("standard output" for "-").
    std::string shownName() const;
    // What filePath() is, as messages name it: the target, or for a device
    // or standard output the temporary file written first.
    std::string fileShownName() const;

private:
    bool copyInto(int fd, std::string& error);

    std::string target_;
    std::string placed_;   // the file that a commit replaces (links followed)
    bool direct_ = false;  // the target itself, or standard output
    int directFd_ = -1;
    bool toStdout_ = false;
    TemporaryFile temporary_;
    std::unique_ptr<FdSink> sink_;
    ReplacedFileCache replacedCache_;
};
