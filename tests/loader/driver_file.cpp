/*
 * Reads the whole driver file into file_, then parses it into layout_. A missing file reads as
 * empty and ends SetUp with a fatal failure, which derived fixtures must check for before they go
 * on.
 */
#include "tests/loader/driver_file.h"

#include <fstream>
#include <iterator>

namespace loadertest {

void DriverFileTest::SetUp()
{
    std::ifstream stream(BULKSCSI_DRIVER_FILE, std::ios::binary);
    file_.assign(std::istreambuf_iterator<char>(stream), {});
    ASSERT_FALSE(file_.empty()) << "no " << BULKSCSI_DRIVER_FILE
                                << ": build the i386 preset first (cmake --build --preset i386)";
    const pe::ParseResult parsed = pe::Parse(file_);
    ASSERT_TRUE(parsed.image) << parsed.error;
    layout_ = *parsed.image;
}

}  // namespace loadertest
