// System-space memory for the host: every block lies below 4 GiB, so that the 32-bit addresses
// of the driver's command record can reach it on a 64-bit host. Pool, SRB data buffers and
// device extensions all come from here.
// Runs on: any thread that allocates or frees, at up to DISPATCH_LEVEL (pool, SRB buffers and
// device extensions alike).
#pragma once

#include <cstddef>

namespace standin {

// What a freed block holds (when AddressSanitizer does not stop the read first): a stale
// pointer reads this, never the data the block held.
inline constexpr unsigned char kFreedMemoryByte = 0xDD;

// Returns memory aligned to 16 bytes with every byte set to fill (zero unless the caller models
// memory that comes back holding old data), or nullptr when the region is exhausted. Blocks of
// a page or more are page-aligned.
void *AllocateSystemMemory(std::size_t bytes, unsigned char fill = 0);
// Fills the block with kFreedMemoryByte and poisons it for AddressSanitizer.
void FreeSystemMemory(void *block, std::size_t bytes);
bool IsSystemMemory(const void *address);
// The bytes from the address to the end of the allocated block that holds it; 0 when no
// allocated block does. How the stand-in tells a buffer too short for a transfer.
std::size_t SystemBytesFrom(const void *address);

// An owned block of system memory, for buffers the host hands the driver.
class SystemBuffer {
public:
    SystemBuffer() = default;
    explicit SystemBuffer(std::size_t bytes);
    ~SystemBuffer();
    SystemBuffer(SystemBuffer &&other) noexcept;
    SystemBuffer &operator=(SystemBuffer &&other) noexcept;
    SystemBuffer(const SystemBuffer &) = delete;
    SystemBuffer &operator=(const SystemBuffer &) = delete;

    unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }
    template <typename T>
    T *as() const { return reinterpret_cast<T *>(data_); }

private:
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace standin
