/*
 * Reads one fault in the command-line grammar, writes it back as text, and checks its blocks
 * against the size of its unit. The table kKinds serves both directions: ParseFault finds a row by
 * name to learn whether blocks are needed, and DescribeFault finds it by kind to learn which parts
 * to print. ParseFault knows no unit sizes, so FaultOutsideItsUnit has to be run on the parsed
 * faults separately.
 */
#include "world/scripted_fault.h"

#include <array>
#include <charconv>

#include "world/quantities.h"

namespace sim {
namespace {

struct KindName {
    FaultKind kind;
    const char *name;
    bool takesBlocks;
    bool ofAUnit;  // the others are the device's, whatever unit a command is for
};

// Each FaultKind needs one row here; a new one also means a larger array size and a new name in
// the text that Error spells out by hand.
constexpr std::array<KindName, 13> kKinds{{
    {FaultKind::Eject, "eject", false, true},
    {FaultKind::Load, "load", false, true},
    {FaultKind::WriteProtect, "write-protect", false, true},
    {FaultKind::Hang, "hang", false, false},
    {FaultKind::BadBlocks, "bad-blocks", true, true},
    {FaultKind::Corrupt, "corrupt", true, true},
    {FaultKind::Stall, "stall", false, false},
    {FaultKind::TransferError, "transfer-error", false, false},
    {FaultKind::BadCswSignature, "bad-csw-signature", false, false},
    {FaultKind::WrongCswTag, "wrong-csw-tag", false, false},
    {FaultKind::PhaseError, "phase-error", false, false},
    {FaultKind::NoAnswer, "no-answer", false, false},
    {FaultKind::Unplug, "unplug", false, false},
}};

std::string Quote(std::string_view text)
{
    std::string quoted("'");
    quoted.append(text).push_back('\'');
    return quoted;
}

const KindName *FindKind(std::string_view name)
{
    for (const auto &kind : kKinds) {
        if (name == kind.name) {
            return &kind;
        }
    }
    return nullptr;
}

const KindName &NameOf(FaultKind kind)
{
    for (const auto &entry : kKinds) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    // Reached only for a kind without a row, which would then be described as the first one,
    // eject.
    return kKinds[0];
}

ParsedFault Error(std::string_view text, const std::string &why)
{
    return {std::nullopt,
            "fault " + Quote(text) + ": " + why +
                "; write NAME[=BLOCKS][@TIME][,lun=N] with NAME one of eject, load, "
                "write-protect, hang, bad-blocks, corrupt, stall, transfer-error, "
                "bad-csw-signature, wrong-csw-tag, phase-error, no-answer, unplug (e.g. "
                "eject@2s, bad-blocks=100-115, stall@1s)"};
}

// Cuts `text` at the first `mark` and gives what followed it; nothing when there is no mark.
std::optional<std::string_view> CutAt(std::string_view &text, char mark)
{
    std::size_t at = text.find(mark);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view tail = text.substr(at + 1);
    text = text.substr(0, at);
    return tail;
}

}  // namespace

ParsedFault ParseFault(std::string_view text)
{
    std::string_view rest = text;
    // The cuts go from the back of the grammar to the front, each shortening rest:
    // "corrupt=2048+4,lun=1" loses "lun=1", has no "@", then loses "2048+4", and "corrupt" is
    // left. Cutting at "=" first would split "eject,lun=1" inside its unit part.
    auto lunPart = CutAt(rest, ',');
    auto timePart = CutAt(rest, '@');
    auto blocksPart = CutAt(rest, '=');
    const KindName *kind = FindKind(rest);
    if (kind == nullptr) {
        return Error(text, "no fault is named " + Quote(rest));
    }
    ScriptedFault fault;
    fault.kind = kind->kind;
    if (kind->takesBlocks) {
        auto blocks = blocksPart ? ParseBlockRange(*blocksPart) : std::nullopt;
        if (!blocks) {
            return Error(text,
                         std::string(kind->name) + " needs blocks, as FIRST-LAST or FIRST+COUNT");
        }
        fault.blocks = *blocks;
    } else if (blocksPart) {
        return Error(text, std::string(kind->name) + " takes no blocks");
    }
    // Without a time, fault.at stays 0, the start of the workload; "eject@" has an empty time and
    // is refused.
    if (timePart) {
        auto at = ParseDuration(*timePart);
        if (!at) {
            return Error(text, Quote(*timePart) + " is no time (e.g. 2s, 500ms)");
        }
        fault.at = *at;
    }
    if (lunPart) {
        // A part without "lun=" leaves number empty and is refused below, as is the leftover text
        // in "lun=1,lun=2".
        std::string_view number = lunPart->starts_with("lun=") ? lunPart->substr(4) : "";
        const char *last = number.data() + number.size();
        auto [end, error] = std::from_chars(number.data(), last, fault.lun);
        if (number.empty() || error != std::errc() || end != last) {
            return Error(text, Quote(*lunPart) + " is not lun=N");
        }
    }
    return {fault, {}};
}

std::string DescribeFault(const ScriptedFault &fault)
{
    const KindName &kind = NameOf(fault.kind);
    std::string text = kind.name;
    if (kind.takesBlocks) {
        // The last block is inclusive: first 100 with count 16 prints 100-115.
        text += " blocks " + std::to_string(fault.blocks.first) + "-" +
                std::to_string(fault.blocks.first + fault.blocks.count - 1);
    }
    if (kind.ofAUnit) {
        text += " LUN " + std::to_string(fault.lun);
    }
    return text + " at " + FormatDuration(fault.at);
}

std::optional<std::string> FaultOutsideItsUnit(const std::vector<ScriptedFault> &faults,
                                               const std::vector<std::uint64_t> &unitBlocks)
{
    for (const ScriptedFault &fault : faults) {
        // These must be the kinds that have takesBlocks set in kKinds. A LUN without an entry in
        // unitBlocks is passed over, so an empty result says nothing about it.
        if ((fault.kind != FaultKind::BadBlocks && fault.kind != FaultKind::Corrupt) ||
            fault.lun >= unitBlocks.size()) {
            continue;
        }
        std::uint64_t blocks = unitBlocks[fault.lun];
        // The first test keeps the subtraction from wrapping. In a unit of 100 blocks, 98+4 is
        // refused: only 2 blocks are left from 98 on.
        if (fault.blocks.first >= blocks || fault.blocks.count > blocks - fault.blocks.first) {
            return "fault '" + DescribeFault(fault) + "' names blocks outside LUN " +
                   std::to_string(fault.lun) + ", which has blocks 0 to " +
                   std::to_string(blocks - 1) + ": name blocks of the unit";
        }
    }
    return std::nullopt;
}

}  // namespace sim
