#include "host_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "optional_thread.h"

namespace {

#if defined(_WIN32)
constexpr int OPEN_BINARY = _O_BINARY;
int sysOpen(const char* path, int flags, int mode) { return _open(path, flags | OPEN_BINARY, mode); }
int sysClose(int fd) { return _close(fd); }
long sysWrite(int fd, const void* data, size_t n) { return _write(fd, data, static_cast<unsigned>(n)); }
long sysRead(int fd, void* data, size_t n) { return _read(fd, data, static_cast<unsigned>(n)); }
int sysUnlink(const char* path) { return _unlink(path); }
int processId() { return _getpid(); }
constexpr int CREATE_MODE = _S_IREAD | _S_IWRITE;
#else
int sysOpen(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
int sysClose(int fd) { return ::close(fd); }
long sysWrite(int fd, const void* data, size_t n) { return static_cast<long>(::write(fd, data, n)); }
long sysRead(int fd, void* data, size_t n) { return static_cast<long>(::read(fd, data, n)); }
int sysUnlink(const char* path) { return ::unlink(path); }
int processId() { return static_cast<int>(::getpid()); }
constexpr int CREATE_MODE = 0666;
#endif

// Temporary files the signal handler removes: fixed buffers, claimed and
// released with lock-free atomics, so that the handler only reads memory
// and calls unlink.
// Room for every job of the largest batch (-j 256) with a spooled input,
// an output and an interlaced picture's rows each.
constexpr int CLEANUP_SLOTS = 1024;
constexpr size_t CLEANUP_PATH_BYTES = 1024;
char cleanupPaths[CLEANUP_SLOTS][CLEANUP_PATH_BYTES];
std::atomic<int> cleanupState[CLEANUP_SLOTS];  // 0 free, 1 claimed, 2 armed

int armCleanup(const std::string& path) {
    if (path.size() >= CLEANUP_PATH_BYTES) return -1;
    for (int i = 0; i < CLEANUP_SLOTS; ++i) {
        int expected = 0;
        if (cleanupState[i].compare_exchange_strong(expected, 1)) {
            std::memcpy(cleanupPaths[i], path.c_str(), path.size() + 1);
            cleanupState[i].store(2);
            return i;
        }
    }
    return -1;
}

void disarmCleanup(int slot) {
    if (slot >= 0) cleanupState[slot].store(0);
}

extern "C" void removeTemporariesAndExit(int signalNumber) {
    for (int i = 0; i < CLEANUP_SLOTS; ++i) {
        if (cleanupState[i].load() == 2) sysUnlink(cleanupPaths[i]);
    }
    _exit(128 + signalNumber);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string systemTemporaryFolder() {
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n > 0 && n <= MAX_PATH) return std::string(buffer, n);
    return ".";
#else
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
#endif
}

#if defined(_WIN32)
std::string windowsReason(DWORD code) {
    char text[256] = {0};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}
#endif

// Gives a new file the permission bits of the file it is to replace.
void keepModeOf(const std::string& target, const std::string& path) {
#if !defined(_WIN32)
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode & 07777);
#else
    (void)target;
    (void)path;
#endif
}

std::atomic<unsigned> temporarySerial{0};

// Where a file written to `path` belongs: a symbolic link is followed, so
// that the file it names is replaced and the link stays a link, as when a
// program opens the name for writing; a link to a name that does not exist
// yet makes that file.
std::string throughLinks(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p = path;
    std::error_code ec;
    for (int depth = 0; depth < 40 && fs::is_symlink(p, ec); ++depth) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return path;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.string();
}

}  // namespace

PathKind pathKind(const std::string& path) {
#if defined(_WIN32)
    // Devices (NUL, CON, COM1) and pipes are no files on disk, whatever
    // the C runtime's stat makes of their names.
    const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(handle);
        CloseHandle(handle);
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) return PathKind::Other;
    }
    struct _stati64 st;
    if (_stati64(path.c_str(), &st) != 0) return PathKind::Missing;
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
#endif
    if ((st.st_mode & S_IFMT) == S_IFDIR) return PathKind::Directory;
    if ((st.st_mode & S_IFMT) == S_IFREG) return PathKind::Regular;
    return PathKind::Other;
}

