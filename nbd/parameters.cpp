#include "nbd/parameters.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

namespace nbd {
namespace {

const sim::OptionSpelling kKeyValue{true};

// The plugin's parameters, defined on a CLI11 app as the simulator defines its options.
struct Definitions {
    CLI::App app{"nbdkit-bulkscsi-plugin"};
    ExportParameters parameters;
    sim::WorldTexts texts;

    // The options write into the members by reference, so the object must stay where it was built.
    Definitions()
    {
        sim::DefineWorldOptions(app, parameters.world, texts);
        app.add_option("--image", parameters.world.image,
                       "Raw image file that is the exported unit's medium; its size sets the "
                       "capacity. A file this process may not write is served read-only")
            ->type_name("FILE");
        // The range includes both ends, hence the minus one. Whether the unit exists depends on
        // units= and is left to Conflict.
        app.add_option("--lun", parameters.lun, "The logical unit that is exported")
            ->check(CLI::Range(0u, sim::kMaxUnits - 1))
            ->capture_default_str();
    }

    // The parameters in CLI11's command-line form; the message when CLI11 refuses them.
    std::optional<std::string> Parse(const std::vector<std::pair<std::string, std::string>> &pairs)
    {
        // CLI11 takes the first word as the program's name and does not parse it as an option.
        std::vector<std::string> words{app.get_name()};
        for (const auto &[key, value] : pairs) {
            // One word, "--key=value", so that a value such as "-" stays a value.
            words.push_back("--" + key + "=" + value);
        }
        // These pointers borrow from words, which must be complete by now: growing it could move
        // the strings.
        std::vector<const char *> argv;
        for (const std::string &word : words) {
            argv.push_back(word.c_str());
        }
        try {
            app.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const CLI::ParseError &error) {
            return InKeyValueForm(error.what());
        }
        return sim::ApplyWorldTexts(texts, parameters.world);
    }

    bool Knows(const std::string &key) const
    {
        // CLI11 adds its own help option, which is no parameter here.
        return key != "help" && app.get_option_no_throw("--" + key) != nullptr;
    }

    bool Repeatable(const std::string &key) const
    {
        // The lookup throws on an unknown key, so Knows has to be asked first.
        return app.get_option("--" + key)->get_items_expected_max() > 1;
    }
};

// Whether a value follows the option's name at `end`: "--trace FILE" and "--size 64M" become
// "trace=FILE" and "size=64M", but "--units excludes" stays words, "units= excludes".
bool ValueFollows(const std::string &message, std::size_t end)
{
    return end + 1 < message.size() && message[end] == ' ' &&
           !std::islower(static_cast<unsigned char>(message[end + 1]));
}

}  // namespace

std::string InKeyValueForm(std::string message)
{
    Definitions definitions;
    for (const CLI::Option *option : definitions.app.get_options()) {
        std::string keyed = kKeyValue.Name(option->get_single_name());
        std::string dashed = "--" + option->get_single_name();
        for (auto at = message.find(dashed); at != std::string::npos;
             at = message.find(dashed, at + keyed.size())) {
            message.replace(at, dashed.size() + (ValueFollows(message, at + dashed.size()) ? 1 : 0),
                            keyed);
        }
    }
    return message;
}

namespace {

std::optional<std::string> Conflict(const ExportParameters &parameters)
{
    if (auto conflict = sim::WorldConflict(parameters.world, kKeyValue)) {
        return conflict;
    }
    // A real device's units are its own, and known only once it is scanned.
    if (!parameters.world.usbDevice && parameters.lun >= parameters.world.units) {
        return kKeyValue.With("lun", std::to_string(parameters.lun)) +
               " names a unit that does not exist: there are " +
               std::to_string(parameters.world.units) + " (give " + kKeyValue.Name("units") + ")";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ParameterList::Add(const std::string &key, const std::string &value)
{
    Definitions alone;
    if (!alone.Knows(key)) {
        return "unknown parameter '" + key + "': nbdkit bulkscsi --help lists the parameters";
    }
    bool given = std::any_of(pairs_.begin(), pairs_.end(),
                             [&](const auto &pair) { return pair.first == key; });
    if (given && !alone.Repeatable(key)) {
        return kKeyValue.Name(key) + " is given more than once: give it once";
    }
    // Parsing the pair by itself ties a bad value to its key at once.
    if (auto error = alone.Parse({{key, value}})) {
        // CLI11 starts with the option's name, which the prefix already gives.
        std::string named = kKeyValue.Name(key) + ": ";
        // For size, an error "size=: reason" is cut to "reason".
        std::string reason = error->starts_with(named) ? error->substr(named.size()) : *error;
        return kKeyValue.With(key, value) + ": " + reason;
    }
    pairs_.emplace_back(key, value);
    return std::nullopt;
}

ParsedParameters ParameterList::Parse() const
{
    Definitions all;
    if (auto error = all.Parse(pairs_)) {
        return {std::nullopt, *error};
    }
    // Set before the conflict check, so that the image belongs to the exported unit.
    all.parameters.world.imageLun = all.parameters.lun;
    if (auto conflict = Conflict(all.parameters)) {
        return {std::nullopt, *conflict};
    }
    return {all.parameters, {}};
}

std::string ParameterHelp()
{
    Definitions definitions;
    std::string help;
    for (const CLI::Option *option : definitions.app.get_options()) {
        if (!definitions.Knows(option->get_single_name())) {
            continue;
        }
        // CLI11 writes "TEXT:{cdrom,disk}"; what the value may be is the part after the colon.
        std::string type = option->get_type_name();
        // Without a colon, find gives npos and adding 1 wraps to 0, so "FILE" stays whole while
        // "TEXT:{cdrom,disk}" becomes "{cdrom,disk}".
        type = type.substr(type.find(':') + 1);
        help += kKeyValue.With(option->get_single_name(), type) + "\n    " +
                option->get_description();
        if (!option->get_default_str().empty()) {
            help += " (default " + option->get_default_str() + ")";
        }
        help += "\n";
    }
    return help;
}

}  // namespace nbd
