// svmkit train: a model from a data file, or a cross-validation estimate.
#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "output_file.h"
#include "training_options.h"

namespace svmkit_cli {
namespace {

void cross_validate(const svmkit::DataSet &data, const svm_parameter &param, int folds) {
    std::vector<double> predicted(static_cast<size_t>(data.size()));
    svm_cross_validation(&data.problem(), &param, folds, predicted.data());
    std::string summary = evaluation("Cross-validation ", is_regression(param.svm_type),
                                     predicted, data.problem().y);
    fputs(summary.c_str(), stdout);
}

void train_and_save(const svmkit::DataSet &data, const svm_parameter &param,
                    const std::string &model_path) {
    // Created first, so that an unwritable destination fails before training.
    OutputFile out(model_path);
    ModelPtr model(svm_train(&data.problem(), &param));
    if (svm_save_model(out.temporary_name().c_str(), model.get()) != 0)
        throw Failure("cannot write the model to " + model_path + ".");
    out.commit();
}

int run(const CommandLine &line) {
    TrainingSettings settings;
    for (const ParsedOption &option : line.options) apply_training_option(option, settings);
    if (line.operands.empty() || line.operands.size() > 2)
        throw usage_error("expected the operands DATA [MODEL].");
    if (settings.folds > 0 && line.operands.size() == 2)
        throw usage_error("--folds prints an estimate and writes no model; drop the MODEL operand.");
    const std::string &data_path = line.operands[0];
    std::string model_path =
        line.operands.size() == 2 ? line.operands[1] : file_name_of(data_path) + ".model";

    svmkit::DataSet data = load_training_data(data_path, settings);
    check_folds(settings.folds, data, data_path);
    svm_parameter param = settings.parameter(data);
    check_parameter(data, param);
    if (settings.quiet) quiet_library();
    svm_set_num_threads(settings.threads);
    srand(settings.seed);
    if (settings.folds > 0)
        cross_validate(data, param, settings.folds);
    else
        train_and_save(data, param, model_path);
    return 0;
}

}  // namespace

const Command train_command = {
    "train",
    "svmkit train [options] DATA [MODEL]",
    "Trains a model on DATA and writes it to MODEL, by default the file name of\n"
    "DATA with .model appended, in the current directory. With --folds, prints\n"
    "a cross-validation estimate instead: the accuracy for classification, the\n"
    "mean squared error and squared correlation coefficient for regression.",
    &training_specs(),
    run,
};

}  // namespace svmkit_cli
