// What the report says of a real device's link: the speed its host controller runs it at, and
// the USB version its device descriptor gives (bcdUSB, binary-coded decimal).
#include <libusb.h>

#include <gtest/gtest.h>

#include "devices/real/candidates.h"

namespace bulkscsi::test {
namespace {

TEST(LinkText, NamesTheSpeedAndTheUsbVersion)
{
    struct Case {
        int speed;  // libusb's
        std::uint16_t bcdUsb;
        const char *text;
    };
    const Case cases[] = {
        {LIBUSB_SPEED_LOW, 0x0110, "low speed (1.5 Mbit/s), USB 1.1"},
        {LIBUSB_SPEED_FULL, 0x0200, "full speed (12 Mbit/s), USB 2.0"},
        {LIBUSB_SPEED_HIGH, 0x0210, "high speed (480 Mbit/s), USB 2.1"},
        {LIBUSB_SPEED_SUPER, 0x0300, "super speed (5 Gbit/s), USB 3.0"},
        {LIBUSB_SPEED_SUPER_PLUS, 0x0320, "super speed plus (10 Gbit/s), USB 3.2"},
        {LIBUSB_SPEED_UNKNOWN, 0x0200, "speed unknown, USB 2.0"},
    };
    for (const Case &test : cases) {
        realusb::Candidate candidate;
        candidate.speed = realusb::SpeedOf(test.speed);
        candidate.usbVersion = test.bcdUsb;
        EXPECT_EQ(realusb::LinkText(candidate), test.text);
    }
}

// A mass-storage device the driver cannot drive is named as there, with what it speaks instead.
TEST(UnusableMassStorage, SaysWhatTheInterfaceSpeaks)
{
    struct Case {
        std::uint8_t subclass;
        std::uint8_t protocol;
        const char *said;
    };
    const Case cases[] = {
        {0x06, 0x62, "SCSI commands over UAS (protocol 62h), not over Bulk-Only (50h)"},
        {0x06, 0x00, "SCSI commands over CBI (protocol 00h), not over Bulk-Only (50h)"},
        {0x04, 0x50, "UFI commands (subclass 04h), not SCSI (06h), over Bulk-Only (50h)"},
        {0x02, 0x01,
         "MMC-5 (ATAPI) commands (subclass 02h) over CBI (protocol 01h), not SCSI (06h) over "
         "Bulk-Only (50h)"},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(realusb::MassStorageSpeaks(test.subclass, test.protocol), test.said);
    }
}

}  // namespace
}  // namespace bulkscsi::test
