// The plugin's key=value parameters: the simulator's meanings, every bad one refused with a
// message that names it, and a help text that lists them all.
#include <gtest/gtest.h>

#include <regex>

#include "nbd/parameters.h"
#include "tests/nbd/served_unit.h"

namespace bulkscsi::test {
namespace {

// The text of the std::invalid_argument that ParametersOf throws, or "" when the set is accepted.
// The callers search it for text that is never empty, so a set wrongly accepted fails the test
// that expected a refusal. An exception of another type is not caught here and fails the test by
// itself.
std::string ErrorOf(const Parameters &parameters)
{
    try {
        ParametersOf(parameters);
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "";
}

TEST(Parameters, TheyTakeTheSimulatorsMeanings)
{
    // clock and size are given here, so ParametersOf adds neither of its own defaults and neither
    // key reaches the parser twice. Units count from 0: with units=3 the highest lun= is 2.
    nbd::ExportParameters parsed = ParametersOf({{"units", "3"},
                                                 {"lun", "2"},
                                                 {"kind", "CDROM"},
                                                 {"removable", "true"},
                                                 {"size", "8M"},
                                                 {"link", "full"},
                                                 {"clock", "real"},
                                                 {"profile", "ideal"},
                                                 {"tick", "10ms"},
                                                 {"fault", "eject@2s"},
                                                 {"fault", "bad-blocks=10-11,lun=1"},
                                                 {"timeout", "2"},
                                                 {"resets", "5"},
                                                 {"image", "disk.img"},
                                                 {"trace", "-"},
                                                 {"trace-usb", "true"},
                                                 {"fault", "stall@3s"},
                                                 {"usb-capture", "usb.pcap"}});
    const sim::WorldOptions &world = parsed.world;
    EXPECT_EQ(world.units, 3u);
    EXPECT_EQ(parsed.lun, 2u);
    EXPECT_EQ(world.imageLun, 2u) << "the image is the exported unit's medium";
    EXPECT_EQ(world.kind, device::UnitKind::CdRom);
    EXPECT_TRUE(world.removable);
    // 8M counts in binary: 8 * 1048576 = 8388608 bytes.
    EXPECT_EQ(world.unitBytes, 8u << 20);
    EXPECT_EQ(world.link, standin::usb::BusSpeed::Full);
    EXPECT_FALSE(world.virtualClock);
    EXPECT_EQ(world.profile.name, "ideal");
    // tick= lands in the profile's own field and leaves the profile's name as it was: 10 ms is
    // 10000 microseconds.
    EXPECT_EQ(world.profile.tickMicroseconds, 10000u);
    // fault= may be repeated, and the faults keep the order given even with other keys between
    // them: eject is 0, bad-blocks 1, stall 2. The count is asserted because the lines below index
    // the vector.
    ASSERT_EQ(world.faults.size(), 3u);
    EXPECT_EQ(world.faults[2].kind, sim::FaultKind::Stall);
    EXPECT_TRUE(world.traceUsb);
    EXPECT_EQ(world.usbCapture, std::filesystem::path("usb.pcap"));
    EXPECT_EQ(world.faults[0].kind, sim::FaultKind::Eject);
    EXPECT_EQ(world.faults[0].at, std::chrono::seconds(2));
    // The lun=1 after the comma belongs to the fault's value; it is separate from the lun=2
    // parameter that picks the exported unit.
    EXPECT_EQ(world.faults[1].lun, 1u);
    EXPECT_EQ(world.timeoutSeconds, 2u);
    EXPECT_EQ(world.resetsBeforeGivingUp, 5u);
    EXPECT_EQ(world.image, std::filesystem::path("disk.img"));
    EXPECT_EQ(world.tracePath, "-");
}

TEST(Parameters, ARealDeviceIsNamedAndWritableOnlyWhenAllowed)
{
    const sim::WorldOptions real = ParametersOf({{"usb-device", "46f4:0001"}}).world;
    // Asserted, since the next line dereferences the optional.
    ASSERT_TRUE(real.usbDevice.has_value());
    EXPECT_EQ(real.usbDevice->Text(), "46f4:0001");
    EXPECT_FALSE(real.allowWrites);
    // allow-writes= is accepted only together with usb-device=; the table of bad parameters below
    // has it refused alone.
    EXPECT_TRUE(ParametersOf({{"usb-device", "1:5"}, {"allow-writes", "true"}}).world.allowWrites);
}

// A real device's units are the device's own: lun= may name any of them, and units= and the
// other options of the emulated device are refused in words.
TEST(Parameters, ARealDevicesUnitsAreTheDevicesOwn)
{
    // No units= is given. For an emulated device lun=1 would then be refused as a unit that does
    // not exist.
    for (unsigned lun : {1u, 3u}) {
        EXPECT_EQ(ParametersOf({{"usb-device", "1:5"}, {"lun", std::to_string(lun)}}).lun, lun);
    }
    // size=2 is no whole number of blocks either, so the test asks for the exclusion message and
    // not just for a refusal.
    for (const char *emulated : {"units", "size"}) {
        SCOPED_TRACE(emulated);
        std::string error = ErrorOf({{"usb-device", "1:5"}, {emulated, "2"}});
        std::string key = std::string(emulated) + "=";
        // Either parameter may come first in the message: "units= excludes usb-device=" and
        // "usb-device= excludes units=" both match.
        std::regex excludes("(" + key + "|usb-device=) excludes (" + key + "|usb-device=)");
        EXPECT_TRUE(std::regex_search(error, excludes)) << error;
    }
}

// As in the simulator, the export plays the target system unless told otherwise.
TEST(Parameters, TheTargetSystemsProfileIsTheDefault)
{
    // For an empty list ParametersOf adds only clock=virtual and size=1M, so the profile and its
    // tick of 15 ms, 15000 microseconds, come from the parser's defaults.
    const sim::WorldOptions world = ParametersOf({}).world;
    EXPECT_EQ(world.profile.name, "nt");
    EXPECT_EQ(world.profile.tickMicroseconds, 15000u);
}

TEST(Parameters, ABadOneIsRefusedByName)
{
    struct Case {
        Parameters parameters;
        const char *said;
    };
    // Each text is a part of the message, so one ending in a colon leaves the reason's wording
    // free. Some values sit just past a limit: 1000 bytes is one block of 512 and 488 left over,
    // and units=2 has LUNs 0 and 1, so a fault on lun=2 has no unit. Both size= entries of the
    // duplicate case reach the parser, because ParametersOf removes only its own default.
    const Case cases[] = {
        {{{"colour", "red"}}, "unknown parameter 'colour'"},
        {{{"size", "lots"}}, "size=lots: 'lots' is no size"},
        {{{"size", "1000"}}, "size=1000 is no whole number of 512-byte blocks"},
        {{{"units", "9"}}, "units=9: "},
        {{{"kind", "floppy"}}, "kind=floppy: "},
        {{{"clock", "sundial"}}, "clock=sundial: "},
        {{{"profile", "vms"}}, "profile=vms: "},
        {{{"tick", "2s"}}, "tick=2s: '2s' is no clock tick"},
        {{{"fault", "melt@1s"}}, "fault=melt@1s: fault 'melt@1s': no fault is named 'melt'"},
        {{{"lun", "1"}}, "lun=1 names a unit that does not exist"},
        {{{"fault", "eject,lun=2"}, {"units", "2"}}, "give units="},
        {{{"size", "1M"}, {"size", "2M"}}, "size= is given more than once"},
        {{{"image", "same.img"}, {"trace", "same.img"}}, "image= and trace= name the same file"},
        {{{"image", "same.img"}, {"usb-capture", "same.img"}},
         "image= and usb-capture= name the same file"},
        {{{"trace-usb", "true"}}, "trace-usb= adds to the trace: give trace="},
        {{{"trace-port", "true"}}, "trace-port= adds to the trace: give trace="},
        {{{"usb-device", "zz"}}, "usb-device=zz: 'zz' names no USB device"},
        {{{"usb-device", "1:2"}, {"size", "4M"}}, "excludes"},
        {{{"usb-device", "1:2"}, {"image", "disk.img"}}, "leave out image="},
        {{{"allow-writes", "true"}}, "allow-writes= applies to a real device: give usb-device="},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.said);
        std::string error = ErrorOf(test.parameters);
        EXPECT_NE(error.find(test.said), std::string::npos) << error;
    }
}

TEST(Parameters, TheHelpListsEveryOneWithItsDefault)
{
    // The added newline lets the first parameter match too, as each key is looked for at the start
    // of a line. Without that anchor "driver=" would be found inside "companion-driver=" and a
    // missing entry would go unnoticed.
    std::string help = "\n" + nbd::ParameterHelp();
    for (const char *key : {"size=", "image=", "kind=", "units=", "lun=", "link=", "clock=",
                            "profile=", "tick=", "trace=", "fault=", "driver=",
                            "companion-driver=", "timeout=", "resets=", "usb-device="}) {
        EXPECT_NE(help.find(std::string("\n") + key), std::string::npos) << key << "\n" << help;
    }
    // This is the plugin's own default, not the 1M that ParametersOf puts in for tests.
    EXPECT_NE(help.find("(default 64M)"), std::string::npos) << help;
    EXPECT_EQ(help.find("--"), std::string::npos) << "the help names command-line options";
}

}  // namespace
}  // namespace bulkscsi::test
