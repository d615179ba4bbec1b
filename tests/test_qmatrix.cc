// Tests of the Q matrices: the entries and diagonals of SVC_Q, ONE_CLASS_Q and
// SVR_Q against kernel values computed here, their swap_index semantics,
// the two-buffer rule of SVR_Q and the columns it remembers, the cache budget, and which entries are
// computed again (observed through precomputed rows owned by the test).
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "qmatrix.h"
#include "simd.h"
#include "test_util.h"
#include "threads.h"

using svmkit::cache_budget_bytes;
using svmkit::Cache;
using svmkit::ONE_CLASS_Q;
using svmkit::QMatrix;
using svmkit::SVC_Q;
using svmkit::SVR_Q;

namespace {

using svmkit_test::Dense;
using svmkit_test::dense_dot;
using svmkit_test::kernel_from_dot;
using svmkit_test::sparse;

struct KernelSpec {
    std::string name;
    int kernel_type;
    int degree;
    double gamma;
    double coef0;
};

// C-SVC parameters with the kernel of k.
svm_parameter parameter_of(const KernelSpec &k) {
    svm_parameter param = svmkit_test::default_parameter(C_SVC, k.kernel_type);
    param.degree = k.degree;
    param.gamma = k.gamma;
    param.coef0 = k.coef0;
    return param;
}

const KernelSpec kKernels[] = {
    {"linear", LINEAR, 3, 0.5, 0},
    {"poly", POLYNOMIAL, 3, 0.4, 0.7},
    {"rbf", RBF, 3, 0.3, 0},
    {"sigmoid", SIGMOID, 3, 0.2, -0.1},
    {"precomputed", PRECOMPUTED, 3, 0.5, 0},
};

// The Kernel routine's value, computed from dense vectors (RBF in its
// squared-norm form).
double kernel_value(const KernelSpec &k, const Dense &u, const Dense &v) {
    return kernel_from_dot(k.kernel_type, k.degree, k.gamma, k.coef0, dense_dot(u, v),
                           dense_dot(u, u), dense_dot(v, v));
}

// l training instances owned by the test, with their kernel values computed
// independently in double. For PRECOMPUTED the rows hold m(generation, s, t)
// and change_values() moves them to the next generation.
class Instances {
public:
    Instances(const KernelSpec &k, double cache_size) : spec_(k) {
        dense_ = {
            {0.3, -1.7, 0, 2.25, 0.1}, {1.1, 0, 0.7, -0.4}, {0, 0, 0, 0, 0, 3.3},
            {-2.5, 0.9, 1.3, 0, -0.6, 0.05}, {0.125, 0.2, 0, 0, 0, 0, 4.0}, {},
            {0.6, 0.6, -0.6},
        };
        serial_ = {5, 2, 7, 1, 3, 6, 4};
        int l = static_cast<int>(dense_.size());
        for (int i = 0; i < l; i++) {
            if (k.kernel_type == PRECOMPUTED) {
                std::vector<svm_node> row{{0, static_cast<double>(serial_[i])}};
                for (int t = 1; t <= l; t++) row.push_back({t, m(0, serial_[i], t)});
                row.push_back({-1, 0});
                rows_.push_back(row);
            } else {
                rows_.push_back(sparse(dense_[i]));
            }
        }
        for (auto &r : rows_) x_.push_back(r.data());
        targets_.assign(l, 0.0);
        prob_.l = l;
        prob_.y = targets_.data();
        prob_.x = x_.data();
        param_ = parameter_of(k);
        param_.cache_size = cache_size;
    }

    int l() const { return prob_.l; }
    const svm_problem &prob() const { return prob_; }
    const svm_parameter &param() const { return param_; }

    // Kernel value between instances a and b (instance order).
    double K(int a, int b) const { return K_at(generation_, a, b); }
    double K_at(int generation, int a, int b) const {
        if (spec_.kernel_type == PRECOMPUTED) return m(generation, serial_[a], serial_[b]);
        return kernel_value(spec_, dense_[a], dense_[b]);
    }

    // Rewrites every kernel value of the precomputed rows (serials stay).
    void change_values() {
        generation_++;
        for (int i = 0; i < l(); i++)
            for (int t = 1; t <= l(); t++) rows_[i][t].value = m(generation_, serial_[i], t);
    }

private:
    // Not symmetric and not representable as float.
    static double m(int generation, int s, int t) {
        return 0.1 * s - 0.03 * t + s * t / 7.0 + 100.0 * generation + 1.0 / 3.0;
    }

    KernelSpec spec_;
    std::vector<Dense> dense_;
    std::vector<int> serial_;
    std::vector<std::vector<svm_node>> rows_;
    std::vector<svm_node *> x_;
    std::vector<double> targets_;
    svm_problem prob_{};
    svm_parameter param_{};
    int generation_ = 0;
};

const signed char kLabels[] = {+1, -1, -1, +1, +1, -1, +1};

enum class Shape { SVC, ONE_CLASS, SVR };

const char *shape_name(Shape s) {
    switch (s) {
        case Shape::SVC: return "SVC_Q";
        case Shape::ONE_CLASS: return "ONE_CLASS_Q";
        case Shape::SVR: return "SVR_Q";
    }
    return "?";
}

std::unique_ptr<QMatrix> make_q(Shape shape, const Instances &in) {
    switch (shape) {
        case Shape::SVC: return std::make_unique<SVC_Q>(in.prob(), in.param(), kLabels);
        case Shape::ONE_CLASS: return std::make_unique<ONE_CLASS_Q>(in.prob(), in.param());
        case Shape::SVR: return std::make_unique<SVR_Q>(in.prob(), in.param());
    }
    return nullptr;
}

// The matrix expected at each position: the instance behind it and its sign,
// permuted by the swaps applied so far.
class ExpectedMatrix {
public:
    ExpectedMatrix(Shape shape, const Instances &in) : in_(in) {
        int l = in.l();
        int n = shape == Shape::SVR ? 2 * l : l;
        for (int p = 0; p < n; p++) {
            instance_.push_back(p % l);
            if (shape == Shape::SVC) sign_.push_back(kLabels[p]);
            else if (shape == Shape::SVR) sign_.push_back(p < l ? 1 : -1);
            else sign_.push_back(1);
        }
    }
    int positions() const { return static_cast<int>(instance_.size()); }
    void swap(int i, int j) {
        std::swap(instance_[i], instance_[j]);
        std::swap(sign_[i], sign_[j]);
    }
    float entry(int c, int t) const { return entry_at(in_.K(instance_[c], instance_[t]), c, t); }
    float entry_at(double k, int c, int t) const {
        return static_cast<float>((sign_[c] * sign_[t]) * k);
    }
    float diagonal(int p, int generation = 0) const {
        return static_cast<float>(in_.K_at(generation, instance_[p], instance_[p]));
    }
    int instance(int p) const { return instance_[p]; }

private:
    const Instances &in_;
    std::vector<int> instance_;
    std::vector<int> sign_;
};

void expect_column(const ExpectedMatrix &e, const float *q, int c, int len, const std::string &what) {
    for (int t = 0; t < len; t++)
        ASSERT_EQ(q[t], e.entry(c, t)) << what << ": column " << c << " row " << t;
}

void expect_diagonal(const ExpectedMatrix &e, const QMatrix &q, const std::string &what) {
    const float *qd = q.get_QD();
    for (int p = 0; p < e.positions(); p++) ASSERT_EQ(qd[p], e.diagonal(p)) << what << ": position " << p;
}

// ----- cache budget -----

TEST(CacheBudgetBytes, MegabytesTruncatedToBytes) {
    struct Case {
        double cache_size;
        long bytes;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1048576},
        {0.5, 524288},
        {100, 104857600},
        {1.5, 1572864},
        {1e-6, 1},                    // 1.048576 bytes
        {0.999999 / 1048576, 0},       // below one byte
        {2.9999 / 1048576, 2},
        {4096, 4294967296L},           // beyond 32 bits
        {1e30, LONG_MAX},              // does not fit: saturates
        {static_cast<double>(LONG_MAX), LONG_MAX},
    };
    for (const auto &c : cases) EXPECT_EQ(cache_budget_bytes(c.cache_size), c.bytes) << c.cache_size;
}

