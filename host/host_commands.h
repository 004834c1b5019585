// The reference host's commands. Each writes its report to `out`, its
// errors to `err`, and returns the process exit status: 0 done, 1 failed,
// 2 wrong usage.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "filter_module.h"
#include "picture.h"
#include "picture_files.h"
#include "progress.h"

constexpr int HOST_EXIT_OK = 0;
constexpr int HOST_EXIT_FAILED = 1;
constexpr int HOST_EXIT_USAGE = 2;

enum class Verbosity { Quiet, Normal, Verbose };

struct HostOptions {
    Verbosity verbosity = Verbosity::Normal;
    ProgressMode progress = ProgressMode::Auto;
    PngSettings png;
    // The picture format of an output whose name does not tell it (load);
    // Unknown: by the name, and PNM for standard output.
    Container format = Container::Unknown;
    bool json = false;  // info: one JSON object per file
};

// Describes files: the ImageInfo fields from fltInfo and the header facts
// the host reads itself (mode, channels, depth, compression), and whether
// the module loads the file; with options.json one JSON line per file.
int hostInfo(const FilterModule& module, const std::vector<std::string>& paths, std::ostream& out,
             std::ostream& err, const HostOptions& options = {});
inline int hostInfo(const FilterModule& module, const std::string& path, std::ostream& out, std::ostream& err,
                    const HostOptions& options = {}) {
    return hostInfo(module, std::vector<std::string>{path}, out, err, options);
}

// Loads a PSD file with fltLoad and streams its rows to a PNG or PNM file
// ("-": standard input and output).
int hostLoad(const FilterModule& module, const std::string& psdPath, const std::string& picturePath,
             std::ostream& out, std::ostream& err, const HostOptions& options = {});

// Saves a PNG or PNM picture as a PSD file with fltSave at `bits` bits per
// pixel; 0 picks the depth from the picture's kind.
int hostSave(const FilterModule& module, const std::string& picturePath, const std::string& psdPath, int bits,
             std::ostream& out, std::ostream& err, const HostOptions& options = {});

// Converts many files into `outDir`, each to its base name with the new
// extension, `jobs` at once; reports each failure and goes on; the last
// line counts the converted and the failed files.
enum class BatchCommand { Load, Save };
int hostBatch(const FilterModule& module, BatchCommand command, const std::vector<std::string>& files,
              const std::string& outDir, int bits, int jobs, std::ostream& out, std::ostream& err,
              const HostOptions& options = {});

// Generates pictures of every kind in `dir`, saves each as PSD, describes
// and loads it back, and reports whether the pixels match.
int hostDemo(const FilterModule& module, const std::string& dir, std::ostream& out, std::ostream& err);

// The command line: psdhost info|load|save|demo|help ...
int hostMain(int argc, char** argv, std::ostream& out, std::ostream& err);

// Runs `work` and returns its status; an exception that escapes it becomes
// a message on `err` ("WHO: out of memory") and exit status 1.
int runGuarded(const char* who, std::ostream& err, const std::function<int()>& work);
