/*
 * Turns command-line options into what a training run needs: a parameter record, the data,
 * optional instance weights and a library context. Options are folded one at a time into a
 * TrainingSettings, and the final svm_parameter can be made only after the data is read, because
 * the default gamma depends on it. The kernel and the formulation must be set before the data is
 * loaded, since they decide how it is read and checked. Instance weights come after the data, as
 * their count is held against it. Problems with option values are thrown as usage errors, problems
 * with the weights file as Failure.
 */
#include "training_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "cli.h"

namespace svmkit_cli {
namespace {

// In the order of the library's enumerations.
const std::vector<std::string> type_names = {"c-svc", "nu-svc", "one-class", "epsilon-svr",
                                             "nu-svr"};
// A name's position is the number stored in kernel_type, so inserting or reordering names here
// would select another kernel.
const std::vector<std::string> kernel_names = {"linear", "poly", "rbf", "sigmoid",
                                               "precomputed"};

// Splits at the first '=', so "-1=2.5" gives label -1 and factor 2.5. Both vectors grow together,
// which keeps entry i of one paired with entry i of the other. A label given twice gets two
// entries; the first is not replaced. All checks come before the pushes, so a refused option
// leaves the settings as they were.
void add_weight(const ParsedOption &option, TrainingSettings &settings) {
    const std::string &text = option.value;
    size_t equals = text.find('=');
    long label;
    double factor;
    // The order matters: without an '=' nothing is parsed, and label is compared only once to_long
    // has filled it. The range test makes the later cast to int lossless where long is wider.
    if (equals == std::string::npos || !to_long(text.substr(0, equals), label) ||
        label < INT_MIN || label > INT_MAX || !to_double(text.substr(equals + 1), factor))
        throw usage_error(option.flag() + ": \"" + text +
                          "\" is not LABEL=FACTOR with a whole-number label and a number.");
    if (!(std::isfinite(factor) && factor > 0))
        throw usage_error(option.flag() + ": the factor of class " + std::to_string(label) +
                          " must be a finite number above 0, not " + text.substr(equals + 1) + ".");
    settings.weight_labels.push_back(static_cast<int>(label));
    settings.weights.push_back(factor);
}

}  // namespace

namespace {

// The library's defaults, the one table of them.
const svm_parameter &library_defaults() {
    // Filled once, on the first call; the settings' starting values and the defaults quoted in the
    // help both come from it, so they cannot drift apart.
    static const svm_parameter defaults = [] {
        svm_parameter p;
        svm_default_parameter(&p);
        return p;
    }();
    return defaults;
}

// help, then "(default VALUE)", kept for the life of the program.
const char *with_default(const char *help, double value) {
    // A deque leaves its elements in place when it grows at the end, so pointers handed out
    // earlier stay valid. A vector would move the strings and could leave those pointers dangling.
    static std::deque<std::string> texts;
    texts.push_back(std::string(help) + "(default " + shortest(value) + ")");
    return texts.back().c_str();
}

}  // namespace

TrainingSettings::TrainingSettings() { param = library_defaults(); }

// The result borrows the storage of weight_labels and weights: use it only while this object lives
// and before another class weight is added.
svm_parameter TrainingSettings::parameter(const svmkit::DataSet &data) const {
    svm_parameter result = param;
    result.nr_weight = static_cast<int>(weights.size());
    result.weight_label = const_cast<int *>(weight_labels.data());
    result.weight = const_cast<double *>(weights.data());
    // With a highest index of 4 gamma becomes 0.25; data without features gives 0 instead of a
    // division by zero. A gamma from the command line is kept whatever its value.
    if (!gamma_given) result.gamma = data.max_index() > 0 ? 1.0 / data.max_index() : 0;
    return result;
}

const std::vector<OptionSpec> &training_specs() {
    const svm_parameter &d = library_defaults();
    // Built on the first call only, so with_default stores each text once.
    static const std::vector<OptionSpec> specs = {
        {"type", 0, "TYPE", "c-svc, nu-svc, one-class, epsilon-svr or nu-svr\n(default c-svc)"},
        {"kernel", 0, "KERNEL", "linear, poly, rbf, sigmoid or precomputed (default rbf)"},
        {"degree", 0, "N", with_default("degree of the poly kernel ", d.degree)},
        {"gamma", 0, "G", "gamma of the poly, rbf and sigmoid kernels\n(default 1/number of features)"},
        {"coef0", 0, "R", with_default("constant term of the poly and sigmoid kernels ", d.coef0)},
        {"cost", 'C', "C", with_default("cost of errors in c-svc, epsilon-svr and nu-svr ", d.C)},
        {"nu", 0, "NU", with_default("nu of nu-svc, one-class and nu-svr ", d.nu)},
        {"epsilon", 0, "P", with_default("half width of the insensitive tube of epsilon-svr\n", d.p)},
        {"tolerance", 0, "EPS", with_default("stopping tolerance of the solver ", d.eps)},
        {"cache-mb", 0, "MB", with_default("kernel cache size in megabytes ", d.cache_size)},
        {"shrinking", 0, "on|off", "shrinking heuristic (default on)"},
        {"probability", 0, nullptr, "fit a model for probability estimates (default off)"},
        {"weight", 0, "LABEL=FACTOR", "multiply the cost of class LABEL by FACTOR; repeatable\n(default 1 for every class)"},
        {"seed", 0, "N", "seed of the random numbers of cross-validation and\nprobability fitting (default 1)"},
        {"folds", 0, "K", "cross-validate with K folds instead of writing a model\n(default off)"},
        {"threads", 0, "N", "threads for reading the data and training\n(default 0: all processors, or OMP_NUM_THREADS when\nset); results do not depend on it"},
        {"max-iter", 0, "N", "iterations of one solver run at most; a run that\nreaches it stops there with a warning; 0: no limit\n(default 10000000)"},
        {"instance-weights", 0, "FILE", "a weight per instance, a line each: the instance\ncounts as that many copies of itself (default 1\nfor every instance)"},
        {"quiet", 'q', nullptr, "no training output (default off)"},
    };
    static const std::vector<OptionSpec> with_limits = [] {
        std::vector<OptionSpec> all = specs;
        for (const OptionSpec &option_spec : input_limit_specs()) all.push_back(option_spec);
        return all;
    }();
    return with_limits;
}

// The result follows the order of names, not the table's. A name the table lacks adds nothing, and
// one listed twice appears twice.
std::vector<OptionSpec> training_specs(const std::vector<std::string> &names) {
    std::vector<OptionSpec> picked;
    for (const std::string &name : names)
        for (const OptionSpec &option_spec : training_specs())
            if (name == option_spec.name) picked.push_back(option_spec);
    return picked;
}

// A repeated option overwrites the earlier value, except weight, which accumulates. A new entry in
// the table also needs a branch here, or it is reported as unknown.
bool apply_training_option(const ParsedOption &option, TrainingSettings &settings) {
    svm_parameter &p = settings.param;
    if (option.is("type"))
        p.svm_type = choice_value(option, type_names);
    else if (option.is("kernel"))
        p.kernel_type = choice_value(option, kernel_names);
    else if (option.is("degree"))
        p.degree = int_value(option, INT_MIN, INT_MAX);
    else if (option.is("gamma")) {
        p.gamma = finite_value(option, "");
        // Recorded separately because no value of gamma itself could tell a given one from the
        // default.
        settings.gamma_given = true;
    } else if (option.is("coef0"))
        p.coef0 = finite_value(option, "");
    else if (option.is("cost"))
        p.C = finite_value(option, "above 0");
    else if (option.is("nu"))
        p.nu = finite_value(option, "above 0 and at most 1");
    else if (option.is("epsilon"))
        p.p = finite_value(option, "of at least 0");
    else if (option.is("tolerance"))
        p.eps = finite_value(option, "above 0");
    else if (option.is("cache-mb"))
        p.cache_size = finite_value(option, "above 0");
    else if (option.is("shrinking"))
        p.shrinking = choice_value(option, {"off", "on"});
    else if (option.is("probability"))
        p.probability = 1;
    else if (option.is("weight"))
        add_weight(option, settings);
    else if (option.is("seed"))
        settings.seed = unsigned_value(option);
    else if (option.is("folds"))
        settings.folds = int_value(option, 2, INT_MAX);
    else if (option.is("threads"))
        settings.threads = int_value(option, 0, 4096);
    else if (option.is("max-iter"))
        settings.max_iter = int_value(option, 0, INT_MAX);
    else if (option.is("instance-weights"))
        settings.instance_weights_path = file_value(option);
    else if (option.is("quiet"))
        settings.quiet = true;
    else if (!apply_input_limit_option(option))
        return false;
    return true;
}

svmkit::DataSet load_training_data(const std::string &path, const TrainingSettings &settings) {
    bool precomputed = settings.param.kernel_type == PRECOMPUTED;
    svmkit::DataSet data = load_data(
        path, precomputed ? svmkit::IndexBase::precomputed : svmkit::IndexBase::features, settings.threads);
    // Class labels are checked only for classification; the other formulations skip this test.
    if (is_classification(settings.param.svm_type)) check_class_labels(data, path);
    if (precomputed) check_kernel_rows(data, path, max_serial(data));
    return data;
}

// As many folds as instances is still accepted: with 10 instances, 10 passes and 11 is refused.
// The default of 0 passes too.
void check_folds(int folds, const svmkit::DataSet &data, const std::string &path) {
    if (folds > data.size())
        throw usage_error("--folds " + std::to_string(folds) + " is above the number of instances of " +
                          path + ", " + std::to_string(data.size()) + ".");
}

namespace {

// Lets unique_ptr close the file on every way out, throws included. It is not called for a null
// pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};

// Reads one line of at most `limit` characters into text; false at the end
// of the file. A longer line sets too_long and is skipped.
bool read_line(FILE *file, std::string &text, size_t limit, bool &too_long) {
    text.clear();
    too_long = false;
    // An int, so that EOF stays distinct from every byte value.
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        // Tested before the append, so exactly `limit` characters followed by a line end still
        // pass. The rest of a longer line is left unread, so the caller must stop there: another
        // call would start in mid-line.
        if (text.size() == limit) {
            too_long = true;
            return true;
        }
        text.push_back(static_cast<char>(c));
    }
    // A last line without a line end still counts, and an empty line returns true with empty text.
    // False can also mean a read error, which the caller has to tell apart with ferror.
    return c != EOF || !text.empty();
}

// The '\r' covers files with CRLF line ends; '\n' is absent because read_line has already dropped
// it. For " 0.5\r" the first and last kept positions are 1 and 3, giving 3 characters.
std::string trimmed(const std::string &text) {
    const char *blank = " \t\r\v\f";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

}  // namespace

// Weight i belongs to instance i, so a blank line is an error rather than skipped, which would
// shift the later weights. A weight of 0 is accepted.
std::vector<double> load_instance_weights(const TrainingSettings &settings,
                                          const svmkit::DataSet &data,
                                          const std::string &data_path) {
    std::vector<double> weights;
    const std::string &path = settings.instance_weights_path;
    if (path.empty()) return weights;
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "r"));
    if (file == nullptr) throw Failure("cannot open " + path + ": " + strerror(errno) + ".");
    size_t count = static_cast<size_t>(data.size());
    weights.reserve(count);
    // A weight needs no more than a number's characters; a longer line (or
    // an input without line ends) is refused rather than stored.
    const size_t limit = 256;
    std::string line;
    bool too_long;
    long long number = 0;
    while (read_line(file.get(), line, limit, too_long)) {
        std::string where = path + ":" + std::to_string(++number) + ": ";
        if (too_long) throw Failure(where + "the line is longer than " + std::to_string(limit) +
                                    " characters, too long for a weight.");
        // Comes before the text is looked at, so even a blank fourth line after 3 instances is
        // refused as one weight too many.
        if (weights.size() == count)
            throw Failure(where + "more weights than the " + std::to_string(count) +
                          " instances of " + data_path + ".");
        std::string text = trimmed(line);
        double weight;
        if (text.empty()) throw Failure(where + "no weight on the line.");
        // A std::string keeps a NUL in its middle, where C-style parsing would stop and ignore
        // whatever follows.
        if (text.find('\0') != std::string::npos) throw Failure(where + "the line holds a NUL byte.");
        if (!to_double(text, weight)) throw Failure(where + "\"" + text + "\" is not a number.");
        // NaN needs this test, since it compares false with < 0 and would pass the next one.
        if (!std::isfinite(weight)) throw Failure(where + "the weight " + text + " is not finite.");
        if (weight < 0) throw Failure(where + "the weight " + text + " is negative.");
        weights.push_back(weight);
    }
    // Must precede the count check, or a failed read would be reported as a file that is too
    // short.
    if (ferror(file.get()))
        throw Failure("cannot read " + path + ": " + strerror(errno) + ".");
    if (weights.size() < count)
        throw Failure(path + ":" + std::to_string(number + 1) + ": the file ends after " +
                      std::to_string(weights.size()) + " weights, but " + data_path + " holds " +
                      std::to_string(count) + " instances.");
    return weights;
}

// The thread count comes from the argument alone; settings.threads is not consulted here.
ContextPtr training_context(const TrainingSettings &settings, int threads) {
    ContextPtr ctx = new_context(threads);
    svm_context_set_seed(ctx.get(), settings.seed);
    svm_context_set_max_iter(ctx.get(), settings.max_iter);
    svm_context_set_messages(ctx.get(), nullptr, nullptr);
    return ctx;
}

void check_parameter(svm_context *ctx, const svmkit::DataSet &data, const svm_parameter &param,
                     const std::vector<double> &weights, const std::string &weights_path) {
    // Checked first without instance weights, so that a failure of the second check can be blamed
    // on the weights file and not on the command line.
    if (svm_context_check_parameter(ctx, &data.problem(), &param, nullptr) != 0)
        throw usage_error("the parameters are not valid: " + std::string(svm_context_error(ctx)) + ".");
    if (!weights.empty() &&
        svm_context_check_parameter(ctx, &data.problem(), &param, weights.data()) != 0)
        throw Failure(weights_path + ": " + svm_context_error(ctx) + ".");
}

}  // namespace svmkit_cli