// ----- entries and diagonals before any swap -----

class QEntries : public ::testing::TestWithParam<KernelSpec> {};

TEST_P(QEntries, SvcSignRuleAndDiagonal) {
    Instances in(GetParam(), 100);
    std::vector<signed char> labels(kLabels, kLabels + in.l());
    SVC_Q q(in.prob(), in.param(), labels.data());
    // The labels are copied: the caller's array may change afterwards.
    std::fill(labels.begin(), labels.end(), 0);
    const int l = in.l();
    for (int c = 0; c < l; c++) {
        const float *col = q.get_Q(c, l);
        for (int t = 0; t < l; t++) {
            float k = static_cast<float>(in.K(c, t));
            float want = kLabels[c] == kLabels[t] ? k : -k;
            ASSERT_EQ(col[t], want) << c << "," << t;
            ASSERT_EQ(col[t], static_cast<float>((kLabels[c] * kLabels[t]) * in.K(c, t)));
        }
    }
    const float *qd = q.get_QD();
    for (int i = 0; i < l; i++) EXPECT_EQ(qd[i], static_cast<float>(in.K(i, i))) << i;
    EXPECT_EQ(q.get_QD(), qd);
}

TEST_P(QEntries, OneClassEntriesAndDiagonal) {
    Instances in(GetParam(), 100);
    ONE_CLASS_Q q(in.prob(), in.param());
    const int l = in.l();
    for (int len : {1, 3, l}) {
        for (int c = 0; c < l; c++) {
            const float *col = q.get_Q(c, len);
            for (int t = 0; t < len; t++)
                ASSERT_EQ(col[t], static_cast<float>(in.K(c, t))) << c << "," << t;
        }
    }
    const float *qd = q.get_QD();
    for (int i = 0; i < l; i++) EXPECT_EQ(qd[i], static_cast<float>(in.K(i, i))) << i;
}

TEST_P(QEntries, SvrDoubledMatrix) {
    Instances in(GetParam(), 100);
    SVR_Q q(in.prob(), in.param());
    const int l = in.l();
    const float *qd = q.get_QD();
    for (int k = 0; k < l; k++) {
        EXPECT_EQ(qd[k], static_cast<float>(in.K(k, k))) << k;
        EXPECT_EQ(qd[k + l], qd[k]) << k;
    }
    for (int k = 0; k < l; k++) {
        const float *col = q.get_Q(k, 2 * l);
        for (int t = 0; t < l; t++) {
            float kv = static_cast<float>(in.K(k, t));
            ASSERT_EQ(col[t], kv) << k << "," << t;
            ASSERT_EQ(col[t + l], -kv) << k << "," << t + l;
        }
        col = q.get_Q(k + l, 2 * l);
        for (int t = 0; t < l; t++) {
            float kv = static_cast<float>(in.K(k, t));
            ASSERT_EQ(col[t], -kv) << k + l << "," << t;
            ASSERT_EQ(col[t + l], kv) << k + l << "," << t + l;
        }
    }
    // Shorter prefixes hold the same entries.
    for (int len : {1, l - 1, l, l + 1}) {
        const float *col = q.get_Q(l + 2, len);
        for (int t = 0; t < len; t++) {
            float kv = static_cast<float>(in.K(2, t % l));
            ASSERT_EQ(col[t], t < l ? -kv : kv) << len << " row " << t;
        }
    }
}

TEST_P(QEntries, SvrAlternatesTwoBuffers) {
    Instances in(GetParam(), 100);
    SVR_Q q(in.prob(), in.param());
    const int l = in.l();
    const float *a = q.get_Q(1, 2 * l);
    const float *b = q.get_Q(l + 4, 2 * l);
    const float *c = q.get_Q(3, 2 * l);
    EXPECT_NE(a, b);
    EXPECT_EQ(c, a);
    EXPECT_EQ(q.get_Q(0, 1), b);
    // A column asked for again, at most as long as it was built and with no
    // swap since, is served from its buffer; the next other column goes to
    // the other buffer, so the pair stays valid together.
    EXPECT_EQ(q.get_Q(0, 1), b);
    EXPECT_EQ(q.get_Q(3, l), a);
    EXPECT_EQ(q.get_Q(0, 1), b);
    EXPECT_EQ(q.get_Q(2, 1), a);
    // Longer than it was built: built again, in the other buffer.
    EXPECT_EQ(q.get_Q(0, 2), b);
    EXPECT_EQ(q.get_Q(0, 2 * l), a);
    // After a swap nothing is remembered (the second swap undoes the first).
    q.swap_index(5, 6);
    q.swap_index(5, 6);
    EXPECT_EQ(q.get_Q(0, 2 * l), b);
    // The results of two consecutive calls are valid together, also for the
    // same instance under both signs.
    ExpectedMatrix e(Shape::SVR, in);
    const std::pair<int, int> pairs[] = {{0, 1}, {2, 2 + l}, {2 * l - 1, 0}, {5, 5}};
    for (auto [p1, p2] : pairs) {
        const float *q1 = q.get_Q(p1, 2 * l);
        const float *q2 = q.get_Q(p2, 2 * l);
        expect_column(e, q1, p1, 2 * l, "first of pair");
        expect_column(e, q2, p2, 2 * l, "second of pair");
    }
}

