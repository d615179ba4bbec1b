// Training: the five formulations on the bundled data, checked against the
// dual problem each one solves; the printed summaries; the layout of
// multi-class models; class grouping; class weights; start values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel.h"
#include "qmatrix.h"
#include "tasks.h"
#include "test_util.h"
#include "train.h"

using namespace svmkit_test;

namespace {

template <class... T>
std::string format(const char *fmt, T... values) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, values...);
    return buf;
}

// Reads the values of a line printed with the printf format fmt (only %d
// and %f); true only when printing them again reproduces the line exactly.
template <class... T>
bool scan_exact(const std::string &line, const char *fmt, T *...values) {
    std::string scan_fmt;
    for (const char *c = fmt; *c; c++) {
        scan_fmt += *c;
        if (c[0] == '%' && c[1] == 'f') scan_fmt += 'l';
    }
    if (sscanf(line.c_str(), scan_fmt.c_str(), values...) != static_cast<int>(sizeof...(T)))
        return false;
    return format(fmt, *values...) == line;
}

// What one solver run and its summary printed.
struct RunLog {
    std::string marks;        // progress marks, e.g. "..*"
    int iter = -1;
    std::string formulation;  // "nu", "C", "epsilon", or "" without that line
    double formulation_value = NAN;
    double obj = NAN;
    double rho = NAN;
    int nsv = -1;
    int nbsv = -1;
};

struct TrainLog {
    std::vector<RunLog> runs;
    int total_nsv = -1;  // -1 without a "Total nSV" line
};

const char kShrinkHint[] = "Warning: using -h 0 may be faster";

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    EXPECT_EQ(begin, text.size()) << "output does not end with a newline";
    return lines;
}

bool is_marks(const std::string &line) {
    return !line.empty() && line.find_first_not_of(".*") == std::string::npos;
}

bool parse_run(const std::vector<std::string> &lines, size_t &n, RunLog &run) {
    for (; n < lines.size() && (is_marks(lines[n]) || lines[n] == kShrinkHint); n++)
        if (is_marks(lines[n])) run.marks += lines[n];
    if (n == lines.size() ||
        !scan_exact(lines[n++], "optimization finished, #iter = %d", &run.iter))
        return false;
    for (const char *name : {"nu", "C", "epsilon"})
        if (n < lines.size() &&
            scan_exact(lines[n], (std::string(name) + " = %f").c_str(), &run.formulation_value)) {
            run.formulation = name;
            n++;
            break;
        }
    return n + 1 < lines.size() &&
           scan_exact(lines[n++], "obj = %f, rho = %f", &run.obj, &run.rho) &&
           scan_exact(lines[n++], "nSV = %d, nBSV = %d", &run.nsv, &run.nbsv);
}

// Everything a training run printed; any line out of place is a failure.
TrainLog parse_log(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    TrainLog log;
    size_t n = 0;
    while (n < lines.size()) {
        if (scan_exact(lines[n], "Total nSV = %d", &log.total_nsv)) {
            EXPECT_EQ(n + 1, lines.size()) << "output after the total:\n" << text;
            break;
        }
        RunLog run;
        if (!parse_run(lines, n, run)) {
            ADD_FAILURE() << "unexpected output:\n" << text;
            break;
        }
        log.runs.push_back(run);
    }
    return log;
}

double kernel(const svm_node *a, const svm_node *b, const svm_parameter &param) {
    return svmkit::Kernel::k_function(a, b, param);
}

// One instance of a decision function's training problem with its
// coefficient (0 when not a support vector). target is +1 or -1 for the two
// sides of a classifier and the real target for regression.
struct Term {
    const svm_node *x;
    double coef;
    double target;
};
using Function = std::vector<Term>;

double value(const Function &f, double rho, const svm_node *x, const svm_parameter &param) {
    double sum = 0;
    for (const Term &t : f)
        if (t.coef != 0) sum += t.coef * kernel(t.x, x, param);
    return sum - rho;
}

// The dual objective of the formulation at the function's coefficients,
// evaluated from scratch. The solver's matrix holds the kernel entries as
// 32-bit floats, and with large coefficients that rounding shows in the
// objective, so the same rounded entries are used here.
double dual_objective(const Function &f, const svm_parameter &param) {
    double quadratic = 0;
    for (const Term &s : f)
        for (const Term &t : f)
            if (s.coef != 0 && t.coef != 0)
                quadratic += s.coef * t.coef * static_cast<float>(kernel(s.x, t.x, param));
    double obj = quadratic / 2;
    for (const Term &t : f) {
        switch (param.svm_type) {
            case C_SVC: obj -= fabs(t.coef); break;
            case EPSILON_SVR: obj += param.p * fabs(t.coef) - t.target * t.coef; break;
            case NU_SVR: obj -= t.target * t.coef; break;
            default: break;  // no linear term
        }
    }
    return obj;
}

// Worst violation of the optimality conditions over the function's
// instances. m is a slack that must be <= 0 for a zero coefficient, 0 for a
// free one and >= 0 for one at its bound; tube is the width of the
// insensitive zone of regression.
double kkt_violation(const Function &f, double rho, double bound_p, double bound_n,
                     double tube, const svm_parameter &param) {
    double worst = 0;
    for (const Term &t : f) {
        double v = value(f, rho, t.x, param);
        double m;
        switch (param.svm_type) {
            case ONE_CLASS: m = -v; break;
            case EPSILON_SVR:
            case NU_SVR: {
                double e = t.target - v;
                m = (t.coef > 0 ? e : t.coef < 0 ? -e : fabs(e)) - tube;
                break;
            }
            default: m = 1 - t.target * v; break;
        }
        double a = fabs(t.coef);
        double bound = t.target > 0 ? bound_p : bound_n;
        double violation = a == 0 ? std::max(0.0, m) : a >= bound ? std::max(0.0, -m) : fabs(m);
        worst = std::max(worst, violation);
    }
    return worst;
}

std::map<const svm_node *, int> sv_positions(const svm_model *model) {
    std::map<const svm_node *, int> pos;
    for (int t = 0; t < model->l; t++) pos[model->SV[t]] = t;
    return pos;
}

