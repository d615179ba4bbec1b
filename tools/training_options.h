// The options that set training parameters, shared by train and grid.
#ifndef SVMKIT_TOOLS_TRAINING_OPTIONS_H
#define SVMKIT_TOOLS_TRAINING_OPTIONS_H

#include <string>
#include <vector>

#include "cli.h"
#include "data_file.h"
#include "options.h"
#include "svm.h"

namespace svmkit_cli {

// Iterations of one solver run at most, unless --max-iter says otherwise:
// far more than any training that converges takes, so that only a run that
// would not end (a tolerance too small to reach) meets it.
const int default_max_iter = 10000000;

struct TrainingSettings {
    svm_parameter param;  // weights live in the vectors below
    std::vector<int> weight_labels;
    std::vector<double> weights;
    bool gamma_given = false;
    unsigned seed = 1;
    int folds = 0;  // 0: train a model
    bool quiet = false;
    int threads = 0;  // 0: all available
    int max_iter = default_max_iter;  // 0: no limit
    std::string instance_weights_path;  // empty: every weight 1

    TrainingSettings();
    // The parameter record for data: weights attached, gamma defaulted to
    // 1 / number of features.
    svm_parameter parameter(const svmkit::DataSet &data) const;
};

// Every training option, in help order.
const std::vector<OptionSpec> &training_specs();

// The named entries of training_specs().
std::vector<OptionSpec> training_specs(const std::vector<std::string> &names);

// Applies one option of training_specs(); false when it is none of them.
bool apply_training_option(const ParsedOption &option, TrainingSettings &settings);

// Reads the training data as the settings' kernel and formulation need it.
svmkit::DataSet load_training_data(const std::string &path, const TrainingSettings &settings);

// A fold count from the command line must not exceed the instances: each
// empty fold would train on all of them for nothing.
void check_folds(int folds, const svmkit::DataSet &data, const std::string &path);

// The file of --instance-weights: one weight per line, as many as data has
// instances; empty without the option. A malformed, negative or non-finite
// weight, or a count that differs, is a Failure naming FILE:LINE.
std::vector<double> load_instance_weights(const TrainingSettings &settings,
                                          const svmkit::DataSet &data,
                                          const std::string &data_path);

// A context for training with the settings' seed and iteration limit,
// `threads` threads and no messages of its own (set a sink).
ContextPtr training_context(const TrainingSettings &settings, int threads);

// Validates with svm_context_check_parameter: a parameter the library
// refuses is a usage error; weights (from weights_path) it refuses are a
// Failure naming the file.
void check_parameter(svm_context *ctx, const svmkit::DataSet &data, const svm_parameter &param,
                     const std::vector<double> &weights, const std::string &weights_path);

}  // namespace svmkit_cli

#endif
