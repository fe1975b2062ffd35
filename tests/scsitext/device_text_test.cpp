// A device's own text reaches the terminal only as graphic ASCII.
#include <gtest/gtest.h>

#include <string>

#include "scsitext/device_text.h"

namespace scsitext {
namespace {

struct DeviceTextCase {
    std::string bytes;
    std::string shown;
};

TEST(DeviceText, KeepsGraphicAsciiAndShowsEveryOtherByteAsAQuestionMark)
{
    for (const DeviceTextCase &c : {
             DeviceTextCase{"QEMU HARDDISK 2.5+", "QEMU HARDDISK 2.5+"},
             DeviceTextCase{" ~", " ~"},
             DeviceTextCase{"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
             DeviceTextCase{std::string("A\0B", 3), "A?B"},
             DeviceTextCase{"\x7f\x80\xff\t\n", "?????"},
             DeviceTextCase{"", ""},
         }) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(DeviceText(c.bytes), c.shown);
    }
}

}  // namespace
}  // namespace scsitext
