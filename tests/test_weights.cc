// Instance weights, read as replication counts. The expected results come
// from equivalent problems without weights: an integer weight k is k copies
// of the instance, a weight of 0 is the instance left out, and weights of 1
// are no weights at all. Training only (no probability, no folds) where the
// equivalence is up to the solver's tolerance, which is tightened to 1e-10.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

using namespace svmkit_test;

namespace {

struct ContextDeleter {
    void operator()(svm_context *ctx) const { svm_context_free(ctx); }
};
using Context = std::unique_ptr<svm_context, ContextDeleter>;

Context quiet_context(unsigned int seed = 1) {
    Context ctx(svm_context_new());
    svm_context_set_messages(ctx.get(), nullptr, nullptr);
    svm_context_set_seed(ctx.get(), seed);
    return ctx;
}

struct ModelDeleter {
    void operator()(svm_model *m) const { svm_destroy_model(m); }
};
using Model = std::unique_ptr<svm_model, ModelDeleter>;

// Overlapping classes (or, for regression, a noisy sine) in two dimensions
// from a fixed linear congruence: many instances end inside the margin, at
// their bound.
Dataset overlapping(int n, int classes, bool regression, unsigned int seed) {
    Dataset d;
    unsigned int state = seed;
    auto uniform = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) / 16777216.0;
    };
    for (int i = 0; i < n; i++) {
        double a = uniform() * 2 - 1, b = uniform() * 2 - 1;
        if (regression) {
            d.add(std::sin(3 * a) + b * 0.5 + (uniform() - 0.5), {{1, a}, {2, b}});
        } else {
            int cls = i % classes;
            d.add(cls * 2 - 1, {{1, a + 0.4 * cls}, {2, b - 0.3 * cls}});
        }
    }
    d.finish();
    return d;
}

// Query points: a grid over the data's range.
std::vector<std::vector<svm_node>> grid() {
    std::vector<std::vector<svm_node>> q;
    for (int i = 0; i <= 8; i++)
        for (int j = 0; j <= 8; j++)
            q.push_back({{1, -1.2 + 0.35 * i}, {2, -1.2 + 0.3 * j}, {-1, 0}});
    return q;
}

// Every decision value of the model at every query point.
std::vector<double> decision_values(const svm_model *model) {
    int k = svm_get_nr_class(model);
    int type = svm_get_svm_type(model);
    size_t per = type == C_SVC || type == NU_SVC ? static_cast<size_t>(k * (k - 1) / 2) : 1;
    std::vector<double> all;
    for (const auto &x : grid()) {
        std::vector<double> dec(per);
        svm_predict_values(model, x.data(), dec.data());
        all.insert(all.end(), dec.begin(), dec.end());
    }
    return all;
}

// Largest difference relative to the size of the expected values.
double relative_difference(const std::vector<double> &got, const std::vector<double> &expected) {
    double scale = 0, diff = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        scale = std::max(scale, std::fabs(expected[i]));
        diff = std::max(diff, std::fabs(got[i] - expected[i]));
    }
    return diff / scale;
}

// How far each training instance is on the wrong side of the unweighted
// model: the most violating ones sit at their bound (positive slack), the
// only instances whose copies change the solution.
std::vector<int> most_violating(const svm_model *model, const Dataset &d, int count) {
    int type = svm_get_svm_type(model);
    int k = svm_get_nr_class(model);
    bool classifier = type == C_SVC || type == NU_SVC;
    std::vector<int> label(static_cast<size_t>(k));
    if (classifier) svm_get_labels(model, label.data());
    std::vector<double> dec(classifier ? static_cast<size_t>(k * (k - 1) / 2) : 1);
    std::vector<std::pair<double, int>> v;
    for (int i = 0; i < d.prob.l; i++) {
        svm_predict_values(model, d.prob.x[i], dec.data());
        double badness;
        if (type == ONE_CLASS) {
            badness = -dec[0];
        } else if (!classifier) {
            badness = std::fabs(d.prob.y[i] - dec[0]);
        } else {
            // the worst margin over the pairs of the instance's class; a
            // pair's value is positive for its first class
            badness = -HUGE_VAL;
            size_t p = 0;
            for (int a = 0; a < k; a++)
                for (int b = a + 1; b < k; b++, p++) {
                    if (label[a] == d.prob.y[i]) badness = std::max(badness, -dec[p]);
                    if (label[b] == d.prob.y[i]) badness = std::max(badness, dec[p]);
                }
        }
        v.emplace_back(badness, i);
    }
    std::sort(v.rbegin(), v.rend());
    std::vector<int> chosen;
    for (int k = 0; k < count; k++) chosen.push_back(v[static_cast<size_t>(k)].second);
    return chosen;
}

