// A medium that goes bad silently: reads of chosen blocks come back with wrong bytes and no
// error, which only a check of the data can catch. It wraps a unit's real store; until a
// range is named it passes everything through.
// Runs on: reads and writes on the thread that submits the transfer, under the unit's lock;
// Corrupt on the thread of the fault's time (docs/time.md). Its own lock serialises the two.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/emulated/backing_store.h"
#include "devices/emulated/usb_disk.h"

namespace sim {

class CorruptingStore final : public device::BackingStore {
public:
    CorruptingStore(std::unique_ptr<device::BackingStore> inner, std::uint32_t blockSize);

    std::uint64_t Size() const override { return inner_->Size(); }
    bool ReadOnly() const override { return inner_->ReadOnly(); }
    bool Read(std::uint64_t offset, std::span<std::uint8_t> bytes) override;
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        return inner_->Write(offset, bytes);
    }
    void Flush() override { inner_->Flush(); }

    // From now on the first byte of every block in the range reads inverted. Safe from any
    // thread.
    void Corrupt(device::BlockRange range);

private:
    std::unique_ptr<device::BackingStore> inner_;
    std::uint32_t blockSize_;
    std::atomic<bool> any_{false};
    std::mutex mutex_;
    std::vector<device::BlockRange> ranges_;
};

}  // namespace sim
