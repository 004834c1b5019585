/*
 * Mounts a tmpfs of limited size inside a fresh temporary directory and unmounts it on
 * destruction. A refused mount is no error here: the reason is kept for the caller.
 */
#include "small_filesystem.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

SmallFilesystem::SmallFilesystem(const char* size) : root_(dir_.path("mnt")) {
#if defined(__linux__)
    if (mkdir(root_.c_str(), 0700) != 0) {
        why_ = std::strerror(errno);
        return;
    }
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = mount("psdtest", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
#else
    (void)size;
    why_ = "only the Linux build mounts a size-limited tmpfs";
#endif
}

SmallFilesystem::~SmallFilesystem() {
#if defined(__linux__)
    // This runs before dir_ is destroyed and deletes the tree. MNT_DETACH succeeds even if a file
    // there is still open.
    if (mounted_ && umount2(root_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount " << root_ << ": " << std::strerror(errno);
    }
#endif
}
