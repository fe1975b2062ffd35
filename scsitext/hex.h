// Numbers in hexadecimal, as every host message, trace and report writes them: SCSI bytes and
// NT status codes upper-case at their field's width, addresses in an image lower-case. The
// value is unsigned: a signed code (an NTSTATUS) is cast to its own unsigned width first.
// Runs on: any thread, at any IRQL of the model (host code that only computes).
#pragma once

#include <cstdint>
#include <string>

namespace scsitext {

enum class HexLetters { Upper, Lower };

// At least `digits` digits, zero-filled: HexDigits(0x4, 2) == "04", as a CDB's bytes and the
// additional sense codes are listed.
std::string HexDigits(std::uint64_t value, int digits, HexLetters letters = HexLetters::Upper);

// The same after "0x": Hex(0x28, 2) == "0x28", Hex(0x4f00, 1, HexLetters::Lower) == "0x4f00".
std::string Hex(std::uint64_t value, int digits, HexLetters letters = HexLetters::Upper);

}  // namespace scsitext
