/*
 * Turns argv into a CommandLine by looking options up in a subcommand's table, lays the same table
 * out as help text, and converts option values to numbers, file names or choices. Parsing keeps
 * values as text; conversion comes later, when a subcommand walks the parsed options and calls the
 * converter that fits, and a bad value throws a usage error there. Parsed options point into the
 * table, so the table must outlive the CommandLine.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "data_file.h"

namespace svmkit_cli {
namespace {

// Belongs to no table: the lookups return its address, by which the parser recognises a help
// request, and format_help appends it to the list.
const OptionSpec help_spec = {"help", 'h', nullptr, "show this help and exit"};

const OptionSpec *find_long(const std::vector<OptionSpec> &specs, const std::string &name) {
    // Tested before the table, so a table entry named "help" would never be found. Names must
    // match in full; abbreviations are unknown options.
    if (name == help_spec.name) return &help_spec;
    for (const OptionSpec &option_spec : specs)
        if (name == option_spec.name) return &option_spec;
    return nullptr;
}

const OptionSpec *find_short(const std::vector<OptionSpec> &specs, char name) {
    if (name == help_spec.short_name) return &help_spec;
    for (const OptionSpec &option_spec : specs)
        if (option_spec.short_name != 0 && name == option_spec.short_name) return &option_spec;
    return nullptr;
}

std::string option_label(const OptionSpec &option_spec) {
    // The four spaces are as wide as "-h, ", so long names line up whether or not there is a short
    // one.
    std::string label = option_spec.short_name != 0 ? std::string("-") + option_spec.short_name + ", " : "    ";
    label += std::string("--") + option_spec.name;
    if (option_spec.value_name != nullptr) label += std::string(" ") + option_spec.value_name;
    return label;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

std::string message_text(const std::string &text) {
    return svmkit::visible_text(text.data(), text.size());
}

bool ParsedOption::is(const char *name) const { return strcmp(option_spec->name, name) == 0; }

std::string ParsedOption::flag() const { return std::string("--") + option_spec->name; }

// Throws at the first bad argument. A help request only sets a flag and parsing goes on, so an
// error after it is still thrown. A repeated option is stored once per occurrence, which leaves it
// to the caller which one counts.
CommandLine parse_command_line(int argc, char **argv, int first,
                               const std::vector<OptionSpec> &specs) {
    CommandLine line;
    bool options_ended = false;
    for (int i = first; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument are operands. After "--" everything is, including a
        // second "--".
        if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
            line.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const OptionSpec *option_spec;
        std::string value;
        bool has_value = false;
        if (arg[1] == '-') {
            size_t equals = arg.find('=');
            // For "--threads=4" equals is 9, so 7 characters from position 2 give "threads".
            // Without "=", npos as the length takes the rest of the argument.
            option_spec = find_long(specs, arg.substr(2, equals == std::string::npos ? equals : equals - 2));
            if (equals != std::string::npos) {
                // Only the first "=" separates, so the value may contain others. "--name=" yields
                // an empty value that counts as given, and the next argument is not consumed.
                value = arg.substr(equals + 1);
                has_value = true;
            }
        } else {
            // A short option stands alone in its argument: grouped letters or an attached value
            // such as "-n4" are unknown options. An operand like "-1" is looked up here too, so it
            // has to follow "--".
            option_spec = arg.size() == 2 ? find_short(specs, arg[1]) : nullptr;
        }
        if (option_spec == nullptr) throw usage_error("unknown option " + arg + ".");
        std::string name = std::string("--") + option_spec->name;
        if (option_spec->value_name == nullptr && has_value)
            throw usage_error("option " + name + " takes no value.");
        if (option_spec->value_name != nullptr && !has_value) {
            if (i + 1 == argc) throw usage_error("option " + name + " needs a value.");
            // The next argument is taken whatever it looks like, which lets a value be negative,
            // as in "--threads -1"; the increment keeps it from being parsed again.
            value = argv[++i];
        }
        if (option_spec == &help_spec)
            line.help = true;
        else
            line.options.push_back({option_spec, value});
    }
    return line;
}

std::string format_help(const std::string &usage, const std::string &description,
                        const std::vector<OptionSpec> &specs) {
    const size_t column = 30;
    std::string text = "Usage: " + usage + "\n\n" + description + "\n\nOptions:\n";
    std::vector<const OptionSpec *> all;
    for (const OptionSpec &option_spec : specs) all.push_back(&option_spec);
    all.push_back(&help_spec);
    for (const OptionSpec *option_spec : all) {
        std::string entry = "  " + option_label(*option_spec);
        // Help text starts at column 30 with at least two spaces before it. "  -h, --help" has 12
        // characters and gets 18 spaces; an entry of 29 or more puts its help on the next line.
        entry += entry.size() + 2 <= column ? std::string(column - entry.size(), ' ')
                                            : "\n" + std::string(column, ' ');
        for (const char *c = option_spec->help; *c != '\0'; ++c)
            entry += *c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, *c);
        text += entry + "\n";
    }
    return text;
}

bool to_double(const std::string &text, double &value) {
    // strtod would skip leading white space, so it is refused here; trailing characters are caught
    // by comparing end with the end of the text.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    value = strtod(text.c_str(), &end);
    // An underflow gives the nearest number (0 or subnormal), an overflow
    // no number; a NUL byte ends the conversion, not the text.
    bool overflow = errno == ERANGE && std::fabs(value) == HUGE_VAL;
    // "1e999" is refused and "1e-999" accepted as 0, while a spelled-out "inf" or "nan" passes, as
    // it sets no range error; finite_value is there to exclude those.
    return end == text.c_str() + text.size() && !overflow;
}

bool to_long(const std::string &text, long &value) {
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char *end;
    errno = 0;
    value = strtol(text.c_str(), &end, 10);
    return end == text.c_str() + text.size() && errno != ERANGE;
}

double number_value(const ParsedOption &option) {
    double value;
    if (to_double(option.value, value)) return value;
    char *end;
    // Converts again to tell the two failures apart: "1e999" is read to its end as infinity and
    // gets the range message, "abc" gets the other.
    if (!option.value.empty() && std::isinf(strtod(option.value.c_str(), &end)) &&
        end == option.value.c_str() + option.value.size())
        throw usage_error(option.flag() + ": " + quoted(option.value) +
                          " is beyond the range of numbers (about 1.8e308).");
    throw usage_error(option.flag() + ": " + quoted(option.value) + " is not a number.");
}

// range only completes the message; the bound it describes is not tested here, so the caller has
// to compare the result itself.
double finite_value(const ParsedOption &option, const std::string &range) {
    double value = number_value(option);
    if (!std::isfinite(value))
        throw usage_error(option.flag() + " must be a finite number" + (range.empty() ? "" : " " + range) +
                          ", not " + option.value + ".");
    return value;
}

// Both bounds are inclusive and are tested on the long, before the cast, so a value too large for
// int is reported and not truncated.
int int_value(const ParsedOption &option, int minimum, int maximum) {
    long value;
    if (!to_long(option.value, value))
        throw usage_error(option.flag() + ": " + quoted(option.value) + " is not a whole number.");
    if (value < minimum)
        throw usage_error(option.flag() + ": " + option.value + " is below the minimum " +
                          std::to_string(minimum) + ".");
    if (value > maximum)
        throw usage_error(option.flag() + ": " + option.value + " is above the maximum " +
                          std::to_string(maximum) + ".");
    return static_cast<int>(value);
}

// Reads a signed long so that "-1" is seen as negative and refused; strtoul would wrap it to a
// large number.
unsigned unsigned_value(const ParsedOption &option) {
    long value;
    if (!to_long(option.value, value) || value < 0 || value > static_cast<long>(UINT_MAX))
        throw usage_error(option.flag() + ": " + quoted(option.value) +
                          " is not a whole number from 0 to " + std::to_string(UINT_MAX) + ".");
    return static_cast<unsigned>(value);
}

std::string file_value(const ParsedOption &option) {
    if (option.value.empty()) throw usage_error(option.flag() + ": \"\" is not a file name.");
    return option.value;
}

// The result is a position, so reordering choices changes what a caller gets for the same word.
// The comparison is exact, including case.
int choice_value(const ParsedOption &option, const std::vector<std::string> &choices) {
    std::string list;
    for (size_t i = 0; i < choices.size(); i++) {
        if (option.value == choices[i]) return static_cast<int>(i);
        // Builds the list for the error while searching: three choices a, b, c become "a, b or c".
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    }
    throw usage_error(option.flag() + ": " + quoted(option.value) + " is not one of " + list + ".");
}

}  // namespace svmkit_cli