// The problem with instance i taken copies[i] times (0: left out); the
// copies beyond the first go at the end, so the classes keep their order
// of appearance.
Dataset replicated(const Dataset &d, const std::vector<int> &copies) {
    Dataset r;
    auto take = [&](int i) {
        std::vector<std::pair<int, double>> features;
        for (const svm_node &n : d.rows[i])
            if (n.index != -1) features.emplace_back(n.index, n.value);
        r.add(d.y[i], features);
    };
    for (int i = 0; i < d.prob.l; i++)
        if (copies[i] > 0) take(i);
    for (int i = 0; i < d.prob.l; i++)
        for (int c = 1; c < copies[i]; c++) take(i);
    r.finish();
    return r;
}

struct WeightCase {
    const char *name;
    int svm_type;
    int kernel_type;
    int classes;
    bool class_weight;  // a class weight on top of the instance weights
};

const WeightCase kCases[] = {
    {"c_svc_linear", C_SVC, LINEAR, 2, false},
    {"c_svc_rbf_three_classes", C_SVC, RBF, 3, false},
    {"c_svc_rbf_class_weight", C_SVC, RBF, 2, true},
    {"nu_svc_rbf", NU_SVC, RBF, 2, false},
    {"one_class_rbf", ONE_CLASS, RBF, 1, false},
    {"epsilon_svr_rbf", EPSILON_SVR, RBF, 0, false},
    {"nu_svr_rbf", NU_SVR, RBF, 0, false},
};

class InstanceWeights : public testing::TestWithParam<WeightCase> {
protected:
    void SetUp() override {
        const WeightCase &c = GetParam();
        bool regression = c.svm_type == EPSILON_SVR || c.svm_type == NU_SVR;
        data = overlapping(40, std::max(c.classes, 1), regression, 5);
        param = default_parameter(c.svm_type, c.kernel_type);
        param.eps = 1e-10;
        param.gamma = 1.5;
        param.C = 2;
        param.nu = 0.3;
        param.p = 0.2;
        if (c.class_weight) {
            param.nr_weight = 1;
            param.weight_label = weight_label;
            param.weight = weight;
        }
    }

    Model train(const Dataset &d, const double *weights) {
        Model m(svm_context_train(ctx.get(), &d.prob, &param, weights));
        EXPECT_NE(m, nullptr) << svm_context_error(ctx.get());
        return m;
    }

    Context ctx = quiet_context();
    Dataset data;
    svm_parameter param{};
    int weight_label[1] = {1};
    double weight[1] = {3};
};

// Weights 2 and 3 on the two most violating instances give the decision
// values of the problem with 2 and 3 copies of them, and differ clearly
// from the unweighted model's.
TEST_P(InstanceWeights, IntegerWeightIsThatManyCopies) {
    Model plain = train(data, nullptr);
    ASSERT_TRUE(plain);
    std::vector<int> chosen = most_violating(plain.get(), data, 2);
    std::vector<double> w(static_cast<size_t>(data.prob.l), 1.0);
    std::vector<int> copies(static_cast<size_t>(data.prob.l), 1);
    w[chosen[0]] = 2;
    copies[chosen[0]] = 2;
    w[chosen[1]] = 3;
    copies[chosen[1]] = 3;
    Dataset dup = replicated(data, copies);
    ASSERT_EQ(dup.prob.l, data.prob.l + 3);

    Model weighted = train(data, w.data());
    Model duplicated = train(dup, nullptr);
    ASSERT_TRUE(weighted && duplicated);
    std::vector<double> expected = decision_values(duplicated.get());
    EXPECT_LT(relative_difference(decision_values(weighted.get()), expected), 1e-6);
    EXPECT_GT(relative_difference(decision_values(plain.get()), expected), 1e-3)
        << "the weights changed nothing: the test proves nothing";
}

