// svmkit train: a model from a data file, or a cross-validation estimate.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "output_file.h"
#include "training_options.h"

namespace svmkit_cli {
namespace {

// Draws the progress line and answers Ctrl-C: a non-zero return cancels
// the library's call.
int show_progress(const svm_progress *p, void *console) {
    if (InterruptScope::requested()) return 1;
    static_cast<Console *>(console)->progress(progress_text(p->parts_done, p->parts_total, p->seconds));
    return 0;
}

// The failure of a training or cross-validation call on ctx. A Ctrl-C
// that came after the call's last progress report, when nothing was left
// to cancel, fails the run as well: the user asked for no result.
Failure call_failure(svm_context *ctx) {
    if (InterruptScope::requested()) return Failure("cancelled.", EXIT_CANCELLED);
    return Failure(std::string(svm_context_error(ctx)) + ".");
}

void cross_validate(svm_context *ctx, const svmkit::DataSet &data, const svm_parameter &param,
                    const std::vector<double> &weights, int folds, Console &console) {
    std::vector<double> predicted(static_cast<size_t>(data.size()));
    int status;
    {
        InterruptScope interrupts;
        status = svm_context_cross_validation(ctx, &data.problem(), &param, folds,
                                              weights.empty() ? nullptr : weights.data(),
                                              predicted.data());
    }
    console.erase_progress();
    if (status != 0 || InterruptScope::requested()) throw call_failure(ctx);
    std::string summary = evaluation("Cross-validation ", is_regression(param.svm_type),
                                     predicted, data.problem().y);
    fputs(summary.c_str(), stdout);
}

void train_and_save(svm_context *ctx, const svmkit::DataSet &data, const svm_parameter &param,
                    const std::vector<double> &weights, const std::string &model_path,
                    Console &console) {
    // Created first, so that an unwritable destination fails before training.
    OutputFile out(model_path);
    ModelPtr model;
    {
        InterruptScope interrupts;
        model.reset(svm_context_train(ctx, &data.problem(), &param,
                                      weights.empty() ? nullptr : weights.data()));
    }
    console.erase_progress();
    if (model == nullptr || InterruptScope::requested()) throw call_failure(ctx);
    std::string written = out.temporary_name();
    if (svm_context_save_model(ctx, written.c_str(), model.get()) != 0) {
        // "cannot write NAME: REASON" names the file that OutputFile chose;
        // the user knows the destination.
        std::string reason = svm_context_error(ctx);
        std::string prefix = "cannot write " + written + ": ";
        if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
        throw Failure("cannot write the model to " + model_path + ": " + reason + ".");
    }
    out.commit();
}

int run(const CommandLine &line) {
    TrainingSettings settings;
    for (const ParsedOption &option : line.options) apply_training_option(option, settings);
    if (line.operands.empty() || line.operands.size() > 2)
        throw usage_error("expected the operands DATA [MODEL].");
    if (settings.folds > 0 && line.operands.size() == 2)
        throw usage_error("--folds prints an estimate and writes no model; drop the MODEL operand.");
    // The library writes a model by name, and standard output carries the
    // training output: "-" is refused before a training that could not be
    // saved.
    if (line.operands.size() == 2 && line.operands[1] == "-")
        throw usage_error("MODEL - would be standard output, which takes no model; name a file (./- for one called -).");
    const std::string &data_path = line.operands[0];
    std::string model_path =
        line.operands.size() == 2 ? line.operands[1] : file_name_of(data_path) + ".model";
    std::vector<RunFile> inputs = {{"DATA", data_path}};
    if (!settings.instance_weights_path.empty())
        inputs.push_back({"--instance-weights", settings.instance_weights_path});
    // Unless quiet, the training output goes to standard output.
    std::vector<RunFile> outputs;
    if (!settings.quiet) outputs.push_back({"standard output", "-"});
    outputs.push_back({"MODEL", model_path});
    if (settings.folds == 0) refuse_shared_files(inputs, outputs);

    svmkit::DataSet data = load_training_data(data_path, settings);
    check_folds(settings.folds, data, data_path);
    svm_parameter param = settings.parameter(data);
    ContextPtr ctx = training_context(settings, settings.threads);
    check_parameter(ctx.get(), data, param, {}, "");
    std::vector<double> weights = load_instance_weights(settings, data, data_path);
    check_parameter(ctx.get(), data, param, weights, settings.instance_weights_path);
    Console console(settings.quiet);
    svm_context_set_messages(ctx.get(), Console::sink, &console);
    svm_context_set_progress(ctx.get(), show_progress, &console);
    if (settings.folds > 0)
        cross_validate(ctx.get(), data, param, weights, settings.folds, console);
    else
        train_and_save(ctx.get(), data, param, weights, model_path, console);
    return 0;
}

}  // namespace

const Command train_command = {
    "train",
    "svmkit train [options] DATA [MODEL]",
    "Trains a model on DATA and writes it to MODEL, by default the file name of\n"
    "DATA with .model appended, in the current directory. With --folds, prints\n"
    "a cross-validation estimate instead: the accuracy for classification, the\n"
    "mean squared error and squared correlation coefficient for regression.\n"
    "When standard error is a terminal, a line there shows the sub-problems done\n"
    "(class pairs, folds) and an estimate of the time left, unless --quiet.\n"
    "Ctrl-C cancels the training: no model is written and the exit status is 130.",
    &training_specs(),
    run,
};

}  // namespace svmkit_cli
