// A size-limited tmpfs on a fresh directory, for saves onto a full disk.
// It is mounted only where the system allows it (Linux, run as root) and
// unmounted on every path; elsewhere mounted() is false and why() says why,
// for the test's skip message.
#pragma once

#include <string>

#include "test_support.h"

class SmallFilesystem {
public:
    explicit SmallFilesystem(const char* size = "64k");
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    TempDir dir_;  // removed after the unmount
    std::string root_;
    bool mounted_ = false;
    std::string why_;
};