int class_of(const svm_model *model, double target) {
    for (int c = 0; c < model->nr_class; c++)
        if (model->label[c] == static_cast<int>(target)) return c;
    return -1;
}

// The model's decision functions as read from its rows: pair (i, j) takes
// class i's coefficients from row j-1 and class j's from row i.
std::vector<Function> decision_functions(const svm_model *model, const svm_problem &prob) {
    std::map<const svm_node *, int> pos = sv_positions(model);
    auto coef = [&](int row, const svm_node *x) {
        auto it = pos.find(x);
        return it == pos.end() ? 0.0 : model->sv_coef[row][it->second];
    };
    std::vector<Function> functions;
    if (model->label == nullptr) {
        Function f;
        for (int n = 0; n < prob.l; n++) f.push_back({prob.x[n], coef(0, prob.x[n]), prob.y[n]});
        functions.push_back(f);
        return functions;
    }
    for (int i = 0; i < model->nr_class; i++)
        for (int j = i + 1; j < model->nr_class; j++) {
            Function f;
            for (int n = 0; n < prob.l; n++)
                if (class_of(model, prob.y[n]) == i) f.push_back({prob.x[n], coef(j - 1, prob.x[n]), +1});
            for (int n = 0; n < prob.l; n++)
                if (class_of(model, prob.y[n]) == j) f.push_back({prob.x[n], coef(i, prob.x[n]), -1});
            functions.push_back(f);
        }
    return functions;
}

int count_sv(const Function &f) {
    int n = 0;
    for (const Term &t : f) n += t.coef != 0;
    return n;
}

int count_bounded(const Function &f, double bound_p, double bound_n) {
    int n = 0;
    for (const Term &t : f) n += t.coef != 0 && fabs(t.coef) >= (t.target > 0 ? bound_p : bound_n);
    return n;
}

double sum_coef(const Function &f, int sign) {  // sign 0: signed sum; else |coef| of that side
    double sum = 0;
    for (const Term &t : f)
        if (sign == 0)
            sum += t.coef;
        else if ((t.target > 0) == (sign > 0))
            sum += fabs(t.coef);
    return sum;
}

double sum_abs(const Function &f) { return sum_coef(f, +1) + sum_coef(f, -1); }

