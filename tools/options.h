// Command-line options of the svmkit subcommands: a table per subcommand
// drives both parsing and the --help text, so the two cannot disagree.
#ifndef SVMKIT_TOOLS_OPTIONS_H
#define SVMKIT_TOOLS_OPTIONS_H

#include <stdexcept>
#include <string>
#include <vector>

namespace svmkit_cli {

// Exit statuses.
const int EXIT_FAILED = 1;  // a file, the data or the model is at fault
const int EXIT_USAGE = 2;   // the command line is at fault

// A failure reported as one line on standard error, after which the tool
// exits with the given status.
struct Failure : std::runtime_error {
    int status;
    explicit Failure(const std::string &message, int status = EXIT_FAILED)
        : std::runtime_error(message), status(status) {}
};

inline Failure usage_error(const std::string &message) { return Failure(message, EXIT_USAGE); }

struct OptionSpec {
    const char *name;        // long name, without the dashes
    char short_name;         // 0 when there is none
    const char *value_name;  // null for a flag without a value
    const char *help;        // ends with the default; '\n' starts a new help line
};

struct ParsedOption {
    const OptionSpec *option_spec;
    std::string value;

    bool is(const char *name) const;
    std::string flag() const;  // "--name" for messages
};

struct CommandLine {
    std::vector<ParsedOption> options;  // in command-line order
    std::vector<std::string> operands;
    bool help = false;
};

// Parses argv[first..argc-1] against the table; -h/--help is always known.
// Options and operands may mix; "--" ends the options.
CommandLine parse_command_line(int argc, char **argv, int first,
                               const std::vector<OptionSpec> &specs);

// "Usage: ..." line, description, then one entry per option.
std::string format_help(const std::string &usage, const std::string &description,
                        const std::vector<OptionSpec> &specs);

// text for a message, its control characters quoted as the readers quote
// them (svmkit::visible_text: a newline as \n), so that a message with a
// value from the command line or a file name stays one line. Every
// failure passes through it where it is printed.
std::string message_text(const std::string &text);

// Conversions of option values; a bad value is a usage error naming the option.
double number_value(const ParsedOption &option);
// A number_value that must be finite: otherwise a usage error "--NAME must
// be a finite number RANGE, not VALUE." (range such as "above 0", or "").
double finite_value(const ParsedOption &option, const std::string &range);
int int_value(const ParsedOption &option, int minimum, int maximum);
unsigned unsigned_value(const ParsedOption &option);
// The value as a file name, which must not be empty: an empty value (an
// unset variable) is refused rather than taken for the option's absence.
std::string file_value(const ParsedOption &option);
// Index of the value in choices ("on", "off", ...).
int choice_value(const ParsedOption &option, const std::vector<std::string> &choices);

// Whole-string conversions; false when text is not entirely a number (a
// NUL byte inside it included) or, for to_double, overflows.
bool to_double(const std::string &text, double &value);
bool to_long(const std::string &text, long &value);

}  // namespace svmkit_cli

#endif
