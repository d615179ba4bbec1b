// The interface functions: parameter validation, model queries, release of
// models and parameter sets, the name tables and the info callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_util.h"

using namespace svmkit_test;

namespace {

// ---------------------------------------------------------------------------
// svm_check_parameter: one row per rule and edge, in the order of the rules.

const char kType[] = "unknown svm type";
// These texts are compared in full through EXPECT_STREQ, so rewording a message in the library
// fails the rows that expect it until the constant here changes too.
const char kKernel[] = "unknown kernel type";
const char kDegree[] = "degree of polynomial kernel < 0";
const char kCache[] = "cache_size <= 0";
const char kEps[] = "eps <= 0";
const char kC[] = "C <= 0";
const char kNu[] = "nu <= 0 or nu > 1";
const char kP[] = "p < 0";
const char kShrinking[] = "shrinking != 0 and shrinking != 1";
const char kProbability[] = "probability != 0 and probability != 1";
const char kOneClass[] = "one-class SVM probability output not supported yet";
const char kInfeasible[] = "specified nu is infeasible";

// Expands runs of (target, count) into one flat list: {{1, 3}, {2, 7}} becomes three 1s followed
// by seven 2s. The instances of a run stay adjacent and the runs keep their order. A count
// converts to an unsigned size, so it must not be negative.
std::vector<double> classes(std::vector<std::pair<double, int>> runs) {
    std::vector<double> targets;
    for (auto &run : runs) targets.insert(targets.end(), run.second, run.first);
    return targets;
}

// 16 classes of two instances, then a 17th class of one.
std::vector<double> seventeen_classes() {
    std::vector<double> targets;
    // Both arguments are int, yet this is the (count, value) form of insert: the iterator form
    // does not take part for types that are not iterators. It appends the label c + 1 twice,
    // giving labels 1 to 16.
    for (int c = 0; c < 16; c++) targets.insert(targets.end(), 2, c + 1);
    // The lone instance brings the list to 33 targets and makes this class the limiting one.
    // Paired with a class of two, nu = 0.7 gives 0.7 * 3 / 2 = 1.05 > 1, while 0.6 gives 0.9. Two
    // classes of two instances allow any nu up to 1.
    targets.push_back(100);
    return targets;
}

// Balanced classes keep the feasibility rule out of the other rows: with 5 and 5 the test is nu *
// 5 > 5, which no nu up to 1 meets. This must stay above kChecks, which copies it during start-up
// initialization, and that runs in order of definition within a file.
const std::vector<double> kFiveAndFive = classes({{1, 5}, {-1, 5}});
// Any ordered comparison with NaN is false, so a rule of the form "value <= 0" does not catch it.
// The rows using it record that such values are accepted; rewriting a rule as !(value > 0) would
// change those results.
const double kNan = NAN;

struct CheckCase {
    const char *name;
    int svm_type;
    // Applied to a default parameter set that already has svm_type. It is a plain function
    // pointer, so a lambda in the table cannot capture anything.
    void (*change)(svm_parameter &);
    // One target per instance. The feasibility rule groups them by their value truncated to int,
    // so the table also holds fractional targets.
    std::vector<double> targets;
    const char *expected;  // null: accepted
};

class CheckParameter : public testing::TestWithParam<CheckCase> {};

const char kNullWeights[] = "nr_weight > 0 but weight_label or weight is null";
// Static arrays that the parameter sets merely point to. A set using them must not be passed to
// svm_destroy_param, which releases both arrays.
int kWeightLabels[] = {1, -1};
double kWeights[] = {2, 3};

// nr_weight entries with one of the two arrays missing.
void weights_without_labels(svm_parameter &p) {
    // A positive count is what makes the missing array matter; the row with nr_weight = 0 and two
    // null pointers is accepted.
    p.nr_weight = 2;
    p.weight_label = nullptr;
    p.weight = kWeights;
}
void labels_without_weights(svm_parameter &p) {
    // The mirror case. Testing both halves shows that either null pointer alone is enough for
    // rejection by the classifiers, and that checking just one of them would not do.
    p.nr_weight = 2;
    p.weight_label = kWeightLabels;
    p.weight = nullptr;
}

// A row either breaks one rule, sits on the accepted side of its edge, or, where the name contains
// "before", breaks several rules at once and expects the message of the earliest. Those last rows
// pin the order of the checks, so moving a rule in svm_check_parameter fails here even if each
// rule still works alone. Most rows differ from the defaults in a single field, which ties a
// failure to one rule.
const CheckCase kChecks[] = {
    {"defaults_c_svc", C_SVC, [](svm_parameter &) {}, kFiveAndFive, nullptr},
    {"defaults_nu_svc", NU_SVC, [](svm_parameter &) {}, kFiveAndFive, nullptr},
    {"defaults_one_class", ONE_CLASS, [](svm_parameter &) {}, kFiveAndFive, nullptr},
    {"defaults_epsilon_svr", EPSILON_SVR, [](svm_parameter &) {}, kFiveAndFive, nullptr},
    {"defaults_nu_svr", NU_SVR, [](svm_parameter &) {}, kFiveAndFive, nullptr},
    // 1: svm type
    {"svm_type_5", 5, [](svm_parameter &) {}, kFiveAndFive, kType},
    {"svm_type_negative", -1, [](svm_parameter &) {}, kFiveAndFive, kType},
    {"svm_type_5_before_everything", 5,
     [](svm_parameter &p) {
         // Eight more fields are out of range here, so the unknown type must be reported before
         // any of them is looked at.
         p.kernel_type = 9;
         p.degree = -1;
         p.cache_size = 0;
         p.eps = 0;
         p.C = 0;
         p.nu = 0;
         p.shrinking = 2;
         p.probability = 2;
     },
     kFiveAndFive, kType},
    // 2: kernel type
    {"kernel_5", C_SVC, [](svm_parameter &p) { p.kernel_type = 5; }, kFiveAndFive, kKernel},
    {"kernel_negative", C_SVC, [](svm_parameter &p) { p.kernel_type = -1; }, kFiveAndFive, kKernel},
    {"kernel_before_degree", C_SVC,
     [](svm_parameter &p) {
         p.kernel_type = 5;
         p.degree = -1;
     },
     kFiveAndFive, kKernel},
    // 3: degree, whatever the kernel
    {"degree_negative_linear", C_SVC,
     [](svm_parameter &p) {
         // The linear kernel has no use for a degree, yet a negative one is still refused.
         // Skipping the rule for kernels without a degree would break this row.
         p.kernel_type = LINEAR;
         p.degree = -1;
     },
     kFiveAndFive, kDegree},
    {"degree_negative_polynomial", C_SVC,
     [](svm_parameter &p) {
         p.kernel_type = POLYNOMIAL;
         p.degree = -1;
     },
     kFiveAndFive, kDegree},
    {"degree_zero", C_SVC, [](svm_parameter &p) { p.degree = 0; }, kFiveAndFive, nullptr},
    {"degree_before_cache", C_SVC,
     [](svm_parameter &p) {
         p.degree = -1;
         p.cache_size = 0;
     },
     kFiveAndFive, kDegree},
    // 4: cache size
    {"cache_zero", C_SVC, [](svm_parameter &p) { p.cache_size = 0; }, kFiveAndFive, kCache},
    {"cache_negative", C_SVC, [](svm_parameter &p) { p.cache_size = -1; }, kFiveAndFive, kCache},
    {"cache_tiny", C_SVC, [](svm_parameter &p) { p.cache_size = 1e-9; }, kFiveAndFive, nullptr},
    {"cache_nan", C_SVC, [](svm_parameter &p) { p.cache_size = kNan; }, kFiveAndFive, nullptr},
    {"cache_before_eps", C_SVC,
     [](svm_parameter &p) {
         p.cache_size = 0;
         p.eps = 0;
     },
     kFiveAndFive, kCache},
    // 5: eps
    {"eps_zero", C_SVC, [](svm_parameter &p) { p.eps = 0; }, kFiveAndFive, kEps},
    {"eps_negative", ONE_CLASS, [](svm_parameter &p) { p.eps = -1e-3; }, kFiveAndFive, kEps},
    {"eps_nan", C_SVC, [](svm_parameter &p) { p.eps = kNan; }, kFiveAndFive, nullptr},
    {"eps_before_c", C_SVC,
     [](svm_parameter &p) {
         p.eps = 0;
         p.C = 0;
     },
     kFiveAndFive, kEps},
    // 6: C, for C_SVC, EPSILON_SVR and NU_SVR only
    {"c_zero_c_svc", C_SVC, [](svm_parameter &p) { p.C = 0; }, kFiveAndFive, kC},
    {"c_negative_c_svc", C_SVC, [](svm_parameter &p) { p.C = -1; }, kFiveAndFive, kC},
    {"c_zero_epsilon_svr", EPSILON_SVR, [](svm_parameter &p) { p.C = 0; }, kFiveAndFive, kC},
    {"c_zero_nu_svr", NU_SVR, [](svm_parameter &p) { p.C = 0; }, kFiveAndFive, kC},
    {"c_zero_nu_svc", NU_SVC, [](svm_parameter &p) { p.C = 0; }, kFiveAndFive, nullptr},
    {"c_zero_one_class", ONE_CLASS, [](svm_parameter &p) { p.C = 0; }, kFiveAndFive, nullptr},
    {"c_nan", C_SVC, [](svm_parameter &p) { p.C = kNan; }, kFiveAndFive, nullptr},
    {"c_before_nu", NU_SVR,
     [](svm_parameter &p) {
         // Of the five types, NU_SVR alone is subject to both the C and the nu rule, so it is the
         // type that can show which of the two comes first.
         p.C = 0;
         p.nu = 0;
     },
     kFiveAndFive, kC},
    // 7: nu, for NU_SVC, ONE_CLASS and NU_SVR only
    {"nu_zero_nu_svc", NU_SVC, [](svm_parameter &p) { p.nu = 0; }, kFiveAndFive, kNu},
    {"nu_zero_one_class", ONE_CLASS, [](svm_parameter &p) { p.nu = 0; }, kFiveAndFive, kNu},
    {"nu_zero_nu_svr", NU_SVR, [](svm_parameter &p) { p.nu = 0; }, kFiveAndFive, kNu},
    {"nu_negative", ONE_CLASS, [](svm_parameter &p) { p.nu = -0.5; }, kFiveAndFive, kNu},
    {"nu_above_one", NU_SVR, [](svm_parameter &p) { p.nu = 1.0000001; }, kFiveAndFive, kNu},
    {"nu_one_nu_svc", NU_SVC, [](svm_parameter &p) { p.nu = 1; }, kFiveAndFive, nullptr},
    {"nu_one_one_class", ONE_CLASS, [](svm_parameter &p) { p.nu = 1; }, kFiveAndFive, nullptr},
    {"nu_one_nu_svr", NU_SVR, [](svm_parameter &p) { p.nu = 1; }, kFiveAndFive, nullptr},
    {"nu_zero_c_svc", C_SVC, [](svm_parameter &p) { p.nu = 0; }, kFiveAndFive, nullptr},
    {"nu_zero_epsilon_svr", EPSILON_SVR, [](svm_parameter &p) { p.nu = 0; }, kFiveAndFive, nullptr},
    {"nu_nan_one_class", ONE_CLASS, [](svm_parameter &p) { p.nu = kNan; }, kFiveAndFive, nullptr},
    {"nu_nan_nu_svc", NU_SVC, [](svm_parameter &p) { p.nu = kNan; }, kFiveAndFive, nullptr},
    {"nu_before_shrinking", ONE_CLASS,
     [](svm_parameter &p) {
         // The p rule lies between these two in the order but does not apply to ONE_CLASS, so
         // shrinking is the next rule this type could break.
         p.nu = 0;
         p.shrinking = 2;
     },
     kFiveAndFive, kNu},
    // 8: p, for EPSILON_SVR only
    {"p_negative", EPSILON_SVR, [](svm_parameter &p) { p.p = -0.1; }, kFiveAndFive, kP},
    {"p_zero", EPSILON_SVR, [](svm_parameter &p) { p.p = 0; }, kFiveAndFive, nullptr},
    {"p_nan", EPSILON_SVR, [](svm_parameter &p) { p.p = kNan; }, kFiveAndFive, nullptr},
    {"p_negative_nu_svr", NU_SVR, [](svm_parameter &p) { p.p = -1; }, kFiveAndFive, nullptr},
    {"p_negative_c_svc", C_SVC, [](svm_parameter &p) { p.p = -1; }, kFiveAndFive, nullptr},
    {"p_before_shrinking", EPSILON_SVR,
     [](svm_parameter &p) {
         p.p = -0.1;
         p.shrinking = 2;
     },
     kFiveAndFive, kP},
    // 9: shrinking
    {"shrinking_negative", C_SVC, [](svm_parameter &p) { p.shrinking = -1; }, kFiveAndFive, kShrinking},
    {"shrinking_two", NU_SVR, [](svm_parameter &p) { p.shrinking = 2; }, kFiveAndFive, kShrinking},
    {"shrinking_zero", C_SVC, [](svm_parameter &p) { p.shrinking = 0; }, kFiveAndFive, nullptr},
    {"shrinking_before_probability", C_SVC,
     [](svm_parameter &p) {
         p.shrinking = 2;
         p.probability = 2;
     },
     kFiveAndFive, kShrinking},
    // 10: probability
    {"probability_negative", C_SVC, [](svm_parameter &p) { p.probability = -1; }, kFiveAndFive,
     kProbability},
    {"probability_two", EPSILON_SVR, [](svm_parameter &p) { p.probability = 2; }, kFiveAndFive,
     kProbability},
    {"probability_two_one_class", ONE_CLASS, [](svm_parameter &p) { p.probability = 2; },
     kFiveAndFive, kProbability},
    {"probability_c_svc", C_SVC, [](svm_parameter &p) { p.probability = 1; }, kFiveAndFive, nullptr},
    {"probability_nu_svr", NU_SVR, [](svm_parameter &p) { p.probability = 1; }, kFiveAndFive,
     nullptr},
    // 11: one-class probability
    {"probability_one_class", ONE_CLASS, [](svm_parameter &p) { p.probability = 1; }, kFiveAndFive,
     kOneClass},
    // Class weights: the classifiers read both arrays; the other types never.
    {"weight_label_null_c_svc", C_SVC, weights_without_labels, kFiveAndFive, kNullWeights},
    {"weight_null_c_svc", C_SVC, labels_without_weights, kFiveAndFive, kNullWeights},
    {"weight_label_null_nu_svc", NU_SVC, weights_without_labels, kFiveAndFive, kNullWeights},
    {"weight_null_nu_svc", NU_SVC, labels_without_weights, kFiveAndFive, kNullWeights},
    {"weight_null_before_nu_feasibility", NU_SVC,
     [](svm_parameter &p) {
         // With 3 and 7 instances nu = 0.7 is infeasible as well, since 0.7 * 10 / 2 = 3.5 > 3.
         // Expecting the weight message fixes that the arrays are checked before the pairs of
         // classes.
         weights_without_labels(p);
         p.nu = 0.7;
     },
     classes({{1, 3}, {2, 7}}), kNullWeights},
    {"weight_label_null_one_class", ONE_CLASS, weights_without_labels, kFiveAndFive, nullptr},
    {"weight_null_epsilon_svr", EPSILON_SVR, labels_without_weights, kFiveAndFive, nullptr},
    {"weights_null_nr_weight_zero", C_SVC,
     [](svm_parameter &p) {
         // Null arrays are a fault only together with a positive nr_weight, so a set without class
         // weights may leave both pointers null.
         p.nr_weight = 0;
         p.weight_label = nullptr;
         p.weight = nullptr;
     },
     kFiveAndFive, nullptr},
    // 12: nu feasibility, nu * (n_i + n_j) / 2 > min(n_i, n_j); by hand.
    {"three_and_seven_nu_07", NU_SVC, [](svm_parameter &p) { p.nu = 0.7; },  // 3.5 > 3
     classes({{1, 3}, {2, 7}}), kInfeasible},
    {"three_and_seven_nu_06", NU_SVC, [](svm_parameter &p) { p.nu = 0.6; },  // 3.0, not > 3
     classes({{1, 3}, {2, 7}}), nullptr},
    {"three_and_seven_c_svc", C_SVC, [](svm_parameter &p) { p.nu = 0.7; }, classes({{1, 3}, {2, 7}}),
     nullptr},
    {"three_and_seven_one_class", ONE_CLASS, [](svm_parameter &p) { p.nu = 0.7; },
     classes({{1, 3}, {2, 7}}), nullptr},
    // 1.9, 1.2 and 1.5 are class 1 (3 instances), -0.5 is class 0: 1.2 > 1.
    {"targets_truncate_up", NU_SVC, [](svm_parameter &p) { p.nu = 0.6; }, {1.9, 1.2, 1.5, -0.5},
     kInfeasible},
    // -0.5 and 0.5 are both class 0, 2 is alone: 0.7 * 3 / 2 = 1.05 > 1.
    {"targets_truncate_toward_zero", NU_SVC, [](svm_parameter &p) { p.nu = 0.7; }, {-0.5, 0.5, 2},
     kInfeasible},
    // Only the last pair fails: (5, 5) needs nu <= 1, (5, 1) and (5, 1) nu <= 1/3.
    {"third_pair_fails", NU_SVC, [](svm_parameter &p) { p.nu = 0.5; }, classes({{1, 5}, {2, 5}, {3, 1}}),
     kInfeasible},
    // Pairs with the 17th class need nu <= 2/3.
    {"seventeen_classes_nu_07", NU_SVC, [](svm_parameter &p) { p.nu = 0.7; }, seventeen_classes(),
     kInfeasible},
    {"seventeen_classes_nu_06", NU_SVC, [](svm_parameter &p) { p.nu = 0.6; }, seventeen_classes(),
     nullptr},
    {"single_class", NU_SVC, [](svm_parameter &p) { p.nu = 1; }, classes({{4, 3}}), nullptr},
    {"empty_problem", NU_SVC, [](svm_parameter &p) { p.nu = 1; }, {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rules, CheckParameter, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<CheckCase> &info) {
                             // The row name becomes part of the test name, so it must be unique
                             // within its table and use only letters, digits and underscores, as
                             // googletest requires.
                             return std::string(info.param.name);
                         });

TEST_P(CheckParameter, NamesTheFirstBrokenRule) {
    const CheckCase &c = GetParam();
    Dataset d;
    // The instances carry no features: the rules in the table depend on the parameters and the
    // targets alone. For the empty problem the loop adds nothing, and finish() still runs before
    // prob is used.
    for (double y : c.targets) d.add(y, {});
    d.finish();
    svm_parameter param = default_parameter(c.svm_type, RBF);
    c.change(param);
    // Both streams are captured around the single call to show that the check reports through its
    // return value and prints nothing. The captures end before the expectations, so failure
    // messages reach the real output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *message = svm_check_parameter(&d.prob, &param);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // EXPECT_STREQ takes two null pointers as equal and a null as different from any text, so this
    // one line covers accepted and rejected rows alike.
    EXPECT_STREQ(message, c.expected);
    EXPECT_EQ(out + err, "");
}

// ---------------------------------------------------------------------------
// svm_check_probability_model looks only at the type and the two arrays.

struct ProbabilityCase {
    const char *name;
    int svm_type;
    // Whether probA and probB are set. Only their presence varies between rows; the numbers they
    // point to are the same throughout.
    bool has_A, has_B;
    int expected;
};

class CheckProbabilityModel : public testing::TestWithParam<ProbabilityCase> {};

// The classifiers need both arrays, regression needs probA alone, and one-class models and unknown
// types give 0 even with both. The rows with one array catch a check that tests the wrong one or
// joins the two conditions wrongly.
const ProbabilityCase kProbabilityModels[] = {
    {"c_svc_both", C_SVC, true, true, 1},
    {"c_svc_only_a", C_SVC, true, false, 0},
    {"c_svc_only_b", C_SVC, false, true, 0},
    {"c_svc_none", C_SVC, false, false, 0},
    {"nu_svc_both", NU_SVC, true, true, 1},
    {"nu_svc_only_a", NU_SVC, true, false, 0},
    {"one_class_both", ONE_CLASS, true, true, 0},
    {"one_class_only_a", ONE_CLASS, true, false, 0},
    {"epsilon_svr_only_a", EPSILON_SVR, true, false, 1},
    {"epsilon_svr_only_b", EPSILON_SVR, false, true, 0},
    {"nu_svr_both", NU_SVR, true, true, 1},
    {"nu_svr_none", NU_SVR, false, false, 0},
    {"type_5_both", 5, true, true, 0},
    {"type_negative_both", -1, true, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckProbabilityModel, testing::ValuesIn(kProbabilityModels),
                         [](const testing::TestParamInfo<ProbabilityCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(CheckProbabilityModel, NeedsTheArraysOfTheType) {
    const ProbabilityCase &c = GetParam();
    double A = 1, B = 2;
    // Value initialization zeroes every other field, so the result can rest only on the three
    // fields set below. The arrays are locals and the model is never trained, so it must not go to
    // svm_destroy_model.
    svm_model model{};
    model.param.svm_type = c.svm_type;
    model.probA = c.has_A ? &A : nullptr;
    model.probB = c.has_B ? &B : nullptr;
    EXPECT_EQ(svm_check_probability_model(&model), c.expected);
}

// ---------------------------------------------------------------------------
// Queries, and release of trained and loaded models. The release tests
// mean most under the sanitizer build, which reports leaks and double frees.

svm_model *train_quietly(const svm_problem &prob, const svm_parameter &param) {
    // The capture is a local, so it lasts until svm_train has returned and no training output
    // leaks into the test log. The caller owns the returned model and must destroy it.
    InfoCapture quiet;
    return svm_train(&prob, &param);
}

struct ModelCase {
    const char *name;
    int svm_type;
    const char *data;
    double p;  // EPSILON_SVR: a tube wide enough to hold every target leaves no SV
    int probability;
    // The value svm_get_nr_class should give. It is 2 for one-class and regression models too,
    // although those have no labels.
    int nr_class;
};

// Two tests use this fixture, so a row added to the table runs through both the queries and the
// save, load and release sequence.
class Models : public testing::TestWithParam<ModelCase> {};

// The p of 100 doubles as a marker: DestroyTrainedAndLoaded expects a model without support
// vectors exactly for rows with that value. Another row with p = 100 must therefore also be one
// that leaves none.
const ModelCase kModels[] = {
    {"c_svc_two_classes", C_SVC, "sonar.train", 0.1, 0, 2},
    {"c_svc_with_probability", C_SVC, "sonar.train", 0.1, 1, 2},
    {"nu_svc_six_classes", NU_SVC, "glass.train", 0.1, 0, 6},
    {"one_class", ONE_CLASS, "sonar.train", 0.1, 0, 2},
    {"epsilon_svr", EPSILON_SVR, "bostonhousing.train", 0.1, 0, 2},
    {"epsilon_svr_with_probability", EPSILON_SVR, "bostonhousing.train", 0.1, 1, 2},
    {"epsilon_svr_no_sv", EPSILON_SVR, "bostonhousing.train", 100, 0, 2},
    {"nu_svr", NU_SVR, "bostonhousing.train", 0.1, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, Models, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<ModelCase> &info) {
                             return std::string(info.param.name);
                         });

svm_parameter model_parameter(const ModelCase &c) {
    svm_parameter param = default_parameter(c.svm_type, RBF);
    // A small nu keeps classes of unequal size feasible. At 0.1 a pair passes while the smaller
    // class has at least a nineteenth of the larger: 5 and 95 give 0.1 * 100 / 2 = 5, which is not
    // above 5.
    param.nu = 0.1;
    param.p = c.p;
    param.probability = c.probability;
    return param;
}

// Collects the distinct targets, truncated to int, in order of first appearance: 2, 1, 2, 3 gives
// 2, 1, 3. This is the label order the query test expects from a model, not a sorted one.
std::vector<int> labels_in_order(const svm_problem &prob) {
    std::vector<int> labels;
    for (int n = 0; n < prob.l; n++)
        if (std::find(labels.begin(), labels.end(), static_cast<int>(prob.y[n])) == labels.end())
            labels.push_back(static_cast<int>(prob.y[n]));
    return labels;
}

TEST_P(Models, Queries) {
    const ModelCase &c = GetParam();
    Dataset d = load_dataset(c.data);
    svm_parameter param = model_parameter(c);
    svm_model *model = train_quietly(d.prob, param);
    EXPECT_EQ(svm_get_svm_type(model), c.svm_type);
    EXPECT_EQ(svm_get_nr_class(model), c.nr_class);
    // One element more than there are classes, all set to a marker value. If svm_get_labels writes
    // past the last class, the extra element changes and the comparison below fails.
    std::vector<int> labels(c.nr_class + 1, -77);
    svm_get_labels(model, labels.data());
    std::vector<int> expected(c.nr_class + 1, -77);  // untouched without labels
    if (c.svm_type == C_SVC || c.svm_type == NU_SVC) {
        std::vector<int> order = labels_in_order(d.prob);
        // Overwrites the front of the markers and leaves the last one standing. The row's nr_class
        // must match the number of distinct labels in the data, as it sets the size of this
        // vector.
        std::copy(order.begin(), order.end(), expected.begin());
    }
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(svm_check_probability_model(model), c.probability);

    bool classifier = c.svm_type == C_SVC || c.svm_type == NU_SVC;
    // Regression with probability output fills probA alone, while the classifiers fill both
    // arrays. This matches what svm_check_probability_model asks of each type.
    EXPECT_EQ(model->probA != nullptr, c.probability == 1);
    EXPECT_EQ(model->probB != nullptr, c.probability == 1 && classifier);
    EXPECT_EQ(model->label != nullptr, classifier);
    EXPECT_EQ(model->nSV != nullptr, classifier);
    svm_destroy_model(model);
}

// Destroying a trained model leaves the caller's vectors alone; a loaded
// model releases its own block.
TEST_P(Models, DestroyTrainedAndLoaded) {
    const ModelCase &c = GetParam();
    Dataset d = load_dataset(c.data);
    // A deep copy taken before training, so the later comparison has values that neither training
    // nor destroying the model can reach.
    std::vector<std::vector<svm_node>> before = d.rows;
    svm_parameter param = model_parameter(c);
    svm_model *model = train_quietly(d.prob, param);
    // free_sv is 0 for a trained model and 1 for a loaded one. It separates vectors that belong to
    // the caller from those the model must release itself.
    EXPECT_EQ(model->free_sv, 0);
    EXPECT_EQ(model->l == 0, c.p == 100);

    // The process id keeps concurrent runs of the suite apart.
    std::string file = testing::TempDir() + "svmkit_interface_" + std::to_string(getpid()) + "_" +
                       c.name + ".model";
    ASSERT_EQ(svm_save_model(file.c_str(), model), 0);
    // Destroyed before the comparison below, so that any change made to the caller's vectors by
    // training, saving or release shows up there.
    svm_destroy_model(model);
    for (size_t n = 0; n < before.size(); n++)
        for (size_t k = 0; k < before[n].size(); k++) {
            EXPECT_EQ(d.x[n][k].index, before[n][k].index);
            EXPECT_EQ(d.x[n][k].value, before[n][k].value);
        }

    svm_model *loaded = svm_load_model(file.c_str());
    // Removed before the assertion, which leaves the test at once on failure; the temporary file
    // is then gone even if loading failed.
    remove(file.c_str());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->free_sv, 1);
    EXPECT_EQ(loaded->l == 0, c.p == 100);
    EXPECT_EQ(svm_get_nr_class(loaded), c.nr_class);
    svm_destroy_model(loaded);
}

TEST(DestroyModel, ClassifiersWithOneClassOrNone) {
    // Degenerate problems: two instances of a single class, and no instance at all. Neither offers
    // a pair of classes to train on, yet both must return a model that can be queried and
    // destroyed.
    for (std::vector<double> targets : {std::vector<double>{3, 3}, std::vector<double>{}}) {
        Dataset d;
        for (double y : targets) d.add(y, {{1, y}});
        d.finish();
        svm_parameter param = default_parameter(C_SVC, LINEAR);
        svm_model *model = train_quietly(d.prob, param);
        // Halving the number of targets gives the class count for just these two lists: 2 / 2 = 1
        // and 0 / 2 = 0. A list with other targets would need its own expected count.
        EXPECT_EQ(model->nr_class, static_cast<int>(targets.size()) / 2);
        svm_destroy_model(model);
    }
}

// Only the two weight arrays are released; the record keeps its pointers.
TEST(DestroyParam, ReleasesTheWeightArraysOnly) {
    svm_parameter param = default_parameter(C_SVC, RBF);
    // First the default set, whose two pointers must be null afterwards: destroying a set without
    // weights has to work.
    svm_destroy_param(&param);
    EXPECT_EQ(param.weight_label, nullptr);
    EXPECT_EQ(param.weight, nullptr);

    // Allocated with malloc because the library, not the test, releases them. The test must not
    // free them again.
    int *labels = static_cast<int *>(malloc(2 * sizeof(int)));
    double *weights = static_cast<double *>(malloc(2 * sizeof(double)));
    param.nr_weight = 2;
    param.weight_label = labels;
    param.weight = weights;
    svm_destroy_param(&param);
    // Just the addresses are compared. The arrays are gone by now, so reading through these
    // pointers, or destroying the same record a second time, would be an error.
    EXPECT_EQ(param.weight_label, labels);
    EXPECT_EQ(param.weight, weights);
    EXPECT_EQ(param.nr_weight, 2);
}

// ---------------------------------------------------------------------------
// Name tables.

int find_name(const char *const *table, const char *name) {
    // The terminating null ends the search, so a table without one would be read past its end. The
    // index found is the value of the matching enum constant; the comparison is case-sensitive and
    // an unknown name gives -1.
    for (int i = 0; table[i] != nullptr; i++)
        if (strcmp(table[i], name) == 0) return i;
    return -1;
}

TEST(NameTables, FiveNamesThenNull) {
    const char *const svm_types[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
    const char *const kernels[] = {"linear", "polynomial", "rbf", "sigmoid", "precomputed"};
    // Position matters as much as spelling: the tables are indexed by the type constants, so
    // swapping two names would mislabel both types.
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(svm_type_table[i], svm_types[i]);
        EXPECT_STREQ(kernel_type_table[i], kernels[i]);
    }
    EXPECT_EQ(svm_type_table[5], nullptr);
    EXPECT_EQ(kernel_type_table[5], nullptr);
    EXPECT_EQ(find_name(kernel_type_table, "rbf"), RBF);
    EXPECT_EQ(find_name(kernel_type_table, "RBF"), -1);
    EXPECT_EQ(find_name(svm_type_table, "nu_svr"), NU_SVR);
}

// ---------------------------------------------------------------------------
// The info callback receives each formatted text; null restores stdout.

std::vector<std::string> received;
// The callback is a plain function with no argument for state, hence the global list. push_back
// builds a string from the text, so nothing here depends on the caller's buffer after the return.
void receive(const char *text) { received.push_back(text); }

// Two separable points: the start values are not optimal, so the solver
// takes a step, then stops.
struct TwoPoints {
    Dataset d;
    // The points are x = 1 with label 1 and x = -1 with label -1. With a linear kernel the optimum
    // has both coefficients at 0.5: the weight is 0.5 + 0.5 = 1 and both points lie exactly on the
    // margin. Both are thus support vectors, and neither is at the bound as long as C exceeds 0.5.
    TwoPoints() {
        d.add(1, {{1, 1}});
        d.add(-1, {{1, -1}});
        d.finish();
    }
};

TEST(InfoCallback, ReceivesEachTextThenStdoutAgain) {
    TwoPoints two;
    svm_parameter param = default_parameter(C_SVC, LINEAR);
    // The list is shared by the whole process, so it is emptied first; texts left from an earlier
    // use would upset the count below.
    received.clear();
    svm_set_info_callback(receive);
    testing::internal::CaptureStdout();
    svm_model *model = svm_train(&two.d.prob, &param);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    svm_destroy_model(model);

    // One text per message: marks, closing line, nu, obj, nSV, total.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0], "*");
    // Only the fixed beginnings of the lines with computed numbers are compared; 31 is the length
    // of this one, including its leading newline. The counts of support vectors are known in
    // advance, so those lines are checked whole.
    EXPECT_EQ(received[1].substr(0, 31), "\noptimization finished, #iter =");
    EXPECT_EQ(received[2].substr(0, 5), "nu = ");
    EXPECT_EQ(received[3].substr(0, 6), "obj = ");
    EXPECT_EQ(received[4], "nSV = 2, nBSV = 0\n");
    EXPECT_EQ(received[5], "Total nSV = 2\n");

    std::string all;
    for (const std::string &text : received) all += text;
    // Also puts the process-wide callback back for whatever test runs next.
    svm_set_info_callback(nullptr);
    testing::internal::CaptureStdout();
    model = svm_train(&two.d.prob, &param);
    // The same problem trained again must print exactly the joined texts, so the default output
    // adds and drops nothing compared with the callback.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), all);
    // Still six: the second training no longer reached the old callback.
    EXPECT_EQ(received.size(), 6u);
    svm_destroy_model(model);
}

}  // namespace
