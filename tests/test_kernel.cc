// Tests of the kernel routines, Kernel::dot, Kernel::k_function,
// int_power and Kernel::swap_index, each checked against a value computed
// independently here from dense vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernel.h"
#include "test_util.h"

using svmkit::int_power;
using svmkit::Kernel;

namespace {

using svmkit_test::Dense;
using svmkit_test::dense_dot;
using svmkit_test::kernel_from_dot;
using svmkit_test::sparse;
using svmkit_test::squaring_power;

double dense_at(const Dense &d, size_t k) { return k < d.size() ? d[k] : 0.0; }

double dense_sqdist(const Dense &a, const Dense &b) {
    double sum = 0;
    size_t n = std::max(a.size(), b.size());
    for (size_t k = 0; k < n; k++) {
        double d = dense_at(a, k) - dense_at(b, k);
        sum += d * d;
    }
    return sum;
}

double naive_power(double base, int times) {
    double result = 1.0;
    for (int k = 0; k < times; k++) result *= base;
    return result;
}

svm_parameter kernel_parameter(int kernel_type, int degree, double gamma, double coef0) {
    svm_parameter p = svmkit_test::default_parameter(C_SVC, kernel_type);
    p.degree = degree;
    p.gamma = gamma;
    p.coef0 = coef0;
    return p;
}

// Reaches the routine selected in the Kernel base.
class KernelProbe : public Kernel {
public:
    KernelProbe(int l, svm_node *const *x, const svm_parameter &param) : Kernel(l, x, param) {}
    double eval(int i, int j) const { return (this->*kernel_fn)(i, j); }
    const float *get_Q(int, int) const override { return nullptr; }
    const float *get_QD() const override { return nullptr; }
};

// A set of training vectors owned by the test.
struct Vectors {
    std::vector<Dense> dense;
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;

