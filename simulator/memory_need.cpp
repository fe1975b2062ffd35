/*
 * Estimates a run's memory from its options and compares it with what the system reports as
 * available. MemoryShortfall gives a message only when both numbers are known and the need is
 * larger; without a figure from the system the run goes ahead.
 */
#include "simulator/memory_need.h"

#include <filesystem>
#include <fstream>

#include "devices/emulated/usb_disk.h"
#include "world/quantities.h"

namespace sim {
namespace {

// The reference keeps one 32-bit stamp per block.
constexpr std::uint64_t kReferenceBytesPerBlock = 4;

}  // namespace

std::uint64_t MemoryNeeded(const WorldOptions &options)
{
    std::uint64_t blockSize = device::BlockSizeOf(options.kind);
    // A CD-ROM is read-only: its medium is read, never written, and costs nothing.
    bool written = options.kind == device::UnitKind::Disk;
    std::uint64_t bytes = 0;
    for (unsigned lun = 0; lun < options.units; ++lun) {
        std::uint64_t unitBytes = options.unitBytes;
        // The image unit's medium is not counted as memory, only its stamps, and its size comes
        // from the file instead of the options.
        if (lun == options.imageLun && options.image) {
            std::error_code unknown;
            unitBytes = std::filesystem::file_size(*options.image, unknown);
            // On failure file_size returns the largest possible number, which would swamp the sum,
            // so an unreadable image counts as 0 here.
            unitBytes = unknown ? 0 : unitBytes;
        } else if (written) {
            bytes += unitBytes;
        }
        // With 512-byte blocks, 64 MiB is 131072 blocks and so 512 KiB of stamps.
        bytes += unitBytes / blockSize * kReferenceBytesPerBlock;
    }
    return bytes;
}

std::optional<std::uint64_t> AvailableMemory()
{
    // Where this file does not exist the loop reads nothing and the answer is "unknown".
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kibibytes = 0;
    std::string unit;
    while (meminfo >> name >> kibibytes >> unit) {
        if (name == "MemAvailable:") {
            return kibibytes * 1024;
        }
    }
    return std::nullopt;
}

std::optional<std::string> MemoryShortfall(const WorldOptions &options)
{
    std::optional<std::uint64_t> available = AvailableMemory();
    std::uint64_t needed = MemoryNeeded(options);
    if (!available || needed <= *available) {
        return std::nullopt;
    }
    return "--size " + FormatBytes(options.unitBytes) + " for " + std::to_string(options.units) +
           (options.units == 1 ? " unit" : " units") + " needs " + FormatBytes(needed) +
           " of memory (the in-memory media and the workload's reference), and the machine has " +
           FormatBytes(*available) + " available: give a smaller --size or fewer --units, or "
           "an --image file";
}

}  // namespace sim