std::string systemReason() { return std::strerror(errno); }

bool checkInput(const std::string& path, std::string& error) {
    const PathKind kind = pathKind(path);
    if (kind == PathKind::Directory) {
        error = path + " is a directory";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + systemReason();
        return false;
    }
    std::fclose(file);
    return true;
}

bool seekFile(std::FILE* file, int64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, offset, SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

int64_t fileSize(std::FILE* file) {
#if defined(_WIN32)
    struct _stati64 st;
    if (_fstati64(_fileno(file), &st) != 0) return -1;
#else
    struct stat st;
    if (::fstat(fileno(file), &st) != 0) return -1;
#endif
    return (st.st_mode & S_IFMT) == S_IFREG ? static_cast<int64_t>(st.st_size) : -1;
}

void installSignalCleanup() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    std::signal(SIGINT, removeTemporariesAndExit);
    std::signal(SIGTERM, removeTemporariesAndExit);
#if defined(SIGPIPE) && defined(SIGHUP)
    // A reader that stops early (psdhost load - - | head) ends the process
    // as before, without leaving a spooled input behind; so does a closed
    // terminal.
    std::signal(SIGPIPE, removeTemporariesAndExit);
    std::signal(SIGHUP, removeTemporariesAndExit);
#endif
}

// ---- temporary files ---------------------------------------------------------------

TemporaryFile::~TemporaryFile() { remove(); }

bool TemporaryFile::create(const std::string& dir, const std::string& base, std::string& error) {
    remove();
    std::string folder = dir.empty() ? systemTemporaryFolder() : dir;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folder + "." + base + ".psdhost-" + std::to_string(processId()) + "-" +
                                 std::to_string(temporarySerial.fetch_add(1)) + ".tmp";
        // Armed before it exists, so that no moment leaves it behind.
        const int slot = armCleanup(name);
        const int fd = sysOpen(name.c_str(), O_CREAT | O_EXCL | O_RDWR, CREATE_MODE);
        if (fd >= 0) {
            sysClose(fd);
            path_ = name;
            slot_ = slot;
            return true;
        }
        const int why = errno;
        disarmCleanup(slot);
        if (why != EEXIST) {
            errno = why;
            error = systemReason();
            return false;
        }
    }
    error = "no free temporary name";
    return false;
}

bool TemporaryFile::renameTo(const std::string& target, std::string& error) {
#if defined(_WIN32)
    if (!MoveFileExA(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = windowsReason(GetLastError());
        return false;
    }
#else
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
        error = systemReason();
        return false;
    }
#endif
    disarmCleanup(slot_);
    slot_ = -1;
    path_.clear();
    return true;
}

void TemporaryFile::remove() {
    if (!path_.empty()) sysUnlink(path_.c_str());
    disarmCleanup(slot_);
    slot_ = -1;
    path_.clear();
}

bool spoolInput(const std::string& path, TemporaryFile& spool, std::string& error) {
    const bool standardInput = path == "-";
    const std::string shown = standardInput ? "standard input" : path;
    int in = 0;
    if (standardInput) {
#if defined(_WIN32)
        _setmode(0, _O_BINARY);
        const bool terminal = _isatty(0);
#else
        const bool terminal = ::isatty(0);
#endif
        if (terminal) {
            error = "standard input is a terminal; pipe or redirect a file into it";
            return false;
        }
    } else {
        in = sysOpen(path.c_str(), O_RDONLY, 0);
        if (in < 0) {
            error = "cannot open " + path + ": " + systemReason();
            return false;
        }
    }
    std::string why;
    const std::string copyFailed = "cannot copy " + shown + " to a temporary file in " + systemTemporaryFolder() + ": ";
    bool ok = spool.create("", standardInput ? "stdin" : "input", why);
    if (!ok) error = copyFailed + why;
    const int fd = ok ? sysOpen(spool.path().c_str(), O_WRONLY | O_TRUNC, CREATE_MODE) : -1;
    if (ok && fd < 0) {
        error = copyFailed + systemReason();
        ok = false;
    }
    if (ok) {
        FdSink sink(fd, true);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[1 << 20]);
        for (;;) {
            const long n = sysRead(in, buffer.get(), 1 << 20);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "cannot read " + shown + ": " + systemReason();
                ok = false;
                break;
            }
            if (!sink.write(buffer.get(), static_cast<size_t>(n))) break;
        }
        if (!sink.close() && ok) {
            error = copyFailed + sink.failure();
            ok = false;
        }
    }
    if (!standardInput) sysClose(in);
    return ok;
}

