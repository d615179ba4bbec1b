// svmkit predict: labels or values of a data file under a model.
#include <algorithm>
#include <cstdio>

#include "common.h"
#include "output_file.h"

namespace svmkit_cli {
namespace {

const std::vector<OptionSpec> specs = {
    {"probability", 0, nullptr, "add a column of probability estimates per class\n(default off)"},
    {"decision-values", 0, nullptr, "add the decision values (default off)"},
};

struct Columns {
    bool probability = false;
    bool decision_values = false;
};

int max_model_serial(const svm_model &model) {
    int serial = 0;
    for (int i = 0; i < model.l; i++)
        serial = std::max(serial, static_cast<int>(model.SV[i][0].value));
    return serial;
}

// Names the classes in the model's order, which the probability columns
// and the class pairs of the decision values follow.
void write_header(FILE *out, const svm_model &model) {
    std::vector<int> labels(static_cast<size_t>(model.nr_class));
    svm_get_labels(&model, labels.data());
    fputs("labels", out);
    for (int label : labels) fprintf(out, " %d", label);
    fputs("\n", out);
}

double predict_one(FILE *out, const svm_model &model, const svm_node *x, Columns columns,
                   std::vector<double> &scratch) {
    int type = svm_get_svm_type(&model);
    int nr_class = svm_get_nr_class(&model);
    double result;
    std::string line;
    if (columns.probability && is_classification(type)) {
        scratch.resize(static_cast<size_t>(nr_class));
        result = svm_predict_probability(&model, x, scratch.data());
        for (double p : scratch) line += " " + shortest(p);
    } else {
        result = svm_predict(&model, x);
    }
    if (columns.decision_values) {
        int count = is_classification(type) ? nr_class * (nr_class - 1) / 2 : 1;
        scratch.resize(static_cast<size_t>(count));
        svm_predict_values(&model, x, scratch.data());
        for (double d : scratch) line += " " + shortest(d);
    }
    fprintf(out, "%s%s\n", shortest(result).c_str(), line.c_str());
    return result;
}

int run(const CommandLine &line) {
    Columns columns;
    for (const ParsedOption &option : line.options) {
        if (option.is("probability")) columns.probability = true;
        if (option.is("decision-values")) columns.decision_values = true;
    }
    if (line.operands.size() < 2 || line.operands.size() > 3)
        throw usage_error("expected the operands DATA MODEL [OUTPUT].");
    const std::string &data_path = line.operands[0];
    const std::string &model_path = line.operands[1];
    std::string output_path = line.operands.size() == 3 ? line.operands[2] : "-";

    ModelPtr model = load_model(model_path);
    int type = svm_get_svm_type(model.get());
    if (columns.probability && svm_check_probability_model(model.get()) == 0)
        throw Failure(model_path + " holds no probability information; train the model with --probability.");
    bool precomputed = model->param.kernel_type == PRECOMPUTED;
    svmkit::DataSet data = load_data(
        data_path, precomputed ? svmkit::IndexBase::precomputed : svmkit::IndexBase::features);
    if (precomputed) check_kernel_rows(data, data_path, max_model_serial(*model));

    OutputFile out(output_path);
    if (is_classification(type) && (columns.probability || columns.decision_values))
        write_header(out.stream(), *model);
    std::vector<double> predicted, scratch;
    for (int i = 0; i < data.size(); i++)
        predicted.push_back(predict_one(out.stream(), *model, data.row(i), columns, scratch));
    out.commit();

    if (columns.probability && is_regression(type))
        fprintf(stderr, "Noise of the predicted values: Laplace distribution with scale %g.\n",
                svm_get_svr_probability(model.get()));
    fputs(evaluation("", is_regression(type), predicted, data.problem().y).c_str(), stderr);
    return 0;
}

}  // namespace

const Command predict_command = {
    "predict",
    "svmkit predict [options] DATA MODEL [OUTPUT]",
    "Predicts every instance of DATA with MODEL and writes one line per instance\n"
    "to OUTPUT (standard output when absent or -): the label or value, then the\n"
    "requested columns. For classifiers, --probability and --decision-values add\n"
    "a first line \"labels L1 L2 ...\" that orders the probability columns; the\n"
    "decision values follow the class pairs (L1,L2), (L1,L3), ..., (L2,L3), ...\n"
    "A summary goes to standard error: the accuracy with its counts, or the mean\n"
    "squared error and squared correlation coefficient for regression.",
    &specs,
    run,
};

}  // namespace svmkit_cli
