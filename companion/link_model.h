// The USB link between the host and the stick, as time: each command costs the bulk-only
// transport's fixed overhead (command block wrapper out, status wrapper in) plus its payload at
// the link's payload rate, so that latencies look like those of a real stick.
#pragma once

#include <cstdint>

#include "companion/time.h"

namespace companion {

enum class LinkSpeed {
    None,       // commands take no time
    FullSpeed,  // USB 1.1, 12 Mbit/s bulk: about 1.2 MB/s of payload
    HighSpeed,  // USB 2.0, 480 Mbit/s bulk: about 53 MB/s of payload
};

class LinkModel {
public:
    explicit LinkModel(LinkSpeed speed);

    // How long a command that moves this many payload bytes keeps the link.
    Duration CommandTime(std::uint64_t payloadBytes) const;

private:
    Duration overhead_;
    std::uint64_t bytesPerSecond_;  // 0: no limit
};

}  // namespace companion
