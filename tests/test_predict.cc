// Prediction: pairwise decision values read from the coefficient rows, the
// sign convention, voting and its ties, one-class and regression answers,
// and the number of values written.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel.h"
#include "predict.h"
#include "test_util.h"

// Counts this thread's calls of malloc while `counting_allocations` is set.
// The library allocates with malloc, and operator new goes through it too.
// The sanitizers bring allocators of their own, so there the count stays
// unavailable.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SVMKIT_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SVMKIT_COUNTS_ALLOCATIONS 0
#endif
#endif
#if !defined(SVMKIT_COUNTS_ALLOCATIONS) && defined(__GLIBC__)
#define SVMKIT_COUNTS_ALLOCATIONS 1
#endif
#ifndef SVMKIT_COUNTS_ALLOCATIONS
#define SVMKIT_COUNTS_ALLOCATIONS 0
#endif

namespace {
thread_local bool counting_allocations = false;
thread_local long allocations = 0;
}  // namespace

#if SVMKIT_COUNTS_ALLOCATIONS
extern "C" void *__libc_malloc(size_t size);
extern "C" void *malloc(size_t size) {
    if (counting_allocations) ++allocations;
    return __libc_malloc(size);
}
#endif

using namespace svmkit_test;

namespace {

// A model assembled by hand with the linear kernel over one feature; the
// record points into the vectors, so the object must not be copied.
struct HandModel {
    std::vector<std::vector<svm_node>> nodes;
    std::vector<svm_node *> sv;
    std::vector<std::vector<double>> rows;
    std::vector<double *> row_ptrs;
    std::vector<double> rho;
    std::vector<int> label;
    std::vector<int> nSV;
    svm_model model{};

