/*
 * Builds the timing profiles as plain values and finds them by exact name; each lookup makes the
 * list afresh, so a caller's changes to its copy reach nobody else.
 */
#include "platform/scsiport/port_profile.h"

namespace standin {
namespace {

// Named and Names both walk this list, so a new profile has to be added here to be found.
std::vector<PortProfile> All() { return {PortProfile::Nt(), PortProfile::Ideal()}; }

}  // namespace

PortProfile PortProfile::Nt()
{
    PortProfile nt{"nt", 15000, 1000};
    nt.usbControllerLatency = std::chrono::microseconds(250);
    nt.fileReadHostTime = {std::chrono::microseconds(500), std::chrono::microseconds(3500),
                           1.0 / 3};
    return nt;
}

PortProfile PortProfile::Ideal() { return {"ideal", 0, 0}; }

std::optional<PortProfile> PortProfile::Named(std::string_view name)
{
    for (PortProfile &profile : All()) {
        if (profile.name == name) {
            return profile;
        }
    }
    return std::nullopt;
}

std::vector<std::string> PortProfile::Names()
{
    std::vector<std::string> names;
    for (const PortProfile &profile : All()) {
        names.push_back(profile.name);
    }
    return names;
}

PortProfile PortProfile::WithTick(std::uint64_t microseconds) const
{
    PortProfile changed = *this;
    changed.tickMicroseconds = microseconds;
    // Set even for a tick of 0; the name stays that of the profile copied.
    changed.tickFixed = true;
    return changed;
}

}  // namespace standin
