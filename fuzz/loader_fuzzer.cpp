// libFuzzer target: any bytes as a driver file, through every step the loader takes (read the
// headers, map, relocate, bind the imports, check the checksum, set page access) but the call
// of DriverEntry. A file is loaded or refused with DriverImageError; anything else (a crash, a
// read outside the bytes under AddressSanitizer, another exception) is a fault.
// Runs on: libFuzzer's thread, one input at a time; no IRQL: no driver code runs.
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/loader/driver_image.h"

namespace {

// Every import resolves, to an address below 4 GiB that nothing calls: binding is all that
// is tried.
const void *AnyRoutine(std::string_view, std::string_view name)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(0x1000 + name.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        standin::DriverImage::Load(std::span<const uint8_t>(data, size), "fuzz.sys", AnyRoutine);
    } catch (const standin::DriverImageError &) {
    } catch (const std::system_error &) {
        // The host had no pages for an image of the size the file asks for.
    }
    return 0;
}
