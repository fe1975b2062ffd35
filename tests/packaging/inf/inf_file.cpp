/*
 * Parses the text of an INF file into sections of numbered lines, each with an optional key and
 * its comma-separated fields, and answers lookups by section and key without regard to case.
 * Problems are collected with their line numbers instead of ending the parse, so one pass reports
 * them all and the lines that could be read remain. The %name% tokens are replaced in a second
 * pass, once every line is stored, because [Strings] may come after the sections that use it.
 */
#include "tests/packaging/inf/inf_file.h"

#include <cctype>

namespace install {
namespace {

// The '\r' is trimmed too because lines are split at '\n' alone, so files with CRLF line ends read
// the same.
std::string Trim(std::string_view text)
{
    std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return "";
    }
    std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Splits at commas outside quotes, drops the comment, and takes the quotes off. A quote left
// open is a problem.
std::vector<std::string> SplitFields(std::string_view text, bool &openQuote)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    // Remembers that the current field had quotes, so that finish keeps the blanks inside them.
    bool wasQuoted = false;
    auto finish = [&] {
        fields.push_back(wasQuoted ? field : Trim(field));
        field.clear();
        wasQuoted = false;
    };
    // For the text a, " b ", c ; note the fields are "a", " b " and "c": the quoted blanks stay,
    // the others go, and the comment ends the loop.
    for (char c : text) {
        if (c == '"') {
            if (!quoted && !wasQuoted) {
                field = Trim(field);  // the blanks before a quoted field are no part of it
            }
            quoted = !quoted;
            wasQuoted = true;
        } else if (quoted) {
            field += c;
        } else if (c == ';') {
            break;
        } else if (c == ',') {
            finish();
        } else if (!wasQuoted || c != ' ') {
            field += c;
        }
    }
    // The last field has no comma behind it. This call also means that even empty text gives one
    // field, an empty one.
    finish();
    openQuote = quoted;
    return fields;
}

// Where the key's '=' is, outside quotes and before any comment.
std::size_t EqualsSign(std::string_view text)
{
    // Quotes are tracked so that an '=' or ';' inside a quoted value does not count.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == ';') {
            return std::string_view::npos;
        } else if (!quoted && text[i] == '=') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string Lower(std::string_view text)
{
    std::string lower;
    for (char c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char above 0x7F may have.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

InfFile InfFile::Parse(std::string_view text)
{
    InfFile inf;
    std::vector<InfLine> *section = nullptr;
    int number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string line = Trim(text.substr(0, end));
        // A last line without '\n' is still read; the text then becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counts blank and comment lines as well, so that the numbers match those of an editor.
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            std::size_t close = line.find(']');
            if (close == std::string::npos) {
                inf.problems_.push_back(where + "section header without ']'");
                // Without this, the lines below the broken header would be added to the previous
                // section.
                section = nullptr;
                continue;
            }
            // A repeated header finds the existing section and adds to it, and a header with no
            // lines below it still creates one.
            section = &inf.sections_[Lower(Trim(line.substr(1, close - 1)))];
            continue;
        }
        if (section == nullptr) {
            inf.problems_.push_back(where + "a line outside every section");
            continue;
        }
        InfLine entry;
        entry.number = number;
        // A line without '=' keeps an empty key, and all of it becomes fields.
        std::size_t equals = EqualsSign(line);
        bool openQuote = false;
        if (equals != std::string::npos) {
            entry.key = Trim(line.substr(0, equals));
            entry.fields = SplitFields(std::string_view(line).substr(equals + 1), openQuote);
        } else {
            entry.fields = SplitFields(line, openQuote);
        }
        if (openQuote) {
            // The problem is noted, but the entry is still stored with the fields that were read.
            inf.problems_.push_back(where + "a quote that is not closed");
        }
        section->push_back(std::move(entry));
    }
    inf.Substitute();
    return inf;
}

namespace {

// Replaces each %name% of the text that [Strings] defines; %12% and other numbers are setup's
// directory ids and stay.
void SubstituteIn(std::string &text, const std::map<std::string, std::string> &strings,
                  const std::string &where, std::vector<std::string> &problems)
{
    // The scan works from left to right: %12%\%Name% keeps %12%, whose token is a number, and then
    // replaces %Name% if it is defined.
    std::size_t open = 0;
    while ((open = text.find('%', open)) != std::string::npos) {
        std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            problems.push_back(where + "a '%' without its closing '%'");
            return;
        }
        const std::string token = text.substr(open + 1, close - open - 1);
        auto found = strings.find(Lower(token));
        if (found != strings.end()) {
            text.replace(open, close - open + 1, found->second);
            // Moves past the inserted text, so a '%' inside a string's value is not taken for the
            // start of another token.
            open += found->second.size();
            continue;
        }
        // An empty token, from "%%", is reported like an unknown name; only tokens made of digits
        // pass in silence.
        if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) {
            problems.push_back(where + "%" + token + "% is not in [Strings]");
        }
        open = close + 1;
    }
}

}  // namespace

void InfFile::Substitute()
{
    // A copy taken before anything is replaced, so the values inserted are those written in the
    // file, whatever the order of the sections. Of a repeated key the last one counts, and only
    // its first field is used.
    std::map<std::string, std::string> strings;
    for (const InfLine &line : Lines("Strings")) {
        strings[Lower(line.key)] = line.fields.empty() ? "" : line.fields[0];
    }
    for (auto &[name, lines] : sections_) {
        for (InfLine &line : lines) {
            const std::string where = "line " + std::to_string(line.number) + ": ";
            SubstituteIn(line.key, strings, where, problems_);
            for (std::string &field : line.fields) {
                SubstituteIn(field, strings, where, problems_);
            }
        }
    }
}

bool InfFile::HasSection(std::string_view name) const { return sections_.count(Lower(name)) != 0; }

const std::vector<InfLine> &InfFile::Lines(std::string_view section) const
{
    // A static empty list lets the function return a reference for an unknown section too.
    static const std::vector<InfLine> none;
    auto found = sections_.find(Lower(section));
    return found == sections_.end() ? none : found->second;
}

std::optional<std::vector<std::string>> InfFile::Fields(std::string_view section,
                                                        std::string_view key) const
{
    // The first line with the key wins; callers that need repeated keys have to go through Lines.
    for (const InfLine &line : Lines(section)) {
        if (Lower(line.key) == Lower(key)) {
            return line.fields;
        }
    }
    return std::nullopt;
}

std::string InfFile::Value(std::string_view section, std::string_view key) const
{
    // A missing key and an empty value both give ""; Fields tells them apart.
    auto fields = Fields(section, key);
    return fields && !fields->empty() ? (*fields)[0] : "";
}

}  // namespace install
