// Two runs must not share one image: a second writer would interleave its blocks with the
// first's, and each run's check would then fail on data the other wrote. A run holds a lock on
// its image for as long as it lasts: exclusive when it writes, shared when it only reads, so
// that any number of read-only runs may share an image that nobody writes.
// Runs on: the driving thread (the export's: nbdkit's main thread, before it forks); no IRQL:
// outside the kernel model.
#pragma once

#include <filesystem>

namespace sim {

class ImageLock {
public:
    // Throws device::StoreError naming the image when another run holds a lock that this
    // one conflicts with, or when the file cannot be opened.
    ImageLock(const std::filesystem::path &image, bool readOnly);
    ~ImageLock();
    ImageLock(const ImageLock &) = delete;
    ImageLock &operator=(const ImageLock &) = delete;

private:
    int fd_ = -1;
};

}  // namespace sim