// Labels in order of first appearance, found without the library.
std::vector<int> labels_in_order(const svm_problem &prob) {
    std::vector<int> labels;
    for (int n = 0; n < prob.l; n++) {
        int label = static_cast<int>(prob.y[n]);
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    return labels;
}

// Support vectors are the problem's own vectors, grouped by class in label
// order and in problem order within a class, each with a nonzero
// coefficient in some decision function.
void check_sv_records(const svm_model *model, const svm_problem &prob) {
    std::map<const svm_node *, int> index;
    for (int n = 0; n < prob.l; n++) index[prob.x[n]] = n;
    EXPECT_EQ(model->free_sv, 0);
    int previous = -1;
    int previous_class = 0;
    for (int t = 0; t < model->l; t++) {
        ASSERT_EQ(index.count(model->SV[t]), 1u) << "SV " << t << " is not a problem vector";
        int n = index[model->SV[t]];
        if (model->label == nullptr) {
            EXPECT_GT(n, previous);
        } else {
            int c = class_of(model, prob.y[n]);
            EXPECT_TRUE(c > previous_class || (c == previous_class && n > previous)) << "SV " << t;
            previous_class = c;
        }
        previous = n;
        int rows = model->label == nullptr ? 1 : model->nr_class - 1;
        bool used = false;
        for (int r = 0; r < rows; r++) used = used || model->sv_coef[r][t] != 0;
        EXPECT_TRUE(used) << "SV " << t << " has no nonzero coefficient";
    }
    if (model->label == nullptr) {
        EXPECT_EQ(model->nSV, nullptr);
        return;
    }
    EXPECT_EQ(std::vector<int>(model->label, model->label + model->nr_class), labels_in_order(prob));
    int total = 0;
    for (int c = 0; c < model->nr_class; c++) {
        for (int t = total; t < total + model->nSV[c]; t++)
            EXPECT_EQ(class_of(model, prob.y[index[model->SV[t]]]), c) << "SV " << t;
        total += model->nSV[c];
    }
    EXPECT_EQ(total, model->l);
}

struct Trained {
    svm_model *model;
    TrainLog log;
    std::string text;
};

Trained train(const svm_problem &prob, const svm_parameter &param) {
    InfoCapture capture;
    svm_model *model = svm_train(&prob, &param);
    std::string text = capture.text();
    return {model, parse_log(text), text};
}

// ---------------------------------------------------------------------------
// The five formulations on the bundled data.

struct FormulationCase {
    const char *name;
    int svm_type;
    const char *data;  // "sonar" stands for sonar.train and sonar.test
    double C;
    double nu;
    double p;
    const char *formulation_line;  // "nu", "C", "epsilon" or ""
    // Classification: least test accuracy. One-class: largest distance of
    // the test outlier fraction from nu. Regression: largest test MSE as a
    // fraction of the test targets' variance (a constant predictor gets 1).
    double quality;
};

class Formulation : public testing::TestWithParam<FormulationCase> {};

// The majority class of sonar is 22/41 = 0.54 and of glass 15/42 = 0.36.
const FormulationCase kFormulations[] = {
    {"c_svc_sonar", C_SVC, "sonar", 1, 0.5, 0.1, "nu", 0.75},
    {"nu_svc_sonar", NU_SVC, "sonar", 1, 0.3, 0.1, "C", 0.75},
    {"c_svc_glass", C_SVC, "glass", 10, 0.5, 0.1, "nu", 0.55},
    {"nu_svc_glass", NU_SVC, "glass", 1, 0.1, 0.1, "C", 0.55},
    {"one_class_sonar", ONE_CLASS, "sonar", 1, 0.2, 0.1, "", 0.15},
    {"epsilon_svr_boston", EPSILON_SVR, "bostonhousing", 10, 0.5, 1, "nu", 0.35},
    {"nu_svr_boston", NU_SVR, "bostonhousing", 10, 0.5, 0.1, "epsilon", 0.35},
};

INSTANTIATE_TEST_SUITE_P(Data, Formulation, testing::ValuesIn(kFormulations),
                         [](const testing::TestParamInfo<FormulationCase> &info) {
                             return std::string(info.param.name);
                         });

bool is_classifier(int svm_type) { return svm_type == C_SVC || svm_type == NU_SVC; }

double test_quality(const FormulationCase &c, const svm_model *model, const svm_problem &test) {
    double hits = 0, squared_error = 0, mean = 0, variance = 0;
    for (int n = 0; n < test.l; n++) {
        double predicted = svm_predict(model, test.x[n]);
        hits += c.svm_type == ONE_CLASS ? predicted < 0 : predicted == test.y[n];
        squared_error += (predicted - test.y[n]) * (predicted - test.y[n]);
        mean += test.y[n] / test.l;
    }
    if (is_classifier(c.svm_type)) return hits / test.l;
    if (c.svm_type == ONE_CLASS) return fabs(hits / test.l - c.nu);
    for (int n = 0; n < test.l; n++) variance += (test.y[n] - mean) * (test.y[n] - mean);
    return squared_error / variance;
}

TEST_P(Formulation, SolvesTheDualAndReportsIt) {
    const FormulationCase &c = GetParam();
    Dataset train_set = load_dataset(std::string(c.data) + ".train");
    Dataset test_set = load_dataset(std::string(c.data) + ".test");
    svm_parameter param = default_parameter(c.svm_type, RBF);
    param.gamma = 1.0 / train_set.max_index;
    param.C = c.C;
    param.nu = c.nu;
    param.p = c.p;
    ASSERT_EQ(svm_check_parameter(&train_set.prob, &param), nullptr);

    Trained t = train(train_set.prob, param);
    svm_model *model = t.model;
    check_sv_records(model, train_set.prob);
    std::vector<Function> functions = decision_functions(model, train_set.prob);
    ASSERT_EQ(t.log.runs.size(), functions.size()) << t.text;
    EXPECT_EQ(t.log.total_nsv, is_classifier(c.svm_type) ? model->l : -1);

    for (size_t p = 0; p < functions.size(); p++) {
        SCOPED_TRACE("decision function " + std::to_string(p));
        const Function &f = functions[p];
        const RunLog &run = t.log.runs[p];
        EXPECT_EQ(run.marks.back(), '*');
        EXPECT_EQ(run.formulation, c.formulation_line);
        EXPECT_EQ(format("%f", run.rho), format("%f", model->rho[p]));
        EXPECT_NEAR(run.obj, dual_objective(f, param), 1e-6 + 1e-7 * fabs(run.obj));

        // Coefficient bounds; NU_SVC's are 1/r, printed as C to six places.
        double bound = c.svm_type == NU_SVC ? run.formulation_value - 5e-7
                       : c.svm_type == ONE_CLASS ? 1 : param.C;
        double tube = c.svm_type == EPSILON_SVR ? param.p : run.formulation_value;
        for (const Term &term : f) EXPECT_LE(fabs(term.coef), bound + 1e-6);
        EXPECT_EQ(run.nsv, count_sv(f));
        EXPECT_EQ(run.nbsv, count_bounded(f, bound, bound));

        // Equality constraints of the dual, and the formulation line.
        double l = static_cast<double>(f.size());
        EXPECT_NEAR(sum_coef(f, 0), c.svm_type == ONE_CLASS ? c.nu * l : 0, 1e-9 * l);
        switch (c.svm_type) {
            case C_SVC:
            case EPSILON_SVR:
                EXPECT_NEAR(run.formulation_value, sum_abs(f) / (param.C * l), 1e-6);
                break;
            case NU_SVC:  // each side keeps its start budget nu*l/2, scaled by 1/r
                EXPECT_NEAR(run.formulation_value, sum_coef(f, +1) / (c.nu * l / 2), 1e-6);
                EXPECT_NEAR(run.formulation_value, sum_coef(f, -1) / (c.nu * l / 2), 1e-6);
                break;
            case NU_SVR:  // a and a* share the budget C*nu*l and never both are nonzero
                EXPECT_NEAR(sum_abs(f), param.C * c.nu * l, 1e-9 * l);
                EXPECT_GT(run.formulation_value, 0);
                break;
        }
        double tolerance = 2 * param.eps * (c.svm_type == NU_SVC ? run.formulation_value : 1);
        EXPECT_LE(kkt_violation(f, model->rho[p], bound, bound, tube, param), tolerance);
    }

    // The pairwise values that prediction reports are those of the rows.
    if (is_classifier(c.svm_type))
        for (int n = 0; n < test_set.prob.l; n++) {
            std::vector<double> values(functions.size());
            svm_predict_values(model, test_set.prob.x[n], values.data());
            for (size_t p = 0; p < functions.size(); p++) {
                double expected = value(functions[p], model->rho[p], test_set.prob.x[n], param);
                EXPECT_NEAR(values[p], expected, 1e-9 * (1 + fabs(expected))) << n << ", " << p;
            }
        }

    double quality = test_quality(c, model, test_set.prob);
    if (is_classifier(c.svm_type))
        EXPECT_GE(quality, c.quality);
    else
        EXPECT_LE(quality, c.quality);
    svm_destroy_model(model);
}

// ---------------------------------------------------------------------------
// Multi-class models: pair (i, j) of the combined model is exactly the
// two-class model trained on the two classes alone.

// Trains all classes of data and every pair of them alone, and checks that
// each pair of the combined model is the pair trained alone.
void expect_pairs_match(const svm_problem &prob, const svm_parameter &param, int classes);

class PairModels : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Glass, PairModels, testing::Values(C_SVC, NU_SVC),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(svm_type_table[info.param]);
                         });

TEST_P(PairModels, MatchSeparatelyTrainedPairs) {
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(GetParam(), RBF);
    param.gamma = 1.0 / glass.max_index;
    param.nu = 0.1;
    expect_pairs_match(glass.prob, param, 6);
}

// Rows of few values: the pairs of a multi-class training take the codes
// of their rows' copies from one pass over all the instances (a pair
// trained alone codes its own), and their squared norms. Each pair's
// copy is over 64 KB as doubles, so that it takes the codes at all.
TEST_P(PairModels, MatchSeparatelyTrainedPairsOnCodedRows) {
    Dataset pixels = pixel_classes(4, 120, 60, 5);
    for (int kernel : {RBF, LINEAR, POLYNOMIAL}) {
        SCOPED_TRACE(kernel_type_table[kernel]);
        svm_parameter param = default_parameter(GetParam(), kernel);
        param.gamma = 0.05;
        param.nu = 0.2;
        expect_pairs_match(pixels.prob, param, 4);
    }
}

