// The memory a driver image is loaded into: zero-filled pages below 4 GiB, since the image's
// relocated addresses and its import address table hold 32-bit addresses. Unmapped when the
// mapping is destroyed.
// Runs on: the loading thread; no IRQL: outside the kernel model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace standin {

class ImageMapping {
public:
    // Read-write pages for at least `bytes` bytes. Throws std::system_error when none are left.
    explicit ImageMapping(std::size_t bytes);
    ~ImageMapping();

    ImageMapping(ImageMapping &&other) noexcept;
    ImageMapping &operator=(ImageMapping &&other) noexcept;
    ImageMapping(const ImageMapping &) = delete;
    ImageMapping &operator=(const ImageMapping &) = delete;

    std::span<uint8_t> Bytes() const { return {base_, size_}; }
    uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
    std::size_t Size() const { return size_; }

    // Sets the access of whole pages: `protection` is a combination of PROT_READ, PROT_WRITE
    // and PROT_EXEC, or PROT_NONE. Throws std::system_error when the host refuses.
    void Protect(std::size_t offset, std::size_t length, int protection);

    static constexpr std::size_t kPageSize = 4096;  // an i386 page

private:
    uint8_t *base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace standin
