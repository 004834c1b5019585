// The reference host's commands. Each writes its report to `out`, its
// errors to `err`, and returns the process exit status: 0 done, 1 failed,
// 2 wrong usage.
#pragma once

#include <ostream>
#include <string>

#include "filter_module.h"

constexpr int HOST_EXIT_OK = 0;
constexpr int HOST_EXIT_FAILED = 1;
constexpr int HOST_EXIT_USAGE = 2;

// Describes a file: opens it through the kernel, calls fltInfo and prints
// the ImageInfo fields.
int hostInfo(const FilterModule& module, const std::string& path, std::ostream& out, std::ostream& err);

// Loads a PSD file with fltLoad and streams its rows to a PNG or PNM file.
int hostLoad(const FilterModule& module, const std::string& psdPath, const std::string& picturePath,
             std::ostream& out, std::ostream& err);

// Saves a PNG or PNM picture as a PSD file with fltSave at `bits` bits per
// pixel; 0 picks the depth from the picture's kind.
int hostSave(const FilterModule& module, const std::string& picturePath, const std::string& psdPath, int bits,
             std::ostream& out, std::ostream& err);

// Generates pictures of every kind in `dir`, saves each as PSD, describes
// and loads it back, and reports whether the pixels match.
int hostDemo(const FilterModule& module, const std::string& dir, std::ostream& out, std::ostream& err);

// The command line: psdhost info|load|save|demo ...
int hostMain(int argc, char** argv, std::ostream& out, std::ostream& err);
