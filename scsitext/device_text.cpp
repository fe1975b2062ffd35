/*
 * Works on a copy and replaces byte for byte, so the text keeps its length.
 */
#include "scsitext/device_text.h"

namespace scsitext {

std::string DeviceText(std::string_view bytes)
{
    std::string text(bytes);
    for (char &c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = '?';
        }
    }
    return text;
}

}  // namespace scsitext
