// Where a logical unit keeps its blocks: in memory (the default) or in a raw image file.
// Runs on: the unit's thread of the moment (the one that submits the transfer, under the unit's
// lock), and the driving thread when it makes, checks or flushes the store; no IRQL of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace device {

// A store that cannot be opened or flushed; the message names the file and the reason.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StoreAccess { ReadWrite, ReadOnly };

// Byte-addressed storage of a fixed size. Read and Write return false when the bytes could not
// be moved (outside the store, refused by a read-only store, or an I/O error); the disk model
// turns that into a medium error. Callers serialise access.
class BackingStore {
public:
    virtual ~BackingStore() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool ReadOnly() const = 0;
    virtual bool Read(std::uint64_t offset, std::span<std::uint8_t> bytes) = 0;
    virtual bool Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Makes every write so far durable; throws StoreError when it cannot.
    virtual void Flush() = 0;
};

// Memory that only holds what has been written: untouched chunks read as zero, so a large
// medium costs nothing until it is used.
class MemoryStore final : public BackingStore {
public:
    explicit MemoryStore(std::uint64_t size, StoreAccess access = StoreAccess::ReadWrite);

    std::uint64_t Size() const override { return size_; }
    bool ReadOnly() const override { return access_ == StoreAccess::ReadOnly; }
    bool Read(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void Flush() override {}

private:
    static constexpr std::uint64_t kChunkBytes = 64 * 1024;
    using Chunk = std::unique_ptr<std::uint8_t[]>;

    template <typename Step>
    static void ForEachChunk(std::uint64_t offset, std::size_t bytes, Step step);

    std::uint64_t size_;
    StoreAccess access_;
    std::unordered_map<std::uint64_t, Chunk> chunks_;
};

// A raw image file, opened as it is (never created or resized). Every write goes to the file at
// once, so what the driver was told is written survives the program however it ends; Flush and
// the destructor also push it to the device.
class ImageFileStore final : public BackingStore {
public:
    // Throws StoreError naming the file and the reason when it cannot be used.
    ImageFileStore(const std::filesystem::path &path, StoreAccess access);
    ~ImageFileStore() override;
    ImageFileStore(const ImageFileStore &) = delete;
    ImageFileStore &operator=(const ImageFileStore &) = delete;

    std::uint64_t Size() const override { return size_; }
    bool ReadOnly() const override { return access_ == StoreAccess::ReadOnly; }
    bool Read(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void Flush() override;

private:
    std::string path_;
    StoreAccess access_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace device
