// The simulator's exit statuses: the numbers that scripts running it act on, as --help and the
// README list them.
// Runs on: no code of its own.
#pragma once

namespace sim {

// Every block read matched and the verifier found nothing.
inline constexpr int kExitClean = 0;
// A data mismatch, a verifier finding, a hung adapter, a driver that did not come up, or an
// output that could not be written in full.
inline constexpr int kExitFailed = 1;
// Bad arguments or an unusable image: a message names the problem and nothing is written.
inline constexpr int kExitBadArguments = 2;
// Nothing else went wrong, but no block was compared: every unit was not ready, or every read
// failed, so the run checked nothing.
inline constexpr int kExitNothingChecked = 3;
// Interrupted (Ctrl-C, or SIGTERM): 128 + SIGINT, as a shell reports a program that Ctrl-C ended.
inline constexpr int kExitInterrupted = 130;

}  // namespace sim
