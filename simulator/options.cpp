/*
 * Turns the command line into options ready to run with, or into a text and exit status for the
 * caller to show; nothing is printed here and the process is not ended. Define binds each option
 * to a variable, and parsing fills those variables and runs the validators. The world's texts are
 * then applied to the options, and Conflict looks at the combinations last, when all the values
 * are in place. The first problem found ends the parse.
 */
#include "simulator/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <utility>
#include <vector>

#include "simulator/exit_status.h"
#include "world/quantities.h"

namespace sim {
namespace {

// A whole number as the user means it: decimal digits only, within 64 bits. CLI11 alone would
// take "-1" for an unsigned option and wrap it to 2^64 - 1.
CLI::Validator WholeNumber()
{
    // A CLI11 validator accepts by returning an empty string; any other text is the error shown to
    // the user.
    return CLI::Validator(
        [](std::string &text) {
            std::uint64_t value = 0;
            // from_chars stops at the first character that is not a digit and reports overflow in
            // its error. For "12k" it yields 12 with the end at "k", so the comparison of end with
            // the end of the text is what refuses it.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            bool whole = !text.empty() && text[0] != '-' && text[0] != '+' &&
                         error == std::errc() && end == text.data() + text.size();
            return whole ? std::string()
                         : "'" + text + "' is no whole number from 0 to 18446744073709551615";
        },
        "NUMBER");
}

// A time of at least a millisecond, as --driver-time-limit takes it.
CLI::Validator DurationValidator()
{
    return CLI::Validator(
        [](std::string &text) {
            auto duration = ParseDuration(text);
            // The lower bound also keeps the later conversion to whole milliseconds from rounding
            // the limit down to 0.
            return duration && *duration >= std::chrono::milliseconds(1)
                       ? std::string()
                       : "'" + text + "' is no duration of a millisecond or more (e.g. 5s, 500ms)";
        },
        "DURATION");
}

// CLI11 keeps references to these variables and writes to them during the parse, so they must
// outlive it. Their values at this point are the defaults that capture_default_str puts into the
// help text.
void Define(CLI::App &app, SimOptions &options, WorldTexts &texts, std::string &timeLimit)
{
    DefineWorldOptions(app, options, texts);
    app.add_option("--driver-time-limit", timeLimit,
                   "How long a routine of the --driver file may run its own code (not counting "
                   "waits for the companion) before the run stops with a stop report")
        ->check(DurationValidator())
        ->capture_default_str();
    app.add_option("--image", options.image,
                   "Raw image file that is unit 0's medium; its size sets the capacity. The "
                   "verify workload overwrites it unless --read-only is given")
        ->type_name("FILE");
    app.add_flag("--read-only", options.readOnly, "Open the image read-only");
    // ExistingFile refuses a missing path or a folder during the parse, before anything is built.
    app.add_option("--image-reference", options.imageReference,
                   "Raw image of what unit 0 holds before the run (a copy of a real device's "
                   "medium): its reads are checked against it")
        ->type_name("FILE")
        ->check(CLI::ExistingFile);
    // This only sets a flag that main acts on, so the rest of the command line must still be valid
    // for the list to appear.
    app.add_flag("--usb-list", options.usbList,
                 "List the USB mass-storage devices --usb-device can take (vendor, product, "
                 "serial, capacity) and end");
    // The validator sees the raw text before CLI11 converts it, which is why it can still refuse a
    // minus sign.
    app.add_option("--seed", options.seed, "Seed of the random mix")
        ->check(WholeNumber())
        ->capture_default_str();
    app.add_option("--ops", options.operations, "Operations in the random mix")
        ->check(WholeNumber())
        ->capture_default_str();
    app.add_option("--file-reads", options.fileReads,
                   "Reads of 64 KiB from the start of the first unit after the random mix, each "
                   "sent once the one before has come back and the profile's host time has "
                   "passed, as a file copy reads (the target's: 165, 10.8 MB)")
        ->check(WholeNumber())
        ->capture_default_str();
    app.add_option("--json", options.jsonPath,
                   "Write the report as JSON to FILE ('-': standard output; the text report then "
                   "goes to standard error)")
        ->type_name("FILE");
    // The leading "!" makes the flag store false, so giving --no-progress switches progress off.
    app.add_flag("!--no-progress", options.progress, "No progress bar");
}

ParsedOptions BadArgument(const std::string &message)
{
    return {std::nullopt, kExitBadArguments,
            "bulkscsi-sim: " + message + "\nRun bulkscsi-sim --help for the options."};
}

// What CLI11 cannot check alone: the options against each other.
std::optional<std::string> Conflict(const SimOptions &options)
{
    // The report would overwrite the reference (a user's only copy of a medium, maybe), and so
    // would the medium or an output of the world.
    std::vector<NamedFile> own;
    // Each file is listed with its option's name, so that a conflict can be reported in the user's
    // terms.
    if (options.imageReference) {
        own.emplace_back("--image-reference", options.imageReference->string());
    }
    // "-" is a stream and not a file, so it cannot overwrite anything and stays out of the list.
    if (options.jsonPath && *options.jsonPath != kStandardOutput) {
        own.emplace_back("--json", *options.jsonPath);
    }
    if (auto conflict = WorldConflict(options, OptionSpelling{}, own)) {
        return conflict;
    }
    if (options.readOnly && !options.image) {
        return "--read-only applies to an image: give --image FILE";
    }
    // Both are tested for presence before they are dereferenced. "--trace - --json -" is refused
    // because the two outputs would mix in one stream; "--trace - --json out.json" passes.
    if (options.tracePath && options.jsonPath && *options.tracePath == kStandardOutput &&
        *options.jsonPath == kStandardOutput) {
        return "--trace and --json cannot both go to standard output: name a file for one";
    }
    return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char *const *argv)
{
    CLI::App app{"Boots the bulkscsi driver from DriverEntry against the companion USB bulk "
                 "driver and an emulated USB mass-storage device on the USB bus model, runs a "
                 "verify workload through a class-driver model and prints a report.\nExit "
                 "status: 0 clean, 1 data mismatch or verifier finding (or a hung adapter, or an "
                 "output that could not be written), 2 bad arguments or unusable image, 3 nothing "
                 "checked (no block compared), 130 interrupted (Ctrl-C or SIGTERM).",
                 "bulkscsi-sim"};
    SimOptions options;
    WorldTexts texts;
    // CLI11 does not run the validator on a default, so this text must itself be one that
    // ParseDuration accepts; it is dereferenced unchecked below.
    std::string timeLimit = "5s";
    Define(app, options, texts, timeLimit);
    app.set_version_flag("--version", std::string("bulkscsi-sim ") + BULKSCSI_VERSION,
                         "Print the version and end");
    // CLI11 signals --help and --version by exceptions derived from ParseError. Their handlers
    // must come before the general one, or both would end as bad arguments instead of a clean
    // exit.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return {std::nullopt, kExitClean, app.help()};
    } catch (const CLI::CallForVersion &version) {
        return {std::nullopt, kExitClean, version.what()};
    } catch (const CLI::ParseError &error) {
        return BadArgument(error.what());
    }
    // The dereference relies on DurationValidator having refused every text that does not parse.
    options.driverTimeLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(*ParseDuration(timeLimit));
    // Must come before Conflict, which judges the options as they will be used.
    if (auto error = ApplyWorldTexts(texts, options)) {
        return BadArgument(*error);
    }
    if (auto conflict = Conflict(options)) {
        return BadArgument(*conflict);
    }
    return {options, kExitClean, {}};
}

}  // namespace sim
