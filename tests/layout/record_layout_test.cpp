// In the 32-bit host build every record the driver shares with the platform must have the
// size and field offsets of the i386 kit, and every shared constant the kit's value.
#include "tests/layout/probe_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace layout {
namespace {

// EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void. A
// refused image thus gives a recorded failure and an empty list, and the caller carries on.
std::vector<ProbeEntry> Decoded(ProbeBytes image)
{
    DecodedProbe decoded = DecodeProbe(image);
    EXPECT_EQ(decoded.error, "");
    return decoded.entries;
}

// Returns a reference into entries so that a case can alter the entry in place. An unknown name
// records a failure and falls back to the first entry, so entries must not be empty.
ProbeEntry &Named(std::vector<ProbeEntry> &entries, const char *name)
{
    for (ProbeEntry &entry : entries) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry;
        }
    }
    ADD_FAILURE() << "no probe entry " << name;
    return entries.front();
}

TEST(RecordLayout, HostMatchesTheKitEntryByEntry)
{
    const std::vector<ProbeEntry> kit = Decoded(KitProbeImage());
    const std::vector<ProbeEntry> host = Decoded(CompiledProbeImage());
    // An image with a count of 0 decodes without error, and two empty lists would compare as
    // equal.
    ASSERT_FALSE(kit.empty());

    for (const std::string &line : CompareProbes(kit, host)) {
        ADD_FAILURE() << line;
    }
}

// CompareProbes looks entries up through a map that keeps the first of each name, so a second host
// entry under the same name would never have its values compared.
TEST(RecordLayout, EveryProbeNameIsMeasuredOnce)
{
    std::set<std::string> seen;
    for (const ProbeEntry &entry : Decoded(CompiledProbeImage())) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name << " is measured twice";
    }
}

// The comparison must name the entry and both measurements for each kind of difference, and
// must not fail quietly when an entry is missing on one side.
struct MismatchCase {
    const char *label;
    std::function<void(std::vector<ProbeEntry> &)> alterHost;
    std::vector<std::string> expected;
};

TEST(RecordLayout, ComparisonNamesEachDifference)
{
    // Both sides start from this program's own image, so the altered entry is the sole source of
    // differences. SenseKey, for example, starts at bit 16 (byte 2, bit 0); adding 4 gives 20,
    // reported as bits 4-7 of byte 2.
    const std::vector<ProbeEntry> kit = Decoded(CompiledProbeImage());
    const MismatchCase cases[] = {
        {"shifted field",
         [](auto &e) { Named(e, "SCSI_REQUEST_BLOCK.DataBuffer").first += 4; },
         {"SCSI_REQUEST_BLOCK.DataBuffer: kit offset 24, host 28"}},
        {"wider field",
         [](auto &e) { Named(e, "SCSI_REQUEST_BLOCK.DataBuffer").second = 8; },
         {"SCSI_REQUEST_BLOCK.DataBuffer: kit size 4, host 8"}},
        {"record size and alignment",
         [](auto &e) {
             // CompareEntry reports size before alignment, hence two expected lines in that order.
             Named(e, "USB_COMMAND_BLOCK").first = 40;
             Named(e, "USB_COMMAND_BLOCK").second = 8;
         },
         {"USB_COMMAND_BLOCK: kit size 36, host 40", "USB_COMMAND_BLOCK: kit alignment 4, host 8"}},
        {"moved bit-field",
         [](auto &e) { Named(e, "SENSE_DATA.SenseKey").first += 4; },
         {"SENSE_DATA.SenseKey: kit byte 2 bits 0-3, host byte 2 bits 4-7"}},
        {"constant", [](auto &e) { Named(e, "STATUS_PENDING").first = 0x104; },
         {"STATUS_PENDING: kit value 0x103, host 0x104"}},
        {"entry missing on the host",
         [](auto &e) { std::strcpy(Named(e, "RequestTimerCall").name, "RequestTimerCal"); },
         {"RequestTimerCall: measured by the kit only",
          "RequestTimerCal: measured by the host only"}},
    };
    for (const MismatchCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ProbeEntry> host = kit;
        c.alterHost(host);
        // The whole list is compared, so an extra line or a different order fails as well.
        EXPECT_EQ(CompareProbes(kit, host), c.expected);
    }
}

// Each case leaves the earlier checks of DecodeProbe satisfied, so the message shows which check
// refused the image. Halving the bytes, for instance, keeps the 24-byte header with its full count
// but leaves too few entries behind it.
TEST(RecordLayout, DecodingRefusesDamagedImages)
{
    const ProbeBytes good = CompiledProbeImage();
    const std::vector<unsigned char> bytes(good.data, good.data + good.size);
    const struct {
        const char *label;
        std::function<void(std::vector<unsigned char> &)> damage;
        const char *error;
    } cases[] = {
        {"cut inside the header", [](auto &b) { b.resize(8); }, "shorter than its header"},
        {"wrong mark", [](auto &b) { b[0] ^= 1; }, "does not start with the probe's mark"},
        {"cut inside the entries", [](auto &b) { b.resize(b.size() / 2); }, "fewer than its"},
        {"unterminated name",
         [](auto &b) { std::memset(b.data() + sizeof(ProbeHeader), 'x', sizeof(ProbeEntry::name)); },
         "damaged entry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> damaged = bytes;
        c.damage(damaged);
        const DecodedProbe decoded =
            DecodeProbe({damaged.data(), static_cast<uint32_t>(damaged.size())});
        EXPECT_NE(decoded.error.find(c.error), std::string::npos) << decoded.error;
        EXPECT_TRUE(decoded.entries.empty());
    }
}

}  // namespace
}  // namespace layout