void expect_pairs_match(const svm_problem &prob, const svm_parameter &param, int classes) {
    Trained all = train(prob, param);
    const svm_model *model = all.model;
    ASSERT_EQ(model->nr_class, classes);
    std::map<const svm_node *, int> pos = sv_positions(model);
    int zero_entries = 0;  // SVs of other pairs, which must hold 0 for this one

    int p = 0;
    for (int i = 0; i < model->nr_class; i++)
        for (int j = i + 1; j < model->nr_class; j++, p++) {
            SCOPED_TRACE("pair " + std::to_string(i) + "," + std::to_string(j));
            // Class i's instances, then class j's, each in problem order.
            std::vector<svm_node *> x;
            std::vector<double> y;
            for (int side : {i, j})
                for (int n = 0; n < prob.l; n++)
                    if (class_of(model, prob.y[n]) == side) {
                        x.push_back(prob.x[n]);
                        y.push_back(prob.y[n]);
                    }
            svm_problem pair_prob{static_cast<int>(x.size()), y.data(), x.data()};
            Trained two = train(pair_prob, param);
            ASSERT_EQ(two.model->nr_class, 2);
            EXPECT_EQ(two.model->label[0], model->label[i]);
            EXPECT_EQ(two.model->rho[0], model->rho[p]);

            // Every SV of the pair model carries the same coefficient in the
            // combined model's rows; every other SV there has 0 for this pair.
            std::map<const svm_node *, double> pair_coef;
            for (int t = 0; t < two.model->l; t++) pair_coef[two.model->SV[t]] = two.model->sv_coef[0][t];
            for (const auto &entry : pair_coef) ASSERT_EQ(pos.count(entry.first), 1u);
            int start = 0;
            for (int c = 0; c < model->nr_class; start += model->nSV[c++]) {
                if (c != i && c != j) continue;
                int row = c == i ? j - 1 : i;
                for (int t = start; t < start + model->nSV[c]; t++) {
                    auto it = pair_coef.find(model->SV[t]);
                    EXPECT_EQ(model->sv_coef[row][t], it == pair_coef.end() ? 0.0 : it->second)
                        << "SV " << t;
                    zero_entries += it == pair_coef.end();
                }
            }
            svm_destroy_model(two.model);
        }
    EXPECT_GT(zero_entries, 0);
    svm_destroy_model(all.model);
}

// ---------------------------------------------------------------------------
// Printed output, exactly, without shrinking: floor(iter / min(n, 1000))
// dots for n solver variables (2l for regression), one star, the closing
// line and the summaries.

struct OutputCase {
    const char *name;
    int svm_type;
    const char *data;
    const char *formulation_line;  // with its trailing " = "
};

class Output : public testing::TestWithParam<OutputCase> {};

const OutputCase kOutputs[] = {
    {"c_svc", C_SVC, "sonar.train", "nu = "},
    {"nu_svc", NU_SVC, "sonar.train", "C = "},
    {"one_class", ONE_CLASS, "sonar.train", ""},
    {"epsilon_svr", EPSILON_SVR, "bostonhousing.train", "nu = "},
    {"nu_svr", NU_SVR, "bostonhousing.train", "epsilon = "},
};

INSTANTIATE_TEST_SUITE_P(Formulations, Output, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<OutputCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(Output, LineSequence) {
    const OutputCase &c = GetParam();
    Dataset data = load_dataset(c.data);
    svm_parameter param = default_parameter(c.svm_type, RBF);
    param.shrinking = 0;
    param.C = 10;
    Trained t = train(data.prob, param);
    ASSERT_EQ(t.log.runs.size(), 1u) << t.text;
    const RunLog &run = t.log.runs[0];
    Function f = decision_functions(t.model, data.prob)[0];

    bool regression = c.svm_type == EPSILON_SVR || c.svm_type == NU_SVR;
    int variables = regression ? 2 * data.prob.l : data.prob.l;
    std::string expected = std::string(run.iter / std::min(variables, 1000), '.') + "*";
    expected += format("\noptimization finished, #iter = %d\n", run.iter);
    if (*c.formulation_line) expected += c.formulation_line + format("%f\n", run.formulation_value);
    expected += format("obj = %f, rho = %f\n", run.obj, t.model->rho[0]);
    double bound = c.svm_type == NU_SVC ? run.formulation_value - 5e-7
                   : c.svm_type == ONE_CLASS ? 1 : param.C;
    expected += format("nSV = %d, nBSV = %d\n", count_sv(f), count_bounded(f, bound, bound));
    if (is_classifier(c.svm_type)) expected += format("Total nSV = %d\n", t.model->l);
    EXPECT_EQ(t.text, expected);
    EXPECT_GT(run.iter, variables) << "too few iterations to show a dot";
    svm_destroy_model(t.model);
}

TEST(Output, OneLineSetPerPairThenTotal) {
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    Trained t = train(glass.prob, param);
    EXPECT_EQ(t.log.runs.size(), 15u);
    for (const RunLog &run : t.log.runs) EXPECT_EQ(run.formulation, "nu");
    EXPECT_EQ(t.log.total_nsv, t.model->l);
    svm_destroy_model(t.model);
}

// ---------------------------------------------------------------------------
// Problems with a single class, or none.

class SingleClass : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Classifiers, SingleClass, testing::Values(C_SVC, NU_SVC),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(svm_type_table[info.param]);
                         });

TEST_P(SingleClass, TrainsNoPair) {
    Dataset d;
    d.add(4, {{1, 0.5}});
    d.add(4, {{1, -1}});
    d.add(4.7, {{2, 1}});
    d.finish();
    svm_parameter param = default_parameter(GetParam(), LINEAR);
    Trained t = train(d.prob, param);
    EXPECT_EQ(t.text, "Total nSV = 0\n");
    ASSERT_EQ(t.model->nr_class, 1);
    EXPECT_EQ(t.model->l, 0);
    EXPECT_EQ(t.model->label[0], 4);
    EXPECT_EQ(t.model->nSV[0], 0);
    EXPECT_EQ(t.model->probA, nullptr);
    EXPECT_EQ(t.model->probB, nullptr);
    svm_destroy_model(t.model);
}

