/*
 * Takes a run's settings from option text to a WorldPlan in four stages that have to run in order.
 * DefineWorldOptions registers the options with CLI11, which writes plain values straight into
 * WorldOptions and leaves choices, ticks, devices and faults as text in WorldTexts.
 * ApplyWorldTexts turns that text into values, relying on the validators having accepted it.
 * WorldConflict then looks for combinations that cannot run together and words its answer through
 * OptionSpelling, and PlanOf copies the result into the plan without checking anything again.
 */
#include "world/world_options.h"

#include <chrono>
#include <map>
#include <regex>
#include <system_error>

#include "world/quantities.h"

namespace sim {
namespace {

// The keys serve twice: NamesOf hands them to CLI11 as the accepted words, and ApplyWorldTexts
// looks the chosen word up again, so a kind added here is both accepted and understood.
const std::map<std::string, device::UnitKind> kKinds{
    {"disk", device::UnitKind::Disk}, {"cdrom", device::UnitKind::CdRom}};
const std::map<std::string, standin::usb::BusSpeed> kLinks{
    {"none", standin::usb::BusSpeed::Instant},
    {"full", standin::usb::BusSpeed::Full},
    {"high", standin::usb::BusSpeed::High}};
// The value goes straight into virtualClock, so true stands for hand-driven time.
const std::map<std::string, bool> kClocks{{"real", false}, {"virtual", true}};

// The names of a choice, for CLI11 to check the text against.
template <typename Value>
std::vector<std::string> NamesOf(const std::map<std::string, Value> &choices)
{
    std::vector<std::string> names;
    for (const auto &entry : choices) {
        names.push_back(entry.first);
    }
    return names;
}

// The largest medium READ CAPACITY(10) describes in 512-byte blocks.
constexpr std::uint64_t kLargestUnit = std::uint64_t{1} << 41;

// Bytes with an optional unit, K, M, G or T (also KiB, MB, ...; any case), each a power of 1024,
// as CLI11 reads sizes. CLI11 reads the number as C does ("010" octal, "0x10" hexadecimal, too
// many digits saturated), so only plain decimal text of at most 19 digits reaches it, without
// its leading zeros.
CLI::Validator SizeInBytes()
{
    return CLI::Validator(
        [toBytes = CLI::AsSizeValue(false)](std::string &text) {
            // The zeros stay outside the group, so "0064M" goes on as "64M", while a lone "0"
            // still leaves its one digit to the group. "0x10" does not match, since no digit may
            // follow a letter. Nineteen digits always fit 64 bits.
            static const std::regex kDecimal("0*([0-9]{1,19}[A-Za-z]*)");
            // A copy, because text is overwritten below: the match results point into the string
            // that was searched, and the error message has to quote what was typed.
            const std::string given = text;
            std::smatch decimal;
            if (std::regex_match(given, decimal, kDecimal)) {
                text = decimal[1];
                try {
                    // An empty answer means success, and by then text has been rewritten as a
                    // plain byte count: "64M" becomes "67108864". An unknown unit or an
                    // overflowing product throws instead, and falls through to the message below.
                    if (toBytes(text).empty()) {
                        return std::string();
                    }
                } catch (const CLI::ValidationError &) {
                }
            }
            return "'" + given + "' is no size (e.g. 64M, 1G)";
        },
        "SIZE");
}

// The longest clock tick taken: a second, the port driver's I/O timer period.
constexpr std::chrono::microseconds kLongestTick{1'000'000};

// A duration up to a second; "none" or 0 for no tick.
std::optional<std::uint64_t> ParseTick(const std::string &text)
{
    // A zero tick is a valid result, distinct from nullopt, which means the text was refused.
    // "15.625ms" gives 15625, "1s" just passes the limit test, and "2s" does not.
    auto tick = text == "none" ? std::chrono::microseconds(0) : ParseDuration(text);
    if (!tick || *tick > kLongestTick) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(tick->count());
}

// Only tests the text and leaves it as typed. ApplyWorldTexts runs the same ParseTick again and
// dereferences the result unchecked, so the two have to go on using one parser.
CLI::Validator TickValidator()
{
    return CLI::Validator(
        [](std::string &text) {
            return ParseTick(text) ? std::string()
                                   : "'" + text + "' is no clock tick between 0 and 1s (e.g. "
                                                  "15.625ms, or none)";
        },
        "DURATION");
}

// As with the tick, the parsed choice is dropped here and made again in ApplyWorldTexts.
CLI::Validator UsbDeviceValidator()
{
    return CLI::Validator(
        [](std::string &text) {
            return realusb::ParseDeviceChoice(text)
                       ? std::string()
                       : "'" + text + "' names no USB device: give VID:PID (four hexadecimal "
                                      "digits each, e.g. 0951:1666) or BUS:ADDRESS (e.g. 1:5)";
        },
        "VID:PID|BUS:ADDRESS");
}

// What a real device cannot have: the media and faults of the emulated one, and hand-driven
// time (a real device's time is the wall clock's).
std::optional<std::string> RealDeviceConflict(const WorldOptions &options,
                                              const OptionSpelling &spelling)
{
    std::string device = spelling.Name("usb-device");
    // Without a real device the only thing that can be wrong here is a permission to write one.
    if (!options.usbDevice) {
        return options.allowWrites ? std::optional<std::string>(
                                         spelling.Name("allow-writes") +
                                         " applies to a real device: give " + device + " as well")
                                   : std::nullopt;
    }
    if (options.image) {
        return device + " runs against the real device's own medium: leave out " +
               spelling.Name("image");
    }
    if (options.virtualClock) {
        return device + ": a real device runs on the real-time clock: leave out " +
               spelling.With("clock", "virtual");
    }
    // The other kinds need the emulated side: with a real device World::Emulated() is nullptr and
    // World's list of corrupting stores stays empty, so there is nothing for them to act on.
    for (const ScriptedFault &fault : options.faults) {
        if (fault.kind != FaultKind::Hang && fault.kind != FaultKind::Unplug) {
            return "fault '" + DescribeFault(fault) + "' needs the emulated device; with " +
                   device + " only hang and unplug can be scripted";
        }
    }
    return std::nullopt;
}

// Whether two paths name one file, also through links or different spellings.
bool SameFile(const std::string &first, const std::string &second)
{
    // The error_code overloads keep a missing or unreadable path from throwing; the code itself is
    // never looked at.
    std::error_code ignored;
    if (std::filesystem::exists(first, ignored) && std::filesystem::exists(second, ignored)) {
        return std::filesystem::equivalent(first, second, ignored);
    }
    // Reached when at least one path does not exist yet, as is usual for an output, so only the
    // names can be compared. With dir present, "dir/./new.txt" and "dir/new.txt" come out equal.
    return std::filesystem::weakly_canonical(first, ignored) ==
           std::filesystem::weakly_canonical(second, ignored);
}

// No two of the driver file, the medium and the outputs may be one file: the run writes the
// medium and the outputs, and would overwrite the other.
std::optional<std::string> FileConflict(const WorldOptions &options, const OptionSpelling &spelling,
                                        const std::vector<NamedFile> &outputs)
{
    std::vector<NamedFile> files;
    // The order of this list shapes the message: of two clashing files, the later one is the one
    // the user is asked to rename. Drivers and medium therefore stand ahead of the trace and the
    // caller's outputs.
    for (const auto &[option, path] :
         {std::pair{"driver", options.driverFile},
          std::pair{"companion-driver", options.companionDriverFile},
          std::pair{"image", options.image},
          std::pair{"usb-capture", options.usbCapture}}) {
        if (path) {
            files.emplace_back(spelling.Name(option), path->string());
        }
    }
    // Standard output is no file of its own, so it cannot clash with one.
    if (options.tracePath && *options.tracePath != kStandardOutput) {
        files.emplace_back(spelling.Name("trace"), *options.tracePath);
    }
    files.insert(files.end(), outputs.begin(), outputs.end());
    // Starting j after i compares each pair once and no file with itself. If image and trace both
    // name a.img, the answer asks for a different file for the trace.
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = i + 1; j < files.size(); ++j) {
            if (SameFile(files[i].second, files[j].second)) {
                return files[i].first + " and " + files[j].first + " name the same file, " +
                       files[j].second + ": name a different file for " + files[j].first;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Gives "size=" for key=value input and "--size" for a command line, so that a message shows the
// option as the user would type it.
std::string OptionSpelling::Name(const std::string &name) const
{
    return keyValue ? name + "=" : "--" + name;
}

std::string OptionSpelling::With(const std::string &name, const std::string &value) const
{
    return keyValue ? name + "=" + value : "--" + name + " " + value;
}

// CLI11 keeps references to options and texts and fills them while parsing, so both have to
// outlive the parse. Defaults have to be in place before this call, because capture_default_str
// reads the current values at once.
void DefineWorldOptions(CLI::App &app, WorldOptions &options, WorldTexts &texts)
{
    app.add_option("--units", options.units, "Number of logical units")
        ->check(CLI::Range(1u, kMaxUnits))
        ->capture_default_str();
    // A transform rather than a check: ignoring case, it replaces the typed word by the map's own
    // spelling, "CDROM" by "cdrom", which the exact lookup in ApplyWorldTexts depends on. The
    // link, clock and profile options work the same way.
    app.add_option("--kind", texts.kind, "Kind of the in-memory units")
        ->transform(CLI::IsMember(NamesOf(kKinds), CLI::ignore_case))
        ->capture_default_str();
    app.add_flag("--removable", options.removable,
                 "The disk units say their medium is removable (a card reader's): the class "
                 "driver allows its removal and looks at it once a second. By default a disk "
                 "is fixed, as the target system's stick said; a CD-type unit is always "
                 "removable");
    // The order of the chain matters. With the transform and run_callback_for_default already set,
    // default_val sends "64M" through the same conversion and stores 67108864 in unitBytes at
    // once, replacing what it held.
    app.add_option("--size", options.unitBytes, "Size of each in-memory unit (e.g. 64M, 1G)")
        ->type_name("TEXT")
        ->transform(SizeInBytes())
        ->run_callback_for_default()
        ->default_val("64M");
    app.add_option("--driver", options.driverFile,
                   "Load and run this driver file (bulkscsi.sys as the i386 build makes it) in "
                   "place of the compiled-in driver; the 32-bit build only")
        ->type_name("FILE");
    app.add_option("--companion-driver", options.companionDriverFile,
                   "Load and run this companion USB bulk driver file (bulkusb.sys as the i386 "
                   "build makes it) in place of the compiled-in companion; the 32-bit build only")
        ->type_name("FILE");
    app.add_option("--link", texts.link,
                   "USB bus speed: none (an instant bus), full (12 Mbit/s: 19 packets of 64 "
                   "bytes per 1 ms frame) or high (480 Mbit/s: 13 of 512 per 125 us)")
        ->transform(CLI::IsMember(NamesOf(kLinks), CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--clock", texts.clock,
                   "real, or virtual: hand-driven time, fast and the same every run")
        ->transform(CLI::IsMember(NamesOf(kClocks), CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--profile", texts.profile,
                   "How the port driver behaves where systems differ: nt (the Windows NT family "
                   "as observed: a 15 ms clock tick) or ideal (no clock tick: the design bound)")
        ->transform(CLI::IsMember(standin::PortProfile::Names(), CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--tick", texts.tick,
                   "The kernel's clock tick, which timers fire on (e.g. 15.625ms, 10ms, 1ms; 0 "
                   "or none); default: the profile's")
        ->check(TickValidator())
        ->type_name("DURATION");
    // No validator here: a malformed fault gets past CLI11 and is reported by ApplyWorldTexts.
    app.add_option("--fault", texts.faults,
                   "Scripted fault, NAME[=BLOCKS][@TIME][,lun=N]: eject@2s, load@3s, "
                   "write-protect@1s, hang@5s, bad-blocks=100-115, corrupt=2048+4; at the USB "
                   "level, for the next command after TIME: stall, transfer-error, "
                   "bad-csw-signature, wrong-csw-tag, phase-error, no-answer; and unplug@TIME "
                   "(times from when the units are up; repeatable)")
        ->type_name("FAULT");
    app.add_option("--timeout", options.timeoutSeconds,
                   "Time-out of every SRB, seconds; twice it for the once-a-second TEST UNIT "
                   "READY of a removable unit")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.add_option("--resets", options.resetsBeforeGivingUp,
                   "Bus resets a request may take before the class driver gives it up")
        ->check(CLI::Range(1u, 100u))
        ->capture_default_str();
    app.add_option("--trace", options.tracePath,
                   "Write one line per SRB and per command the USB device answers to FILE ('-': "
                   "standard output)")
        ->type_name("FILE");
    app.add_flag("--trace-usb", options.traceUsb,
                 "Add a line per USB transfer to the trace: endpoint, length, status");
    app.add_flag("--trace-port", options.tracePort,
                 "Add a line per miniport routine the port driver calls to the trace (HwStartIo, "
                 "HwTimer: each poll), from the class driver's start-up on");
    app.add_option("--usb-capture", options.usbCapture,
                   "Write every USB transfer to FILE as a Linux usbmon capture (pcap), from the "
                   "hub's enumeration on, for Wireshark and tshark to read")
        ->type_name("FILE");
    CLI::Option *device =
        app.add_option("--usb-device", texts.usbDevice,
                       "Run against this real USB mass-storage device (through libusb) instead "
                       "of the emulated one: VID:PID or BUS:ADDRESS. Its data is read and "
                       "verified only, unless writes are allowed")
            ->check(UsbDeviceValidator());
    // These describe the emulated device only. The exclusion counts options actually given, so
    // their defaults do not trip it. get_option throws for an unknown name, so the loop has to
    // follow the definitions above. The image, the clock and the faults are left to
    // RealDeviceConflict.
    for (const char *emulated : {"--units", "--kind", "--removable", "--size", "--link"}) {
        device->excludes(app.get_option(emulated));
    }
    app.add_flag("--allow-writes", options.allowWrites,
                 "Let the run write the real USB device: the verify workload (or the NBD "
                 "client) overwrites its medium, without asking");
}

// Expects texts that passed the validators, or defaults that would: at() throws on an unknown
// word, and the profile and tick are dereferenced unchecked. Returns the error of the first fault
// that does not parse; the options set before it stay changed.
std::optional<std::string> ApplyWorldTexts(const WorldTexts &texts, WorldOptions &options)
{
    options.kind = kKinds.at(texts.kind);
    options.link = kLinks.at(texts.link);
    options.virtualClock = kClocks.at(texts.clock);
    options.profile = *standin::PortProfile::Named(texts.profile);
    // After the profile, whose assignment replaces the tick too. A tick of 0 or "none" is still a
    // given text, so it overrides the profile's tick, while an absent one leaves it alone.
    if (texts.tick) {
        options.profile = options.profile.WithTick(*ParseTick(*texts.tick));
    }
    // Cleared first, as the faults are below, so that a repeated call reflects the present texts
    // alone instead of keeping an earlier device or adding the same faults twice.
    options.usbDevice.reset();
    if (texts.usbDevice) {
        options.usbDevice = realusb::ParseDeviceChoice(*texts.usbDevice);
    }
    options.faults.clear();
    for (const std::string &text : texts.faults) {
        ParsedFault parsed = ParseFault(text);
        if (!parsed.fault) {
            return parsed.error;
        }
        options.faults.push_back(*parsed.fault);
    }
    return std::nullopt;
}

// Reads the converted values, so ApplyWorldTexts comes first. It stops at the first conflict, so
// the order of the checks decides which one the user hears of; nullopt means none was found.
std::optional<std::string> WorldConflict(const WorldOptions &options,
                                         const OptionSpelling &spelling,
                                         const std::vector<NamedFile> &outputs)
{
    if (auto clash = FileConflict(options, spelling, outputs)) {
        return clash;
    }
    if (auto real = RealDeviceConflict(options, spelling)) {
        return real;
    }
    for (auto [asked, name] : {std::pair{options.traceUsb, "trace-usb"},
                               std::pair{options.tracePort, "trace-port"}}) {
        if (asked && !options.tracePath) {
            return spelling.Name(name) + " adds to the trace: give " + spelling.Name("trace") +
                   " as well";
        }
    }
    std::uint32_t blockSize = device::BlockSizeOf(options.kind);
    // Zero needs its own test, since it divides evenly by any block size. With 512-byte blocks,
    // 1000 bytes leave 488 over and are refused. The message shows the converted count, so "3T"
    // appears as 3298534883328.
    if (options.unitBytes == 0 || options.unitBytes % blockSize != 0 ||
        options.unitBytes > kLargestUnit) {
        return spelling.With("size", std::to_string(options.unitBytes)) +
               " is no whole number of " + std::to_string(blockSize) +
               "-byte blocks between one block and 2 TiB";
    }
    for (const ScriptedFault &fault : options.faults) {
        // Units count from 0: with two of them, lun=1 is the last one accepted.
        if (fault.lun >= options.units) {
            return "fault '" + DescribeFault(fault) + "' names a unit that does not exist: " +
                   "there are " + std::to_string(options.units) + " (give " +
                   spelling.Name("units") + ")";
        }
    }
    return std::nullopt;
}

// The plan holds the address of stop and the bare entry points from files, not the objects
// themselves, so the caller has to keep the flag alive and the drivers loaded for as long as a
// World runs on the plan. The usbObserver is left unset.
WorldPlan PlanOf(const WorldOptions &options, const std::atomic<bool> &stop,
                 const DriverFiles &files)
{
    WorldPlan plan;
    // Without a loaded file the plan keeps its default, the compiled-in entry point; the companion
    // below likewise.
    if (files.adapter) {
        plan.driverEntry = files.adapter->Entry();
    }
    if (files.companion) {
        plan.companionEntry = files.companion->Entry();
    }
    plan.realDevice = options.usbDevice;
    plan.allowWrites = options.allowWrites;
    // A real device gets no units at all, so CheckUnits has nothing to build for it.
    for (unsigned lun = 0; lun < (options.usbDevice ? 0 : options.units); ++lun) {
        UnitPlan unit;
        unit.kind = options.kind;
        unit.removable = options.removable;
        unit.bytes = options.unitBytes;
        // The unit with the image still carries unitBytes, but StoreFor takes the image first and
        // then ignores that size. The read-only setting has a meaning only for an image.
        if (lun == options.imageLun && options.image) {
            unit.image = options.image;
            unit.readOnly = options.readOnly;
        }
        plan.units.push_back(unit);
    }
    plan.speed = options.link;
    plan.usbCapture = options.usbCapture;
    plan.virtualClock = options.virtualClock;
    plan.profile = options.profile;
    plan.classDriver.timeoutSeconds = options.timeoutSeconds;
    plan.classDriver.resetsBeforeGivingUp = options.resetsBeforeGivingUp;
    plan.classDriver.stop = &stop;
    return plan;
}

}  // namespace sim
