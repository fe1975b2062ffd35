/*
 * Plays another run that holds an image: a table of lock conflicts, the words tests use for them,
 * and an flock holder.
 */
#include "tests/support/image_lock_cases.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace bulkscsi::test {

const std::vector<ImageLockCase> &ImageLockCases()
{
    // Only two readers get along; a writer on either side means refusal.
    static const std::vector<ImageLockCase> cases{
        {LOCK_EX, false, true},
        {LOCK_EX, true, true},
        {LOCK_SH, false, true},
        {LOCK_SH, true, false},
    };
    return cases;
}

std::string Described(const ImageLockCase &lock, const std::string &run)
{
    return std::string(lock.held == LOCK_EX ? "held for writing" : "held for reading") +
           (lock.readOnly ? ", read-only " : ", writing ") + run;
}

std::string InUseByAnotherRun(const std::string &image)
{
    return "'" + image + "' is in use by another run";
}

// LOCK_NB makes a conflict fail at once instead of blocking the test. fd_ must be declared before
// held_, whose initializer uses it.
HeldImageLock::HeldImageLock(const std::string &image, int kind)
    : fd_(::open(image.c_str(), O_RDONLY | O_CLOEXEC)),
      held_(fd_ >= 0 && ::flock(fd_, kind | LOCK_NB) == 0)
{
}

HeldImageLock::~HeldImageLock()
{
    // Closing the descriptor also drops the lock; a failed open left nothing to close.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace bulkscsi::test