TEST(SingleClass, EmptyProblemHasNoClass) {
    Dataset d;
    d.finish();
    svm_parameter param = default_parameter(C_SVC, RBF);
    Trained t = train(d.prob, param);
    EXPECT_EQ(t.text, "Total nSV = 0\n");
    EXPECT_EQ(t.model->nr_class, 0);
    EXPECT_EQ(t.model->l, 0);
    svm_destroy_model(t.model);
}

// ---------------------------------------------------------------------------
// Class weights on sonar, whose first target is -1: the bound of label -1
// is Cp, that of label 1 is Cn.

struct Weight {
    int label;
    double factor;
};

struct WeightCase {
    const char *name;
    std::vector<Weight> weights;
    double Cp, Cn;  // as multiples of C, by hand
    std::string warnings;
};

class ClassWeights : public testing::TestWithParam<WeightCase> {};

const char kWarning[] = "warning: class label %d specified in weight is not found\n";

const WeightCase kWeights[] = {
    {"none", {}, 1, 1, ""},
    {"positive_class", {{1, 2}}, 1, 2, ""},
    {"first_class", {{-1, 0.5}}, 0.5, 1, ""},
    {"twice_for_one_label", {{1, 2}, {1, 3}}, 1, 6, ""},
    {"both_equal", {{-1, 2}, {1, 2}}, 2, 2, ""},
    {"unknown_label", {{5, 4}}, 1, 1, format(kWarning, 5)},
    {"unknown_among_known", {{5, 4}, {1, 0.25}, {-7, 3}}, 1, 0.25,
     format(kWarning, 5) + format(kWarning, -7)},
};