bool readableInput(const std::string& path, TemporaryFile& spool, std::string& input, std::string& error) {
    if (path == "-" || pathKind(path) == PathKind::Other) {
        if (!spoolInput(path, spool, error)) return false;
        input = spool.path();
        return true;
    }
    input = path;
    return checkInput(path, error);
}

// ---- buffered descriptor -------------------------------------------------------------

namespace {
constexpr size_t SINK_BUFFER_BYTES = size_t(1) << 20;
// A write of this many bytes or more is not copied into the buffer: it goes
// straight from the caller, after what the buffer holds (the background
// writer's chunks are larger).
constexpr size_t STRAIGHT_WRITE_BYTES = size_t(1) << 16;
// Written bytes are sent on to the disk once this many have gathered.
constexpr uint64_t WRITEBACK_STEP_BYTES = uint64_t(1) << 20;

bool writeAll(int fd, const uint8_t* data, size_t size, uint64_t& written) {
    while (size > 0) {
        const size_t chunk = size < (size_t(1) << 30) ? size : (size_t(1) << 30);
        const long n = sysWrite(fd, data, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        written += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    uint64_t written = 0;
    return writeAll(fd, data, size, written);
}

// `first` then `second`, in one system call where the system has one for it
// (so that a short header and the bytes after it land in one write).
bool writeBoth(int fd, const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize,
               uint64_t& written) {
#if defined(_WIN32)
    return writeAll(fd, first, firstSize, written) && writeAll(fd, second, secondSize, written);
#else
    while (firstSize > 0) {
        struct iovec parts[2] = {{const_cast<uint8_t*>(first), firstSize}, {const_cast<uint8_t*>(second), secondSize}};
        const ssize_t n = ::writev(fd, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t took = static_cast<size_t>(n);
        written += took;
        const size_t fromFirst = took < firstSize ? took : firstSize;
        first += fromFirst;
        firstSize -= fromFirst;
        took -= fromFirst;
        second += took;
        secondSize -= took;
    }
    return writeAll(fd, second, secondSize, written);
#endif
}
}  // namespace

namespace {
#if defined(__linux__)
// Starts the disk write of bytes just written, without waiting for it.
void startWriteback(int fd, int64_t at, size_t size) {
    ::sync_file_range(fd, static_cast<off64_t>(at), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}
// Allocates the file's first `bytes` without changing its size, on file
// systems that set blocks aside as extents (ext2 to ext4, XFS) and so at
// once; elsewhere it may cost what the writes would (tmpfs makes and
// clears every page in the call). False where it is not done, where the
// file system cannot, or has no room (the writes then say so).
bool reserveBlocks(int fd, uint64_t bytes) {
    constexpr long EXT_MAGIC = 0xEF53;
    constexpr long XFS_MAGIC = 0x58465342;
    struct statfs about {};
    if (::fstatfs(fd, &about) != 0) return false;
    const long type = static_cast<long>(about.f_type);
    if (type != EXT_MAGIC && type != XFS_MAGIC) return false;
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off64_t>(bytes)) == 0;
}
// Starts the disk write of a whole file, without waiting for it (a hint).
void startWritebackOf(const std::string& path) {
    const int fd = sysOpen(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    startWriteback(fd, 0, 0);  // 0 bytes: to the end of the file
    sysClose(fd);
}
// Frees what lies allocated past the file's end.
void releaseBlocksPast(int fd, uint64_t size) {
    if (::ftruncate(fd, static_cast<off64_t>(size)) != 0) return;  // a saving of room only
}
#else
void startWriteback(int, int64_t, size_t) {}
bool reserveBlocks(int, uint64_t) { return false; }
void startWritebackOf(const std::string&) {}
void releaseBlocksPast(int, uint64_t) {}
#endif
}  // namespace

void FdSink::writeBackEarly() { writebackEarly_ = true; }

void FdSink::reserveOnExpect() { reserveOnExpect_ = true; }

bool FdSink::writesBackAfterPlacing() const { return writebackEarly_ && reserved_ != 0; }

void FdSink::expect(uint64_t bytes) {
    if (!reserveOnExpect_ || reserved_ != 0 || bytes == 0 || fd_ < 0) return;
    if (reserveBlocks(fd_, bytes)) reserved_ = bytes;
}

// A large write: what is buffered, then these bytes straight from the
// caller, in one system call. Then the disk write of the bytes not yet on
// their way is started, once a mebibyte of them has gathered.
bool FdSink::writeStraight(const void* data, size_t size) {
    errno = 0;
    const bool ok = writeBoth(fd_, buffer_.get(), used_, static_cast<const uint8_t*>(data), size, written_);
    used_ = 0;
    if (!ok) return fail();
    startWritebackOfWritten(WRITEBACK_STEP_BYTES);
    return true;
}

// Starts the disk write of the bytes written and not yet on their way, once
// there are at least `atLeast` of them (writeBackEarly only).
void FdSink::startWritebackOfWritten(uint64_t atLeast) {
    if (!writebackEarly_ || writesBackAfterPlacing() || written_ - startedTo_ < atLeast) return;
    startWriteback(fd_, static_cast<int64_t>(startedTo_), static_cast<size_t>(written_ - startedTo_));
    startedTo_ = written_;
}

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned), buffer_(new uint8_t[SINK_BUFFER_BYTES]) {}

FdSink::~FdSink() {
    if (owned_ && fd_ >= 0) sysClose(fd_);
}

bool FdSink::fail() {
    if (!failed_) errorNumber_ = errno ? errno : EIO;
    failed_ = true;
    return false;
}

std::string FdSink::failure() const { return failed_ ? std::strerror(errorNumber_) : std::string(); }

bool FdSink::write(const void* data, size_t size) {
    if (failed_) return false;
    if (size >= STRAIGHT_WRITE_BYTES) return writeStraight(data, size);
    if (used_ + size > SINK_BUFFER_BYTES && !flush()) return false;
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return true;
}

bool FdSink::flush() {
    if (failed_) return false;
    errno = 0;
    const bool ok = used_ == 0 || writeAll(fd_, buffer_.get(), used_, written_);
    used_ = 0;
    return ok || fail();
}

bool FdSink::close() {
    bool ok = flush();
    if (ok && written_ < reserved_) releaseBlocksPast(fd_, written_);
    if (ok) startWritebackOfWritten(1);
    if (owned_ && fd_ >= 0) {
        errno = 0;
        if (sysClose(fd_) != 0 && ok) ok = fail();
        fd_ = -1;
    }
    return ok;
}

// ---- output targets ----------------------------------------------------------------

namespace {
int openStandardOutput() {
#if defined(_WIN32)
    _setmode(1, _O_BINARY);
#endif
    return 1;
}
}  // namespace

bool OutputTarget::openStream(const std::string& target, std::string& error) {
    target_ = target;
    if (target == "-") {
        direct_ = toStdout_ = true;
        sink_.reset(new FdSink(openStandardOutput(), false));
        return true;
    }
    std::string why;
    switch (pathKind(target)) {
        case PathKind::Directory: error = target + " is a directory"; return false;
        case PathKind::Other: {
            const int fd = sysOpen(target.c_str(), O_WRONLY, CREATE_MODE);
            if (fd < 0) {
                error = "cannot open " + target + " for writing: " + systemReason();
                return false;
            }
            direct_ = true;
            sink_.reset(new FdSink(fd, true));
            return true;
        }
        case PathKind::Regular:
        case PathKind::Missing: break;
    }
    placed_ = throughLinks(target);
    if (!temporary_.create(folderOf(placed_), baseOf(placed_), why)) {
        error = "cannot create " + target + ": " + why;
        return false;
    }
    keepModeOf(placed_, temporary_.path());
    // The file was made empty just now. No O_TRUNC: on ext4 (auto_da_alloc)
    // a truncated file is pushed to the disk whole at its close.
    const int fd = sysOpen(temporary_.path().c_str(), O_WRONLY, CREATE_MODE);
    if (fd < 0) {
        error = "cannot create " + target + ": " + systemReason();
        return false;
    }
    sink_.reset(new FdSink(fd, true));
    sink_->reserveOnExpect();
    replacedCache_.release(placed_);
    // A file that replaces another is on its way to the disk once in place,
    // as ext4 (auto_da_alloc) would have it. ext4 writes it in the rename,
    // on this thread, unless its blocks were set aside: then its writes are
    // started right after the rename (before it, they would hold up the
    // discards with which the rename frees the replaced file's blocks),
    // else as the picture is written.
    if (pathKind(target) == PathKind::Regular) sink_->writeBackEarly();
    return true;
}

void ReplacedFileCache::release(const std::string& path) {
#if defined(POSIX_FADV_DONTNEED)
    if (thread_.joinable() || pathKind(path) != PathKind::Regular) return;
    // Without a thread the rename drops the pages.
    thread_ = threadIfPossible([path] {
        const int fd = sysOpen(path.c_str(), O_RDONLY, 0);
        if (fd < 0) return;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        sysClose(fd);
    });
#else
    (void)path;
#endif
}

void ReplacedFileCache::wait() {
    if (thread_.joinable()) thread_.join();
}

bool OutputTarget::openFile(const std::string& target, std::string& error) {
    target_ = target;
    std::string why;
    PathKind kind = target == "-" ? PathKind::Other : pathKind(target);
    if (kind == PathKind::Directory) {
        error = target + " is a directory";
        return false;
    }
    if (kind == PathKind::Other) {
        // Written whole in the temporary folder, then copied to the target.
        toStdout_ = target == "-";
        direct_ = true;
        if (!temporary_.create("", "output", why)) {
            error = "cannot make a temporary file for " + target + ": " + why;
            return false;
        }
        return true;
    }
    placed_ = throughLinks(target);
    if (!temporary_.create(folderOf(placed_), baseOf(placed_), why)) {
        error = "cannot create " + target + ": " + why;
        return false;
    }
    keepModeOf(placed_, temporary_.path());
    replacedCache_.release(placed_);
    return true;
}

bool OutputTarget::copyInto(int fd, std::string& error) {
    const int in = sysOpen(temporary_.path().c_str(), O_RDONLY, 0);
    if (in < 0) {
        error = "cannot read " + temporary_.path() + ": " + systemReason();
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[SINK_BUFFER_BYTES]);
    bool ok = true;
    for (;;) {
        const long n = sysRead(in, buffer.get(), SINK_BUFFER_BYTES);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!writeAll(fd, buffer.get(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (!ok) error = "cannot write " + shownName() + ": " + systemReason();
    sysClose(in);
    return ok;
}

std::string OutputTarget::shownName() const { return target_ == "-" ? "standard output" : target_; }

std::string OutputTarget::fileShownName() const {
    if (!direct_ || sink_) return shownName();
    return "a temporary file in " + folderOf(temporary_.path()) + " (for " + shownName() + ")";
}

std::string OutputTarget::writeFailure() const {
    const std::string reason = sink_ ? sink_->failure() : std::string();
    return reason.empty() ? reason : "cannot write " + shownName() + ": " + reason;
}

bool OutputTarget::commit(std::string& error) {
    const bool writeBackPlaced = sink_ && !direct_ && sink_->writesBackAfterPlacing();
    if (sink_) {
        // A picture written through the sink.
        const bool written = direct_ ? sink_->flush() && (toStdout_ || sink_->close()) : sink_->close();
        if (!written) {
            error = writeFailure();
            return false;
        }
        if (direct_) return true;
    } else if (direct_) {
        // A file written whole, copied to a device, a FIFO or standard output.
        const int fd = toStdout_ ? openStandardOutput() : sysOpen(target_.c_str(), O_WRONLY, CREATE_MODE);
        if (fd < 0) {
            error = "cannot open " + target_ + " for writing: " + systemReason();
            return false;
        }
        const bool ok = copyInto(fd, error);
        if (!toStdout_) sysClose(fd);
        return ok;
    }
    std::string why;
    replacedCache_.wait();
    if (!temporary_.renameTo(placed_, why)) {
        error = "cannot replace " + target_ + ": " + why;
        return false;
    }
    if (writeBackPlaced) startWritebackOf(placed_);
    return true;
}