// Two consecutive columns stay valid together, even with the smallest cache.
TEST_P(QEntries, TwoConsecutiveColumnsValidTogether) {
    for (double cache_size : {0.0, 100.0}) {
        Instances in(GetParam(), cache_size);
        for (Shape shape : {Shape::SVC, Shape::ONE_CLASS, Shape::SVR}) {
            auto q = make_q(shape, in);
            ExpectedMatrix e(shape, in);
            int n = e.positions();
            for (int c1 = 0; c1 < n; c1++) {
                int c2 = (c1 * 3 + 1) % n;
                if (c2 == c1) continue;
                const float *q1 = q->get_Q(c1, n);
                const float *q2 = q->get_Q(c2, n);
                std::string what = std::string(shape_name(shape)) + " cache " + std::to_string(cache_size);
                expect_column(e, q1, c1, n, what);
                expect_column(e, q2, c2, n, what);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, QEntries, ::testing::ValuesIn(kKernels),
                         [](const auto &info) { return info.param.name; });

// ----- swap_index -----

struct SwapCase {
    Shape shape;
    KernelSpec kernel;
    double cache_size;
    std::string cache_name;
};

std::vector<SwapCase> swap_cases() {
    // Room for about three full columns of l = 7 after the headers.
    const long header_floats = static_cast<long>(sizeof(Cache::head_t) / sizeof(float));
    const double three_columns = static_cast<double>((7 * header_floats + 3 * 7) * 4) / 1048576.0;
    std::vector<SwapCase> cases;
    for (Shape shape : {Shape::SVC, Shape::ONE_CLASS, Shape::SVR})
        for (const auto &k : kKernels)
            for (auto [size, name] : {std::pair<double, const char *>{100.0, "large"},
                                      {three_columns, "three"},
                                      {0.0, "minimal"}})
                cases.push_back({shape, k, size, name});
    return cases;
}

class QSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(QSwap, SingleSwapExchangesDiagonalRowsAndColumns) {
    const SwapCase &sc = GetParam();
    Instances in(sc.kernel, sc.cache_size);
    auto q = make_q(sc.shape, in);
    ExpectedMatrix e(sc.shape, in);
    const int n = e.positions();
    const int i = 1, j = n - 2;
    // Columns before the swap, with a few of them cached at various lengths.
    std::vector<std::vector<float>> before(n);
    for (int c = 0; c < n; c++) {
        const float *col = q->get_Q(c, n);
        before[c].assign(col, col + n);
    }
    q->get_Q(0, 1);
    q->get_Q(3, j);
    q->get_Q(i, j + 1);
    std::vector<float> qd_before(q->get_QD(), q->get_QD() + n);
    q->swap_index(i, j);
    const float *qd = q->get_QD();
    for (int p = 0; p < n; p++) {
        int old = p == i ? j : p == j ? i : p;
        EXPECT_EQ(qd[p], qd_before[old]) << p;
    }
    for (int c = 0; c < n; c++) {
        int oc = c == i ? j : c == j ? i : c;
        const float *col = q->get_Q(c, n);
        for (int t = 0; t < n; t++) {
            int ot = t == i ? j : t == j ? i : t;
            ASSERT_EQ(col[t], before[oc][ot]) << "column " << c << " row " << t;
        }
    }
}

TEST_P(QSwap, SelfSwapChangesNothing) {
    const SwapCase &sc = GetParam();
    Instances in(sc.kernel, sc.cache_size);
    auto q = make_q(sc.shape, in);
    ExpectedMatrix e(sc.shape, in);
    const int n = e.positions();
    q->get_Q(2, n);
    q->get_Q(4, 3);
    for (int p = 0; p < n; p++) q->swap_index(p, p);
    expect_diagonal(e, *q, "after self swaps");
    for (int c = 0; c < n; c++) expect_column(e, q->get_Q(c, n), c, n, "after self swaps");
}

// Random swaps and requests, as the solver's shrinking makes them, checked
// against the permuted matrix after every step.
TEST_P(QSwap, RandomSwapsAndRequests) {
    const SwapCase &sc = GetParam();
    Instances in(sc.kernel, sc.cache_size);
    auto q = make_q(sc.shape, in);
    ExpectedMatrix e(sc.shape, in);
    const int n = e.positions();
    std::mt19937 rng(20240601u + static_cast<unsigned>(sc.shape) * 97u +
                     static_cast<unsigned>(sc.kernel.kernel_type) * 13u);
    std::uniform_int_distribution<int> pos(0, n - 1), len(1, n), op(0, 11);
    int last = -1, last_len = 0;
    for (int step = 0; step < 1500; step++) {
        std::string what = "step " + std::to_string(step);
        int o = op(rng);
        if (o >= 10 && last >= 0) {
            // The last column again, no longer than before or longer: what
            // a matrix remembers must follow the swaps made since.
            int k = o == 10 ? 1 + last_len / 2 : std::min(n, last_len + 1);
            expect_column(e, q->get_Q(last, k), last, k, what + " (again)");
        } else if (o < 3) {
            int i = pos(rng), j = pos(rng);
            q->swap_index(i, j);
            e.swap(i, j);
            expect_diagonal(e, *q, what);
        } else if (o < 5) {
            int c1 = pos(rng), c2 = pos(rng), k = len(rng);
            if (c1 == c2) continue;
            const float *q1 = q->get_Q(c1, k);
            const float *q2 = q->get_Q(c2, k);
            expect_column(e, q1, c1, k, what + " (first of two)");
            expect_column(e, q2, c2, k, what + " (second of two)");
        } else {
            int c = pos(rng), k = len(rng);
            expect_column(e, q->get_Q(c, k), c, k, what);
            last = c, last_len = k;
        }
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(All, QSwap, ::testing::ValuesIn(swap_cases()), [](const auto &info) {
    return std::string(shape_name(info.param.shape)) + "_" + info.param.kernel.name + "_" +
           info.param.cache_name;
});

// ----- what is computed again: precomputed rows changed behind the matrix -----

const KernelSpec kPrecomputed{"precomputed", PRECOMPUTED, 3, 0.5, 0};

class QRecompute : public ::testing::TestWithParam<Shape> {};

// SVC_Q and ONE_CLASS_Q: a repeated request computes nothing; a longer one
// computes only the new rows; the diagonal is never recomputed.
TEST_P(QRecompute, RepeatedAndLongerRequests) {
    Shape shape = GetParam();
    Instances in(kPrecomputed, 100);
    auto q = make_q(shape, in);
    ExpectedMatrix e(shape, in);
    const int l = in.l();
    const int c = 4;
    const float *col = q->get_Q(c, 3);
    expect_column(e, col, c, 3, "first request");
    in.change_values();
    col = q->get_Q(c, 3);  // repeated: all old
    for (int t = 0; t < 3; t++) EXPECT_EQ(col[t], e.entry_at(in.K_at(0, c, t), c, t)) << t;
    col = q->get_Q(c, 2);  // shorter: all old
    for (int t = 0; t < 2; t++) EXPECT_EQ(col[t], e.entry_at(in.K_at(0, c, t), c, t)) << t;
    col = q->get_Q(c, 5);  // longer: rows 3 and 4 new
    for (int t = 0; t < 5; t++)
        EXPECT_EQ(col[t], e.entry_at(in.K_at(t < 3 ? 0 : 1, c, t), c, t)) << t;
    in.change_values();
    col = q->get_Q(c, l);  // rows 5 and 6 from the third generation
    for (int t = 0; t < l; t++)
        EXPECT_EQ(col[t], e.entry_at(in.K_at(t < 3 ? 0 : t < 5 ? 1 : 2, c, t), c, t)) << t;
    // Another column is computed now, from the current values.
    col = q->get_Q(1, l);
    for (int t = 0; t < l; t++) EXPECT_EQ(col[t], e.entry_at(in.K_at(2, 1, t), 1, t)) << t;
    // The diagonal was computed at construction.
    const float *qd = q->get_QD();
    for (int p = 0; p < l; p++) EXPECT_EQ(qd[p], e.diagonal(p, 0)) << p;
}

// A swap keeps cached columns that cover both rows: they are served, with
// rows exchanged, without computing anything.
TEST_P(QRecompute, SwapKeepsFullColumnsCached) {
    Shape shape = GetParam();
    Instances in(kPrecomputed, 100);
    auto q = make_q(shape, in);
    ExpectedMatrix e(shape, in);
    const int l = in.l();
    for (int c = 0; c < l; c++) q->get_Q(c, l);
    in.change_values();
    q->swap_index(1, 5);
    e.swap(1, 5);
    for (int c = 0; c < l; c++) {
        const float *col = q->get_Q(c, l);
        for (int t = 0; t < l; t++)
            ASSERT_EQ(col[t], e.entry_at(in.K_at(0, e.instance(c), e.instance(t)), c, t))
                << c << "," << t;
    }
}

// A swap evicts a column that holds row i but not row j; one that holds
// neither is kept.
TEST_P(QRecompute, SwapEvictsColumnsCoveringOnlyTheSmallerRow) {
    Shape shape = GetParam();
    Instances in(kPrecomputed, 100);
    auto q = make_q(shape, in);
    ExpectedMatrix e(shape, in);
    q->get_Q(0, 3);  // covers row 2, not row 5: evicted by swap(2, 5)
    q->get_Q(6, 2);  // covers neither: kept
    in.change_values();
    q->swap_index(2, 5);
    e.swap(2, 5);
    const float *col = q->get_Q(0, 3);
    for (int t = 0; t < 3; t++)
        EXPECT_EQ(col[t], e.entry_at(in.K_at(1, e.instance(0), e.instance(t)), 0, t)) << t;
    col = q->get_Q(6, 2);
    for (int t = 0; t < 2; t++)
        EXPECT_EQ(col[t], e.entry_at(in.K_at(0, e.instance(6), e.instance(t)), 6, t)) << t;
}

// The cache holds cache_size megabytes less the headers, but never fewer
// than two full columns; the least recently used column goes first.
TEST_P(QRecompute, CacheBudgetDecidesWhatStays) {
    Shape shape = GetParam();
    const int l = 7;
    const long header_floats = static_cast<long>(sizeof(Cache::head_t) / sizeof(float));
    struct Budget {
        double cache_size;
        int columns;
    };
    const Budget budgets[] = {
        {0.0, 2},
        {static_cast<double>((l * header_floats + 2 * l) * 4 - 4) / 1048576.0, 2},
        {static_cast<double>((l * header_floats + 3 * l) * 4) / 1048576.0, 3},
        {static_cast<double>((l * header_floats + 4 * l) * 4 + 3) / 1048576.0, 4},
        {100.0, l},
    };
    for (const Budget &b : budgets) {
        SCOPED_TRACE("cache_size " + std::to_string(b.cache_size));
        Instances in(kPrecomputed, b.cache_size);
        auto q = make_q(shape, in);
        ExpectedMatrix e(shape, in);
        for (int c = 0; c < l; c++) q->get_Q(c, l);
        in.change_values();
        // The last b.columns requested are cached; the others are computed again.
        for (int c = l - 1; c >= 0; c--) {
            const float *col = q->get_Q(c, l);
            int generation = c >= l - b.columns ? 0 : 1;
            for (int t = 0; t < l; t++)
                ASSERT_EQ(col[t], e.entry_at(in.K_at(generation, c, t), c, t))
                    << "column " << c << " row " << t;
        }
    }
}

// get_Q_once asks the cache what it holds of the column: `from` entries
// or more, and the column is extended there (only the new rows computed,
// and then kept, as get_Q does); fewer, and only [from, to) is computed,
// into the caller's buffer, leaving the cache as it was.
TEST_P(QRecompute, OnceComputesOnlyWhatTheCacheLacks) {
    Shape shape = GetParam();
    Instances in(kPrecomputed, 100);
    auto q = make_q(shape, in);
    ExpectedMatrix e(shape, in);
    const int l = in.l();
    const int from = 3;
    std::vector<float> out(static_cast<size_t>(l));
    // Rows [lo, hi) of column c from the generation row t's entry had then.
    auto expect = [&](const float *col, int c, int lo, int hi, const std::function<int(int)> &generation,
                      const char *what) {
        for (int t = lo; t < hi; t++)
            ASSERT_EQ(col[t], e.entry_at(in.K_at(generation(t), e.instance(c), e.instance(t)), c, t))
                << what << ": column " << c << " row " << t;
    };
    q->get_Q(1, 5);     // holds more than `from` rows
    q->get_Q(3, from);  // holds just those
    q->get_Q(2, 2);     // holds fewer
    in.change_values();
    const float *col = q->get_Q_once(1, from, l, out.data());
    EXPECT_NE(col, out.data());
    expect(col, 1, from, l, [](int t) { return t < 5 ? 0 : 1; }, "extended");
    col = q->get_Q_once(3, from, l, out.data());
    EXPECT_NE(col, out.data());
    expect(col, 3, from, l, [](int) { return 1; }, "extended from its end");
    for (int c : {2, 4}) {
        col = q->get_Q_once(c, from, l, out.data());
        EXPECT_EQ(col, out.data());
        expect(col, c, from, l, [](int) { return 1; }, "apart");
    }
    in.change_values();
    expect(q->get_Q(1, l), 1, 0, l, [](int t) { return t < 5 ? 0 : 1; }, "kept whole");
    expect(q->get_Q(3, l), 3, 0, l, [](int t) { return t < from ? 0 : 1; }, "kept whole from its end");
    expect(q->get_Q(2, l), 2, 0, l, [](int t) { return t < 2 ? 0 : 2; }, "prefix left alone");
    expect(q->get_Q(4, l), 4, 0, l, [](int) { return 2; }, "nothing kept");
    // A swap that drops a column (it holds row 2 but not row 5) leaves it
    // nothing: the rows asked for are computed apart.
    q->get_Q(0, from);
    q->swap_index(2, 5);
    e.swap(2, 5);
    in.change_values();
    col = q->get_Q_once(0, 2, l, out.data());
    EXPECT_EQ(col, out.data());
    expect(col, 0, 2, l, [](int) { return 3; }, "dropped by a swap");
}

// keeps() weighs columns against the cache's whole budget, not what is
// free at the moment.
TEST_P(QRecompute, KeepsWhatTheBudgetHolds) {
    Shape shape = GetParam();
    const int l = 7;
    const long header_floats = static_cast<long>(sizeof(Cache::head_t) / sizeof(float));
    // Room for exactly 4 columns of 7 beside the headers.
    Instances in(kPrecomputed, static_cast<double>((l * header_floats + 4 * l) * 4) / 1048576.0);
    auto q = make_q(shape, in);
    for (int c = 0; c < l; c++) q->get_Q(c, l);
    EXPECT_TRUE(q->keeps(4, l));
    EXPECT_TRUE(q->keeps(7, 4));
    EXPECT_FALSE(q->keeps(5, l));
    EXPECT_FALSE(q->keeps(4, l + 1));
}

INSTANTIATE_TEST_SUITE_P(SvcAndOneClass, QRecompute,
                         ::testing::Values(Shape::SVC, Shape::ONE_CLASS),
                         [](const auto &info) { return std::string(shape_name(info.param)); });

// SVR_Q caches whole columns of the plain kernel matrix, by instance.
TEST(SvrRecompute, WholeInstanceColumnCachedOnFirstRequest) {
    Instances in(kPrecomputed, 100);
    SVR_Q q(in.prob(), in.param());
    ExpectedMatrix e(Shape::SVR, in);
    const int l = in.l(), n = 2 * l;
    q.get_Q(3, 1);  // computes all l entries of instance 3
    in.change_values();
    const float *col = q.get_Q(3, n);
    for (int t = 0; t < n; t++) ASSERT_EQ(col[t], e.entry_at(in.K_at(0, 3, t % l), 3, t)) << t;
    // The other sign of the same instance uses the same cached column.
    col = q.get_Q(3 + l, n);
    for (int t = 0; t < n; t++)
        ASSERT_EQ(col[t], e.entry_at(in.K_at(0, 3, t % l), 3 + l, t)) << t;
    // An instance not yet cached is computed from the current values.
    col = q.get_Q(l + 5, n);
    for (int t = 0; t < n; t++)
        ASSERT_EQ(col[t], e.entry_at(in.K_at(1, 5, t % l), l + 5, t)) << t;
    const float *qd = q.get_QD();
    for (int p = 0; p < n; p++) EXPECT_EQ(qd[p], e.diagonal(p, 0)) << p;
}

TEST(SvrRecompute, SwapLeavesCachedColumnsInPlace) {
    Instances in(kPrecomputed, 100);
    SVR_Q q(in.prob(), in.param());
    ExpectedMatrix e(Shape::SVR, in);
    const int l = in.l(), n = 2 * l;
    q.get_Q(2, n);
    q.get_Q(l + 6, n);  // instance 6
    in.change_values();
    const std::pair<int, int> swaps[] = {{2, 9}, {0, l + 6}, {4, 4}, {13, 1}, {2, 3}};
    for (auto [i, j] : swaps) {
        q.swap_index(i, j);
        e.swap(i, j);
    }
    for (int p = 0; p < n; p++) {
        int r = e.instance(p);
        int generation = (r == 2 || r == 6) ? 0 : 1;
        const float *col = q.get_Q(p, n);
        for (int t = 0; t < n; t++)
            ASSERT_EQ(col[t], e.entry_at(in.K_at(generation, r, e.instance(t)), p, t))
                << "position " << p << " row " << t;
    }
}

TEST(SvrRecompute, CacheHoldsTwoInstancesWithZeroBudget) {
    Instances in(kPrecomputed, 0);
    SVR_Q q(in.prob(), in.param());
    ExpectedMatrix e(Shape::SVR, in);
    const int l = in.l(), n = 2 * l;
    q.get_Q(0, n);
    q.get_Q(l + 1, n);
    q.get_Q(2, n);  // evicts instance 0
    in.change_values();
    // Instance 2 and 1 are cached (old values); 0 evicts 2, the least
    // recently used (new values); 1 is still cached; 2 is computed again.
    const int order[] = {l + 2, 1, 0, l + 1, 2};
    const int want[] = {0, 0, 1, 0, 1};
    for (int k = 0; k < 5; k++) {
        int p = order[k];
        const float *col = q.get_Q(p, n);
        for (int t = 0; t < n; t++)
            ASSERT_EQ(col[t], e.entry_at(in.K_at(want[k], e.instance(p), t % l), p, t))
                << "request " << k << " row " << t;
    }
}

// The signed columns of SVR_Q carry every float through the sign product
// bit for bit, at every instruction level the processor has: signed zeros,
// infinities, NaNs with their sign and payload, subnormals. Thirteen
// instances give 26 positions: whole vectors and a tail.
TEST(SvrSpecialValues, SignedColumnsKeepTheBitsAtEveryLevel) {
    const int l = 13;
    const double special[] = {0.0, -0.0, INFINITY, -INFINITY, std::nan("0x5"), -std::nan("0x77"),
                              1e-45, -3e-40, 1.5, -2.25, 3.4e38, 7e38, 1e-300};
    std::vector<std::vector<svm_node>> rows(l);
    std::vector<svm_node *> x(l);
    std::vector<double> y(l, 0.0);
    auto value = [&](int r, int t) { return special[(r * 5 + t * 3) % 13]; };
    for (int r = 0; r < l; r++) {
        rows[r].push_back({0, static_cast<double>(r + 1)});
        for (int t = 0; t < l; t++) rows[r].push_back({t + 1, value(r, t)});
        rows[r].push_back({-1, 0});
        x[r] = rows[r].data();
    }
    svm_problem prob{l, y.data(), x.data()};
    svm_parameter param{};
    param.svm_type = EPSILON_SVR;
    param.kernel_type = PRECOMPUTED;
    param.cache_size = 1;
    auto bits = [](float f) {
        uint32_t b;
        memcpy(&b, &f, sizeof b);
        return b;
    };
    svmkit::SimdLevel best = svmkit::simd_cpu_level();
    for (svmkit::SimdLevel level : {svmkit::SimdLevel::generic, svmkit::SimdLevel::sse2,
                                    svmkit::SimdLevel::avx2, svmkit::SimdLevel::avx512}) {
        if (!svmkit::set_simd_level(level)) continue;
        SVR_Q q(prob, param);
        for (int c = 0; c < 2 * l; c++) {
            const float *col = q.get_Q(c, 2 * l);
            int sc = c < l ? 1 : -1;
            for (int t = 0; t < 2 * l; t++) {
                int st = t < l ? 1 : -1;
                float want = static_cast<float>(sc * st) * static_cast<float>(value(c % l, t % l));
                ASSERT_EQ(bits(col[t]), bits(want))
                    << svmkit::simd_level_name(level) << " column " << c << " row " << t;
            }
        }
    }
    svmkit::set_simd_level(best);
}

// ----- long columns: the column fill shared among threads -----

// Sets the library's thread count for the life of the object.
class ThreadSetting {
public:
    explicit ThreadSetting(int n) { svm_set_num_threads(n); }
    ~ThreadSetting() { svm_set_num_threads(0); }
};

// The rows' density, distinct values and largest feature index pick the way
// columns compute their dot products: dense rows a blocked copy (8-bit codes
// or doubles), sparse ones with small indices a compact copy, an index above
// 65535 the dense row against the nodes themselves, an index beyond any
// dense copy the plain merge. The compact copy packs each node into a word
// with a palette code when the rows hold at most 65536 distinct values
// (signed zeros among them count apart), and keeps the values as they are
// otherwise. All must give the same floats.
enum class Values { Continuous, Few, PaletteLimit };

struct LongCase {
    std::string name;
    KernelSpec kernel;
    int last_index;  // index of the last slot; 0: its own position
    Values values;
    int threads;
    bool dense;  // most slots hold nodes (else a few)
};

std::vector<LongCase> long_cases() {
    std::vector<LongCase> cases;
    struct Layout {
        int last_index;
        Values values;
        const char *name;
        bool dense;
    };
    const Layout layouts[] = {{0, Values::Continuous, "", false},
                              {0, Values::Few, "_few_values", false},
                              {0, Values::PaletteLimit, "_65536_values", false},
                              {70000, Values::Continuous, "_wide_index", false},
                              {5000000, Values::Continuous, "_huge_index", false},
                              {0, Values::Continuous, "_dense", true},
                              {0, Values::Few, "_dense_few_values", true}};
    for (int k = 0; k < 4; k++)  // every kernel but PRECOMPUTED
        for (const Layout &layout : layouts)
            for (int threads : {1, 4})
                cases.push_back({kKernels[k].name + layout.name + "_" + std::to_string(threads) +
                                     "_threads",
                                 kKernels[k], layout.last_index, layout.values, threads, layout.dense});
    return cases;
}

// A matrix's positions as a test follows them: each one's instance and
// sign (an SVC position's label; an SVR matrix's second l positions the
// instances negated), exchanged as the matrix exchanges them. check(c,
// len) expects the first len floats of column c to be the signs times K
// of the positions' instances, K an independent reference.
template <class Reference>
class TrackedColumns {
public:
    TrackedColumns(const QMatrix &q, Shape shape, int l, const std::vector<signed char> &labels, Reference K)
        : q_(q), K_(K) {
        const int n = shape == Shape::SVR ? 2 * l : l;
        instance.resize(n);
        sign.resize(n);
        for (int p = 0; p < n; p++) {
            instance[p] = p % l;
            sign[p] = shape == Shape::SVC ? labels[p] : shape == Shape::SVR && p >= l ? -1 : 1;
        }
    }
    int size() const { return static_cast<int>(instance.size()); }
    void check(int c, int len) const {
        const float *col = q_.get_Q(c, len);
        for (int t = 0; t < len; t++) {
            float want = static_cast<float>((sign[c] * sign[t]) * K_(instance[c], instance[t]));
            ASSERT_EQ(col[t], want) << "column " << c << " row " << t << " of " << len;
        }
    }
    void swap(int i, int j) {
        q_.swap_index(i, j);
        std::swap(instance[i], instance[j]);
        std::swap(sign[i], sign[j]);
    }

    std::vector<int> instance, sign;

private:
    const QMatrix &q_;
    Reference K_;
};

class QLongColumns : public ::testing::TestWithParam<LongCase> {};

// Columns of some thousand rows, filled in parts and after swaps, hold the
// same floats as the kernel computed one entry at a time.
TEST_P(QLongColumns, MatchIndependentValues) {
    const LongCase &lc = GetParam();
    ThreadSetting threads(lc.threads);
    // Long enough that a column fill is worth several threads.
    const int l = 16001, slots = 40;
    std::mt19937 rng(777);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    std::uniform_int_distribution<int> slot(0, slots - 1);
    // Few: 199 values and both zeros, stored as nodes; PaletteLimit: exactly
    // 65536 values, each used.
    std::vector<double> few;
    for (int v = 0; v < 199; v++) few.push_back((v - 99.5) / 64.0);
    few.push_back(0.0);
    few.push_back(-0.0);
    long long drawn = 0;
    auto next_value = [&] {
        ++drawn;
        if (lc.values == Values::Few) return few[static_cast<size_t>(drawn % few.size())];
        if (lc.values == Values::PaletteLimit) return 1.0 + static_cast<double>(drawn % 65536) / 65536.0;
        return value(rng);
    };
    std::vector<Dense> dense(l, Dense(slots, 0.0));
    std::vector<std::vector<bool>> stored(l, std::vector<bool>(slots, false));
    for (int i = 0; i < l; i++) {
        int nonzeros = lc.dense ? 25 + i % 16 : i % 25;  // includes empty vectors
        for (int k = 0; k < nonzeros; k++) {
            int s = slot(rng);
            if (stored[i][s]) continue;
            dense[i][s] = next_value();
            stored[i][s] = true;
        }
    }
    // Slot k is feature k + 1, except that the last slot may have a large index.
    auto index_of = [&](int k) { return lc.last_index != 0 && k == slots - 1 ? lc.last_index : k + 1; };
    std::vector<std::vector<svm_node>> rows(l);
    std::vector<svm_node *> x(l);
    for (int i = 0; i < l; i++) {
        for (int k = 0; k < slots; k++)
            if (stored[i][k]) rows[i].push_back({index_of(k), dense[i][k]});
        rows[i].push_back({-1, 0});
        x[i] = rows[i].data();
    }
    // The size of the row store's copies shows which form the kernel chose:
    // with a quarter of the cells (blocks of SIMD_BLOCK_ROWS rows, every feature) holding
    // nodes, blocked 8-bit codes when the palette with +0 has at most 256
    // values; with a third of them, blocked doubles; else, for indices up to
    // 65535, palette words (16-bit codes) or 16-bit indices and doubles, and
    // beyond that the rows themselves; the last three with the dense query.
    std::set<uint64_t> distinct;
    long nodes = 0;
    for (int i = 0; i < l; i++)
        for (const svm_node *p = x[i]; p->index != -1; ++p, ++nodes) {
            uint64_t bits;
            memcpy(&bits, &p->value, sizeof bits);
            distinct.insert(bits);
        }
    const long features = (lc.last_index != 0 ? lc.last_index : slots) + 1;
    const long cells = (l + svmkit::SIMD_BLOCK_ROWS - 1) / svmkit::SIMD_BLOCK_ROWS * svmkit::SIMD_BLOCK_ROWS * features;
    const long with_zero = static_cast<long>(distinct.size() + (distinct.count(0) ? 0 : 1));
    long compact_bytes = 0;
    if (lc.last_index > (1 << 22))
        compact_bytes = 0;
    else if (4 * nodes >= cells && with_zero <= 256)
        compact_bytes = cells + with_zero * 8;
    else if (3 * nodes >= cells)
        compact_bytes = cells * 8;
    else if (features <= 65536)
        compact_bytes = (distinct.size() <= 65536 ? nodes * 4 + static_cast<long>(distinct.size()) * 8
                                                  : nodes * 10) + features * 8;
    else
        compact_bytes = features * 8;
    if (lc.values == Values::Few) {
        ASSERT_EQ(distinct.size(), 201u);
    } else if (lc.values == Values::PaletteLimit) {
        ASSERT_EQ(distinct.size(), 65536u);
    }
    std::vector<double> targets(l, 0);
    svm_problem prob{l, targets.data(), x.data()};
    svm_parameter param = parameter_of(lc.kernel);
    std::vector<double> norm(l);
    for (int i = 0; i < l; i++) norm[i] = dense_dot(dense[i], dense[i]);
    // kernel_value with the squared norms computed once.
    auto K = [&](int a, int b) {
        const KernelSpec &k = lc.kernel;
        return kernel_from_dot(k.kernel_type, k.degree, k.gamma, k.coef0,
                               dense_dot(dense[a], dense[b]), norm[a], norm[b]);
    };
    for (int a : {0, 1, 12, 24, 500})
        for (int b : {0, 3, 24, 9999})
            ASSERT_EQ(K(a, b), kernel_value(lc.kernel, dense[a], dense[b]));
    std::vector<signed char> labels(l);
    for (int i = 0; i < l; i++) labels[i] = (i * 7) % 3 == 0 ? 1 : -1;

    for (Shape shape : {Shape::SVC, Shape::ONE_CLASS, Shape::SVR}) {
        SCOPED_TRACE(shape_name(shape));
        std::unique_ptr<QMatrix> q;
        if (shape == Shape::SVC) q = std::make_unique<SVC_Q>(prob, param, labels.data());
        else if (shape == Shape::ONE_CLASS) q = std::make_unique<ONE_CLASS_Q>(prob, param);
        else q = std::make_unique<SVR_Q>(prob, param);
        EXPECT_EQ(dynamic_cast<const svmkit::Kernel &>(*q).compact_bytes(), compact_bytes);
        TrackedColumns columns(*q, shape, l, labels, K);
        const int n = columns.size();
        columns.check(5, 1);
        columns.check(5, 6111);  // grows from row 1
        columns.check(5, n);     // grows from row 6111
        columns.check(n - 1, n);
        columns.check(600, 333);
        const std::pair<int, int> swaps[] = {{0, l - 1}, {17, 9000}, {3, n - 3}, {10000, 2}};
        for (auto [i, j] : swaps) columns.swap(i, j);
        columns.check(0, n);
        columns.check(9000, 11111);
        columns.check(2, n);
        columns.check(5, n);
        const float *qd = q->get_QD();
        for (int p = 0; p < n; p++)
            ASSERT_EQ(qd[p], static_cast<float>(K(columns.instance[p], columns.instance[p]))) << p;
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, QLongColumns, ::testing::ValuesIn(long_cases()),
                         [](const auto &info) { return info.param.name; });

// ----- columns through the postings -----

// The products of equal indices in ascending order of index, added to +0:
// the sparse merge, by binary search instead of the library's walk.
double reference_sparse_dot(const std::vector<svm_node> &a, const std::vector<svm_node> &b) {
    double sum = 0;
    for (const svm_node &n : b) {
        if (n.index == -1) break;
        auto it = std::lower_bound(a.begin(), a.end() - 1, n.index,
                                   [](const svm_node &m, int i) { return m.index < i; });
        if (it != a.end() - 1 && it->index == n.index) sum += it->value * n.value;
    }
    return sum;
}

struct PostingCase {
    std::string name;
    KernelSpec kernel;
    int threads;
    bool wide_index;  // one feature far beyond the others: the rows layout
};

std::vector<PostingCase> posting_cases() {
    std::vector<PostingCase> cases;
    for (int k = 0; k < 4; k++)
        for (bool wide : {false, true})
            for (int threads : {1, 4})
                cases.push_back({kKernels[k].name + (wide ? "_wide_index_" : "_") + std::to_string(threads) +
                                     "_threads",
                                 kKernels[k], threads, wide});
    return cases;
}

class QPostingColumns : public ::testing::TestWithParam<PostingCase> {};

// Sparse rows of a few of 4000 features (words in documents; one feature
// in a third of the rows), whose columns take their dot products through
// the postings: filled in parts and after swaps, they hold the floats of
// the kernel computed from independent merges.
TEST_P(QPostingColumns, MatchIndependentValues) {
    const PostingCase &pc = GetParam();
    ThreadSetting threads(pc.threads);
    const int l = 5000, features = 4000, wide = 70000;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> value(-2, 2);
    std::uniform_int_distribution<int> feature(2, features);
    std::vector<std::vector<svm_node>> rows(l);
    long nodes = 0;
    std::set<uint64_t> distinct;
    std::set<int> held;  // the features some row holds
    for (int i = 0; i < l; i++) {
        std::set<int> picked;
        if (i % 3 == 0) picked.insert(1);
        while (static_cast<int>(picked.size()) < 3 + i % 13) picked.insert(feature(rng));
        if (pc.wide_index && i % 7 == 0) picked.insert(wide);
        for (int f : picked) {
            double v = i % 11 == 5 && f == *picked.begin() ? -0.0 : value(rng);
            rows[i].push_back({f, v});
            held.insert(f);
            uint64_t b;
            memcpy(&b, &v, sizeof b);
            distinct.insert(b);
        }
        nodes += static_cast<long>(rows[i].size());
        rows[i].push_back({-1, 0});
    }
    std::vector<svm_node *> x(l);
    for (int i = 0; i < l; i++) x[i] = rows[i].data();
    // The layout's bytes (palette words and their palette, or for the wide
    // index the rows themselves; either with the dense query) and the
    // postings': 12 bytes a node, 12 a feature some row holds, 20 a row.
    const long last = pc.wide_index ? wide : features;
    long layout_bytes = (pc.wide_index ? 0 : nodes * 4 + static_cast<long>(distinct.size()) * 8) + (last + 1) * 8;
    long posting_bytes = nodes * 12 + static_cast<long>(held.size()) * 12 + l * 20L;
    ASSERT_LE(distinct.size(), 65536u);

    std::vector<double> targets(l, 0);
    svm_problem prob{l, targets.data(), x.data()};
    svm_parameter param = parameter_of(pc.kernel);
    auto K = [&](int a, int b) {
        const KernelSpec &k = pc.kernel;
        return kernel_from_dot(k.kernel_type, k.degree, k.gamma, k.coef0, reference_sparse_dot(rows[a], rows[b]),
                               reference_sparse_dot(rows[a], rows[a]), reference_sparse_dot(rows[b], rows[b]));
    };
    std::vector<signed char> labels(l);
    for (int i = 0; i < l; i++) labels[i] = i % 4 == 1 ? 1 : -1;
    for (Shape shape : {Shape::SVC, Shape::SVR}) {
        SCOPED_TRACE(shape_name(shape));
        std::unique_ptr<QMatrix> q;
        if (shape == Shape::SVC) q = std::make_unique<SVC_Q>(prob, param, labels.data());
        else q = std::make_unique<SVR_Q>(prob, param);
        EXPECT_EQ(dynamic_cast<const svmkit::Kernel &>(*q).compact_bytes(), layout_bytes + posting_bytes);
        TrackedColumns columns(*q, shape, l, labels, K);
        const int n = columns.size();
        // Short requests take the rows' nodes, long ones the postings; a
        // column grows from one to the other.
        columns.check(3, 20);
        columns.check(3, n);
        columns.check(7, 2000);
        columns.check(7, n);
        columns.check(n - 1, n);
        const std::pair<int, int> swaps[] = {{0, l - 1}, {17, 3000}, {3, n - 3}, {4000, 2}};
        for (auto [i, j] : swaps) columns.swap(i, j);
        columns.check(0, n);
        columns.check(3000, 4111);
        columns.check(2, n);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, QPostingColumns, ::testing::ValuesIn(posting_cases()),
                         [](const auto &info) { return info.param.name; });

// l instances of three features and a target, each uniform in [-2, 2),
// and the epsilon-SVR parameters (RBF, gamma 0.7) the SVR_Q tests use.
struct ThreeFeatures {
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    std::vector<double> y;
    svm_problem prob;
    svm_parameter param = svmkit_test::default_parameter(EPSILON_SVR, RBF);
    ThreeFeatures(int l, std::mt19937 &rng) : rows(l), x(l), y(l) {
        param.gamma = 0.7;
        std::uniform_real_distribution<double> u(-2, 2);
        for (int i = 0; i < l; i++) {
            for (int f = 1; f <= 3; f++) rows[i].push_back({f, u(rng)});
            rows[i].push_back({-1, 0});
            x[i] = rows[i].data();
            y[i] = u(rng);
        }
        prob = {l, y.data(), x.data()};
    }
    ThreeFeatures(const ThreeFeatures &) = delete;
    ThreeFeatures &operator=(const ThreeFeatures &) = delete;
};

// With a team, SVR_Q copies its long columns in pieces on the team's
// threads: the columns are those it copies alone, to the bit, through swaps
// and requests of every length.
TEST(SvrTeam, ColumnsCopiedOnATeamAreTheSameBits) {
    const int l = 1500;
    std::mt19937 rng(77);
    ThreeFeatures data(l, rng);
    SVR_Q alone(data.prob, data.param), shared(data.prob, data.param);
    svm_set_num_threads(8);
    svmkit::with_team(8, [&](svmkit::Team &team) {
        shared.use_team(&team);
        for (int k = 0; k < 200000 && team.members() < 3; k++) std::this_thread::yield();
        ASSERT_GE(team.members(), 2);
        std::uniform_int_distribution<int> pos(0, 2 * l - 1), len(1, 2 * l);
        for (int step = 0; step < 300; step++) {
            if (step % 3 == 0) {
                int i = pos(rng), j = pos(rng);
                alone.swap_index(i, j);
                shared.swap_index(i, j);
            }
            int c = pos(rng), n = step % 5 == 0 ? 2 * l : len(rng);
            const float *a = alone.get_Q(c, n);
            const float *b = shared.get_Q(c, n);
            ASSERT_EQ(std::memcmp(a, b, n * sizeof(float)), 0) << "step " << step << ", column " << c << ", length " << n;
        }
        shared.use_team(nullptr);
    });
    svm_set_num_threads(0);
}

// get_Q_later leaves SVR_Q's copy to the caller: entry(t) is get_Q's entry
// t to the bit before anything is written, the pieces written in any order
// give get_Q's column, and a column asked for again is served from its
// buffer with nothing left to write. An SVC matrix has nothing to leave.
TEST(SvrLater, PiecesWrittenByTheCallerAreGetQsColumn) {
    const int l = 700;
    std::mt19937 rng(78);
    ThreeFeatures data(l, rng);
    SVR_Q whole(data.prob, data.param), later(data.prob, data.param);
    std::uniform_int_distribution<int> pos(0, 2 * l - 1), len(1, 2 * l);
    for (int step = 0; step < 200; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step % 3 == 0) {
            int i = pos(rng), j = pos(rng);
            whole.swap_index(i, j);
            later.swap_index(i, j);
        }
        int c = pos(rng), n = len(rng);
        const float *want = whole.get_Q(c, n);
        svmkit::LaterColumn pending;
        const float *got = later.get_Q_later(c, n, pending);
        if (pending.pending()) {
            ASSERT_EQ(pending.out, got);
            for (int t = 0; t < n; t++) {
                float e = pending.entry(t);
                ASSERT_EQ(std::memcmp(&e, want + t, sizeof e), 0) << "entry " << t;
            }
            // Pieces of random sizes, written last to first.
            std::vector<int> cut{0, n};
            for (int k = 0; k < 4; k++) cut.push_back(std::uniform_int_distribution<int>(0, n)(rng));
            std::sort(cut.begin(), cut.end());
            for (size_t k = cut.size() - 1; k > 0; k--) pending.write(cut[k - 1], cut[k]);
        }
        ASSERT_EQ(std::memcmp(got, want, n * sizeof(float)), 0);
        svmkit::LaterColumn again;
        EXPECT_EQ(later.get_Q_later(c, n, again), got);
        EXPECT_FALSE(again.pending());
    }
    svm_parameter svc_param = svmkit_test::default_parameter(C_SVC, RBF);
    std::vector<signed char> labels(l, 1);
    SVC_Q svc(data.prob, svc_param, labels.data());
    svmkit::LaterColumn none;
    none.out = reinterpret_cast<float *>(&none);  // overwritten
    const float *column = svc.get_Q_later(5, l, none);
    EXPECT_FALSE(none.pending());
    EXPECT_EQ(column, svc.get_Q(5, l));
}

// ----- kernel entries within a class, shared by class pairs -----

TEST(ClassBlocks, EachRowIsTakenOnceAndKeptApart) {
    const std::vector<int> count = {3, 0, 5, 1};
    svmkit::ClassBlocks blocks(count);
    EXPECT_EQ(svmkit::ClassBlocks::bytes(count), (9 + 25 + 1) * 4.0 + 9);
    for (int c = 0; c < 4; c++)
        for (int s = 0; s < count[c]; s++) {
            EXPECT_EQ(blocks.row(c, s), nullptr);
            float *row = blocks.take(c, s);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(blocks.take(c, s), nullptr) << "taken twice";
            EXPECT_EQ(blocks.row(c, s), nullptr) << "kept before it is published";
            for (int t = 0; t < count[c]; t++) row[t] = static_cast<float>(100 * c + 10 * s + t);
            blocks.publish(c, s);
            EXPECT_EQ(blocks.row(c, s), row);
        }
    // Every row still holds what was written into it: no two overlap.
    for (int c = 0; c < 4; c++)
        for (int s = 0; s < count[c]; s++)
            for (int t = 0; t < count[c]; t++)
                EXPECT_EQ(blocks.row(c, s)[t], static_cast<float>(100 * c + 10 * s + t)) << c << s << t;
}

TEST(ClassBlocks, ThreadsRacingForRowsTakeEachOnce) {
    const int n = 300, threads = 8;
    svmkit::ClassBlocks blocks({n});
    std::vector<std::vector<int>> taken(threads);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; k++)
        pool.emplace_back([&, k] {
            for (int s = 0; s < n; s++)
                if (float *row = blocks.take(0, s)) {
                    row[0] = static_cast<float>(k);
                    blocks.publish(0, s);
                    taken[k].push_back(s);
                }
        });
    for (std::thread &t : pool) t.join();
    std::vector<int> times(n, 0);
    for (int k = 0; k < threads; k++)
        for (int s : taken[k]) {
            times[s]++;
            EXPECT_EQ(blocks.row(0, s)[0], static_cast<float>(k));
        }
    for (int s = 0; s < n; s++) EXPECT_EQ(times[s], 1) << "row " << s;
}

// Three classes and the three pairs of them, solved one after another
// over one set of blocks, each beside a matrix that shares nothing: the
// columns agree to the bit through random requests and swaps, the later
// pairs reading rows the earlier ones kept. With `cross` the pairs keep
// their entries between classes too, beside a column cache of two
// columns, so that most columns are put together again from the stores.
struct SharedCase {
    KernelSpec kernel;
    bool swaps;
    bool cross = false;
};

class SharedColumns : public ::testing::TestWithParam<SharedCase> {};

struct ThreeClasses {
    std::vector<std::vector<svm_node>> rows[3];
    explicit ThreeClasses(const std::vector<int> &count, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        for (int c = 0; c < 3; c++)
            for (int s = 0; s < count[c]; s++) {
                Dense d(6);
                for (double &v : d) v = u(rng) > 0.3 ? 0 : u(rng) + c;
                rows[c].push_back(sparse(d));
            }
    }
    // Class a's rows, then class b's.
    std::vector<svm_node *> pair(int a, int b) {
        std::vector<svm_node *> x;
        for (int c : {a, b})
            for (auto &r : rows[c]) x.push_back(r.data());
        return x;
    }
};

TEST_P(SharedColumns, AreTheUnsharedColumns) {
    const SharedCase &sc = GetParam();
    const std::vector<int> count = {23, 17, 30};
    ThreeClasses data(count, 7);
    svmkit::ClassBlocks blocks(count);
    std::mt19937 rng(11);
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto &p : pairs) {
        SCOPED_TRACE("pair " + std::to_string(p[0]) + "," + std::to_string(p[1]));
        std::vector<svm_node *> x = data.pair(p[0], p[1]);
        int l = static_cast<int>(x.size());
        std::vector<double> targets(l, 0.0);
        std::vector<signed char> y(l);
        for (int t = 0; t < l; t++) y[t] = t < count[p[0]] ? +1 : -1;
        svm_problem prob{l, targets.data(), x.data()};
        svm_parameter param = parameter_of(sc.kernel);
        svmkit::ClassShare share{&blocks, p[0], p[1], sc.cross};
        SVC_Q plain(prob, param, y.data());
        if (sc.cross) param.cache_size = 0.001;
        SVC_Q shared(prob, param, y.data(), &share);
        std::uniform_int_distribution<int> pos(0, l - 1), len(1, l), op(0, 9);
        std::vector<float> buffer(static_cast<size_t>(l));
        for (int step = 0; step < 400; step++) {
            if (sc.swaps && op(rng) < 2) {
                int i = pos(rng), j = pos(rng);
                shared.swap_index(i, j);
                plain.swap_index(i, j);
                continue;
            }
            int c = pos(rng), k = len(rng);
            if (op(rng) < 3) {
                // Rows [f, k) for a caller that reads them once, from either
                // matrix, against the other's column.
                int f = std::uniform_int_distribution<int>(0, k - 1)(rng);
                bool from_shared = op(rng) < 5;
                const SVC_Q &once = from_shared ? shared : plain, &whole = from_shared ? plain : shared;
                const float *a = once.get_Q_once(c, f, k, buffer.data());
                const float *b = whole.get_Q(c, k);
                ASSERT_EQ(memcmp(a + f, b + f, sizeof(float) * static_cast<size_t>(k - f)), 0)
                    << "step " << step << ": column " << c << ", rows " << f << " to " << k
                    << (from_shared ? " of the shared matrix" : " of the plain matrix");
                continue;
            }
            const float *a = shared.get_Q(c, k), *b = plain.get_Q(c, k);
            ASSERT_EQ(memcmp(a, b, sizeof(float) * static_cast<size_t>(k)), 0)
                << "step " << step << ": column " << c << ", length " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SharedColumns,
                         ::testing::Values(SharedCase{kKernels[0], true}, SharedCase{kKernels[1], true},
                                           SharedCase{kKernels[2], true}, SharedCase{kKernels[3], true},
                                           SharedCase{kKernels[2], false},
                                           SharedCase{kKernels[0], true, true},
                                           SharedCase{kKernels[2], true, true},
                                           SharedCase{kKernels[3], true, true},
                                           SharedCase{kKernels[2], false, true}),
                         [](const auto &info) {
                             return info.param.kernel.name + (info.param.swaps ? "_swaps" : "") +
                                    (info.param.cross ? "_cross" : "");
                         });

// Whole columns, pair (0, 1) and then pair (0, 2): the first computes
// every entry, (n0 + n1)^2; the second finds class 0's rows kept and
// computes (n0 + n2)^2 - n0^2. Without cross stores that takes a cache
// that holds the whole matrix and columns asked for once each; with them,
// a cache of two columns does, with every column asked for three times in
// a shuffled order and positions exchanged between the rounds (the
// two-column cache alone would compute most columns three times).
TEST(ClassShare, LaterPairsComputeOnlyWhatNoPairKept) {
    const std::vector<int> count = {40, 25, 31};
    ThreeClasses data(count, 3);
    const int pairs[2][2] = {{0, 1}, {0, 2}};
    const long long want[2] = {(40 + 25) * (40 + 25), (40 + 31) * (40 + 31) - 40 * 40};
    for (bool cross : {false, true}) {
        SCOPED_TRACE(cross ? "cross stores" : "whole matrix cached");
        svmkit::ClassBlocks blocks(count);
        std::mt19937 rng(5);
        for (int k = 0; k < 2; k++) {
            std::vector<svm_node *> x = data.pair(pairs[k][0], pairs[k][1]);
            int l = static_cast<int>(x.size());
            std::vector<double> targets(l, 0.0);
            std::vector<signed char> y(l);
            for (int t = 0; t < l; t++) y[t] = t < count[pairs[k][0]] ? +1 : -1;
            svm_problem prob{l, targets.data(), x.data()};
            svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
            param.gamma = 0.5;
            if (cross) param.cache_size = 0.001;
            svmkit::ClassShare share{&blocks, pairs[k][0], pairs[k][1], cross};
            long long before = svmkit::kernel_evaluations();
            {
                SVC_Q q(prob, param, y.data(), &share);
                std::vector<int> order(l);
                for (int c = 0; c < l; c++) order[c] = c;
                for (int round = 0; round < (cross ? 3 : 1); round++) {
                    if (round > 0) {
                        std::shuffle(order.begin(), order.end(), rng);
                        for (int s = 0; s < 10; s++) q.swap_index(order[s], order[l - 1 - s]);
                    }
                    for (int c : order) q.get_Q(c, l);
                }
            }
            EXPECT_EQ(svmkit::kernel_evaluations() - before, want[k]) << "pair " << k;
        }
    }
}

}  // namespace
