/*
 * Holds a flock lock on an image file from construction to destruction, and turns a failed open or
 * a conflicting lock into a StoreError that names the path.
 */
#include "world/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "devices/emulated/backing_store.h"

namespace sim {
namespace {

std::string Quoted(const std::filesystem::path &path) { return "'" + path.string() + "'"; }

}  // namespace

// The lock has a descriptor of its own: flock locks belong to an open file, and the stores that
// read and write the image take none.
ImageLock::ImageLock(const std::filesystem::path &image, bool readOnly)
{
    fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        throw device::StoreError("cannot open image file " + Quoted(image) + ": " +
                                    std::generic_category().message(error) +
                                    "; check the path: an image file must exist");
    }
    // LOCK_NB makes a conflict fail at once with EWOULDBLOCK instead of waiting for the other run
    // to end.
    int operation = (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int result = -1;
    do {
        result = ::flock(fd_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Kept before close, which may change errno. The close is needed here because a
        // constructor that throws never gets its destructor run.
        int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) {
            throw device::StoreError(
                "image file " + Quoted(image) + " is in use by another run, which " +
                (readOnly ? "writes it" : "reads or writes it") +
                ": wait until it ends, or give this run a copy of the image");
        }
        throw device::StoreError("cannot lock image file " + Quoted(image) + ": " +
                                    std::generic_category().message(error));
    }
}

// fd_ is open here, since a failed constructor leaves no object; closing it gives up the lock.
ImageLock::~ImageLock() { ::close(fd_); }

}  // namespace sim
