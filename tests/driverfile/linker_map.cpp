/*
 * Looks up a symbol in the text of a linker map, taking the first line that holds just a 0x
 * address and that exact name. Lines with a third word are skipped.
 */
#include "tests/driverfile/linker_map.h"

#include <charconv>
#include <sstream>
#include <string>

namespace driverfile {

std::optional<uint32_t> SymbolAddress(std::string_view map, std::string_view symbol)
{
    std::istringstream lines{std::string(map)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address;
        std::string name;
        std::string rest;
        if (!(words >> address >> name) || (words >> rest) || name != symbol ||
            address.rfind("0x", 0) != 0) {
            continue;
        }
        uint32_t value = 0;
        const char *end = address.data() + address.size();
        // from_chars takes no 0x prefix, hence the + 2. Trailing characters or a value over 32
        // bits make the search go on.
        const auto [stop, error] = std::from_chars(address.data() + 2, end, value, 16);
        if (error == std::errc() && stop == end) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace driverfile