    explicit Vectors(std::vector<Dense> d) : dense(std::move(d)) {
        for (auto &v : dense) rows.push_back(sparse(v));
        for (auto &r : rows) x.push_back(r.data());
    }
    int l() const { return static_cast<int>(x.size()); }
};

std::vector<Dense> sample_vectors() {
    return {
        {0.3, -1.7, 0, 2.25, 0.1},
        {1.1, 0, 0.7, -0.4},
        {0, 0, 0, 0, 0, 3.3},  // disjoint from most of the others' features
        {},                    // the empty vector
        {-2.5, 0.9, 1.3, 0, -0.6, 0.05},
        {0.125, 0.2, 0, 0, 0, 0, 4.0},
    };
}

// ----- int_power -----

struct PowerCase {
    double base;
    int times;
    double expected;
};

TEST(IntPower, NonPositiveDegreeGivesOne) {
    const PowerCase cases[] = {
        {2.5, 0, 1.0},   {0.0, 0, 1.0},     {-3.0, 0, 1.0},   {2.5, -1, 1.0},
        {0.0, -2, 1.0},  {1e300, -5, 1.0},  {-7.0, -1000, 1.0}, {NAN, 0, 1.0},
        {INFINITY, -3, 1.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(int_power(c.base, c.times), c.expected) << c.base << "^" << c.times;
}

TEST(IntPower, DegreeOneIsBase) {
    for (double b : {0.0, -0.0, 1.0, -1.3, 0.1, 3.141592653589793, 1e-300, -1e300}) {
        double r = int_power(b, 1);
        EXPECT_EQ(r, b);
        EXPECT_EQ(std::signbit(r), std::signbit(b)) << b;
    }
}

TEST(IntPower, ExactSmallPowers) {
    const PowerCase cases[] = {
        {2.0, 10, 1024.0}, {-2.0, 3, -8.0},  {-1.0, 7, -1.0}, {-1.0, 8, 1.0},
        {0.5, 4, 0.0625},  {3.0, 5, 243.0},  {0.0, 3, 0.0},   {10.0, 2, 100.0},
        {2.0, 1100, INFINITY}, {0.5, 1100, 0.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(int_power(c.base, c.times), c.expected) << c.base << "^" << c.times;
}

// The multiplication order of repeated squaring, written out by hand.
TEST(IntPower, MultiplicationOrderWrittenOut) {
    for (double t : {1.1, 0.7, -1.3, 3.141592653589793, 1.0000001, 2.718281828459045}) {
        double t2 = t * t;
        double t4 = t2 * t2;
        double t8 = t4 * t4;
        const double expected[] = {
            1.0,            // 0
            t,              // 1
            t2,             // 2
            t * t2,         // 3
            t4,             // 4
            t * t4,         // 5
            t2 * t4,        // 6
            (t * t2) * t4,  // 7
            t8,             // 8
            t * t8,         // 9
            t2 * t8,        // 10
            ((t * t2) * t8),  // 11
        };
        for (int n = 0; n < 12; n++)
            EXPECT_EQ(int_power(t, n), expected[n]) << t << "^" << n;
    }
}

TEST(IntPower, MatchesRepeatedSquaringBitForBit) {
    int differs_from_naive = 0;
    for (double t : {1.1, 0.7, -1.3, 3.141592653589793, 1.0000001, -0.9999, 1.37}) {
        for (int n = 1; n <= 64; n++) {
            double r = int_power(t, n);
            EXPECT_EQ(r, squaring_power(t, n)) << t << "^" << n;
            EXPECT_NEAR(r, std::pow(t, n), 1e-12 * std::fabs(std::pow(t, n))) << t << "^" << n;
            if (r != naive_power(t, n)) differs_from_naive++;
        }
    }
    // The comparison above distinguishes the orders only if they differ.
    EXPECT_GT(differs_from_naive, 0);
}

// ----- Kernel::dot -----

TEST(KernelDot, Table) {
    struct Case {
        std::string name;
        std::vector<svm_node> x, y;
        double expected;
    };
    const std::vector<Case> cases = {
        {"both empty", {{-1, 0}}, {{-1, 0}}, 0.0},
        {"one empty", {{1, 2.0}, {3, 4.0}, {-1, 0}}, {{-1, 0}}, 0.0},
        {"disjoint", {{1, 2.0}, {3, 4.0}, {-1, 0}}, {{2, 5.0}, {4, 7.0}, {-1, 0}}, 0.0},
        {"same", {{1, 2.0}, {3, 4.0}, {-1, 0}}, {{1, 2.0}, {3, 4.0}, {-1, 0}}, 20.0},
        {"partial overlap", {{1, 2.0}, {2, 3.0}, {5, -1.5}, {-1, 0}},
         {{2, 0.5}, {4, 9.0}, {5, 2.0}, {7, 1.0}, {-1, 0}}, 3.0 * 0.5 + (-1.5) * 2.0},
        {"x ends early", {{1, 1.0}, {-1, 0}}, {{1, 3.0}, {2, 5.0}, {-1, 0}}, 3.0},
        {"y ends early", {{1, 1.0}, {9, 5.0}, {-1, 0}}, {{1, 3.0}, {-1, 0}}, 3.0},
        {"index 0 counts", {{0, 2.0}, {1, 1.0}, {-1, 0}}, {{0, 4.0}, {-1, 0}}, 8.0},
        {"large indices", {{1000000, 0.25}, {-1, 0}}, {{999999, 1.0}, {1000000, 4.0}, {-1, 0}}, 1.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kernel::dot(c.x.data(), c.y.data()), c.expected) << c.name;
        EXPECT_EQ(Kernel::dot(c.y.data(), c.x.data()), c.expected) << c.name << " (swapped)";
    }
}

TEST(KernelDot, MatchesDenseInnerProduct) {
    Vectors v(sample_vectors());
    for (int a = 0; a < v.l(); a++)
        for (int b = 0; b < v.l(); b++)
            EXPECT_EQ(Kernel::dot(v.x[a], v.x[b]), dense_dot(v.dense[a], v.dense[b])) << a << "," << b;
}

// ----- the kernel formulas -----

struct KernelCase {
    std::string name;
    int kernel_type;
    int degree;
    double gamma;
    double coef0;
};

const KernelCase kFormulaCases[] = {
    {"linear", LINEAR, 3, 0.5, 0.0},
    {"poly_d3", POLYNOMIAL, 3, 0.7, 1.3},
    {"poly_d4_neg_coef", POLYNOMIAL, 4, 0.31, -0.2},
    {"poly_d7", POLYNOMIAL, 7, 0.9, 0.11},
    {"poly_d1", POLYNOMIAL, 1, 0.6, 0.25},
    {"poly_d0", POLYNOMIAL, 0, 0.6, 0.25},
    {"poly_dneg", POLYNOMIAL, -2, 0.6, 0.25},
    {"rbf", RBF, 3, 0.37, 0.0},
    {"rbf_small_gamma", RBF, 3, 1e-3, 0.0},
    {"sigmoid", SIGMOID, 3, 0.21, -0.4},
    {"sigmoid_pos_coef", SIGMOID, 3, 1.7, 0.9},
};

// The value of the Kernel routine (with RBF in its squared-norm form).
double routine_formula(const KernelCase &k, const Dense &a, const Dense &b) {
    return kernel_from_dot(k.kernel_type, k.degree, k.gamma, k.coef0, dense_dot(a, b),
                           dense_dot(a, a), dense_dot(b, b));
}

// The value of k_function (with RBF in its squared-difference form).
double free_formula(const KernelCase &k, const Dense &a, const Dense &b) {
    if (k.kernel_type == RBF) return std::exp(-k.gamma * dense_sqdist(a, b));
    return routine_formula(k, a, b);
}

// The textbook value, for a tolerance check of the exact formulas.
double textbook(const KernelCase &k, const Dense &a, const Dense &b) {
    double d = dense_dot(a, b);
    switch (k.kernel_type) {
        case LINEAR: return d;
        case POLYNOMIAL: return k.degree <= 0 ? 1.0 : std::pow(k.gamma * d + k.coef0, k.degree);
        case RBF: return std::exp(-k.gamma * dense_sqdist(a, b));
        case SIGMOID: return std::tanh(k.gamma * d + k.coef0);
    }
    return 0;
}

class KernelFormula : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelFormula, RoutineMatchesFormula) {
    const KernelCase &k = GetParam();
    Vectors v(sample_vectors());
    svm_parameter p = kernel_parameter(k.kernel_type, k.degree, k.gamma, k.coef0);
    KernelProbe kernel(v.l(), v.x.data(), p);
    for (int a = 0; a < v.l(); a++) {
        for (int b = 0; b < v.l(); b++) {
            double r = kernel.eval(a, b);
            EXPECT_EQ(r, routine_formula(k, v.dense[a], v.dense[b])) << a << "," << b;
            double tb = textbook(k, v.dense[a], v.dense[b]);
            EXPECT_NEAR(r, tb, 1e-12 * std::max(1.0, std::fabs(tb))) << a << "," << b;
        }
    }
}

TEST_P(KernelFormula, KFunctionMatchesFormula) {
    const KernelCase &k = GetParam();
    Vectors v(sample_vectors());
    svm_parameter p = kernel_parameter(k.kernel_type, k.degree, k.gamma, k.coef0);
    for (int a = 0; a < v.l(); a++) {
        for (int b = 0; b < v.l(); b++) {
            double r = Kernel::k_function(v.x[a], v.x[b], p);
            EXPECT_EQ(r, free_formula(k, v.dense[a], v.dense[b])) << a << "," << b;
            double tb = textbook(k, v.dense[a], v.dense[b]);
            EXPECT_NEAR(r, tb, 1e-12 * std::max(1.0, std::fabs(tb))) << a << "," << b;
        }
    }
}

// k_function and the Kernel routine agree (bit-identical except for RBF).
TEST_P(KernelFormula, KFunctionAgreesWithRoutine) {
    const KernelCase &k = GetParam();
    Vectors v(sample_vectors());
    svm_parameter p = kernel_parameter(k.kernel_type, k.degree, k.gamma, k.coef0);
    KernelProbe kernel(v.l(), v.x.data(), p);
    for (int a = 0; a < v.l(); a++) {
        for (int b = 0; b < v.l(); b++) {
            double f = Kernel::k_function(v.x[a], v.x[b], p);
            if (k.kernel_type == RBF)
                EXPECT_NEAR(f, kernel.eval(a, b), 1e-12) << a << "," << b;
            else
                EXPECT_EQ(f, kernel.eval(a, b)) << a << "," << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, KernelFormula, ::testing::ValuesIn(kFormulaCases),
                         [](const auto &info) { return info.param.name; });

TEST(KernelFormulaEdge, PolynomialDegreeZeroOrNegativeIsOne) {
    Vectors v(sample_vectors());
    for (int degree : {0, -1, -7}) {
        svm_parameter p = kernel_parameter(POLYNOMIAL, degree, 2.3, -5.0);
        KernelProbe kernel(v.l(), v.x.data(), p);
        for (int a = 0; a < v.l(); a++)
            for (int b = 0; b < v.l(); b++) {
                EXPECT_EQ(kernel.eval(a, b), 1.0) << degree;
                EXPECT_EQ(Kernel::k_function(v.x[a], v.x[b], p), 1.0) << degree;
            }
    }
}

TEST(KernelFormulaEdge, PolynomialDegreeOneIsAffine) {
    Vectors v(sample_vectors());
    svm_parameter p = kernel_parameter(POLYNOMIAL, 1, 0.43, -0.77);
    KernelProbe kernel(v.l(), v.x.data(), p);
    for (int a = 0; a < v.l(); a++)
        for (int b = 0; b < v.l(); b++) {
            double expected = 0.43 * dense_dot(v.dense[a], v.dense[b]) + -0.77;
            EXPECT_EQ(kernel.eval(a, b), expected);
            EXPECT_EQ(Kernel::k_function(v.x[a], v.x[b], p), expected);
        }
}

TEST(KernelFormulaEdge, EmptyVectors) {
    std::vector<svm_node> empty{{-1, 0}};
    svm_node *x[] = {empty.data(), empty.data()};
    struct Case {
        KernelCase k;
        double expected;
    };
    const double coef0_power5 = squaring_power(-0.3, 5);
    const Case cases[] = {
        {{"linear", LINEAR, 3, 0.5, 1.5}, 0.0},
        {{"poly", POLYNOMIAL, 3, 0.5, 1.5}, 3.375},
        {{"poly_d0", POLYNOMIAL, 0, 0.5, 1.5}, 1.0},
        {{"poly_neg", POLYNOMIAL, 5, 0.5, -0.3}, coef0_power5},
        {{"sigmoid", SIGMOID, 3, 0.5, 0.4}, std::tanh(0.4)},
        {{"sigmoid_zero", SIGMOID, 3, 0.5, 0.0}, 0.0},
        {{"rbf", RBF, 3, 0.5, 0.0}, 1.0},
        {{"rbf_large_gamma", RBF, 3, 1e6, 0.0}, 1.0},
    };
    for (const auto &c : cases) {
        svm_parameter p = kernel_parameter(c.k.kernel_type, c.k.degree, c.k.gamma, c.k.coef0);
        EXPECT_EQ(Kernel::k_function(empty.data(), empty.data(), p), c.expected) << c.k.name;
        KernelProbe kernel(2, x, p);
        EXPECT_EQ(kernel.eval(0, 1), c.expected) << c.k.name;
    }
}

TEST(KernelFormulaEdge, DisjointVectors) {
    // Interleaved indices, and x has a tail beyond y's last index.
    std::vector<svm_node> a{{1, 0.3}, {4, -1.1}, {9, 2.0}, {12, 0.7}, {-1, 0}};
    std::vector<svm_node> b{{2, 1.9}, {3, -0.45}, {7, 0.6}, {-1, 0}};
    // Sum of squares in merged index order: 1, 2, 3, 4, 7, 9, 12.
    double sq = 0;
    for (double v : {0.3, 1.9, -0.45, -1.1, 0.6, 2.0, 0.7}) sq += v * v;
    const double gamma = 0.29;
    svm_parameter rbf = kernel_parameter(RBF, 3, gamma, 0);
    EXPECT_EQ(Kernel::dot(a.data(), b.data()), 0.0);
    EXPECT_EQ(Kernel::k_function(a.data(), b.data(), rbf), std::exp(-gamma * sq));
    EXPECT_EQ(Kernel::k_function(b.data(), a.data(), rbf), std::exp(-gamma * sq));
    EXPECT_EQ(Kernel::k_function(a.data(), b.data(), kernel_parameter(LINEAR, 3, 1, 0)), 0.0);
    EXPECT_EQ(Kernel::k_function(a.data(), b.data(), kernel_parameter(POLYNOMIAL, 2, 1, 0.5)), 0.25);
    EXPECT_EQ(Kernel::k_function(a.data(), b.data(), kernel_parameter(SIGMOID, 3, 1, 0.5)),
              std::tanh(0.5));

    svm_node *x[] = {a.data(), b.data()};
    KernelProbe kernel(2, x, rbf);
    EXPECT_NEAR(kernel.eval(0, 1), std::exp(-gamma * sq), 1e-12);
    EXPECT_EQ(kernel.eval(0, 1), std::exp(-gamma * ((Kernel::dot(a.data(), a.data()) +
                                                      Kernel::dot(b.data(), b.data())) - 0.0)));
}

TEST(KernelFormulaEdge, OneVectorEmpty) {
    std::vector<svm_node> empty{{-1, 0}};
    std::vector<svm_node> a{{2, 1.5}, {5, -0.5}, {-1, 0}};
    svm_parameter rbf = kernel_parameter(RBF, 3, 0.8, 0);
    double expected = std::exp(-0.8 * (1.5 * 1.5 + 0.5 * 0.5));
    EXPECT_EQ(Kernel::k_function(a.data(), empty.data(), rbf), expected);
    EXPECT_EQ(Kernel::k_function(empty.data(), a.data(), rbf), expected);
}

TEST(KernelFormulaEdge, UnknownKernelTypeGivesZero) {
    Vectors v(sample_vectors());
    for (int type : {5, 6, -1, 100, -2147483647 - 1}) {
        svm_parameter p = kernel_parameter(type, 3, 0.5, 1.0);
        for (int a = 0; a < v.l(); a++)
            for (int b = 0; b < v.l(); b++)
                EXPECT_EQ(Kernel::k_function(v.x[a], v.x[b], p), 0.0) << "type " << type;
    }
}

// The RBF routine (squared norms) and the RBF k_function (squared
// differences) agree to 1e-12 on assorted vectors.
TEST(KernelFormulaEdge, RbfRoutineAgreesWithKFunction) {
    std::vector<Dense> dense;
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) % 20001) / 1000.0 - 10.0;
    };
    for (int n = 0; n < 12; n++) {
        Dense d(15);
        for (auto &e : d) e = (next() > 3.0) ? next() : 0.0;
        dense.push_back(d);
    }
    Vectors v(dense);
    for (double gamma : {1e-4, 0.01, 0.3, 2.0}) {
        svm_parameter p = kernel_parameter(RBF, 3, gamma, 0);
        KernelProbe kernel(v.l(), v.x.data(), p);
        for (int a = 0; a < v.l(); a++)
            for (int b = 0; b < v.l(); b++)
                EXPECT_NEAR(Kernel::k_function(v.x[a], v.x[b], p), kernel.eval(a, b), 1e-12)
                    << gamma << " " << a << "," << b;
    }
}

// ----- precomputed kernel -----

// Rows of a precomputed kernel matrix; instance i has serial serials[i] and
// row entry at array position t is M(serials[i], t). M is not symmetric, so
// that the roles of the two arguments are visible.
struct PrecomputedRows {
    std::vector<double> serials;
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    int n;

    static double m(int s, int t) { return 10.0 * s + t + 0.5; }

    PrecomputedRows(std::vector<double> serial_values, int index_offset = 0)
        : serials(std::move(serial_values)), n(static_cast<int>(serials.size())) {
        for (int i = 0; i < n; i++) {
            std::vector<svm_node> row{{0, serials[i]}};
            for (int t = 1; t <= n; t++)
                row.push_back({t + index_offset, m(static_cast<int>(serials[i]), t)});
            row.push_back({-1, 0});
            rows.push_back(row);
        }
        for (auto &r : rows) x.push_back(r.data());
    }
};

TEST(Precomputed, RoutineReadsRowOfFirstAtSerialOfSecond) {
    PrecomputedRows pr({3, 1, 4, 2});
    KernelProbe kernel(pr.n, pr.x.data(), kernel_parameter(PRECOMPUTED, 3, 0.5, 0));
    for (int i = 0; i < pr.n; i++)
        for (int j = 0; j < pr.n; j++)
            EXPECT_EQ(kernel.eval(i, j),
                      PrecomputedRows::m(static_cast<int>(pr.serials[i]),
                                         static_cast<int>(pr.serials[j])))
                << i << "," << j;
}

TEST(Precomputed, IndexesByArrayPositionNotIndexField) {
    PrecomputedRows pr({2, 3, 1}, /*index_offset=*/100);
    svm_parameter p = kernel_parameter(PRECOMPUTED, 3, 0.5, 0);
    KernelProbe kernel(pr.n, pr.x.data(), p);
    for (int i = 0; i < pr.n; i++)
        for (int j = 0; j < pr.n; j++) {
            double expected = pr.rows[i][static_cast<size_t>(pr.serials[j])].value;
            EXPECT_EQ(kernel.eval(i, j), expected);
            EXPECT_EQ(Kernel::k_function(pr.x[i], pr.x[j], p), expected);
        }
}

TEST(Precomputed, SerialTruncatesTowardZero) {
    // Serial numbers 2.9 and 1.999 read array positions 2 and 1.
    std::vector<svm_node> q{{0, 2.9}, {1, 11.0}, {2, 22.0}, {3, 33.0}, {-1, 0}};
    std::vector<svm_node> r{{0, 1.999}, {1, 44.0}, {2, 55.0}, {3, 66.0}, {-1, 0}};
    svm_parameter p = kernel_parameter(PRECOMPUTED, 3, 0.5, 0);
    EXPECT_EQ(Kernel::k_function(q.data(), q.data(), p), 22.0);
    EXPECT_EQ(Kernel::k_function(r.data(), q.data(), p), 55.0);
    EXPECT_EQ(Kernel::k_function(q.data(), r.data(), p), 11.0);
    svm_node *x[] = {q.data(), r.data()};
    KernelProbe kernel(2, x, p);
    EXPECT_EQ(kernel.eval(0, 0), 22.0);
    EXPECT_EQ(kernel.eval(1, 0), 55.0);
    EXPECT_EQ(kernel.eval(0, 1), 11.0);
    EXPECT_EQ(kernel.eval(1, 1), 44.0);
}

TEST(Precomputed, KFunctionReadsQueryAtSupportVectorSerial) {
    // The query is a row of kernel values; the support vector contributes only
    // its serial number (its other nodes are never read).
    std::vector<svm_node> query{{0, 0}, {1, 0.25}, {2, -0.5}, {3, 0.75}, {-1, 0}};
    for (int s = 1; s <= 3; s++) {
        std::vector<svm_node> sv{{0, static_cast<double>(s)}, {-1, 0}};
        EXPECT_EQ(Kernel::k_function(query.data(), sv.data(),
                                     kernel_parameter(PRECOMPUTED, 3, 0.5, 0)),
                  query[static_cast<size_t>(s)].value);
    }
}

// Serial numbers that are no position of the row give 0, as kernel.h
// documents.
TEST(Precomputed, SerialOutsideTheRowGivesZero) {
    std::vector<svm_node> row{{0, 1}, {1, 0.5}, {2, 0.25}, {-1, 0}};
    svm_parameter p = kernel_parameter(PRECOMPUTED, 3, 0.5, 0);
    struct Case {
        std::string name;
        std::vector<svm_node> sv;
        double expected;
    };
    const std::vector<Case> cases = {
        {"last position", {{0, 2}, {-1, 0}}, 0.25},
        {"first value", {{0, 1}, {-1, 0}}, 0.5},
        {"one past the end", {{0, 3}, {-1, 0}}, 0.0},
        {"far beyond", {{0, 1e10}, {-1, 0}}, 0.0},
        {"negative", {{0, -1}, {-1, 0}}, 0.0},
        {"negative large", {{0, -3e9}, {-1, 0}}, 0.0},
        {"NaN", {{0, NAN}, {-1, 0}}, 0.0},
        {"infinite", {{0, INFINITY}, {-1, 0}}, 0.0},
        {"no nodes", {{-1, 3}}, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Kernel::k_function(row.data(), c.sv.data(), p), c.expected) << c.name;
        EXPECT_EQ(Kernel::precomputed_value(row.data(), 3, c.sv.data()), c.expected) << c.name;
    }
}

// Rows of different lengths: the row length used for the bound moves with
// the row when positions are swapped.
TEST(Precomputed, RowLengthsMoveWithSwaps) {
    std::vector<svm_node> shorter{{0, 1}, {1, 11.0}, {2, 12.0}, {-1, 0}};
    std::vector<svm_node> longer{{0, 4}, {1, 41.0}, {2, 42.0}, {3, 43.0}, {4, 44.0}, {-1, 0}};
    svm_node *x[] = {shorter.data(), longer.data()};
    KernelProbe kernel(2, x, kernel_parameter(PRECOMPUTED, 3, 0.5, 0));
    EXPECT_EQ(kernel.eval(0, 0), 11.0);
    EXPECT_EQ(kernel.eval(0, 1), 0.0);  // serial 4 is beyond the shorter row
    EXPECT_EQ(kernel.eval(1, 0), 41.0);
    EXPECT_EQ(kernel.eval(1, 1), 44.0);
    kernel.swap_index(0, 1);
    EXPECT_EQ(kernel.eval(0, 0), 44.0);
    EXPECT_EQ(kernel.eval(0, 1), 41.0);
    EXPECT_EQ(kernel.eval(1, 0), 0.0);
    EXPECT_EQ(kernel.eval(1, 1), 11.0);
}

// ----- swap_index -----

class KernelSwap : public ::testing::TestWithParam<KernelCase> {};

// Position -> instance after a sequence of swaps; compare every entry with
// the entry of the matrix before any swap, bit for bit.
TEST_P(KernelSwap, PairsAndNormsMoveWithVectors) {
    const KernelCase &k = GetParam();
    std::vector<Dense> dense = {
        {0.3, -1.7, 0, 2.25}, {1.1, 0, 0.7}, {0, 0, 0, 0, 3.3}, {-2.5, 0.9, 1.3},
        {0.125, 0.2, 0, 0, 0, 0, 4.0}, {0.6},
    };
    Vectors v(dense);
    std::vector<svm_node *> caller = v.x;
    PrecomputedRows pr({4, 6, 1, 3, 5, 2});
    svm_node *const *x = k.kernel_type == PRECOMPUTED ? pr.x.data() : v.x.data();
    int l = v.l();
    svm_parameter p = kernel_parameter(k.kernel_type, k.degree, k.gamma, k.coef0);
    KernelProbe kernel(l, x, p);

    std::vector<std::vector<double>> before(l, std::vector<double>(l));
    for (int a = 0; a < l; a++)
        for (int b = 0; b < l; b++) before[a][b] = kernel.eval(a, b);

    std::vector<int> perm(l);
    for (int a = 0; a < l; a++) perm[a] = a;
    const std::pair<int, int> swaps[] = {{0, 3}, {5, 1}, {2, 2}, {4, 0}, {1, 2}, {3, 3}, {5, 4}};
    for (auto [i, j] : swaps) {
        kernel.swap_index(i, j);
        std::swap(perm[i], perm[j]);
        for (int a = 0; a < l; a++)
            for (int b = 0; b < l; b++)
                ASSERT_EQ(kernel.eval(a, b), before[perm[a]][perm[b]])
                    << "after swap(" << i << "," << j << ") at " << a << "," << b;
    }
    // For RBF the squared norms must have moved too: the entries still agree
    // with the direct form of the kernel for the vectors now at each position.
    if (k.kernel_type == RBF) {
        for (int a = 0; a < l; a++)
            for (int b = 0; b < l; b++)
                EXPECT_NEAR(kernel.eval(a, b), Kernel::k_function(v.x[perm[a]], v.x[perm[b]], p),
                            1e-12);
    }
    // The caller's pointer array keeps its order.
    EXPECT_EQ(v.x, caller);
}

TEST_P(KernelSwap, SelfSwapChangesNothing) {
    const KernelCase &k = GetParam();
    Vectors v(sample_vectors());
    PrecomputedRows pr({3, 1, 2, 6, 5, 4});
    svm_node *const *x = k.kernel_type == PRECOMPUTED ? pr.x.data() : v.x.data();
    int l = v.l();
    svm_parameter p = kernel_parameter(k.kernel_type, k.degree, k.gamma, k.coef0);
    KernelProbe kernel(l, x, p);
    std::vector<std::vector<double>> before(l, std::vector<double>(l));
    for (int a = 0; a < l; a++)
        for (int b = 0; b < l; b++) before[a][b] = kernel.eval(a, b);
    for (int i = 0; i < l; i++) {
        kernel.swap_index(i, i);
        for (int a = 0; a < l; a++)
            for (int b = 0; b < l; b++) ASSERT_EQ(kernel.eval(a, b), before[a][b]);
    }
}

const KernelCase kSwapCases[] = {
    {"linear", LINEAR, 3, 0.5, 0.0},
    {"poly", POLYNOMIAL, 3, 0.7, 1.3},
    {"rbf", RBF, 3, 0.37, 0.0},
    {"sigmoid", SIGMOID, 3, 0.21, -0.4},
    {"precomputed", PRECOMPUTED, 3, 0.5, 0.0},
};

INSTANTIATE_TEST_SUITE_P(AllKernels, KernelSwap, ::testing::ValuesIn(kSwapCases),
                         [](const auto &info) { return info.param.name; });

// The caller's vectors are not copied: the kernel reads them where they are.
TEST(KernelVectors, ReadsCallerVectorsInPlace) {
    std::vector<svm_node> a{{1, 2.0}, {-1, 0}};
    std::vector<svm_node> b{{1, 3.0}, {-1, 0}};
    svm_node *x[] = {a.data(), b.data()};
    KernelProbe kernel(2, x, kernel_parameter(LINEAR, 3, 1, 0));
    EXPECT_EQ(kernel.eval(0, 1), 6.0);
    x[0] = b.data();  // the caller's array is copied at construction
    EXPECT_EQ(kernel.eval(0, 1), 6.0);
    a[0].value = 5.0;  // the node arrays are not
    EXPECT_EQ(kernel.eval(0, 1), 15.0);
}

}  // namespace

// The choice between the two ways of a fill's dot products (both give the
// same products), driven with fills whose times are their work times a
// rate of each way: the counts below follow from FillWay's rules.
namespace {

struct Rates {
    double rows, postings;  // nanoseconds a unit of work
};

// Runs `fills` fills of rows_work and post_work, each timed at its way's
// rate from rates(n) for fill n; returns how many took the postings.
template <class RatesOf>
int postings_fills(svmkit::FillWay &way, int fills, double rows_work, double post_work, int threads,
                   RatesOf rates, std::vector<char> *ways = nullptr) {
    int count = 0;
    for (int n = 0; n < fills; n++) {
        bool postings = way.postings(rows_work, post_work, threads);
        Rates r = rates(n);
        if (way.timing()) way.took(postings ? post_work * r.postings : rows_work * r.rows);
        count += postings ? 1 : 0;
        if (ways != nullptr) ways->push_back(postings ? 1 : 0);
    }
    return count;
}

}  // namespace

TEST(FillWay, OneThreadOrRowsOutOfReachKeepThePostingsUntimed) {
    svmkit::FillWay way;
    auto fast_rows = [](int) { return Rates{0.01, 1.0}; };
    // One thread: the work estimates decide, and they chose the postings.
    EXPECT_EQ(postings_fills(way, 100, 1e6, 4e5, 1, fast_rows), 100);
    EXPECT_FALSE(way.timing());
    // Rows' work 1e6 at least the postings' 1e5 times 10 threads.
    EXPECT_EQ(postings_fills(way, 100, 1e6, 1e5, 10, fast_rows), 100);
    EXPECT_FALSE(way.timing());
}

TEST(FillWay, TakesTheFasterWayAndTriesTheOtherSeldom) {
    const int fills = 1000;
    // Rows 1e6 units at 0.1 ns (1e5 ns, 1.25e5 with the rows' margin),
    // postings 4e5 at 1 ns (4e5 ns): after two fills of each, the rows; the
    // postings are tried again at the choice that makes the fills since
    // the last try reach 16 * 3.2² = 163.84, the 164th: six times in the
    // 996 fills after the first four.
    {
        svmkit::FillWay way;
        std::vector<char> ways;
        int postings = postings_fills(way, fills, 1e6, 4e5, 15, [](int) { return Rates{0.1, 1.0}; }, &ways);
        EXPECT_EQ(std::vector<char>(ways.begin(), ways.begin() + 4), (std::vector<char>{1, 1, 0, 0}));
        EXPECT_EQ(postings, 2 + 6);
        EXPECT_EQ(std::count(ways.begin() + 4, ways.begin() + 4 + 163, 1), 0);
        EXPECT_EQ(ways[4 + 163], 1);
    }
    // Postings 4e5 units at 0.1 ns (4e4 ns), rows 1e6 at 1 ns (1.25e6 ns
    // with the margin): a ratio of 31.25, so the rows are tried again
    // after 16 * 64 = 1024 fills, not within the 996 after the first four.
    {
        svmkit::FillWay way;
        int postings = postings_fills(way, fills, 1e6, 4e5, 15, [](int) { return Rates{1.0, 0.1}; });
        EXPECT_EQ(postings, fills - 2);
    }
}

TEST(FillWay, FollowsTheFasterWayAsItChanges) {
    // The rows run at 0.1 ns a unit for 500 fills, then at 1 ns (helpers
    // gone), the postings at 1 ns throughout (4e5 units against 1e6). The
    // rows' rate then moves an eighth of the way a fill: 0.1 + 0.9 (1 -
    // (7/8)^k) exceeds 0.32 (where 1.25 * 1e6 r > 4e5) from k = 3 slow
    // fills.
    svmkit::FillWay way;
    std::vector<char> ways;
    postings_fills(way, 600, 1e6, 4e5, 15,
                   [](int n) { return n < 500 ? Rates{0.1, 1.0} : Rates{1.0, 1.0}; }, &ways);
    // (The rates after 1, 2 and 3 slow fills: 0.2125, 0.311, 0.397.) A
    // try of the postings may come sooner, as the ratio falls (the fills
    // since the last try go on counting), and a fill by the rows after it
    // rates them anew at 1 ns. Either way the rows run at most 3 slow
    // fills in a row, and after the switch only as tries, each alone (a
    // ratio of at least 1.24: a try in 24 fills or more), at most 4 in
    // the 96 fills after fill 504.
    EXPECT_EQ(ways[499], 0);
    int run = 0, longest = 0, tries = 0;
    for (size_t n = 500; n < ways.size(); n++) {
        run = ways[n] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
        if (n >= 504 && ways[n] == 0) {
            tries++;
            EXPECT_TRUE(n + 1 == ways.size() || ways[n + 1] == 1) << n;
        }
    }
    EXPECT_GE(std::count(ways.begin() + 500, ways.end(), 1), 90);
    EXPECT_LE(longest, 3);
    EXPECT_LE(tries, 4);
    // And back: a try of the rows at their old rate again, taken anew,
    // rates them by that fill alone and brings them back at once.
    svmkit::FillWay back;
    ways.clear();
    postings_fills(back, 2000, 1e6, 4e5, 15,
                   [](int n) { return n < 500 ? Rates{1.0, 1.0} : Rates{0.1, 1.0}; }, &ways);
    // Rows at 1.25 ns (with the margin) against postings at 0.4 ns of
    // rows work: a ratio of 3.125, tries every 16 * 9.77 = 156.25 fills;
    // the first try after fill 500 finds the rows fast, and they stay but
    // for tries of the postings (a ratio of 3.2: one at the 164th fill
    // after, one in the 200 fills from the rows' return).
    auto first_rows_after = std::find(ways.begin() + 500, ways.end(), 0);
    ASSERT_NE(first_rows_after, ways.end());
    EXPECT_LE(first_rows_after - (ways.begin() + 500), 157);
    EXPECT_EQ(std::count(first_rows_after, first_rows_after + 200, 1), 1);
    EXPECT_EQ(first_rows_after[164], 1);
}

TEST(FillWay, SizesOfFillLearnTheirOwnWay) {
    // Short fills (rows' work 3e4: one thread) go faster through the
    // postings, long ones (3e6: many threads) by the rows.
    svmkit::FillWay way;
    int short_postings = 0, long_postings = 0;
    for (int n = 0; n < 400; n++) {
        bool shortfill = n % 2 == 0;
        double rows_work = shortfill ? 3e4 : 3e6, post_work = rows_work / 2;
        Rates r = shortfill ? Rates{1.0, 1.0} : Rates{0.05, 1.0};
        bool postings = way.postings(rows_work, post_work, 15);
        if (way.timing()) way.took(postings ? post_work * r.postings : rows_work * r.rows);
        if (n >= 8) {
            if (shortfill)
                short_postings += postings ? 1 : 0;
            else
                long_postings += postings ? 1 : 0;
        }
    }
    // After the first four fills of each size: short fills take the
    // postings but for tries of the rows (a ratio of 2.5 with the margin:
    // every 100 fills of that size, one in 196), long fills the rows but
    // for tries of the postings (a ratio of 8: every 1024, none in 196).
    EXPECT_EQ(short_postings, 196 - 1);
    EXPECT_EQ(long_postings, 0);
}

TEST(FillWay, ASizeMetFirstStartsFromTheNearestKnown) {
    // Long fills (rows' work 3e6, postings' 1.5e6) learn that the postings
    // are faster (rows 1 ns a unit, postings 0.1). Shorter fills met then
    // (3e4 and 1.5e4, the same rates) start from those rates: 1.25 * 3e4
    // against 1.5e3, a ratio of 25, so no try of the rows within 100
    // fills, where a size learning on its own would take two of them.
    svmkit::FillWay way;
    auto slow_rows = [](int) { return Rates{1.0, 0.1}; };
    postings_fills(way, 10, 3e6, 1.5e6, 15, slow_rows);
    EXPECT_EQ(postings_fills(way, 100, 3e4, 1.5e4, 15, slow_rows), 100);
    svmkit::FillWay alone;
    EXPECT_EQ(postings_fills(alone, 100, 3e4, 1.5e4, 15, slow_rows), 98);
}
