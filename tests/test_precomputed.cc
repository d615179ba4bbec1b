// Precomputed kernels with serial numbers that do not fit the rows: the
// parameter check rejects them before training, and neither training nor
// prediction reads beyond a row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "kernel.h"
#include "test_util.h"

using namespace svmkit_test;
using svmkit::Kernel;

namespace {

const char *const kSerialMessage =
    "precomputed kernel needs 0:serial first in each instance and serial numbers within "
    "every row";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using Rows = std::vector<std::vector<svm_node>>;

// A problem over the given rows (each ends with its terminator), targets
// alternating +1 and -1.
struct RowProblem {
    Rows rows;
    std::vector<svm_node *> x;
    std::vector<double> y;
    svm_problem prob{};

    explicit RowProblem(Rows r) : rows(std::move(r)) {
        for (size_t i = 0; i < rows.size(); i++) {
            x.push_back(rows[i].data());
            y.push_back(i % 2 == 0 ? 1 : -1);
        }
        prob.l = static_cast<int>(rows.size());
        prob.x = x.data();
        prob.y = y.data();
    }
};

// "0:serial 1:1 ... n:n" followed by the terminator: n + 1 positions.
std::vector<svm_node> row(double serial, int n) {
    std::vector<svm_node> r{{0, serial}};
    for (int t = 1; t <= n; t++) r.push_back({t, static_cast<double>(t)});
    r.push_back({-1, 0});
    return r;
}

struct CheckCase {
    const char *name;
    Rows rows;
    bool accepted;
};

std::vector<CheckCase> check_cases() {
    return {
        {"serials_1_to_l", {row(1, 3), row(2, 3), row(3, 3)}, true},
        // Cross-validation subsets keep the serial numbers of the whole problem.
        {"serials_beyond_l_within_rows", {row(5, 7), row(7, 7)}, true},
        {"no_instances", {}, true},
        // Serial 3 is array position 3: a row of three positions ends before it.
        {"row_one_short", {row(1, 3), row(2, 2), row(3, 3)}, false},
        {"first_index_not_0", {row(1, 2), {{1, 2}, {2, 2}, {-1, 0}}}, false},
        {"instance_without_nodes", {row(1, 2), {{-1, 0}}}, false},
        {"serial_0", {row(0, 2), row(1, 2)}, false},
        {"fractional_serial", {row(1, 3), row(2.5, 3)}, false},
        {"negative_serial", {row(-1, 2), row(1, 2)}, false},
        {"nan_serial", {row(kNaN, 2), row(1, 2)}, false},
        {"infinite_serial", {row(kInf, 2), row(1, 2)}, false},
        {"serial_beyond_int", {row(1e10, 2), row(1, 2)}, false},
    };
}

class PrecomputedCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PrecomputedCheck, AcceptsOnlyRowsThatHoldEverySerial) {
    RowProblem p(GetParam().rows);
    svm_parameter param = default_parameter(C_SVC, PRECOMPUTED);
    const char *message = svm_check_parameter(&p.prob, &param);
    if (GetParam().accepted)
        EXPECT_EQ(message, nullptr) << message;
    else
        EXPECT_STREQ(message, kSerialMessage);

