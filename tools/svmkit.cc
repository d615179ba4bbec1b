// svmkit: train, predict, scale and grid-search from data files.
#include <cstdio>
#include <cstring>
#include <new>

#include "cli.h"
#include "options.h"
#include "output_file.h"

namespace svmkit_cli {
namespace {

// Both the full help listing and the lookup by name walk this table, so its order is the order of
// the help texts. The summary in print_overview and the unknown-subcommand message spell the names
// out by hand and must be kept in step with it.
const Command *const commands[] = {&train_command, &predict_command, &scale_command, &grid_command};

std::string command_help(const Command &command) {
    return format_help(command.usage, command.description, *command.options);
}

void print_overview() {
    printf("Usage: svmkit SUBCOMMAND [options] OPERANDS\n"
           "       svmkit --help | --version\n\n"
           "Support vector machines on sparse data files, one instance per line:\n"
           "<target> <index>:<value> ... with indices ascending from 1.\n"
           "Exit status: 0 on success, 1 when a file, the data or a model is at\n"
           "fault, 2 when the command line is, 130 when Ctrl-C cancelled a training\n"
           "or a search.\n\n"
           "Subcommands:\n"
           "  train     train a model or cross-validate\n"
           "  predict   predict a data file with a model\n"
           "  scale     scale features to an interval\n"
           "  grid      search cost and gamma by cross-validation\n");
    for (const Command *command : commands) printf("\n%s", command_help(*command).c_str());
}

int run_command(const Command &command, int argc, char **argv) {
    check_standard_streams();
    CommandLine line = parse_command_line(argc, argv, 2, *command.options);
    // Answered before command.run, which is where train and scale check their operands, so "svmkit
    // scale --help" works without DATA.
    if (line.help) {
        fputs(command_help(command).c_str(), stdout);
        return 0;
    }
    return command.run(line);
}

// context is the caller's string, so the prefix set here outlives an exception and main can still
// print it. The argc test must come before argv[1] is read.
int main_with_failures(int argc, char **argv, std::string &context) {
    context = "svmkit";
    if (argc < 2) throw usage_error("missing subcommand; run svmkit --help for the list.");
    std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        check_standard_streams();
        print_overview();
        return 0;
    }
    if (name == "--version") {
        check_standard_streams();
        printf("svmkit %d.%d.%d\n", SVMKIT_VERSION_MAJOR, SVMKIT_VERSION_MINOR, SVMKIT_VERSION_PATCH);
        return 0;
    }
    for (const Command *command : commands)
        if (name == command->name) {
            // Extended before the options are parsed, so a bad option is already reported under
            // "svmkit scale" and not just "svmkit".
            context += " " + name;
            return run_command(*command, argc, argv);
        }
    throw usage_error("unknown subcommand \"" + name + "\"; the subcommands are train, predict, scale and grid.");
}

}  // namespace
}  // namespace svmkit_cli

int main(int argc, char **argv) {
    std::string context;
    try {
        int status = svmkit_cli::main_with_failures(argc, argv, context);
        // Inside the try, so that a Failure thrown while flushing also sets the message and exit
        // status.
        svmkit_cli::flush_standard_output();
        return status;
    } catch (const svmkit_cli::Failure &failure) {
        // Pushes out results printed so far, so they precede the message where both streams share
        // a terminal.
        fflush(stdout);
        // One line whatever it quotes: a file name may hold a newline too.
        fprintf(stderr, "%s: %s\n", context.c_str(), svmkit_cli::message_text(failure.what()).c_str());
        return failure.status;
    } catch (const std::bad_alloc &) {
        // Formats the existing context directly, without building another string while memory is
        // short.
        fprintf(stderr, "%s: out of memory.\n", context.c_str());
        return svmkit_cli::EXIT_FAILED;
    }
}
