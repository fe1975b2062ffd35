// Another run holding an image, as a test plays it with the lock every run takes on its image
// (flock on a descriptor of its own): a run that writes the image is refused while anyone holds
// it, a run that only reads it only while someone writes it. The simulator and the export take
// that one lock, and their tests go through the same cases.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include <string>
#include <vector>

namespace bulkscsi::test {

struct ImageLockCase {
    int held;       // LOCK_EX: another run writes the image; LOCK_SH: it only reads it
    bool readOnly;  // the run under test only reads the image
    bool refused;
};

// Each lock another run may hold, against a run that writes and a run that only reads.
const std::vector<ImageLockCase> &ImageLockCases();
// The case in words, for SCOPED_TRACE: `run` names what is under test ("run", "export").
std::string Described(const ImageLockCase &lock, const std::string &run);
// What a refused run's message says of the image.
std::string InUseByAnotherRun(const std::string &image);

// The other run's lock, held for this object's life.
class HeldImageLock {
public:
    HeldImageLock(const std::string &image, int kind);
    ~HeldImageLock();
    HeldImageLock(const HeldImageLock &) = delete;
    HeldImageLock &operator=(const HeldImageLock &) = delete;

    bool Opened() const { return fd_ >= 0; }
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_;
};

}  // namespace bulkscsi::test
