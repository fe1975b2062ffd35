// Text a device sends about itself (INQUIRY's vendor, product and revision, USB string
// descriptors) is printed in reports, lists and traces. SCSI and USB allow only graphic ASCII
// there; a device that sends anything else, an escape sequence above all, must not be able to
// drive the user's terminal, so every other byte shows as '?'.
// Runs on: any thread that prints such text; no IRQL: it only formats.
#pragma once

#include <string>
#include <string_view>

namespace scsitext {

std::string DeviceText(std::string_view bytes);

}  // namespace scsitext
