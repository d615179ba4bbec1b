// Pieces shared by the subcommands: loading data and models with one-line
// failures, checks of what the library expects of the data, number
// formatting and the evaluation summaries.
#ifndef SVMKIT_TOOLS_CLI_H
#define SVMKIT_TOOLS_CLI_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "data_file.h"
#include "options.h"
#include "svm.h"

namespace svmkit_cli {

struct Command {
    const char *name;
    const char *usage;  // operands and options after "svmkit "
    const char *description;
    const std::vector<OptionSpec> *options;
    int (*run)(const CommandLine &line);
};

extern const Command train_command, predict_command, scale_command, grid_command;

// --max-line-mb and --max-file-mb, taken by every subcommand that reads
// data or a model: they bound each input, so that one without end fails.
const std::vector<OptionSpec> &input_limit_specs();
// Applies one of them; false when the option is neither.
bool apply_input_limit_option(const ParsedOption &option);
// The limits they set, for readers of other inputs.
const svmkit::InputLimits &input_limits();

// Reads a data file within the input limits, parsing its lines on the
// threads a context of `threads` takes (0: every processor, or
// OMP_NUM_THREADS); throws Failure with the reader's message.
svmkit::DataSet load_data(const std::string &path, svmkit::IndexBase base, int threads);

// Runs body(first, last) on `parts` consecutive ranges of [0, n), one on
// this thread and the others on threads of their own; a range whose thread
// cannot be started runs here. The first exception of a range is rethrown
// once all are done.
void run_split(size_t n, size_t parts, const std::function<void(size_t, size_t)> &body);

// The library turns classification targets into int labels by truncation,
// so they must be whole numbers within int range.
void check_class_labels(const svmkit::DataSet &data, const std::string &path);

// Largest serial number of a precomputed kernel problem.
int max_serial(const svmkit::DataSet &data);
// Every precomputed kernel row must hold a value for each serial number up
// to max_serial.
void check_kernel_rows(const svmkit::DataSet &data, const std::string &path, int max_serial);

// A file of a run as its messages name it: the operand or option ("MODEL",
// "--save") and the path given.
struct RunFile {
    std::string role;
    std::string path;
};

// Refuses, as a usage error, an output that is the same file as one of the
// inputs (which writing it would destroy) or as an earlier output (which it
// would silently replace), so that nothing has been read or written yet.
// "-" as an output is standard output; files are compared by device and
// inode, an output that does not exist yet by its directory and name.
void refuse_shared_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs);

struct ModelDeleter {
    void operator()(svm_model *model) const { svm_destroy_model(model); }
};
using ModelPtr = std::unique_ptr<svm_model, ModelDeleter>;

// Loads a model; a bad file gives one Failure line that includes the
// library's own complaint. A regular file larger than --max-file-mb is
// refused; other inputs are bounded by the library.
ModelPtr load_model(const std::string &path);

// Exit status of a training that Ctrl-C cancelled: 128 + SIGINT, the status
// a shell reports for a command that SIGINT ended.
const int EXIT_CANCELLED = 130;

struct ContextDeleter {
    void operator()(svm_context *ctx) const { svm_context_free(ctx); }
};
using ContextPtr = std::unique_ptr<svm_context, ContextDeleter>;

// A context with `threads` threads (0: the library's default count).
ContextPtr new_context(int threads);

// Standard output and standard error as the library's messages, the tool's
// own lines and a progress line share them. The progress line is drawn on
// standard error, rewritten in place with \r, only when standard error is a
// terminal and the output is not quiet; it is erased before anything else
// is written, and not drawn while standard output, on a terminal as well,
// is in the middle of a line (the solver's progress marks). All members may
// be called from any thread.
class Console {
public:
    explicit Console(bool quiet);
    ~Console();  // erases the progress line
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // For svm_context_set_messages with this console as the user pointer:
    // information on standard output unless quiet, warnings on standard
    // error always.
    static void sink(int level, const char *text, void *console);

    bool shows_progress() const { return progress_enabled_; }
    void progress(const std::string &text);
    void erase_progress();
    // Text for standard error (whole lines).
    void error_text(const std::string &text);

private:
    std::mutex mutex_;
    bool quiet_;
    bool progress_enabled_;
    bool stdout_is_terminal_;
    bool stdout_at_line_start_ = true;
    size_t progress_width_ = 0;  // 0: no progress line on the screen

    void erase_locked();
};

// "3 of 10 sub-problems done, 0:04 elapsed, about 0:09 left": the time left
// assumes the remaining sub-problems take as long as the finished ones.
std::string progress_text(long long done, long long total, double seconds);

// While one lives, SIGINT (Ctrl-C) sets a flag that training polls through
// its progress callback instead of ending the process; the library stops
// within about 0.1 s of work. More SIGINTs change nothing (tools such as
// timeout(1) send one to the process and one to its group). Nothing is
// installed when SIGINT is ignored, so that a job started with SIGINT
// ignored keeps ignoring it. The old action returns when the scope ends.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    static bool requested();

private:
    bool installed_ = false;
};

using svmkit::is_classification;  // C_SVC or NU_SVC
using svmkit::is_regression;      // EPSILON_SVR or NU_SVR
using svmkit::pair_count;

// The shortest text that reads back as exactly v.
std::string shortest(double v);

// The final path component of path.
std::string file_name_of(const std::string &path);

// Summary lines of predictions against targets: accuracy for class labels,
// mean squared error and squared correlation coefficient for regression.
// prefix is "" or, say, "Cross-validation ".
std::string evaluation(const std::string &prefix, bool regression,
                       const std::vector<double> &predicted, const double *targets);

}  // namespace svmkit_cli

#endif
