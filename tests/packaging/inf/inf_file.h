// An INF file as the target system's setup reads it: sections of lines, each line an optional
// key and its comma-separated fields, with comments after ';', quoted fields and %strings%
// taken from [Strings]. Section names and keys are matched without regard to case.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install {

struct InfLine {
    std::string key;  // empty for a line without '='
    std::vector<std::string> fields;
    int number = 0;  // in the file, from 1
};

class InfFile {
public:
    // Never fails: what setup would not read is listed in Problems().
    static InfFile Parse(std::string_view text);

    bool HasSection(std::string_view name) const;
    // The lines of a section; empty when there is none.
    const std::vector<InfLine> &Lines(std::string_view section) const;
    // The fields of the first line with this key in the section.
    std::optional<std::vector<std::string>> Fields(std::string_view section,
                                                   std::string_view key) const;
    // The first field of that line, or "".
    std::string Value(std::string_view section, std::string_view key) const;
    const std::vector<std::string> &Problems() const { return problems_; }

private:
    void Substitute();

    std::map<std::string, std::vector<InfLine>> sections_;  // by lower-case name
    std::vector<std::string> problems_;
};

std::string Lower(std::string_view text);

}  // namespace install
