// Hostile values that pass validation: cache budgets whose byte count does
// not fit, other huge or non-finite parameters, feature values that are not
// finite and targets no int holds. Training must finish and stay defined.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "qmatrix.h"
#include "test_util.h"

using namespace svmkit_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(CacheBudget, SaturatesInsteadOfOverflowing) {
    struct Case {
        double megabytes;
        long bytes;
    };
    // Sizes that pass validation yet exceed any long (1e300, inf, NaN) or
    // make less than a byte (1e-300), and -inf, which validation rejects.
    const Case cases[] = {{1e300, LONG_MAX}, {kInf, LONG_MAX}, {kNaN, LONG_MAX},
                          {1e-300, 0},       {-kInf, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(svmkit::cache_budget_bytes(c.megabytes), c.bytes) << c.megabytes;
}

void expect_same_model(const svm_model *a, const svm_model *b) {
    ASSERT_EQ(a->l, b->l);
    ASSERT_EQ(a->nr_class, b->nr_class);
    int pairs = a->nr_class * (a->nr_class - 1) / 2;
    for (int p = 0; p < pairs; p++) EXPECT_EQ(a->rho[p], b->rho[p]);
    for (int j = 0; j < a->nr_class - 1; j++)
        for (int t = 0; t < a->l; t++) EXPECT_EQ(a->sv_coef[j][t], b->sv_coef[j][t]);
}

// Budgets beyond a long, and one below a single column, pass validation
// and must train exactly like a budget that holds every column: the cache
// decides what is recomputed, never the result.
TEST(CacheBudget, ExtremeSizesTrainLikeAnAmpleOne) {
    Dataset train = load_dataset("sonar.train");
    svm_parameter ample = default_parameter(C_SVC, RBF);
    InfoCapture quiet;
    svm_model *reference = svm_train(&train.prob, &ample);
    for (double megabytes : {1e300, kInf, kNaN, 1e-300}) {
        svm_parameter param = ample;
        param.cache_size = megabytes;
        ASSERT_EQ(svm_check_parameter(&train.prob, &param), nullptr) << megabytes;
        svm_model *model = svm_train(&train.prob, &param);
        expect_same_model(reference, model);
        svm_destroy_model(model);
    }
    svm_destroy_model(reference);
}

const int kFormulations[] = {C_SVC, NU_SVC, ONE_CLASS, EPSILON_SVR, NU_SVR};

// Trains, predicts every instance and cross-validates; a hang or a crash
// is the failure.
void train_predict_cross_validate(Dataset &data, const svm_parameter &param) {
    InfoCapture quiet;
    svm_model *model = svm_train(&data.prob, &param);
    ASSERT_NE(model, nullptr);
    EXPECT_GE(model->l, 0);
    EXPECT_LE(model->l, data.prob.l);
    for (int i = 0; i < data.prob.l; i++) svm_predict(model, data.x[i]);
    svm_destroy_model(model);
    std::vector<double> target(data.y.size());
    svm_cross_validation(&data.prob, &param, 3, target.data());
}

struct NonFiniteCase {
    std::string name;
    int svm_type;
    int kernel_type;
    double value;
    bool whole_instance;  // else one feature value
    int probability;
};

std::vector<NonFiniteCase> non_finite_cases() {
    std::vector<NonFiniteCase> cases;
    struct Value {
        const char *name;
        double value;
    };
    const Value values[] = {{"nan", kNaN}, {"inf", kInf}, {"minus_inf", -kInf}};
    for (int svm_type : kFormulations)
        for (int kernel : {LINEAR, RBF})
            for (const Value &v : values)
                for (bool whole_instance : {false, true})
                    for (int probability : {0, 1}) {
                        if (probability == 1 && svm_type == ONE_CLASS) continue;
                        std::string name = std::string(svm_type_table[svm_type]) + "_" +
                                           kernel_type_table[kernel] + "_" + v.name +
                                           (whole_instance ? "_instance" : "_value") +
                                           (probability ? "_prob" : "");
                        cases.push_back(
                            {name, svm_type, kernel, v.value, whole_instance, probability});
                    }
    return cases;
}

class NonFiniteFeature : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteFeature, TrainingFinishes) {
    const NonFiniteCase &c = GetParam();
    Dataset data = load_dataset("sonar.train");
    if (c.whole_instance)
        for (svm_node &node : data.rows[3]) node.value = node.index == -1 ? 0 : c.value;
    else
        data.rows[3][2].value = c.value;
    data.finish();
    svm_parameter param = default_parameter(c.svm_type, c.kernel_type);
    param.probability = c.probability;
    ASSERT_EQ(svm_check_parameter(&data.prob, &param), nullptr);
    train_predict_cross_validate(data, param);
}

INSTANTIATE_TEST_SUITE_P(Table, NonFiniteFeature, ::testing::ValuesIn(non_finite_cases()),
                         [](const auto &info) { return info.param.name; });

struct HostileParameter {
    const char *name;
    void (*set)(svm_parameter &);
};

// Values that pass validation for at least one formulation. Before the
// solver compared its gap with !(gap >= eps), a NaN eps never stopped it;
// a NaN nu made one-class training write outside its coefficients.
const HostileParameter kHostileParameters[] = {
    {"C_inf", [](svm_parameter &p) { p.C = kInf; }},
    {"C_nan", [](svm_parameter &p) { p.C = kNaN; }},
    {"C_1e308", [](svm_parameter &p) { p.C = 1e308; }},
    {"eps_nan", [](svm_parameter &p) { p.eps = kNaN; }},
    {"eps_inf", [](svm_parameter &p) { p.eps = kInf; }},
    {"nu_nan", [](svm_parameter &p) { p.nu = kNaN; }},
    {"p_nan", [](svm_parameter &p) { p.p = kNaN; }},
    {"p_inf", [](svm_parameter &p) { p.p = kInf; }},
    {"gamma_nan", [](svm_parameter &p) { p.gamma = kNaN; }},
    {"gamma_inf", [](svm_parameter &p) { p.gamma = kInf; }},
    {"gamma_minus_inf", [](svm_parameter &p) { p.gamma = -kInf; }},
    {"sigmoid_coef0_nan",
     [](svm_parameter &p) {
         p.kernel_type = SIGMOID;
         p.coef0 = kNaN;
     }},
    {"poly_degree_int_max",
     [](svm_parameter &p) {
         p.kernel_type = POLYNOMIAL;
         p.degree = INT_MAX;
     }},
};

class HostileParameterTraining : public ::testing::TestWithParam<HostileParameter> {};

TEST_P(HostileParameterTraining, EveryAcceptingFormulationFinishes) {
    Dataset data = load_dataset("sonar.train");
    int accepted = 0;
    for (int svm_type : kFormulations)
        for (int probability : {0, 1}) {
            svm_parameter param = default_parameter(svm_type, RBF);
            param.probability = probability;
            GetParam().set(param);
            if (svm_check_parameter(&data.prob, &param) != nullptr) continue;
            ++accepted;
            SCOPED_TRACE(std::string(svm_type_table[svm_type]) + " probability " +
                         std::to_string(probability));
            train_predict_cross_validate(data, param);
        }
    EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileParameterTraining, ::testing::ValuesIn(kHostileParameters),
                         [](const auto &info) { return std::string(info.param.name); });

// Class labels are the targets truncated to int; targets no int holds
// saturate, and NaN becomes INT_MIN, instead of converting undefinedly.
TEST(HostileTargets, SaturateToIntLabels) {
    Dataset data = load_dataset("sonar.train");
    for (size_t i = 0; i < data.y.size(); i++) data.y[i] = i % 3 == 0 ? 3e9 : i % 3 == 1 ? kNaN : -1e300;
    data.finish();
    svm_parameter param = default_parameter(C_SVC, RBF);
    ASSERT_EQ(svm_check_parameter(&data.prob, &param), nullptr);
    InfoCapture quiet;
    svm_model *model = svm_train(&data.prob, &param);
    ASSERT_EQ(model->nr_class, 2);
    EXPECT_EQ(model->label[0], INT_MAX);
    EXPECT_EQ(model->label[1], INT_MIN);
    svm_destroy_model(model);
}

}  // namespace
