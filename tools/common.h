// Pieces shared by the subcommands: loading data and models with one-line
// failures, checks of what the library expects of the data, number
// formatting and the evaluation summaries.
#ifndef SVMKIT_TOOLS_COMMON_H
#define SVMKIT_TOOLS_COMMON_H

#include <memory>
#include <string>
#include <vector>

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

// Reads a data file within the input limits; throws Failure with the
// reader's message.
svmkit::DataSet load_data(const std::string &path, svmkit::IndexBase base);

// The library turns classification targets into int labels by truncation,
// so they must be whole numbers within int range.
void check_class_labels(const svmkit::DataSet &data, const std::string &path);

// Largest serial number of a precomputed kernel problem.
int max_serial(const svmkit::DataSet &data);
// Every precomputed kernel row must hold a value for each serial number up
// to max_serial.
void check_kernel_rows(const svmkit::DataSet &data, const std::string &path, int max_serial);

struct ModelDeleter {
    void operator()(svm_model *model) const { svm_destroy_model(model); }
};
using ModelPtr = std::unique_ptr<svm_model, ModelDeleter>;

// Loads a model; a bad file gives one Failure line that includes the
// library's own complaint. A regular file larger than --max-file-mb is
// refused; other inputs are bounded by the library.
ModelPtr load_model(const std::string &path);

// Silences the library's informational output.
void quiet_library();

bool is_classification(int svm_type);  // C_SVC or NU_SVC
bool is_regression(int svm_type);      // EPSILON_SVR or NU_SVR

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
