// The medium errors the emulated device reported, as its own sense data says them: which unit,
// which command, the failing block (the sense's information field) and ASC/ASCQ. The driver
// passes a medium error on as a device status code alone, so the SRBs' sense cannot say which
// block failed; the report takes it from the device.
// Runs on: Add on the thread that submits the device's status stage (the transport's observer),
// under its lock; the reads on the main thread once the run is over.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "devices/emulated/request_trace.h"

namespace sim {

class MediumErrors {
public:
    // From any thread: the companion answers on its scheduler's thread.
    void Add(const device::RequestTrace &request);
    // "LUN 0 READ(10) LBA 100: unrecovered read error 03/11/00" -> count.
    std::map<std::string, std::uint64_t> Counts() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace sim