// A weight of 0 on the most violating instance is the problem without it.
TEST_P(InstanceWeights, ZeroWeightIsTheInstanceLeftOut) {
    Model plain = train(data, nullptr);
    ASSERT_TRUE(plain);
    int left_out = most_violating(plain.get(), data, 1)[0];
    std::vector<double> w(static_cast<size_t>(data.prob.l), 1.0);
    std::vector<int> copies(static_cast<size_t>(data.prob.l), 1);
    w[left_out] = 0;
    copies[left_out] = 0;
    Dataset without = replicated(data, copies);
    ASSERT_EQ(without.prob.l, data.prob.l - 1);

    Model weighted = train(data, w.data());
    Model reference = train(without, nullptr);
    ASSERT_TRUE(weighted && reference);
    std::vector<double> expected = decision_values(reference.get());
    EXPECT_LT(relative_difference(decision_values(weighted.get()), expected), 1e-6);
    EXPECT_GT(relative_difference(decision_values(plain.get()), expected), 1e-4)
        << "leaving the instance out changed nothing: the test proves nothing";
}

// A weight of 0 on many instances, others 2: both rules at once.
TEST_P(InstanceWeights, ZerosAndDoublesTogether) {
    std::vector<double> w(static_cast<size_t>(data.prob.l), 1.0);
    std::vector<int> copies(static_cast<size_t>(data.prob.l), 1);
    for (int i = 0; i < data.prob.l; i++) {
        int k = (i * 7) % 5 == 0 ? 0 : (i * 7) % 5 == 1 ? 2 : 1;
        w[i] = k;
        copies[i] = k;
    }
    Dataset dup = replicated(data, copies);  // the model points at its vectors
    Model weighted = train(data, w.data());
    Model duplicated = train(dup, nullptr);
    ASSERT_TRUE(weighted && duplicated);
    EXPECT_LT(relative_difference(decision_values(weighted.get()), decision_values(duplicated.get())),
              1e-6);
}