    // Other kernels read the same nodes as ordinary sparse vectors.
    param.kernel_type = LINEAR;
    EXPECT_EQ(svm_check_parameter(&p.prob, &param), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, PrecomputedCheck, ::testing::ValuesIn(check_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PrecomputedCheckOrder, RunsAfterTheOtherRules) {
    RowProblem p({row(1, 0)});
    svm_parameter param = default_parameter(C_SVC, PRECOMPUTED);
    param.cache_size = 0;
    EXPECT_STREQ(svm_check_parameter(&p.prob, &param), "cache_size <= 0");
}

// "0:serial" followed by dot(x, data[t]) at position t + 1.
std::vector<svm_node> linear_kernel_row(double serial, const svm_node *x,
                                        const std::vector<svm_node *> &data) {
    std::vector<svm_node> r{{0, serial}};
    for (size_t t = 0; t < data.size(); t++)
        r.push_back({static_cast<int>(t + 1), Kernel::dot(x, data[t])});
    r.push_back({-1, 0});
    return r;
}

// The linear kernel matrix of data, instance i with serial number i + 1.
Rows linear_kernel_rows(const std::vector<svm_node *> &data) {
    Rows rows;
    for (size_t i = 0; i < data.size(); i++)
        rows.push_back(linear_kernel_row(static_cast<double>(i + 1), data[i], data));
    return rows;
}

// The stored kernel values are the very doubles the linear kernel computes,
// so training, cross-validation and prediction must agree bit for bit.
TEST(PrecomputedTraining, MatchesTheLinearKernelExactly) {
    Dataset train = load_dataset("sonar.train");
    Dataset test = load_dataset("sonar.test");
    RowProblem pre(linear_kernel_rows(train.x));
    pre.y = train.y;
    pre.prob.y = pre.y.data();

    svm_parameter linear = default_parameter(C_SVC, LINEAR);
    svm_parameter precomputed = default_parameter(C_SVC, PRECOMPUTED);
    ASSERT_EQ(svm_check_parameter(&pre.prob, &precomputed), nullptr);
    InfoCapture quiet;
    svm_model *a = svm_train(&train.prob, &linear);
    svm_model *b = svm_train(&pre.prob, &precomputed);
    ASSERT_EQ(a->l, b->l);
    EXPECT_EQ(a->rho[0], b->rho[0]);
    for (int t = 0; t < a->l; t++) EXPECT_EQ(a->sv_coef[0][t], b->sv_coef[0][t]);
    for (int i = 0; i < test.prob.l; i++) {
        std::vector<svm_node> query = linear_kernel_row(0, test.x[i], train.x);
        double da, db;
        svm_predict_values(a, test.x[i], &da);
        svm_predict_values(b, query.data(), &db);
        EXPECT_EQ(da, db) << "test instance " << i;
    }
    svm_destroy_model(a);
    svm_destroy_model(b);

    std::vector<double> ta(train.y.size()), tb(train.y.size());
    srand(7);
    svm_cross_validation(&train.prob, &linear, 5, ta.data());
    srand(7);
    svm_cross_validation(&pre.prob, &precomputed, 5, tb.data());
    EXPECT_EQ(ta, tb);
}

// A row too short for a serial number reads that kernel value as 0, so an
// unchecked problem trains like the one that spells the 0 out. Both
// instances have serial numbers 1 and 2 and kernel matrix [[4, 0], [0, 4]].
TEST(PrecomputedTraining, ShortRowReadsZeroInsteadOfBeyondIt) {
    RowProblem spelled({{{0, 1}, {1, 4}, {2, 0}, {-1, 0}}, {{0, 2}, {1, 0}, {2, 4}, {-1, 0}}});
    RowProblem short_row({{{0, 1}, {1, 4}, {-1, 99}}, {{0, 2}, {1, 0}, {2, 4}, {-1, 0}}});
    svm_parameter param = default_parameter(C_SVC, PRECOMPUTED);
    ASSERT_EQ(svm_check_parameter(&spelled.prob, &param), nullptr);
    ASSERT_STREQ(svm_check_parameter(&short_row.prob, &param), kSerialMessage);
    InfoCapture quiet;
    svm_model *a = svm_train(&spelled.prob, &param);
    svm_model *b = svm_train(&short_row.prob, &param);
    ASSERT_EQ(a->l, b->l);
    EXPECT_EQ(a->rho[0], b->rho[0]);
    for (int t = 0; t < a->l; t++) EXPECT_EQ(a->sv_coef[0][t], b->sv_coef[0][t]);
    svm_destroy_model(a);
    svm_destroy_model(b);
}

// A query row of four positions, its terminator carrying a value that must
// never be read, and support vectors whose serial numbers mostly do not name
// one of those positions.
struct ServedQuery {
    std::vector<svm_node> query{{0, 0}, {1, 0.25}, {2, 0.5}, {3, 0.75}, {-1, 99}};
    Rows svs{{{0, 2}, {-1, 0}},        {{0, 3}, {-1, 0}},    {{0, 4}, {-1, 0}},
             {{0, -3}, {-1, 0}},       {{0, kNaN}, {-1, 0}}, {{0, kInf}, {-1, 0}},
             {{0, 1e300}, {-1, 0}},    {{0, 3e9}, {-1, 0}},  {{-1, 2}}};
    // Only serials 2 and 3 lie in the row; every other kernel value is 0.
    std::vector<double> kernel{0.5, 0.75, 0, 0, 0, 0, 0, 0, 0};
};

TEST(PrecomputedPrediction, SerialOutsideTheQueryRowGivesZero) {
    ServedQuery s;
    svm_parameter param = default_parameter(C_SVC, PRECOMPUTED);
    for (size_t t = 0; t < s.svs.size(); t++)
        EXPECT_EQ(Kernel::k_function(s.query.data(), s.svs[t].data(), param), s.kernel[t])
            << "support vector " << t;
}

// A model over the served support vectors, with coefficient 2^t for
// support vector t, rho 1 and labels 1, -1 when it classifies.
struct PrecomputedModel {
    ServedQuery s;
    std::vector<svm_node *> sv;
    std::vector<double> coef;
    double rho = 1;
    int label[2] = {1, -1};
    int nSV[2];
    double *coef_rows[1];
    svm_model model{};

    explicit PrecomputedModel(int svm_type) {
        for (size_t t = 0; t < s.svs.size(); t++) {
            sv.push_back(s.svs[t].data());
            coef.push_back(std::ldexp(1.0, static_cast<int>(t)));
        }
        nSV[0] = 4;
        nSV[1] = static_cast<int>(sv.size()) - 4;
        coef_rows[0] = coef.data();
        model.param = default_parameter(svm_type, PRECOMPUTED);
        model.nr_class = 2;
        model.l = static_cast<int>(sv.size());
        model.SV = sv.data();
        model.sv_coef = coef_rows;
        model.rho = &rho;
        if (svm_type == C_SVC) {
            model.label = label;
            model.nSV = nSV;
        }
    }
};

class PrecomputedModelPrediction : public ::testing::TestWithParam<int> {};

TEST_P(PrecomputedModelPrediction, CountsOnlySerialsInsideTheRow) {
    PrecomputedModel m(GetParam());
    double value;
    svm_predict_values(&m.model, m.s.query.data(), &value);
    // By hand: 2^0 * 0.5 + 2^1 * 0.75 - rho = 0.5 + 1.5 - 1.
    EXPECT_EQ(value, 1.0);
}

INSTANTIATE_TEST_SUITE_P(OneFunctionAndPairwise, PrecomputedModelPrediction,
                         ::testing::Values(EPSILON_SVR, C_SVC));

}  // namespace

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A model file may carry serial numbers that no int holds. They read as
// kernel value 0, are written saturated, and so predict the same after a
// save and a load.
TEST(PrecomputedModelFile, SerialsBeyondIntSaturateAndPredictTheSame) {
    std::string dir = testing::TempDir();
    std::string original = dir + "svmkit_precomputed_serials.model";
    std::string resaved = dir + "svmkit_precomputed_serials_resaved.model";
    std::ofstream(original) << "svm_type epsilon_svr\nkernel_type precomputed\nnr_class 2\n"
                               "total_sv 4\nrho 0.5\nSV\n1 0:2 \n2 0:3.7e51 \n4 0:nan \n"
                               "8 0:-1e300 \n";
    svm_model *model = svm_load_model(original.c_str());
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(svm_save_model(resaved.c_str(), model), 0);
    std::string text = read_file(resaved);
    EXPECT_NE(text.find("2 0:2147483647 \n4 0:2147483647 \n8 0:-2147483648 \n"), std::string::npos)
        << text;
    svm_model *again = svm_load_model(resaved.c_str());
    ASSERT_NE(again, nullptr);

    ServedQuery s;
    double before, after;
    svm_predict_values(model, s.query.data(), &before);
    svm_predict_values(again, s.query.data(), &after);
    // By hand: only serial 2 lies in the row: 1 * 0.5 - 0.5.
    EXPECT_EQ(before, 0.0);
    EXPECT_EQ(after, before);
    svm_destroy_model(model);
    svm_destroy_model(again);
    remove(original.c_str());
    remove(resaved.c_str());
}

}  // namespace
