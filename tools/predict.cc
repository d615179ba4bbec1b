// svmkit predict: labels or values of a data file under a model.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "output_file.h"

namespace svmkit_cli {
namespace {

const std::vector<OptionSpec> specs = [] {
    std::vector<OptionSpec> own = {
        {"probability", 0, nullptr, "add a column of probability estimates per class\n(default off)"},
        {"decision-values", 0, nullptr, "add the decision values (default off)"},
        {"threads", 0, "N", "threads for reading the data and predicting\n(default 0: all processors, or OMP_NUM_THREADS when\nset); results do not depend on it"},
    };
    for (const OptionSpec &option_spec : input_limit_specs()) own.push_back(option_spec);
    return own;
}();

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
        if (!svmkit::is_serial_number(value))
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

// Numbers of a block from which its lines are written on ctx's threads:
// the shortest text of a number costs about half a microsecond (4,000
// lines of 4,950 decision values took 14.5 to 15.3 s on one thread).
const size_t SHARED_FORMAT_NUMBERS = 1 << 16;

// Numbers of the columns of one block at most, so that the memory of a
// block's columns and text (some 30 bytes a number) stays near 30 MB
// however many classes the decision values pair.
const size_t BLOCK_NUMBERS = size_t{1} << 20;

// Predicts every instance with the library's batch prediction on ctx's
// threads, a block of instances per call, and writes each block's lines to
// out before the next, so that memory follows a block and not the whole
// output; the lines are formatted on those threads too where there are
// many numbers. predicted receives every instance's label or value.
void predict_all(svm_context *ctx, const svm_model &model, const svmkit::DataSet &data,
                 Columns columns, FILE *out, std::vector<double> &predicted) {
    int n = data.size();
    predicted.assign(static_cast<size_t>(n), 0.0);
    int type = svm_get_svm_type(&model);
    size_t nr_class = static_cast<size_t>(svm_get_nr_class(&model));
    bool probability = columns.probability && is_classification(type);
    size_t nr_prob = probability ? nr_class : 0;
    size_t nr_dec = !columns.decision_values ? 0 : is_classification(type) ? static_cast<size_t>(pair_count(nr_class)) : 1;
    size_t per_line = 1 + nr_prob + nr_dec;
    const int block = static_cast<int>(std::max<size_t>(1, std::min<size_t>(size_t{1} << 16, BLOCK_NUMBERS / per_line)));
    std::vector<double> prob, dec;
    std::vector<std::string> lines;
    for (int lo = 0; lo < n; lo += block) {
        int count = std::min(block, n - lo);
        size_t c = static_cast<size_t>(count);
        prob.assign(nr_prob * c, 0.0);
        dec.assign(nr_dec * c, 0.0);
        if (svm_context_predict_batch(ctx, &model, data.problem().x + lo, count, &predicted[lo],
                                      probability ? prob.data() : nullptr,
                                      columns.decision_values ? dec.data() : nullptr) != 0)
            throw Failure(std::string("cannot predict: ") + svm_context_error(ctx) + ".");
        lines.assign(c, std::string());
        auto write = [&](size_t first, size_t last) {
            for (size_t q = first; q < last; q++) {
                std::string line = shortest(predicted[lo + q]);
                for (size_t k = 0; k < nr_prob; k++) line += " " + shortest(prob[q * nr_prob + k]);
                for (size_t d = 0; d < nr_dec; d++) line += " " + shortest(dec[q * nr_dec + d]);
                lines[q] = line + "\n";
            }
        };
        size_t numbers = c * per_line;
        size_t parts = numbers < SHARED_FORMAT_NUMBERS
                           ? 1
                           : std::min(c, static_cast<size_t>(std::max(1, svm_context_get_threads(ctx))));
        run_split(c, parts, write);
        for (const std::string &text : lines) fputs(text.c_str(), out);
    }
}

int run(const CommandLine &line) {
    Columns columns;
    int threads = 0;
    for (const ParsedOption &option : line.options) {
        if (option.is("probability")) columns.probability = true;
        if (option.is("decision-values")) columns.decision_values = true;
        if (option.is("threads")) threads = int_value(option, 0, 4096);
        apply_input_limit_option(option);
    }
    if (line.operands.size() < 2 || line.operands.size() > 3)
        throw usage_error("expected the operands DATA MODEL [OUTPUT].");
    const std::string &data_path = line.operands[0];
    const std::string &model_path = line.operands[1];
    std::string output_path = line.operands.size() == 3 ? line.operands[2] : "-";
    refuse_shared_files({{"DATA", data_path}, {"MODEL", model_path}}, {{"OUTPUT", output_path}});

    ModelPtr model = load_model(model_path);
    int type = svm_get_svm_type(model.get());
    // Training refuses --probability for one-class models.
    if (columns.probability && type == ONE_CLASS)
        throw Failure(model_path + " is a one-class model, which gives no probabilities.");
    if (columns.probability && svm_check_probability_model(model.get()) == 0)
        throw Failure(model_path + " holds no probability information; train the model with --probability.");
    bool precomputed = model->param.kernel_type == PRECOMPUTED;
    svmkit::DataSet data = load_data(
        data_path, precomputed ? svmkit::IndexBase::precomputed : svmkit::IndexBase::features, threads);
    if (precomputed) check_kernel_rows(data, data_path, max_model_serial(*model, model_path));

    OutputFile out(output_path);
    if (is_classification(type) && (columns.probability || columns.decision_values))
        write_header(out.stream(), *model);
    std::vector<double> predicted;
    Console console(false);
    ContextPtr ctx = new_context(threads);
    svm_context_set_messages(ctx.get(), Console::sink, &console);
    predict_all(ctx.get(), *model, data, columns, out.stream(), predicted);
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
