// svmkit predict: labels or values of a data file under a model.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "output_file.h"

namespace svmkit_cli {
namespace {

const std::vector<OptionSpec> specs = {
    {"probability", 0, nullptr, "add a column of probability estimates per class\n(default off)"},
    {"decision-values", 0, nullptr, "add the decision values (default off)"},
    {"threads", 0, "N", "instances predicted at once (default 0: all processors,\nor OMP_NUM_THREADS when set)"},
};

struct Columns {
    bool probability = false;
    bool decision_values = false;
};

// The largest serial number of the support vectors of a precomputed-kernel
// model; each must be a whole number from 1 to INT_MAX before it becomes
// an int.
int max_model_serial(const svm_model &model, const std::string &path) {
    int serial = 0;
    for (int i = 0; i < model.l; i++) {
        double value = model.SV[i][0].value;
        if (!(value >= 1 && value <= INT_MAX && value == std::floor(value)))
            throw Failure(path + ": support vector " + std::to_string(i + 1) + " has the serial number " +
                          shortest(value) + ", not a whole number from 1 to " + std::to_string(INT_MAX) + ".");
        serial = std::max(serial, static_cast<int>(value));
    }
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

// Predicts x[0..count) in one batch call and appends their output lines;
// the predictions go to result[0..count).
void predict_group(const svm_model &model, svm_node *const *x, int count, Columns columns,
                   std::string *lines, double *result) {
    int type = svm_get_svm_type(&model);
    size_t nr_class = static_cast<size_t>(svm_get_nr_class(&model));
    bool probability = columns.probability && is_classification(type);
    size_t nr_dec = is_classification(type) ? nr_class * (nr_class - 1) / 2 : 1;
    std::vector<double> prob(probability ? nr_class * count : 0);
    std::vector<double> dec(columns.decision_values ? nr_dec * count : 0);
    svm_predict_batch(&model, x, count, result, probability ? prob.data() : nullptr,
                      columns.decision_values ? dec.data() : nullptr);
    for (int q = 0; q < count; q++) {
        std::string line = shortest(result[q]);
        for (size_t c = 0; c < prob.size() / count; c++) line += " " + shortest(prob[q * nr_class + c]);
        for (size_t d = 0; d < dec.size() / count; d++) line += " " + shortest(dec[q * nr_dec + d]);
        lines[q] = line + "\n";
    }
}

// Predicts every instance, `threads` contiguous blocks at once; each block
// calls the library with one thread, a few instances per call, so the lines
// are those of a serial run.
void predict_all(const svm_model &model, const svmkit::DataSet &data, Columns columns,
                 int threads, std::vector<std::string> &lines, std::vector<double> &predicted) {
    int n = data.size();
    lines.assign(static_cast<size_t>(n), std::string());
    predicted.assign(static_cast<size_t>(n), 0.0);
    svm_node *const *x = data.problem().x;
    auto block = [&](int part, int parts) {
        const int group = 8;
        int lo = static_cast<int>(static_cast<long long>(n) * part / parts);
        int hi = static_cast<int>(static_cast<long long>(n) * (part + 1) / parts);
        for (int i = lo; i < hi; i += group) {
            int count = std::min(group, hi - i);
            predict_group(model, x + i, count, columns, &lines[i], &predicted[i]);
        }
    };
    threads = std::max(1, std::min(threads, n / 64));
    if (threads == 1) {
        block(0, 1);
        return;
    }
    svm_set_num_threads(1);
    std::vector<std::thread> workers;
    for (int part = 0; part < threads; part++) workers.emplace_back(block, part, threads);
    for (std::thread &worker : workers) worker.join();
}

int run(const CommandLine &line) {
    Columns columns;
    int threads = 0;
    for (const ParsedOption &option : line.options) {
        if (option.is("probability")) columns.probability = true;
        if (option.is("decision-values")) columns.decision_values = true;
        if (option.is("threads")) threads = int_value(option, 0, 4096);
    }
    svm_set_num_threads(threads);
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
    if (precomputed) check_kernel_rows(data, data_path, max_model_serial(*model, model_path));

    OutputFile out(output_path);
    if (is_classification(type) && (columns.probability || columns.decision_values))
        write_header(out.stream(), *model);
    std::vector<std::string> lines;
    std::vector<double> predicted;
    predict_all(*model, data, columns, svm_get_num_threads(), lines, predicted);
    for (const std::string &text : lines) fputs(text.c_str(), out.stream());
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