INSTANTIATE_TEST_SUITE_P(Sonar, ClassWeights, testing::ValuesIn(kWeights),
                         [](const testing::TestParamInfo<WeightCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(ClassWeights, ScaleTheClassBounds) {
    const WeightCase &c = GetParam();
    Dataset sonar = load_dataset("sonar.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 1.0 / sonar.max_index;
    param.C = 0.5;
    std::vector<int> labels;
    std::vector<double> factors;
    for (const Weight &w : c.weights) {
        labels.push_back(w.label);
        factors.push_back(w.factor);
    }
    param.nr_weight = static_cast<int>(c.weights.size());
    param.weight_label = labels.data();
    param.weight = factors.data();

    testing::internal::CaptureStderr();
    Trained t = train(sonar.prob, param);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    ASSERT_EQ(t.model->label[0], -1);
    ASSERT_EQ(t.log.runs.size(), 1u);
    double Cp = c.Cp * param.C, Cn = c.Cn * param.C;
    EXPECT_EQ(t.log.runs[0].formulation, Cp == Cn ? "nu" : "");

    // Same solution as the pair trained directly with those bounds.
    Function f = decision_functions(t.model, sonar.prob)[0];
    std::vector<svm_node *> x;
    std::vector<double> y;
    for (const Term &term : f) {
        x.push_back(const_cast<svm_node *>(term.x));
        y.push_back(term.target);
    }
    svmkit::Instances sub;
    sub.l = static_cast<int>(x.size());
    sub.x = x.data();
    sub.y = y.data();
    svmkit::DecisionFunction direct;
    {
        InfoCapture quiet;
        direct = svmkit::train_one(sub, param, Cp, Cn);
    }
    EXPECT_EQ(direct.rho, t.model->rho[0]);
    for (size_t n = 0; n < f.size(); n++) EXPECT_EQ(direct.alpha[n], f[n].coef) << n;

    // Each side's bound is reached by some coefficient and never exceeded.
    EXPECT_EQ(t.log.runs[0].nbsv, count_bounded(f, Cp, Cn));
    double largest[2] = {0, 0};  // label -1, label 1
    for (const Term &term : f) {
        double &side = largest[term.target > 0 ? 0 : 1];
        side = std::max(side, fabs(term.coef));
    }
    EXPECT_EQ(largest[0], Cp);
    EXPECT_EQ(largest[1], Cn);
    svm_destroy_model(t.model);
}

// ---------------------------------------------------------------------------
// Grouping of instances by class.

struct GroupCase {
    const char *name;
    std::vector<double> targets;
    std::vector<int> labels, counts, starts, perm;  // by hand
};

class GroupClasses : public testing::TestWithParam<GroupCase> {};

const GroupCase kGroups[] = {
    {"first_appearance", {3, 1, 3, 2}, {3, 1, 2}, {2, 1, 1}, {0, 2, 3}, {0, 2, 1, 3}},
    {"truncation", {1.2, -0.5, 1.8, 0.5}, {1, 0}, {2, 2}, {0, 2}, {0, 2, 1, 3}},
    {"negative_truncation", {-1.7, 2, -1.2, -2.5}, {-1, 2, -2}, {2, 1, 1}, {0, 2, 3}, {0, 2, 1, 3}},
    {"one_class", {5, 5, 5}, {5}, {3}, {0}, {0, 1, 2}},
    {"empty", {}, {}, {}, {}, {}},
};

// Seventeen labels 20, 19, ..., 4 outgrow the first 16 entries; each label
// occurs once more at the end, so class c holds instances c and 17 + c.
GroupCase seventeen_labels() {
    GroupCase c{"seventeen_labels", {}, {}, {}, {}, {}};
    for (int round = 0; round < 2; round++)
        for (int label = 20; label >= 4; label--) c.targets.push_back(label);
    for (int k = 0; k < 17; k++) {
        c.labels.push_back(20 - k);
        c.counts.push_back(2);
        c.starts.push_back(2 * k);
        c.perm.push_back(k);
        c.perm.push_back(17 + k);
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupClasses,
                         testing::Values(kGroups[0], kGroups[1], kGroups[2], kGroups[3],
                                         kGroups[4], seventeen_labels()),
                         [](const testing::TestParamInfo<GroupCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(GroupClasses, GroupsStablyInOrderOfFirstAppearance) {
    const GroupCase &c = GetParam();
    std::vector<double> y = c.targets;
    std::vector<svm_node *> x(y.size(), nullptr);
    svmkit::Instances data;
    data.l = static_cast<int>(y.size());
    data.x = x.data();
    data.y = y.data();
    svmkit::ClassGroups g = svmkit::group_classes(data);
    ASSERT_EQ(g.nr_class, static_cast<int>(c.labels.size()));
    EXPECT_EQ(g.label, c.labels);
    EXPECT_EQ(g.count, c.counts);
    EXPECT_EQ(g.start, c.starts);
    EXPECT_EQ(g.perm, c.perm);
}

// ---------------------------------------------------------------------------
// Start values, seen through problems on which the solver stops at once.

struct StartCase {
    const char *name;
    int svm_type;
    std::vector<double> targets;  // NU_SVC: +1 instances sit at x = 1, -1 at x = -1
    double nu;
    std::vector<double> alpha;    // by hand
    std::string summary;          // by hand
};

class StartValues : public testing::TestWithParam<StartCase> {};

// ONE_CLASS on identical vectors: every gradient entry is equal, so the
// start values are optimal. NU_SVC with every y_i x_i = 1 under the linear
// kernel: Q is all ones, each side's gradients are equal, r = nu*l and
// rho = 0; the coefficients are y_i a_i / r.
const StartCase kStarts[] = {
    {"one_class_l10_nu025", ONE_CLASS, std::vector<double>(10, 1), 0.25,
     {1, 1, 0.5, 0, 0, 0, 0, 0, 0, 0}, "nSV = 3, nBSV = 2\n"},
    {"one_class_l4_nu05", ONE_CLASS, std::vector<double>(4, 1), 0.5, {1, 1, 0, 0},
     "nSV = 2, nBSV = 2\n"},
    {"one_class_nu1", ONE_CLASS, std::vector<double>(4, 1), 1, {1, 1, 1, 1}, "nSV = 4, nBSV = 4\n"},
    {"one_class_l3_nu05", ONE_CLASS, std::vector<double>(3, 1), 0.5, {1, 0.5, 0},
     "nSV = 2, nBSV = 1\n"},
    {"nu_svc_2_and_2", NU_SVC, {1, -1, 1, -1}, 0.5, {0.5, -0.5, 0, 0},
     "C = 0.500000\nobj = 0.500000, rho = 0.000000\nnSV = 2, nBSV = 2\n"},
    {"nu_svc_3_and_3", NU_SVC, {1, 1, 1, -1, -1, -1}, 0.5,
     {1.0 / 3, 0.5 / 3, 0, -1.0 / 3, -0.5 / 3, 0},
     "C = 0.333333\nobj = 0.500000, rho = 0.000000\nnSV = 4, nBSV = 2\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartValues, testing::ValuesIn(kStarts),
                         [](const testing::TestParamInfo<StartCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(StartValues, AreReturnedWhenAlreadyOptimal) {
    const StartCase &c = GetParam();
    Dataset d;
    for (double y : c.targets) d.add(y, {{1, c.svm_type == ONE_CLASS ? 0.5 : y}});
    d.finish();
    svm_parameter param = default_parameter(c.svm_type, LINEAR);
    param.nu = c.nu;
    InfoCapture capture;
    svmkit::Instances data;
    data.l = d.prob.l;
    data.x = d.prob.x;
    data.y = d.prob.y;
    svmkit::DecisionFunction f = svmkit::train_one(data, param, 0, 0);
    std::string text = capture.text();
    EXPECT_EQ(f.alpha, c.alpha);
    std::string head = "*\noptimization finished, #iter = 0\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    std::string tail = text.substr(text.size() - std::min(text.size(), c.summary.size()));
    EXPECT_EQ(tail, c.summary) << text;
}

// ---------------------------------------------------------------------------
// Multi-class training shares each class's kernel entries among the pairs
// that hold it when they fit in half the cache budget (and a column fill is
// long enough work: here 500 instances of 60 features). The models and
// the messages are those of a budget too small for sharing, at one thread
// and with pairs running side by side, and the shared runs compute fewer
// entries.

// Dense rows of `classes` classes, interleaved as files often have them:
// every feature normal noise, plus `shift` on feature k of class c's rows
// when k % period == c; labels 10 c + 1.
struct ClassMixture {
    std::vector<std::vector<svm_node>> rows;
    std::vector<double> labels;
    std::vector<svm_node *> x;
    svm_problem prob;
    ClassMixture(int classes, int per_class, int features, unsigned seed, double shift, int period) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0, 1);
        for (int n = 0; n < classes * per_class; n++) {
            int c = n % classes;
            std::vector<svm_node> row;
            for (int k = 0; k < features; k++) row.push_back({k + 1, noise(rng) + (k % period == c ? shift : 0)});
            row.push_back({-1, 0});
            rows.push_back(row);
            labels.push_back(10 * c + 1);
        }
        for (auto &r : rows) x.push_back(r.data());
        prob = svm_problem{static_cast<int>(x.size()), labels.data(), x.data()};
    }
};

// One training at a thread count and cache size: its model file, its
// messages and the kernel entries it computed.
struct SharingRun {
    std::string model, messages;
    long long computed = 0;
};

SharingRun train_with(const svm_problem &prob, svm_parameter param, int threads, double cache_mb,
                      const std::string &path) {
    SharingRun run;
    param.cache_size = cache_mb;
    svm_set_num_threads(threads);
    srand(7);
    long long before = svmkit::kernel_evaluations();
    InfoCapture info;
    svm_model *model = svm_train(&prob, &param);
    run.messages = info.text();
    run.computed = svmkit::kernel_evaluations() - before;
    svm_set_num_threads(0);
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return run;
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    run.model = read_file(path);
    svm_destroy_model(model);
    return run;
}

// A thread count and cache size to train with.
struct RunSetting {
    int threads;
    double cache_mb;
};

// Trains with each setting (the model files in dir, named prefix and the
// setting's number) and expects each model file and its messages to be
// the first setting's; the runs, for the entries they computed.
std::vector<SharingRun> train_alike(const svm_problem &prob, const svm_parameter &param,
                                    const std::vector<RunSetting> &settings, const ScratchDir &dir,
                                    const std::string &prefix) {
    std::vector<SharingRun> run;
    for (size_t r = 0; r < settings.size(); r++)
        run.push_back(train_with(prob, param, settings[r].threads, settings[r].cache_mb,
                                 dir.path(prefix + std::to_string(r) + ".model")));
    for (size_t r = 1; r < run.size(); r++) {
        EXPECT_EQ(run[r].model, run[0].model) << "run " << r;
        EXPECT_EQ(run[r].messages, run[0].messages) << "run " << r;
    }
    return run;
}

TEST(SharedClassEntries, ModelsAreThoseOfTrainingWithoutSharing) {
    const int classes = 4, per_class = 250, features = 60;
    ClassMixture data(classes, per_class, features, 5, 1.5, features);
    const svm_problem &prob = data.prob;
    // The blocks take 4 * 250^2 floats and a byte a row: 1,001,000 bytes,
    // more than half of 1 MB and far less than half of 100 MB.
    EXPECT_EQ(svmkit::ClassBlocks::bytes(std::vector<int>(classes, per_class)), 1001000.0);

    struct Case {
        const char *name;
        int svm_type;
        bool probability, weights, shrinking;
    };
    const Case cases[] = {{"c-svc", C_SVC, false, false, true},
                          {"c-svc-no-shrinking", C_SVC, false, false, false},
                          {"nu-svc", NU_SVC, false, false, true},
                          {"c-svc-probability-weights", C_SVC, true, true, true}};
    int weight_label[] = {21};
    double weight[] = {3.0};
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        svm_parameter param = default_parameter(c.svm_type, RBF);
        param.gamma = 1.0 / features;
        param.nu = 0.2;
        param.probability = c.probability ? 1 : 0;
        param.shrinking = c.shrinking ? 1 : 0;
        if (c.weights) {
            param.nr_weight = 1;
            param.weight_label = weight_label;
            param.weight = weight;
        }
        std::vector<SharingRun> run =
            train_alike(prob, param, {{1, 1}, {1, 100}, {4, 100}, {4, 1}}, dir, c.name);
        ASSERT_EQ(run.size(), 4u);
        EXPECT_LT(run[1].computed, run[0].computed);
        EXPECT_LT(run[2].computed, run[3].computed);
    }
}

// Where the class blocks leave room for fewer full pair matrices than
// would run at once without them and a column fill is costly, each pair
// keeps its entries between classes. Here 4 classes of 100 instances and
// 2700 features: a pair's fill visits 200 * (2700 + 16) = 543,200 nodes,
// above the 524,288 of a costly one. A pair's full matrix takes 200^2
// floats, 160,000 bytes; the blocks 4 * 100^2 floats and a byte a row,
// 160,400; a pair's stores and an eighth of its matrix (2 * 100^2 +
// 200^2 / 8 floats) 100,000.
TEST(SharedClassEntries, PairsShortOfCacheKeepTheirEntriesBetweenClasses) {
    const int classes = 4, per_class = 100, features = 2700;
    ClassMixture data(classes, per_class, features, 9, 0.03, classes);
    const svm_problem &prob = data.prob;
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 1.0 / features;
    param.C = 10;

    // The planner's choice, worked out by hand from the figures above
    // (6 pairs; at_once 0: as many as the budget holds full matrices of).
    struct Plan {
        int threads;
        double cache_mb;
        bool blocks, cross;
        size_t at_once;
    };
    const Plan plans[] = {
        // 471,859 bytes: 2 full matrices, 1 beside the blocks; 2 stores
        // fit in (471,859 - 160,400) / 2 = 155,729 bytes each.
        {4, 0.45, true, true, 2},
        // One thread: one pair at once either way.
        {1, 0.45, true, false, 0},
        // 943,718 bytes at 8 threads: 5 full matrices (of 6 pairs), 4
        // beside the blocks, at least half of the 6 that could run.
        {8, 0.9, true, false, 0},
        // 100 MB: every pair at once, with the blocks.
        {4, 100, true, false, 0},
        // 314,572 bytes: the blocks would take more than half.
        {4, 0.3, false, false, 0},
    };
    svmkit::TrainPlan plan(svmkit::instances_of(&prob), param);
    for (const Plan &p : plans) {
        SCOPED_TRACE(std::to_string(p.threads) + " threads, " + std::to_string(p.cache_mb) + " MB");
        svm_set_num_threads(p.threads);
        svm_parameter run_param = param, pairs_param = param;
        run_param.cache_size = p.cache_mb;
        svmkit::TrainPlan::Sharing s = plan.sharing(run_param, pairs_param);
        EXPECT_EQ(s.blocks != nullptr, p.blocks);
        EXPECT_EQ(s.cross, p.cross);
        EXPECT_EQ(s.at_once, p.at_once);
    }

    // The pairs keeping their entries give the model and the messages of
    // the other ways. Each has a column cache of 155,729 - 80,000 = 75,729
    // bytes (0.0722 MB), less than half its matrix, and computes fewer
    // entries than one with that cache alone, which the blocks would not
    // fit beside.
    ScratchDir dir;
    std::vector<SharingRun> run =
        train_alike(prob, param, {{1, 100}, {1, 0.45}, {1, 0.0722}, {4, 0.45}}, dir, "run");
    ASSERT_EQ(run.size(), 4u);
    EXPECT_LT(run[3].computed, run[2].computed);
}

// Pairs whose full matrices the cache does not hold for every thread run
// side by side when their entries are cheap. Here 3 classes of 200
// instances with 4 features: a pair's matrix takes 400^2 floats, 640,000
// bytes, more than 0.5 MB (524,288 bytes) and half of 1.3 MB (1,363,148
// bytes); a share needs 400 * (8 * 4 + 40 + 4 * 10) = 44,800 bytes, so
// all three pairs run at once at 4 threads either way. A
// cross-validation's folds (480 training instances each) run so too. The
// models, messages and predictions are those of one thread.
TEST(CheapEntries, PairsAndFoldsSideBySideGiveTheSerialResults) {
    const int classes = 3, per_class = 200, features = 4;
    ClassMixture data(classes, per_class, features, 11, 1.0, features);
    const svm_problem &prob = data.prob;
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 0.5;
    svmkit::TrainPlan plan(svmkit::instances_of(&prob), param);
    svm_set_num_threads(4);
    EXPECT_EQ(svmkit::tasks_side_by_side(3, 0.5, 400, plan.cost().entry_nodes), 3u);
    EXPECT_EQ(svmkit::tasks_side_by_side(5, 0.5, 480, plan.cost().entry_nodes), 4u);
    EXPECT_EQ(svmkit::tasks_by_budget(3, 1.3, 400), 2u);
    EXPECT_EQ(svmkit::tasks_side_by_side(3, 1.3, 400, plan.cost().entry_nodes), 3u);
    svm_set_num_threads(0);

    const std::vector<RunSetting> settings = {{1, 100}, {1, 0.5}, {4, 0.5}, {3, 0.5}, {4, 1.3}};
    ScratchDir dir;
    train_alike(prob, param, settings, dir, "run");
    std::vector<std::vector<double>> predicted;
    for (const RunSetting &setting : settings) {
        svm_parameter cv = param;
        cv.cache_size = setting.cache_mb;
        svm_set_num_threads(setting.threads);
        srand(3);
        predicted.emplace_back(static_cast<size_t>(prob.l), 0.0);
        svm_cross_validation(&prob, &cv, 5, predicted.back().data());
        svm_set_num_threads(0);
    }
    for (size_t r = 1; r < predicted.size(); r++) EXPECT_EQ(predicted[r], predicted[0]) << "run " << r;
}

// Documents: rows of 70 to 99 of 6000 words, the lower words the likelier,
// so that each word lies in few rows. Their kernel entries take their
// products through the postings, which the plan's cost counts: a term two
// nodes and an entry one more, so that entries are cheap although rows of
// 70 nodes and more are not; and an instance's copies 10 bytes a node for
// the compact copy, 12 for the postings and 20 for the postings' row
// arrays. Pairs then run side by side where the budget holds the shares'
// copies (within three quarters of a share) and not every full matrix,
// and give the models and messages of one thread.
TEST(PostingEntries, DocumentPairsRunSideBySideAndGiveTheSerialResults) {
    const int classes = 4, per_class = 600, words = 6000;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<svm_node>> rows;
    std::vector<double> labels;
    for (int c = 0; c < classes; c++)
        for (int k = 0; k < per_class; k++) {
            std::map<int, double> doc;
            int n = 70 + static_cast<int>(rows.size() % 30);
            while (static_cast<int>(doc.size()) < n) {
                // class words in a range of their own, the others shared
                int w = u(rng) < 0.3 ? 1 + c * 200 + static_cast<int>(u(rng) * 200)
                                     : 801 + static_cast<int>(u(rng) * u(rng) * (words - 800));
                doc[w] = 0.1 + u(rng);
            }
            rows.emplace_back();
            for (const auto &[w, v] : doc) rows.back().push_back({w, v});
            rows.back().push_back({-1, 0});
            labels.push_back(c);
        }
    const int l = static_cast<int>(rows.size());
    std::vector<svm_node *> x;
    for (auto &r : rows) x.push_back(r.data());
    svm_problem prob{l, labels.data(), x.data()};
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 0.5;
    param.C = 10;

    // The plan's sample: 64 rows spread through the data.
    long long sampled = 0;
    for (int s = 0; s < 64; s++) sampled += static_cast<long long>(rows[static_cast<size_t>(s * l / 64)].size()) - 1;
    sampled /= 64;
    // The terms of a mean entry through the postings: the sum of the
    // squares of each word's row count over l^2, rounded up.
    std::map<int, double> df;
    for (const auto &r : rows)
        for (const svm_node &n : r)
            if (n.index != -1) df[n.index] += 1;
    double squares = 0;
    for (const auto &[w, d] : df) squares += d * d;
    const long long terms = static_cast<long long>(std::ceil(squares / (static_cast<double>(l) * l)));
    svmkit::TrainPlan plan(svmkit::instances_of(&prob), param);
    EXPECT_EQ(plan.cost().row_nodes, sampled);
    const long long entry = 2 * terms + 1, copies = sampled * 22 + 20;
    EXPECT_EQ(plan.cost().entry_nodes, entry);
    EXPECT_EQ(plan.cost().copy_bytes, copies);
    ASSERT_FALSE(svmkit::cheap_entries(sampled));
    ASSERT_TRUE(svmkit::cheap_entries(entry));

    // A pair of 1200 instances: its matrix takes 5,760,000 bytes; a share
    // max(8 * 4 + 40 + copies, copies * 4 / 3) bytes an instance. A budget
    // of two and a half shares holds one matrix and two shares.
    const int pair = 2 * per_class;
    const double share = pair * std::max(72.0 + static_cast<double>(copies), copies * 4.0 / 3.0);
    const double cache_mb = 2.5 * share / 1048576.0;
    ASSERT_GT(2 * 5760000.0, 2.5 * share);
    ASSERT_LT(5760000.0, 2.5 * share);
    svm_set_num_threads(4);
    EXPECT_EQ(svmkit::tasks_by_budget(6, cache_mb, pair), 1u);
    EXPECT_EQ(svmkit::tasks_side_by_side(6, cache_mb, pair, entry, copies), 2u);
    // By the rows' nodes alone the entries are not cheap.
    EXPECT_EQ(svmkit::tasks_side_by_side(6, cache_mb, pair, sampled), 1u);
    // Pairs of 5000 (a matrix of 100,000,000 bytes) would run alone with
    // a team of all four threads, but not those that take their products
    // through postings.
    const double big_share = 5000 * std::max(72.0 + static_cast<double>(copies), copies * 4.0 / 3.0);
    const double big_mb = 2.5 * big_share / 1048576.0;
    ASSERT_LT(2.5 * big_share, 1e8);
    EXPECT_EQ(svmkit::tasks_side_by_side(6, big_mb, 5000, entry, copies), 2u);
    EXPECT_EQ(svmkit::tasks_side_by_side(6, big_mb, 5000, entry), 1u);
    svm_set_num_threads(0);

    ScratchDir dir;
    train_alike(prob, param, {{1, 100}, {1, cache_mb}, {4, cache_mb}, {4, 100}, {3, 1}}, dir, "run");
}

}  // namespace