INSTANTIATE_TEST_SUITE_P(Formulations, InstanceWeights, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------- weights of 1 change nothing

std::string saved(const svm_model *model, const ScratchDir &dir) {
    std::string path = dir.path("model");
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    return read_file(path);
}

struct Sink {
    std::string text;
};
void collect(int level, const char *text, void *user) {
    static_cast<Sink *>(user)->text += std::to_string(level) + ":" + text;
}

// On every golden problem, with probability fitting as configured and the
// other way, all weights 1 give the model file, targets and messages of no
// weights, to the byte.
TEST(InstanceWeightsOfOne, GiveTheUnweightedResultsToTheByte) {
    ScratchDir dir;
    for (const GoldenCase &c : golden_cases()) {
        Dataset train = load_dataset(c.train);
        std::vector<double> ones(static_cast<size_t>(train.prob.l), 1.0);
        for (int flip = 0; flip < 2; flip++) {
            svm_parameter param = default_parameter(C_SVC, RBF);
            c.configure(param, train);
            if (flip) {
                if (param.svm_type == ONE_CLASS) continue;
                param.probability = !param.probability;
            }
            std::string result[2], messages[2];
            for (int weighted = 0; weighted < 2; weighted++) {
                Sink sink;
                Context ctx = quiet_context(7);
                svm_context_set_messages(ctx.get(), collect, &sink);
                const double *w = weighted ? ones.data() : nullptr;
                if (c.folds > 0) {
                    std::vector<double> target(static_cast<size_t>(train.prob.l));
                    ASSERT_EQ(svm_context_cross_validation(ctx.get(), &train.prob, &param, c.folds, w,
                                                           target.data()),
                              0);
                    for (double v : target) result[weighted] += format_value(v) + "\n";
                } else {
                    Model m(svm_context_train(ctx.get(), &train.prob, &param, w));
                    ASSERT_TRUE(m) << svm_context_error(ctx.get());
                    result[weighted] = saved(m.get(), dir);
                }
                messages[weighted] = sink.text;
            }
            std::string what = std::string(c.name) + (flip ? " probability flipped" : "");
            EXPECT_EQ(result[1], result[0]) << what;
            EXPECT_EQ(messages[1], messages[0]) << what;
        }
    }
}

// ------------------------------------------------------------- rejection

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A negative or non-finite weight fails every call that takes weights,
// with a message naming the instance (its position, from 0).
TEST(InstanceWeightsRejected, NegativeOrNonFiniteNamesTheInstance) {
    Dataset d = overlapping(20, 2, false, 3);
    svm_parameter param = default_parameter(C_SVC, RBF);
    const double bad_values[] = {-1, -1e-300, kNaN, kInf, -kInf};
    for (double bad : bad_values)
        for (int at : {0, 7, 19}) {
            std::vector<double> w(20, 1.0);
            w[at] = bad;
            std::string what = "weight " + format_value(bad) + " at " + std::to_string(at);
            std::string name = "instance " + std::to_string(at);
            Context ctx = quiet_context();
            std::vector<double> target(20, 0.5);
            EXPECT_EQ(svm_context_check_parameter(ctx.get(), &d.prob, &param, w.data()), -1) << what;
            EXPECT_NE(std::string(svm_context_error(ctx.get())).find(name), std::string::npos)
                << what << ": " << svm_context_error(ctx.get());
            EXPECT_EQ(svm_context_train(ctx.get(), &d.prob, &param, w.data()), nullptr) << what;
            EXPECT_NE(std::string(svm_context_error(ctx.get())).find(name), std::string::npos) << what;
            EXPECT_EQ(svm_context_cross_validation(ctx.get(), &d.prob, &param, 4, w.data(), target.data()),
                      -1)
                << what;
            EXPECT_NE(std::string(svm_context_error(ctx.get())).find(name), std::string::npos) << what;
            for (double v : target) EXPECT_EQ(v, 0.5) << what;
            EXPECT_EQ(svm_context_plan_train(ctx.get(), &d.prob, &param, w.data()), nullptr) << what;
        }
}

// A class whose instances all weigh 0 has no bound to train with.
TEST(InstanceWeightsRejected, ClassWithoutWeightIsRejected) {
    Dataset d = overlapping(30, 3, false, 3);  // labels -1, 1, 3 in turn
    for (int svm_type : {C_SVC, NU_SVC}) {
        svm_parameter param = default_parameter(svm_type, RBF);
        param.nu = 0.1;
        std::vector<double> w(30, 1.0);
        for (int i = 1; i < 30; i += 3) w[i] = 0;  // every instance of label 1
        Context ctx = quiet_context();
        EXPECT_EQ(svm_context_train(ctx.get(), &d.prob, &param, w.data()), nullptr);
        EXPECT_NE(std::string(svm_context_error(ctx.get())).find("class 1 "), std::string::npos)
            << svm_context_error(ctx.get());
        // one instance of it with a weight is enough (for nu 0.1 on nu-SVC
        // a weight of 1 is feasible: 0.1 * (1 + 10) / 2 <= 1)
        w[4] = svm_type == NU_SVC ? 1 : 0.25;
        Model m(svm_context_train(ctx.get(), &d.prob, &param, w.data()));
        EXPECT_TRUE(m) << svm_context_error(ctx.get());
        if (m) {
            EXPECT_EQ(svm_get_nr_class(m.get()), 3);
        }
    }
}

// A class weight that is not finite and positive is refused by the
// classic check as well as by contexts (it used to train a model with an
// infinite bias).
TEST(ClassWeightsRejected, ZeroNegativeNaNInfinite) {
    Dataset d = overlapping(20, 2, false, 3);
    int label[] = {-1, 1};
    for (double bad : {0.0, -2.0, kNaN, kInf, -kInf}) {
        double weight[] = {1.0, bad};
        svm_parameter param = default_parameter(C_SVC, RBF);
        param.nr_weight = 2;
        param.weight_label = label;
        param.weight = weight;
        const char *classic = svm_check_parameter(&d.prob, &param);
        ASSERT_NE(classic, nullptr) << format_value(bad);
        EXPECT_NE(std::string(classic).find("class weight"), std::string::npos) << classic;
        Context ctx = quiet_context();
        EXPECT_EQ(svm_context_train(ctx.get(), &d.prob, &param, nullptr), nullptr);
        EXPECT_STREQ(svm_context_error(ctx.get()), classic);
    }
    double fine[] = {1e-3, 1e3};
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.nr_weight = 2;
    param.weight_label = label;
    param.weight = fine;
    EXPECT_EQ(svm_check_parameter(&d.prob, &param), nullptr);
}

// nu-SVC's feasibility is judged on the classes' weight totals: 20 against
// 20 instances is feasible for nu 0.9, but not when one class weighs 3
// times as much (0.9 * (60 + 20) / 2 > 20); and weights can balance it.
TEST(InstanceWeightsNu, FeasibilityOnWeightedTotals) {
    Dataset d = overlapping(40, 2, false, 9);
    svm_parameter param = default_parameter(NU_SVC, RBF);
    param.nu = 0.9;
    Context ctx = quiet_context();
    EXPECT_EQ(svm_context_check_parameter(ctx.get(), &d.prob, &param, nullptr), 0);
    std::vector<double> w(40, 1.0);
    for (int i = 0; i < 40; i += 2) w[i] = 3;
    EXPECT_EQ(svm_context_check_parameter(ctx.get(), &d.prob, &param, w.data()), -1);
    EXPECT_STREQ(svm_context_error(ctx.get()), "specified nu is infeasible");
    // 0.5 * (60 + 20) / 2 = 20: feasible, at the edge
    param.nu = 0.5;
    EXPECT_EQ(svm_context_check_parameter(ctx.get(), &d.prob, &param, w.data()), 0)
        << svm_context_error(ctx.get());
}

// --------------------------------------------------- cross-validation

// Leave-one-out: the fold of a zero-weight instance trains on every
// instance of positive weight, which is what the weighted training uses
// too; so its prediction is the weighted model's. Targets of instances
// with weight are computed as well (none keeps the sentinel).
TEST(InstanceWeightsCrossValidation, ZeroWeightInstancesArePredicted) {
    for (int svm_type : {C_SVC, EPSILON_SVR}) {
        bool regression = svm_type == EPSILON_SVR;
        Dataset d = overlapping(30, 2, regression, 21);
        svm_parameter param = default_parameter(svm_type, RBF);
        param.eps = 1e-10;
        std::vector<double> w(30, 1.0);
        std::vector<int> zero = {2, 11, 12, 29};
        for (int i : zero) w[i] = 0;
        for (int i = 0; i < 30; i += 4) if (w[i] != 0) w[i] = 2.5;
        Context ctx = quiet_context();
        std::vector<double> target(30, -777);
        ASSERT_EQ(svm_context_cross_validation(ctx.get(), &d.prob, &param, 30, w.data(), target.data()),
                  0)
            << svm_context_error(ctx.get());
        Model m(svm_context_train(ctx.get(), &d.prob, &param, w.data()));
        ASSERT_TRUE(m);
        for (int i = 0; i < 30; i++) EXPECT_NE(target[i], -777) << i;
        for (int i : zero) {
            double expected = svm_predict(m.get(), d.prob.x[i]);
            if (regression)
                EXPECT_NEAR(target[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << i;
            else
                EXPECT_EQ(target[i], expected) << i;
        }
    }
}

}  // namespace

namespace {

// One-class and regression models with every weight 0 have nothing to
// train on (the bias came out NaN): refused like a class without weight.
TEST(InstanceWeightsRejected, SingleFunctionWithoutWeightIsRejected) {
    Dataset d = overlapping(10, 0, true, 3);
    std::vector<double> zeros(10, 0.0);
    for (int svm_type : {ONE_CLASS, EPSILON_SVR, NU_SVR}) {
        svm_parameter param = default_parameter(svm_type, RBF);
        Context ctx = quiet_context();
        EXPECT_EQ(svm_context_train(ctx.get(), &d.prob, &param, zeros.data()), nullptr) << svm_type;
        EXPECT_STREQ(svm_context_error(ctx.get()), "no instance has a positive weight");
        zeros[6] = 0.5;  // one is enough
        Model m(svm_context_train(ctx.get(), &d.prob, &param, zeros.data()));
        ASSERT_TRUE(m) << svm_context_error(ctx.get());
        EXPECT_TRUE(std::isfinite(m->rho[0])) << svm_type;
        zeros[6] = 0;
    }
}

}  // namespace
