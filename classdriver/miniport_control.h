// The miniport control request the target system's disk class driver sends once a disk has come
// up: the SMART identify request under the "SCSIDISK" signature, 556 bytes in all (the 28-byte
// control header, then room for the 16-byte command answer and its 512 bytes of identify data).
// Runs on: the class-driver model's thread (the driving thread), at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <vector>

#include "standin/scsiport.h"

namespace classdriver {

inline constexpr ULONG kIdentifyRequestBytes = 556;

std::vector<std::uint8_t> IdentifyControlRequest(ULONG timeoutSeconds);

}  // namespace classdriver
