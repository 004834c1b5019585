// Runs the host's commands in the test process and keeps what they print.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "host/host_commands.h"
#include "picture_files.h"
#include "test_support.h"

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

HostRun runInfo(const std::string& path);
HostRun runLoad(const std::string& psd, const std::string& picture);
HostRun runSave(const std::string& picture, const std::string& psd, int bits = 0);
// The whole command line, as psdhost's main gets it.
HostRun runCommandLine(const std::vector<std::string>& args);

// The value printed after a label of psdhost info ("width", "bits per pixel").
std::string infoField(const std::string& out, const std::string& label);

// A PSD file description with these header numbers and no image data.
PsdFile psdWith(uint16_t mode, uint16_t channels, uint16_t depth, uint32_t columns, uint32_t rows,
                uint16_t compression = 0);

// The header numbers of a PSD file.
struct PsdFacts {
    int channels = -1, depth = -1, mode = -1;
    uint32_t rows = 0, columns = 0;
};
PsdFacts psdFacts(const Bytes& file);
