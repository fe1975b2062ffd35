/*
 * Turns the text of two tool listings into findings by comparing the start of each section or
 * symbol name with a table of prefixes. The section listing is read with memory, since an object's
 * heading applies to the section lines below it, while each symbol line carries its own object.
 * Both scans skip lines that do not have the expected form and append to one shared list, sections
 * first. An empty result therefore does not show that a listing was complete; the caller has to
 * establish that.
 */
#include "tests/packaging/driverfile/object_listing.h"

#include <sstream>

namespace driverfile {
namespace {

// The start is compared as a prefix, and the meaning is the text that goes into the finding.
struct Rule {
    const char *start;
    const char *meaning;
};

// Symbols are matched with their leading underscores taken off, so that the i386 C prefix
// and the C++ "_Z" prefix compare alike.
const Rule kSymbolRules[] = {
    {"cxa_", "C++ runtime support (exceptions, guarded statics or destructor registration)"},
    {"gxx_personality", "exception handling"},
    {"Unwind_", "exception unwinding"},
    {"ZTI", "run-time type information"},
    {"ZTS", "run-time type information"},
    {"ZTVN10__cxxabiv1", "run-time type information"},
    {"Znw", "operator new"},
    {"Zna", "operator new[]"},
    {"ZdlPv", "operator delete"},
    {"ZdaPv", "operator delete[]"},
    {"atexit", "destructor registration for a global"},
    {"tcf_", "a destructor run at exit for a global"},
};

// Section names are compared with their leading dot. Matching by prefix also catches names with a
// suffix, such as .ctors.65535 or .CRT$XCU.
const Rule kSectionRules[] = {
    {".ctors", "global constructors"},
    {".init_array", "global constructors"},
    {".dtors", "global destructors"},
    {".fini_array", "global destructors"},
    {".gcc_except_table", "exception tables"},
    {".eh_frame", "unwind tables"},
    {".tls", "thread-local data"},
    {".CRT", "C runtime initialisers"},
};

// The first rule that fits decides, and nullptr means that none does. The array size is deduced,
// so a table can grow without a count to update.
template <size_t N>
const char *Match(std::string_view name, const Rule (&rules)[N])
{
    for (const Rule &rule : rules) {
        if (name.starts_with(rule.start)) {
            return rule.meaning;
        }
    }
    return nullptr;
}

void Report(std::vector<std::string> &findings, std::string_view object, std::string_view kind,
            std::string_view name, const char *meaning)
{
    std::ostringstream line;
    line << object << ": " << kind << ' ' << name << " means " << meaning
         << ", which a kernel-mode driver has no runtime for";
    findings.push_back(line.str());
}

// objdump -h: "<object>:     file format <format>" opens an object; "  <index> <name> ..." is
// one of its sections.
void ScanSections(std::string_view listing, std::vector<std::string> &findings)
{
    std::istringstream lines{std::string(listing)};
    // Holds the object of the latest heading for all the section lines that follow it.
    std::string object;
    for (std::string line; std::getline(lines, line);) {
        const size_t format = line.find(":     file format ");
        if (format != std::string::npos) {
            object = line.substr(0, format);
            continue;
        }
        std::istringstream words(line);
        unsigned index = 0;
        std::string name;
        // Only lines that begin with a number pass. The column heading "Idx Name" and the flags
        // line "CONTENTS, ALLOC" fail at the number and are skipped.
        if (!(words >> index >> name)) {
            continue;
        }
        if (const char *meaning = Match(name, kSectionRules)) {
            Report(findings, object, "section", name, meaning);
        }
    }
}

// nm -A -P: "<archive>[<object>]: <name> <type> [<value> [<size>]]".
void ScanSymbols(std::string_view listing, std::vector<std::string> &findings)
{
    std::istringstream lines{std::string(listing)};
    for (std::string line; std::getline(lines, line);) {
        // Splits at the last ": ", so an earlier one in the archive's path stays part of the
        // object's name.
        const size_t colon = line.rfind(": ");
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream words(line.substr(colon + 2));
        std::string name;
        // A name made only of underscores must stop here, because the substr below would throw on
        // npos.
        if (!(words >> name) || name.find_first_not_of('_') == std::string::npos) {
            continue;
        }
        // ___cxa_guard_acquire becomes cxa_guard_acquire for the comparison, while the finding
        // shows the full name. The type letter is not read, so defined and undefined symbols count
        // alike.
        const std::string_view bare = std::string_view(name).substr(name.find_first_not_of('_'));
        if (const char *meaning = Match(bare, kSymbolRules)) {
            Report(findings, line.substr(0, colon), "symbol", name, meaning);
        }
    }
}

}  // namespace

std::vector<std::string> FindRuntimeNeeds(std::string_view sectionListing,
                                          std::string_view symbolListing)
{
    // One entry per matching line, without removing duplicates; the tests rely on the order of the
    // listings.
    std::vector<std::string> findings;
    ScanSections(sectionListing, findings);
    ScanSymbols(symbolListing, findings);
    return findings;
}

}  // namespace driverfile
