/*
 * Hands out blocks from one 512 MiB mapping that is reserved on first use. A request is rounded up
 * to a power-of-two class and takes a freed block of that class, or else fresh space carved at
 * next_; space once carved stays with its class. The class is worked out again from the byte count
 * on release, so a block must be freed with the size it was allocated with. SystemBuffer keeps the
 * two together.
 */
#include "platform/runtime/system_memory.h"

#include "platform/runtime/address_sanitizer.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>


namespace standin {
namespace {

constexpr std::size_t kRegionBytes = std::size_t{512} << 20;
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kSmallestClass = 16;
constexpr int kClasses = 26;  // 16 bytes to 512 MiB

// Rounds up to the next class: 100 bytes pass 16, 32 and 64 and stop at 128, index 3.
int ClassOf(std::size_t bytes)
{
    int index = 0;
    std::size_t size = kSmallestClass;
    while (size < bytes) {
        size <<= 1;
        ++index;
    }
    return index;
}

std::size_t ClassBytes(int index) { return kSmallestClass << index; }

// One reserved region, carved into power-of-two blocks that are recycled per size class.
class Region {
public:
    Region()
    {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if UINTPTR_MAX > 0xFFFFFFFFu
        flags |= MAP_32BIT;
#endif
        void *base = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error(
                "cannot reserve system memory below 4 GiB; the host needs 512 MiB of free "
                "address space there");
        }
        base_ = static_cast<unsigned char *>(base);
        next_ = base_;
        STANDIN_POISON(base_, kRegionBytes);
    }

    void *Allocate(std::size_t bytes, unsigned char fill)
    {
        // An empty request counts as one byte, so it still gets a block of its own; Free does the
        // same to find the same class.
        std::size_t want = bytes == 0 ? 1 : bytes;
        int index = ClassOf(want);
        // One byte over 512 MiB gives index 26, past the end of free_.
        if (index >= kClasses) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned char *block = nullptr;
        auto &free = free_[index];
        if (!free.empty()) {
            block = free.back();
            free.pop_back();
        } else {
            block = Carve(ClassBytes(index));
            if (block == nullptr) {
                return nullptr;
            }
        }
        // Only the bytes asked for are opened: of a 128-byte block given for 100, the last 28 stay
        // poisoned, so that AddressSanitizer reports an overrun.
        STANDIN_UNPOISON(block, want);
        std::memset(block, fill, want);
        live_[block] = want;
        return block;
    }

    void Free(void *block, std::size_t bytes)
    {
        std::size_t want = bytes == 0 ? 1 : bytes;
        int index = ClassOf(want);
        // Filled before poisoning, and both before the block joins its free list: from then on
        // another thread may own it, and its data would be overwritten.
        std::memset(block, kFreedMemoryByte, want);
        STANDIN_POISON(block, ClassBytes(index));
        std::lock_guard<std::mutex> lock(mutex_);
        live_.erase(static_cast<unsigned char *>(block));
        free_[index].push_back(static_cast<unsigned char *>(block));
    }

    std::size_t BytesFrom(const void *address)
    {
        auto *byte = static_cast<const unsigned char *>(address);
        std::lock_guard<std::mutex> lock(mutex_);
        // The first block starting beyond the address; the one before it is the only one that can
        // hold it. In a 100-byte block, offset 40 leaves 60 bytes and offset 100 leaves 0.
        auto after = live_.upper_bound(byte);
        if (after == live_.begin()) {
            return 0;
        }
        auto block = std::prev(after);
        auto offset = static_cast<std::size_t>(byte - block->first);
        return offset < block->second ? block->second - offset : 0;
    }

    bool Contains(const void *address) const
    {
        auto *byte = static_cast<const unsigned char *>(address);
        return byte >= base_ && byte < base_ + kRegionBytes;
    }

private:
    unsigned char *Carve(std::size_t bytes)
    {
        // Blocks are aligned to their own size, up to a page. With 48 bytes used, a 128-byte block
        // starts at offset 128 and next_ moves to 256; the 80 bytes skipped are not used again.
        std::size_t align = bytes < kPageBytes ? bytes : kPageBytes;
        auto offset = static_cast<std::size_t>(next_ - base_);
        offset = (offset + align - 1) / align * align;
        if (offset + bytes > kRegionBytes) {
            // next_ has not moved, so a smaller request may still fit.
            return nullptr;
        }
        next_ = base_ + offset + bytes;
        return base_ + offset;
    }

    std::mutex mutex_;
    unsigned char *base_ = nullptr;
    unsigned char *next_ = nullptr;
    std::array<std::vector<unsigned char *>, kClasses> free_;
    std::map<const unsigned char *, std::size_t> live_;  // allocated blocks and their sizes
};

Region &TheRegion()
{
    static Region region;
    return region;
}

}  // namespace

void *AllocateSystemMemory(std::size_t bytes, unsigned char fill)
{
    return TheRegion().Allocate(bytes, fill);
}

void FreeSystemMemory(void *block, std::size_t bytes)
{
    if (block != nullptr) {
        TheRegion().Free(block, bytes);
    }
}

bool IsSystemMemory(const void *address) { return TheRegion().Contains(address); }

std::size_t SystemBytesFrom(const void *address) { return TheRegion().BytesFrom(address); }

SystemBuffer::SystemBuffer(std::size_t bytes)
    : data_(static_cast<unsigned char *>(AllocateSystemMemory(bytes))), size_(bytes)
{
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

SystemBuffer::~SystemBuffer() { FreeSystemMemory(data_, size_); }

SystemBuffer::SystemBuffer(SystemBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

SystemBuffer &SystemBuffer::operator=(SystemBuffer &&other) noexcept
{
    // Without this check, assigning a buffer to itself would free its block and then keep the
    // pointer to it.
    if (this != &other) {
        FreeSystemMemory(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace standin
