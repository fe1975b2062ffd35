/*
 * Turns the raw bytes of a probe image into checked entries and reports how two such lists differ.
 * DecodeProbe validates the header before it copies the entries, then checks each entry, and on
 * failure returns an error with no entries. CompareProbes relies on those checks: it reads names
 * as C strings and treats a kind other than the first three as a constant. It pairs entries by
 * name, so the two lists may be in different orders.
 */
#include "tests/layout/probe_compare.h"

#include <cstring>
#include <map>
#include <sstream>
#include <string_view>

namespace layout {
namespace {

const std::string kRebuild = ": rebuild the layout probe (cmake --build <host32 build dir>)";

// A name that fills all 96 bytes has no terminator, and reading it as a C string would run on into
// kind.
bool NameIsTerminated(const ProbeEntry &entry)
{
    return std::memchr(entry.name, '\0', sizeof(entry.name)) != nullptr;
}

bool KindIsKnown(uint32_t kind)
{
    return kind >= kProbeRecord && kind <= kProbeConstant;
}

// A span that crosses into the next byte keeps counting from its first byte: first 20 with width 4
// gives byte 2 bits 4-7, and first 6 with width 4 gives byte 0 bits 6-9. Width must be at least 1.
std::string BitSpan(uint32_t first, uint32_t width)
{
    const uint32_t byte = first / 8;
    const uint32_t last = first + width - 1 - byte * 8;
    const std::string bits = width == 1 ? " bit " + std::to_string(last)
                                        : " bits " + std::to_string(first % 8) + "-" +
                                              std::to_string(last);
    return "byte " + std::to_string(byte) + bits;
}

// Compares one measurement; appends "name: kit <what> <kit>, host <host>" when they differ.
void CompareValue(std::vector<std::string> &lines, std::string_view name, std::string_view what,
                  uint32_t kit, uint32_t host, bool hex = false)
{
    if (kit == host) {
        return;
    }
    std::ostringstream line;
    // showbase adds 0x in hex but nothing in decimal, and the chosen base stays in force for the
    // host's value.
    line << name << ": kit " << what << ' ' << (hex ? std::hex : std::dec) << std::showbase << kit
         << ", host " << host;
    lines.push_back(line.str());
}

void CompareEntry(std::vector<std::string> &lines, const ProbeEntry &kit, const ProbeEntry &host)
{
    const std::string_view name = kit.name;
    // first and second mean different things for each kind, so nothing more is compared once the
    // kinds differ.
    if (kit.kind != host.kind) {
        lines.push_back(std::string(name) + ": measured as kind " + std::to_string(kit.kind) +
                        " by the kit, " + std::to_string(host.kind) + " by the host");
        return;
    }
    switch (kit.kind) {
    case kProbeRecord:
        CompareValue(lines, name, "size", kit.first, host.first);
        CompareValue(lines, name, "alignment", kit.second, host.second);
        break;
    case kProbeField:
        CompareValue(lines, name, "offset", kit.first, host.first);
        CompareValue(lines, name, "size", kit.second, host.second);
        break;
    case kProbeBits:
        if (kit.first != host.first || kit.second != host.second) {
            lines.push_back(std::string(name) + ": kit " + BitSpan(kit.first, kit.second) +
                            ", host " + BitSpan(host.first, host.second));
        }
        break;
    default:
        CompareValue(lines, name, "value", kit.first, host.first, true);
        break;
    }
}

// Keys and pointers refer into entries, so the vector must outlive the map and must not be resized
// meanwhile. emplace keeps the first of several entries with the same name.
std::map<std::string_view, const ProbeEntry *> ByName(const std::vector<ProbeEntry> &entries)
{
    std::map<std::string_view, const ProbeEntry *> byName;
    for (const ProbeEntry &entry : entries) {
        byName.emplace(entry.name, &entry);
    }
    return byName;
}

}  // namespace

DecodedProbe DecodeProbe(ProbeBytes image)
{
    ProbeHeader header{};
    if (image.data == nullptr || image.size < sizeof(header)) {
        return {{}, "the layout image is shorter than its header" + kRebuild};
    }
    std::memcpy(&header, image.data, sizeof(header));
    if (std::memcmp(header.magic, kProbeMagic, sizeof(kProbeMagic)) != 0) {
        return {{}, "the layout image does not start with the probe's mark" + kRebuild};
    }
    if (header.entrySize != sizeof(ProbeEntry)) {
        return {{}, "the layout image has " + std::to_string(header.entrySize) +
                        "-byte entries, this test reads " + std::to_string(sizeof(ProbeEntry)) +
                        kRebuild};
    }
    // Dividing the size keeps a huge count from wrapping a 32-bit product. With a 24-byte header
    // and 108-byte entries, 240 bytes hold 2 entries, so a count of 3 is refused; extra bytes at
    // the end are accepted.
    if ((image.size - sizeof(header)) / sizeof(ProbeEntry) < header.count) {
        return {{}, "the layout image holds fewer than its " + std::to_string(header.count) +
                        " entries" + kRebuild};
    }
    DecodedProbe decoded;
    decoded.entries.resize(header.count);
    std::memcpy(decoded.entries.data(), image.data + sizeof(header),
                header.count * sizeof(ProbeEntry));
    for (const ProbeEntry &entry : decoded.entries) {
        if (!NameIsTerminated(entry) || !KindIsKnown(entry.kind)) {
            return {{}, "the layout image holds a damaged entry" + kRebuild};
        }
    }
    return decoded;
}

// Lines come in the kit's order, followed by host-only entries in the host's order. A renamed
// entry therefore gives two lines.
std::vector<std::string> CompareProbes(const std::vector<ProbeEntry> &kit,
                                       const std::vector<ProbeEntry> &host)
{
    std::vector<std::string> lines;
    const auto hostByName = ByName(host);
    const auto kitByName = ByName(kit);
    for (const ProbeEntry &entry : kit) {
        const auto match = hostByName.find(entry.name);
        if (match == hostByName.end()) {
            lines.push_back(std::string(entry.name) + ": measured by the kit only");
        } else {
            CompareEntry(lines, entry, *match->second);
        }
    }
    for (const ProbeEntry &entry : host) {
        if (!kitByName.contains(entry.name)) {
            lines.push_back(std::string(entry.name) + ": measured by the host only");
        }
    }
    return lines;
}

}  // namespace layout
