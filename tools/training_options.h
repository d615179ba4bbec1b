// The options that set training parameters, shared by train and grid.
#ifndef SVMKIT_TOOLS_TRAINING_OPTIONS_H
#define SVMKIT_TOOLS_TRAINING_OPTIONS_H

#include <string>
#include <vector>

#include "data_file.h"
#include "options.h"
#include "svm.h"

namespace svmkit_cli {

struct TrainingSettings {
    svm_parameter param;  // weights live in the vectors below
    std::vector<int> weight_labels;
    std::vector<double> weights;
    bool gamma_given = false;
    unsigned seed = 1;
    int folds = 0;  // 0: train a model
    bool quiet = false;
    int threads = 0;  // 0: all available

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

// Validates with svm_check_parameter; its message becomes a usage error.
void check_parameter(const svmkit::DataSet &data, const svm_parameter &param);

}  // namespace svmkit_cli

#endif
