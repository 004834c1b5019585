// Runs a fuzz target over the inputs named on the command line, without
// libFuzzer: each argument is a file or a folder (every file below it, in
// name order). --prefix HEX puts the given bytes in front of every input,
// so that plain PSD files can feed a target that takes a parameter prefix.
//
// A failing check aborts inside the target. Exit status 77 when an input
// path does not exist (the test is skipped), 1 when there was no input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

bool parseHex(const char* text, std::vector<uint8_t>& out) {
    const size_t n = std::strlen(text);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned value = 0;
        if (std::sscanf(text + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> prefix;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--prefix") == 0 && i + 1 < argc) {
            if (!parseHex(argv[++i], prefix)) {
                std::fprintf(stderr, "bad --prefix %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        const fs::path path = argv[i];
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> found;
            for (const auto& entry : fs::recursive_directory_iterator(path)) {
                if (entry.is_regular_file()) found.push_back(entry.path());
            }
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(path, error)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 77;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    for (const fs::path& path : inputs) {
        std::error_code error;
        const uintmax_t fileBytes = fs::file_size(path, error);
        std::ifstream in(path, std::ios::binary);
        if (error || !in) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        // A block of exactly the input's size (never null), so that the
        // target cannot read past the input.
        const size_t size = prefix.size() + static_cast<size_t>(fileBytes);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
        std::copy(prefix.begin(), prefix.end(), bytes.get());
        if (!in.read(reinterpret_cast<char*>(bytes.get() + prefix.size()), static_cast<std::streamsize>(fileBytes))) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.get(), size);
    }
    std::printf("%zu inputs run\n", inputs.size());
    return 0;
}
