// A scripted fault as the user gives it: what happens, to which unit, and when, counted from
// the start of the workload. The grammar is NAME[=BLOCKS][@TIME][,lun=N]:
//   eject@2s, load@3s, write-protect@1s, hang@5s, bad-blocks=100-115, corrupt=2048+4,lun=1,
//   and at the USB level stall@2s, transfer-error, bad-csw-signature, wrong-csw-tag,
//   phase-error, no-answer, unplug@3s
// Runs on: the thread that reads the options (fault_arming.h says where the faults act); no IRQL:
// outside the kernel model.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/emulated/usb_disk.h"

namespace sim {

enum class FaultKind {
    Eject,         // the medium is taken out
    Load,          // a medium is put in (again): becoming ready, then a unit attention
    WriteProtect,  // the write-protect switch is set
    Hang,          // the companion stops answering: requests stay pending
    BadBlocks,     // the blocks fail with medium errors
    Corrupt,       // reads of the blocks return wrong bytes without an error
    // The USB level: the device's bulk-only transport, for the next command after the time.
    Stall,            // its data stage stalls (and its CSW says it failed)
    TransferError,    // a packet of its data stage gets no handshake
    BadCswSignature,  // its CSW carries a wrong signature
    WrongCswTag,      // its CSW answers another tag
    PhaseError,       // its CSW reports a phase error
    NoAnswer,         // the device NAKs from its CBW until a reset recovery
    Unplug,           // the stick is pulled out: surprise removal, then removal
};

struct ScriptedFault {
    FaultKind kind = FaultKind::Eject;
    unsigned lun = 0;
    std::chrono::microseconds at{0};
    device::BlockRange blocks{0, 0};  // BadBlocks and Corrupt only
};

// The fault, or an error message naming what is wrong with the text and how to write it.
struct ParsedFault {
    std::optional<ScriptedFault> fault;
    std::string error;
};
ParsedFault ParseFault(std::string_view text);

// "eject LUN 0 at 2 s"
std::string DescribeFault(const ScriptedFault &fault);

// The refusal of the first medium fault (bad blocks, corruption) whose blocks lie outside its
// unit, given each unit's blocks by LUN; nothing when every one names blocks of its unit.
std::optional<std::string> FaultOutsideItsUnit(const std::vector<ScriptedFault> &faults,
                                               const std::vector<std::uint64_t> &unitBlocks);

}  // namespace sim
