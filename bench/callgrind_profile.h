// Callgrind's profile files, as the instruction benchmark reads them: the instructions each
// function executed itself (its callees' not counted), per dump. Written by valgrind run with
// --dump-instr=no --compress-strings=no --compress-pos=no, so that every function is named in
// full on its own line.
// Runs on: the instruction benchmark's thread, once valgrind has ended; no IRQL: outside the
// kernel model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace bench {

struct CallgrindDump {
    std::string trigger;  // what asked for the dump: the client request's text
    // Self cost in instructions (Ir) by function name, as valgrind names it.
    std::map<std::string, std::uint64_t> selfInstructions;
};

// The dump in this file; throws std::runtime_error, naming the file, when it cannot be read.
CallgrindDump ReadCallgrindDump(const std::filesystem::path &file);

}  // namespace bench
