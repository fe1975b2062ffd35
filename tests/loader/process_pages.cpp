/*
 * Reports on this process's address space from what the kernel says: PageAccess searches the text
 * of /proc/self/maps, while IsMapped asks mincore and tells the answer by its error code.
 */
#include "tests/loader/process_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace loadertest {

std::optional<std::string> PageAccess(uintptr_t address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        uintptr_t begin = 0;
        uintptr_t end = 0;
        char dash = 0;
        std::string access;
        fields >> std::hex >> begin >> dash >> end >> access;
        if (address >= begin && address < end) {
            return access.substr(0, 3);
        }
    }
    return std::nullopt;
}

bool IsMapped(uintptr_t address, std::size_t bytes)
{
    // One byte per page, and static so that the check allocates nothing.
    static unsigned char residency[64];
    if (bytes > sizeof(residency) * 4096) {
        throw std::invalid_argument("IsMapped checks at most 64 pages");
    }
    if (mincore(reinterpret_cast<void *>(address), bytes, residency) == 0) {
        return true;
    }
    // ENOMEM means part of the range is unmapped; other errors, such as an unaligned address, give
    // no answer.
    if (errno != ENOMEM) {
        throw std::runtime_error("mincore cannot check the range");
    }
    return false;
}

}  // namespace loadertest