    HandModel(const HandModel &) = delete;
    HandModel(int svm_type, std::vector<double> sv_values, std::vector<std::vector<double>> rows_,
              std::vector<double> rho_, std::vector<int> label_, std::vector<int> nSV_)
        : rows(std::move(rows_)), rho(std::move(rho_)), label(std::move(label_)),
          nSV(std::move(nSV_)) {
        for (double v : sv_values) nodes.push_back({{1, v}, {-1, 0}});
        for (auto &n : nodes) sv.push_back(n.data());
        for (auto &r : rows) row_ptrs.push_back(r.data());
        model.param = default_parameter(svm_type, LINEAR);
        model.nr_class = label.empty() ? 2 : static_cast<int>(label.size());
        model.l = static_cast<int>(sv.size());
        model.SV = sv.data();
        model.sv_coef = row_ptrs.data();
        model.rho = rho.data();
        model.label = label.empty() ? nullptr : label.data();
        model.nSV = nSV.empty() ? nullptr : nSV.data();
    }
};

// A classifier without support vectors: decision value p is -rho[p].
std::vector<double> rho_for(const std::vector<double> &decision_values) {
    std::vector<double> rho;
    for (double v : decision_values) rho.push_back(-v);
    return rho;
}

const std::vector<svm_node> kQuery = {{1, 1}, {-1, 0}};

// ---------------------------------------------------------------------------

// Three classes, support vectors at x = 1 (class 0), 2 and 3 (class 1) and 4
// (class 2), coefficient rows {1, 2, 4, 8} and {16, 32, 64, 128}. At x = 1,
// by hand: pair (0,1) takes row 0 for both classes: 1*1 + 2*2 + 4*3 = 17;
// pair (0,2) takes row 1 for class 0 and row 0 for class 2: 16*1 + 8*4 = 48;
// pair (1,2) takes row 1 for both: 32*2 + 64*3 + 128*4 = 768.
TEST(PredictValues, PairsReadTheirRows) {
    HandModel m(C_SVC, {1, 2, 3, 4}, {{1, 2, 4, 8}, {16, 32, 64, 128}}, {0.5, 0.25, 0.125},
                {10, 20, 30}, {1, 2, 1});
    struct Case {
        double x;
        std::vector<double> decision_values;
        double label;
    };
    // The values scale with x; at x = -1 classes 2 gets two votes.
    const Case cases[] = {
        {1, {17 - 0.5, 48 - 0.25, 768 - 0.125}, 10},
        {2, {34 - 0.5, 96 - 0.25, 1536 - 0.125}, 10},
        {-1, {-17 - 0.5, -48 - 0.25, -768 - 0.125}, 30},
    };
    for (const Case &c : cases) {
        std::vector<svm_node> x = {{1, c.x}, {-1, 0}};
        std::vector<double> values(3);
        svm_predict_values(&m.model, x.data(), values.data());
        EXPECT_EQ(values, c.decision_values) << "x = " << c.x;
        EXPECT_EQ(svm_predict(&m.model, x.data()), c.label) << "x = " << c.x;
    }
}

// ---------------------------------------------------------------------------

struct VoteCase {
    const char *name;
    std::vector<int> labels;
    std::vector<double> decision_values;  // pair order (0,1), (0,2), ..., (k-2,k-1)
    double expected;
};

class Voting : public testing::TestWithParam<VoteCase> {};

const VoteCase kVotes[] = {
    {"two_positive_is_first", {5, 9}, {1}, 5},
    {"two_negative_is_second", {5, 9}, {-1}, 9},
    {"two_zero_is_second", {5, 9}, {0}, 9},
    {"two_tiny_positive_is_first", {5, 9}, {1e-300}, 5},
    {"two_nan_is_second", {5, 9}, {NAN}, 9},
    // (0,1) to 0, (0,2) to 2, (1,2) to 1: one vote each.
    {"three_tied_goes_to_first", {7, -3, 12}, {1, -1, 1}, 7},
    // (0,1) to 1, (0,2) to 2, (1,2) to 2.
    {"three_later_class_wins", {7, -3, 12}, {-1, -1, -1}, 12},
    // Zeros vote for the second class of each pair, as above.
    {"three_zeros_vote_second", {7, -3, 12}, {0, 0, 0}, 12},
    // (0,1) to 1, (0,2) to 2, (0,3) to 0, (1,2) to 1, (1,3) to 3, (2,3) to 2:
    // votes 1, 2, 2, 1.
    {"four_two_two_one_one", {7, -3, 12, 5}, {-1, -1, 1, 1, -1, 1}, -3},
    // (0,1) to 1, (0,2) to 0, (0,3) to 3, (1,2) to 2, (1,3) to 3, (2,3) to 3.
    {"four_last_wins", {7, -3, 12, 5}, {-1, 1, -1, -1, -1, -1}, 5},
    {"single_class", {42}, {}, 42},
};

INSTANTIATE_TEST_SUITE_P(Cases, Voting, testing::ValuesIn(kVotes),
                         [](const testing::TestParamInfo<VoteCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(Voting, PicksTheMostVotesEarliestOnTies) {
    const VoteCase &c = GetParam();
    int k = static_cast<int>(c.labels.size());
    HandModel m(C_SVC, {}, std::vector<std::vector<double>>(k > 1 ? k - 1 : 0), rho_for(c.decision_values),
                c.labels, std::vector<int>(k, 0));
    EXPECT_EQ(svm_predict(&m.model, kQuery.data()), c.expected);
    m.model.param.svm_type = NU_SVC;
    EXPECT_EQ(svm_predict(&m.model, kQuery.data()), c.expected);
}

// ---------------------------------------------------------------------------

struct SingleCase {
    const char *name;
    int svm_type;
    double decision_value;
    double expected;
};

class SingleFunction : public testing::TestWithParam<SingleCase> {};

const SingleCase kSingles[] = {
    {"one_class_positive", ONE_CLASS, 0.5, 1},
    {"one_class_tiny_positive", ONE_CLASS, 1e-300, 1},
    {"one_class_zero", ONE_CLASS, 0, -1},
    {"one_class_negative", ONE_CLASS, -0.5, -1},
    {"one_class_nan", ONE_CLASS, NAN, -1},
    {"epsilon_svr", EPSILON_SVR, -2.5, -2.5},
    {"nu_svr", NU_SVR, 7.25, 7.25},
};

INSTANTIATE_TEST_SUITE_P(Cases, SingleFunction, testing::ValuesIn(kSingles),
                         [](const testing::TestParamInfo<SingleCase> &info) {
                             return std::string(info.param.name);
                         });

// Without support vectors the decision value is -rho.
TEST_P(SingleFunction, AnswersFromTheDecisionValue) {
    const SingleCase &c = GetParam();
    HandModel m(c.svm_type, {}, {{}}, {-c.decision_value}, {}, {});
    double value = 0;
    svm_predict_values(&m.model, kQuery.data(), &value);
    if (std::isnan(c.decision_value))
        EXPECT_TRUE(std::isnan(value));
    else
        EXPECT_EQ(value, c.decision_value);
    EXPECT_EQ(svm_predict(&m.model, kQuery.data()), c.expected);
}

// Coefficients 2 and -3 at x = 1 and x = 2, rho 1, query x = 5, by hand:
// 2*5 - 3*10 - 1 = -21.
TEST(SingleFunction, RegressionReturnsTheKernelSum) {
    for (int svm_type : {EPSILON_SVR, NU_SVR}) {
        HandModel m(svm_type, {1, 2}, {{2, -3}}, {1}, {}, {});
        std::vector<svm_node> x = {{1, 5}, {-1, 0}};
        EXPECT_EQ(svm_predict(&m.model, x.data()), -21) << svm_type_table[svm_type];
    }
}

// The shared functions take the kernel values as given, whatever the query:
// with kernel values {1, 0, 0, 0} (as if only the first support vector
// met the query), by hand: pair (0,1) = 1*1 - 0.5, pair (0,2) = 16*1 - 0.25,
// pair (1,2) = 0 - 0.125; the votes go to classes 0, 0 and 2.
TEST(PredictFromKernelValues, UsesTheValuesGiven) {
    HandModel m(C_SVC, {1, 2, 3, 4}, {{1, 2, 4, 8}, {16, 32, 64, 128}}, {0.5, 0.25, 0.125},
                {10, 20, 30}, {1, 2, 1});
    ASSERT_EQ(svmkit::decision_value_count(&m.model), 3);
    const double kvalue[] = {1, 0, 0, 0};
    std::vector<double> values(3);
    ASSERT_TRUE(svmkit::decision_values_from_kernel(&m.model, kvalue, values.data()));
    EXPECT_EQ(values, std::vector<double>({1 - 0.5, 16 - 0.25, -0.125}));
    EXPECT_EQ(svmkit::answer_from_decision_values(&m.model, values.data()), 10);

    // Regression: coefficients 2 and -3, rho 1; kernel values 5 and 7 give
    // 2*5 - 3*7 - 1 = -12.
    HandModel r(EPSILON_SVR, {1, 2}, {{2, -3}}, {1}, {}, {});
    const double rvalue[] = {5, 7};
    double v = 0;
    ASSERT_TRUE(svmkit::decision_values_from_kernel(&r.model, rvalue, &v));
    EXPECT_EQ(v, -12);
    EXPECT_EQ(svmkit::answer_from_decision_values(&r.model, &v), -12);
}

// One-class and regression predictions allocate nothing (one thread, so
// that no pool is involved); a classifier needs room for its values.
TEST(PredictValues, SingleFunctionAllocatesNothing) {
    if (!SVMKIT_COUNTS_ALLOCATIONS) GTEST_SKIP() << "malloc is the sanitizer's here";
    svm_set_num_threads(1);
    // More support vectors than one chunk of kernel values on the stack.
    std::vector<double> sv_values(5000), coef(5000);
    for (int i = 0; i < 5000; i++) {
        sv_values[i] = 1 + i % 7;
        coef[i] = i % 2 ? 0.5 : -0.25;
    }
    for (int svm_type : {ONE_CLASS, EPSILON_SVR, NU_SVR}) {
        HandModel m(svm_type, sv_values, {coef}, {0.125}, {}, {});
        // By hand: per 14 support vectors (two rounds of 1..7) the terms sum
        // to x * (0.5 * 28 - 0.25 * 28) = 7x; 5000 = 357*14 + 2, and the last
        // two are -0.25*1 and +0.5*2, so the sum is (357*7 + 0.75) x.
        std::vector<svm_node> x = {{1, 2}, {-1, 0}};
        double expected = (357 * 7 + 0.75) * 2 - 0.125;
        double value = 0;
        allocations = 0;
        counting_allocations = true;
        svm_predict_values(&m.model, x.data(), &value);
        double answer = svm_predict(&m.model, x.data());
        counting_allocations = false;
        EXPECT_EQ(allocations, 0) << svm_type_table[svm_type];
        EXPECT_EQ(value, expected) << svm_type_table[svm_type];
        EXPECT_EQ(answer, svm_type == ONE_CLASS ? 1 : expected) << svm_type_table[svm_type];
    }
    // The counter does count: a classifier allocates its kernel values.
    HandModel c(C_SVC, {1, 2}, {{1, -1}}, {0}, {1, 2}, {1, 1});
    allocations = 0;
    counting_allocations = true;
    double label = svm_predict(&c.model, kQuery.data());
    counting_allocations = false;
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(label, 2);  // 1*1 - 1*2 = -1 votes for the second class
    svm_set_num_threads(0);
}

// A classifier claiming more classes than its pairs' values could occupy
// in memory (k(k-1)/2 doubles beyond the address range) is refused: NaN,
// and no decision value written, rather than an overflowed count. The
// records are never read, so they need not be that long.
TEST(PredictValues, RefusesPairCountsBeyondMemory) {
    for (int k : {INT_MAX, 2000000000, 1600000000}) {
        HandModel m(C_SVC, {}, {{}}, {0}, {1, 2}, {0, 0});
        m.model.nr_class = k;
        EXPECT_EQ(svmkit::decision_value_count(&m.model), -1) << k;
        double values[2] = {-7, -7};
        svm_predict_values(&m.model, kQuery.data(), values);
        EXPECT_EQ(values[0], -7) << k;
        EXPECT_TRUE(std::isnan(svm_predict(&m.model, kQuery.data()))) << k;
        svm_node *queries[2] = {const_cast<svm_node *>(kQuery.data()), const_cast<svm_node *>(kQuery.data())};
        double out[2] = {0, 0};
        svm_predict_batch(&m.model, queries, 2, out, nullptr, values);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << k;
        EXPECT_EQ(values[0], -7) << k;
        EXPECT_EQ(values[1], -7) << k;
    }
    // Just below the int overflow of k(k-1) the count is exact in 64 bits.
    HandModel m(C_SVC, {}, {{}}, {0}, {1, 2}, {0, 0});
    m.model.nr_class = 46342;
    EXPECT_EQ(svmkit::decision_value_count(&m.model), 46342LL * 46341 / 2);
}

// ---------------------------------------------------------------------------
// Exactly k(k-1)/2 values for a classifier and one otherwise; the entries
// after them keep their guard value.

TEST(PredictValues, WritesExactlyTheDecisionValues) {
    const double guard = 12345.5;
    for (int k = 1; k <= 5; k++) {
        int n = k * (k - 1) / 2;
        std::vector<double> expected;
        for (int p = 0; p < n; p++) expected.push_back(p + 1);
        HandModel m(C_SVC, {}, std::vector<std::vector<double>>(k - 1), rho_for(expected),
                    std::vector<int>(k, 0), std::vector<int>(k, 0));
        for (int c = 0; c < k; c++) m.label[c] = c;
        std::vector<double> values(n + 3, guard);
        svm_predict_values(&m.model, kQuery.data(), values.data());
        expected.resize(n + 3, guard);
        EXPECT_EQ(values, expected) << k << " classes";
    }
    for (int svm_type : {ONE_CLASS, EPSILON_SVR, NU_SVR}) {
        HandModel m(svm_type, {}, {{}}, {-4}, {}, {});
        std::vector<double> values(4, guard);
        svm_predict_values(&m.model, kQuery.data(), values.data());
        EXPECT_EQ(values, std::vector<double>({4, guard, guard, guard})) << svm_type_table[svm_type];
    }
}

// A classifier trained on no data: a model without classes.
svm_model *classifier_without_classes() {
    Dataset empty;
    empty.finish();
    svm_parameter param = default_parameter(C_SVC, RBF);
    InfoCapture quiet;
    return svm_train(&empty.prob, &param);
}

TEST(PredictValues, ClassifierWithoutClassesGivesNan) {
    svm_model *model = classifier_without_classes();
    ASSERT_EQ(model->nr_class, 0);
    double value = 99;
    svm_predict_values(model, kQuery.data(), &value);
    EXPECT_EQ(value, 99);
    EXPECT_TRUE(std::isnan(svm_predict(model, kQuery.data())));
    svm_destroy_model(model);
}

// ---------------------------------------------------------------------------
// Trained models.

svm_model *train_quietly(const svm_problem &prob, const svm_parameter &param) {
    InfoCapture quiet;
    return svm_train(&prob, &param);
}

// The two-class value is the weighted kernel sum minus rho; positive means
// label[0].
TEST(TrainedModel, TwoClassValueAndSign) {
    Dataset train_set = load_dataset("sonar.train");
    Dataset test_set = load_dataset("sonar.test");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 1.0 / train_set.max_index;
    svm_model *model = train_quietly(train_set.prob, param);
    ASSERT_EQ(model->nr_class, 2);
    int positives = 0;
    for (int n = 0; n < test_set.prob.l; n++) {
        double sum = 0;
        for (int t = 0; t < model->l; t++)
            sum += model->sv_coef[0][t] * svmkit::Kernel::k_function(test_set.prob.x[n], model->SV[t], param);
        double value = 0;
        svm_predict_values(model, test_set.prob.x[n], &value);
        EXPECT_NEAR(value, sum - model->rho[0], 1e-12 * (1 + fabs(sum)));
        EXPECT_EQ(svm_predict(model, test_set.prob.x[n]), model->label[value > 0 ? 0 : 1]);
        positives += value > 0;
    }
    EXPECT_GT(positives, 0);
    EXPECT_LT(positives, test_set.prob.l);
    svm_destroy_model(model);
}

// The label is the vote over the pairwise values: positive votes for the
// pair's first class, ties go to the earlier class.
TEST(TrainedModel, MultiClassLabelIsTheVote) {
    Dataset train_set = load_dataset("glass.train");
    Dataset test_set = load_dataset("glass.test");
    svm_parameter param = default_parameter(C_SVC, RBF);
    svm_model *model = train_quietly(train_set.prob, param);
    int k = model->nr_class;
    ASSERT_EQ(k, 6);
    std::vector<int> predicted_classes(k, 0);
    for (int n = 0; n < test_set.prob.l; n++) {
        std::vector<double> values(k * (k - 1) / 2);
        svm_predict_values(model, test_set.prob.x[n], values.data());
        std::vector<int> votes(k, 0);
        int p = 0;
        for (int i = 0; i < k; i++)
            for (int j = i + 1; j < k; j++) votes[values[p++] > 0 ? i : j]++;
        int winner = 0;
        for (int c = 1; c < k; c++)
            if (votes[c] > votes[winner]) winner = c;
        EXPECT_EQ(svm_predict(model, test_set.prob.x[n]), model->label[winner]) << "instance " << n;
        predicted_classes[winner]++;
    }
    EXPECT_GE(std::count_if(predicted_classes.begin(), predicted_classes.end(),
                            [](int n) { return n > 0; }),
              3);
    svm_destroy_model(model);
}

// ----- batch prediction -----

// Equal as answers: the same number, or both NaN (a classifier without
// classes answers NaN).
bool same_answer(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct BatchCase {
    const char *name;
    const char *train;
    const char *test;
    int svm_type;
    int kernel_type;
    bool probability;
    bool precomputed;  // train and predict on the linear kernel's rows
};

const BatchCase kBatchCases[] = {
    {"multiclass_probability", "glass.train", "glass.test", C_SVC, RBF, true, false},
    {"nu_classifier", "sonar.train", "sonar.test", NU_SVC, POLYNOMIAL, false, false},
    {"regression_probability", "bostonhousing.train", "bostonhousing.test", EPSILON_SVR,
     SIGMOID, true, false},
    {"one_class", "sonar.train", "sonar.test", ONE_CLASS, LINEAR, false, false},
    {"precomputed_multiclass", "glass.train", "glass.test", C_SVC, PRECOMPUTED, true, true},
};

// Rows of linear kernel values of `data` against `basis`, as a precomputed
// kernel takes them: 0:serial, then one value per basis vector.
Dataset linear_kernel_rows(const Dataset &data, const Dataset &basis) {
    Dataset rows;
    for (size_t i = 0; i < data.x.size(); i++) {
        std::vector<std::pair<int, double>> features{{0, static_cast<double>(i + 1)}};
        for (size_t j = 0; j < basis.x.size(); j++)
            features.emplace_back(static_cast<int>(j + 1), svmkit::Kernel::dot(data.x[i], basis.x[j]));
        rows.add(data.y[i], features);
    }
    rows.finish();
    return rows;
}

class BatchPrediction : public ::testing::TestWithParam<BatchCase> {};

// svm_predict_batch gives, for any number of instances and threads, the
// answers of the single-instance calls bit for bit: predictions,
// probabilities and decision values.
TEST_P(BatchPrediction, AnswersLikeSingleCalls) {
    const BatchCase &c = GetParam();
    Dataset train = load_dataset(c.train);
    Dataset test = load_dataset(c.test);
    if (c.precomputed) {
        test = linear_kernel_rows(test, train);
        train = linear_kernel_rows(train, train);
    }
    svm_parameter param = default_parameter(c.svm_type, c.kernel_type);
    param.gamma = 0.1;
    param.probability = c.probability;
    svm_model *model;
    {
        InfoCapture quiet;
        model = svm_train(&train.prob, &param);
    }
    const int k = svm_get_nr_class(model);
    const bool classifier = c.svm_type == C_SVC || c.svm_type == NU_SVC;
    const size_t nr_dec = classifier ? static_cast<size_t>(k * (k - 1) / 2) : 1;
    const int l = static_cast<int>(test.x.size());
    ASSERT_GT(l, 17);
    for (int threads : {1, 4})
        for (int n : {0, 1, 7, 9, 17, l}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", instances " + std::to_string(n));
            svm_set_num_threads(threads);
            std::vector<double> out(n + 1, -7), prob(k * (n + 1), -7), dec(nr_dec * (n + 1), -7);
            svm_predict_batch(model, test.x.data(), n, out.data(), nullptr, dec.data());
            std::vector<double> single_dec(nr_dec), single_prob(k);
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(same_answer(out[i], svm_predict(model, test.x[i]))) << i;
                svm_predict_values(model, test.x[i], single_dec.data());
                for (size_t d = 0; d < nr_dec; d++) ASSERT_EQ(dec[i * nr_dec + d], single_dec[d]) << i;
            }
            EXPECT_EQ(out[n], -7);  // nothing written past the instances
            EXPECT_EQ(dec[nr_dec * n], -7);
            svm_predict_batch(model, test.x.data(), n, out.data(), prob.data(), nullptr);
            for (int i = 0; i < n; i++) {
                std::fill(single_prob.begin(), single_prob.end(), -7);
                ASSERT_TRUE(same_answer(out[i], svm_predict_probability(model, test.x[i], single_prob.data())))
                    << i;
                for (int j = 0; j < k; j++) {
                    if (single_prob[j] != -7) {
                        ASSERT_EQ(prob[i * k + j], single_prob[j]) << i;
                    }
                }
            }
            EXPECT_EQ(out[n], -7);
        }
    svm_set_num_threads(0);
    svm_destroy_model(model);
}

INSTANTIATE_TEST_SUITE_P(Models, BatchPrediction, ::testing::ValuesIn(kBatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The batch computes its kernel values from a compact copy of the support
// vectors; queries the copy cannot take go through the merges. Both must
// answer as the single calls do, bit for bit. The training rows here are
// sparse with indices in the thousands (the palette copy; for RBF, no
// copy), a fifth of 100 features (for RBF, the expanded layout) or dense
// (the blocked copy, of 8-bit codes or of doubles); the
// queries mix rows like the training ones with rows the copy refuses
// (indices out of order, repeated, NaN, infinite) and rows it takes with
// care (an index beyond every support vector's, index 0, no nodes).
TEST(BatchPredictionQueries, CopiedAndMergedQueriesAnswerLikeSingleCalls) {
    std::mt19937 rng(4242);
    std::uniform_real_distribution<double> unit(-1, 1);
    struct Shape {
        const char *name;
        int max_index;
        int nodes;
        bool few_values;  // at most 256 distinct values: the palette form
    };
    const Shape shapes[] = {{"sparse_palette", 3000, 12, true},
                            {"sparse_many_values", 3000, 12, false},
                            {"sparse_fifth", 100, 20, false},
                            {"dense_palette", 20, 20, true},
                            {"dense_many_values", 20, 20, false}};
    auto row = [&](const Shape &shape) {
        std::vector<std::pair<int, double>> f;
        std::set<int> at;
        while (static_cast<int>(at.size()) < shape.nodes)
            at.insert(1 + static_cast<int>(rng() % static_cast<unsigned>(shape.max_index)));
        for (int i : at) {
            double v = shape.few_values ? std::round(unit(rng) * 8) / 8 : unit(rng);
            f.emplace_back(i, v);
        }
        return f;
    };
    for (const Shape &shape : shapes)
        for (int kernel : {LINEAR, POLYNOMIAL, RBF, SIGMOID}) {
            SCOPED_TRACE(std::string(shape.name) + " kernel " + std::to_string(kernel));
            Dataset train;
            for (int i = 0; i < 120; i++) train.add(i % 3, row(shape));
            train.finish();
            svm_parameter param = default_parameter(C_SVC, kernel);
            param.gamma = kernel == RBF ? 0.5 : 0.1;
            svm_model *model;
            {
                InfoCapture quiet;
                model = svm_train(&train.prob, &param);
            }
            ASSERT_GT(model->l, 8);
            const double nan = std::nan(""), inf = INFINITY;
            const std::vector<std::vector<svm_node>> odd = {
                {{5, 0.5}, {3, 0.25}, {-1, 0}},                   // out of order
                {{7, 0.5}, {7, 0.5}, {-1, 0}},                    // repeated
                {{2, nan}, {9, 1}, {-1, 0}},                      // NaN
                {{4, inf}, {-1, 0}},                              // infinite
                {{1, 0.5}, {shape.max_index + 40, 2}, {-1, 0}},   // beyond every support vector
                {{0, 0.75}, {2, -0.5}, {-1, 0}},                  // index 0
                {{-1, 0}},                                        // no nodes
            };
            Dataset test;
            for (int i = 0; i < 40; i++) test.add(0, row(shape));
            test.finish();
            std::vector<svm_node *> queries(test.x.begin(), test.x.end());
            for (size_t k = 0; k < odd.size(); k++)
                queries.insert(queries.begin() + static_cast<long>(3 + 5 * k), const_cast<svm_node *>(odd[k].data()));
            const int n = static_cast<int>(queries.size());
            const int pairs = 3;
            for (int threads : {1, 4}) {
                svm_set_num_threads(threads);
                std::vector<double> out(n), dec(pairs * n);
                svm_predict_batch(model, queries.data(), n, out.data(), nullptr, dec.data());
                std::vector<double> single(pairs);
                for (int i = 0; i < n; i++) {
                    svm_predict_values(model, queries[i], single.data());
                    ASSERT_TRUE(same_answer(out[i], svm_predict(model, queries[i]))) << i;
                    for (int d = 0; d < pairs; d++)
                        ASSERT_TRUE(same_answer(dec[i * pairs + d], single[d]))
                            << "threads " << threads << " query " << i << " value " << d;
                }
            }
            svm_set_num_threads(0);
            svm_destroy_model(model);
        }
}

// A classifier trained on nothing answers NaN for every instance and writes
// no decision value, as the single calls do.
TEST(BatchPredictionEmpty, ClassifierWithoutClasses) {
    svm_model *model = classifier_without_classes();
    Dataset queries = load_dataset("sonar.test");
    std::vector<double> out(3, 0), dec(1, -7);
    svm_predict_batch(model, queries.x.data(), 3, out.data(), nullptr, dec.data());
    for (double v : out) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(dec[0], -7);
    svm_destroy_model(model);
}

}  // namespace
