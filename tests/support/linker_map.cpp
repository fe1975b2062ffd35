#include "tests/support/linker_map.h"

#include <charconv>
#include <sstream>
#include <string>

namespace driverfile {

std::optional<uint32_t> SymbolAddress(std::string_view map, std::string_view symbol)
{
    std::istringstream lines{std::string(map)};
    for (std::string line; std::getline(lines, line);) {
        // The address, then the symbol as the rest of the line: a C++ name has blanks in it.
        std::istringstream words(line);
        std::string address;
        std::string name;
        if (!(words >> address) || address.rfind("0x", 0) != 0 ||
            !std::getline(words >> std::ws, name)) {
            continue;
        }
        name.erase(name.find_last_not_of(" \t\r") + 1);
        if (name != symbol) {
            continue;
        }
        uint32_t value = 0;
        const char *end = address.data() + address.size();
        const auto [stop, error] = std::from_chars(address.data() + 2, end, value, 16);
        if (error == std::errc() && stop == end) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace driverfile
