/*
 * Holds one anonymous mapping from construction to destruction, with moves handing the pages from
 * one object to another. A null base_ marks an object that owns nothing, which the destructor
 * skips.
 */
#include "platform/loader/image_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace standin {
namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr int kBelow4GiB = MAP_32BIT;
#else
constexpr int kBelow4GiB = 0;  // every address is below 4 GiB
#endif

[[noreturn]] void ThrowSystemError(int error, const std::string &what)
{
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

// Rounds up to whole pages: 0x1001 bytes become 0x2000, while 0x1000 stays as it is.
ImageMapping::ImageMapping(std::size_t bytes)
    : size_((bytes + kPageSize - 1) / kPageSize * kPageSize)
{
    void *base = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | kBelow4GiB, -1, 0);
    if (base == MAP_FAILED) {
        ThrowSystemError(errno, "cannot map " + std::to_string(size_) +
                                    " bytes below 4 GiB for a driver image");
    }
    base_ = static_cast<uint8_t *>(base);
    // The end is computed in 64 bits so that it cannot wrap on a 32-bit host. The pages are
    // unmapped by hand because a constructor that throws never gets its destructor run.
    if (uint64_t{Base()} + size_ > k4GiB) {
        munmap(base_, size_);
        ThrowSystemError(ENOMEM, "the host mapped a driver image above 4 GiB");
    }
}

ImageMapping::~ImageMapping()
{
    if (base_ != nullptr) {
        munmap(base_, size_);
    }
}

ImageMapping::ImageMapping(ImageMapping &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

ImageMapping &ImageMapping::operator=(ImageMapping &&other) noexcept
{
    if (this != &other) {
        // Takes over the current pages and unmaps them when the block ends. Without the self
        // check, a self-move would lose them.
        ImageMapping old(std::move(*this));
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ImageMapping::Protect(std::size_t offset, std::size_t length, int protection)
{
    if (length == 0) {
        return;
    }
    // The offset must be a multiple of the page size, or mprotect fails and this throws.
    if (mprotect(base_ + offset, length, protection) != 0) {
        ThrowSystemError(errno, "cannot set the access of a driver image's pages");
    }
}

}  // namespace standin
