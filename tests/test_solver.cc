// Tests of the decomposition solver on matrices held densely in the test, so
// that every problem is fully controlled and every expected value can be
// derived by hand or by an independent brute-force minimiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel.h"
#include "qmatrix.h"
#include "solver.h"
#include "solver_loops.h"
#include "svm.h"
#include "test_util.h"
#include "threads.h"

namespace {

using svmkit::QMatrix;
using svmkit::Solver;
using svmkit::Solver_NU;
using svmkit_test::InfoCapture;
using Matrix = std::vector<std::vector<double>>;

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// A symmetric matrix stored densely as floats; row c is column c. Swapping
// two positions exchanges both their rows and their columns, so the matrix
// at the current positions stays symmetric. Every get_Q call is logged, and
// a solver that does not stop fails by exceeding the budget of fetches
// instead of hanging the test.
class DenseQ : public QMatrix {
public:
    explicit DenseQ(const Matrix &m) : n(static_cast<int>(m.size())), cells(n * n), diag(n) {
        for (int r = 0; r < n; r++) {
            for (int c = 0; c < n; c++) cells[r * n + c] = static_cast<float>(m[r][c]);
            diag[r] = static_cast<float>(m[r][r]);
        }
    }
    const float *get_Q(int column, int len) const override {
        if (fetches.size() >= FETCH_BUDGET) throw std::runtime_error("solver does not stop");
        fetches.emplace_back(column, len);
        return &cells[column * n];
    }
    const float *get_QD() const override { return diag.data(); }
    void swap_index(int i, int j) const override {
        ++swaps;
        std::swap_ranges(&cells[i * n], &cells[i * n] + n, &cells[j * n]);
        for (int r = 0; r < n; r++) std::swap(cells[r * n + i], cells[r * n + j]);
        std::swap(diag[i], diag[j]);
    }
    // Entry at the current positions, without logging a fetch.
    float entry(int r, int c) const { return cells[r * n + c]; }

    mutable std::vector<std::pair<int, int>> fetches;
    mutable int swaps = 0;

private:
    static constexpr size_t FETCH_BUDGET = 1000000;
    int n;
    mutable std::vector<float> cells;
    mutable std::vector<float> diag;
};

// One quadratic problem in the caller's order. Q holds float-rounded values,
// exactly the ones the solver sees through DenseQ.
struct Problem {
    Matrix Q;
    std::vector<double> p;
    std::vector<signed char> y;
    std::vector<double> alpha;  // start values
    double Cp = 1;
    double Cn = 1;

    int l() const { return static_cast<int>(p.size()); }
    double C(int t) const { return y[t] > 0 ? Cp : Cn; }
};

Matrix rounded_to_float(Matrix m) {
    for (auto &row : m)
        for (double &v : row) v = static_cast<float>(v);
    return m;
}

std::vector<double> gradient(const Problem &prob, const std::vector<double> &a) {
    std::vector<double> G = prob.p;
    for (int t = 0; t < prob.l(); t++)
        for (int s = 0; s < prob.l(); s++) G[t] += prob.Q[t][s] * a[s];
    return G;
}

double objective(const Problem &prob, const std::vector<double> &a) {
    double f = 0;
    for (int t = 0; t < prob.l(); t++) {
        double Qa = 0;
        for (int s = 0; s < prob.l(); s++) Qa += prob.Q[t][s] * a[s];
        f += a[t] * (0.5 * Qa + prob.p[t]);
    }
    return f;
}

enum Status { LOWER, UPPER, FREE };

Status status_of(const Problem &prob, const std::vector<double> &a, int t) {
    if (a[t] >= prob.C(t)) return UPPER;
    if (a[t] <= 0) return LOWER;
    return FREE;
}

// Sum of y_t a_t over all variables (label 0), or of a_t over one label.
double label_sum(const Problem &prob, const std::vector<double> &a, int label) {
    double sum = 0;
    for (int t = 0; t < prob.l(); t++) {
        if (label == 0)
            sum += prob.y[t] * a[t];
        else if (prob.y[t] == label)
            sum += a[t];
    }
    return sum;
}

// m(a) - M(a): the largest -y_t G_t over the variables that can still grow in
// y_t a_t minus the smallest over those that can still shrink; over one
// label only when `label` is nonzero. -inf when either set is empty.
double max_violation(const Problem &prob, const std::vector<double> &a,
                     const std::vector<double> &G, int label) {
    double m = -INF, M = INF;
    for (int t = 0; t < prob.l(); t++) {
        if (label != 0 && prob.y[t] != label) continue;
        Status s = status_of(prob, a, t);
        double v = -prob.y[t] * G[t];
        bool can_grow = prob.y[t] > 0 ? s != UPPER : s != LOWER;
        bool can_shrink = prob.y[t] > 0 ? s != LOWER : s != UPPER;
        if (can_grow) m = std::max(m, v);
        if (can_shrink) M = std::min(M, v);
    }
    return m - M;
}

// The plain solver's bias by definition: the average of y_t G_t over the free
// variables, else the midpoint of the interval the bounded ones leave.
double plain_rho(const Problem &prob, const std::vector<double> &a, const std::vector<double> &G) {
    double ub = INF, lb = -INF, sum = 0;
    int nr_free = 0;
    for (int t = 0; t < prob.l(); t++) {
        double yG = prob.y[t] * G[t];
        Status s = status_of(prob, a, t);
        if (s == FREE) {
            sum += yG;
            nr_free++;
        } else if ((s == UPPER) == (prob.y[t] < 0)) {
            ub = std::min(ub, yG);  // upper bound with y = -1, lower bound with y = +1
        } else {
            lb = std::max(lb, yG);
        }
    }
    return nr_free > 0 ? sum / nr_free : (ub + lb) / 2;
}

// r1 (label +1) or r2 (label -1) of the nu solver, from G itself.
double nu_level(const Problem &prob, const std::vector<double> &a, const std::vector<double> &G,
                int label) {
    double ub = INF, lb = -INF, sum = 0;
    int nr_free = 0;
    for (int t = 0; t < prob.l(); t++) {
        if (prob.y[t] != label) continue;
        Status s = status_of(prob, a, t);
        if (s == FREE) {
            sum += G[t];
            nr_free++;
        } else if (s == UPPER) {
            lb = std::max(lb, G[t]);
        } else {
            ub = std::min(ub, G[t]);
        }
    }
    return nr_free > 0 ? sum / nr_free : (ub + lb) / 2;
}

void expect_close(double actual, double expected, double tol) {
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else if (std::isinf(expected))
        EXPECT_EQ(actual, expected);
    else
        EXPECT_NEAR(actual, expected, tol);
}

// Solves M x = b in place by elimination with partial pivoting; b becomes x.
// False when M is singular.
bool solve_linear(Matrix &M, std::vector<double> &b) {
    int n = static_cast<int>(b.size());
    for (int c = 0; c < n; c++) {
        int pivot = c;
        for (int r = c + 1; r < n; r++)
            if (std::fabs(M[r][c]) > std::fabs(M[pivot][c])) pivot = r;
        if (std::fabs(M[pivot][c]) < 1e-12) return false;
        std::swap(M[c], M[pivot]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < n; r++) {
            double factor = M[r][c] / M[c][c];
            for (int k = c; k < n; k++) M[r][k] -= factor * M[c][k];
            b[r] -= factor * b[c];
        }
    }
    for (int c = n - 1; c >= 0; c--) {
        for (int k = c + 1; k < n; k++) b[c] -= M[c][k] * b[k];
        b[c] /= M[c][c];
    }
    return true;
}

// Equality rows of the problem: y'a fixed, or for the nu solver the sum of
// each label group fixed. Each row holds its coefficients and its value.
struct EqualityRow {
    std::vector<double> coef;
    double value;
};

std::vector<EqualityRow> equality_rows(const Problem &prob, bool per_label) {
    std::vector<EqualityRow> rows;
    for (int label : per_label ? std::vector<int>{+1, -1} : std::vector<int>{0}) {
        EqualityRow row{std::vector<double>(prob.l()), label_sum(prob, prob.alpha, label)};
        for (int t = 0; t < prob.l(); t++)
            row.coef[t] = label == 0 ? prob.y[t] : (prob.y[t] == label ? 1.0 : 0.0);
        rows.push_back(row);
    }
    return rows;
}

// f at the stationary point of one face of the feasible set (each variable at
// its lower bound, its upper bound or free), or +inf when that point does not
// exist or leaves the box.
double face_minimum(const Problem &prob, const std::vector<EqualityRow> &rows,
                    const std::vector<Status> &face) {
    int l = prob.l();
    std::vector<double> a(l, 0.0);
    std::vector<int> free_vars;
    for (int t = 0; t < l; t++) {
        if (face[t] == UPPER) a[t] = prob.C(t);
        if (face[t] == FREE) free_vars.push_back(t);
    }
    // Rows without a free variable must already hold; the others join the
    // stationarity system with a multiplier each.
    std::vector<const EqualityRow *> used;
    std::vector<double> residual;
    for (const EqualityRow &row : rows) {
        double rest = row.value;
        bool touches_free = false;
        for (int t = 0; t < l; t++) {
            if (face[t] != FREE) rest -= row.coef[t] * a[t];
            if (face[t] == FREE && row.coef[t] != 0) touches_free = true;
        }
        if (touches_free) {
            used.push_back(&row);
            residual.push_back(rest);
        } else if (std::fabs(rest) > 1e-12 * (1 + std::fabs(row.value))) {
            return INF;
        }
    }
    int nf = static_cast<int>(free_vars.size());
    int n = nf + static_cast<int>(used.size());
    Matrix M(n, std::vector<double>(n, 0.0));
    std::vector<double> b(n, 0.0);
    for (int i = 0; i < nf; i++) {
        int u = free_vars[i];
        b[i] = -prob.p[u];
        for (int t = 0; t < l; t++)
            if (face[t] != FREE) b[i] -= prob.Q[u][t] * a[t];
        for (int j = 0; j < nf; j++) M[i][j] = prob.Q[u][free_vars[j]];
        for (size_t k = 0; k < used.size(); k++) {
            M[i][nf + k] = used[k]->coef[u];
            M[nf + k][i] = used[k]->coef[u];
        }
    }
    for (size_t k = 0; k < used.size(); k++) b[nf + k] = residual[k];
    if (!solve_linear(M, b)) return INF;
    for (int i = 0; i < nf; i++) {
        int u = free_vars[i];
        if (b[i] < -1e-12 || b[i] > prob.C(u) + 1e-12) return INF;
        a[u] = b[i];
    }
    return objective(prob, a);
}

// Minimum of f over the feasible set by trying every face. The minimiser is
// the stationary point of the face it lies in, and every candidate is
// feasible, so the smallest candidate is the minimum. Needs Q positive
// definite; cost 3^l.
double brute_force_minimum(const Problem &prob, bool per_label) {
    std::vector<EqualityRow> rows = equality_rows(prob, per_label);
    std::vector<Status> face(prob.l(), LOWER);
    double best = INF;
    for (;;) {
        best = std::min(best, face_minimum(prob, rows, face));
        int t = 0;
        while (t < prob.l() && face[t] == FREE) face[t++] = LOWER;
        if (t == prob.l()) break;
        face[t] = face[t] == LOWER ? UPPER : FREE;
    }
    return best;
}

// A random problem with a positive definite Q: a Gram matrix A'A, or an RBF
// kernel over random points signed by the labels. Start values are a mix of
// 0, C and interior values.
Problem random_problem(std::mt19937 &rng, int l) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem prob;
    prob.Cp = 0.1 + 2.9 * unit(rng);
    prob.Cn = 0.1 + 2.9 * unit(rng);
    for (int t = 0; t < l; t++) prob.y.push_back(rng() % 2 ? +1 : -1);
    Matrix Q(l, std::vector<double>(l, 0.0));
    if (rng() % 2) {
        Matrix A(l + 2, std::vector<double>(l));
        for (auto &row : A)
            for (double &v : row) v = normal(rng);
        for (int i = 0; i < l; i++)
            for (int j = 0; j < l; j++)
                for (auto &row : A) Q[i][j] += row[i] * row[j];
    } else {
        double gamma = 0.5 + 4.5 * unit(rng);
        Matrix x(l, std::vector<double>(3));
        for (auto &point : x)
            for (double &v : point) v = unit(rng);
        for (int i = 0; i < l; i++)
            for (int j = 0; j < l; j++) {
                double d2 = 0;
                for (int k = 0; k < 3; k++) d2 += (x[i][k] - x[j][k]) * (x[i][k] - x[j][k]);
                Q[i][j] = prob.y[i] * prob.y[j] * std::exp(-gamma * d2);
            }
    }
    prob.Q = rounded_to_float(Q);
    for (int t = 0; t < l; t++) {
        prob.p.push_back(-2.0 + 3.0 * unit(rng));
        int kind = static_cast<int>(rng() % 3);
        prob.alpha.push_back(kind == 0 ? 0.0 : kind == 1 ? prob.C(t) : prob.C(t) * unit(rng));
    }
    return prob;
}

// A classification-like problem large enough to shrink many times: an RBF
// kernel over random points in the plane with noisy labels. For the plain
// solver p = -1 and every variable starts at 0; for the nu solver p = 0,
// bounds 1 and each label group starts with a quarter of its members at 1.
Problem large_problem(int l, unsigned seed, bool nu) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Matrix x(l, std::vector<double>(2));
    Problem prob;
    for (int t = 0; t < l; t++) {
        x[t] = {unit(rng), unit(rng)};
        double noise = 0.5 * (unit(rng) - 0.5);
        prob.y.push_back(x[t][0] + x[t][1] - 1 + noise > 0 ? +1 : -1);
    }
    prob.Q.assign(l, std::vector<double>(l));
    for (int i = 0; i < l; i++)
        for (int j = 0; j < l; j++) {
            double d2 = (x[i][0] - x[j][0]) * (x[i][0] - x[j][0]) +
                        (x[i][1] - x[j][1]) * (x[i][1] - x[j][1]);
            prob.Q[i][j] = prob.y[i] * prob.y[j] * std::exp(-20 * d2);
        }
    prob.Q = rounded_to_float(prob.Q);
    prob.Cp = prob.Cn = nu ? 1 : 10;
    prob.p.assign(l, nu ? 0.0 : -1.0);
    int seen_pos = 0, seen_neg = 0;
    for (int t = 0; t < l; t++) {
        int &seen = prob.y[t] > 0 ? seen_pos : seen_neg;
        prob.alpha.push_back(nu && seen++ % 4 == 0 ? 1.0 : 0.0);
    }
    return prob;
}

// The text of a run with shrinking off: one "." per min(l, 1000) iterations,
// one "*", the final line.
std::string plain_output(int iterations, int l) {
    return std::string(iterations / std::min(l, 1000), '.') + "*" +
           "\noptimization finished, #iter = " + std::to_string(iterations) + "\n";
}

const char FINAL_LINE[] = "\noptimization finished, #iter = ";

int iterations_of(const std::string &output) {
    size_t at = output.rfind(FINAL_LINE);
    if (at == std::string::npos) return -1;
    return std::atoi(output.c_str() + at + sizeof FINAL_LINE - 1);
}

const double UNTOUCHED = -12345.5;  // marks result fields a solver must not write

struct Outcome {
    std::vector<double> alpha;
    Solver::SolutionInfo si;
    std::string output;
    int iterations;
};

template <class S>
Outcome run_solver(S &solver, const Problem &prob, const DenseQ &q, double eps, int shrinking) {
    Outcome r;
    r.alpha = prob.alpha;
    r.si = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    InfoCapture capture;
    solver.Solve(prob.l(), q, prob.p.data(), prob.y.data(), r.alpha.data(), prob.Cp, prob.Cn,
                 nullptr, eps, &r.si, shrinking);
    r.output = capture.text();
    r.iterations = iterations_of(r.output);
    return r;
}

Outcome solve(const Problem &prob, double eps, int shrinking, bool nu) {
    DenseQ q(prob.Q);
    if (nu) {
        Solver_NU solver;
        return run_solver(solver, prob, q, eps, shrinking);
    }
    Solver solver;
    return run_solver(solver, prob, q, eps, shrinking);
}

// Box, equality rows, KKT within eps against a gradient recomputed here from
// Q, p and alpha, the reported objective, bounds and bias.
void expect_valid_solution(const Problem &prob, const Outcome &run, double eps, bool nu) {
    ASSERT_EQ(run.alpha.size(), prob.alpha.size());
    ASSERT_GE(run.iterations, 0) << run.output;
    for (int t = 0; t < prob.l(); t++) {
        EXPECT_GE(run.alpha[t], 0.0) << "t = " << t;
        EXPECT_LE(run.alpha[t], prob.C(t)) << "t = " << t;
    }
    std::vector<double> G = gradient(prob, run.alpha);
    for (int label : nu ? std::vector<int>{+1, -1} : std::vector<int>{0}) {
        SCOPED_TRACE("label group " + std::to_string(label));
        EXPECT_NEAR(label_sum(prob, run.alpha, label), label_sum(prob, prob.alpha, label), 1e-9);
        EXPECT_LT(max_violation(prob, run.alpha, G, label), eps + 1e-9);
    }
    double f = objective(prob, run.alpha);
    EXPECT_NEAR(run.si.obj, f, 1e-9 * (1 + std::fabs(f)));
    EXPECT_EQ(run.si.upper_bound_p, prob.Cp);
    EXPECT_EQ(run.si.upper_bound_n, prob.Cn);
    if (nu) {
        double r1 = nu_level(prob, run.alpha, G, +1);
        double r2 = nu_level(prob, run.alpha, G, -1);
        expect_close(run.si.r, (r1 + r2) / 2, 1e-8);
        expect_close(run.si.rho, (r1 - r2) / 2, 1e-8);
    } else {
        expect_close(run.si.rho, plain_rho(prob, run.alpha, G), 1e-8);
        EXPECT_EQ(run.si.r, UNTOUCHED);
    }
}

// A problem given entry by entry, for the hand-derived cases.
Problem hand_problem(const Matrix &Q, const std::vector<signed char> &y,
                     const std::vector<double> &alpha, double Cp, double Cn,
                     const std::vector<double> &p) {
    Problem prob;
    prob.Q = rounded_to_float(Q);
    prob.y = y;
    prob.alpha = alpha;
    prob.Cp = Cp;
    prob.Cn = Cn;
    prob.p = p;
    return prob;
}

// p that gives the gradient G at the start values; prob.p must be zero.
std::vector<double> linear_term_for(const Problem &prob, const std::vector<double> &G) {
    std::vector<double> Qa = gradient(prob, prob.alpha);
    std::vector<double> p(G.size());
    for (size_t t = 0; t < G.size(); t++) p[t] = G[t] - Qa[t];
    return p;
}

Problem with_gradient(const Matrix &Q, const std::vector<signed char> &y,
                      const std::vector<double> &alpha, double Cp, double Cn,
                      const std::vector<double> &G) {
    Problem prob = hand_problem(Q, y, alpha, Cp, Cn, std::vector<double>(G.size(), 0.0));
    prob.p = linear_term_for(prob, G);
    return prob;
}

const Matrix I2 = {{1, 0}, {0, 1}};
const Matrix I4 = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

// ---------------------------------------------------------------------------
// Two-variable problems whose single step is worked out by hand.

struct PairCase {
    const char *name;
    Matrix Q;
    std::vector<signed char> y;
    std::vector<double> alpha;
    double Cp, Cn;
    std::vector<double> G;  // gradient at the start values
    std::vector<double> expected_alpha;
    int expected_iterations;
};

TEST(SolverPairUpdate, ClosedFormStepAndClipping) {
    const PairCase cases[] = {
        // i = 0 (largest G among y = -1), j = 1; quad 2, delta (1 - -1) / 2 = 1;
        // raw (-0.5, 1.5); the sum 1 is kept, alpha_i clips to 0, alpha_j = 1.
        // Then G = (0.5, -0.5) and m - M = -1: optimal.
        {"same labels clip at both bounds", I2, {-1, -1}, {0.5, 0.5}, 1, 1, {1, -1}, {0, 1}, 1},
        // i = 0 (-G = 1.5 beats G = -0.5), j = 1; quad 2, delta (1.5 + 0.5) / 2 = 1;
        // raw (1.8, 1.3); diff 0.5 is kept, alpha_i clips to C_i = 1, alpha_j = 0.5.
        {"opposite labels clip at the upper bound", I2, {+1, -1}, {0.8, 0.3}, 1, 2, {-1.5, -0.5},
         {1, 0.5}, 1},
        // i = 1 (G = 1 beats -G = 0), j = 0; delta (-1 - 0) / 2 = -0.5; raw
        // alpha_1 = -0.3, alpha_0 = 0.1; diff -0.4 is kept: alpha_1 = 0, alpha_0 = 0.4.
        {"opposite labels clip at zero", I2, {+1, -1}, {0.6, 0.2}, 1, 1, {0, 1}, {0.4, 0}, 1},
        // Curvature 1 + 1 - 2 = 0 becomes TAU: delta (1 - 0.5) / TAU, the pair
        // lands on the box with the sum 0.5 kept: (0, 0.5).
        {"zero curvature", {{1, 1}, {1, 1}}, {-1, -1}, {0.3, 0.2}, 1, 1, {1, 0.5}, {0, 0.5}, 1},
        // Curvature 1 + 1 - 4 = -2 becomes TAU, so the step goes towards
        // lower f: (0, 0.5). Taken as -2 it would end at (0.5, 0).
        {"negative curvature", {{1, 2}, {2, 1}}, {-1, -1}, {0.3, 0.2}, 1, 1, {1, 0.5}, {0, 0.5}, 1},
        // Curvature 1 + 1 - 4 = -2 becomes TAU: delta (1 - 0.5) / TAU, diff 0.1
        // is kept and alpha_i clips to C_i: (1, 0.9). Taken as -2 it would
        // end at (0.1, 0), the higher of the two ends.
        {"opposite labels, negative curvature", {{1, -2}, {-2, 1}}, {+1, -1}, {0.3, 0.2}, 1, 1,
         {-1, 0.5}, {1, 0.9}, 1},
        // G = 0 at two free variables: m - M = 0, nothing to do.
        {"already optimal", I2, {+1, -1}, {0.5, 0.5}, 1, 1, {0, 0}, {0.5, 0.5}, 0},
    };
    for (const PairCase &c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob = with_gradient(c.Q, c.y, c.alpha, c.Cp, c.Cn, c.G);
        for (int shrinking : {0, 1}) {
            Outcome r = solve(prob, 1e-3, shrinking, false);
            ASSERT_EQ(r.alpha.size(), 2u);
            EXPECT_NEAR(r.alpha[0], c.expected_alpha[0], 1e-12);
            EXPECT_NEAR(r.alpha[1], c.expected_alpha[1], 1e-12);
            EXPECT_EQ(r.output, plain_output(c.expected_iterations, 2));
            EXPECT_NEAR(r.si.obj, objective(prob, r.alpha), 1e-12);
        }
    }
}

// ---------------------------------------------------------------------------
// Degenerate sizes.

TEST(SolverEdge, EmptyProblem) {
    Problem empty;
    for (bool nu : {false, true})
        for (int shrinking : {0, 1}) {
            SCOPED_TRACE(nu ? "nu" : "plain");
            SCOPED_TRACE(shrinking ? "shrinking" : "no shrinking");
            Outcome r = solve(empty, 1e-3, shrinking, nu);
            EXPECT_EQ(r.si.obj, 0.0);
            EXPECT_TRUE(std::isnan(r.si.rho));
            EXPECT_EQ(r.si.upper_bound_p, 1.0);
            EXPECT_EQ(r.si.upper_bound_n, 1.0);
            if (nu)
                EXPECT_TRUE(std::isnan(r.si.r));
            else
                EXPECT_EQ(r.si.r, UNTOUCHED);
            // The countdown starts at min(0, 1000) + 1 = 1 and so expires in
            // the first pass, which prints the one "."; before it, the plain
            // shrinking step sees m - M = -inf and prints its one-time "*".
            // The selection then finds no active variable at once.
            std::string marks = shrinking && !nu ? "*.*" : ".*";
            EXPECT_EQ(r.output, marks + "\noptimization finished, #iter = 0\n");
        }
}

struct SingleCase {
    const char *name;
    signed char y;
    double alpha;
    double C;
    double Q;
    double p;
    double rho;  // by hand from y G, G = Q alpha + p
};

TEST(SolverEdge, SingleVariableNeedsNoIteration) {
    const SingleCase cases[] = {
        // free: rho = y G = 2 * 0.5 - 3 = -2
        {"free, y = +1", +1, 0.5, 1, 2, -3, -2},
        // free: rho = -(1 * 0.25 + 1) = -1.25
        {"free, y = -1", -1, 0.25, 2, 1, 1, -1.25},
        // lower bound with y = +1 only gives an upper end: (G + -inf) / 2
        {"at zero, y = +1", +1, 0, 1, 1, -5, -INF},
        // lower bound with y = -1 only gives a lower end
        {"at zero, y = -1", -1, 0, 1, 1, -5, INF},
        // upper bound with y = +1 only gives a lower end
        {"at the bound, y = +1", +1, 1, 1, 1, 5, INF},
    };
    for (const SingleCase &c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob = hand_problem({{c.Q}}, {c.y}, {c.alpha}, c.C, c.C, {c.p});
        for (int shrinking : {0, 1}) {
            Outcome r = solve(prob, 1e-3, shrinking, false);
            EXPECT_EQ(r.alpha[0], c.alpha);
            EXPECT_EQ(r.output, plain_output(0, 1));
            EXPECT_NEAR(r.si.obj, 0.5 * c.Q * c.alpha * c.alpha + c.p * c.alpha, 1e-15);
            expect_close(r.si.rho, c.rho, 1e-15);
        }
    }
}

TEST(SolverEdge, WarmStartAtOptimumTakesNoIteration) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 30; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        bool nu = trial % 2 == 1;
        Problem prob = random_problem(rng, 2 + trial % 10);
        prob.alpha = solve(prob, 1e-9, 1, nu).alpha;
        // The optimum of a tight run is far inside the loose tolerance.
        Outcome warm = solve(prob, 1e-3, 1, nu);
        EXPECT_EQ(warm.iterations, 0);
        EXPECT_EQ(warm.alpha, prob.alpha);
    }
}

// ---------------------------------------------------------------------------
// The protected rules, one at a time, on a state set up by hand.

// A solver whose members point into vectors owned here, to exercise its
// rules one at a time. Base is Solver or Solver_NU: the using-declarations
// make the rules callable, and the calls still reach Base's overrides.
// Positions start in the caller's order; positions from `active` on count
// as shrunk. G is the exact gradient unless given; G_bar is always exact.
// Solver_NU's calculate_rho needs the record that only its Solve sets.
template <class Base>
class Probe : public Base {
public:
    Probe(const Problem &prob, const DenseQ &q, double eps, int active,
          const std::vector<double> &given_G = {})
        : labels(prob.y),
          values(prob.alpha),
          linear(prob.p),
          grad(given_G.empty() ? gradient(prob, prob.alpha) : given_G),
          grad_bar(prob.l(), 0.0),
          status(prob.l()),
          order(prob.l()),
          bounds(prob.l()) {
        int l = prob.l();
        this->l = l;
        this->Q = &q;
        this->QD = q.get_QD();
        this->eps = eps;
        this->Cp = prob.Cp;
        this->Cn = prob.Cn;
        this->unshrink = false;
        this->active_size = active;
        this->y = labels.data();
        this->alpha = values.data();
        this->p = linear.data();
        this->G = grad.data();
        this->G_bar = grad_bar.data();
        this->alpha_status = status.data();
        this->active_set = order.data();
        this->C = bounds.data();
        for (int t = 0; t < l; t++) bounds[t] = labels[t] > 0 ? prob.Cp : prob.Cn;
        for (int t = 0; t < l; t++) {
            order[t] = t;
            this->update_alpha_status(t);
        }
        for (int t = 0; t < l; t++)
            for (int s = 0; s < l; s++)
                if (this->is_upper_bound(s)) grad_bar[t] += this->get_C(s) * prob.Q[t][s];
    }

    using Solver::active_size;
    using Solver::calculate_rho;
    using Solver::do_shrinking;
    using Solver::reconstruct_gradient;
    using Solver::select_working_set;
    using Solver::unshrink;

    std::vector<signed char> labels;
    std::vector<double> values;
    std::vector<double> linear;
    std::vector<double> grad;
    std::vector<double> grad_bar;
    std::vector<char> status;
    std::vector<int> order;
    std::vector<double> bounds;
};

struct SelectCase {
    const char *name;
    Matrix Q;
    std::vector<signed char> y;
    std::vector<double> alpha;  // C = 1: 0 lower, 1 upper, otherwise free
    std::vector<double> G;
    int active;
    double eps;
    int expected_result;
    int expected_i, expected_j;  // when a pair is returned
    std::vector<int> expected_columns;  // fetched, each over the active positions
};

template <class Base>
void expect_selection(const SelectCase &c) {
    SCOPED_TRACE(c.name);
    Problem prob = hand_problem(c.Q, c.y, c.alpha, 1, 1, std::vector<double>(c.y.size(), 0.0));
    DenseQ q(prob.Q);
    Probe<Base> probe(prob, q, c.eps, c.active, c.G);
    int i = -7, j = -7;
    EXPECT_EQ(probe.select_working_set(i, j), c.expected_result);
    if (c.expected_result == 0) {
        EXPECT_EQ(i, c.expected_i);
        EXPECT_EQ(j, c.expected_j);
    } else {
        EXPECT_EQ(i, -7);
        EXPECT_EQ(j, -7);
    }
    std::vector<std::pair<int, int>> expected_fetches;
    for (int column : c.expected_columns) expected_fetches.emplace_back(column, c.active);
    EXPECT_EQ(q.fetches, expected_fetches);
}

const Matrix I3 = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const Matrix ONES3 = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
const Matrix HALVES3 = {{1, 0.5, 0.5}, {0.5, 1, 0}, {0.5, 0, 1}};

TEST(SolverSelection, WorkingSetRules) {
    const SelectCase cases[] = {
        // -G = 1 at positions 0 and 1: the higher one is i; j = 2, the only
        // variable that can move down.
        {"tie for i goes to the higher position", I3, {+1, +1, +1}, {0, 0, 0.5}, {-1, -1, 0.5},
         3, 1e-3, 0, 1, 2, {1}},
        // i = 0 (-G = 1); j = 1 and 2 both have grad_diff 1.5 and curvature 2.
        {"tie for j goes to the higher position", I3, {+1, +1, +1}, {0, 0.5, 0.5}, {-1, 0.5, 0.5},
         3, 1e-3, 0, 0, 2, {0}},
        // j = 1 has grad_diff 0.1 but curvature 1 + 1 - 4 < 0, scored with TAU:
        // -0.01 / 1e-12 beats j = 2 with -1.5^2 / 2.
        {"negative curvature is scored with TAU", {{1, 2, 0}, {2, 1, 0}, {0, 0, 1}}, {+1, +1, +1},
         {0, 0.5, 0.5}, {-1, -0.9, 0.5}, 3, 1e-3, 0, 0, 1, {0}},
        // Both candidates have curvature 0: with TAU, grad_diff 2 (j = 1) beats
        // grad_diff 1 (j = 2); dividing by 0 would tie them at -inf.
        {"zero curvature is scored with TAU", ONES3, {+1, +1, +1}, {0, 0.5, 0.5}, {-1, 1, 0}, 3,
         1e-3, 0, 0, 1, {0}},
        // i = 0 with y = +1; both j have grad_diff 1.5; curvature 1 + 1 - 2 * 0.5
        // = 1 for j = 1 (same label), 1 + 1 + 2 * 0.5 = 3 for j = 2.
        {"curvature sign follows the labels", HALVES3, {+1, +1, -1}, {0, 0.5, 0.5},
         {-1, 0.5, -0.5}, 3, 1e-3, 0, 0, 1, {0}},
        // i = 0 with y = -1 at its bound (G = 1); curvature 1 + 1 + 2 * 0.5 = 3
        // for j = 1, 1 + 1 - 2 * 0.5 = 1 for j = 2.
        {"curvature sign follows the first label", HALVES3, {-1, +1, -1}, {1, 0.5, 0.5},
         {1, 0.5, -0.5}, 3, 1e-3, 0, 0, 2, {0}},
        // m = 0.3 (position 0), M = 0.2 (position 1): m - M = 0.1.
        {"stops when m - M is below eps", I2, {+1, +1}, {0, 0.5}, {-0.3, -0.2}, 2, 0.11, 1, -1,
         -1, {0}},
        {"goes on when m - M is above eps", I2, {+1, +1}, {0, 0.5}, {-0.3, -0.2}, 2, 0.09, 0, 0, 1,
         {0}},
        // m - M = 0.5 - 0.25, exactly eps.
        {"goes on when m - M equals eps", I2, {+1, +1}, {0, 0.5}, {-0.5, -0.25}, 2, 0.25, 0, 0, 1,
         {0}},
        // Position 2 would violate badly, but it is shrunk; of the two equal
        // free ones, position 1 is i.
        {"shrunk positions are ignored", I3, {+1, +1, +1}, {0.5, 0.5, 0}, {0.1, 0.1, -5}, 2, 1e-3,
         1, -1, -1, {1}},
        {"single free variable", {{1}}, {+1}, {0.5}, {0.7}, 1, 1e-3, 1, -1, -1, {0}},
        {"single bounded variable", {{1}}, {+1}, {0}, {-5}, 1, 1e-3, 1, -1, -1, {0}},
        // y = +1 at its upper bound, y = -1 at zero: nothing can move up.
        {"no candidate for i fetches no column", I2, {+1, -1}, {1, 0}, {-3, 3}, 2, 1e-3, 1, -1, -1,
         {}},
        {"empty active set", I2, {+1, -1}, {0.5, 0.5}, {-3, 3}, 0, 1e-3, 1, -1, -1, {}},
    };
    for (const SelectCase &c : cases) expect_selection<Solver>(c);
}

const Matrix HALF01 = {{1, 0.5, 0, 0}, {0.5, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
const Matrix HALF12 = {{1, 0, 0, 0}, {0, 1, 0.5, 0}, {0, 0.5, 1, 0}, {0, 0, 0, 1}};

// The nu rules: y = (+1, +1, -1, -1) and Q = I unless said otherwise, C = 1.
TEST(SolverNu, WorkingSetRules) {
    const std::vector<signed char> y = {+1, +1, -1, -1};
    const SelectCase cases[] = {
        // ip = 0 (-G 1), in = 2 (G 0.3). Same-group candidates: position 1 with
        // grad_diff 1 + 0.5, position 3 with 0.3 + 0.2; curvature 2 for both.
        {"best pair in the positive group", I4, y, {0.5, 0.5, 0.5, 0.5}, {-1, 0.5, 0.3, -0.2}, 4,
         1e-3, 0, 0, 1, {0, 2}},
        // ip = 0 (-G 0.2), in = 2 (G 1); grad_diff 0.3 at 1, 2 at 3.
        {"best pair in the negative group", I4, y, {0.5, 0.5, 0.5, 0.5}, {-0.2, 0.1, 1, -1}, 4,
         1e-3, 0, 2, 3, {0, 2}},
        // No positive below C: no positive column, the pair is (2, 3).
        {"group without a first candidate", I4, y, {1, 1, 0.5, 0.5}, {-5, -5, 0.6, 0.2}, 4, 1e-3,
         0, 2, 3, {2}},
        // m - M is 0 in the positive group and 0.3 - 0.2 = 0.1 in the negative.
        {"stop test takes the larger group", I4, y, {0.5, 0.5, 0.5, 0.5}, {0.1, 0.1, 0.3, 0.2}, 4,
         0.15, 1, -1, -1, {1, 2}},
        {"larger group above eps goes on", I4, y, {0.5, 0.5, 0.5, 0.5}, {0.1, 0.1, 0.3, 0.2}, 4,
         0.05, 0, 2, 3, {1, 2}},
        // -G = 1 at positions 0 and 1 (both at 0): ip = 1; j = 2 (grad_diff 1.5).
        {"tie for the positive candidate", I4, {+1, +1, +1, -1}, {0, 0, 0.5, 0.5}, {-1, -1, 0.5, 0},
         4, 1e-3, 0, 1, 2, {1, 3}},
        // ip = 0; positions 1 and 2 both have grad_diff 1.5 and curvature 2.
        {"tie for j", I4, {+1, +1, +1, -1}, {0, 0.5, 0.5, 0.5}, {-1, 0.5, 0.5, 0}, 4, 1e-3, 0, 0,
         2, {0, 3}},
        // ip = 0; grad_diff 1.5 at 1 and 2; curvature 1 + 1 - 2 * 0.5 = 1 at 1
        // (read from column ip), 2 at 2.
        {"curvature from the positive column", HALF01, {+1, +1, +1, -1}, {0, 0.5, 0.5, 0.5},
         {-1, 0.5, 0.5, 0}, 4, 1e-3, 0, 0, 1, {0, 3}},
        // in = 1 (G 1); grad_diff 1.5 at 2 and 3; curvature 1 + 1 - 2 * 0.5 = 1
        // at 2 (read from column in), 2 at 3.
        {"curvature from the negative column", HALF12, {+1, -1, -1, -1}, {0.5, 0.5, 0.5, 0.5},
         {0, 1, -0.5, -0.5}, 4, 1e-3, 0, 1, 2, {0, 1}},
        // G = 1 at positions 1 and 2 (both at C): in = 2; j = 3 (grad_diff 1).
        {"tie for the negative candidate", I4, {+1, -1, -1, -1}, {0.5, 1, 1, 0.5}, {0, 1, 1, 0}, 4,
         1e-3, 0, 2, 3, {0, 2}},
        {"empty active set", I4, y, {0.5, 0.5, 0.5, 0.5}, {-1, 1, 1, -1}, 0, 1e-3, 1, -1, -1, {}},
    };
    for (const SelectCase &c : cases) expect_selection<Solver_NU>(c);
}

struct RhoCase {
    const char *name;
    std::vector<signed char> y;
    std::vector<double> alpha;  // C = 1
    std::vector<double> G;
    int active;
    double expected;  // by hand
};

TEST(SolverBias, CalculateRho) {
    const RhoCase cases[] = {
        // free y G: 0.3 and 0.5; the bounded ones do not count.
        {"average over the free variables", {+1, -1, +1, -1}, {0.5, 0.5, 1, 0}, {0.3, -0.5, 7, -9},
         4, 0.4},
        // ub = min(0.6 [lower, +1], 0.1 [upper, -1]) = 0.1;
        // lb = max(0.2 [upper, +1], -0.3 [lower, -1]) = 0.2.
        {"midpoint without free variables", {+1, +1, -1, -1}, {0, 1, 1, 0}, {0.6, 0.2, -0.1, 0.3},
         4, 0.15},
        {"only a lower end", {+1}, {1}, {0.2}, 1, INF},
        {"only an upper end", {+1}, {0}, {0.2}, 1, -INF},
        {"no active variable", {+1, -1}, {0.5, 0.5}, {1, 1}, 0, NaN},
        {"shrunk positions do not count", {+1, +1, +1}, {0.5, 0.5, 0.5}, {0.3, 0.5, 100}, 2, 0.4},
    };
    for (const RhoCase &c : cases) {
        SCOPED_TRACE(c.name);
        int l = static_cast<int>(c.y.size());
        Problem prob = hand_problem(Matrix(l, std::vector<double>(l, 0.0)), c.y, c.alpha, 1, 1,
                                    std::vector<double>(l, 0.0));
        DenseQ q(prob.Q);
        Probe<Solver> probe(prob, q, 1e-3, c.active, c.G);
        expect_close(probe.calculate_rho(), c.expected, 1e-15);
    }
}

// Every per-position array and the matrix still describe the variable that
// active_set names at each position.
template <class Base>
void expect_positions_consistent(const Probe<Base> &probe, const Problem &prob, const DenseQ &q,
                                 const std::vector<double> &caller_G,
                                 const std::vector<double> &caller_G_bar) {
    int l = prob.l();
    for (int t = 0; t < l; t++) {
        int v = probe.order[t];
        SCOPED_TRACE("position " + std::to_string(t) + " holds variable " + std::to_string(v));
        ASSERT_TRUE(v >= 0 && v < l);
        EXPECT_EQ(probe.labels[t], prob.y[v]);
        EXPECT_EQ(probe.values[t], prob.alpha[v]);
        EXPECT_EQ(probe.linear[t], prob.p[v]);
        EXPECT_EQ(probe.grad[t], caller_G[v]);
        EXPECT_EQ(probe.grad_bar[t], caller_G_bar[v]);
        EXPECT_EQ(probe.status[t], status_of(prob, prob.alpha, v));
        EXPECT_EQ(q.get_QD()[t], static_cast<float>(prob.Q[v][v]));
        for (int s = 0; s < l; s++)
            EXPECT_EQ(q.entry(t, s), static_cast<float>(prob.Q[v][probe.order[s]]));
    }
}

struct ShrinkCase {
    const char *name;
    std::vector<signed char> y;
    std::vector<double> alpha;  // C = 1
    std::vector<double> G;
    bool unshrink_done;
    int expected_active;
    std::vector<int> expected_order;  // variable at each position afterwards
};

template <class Base>
void expect_shrinking(const ShrinkCase &c) {
    SCOPED_TRACE(c.name);
    int l = static_cast<int>(c.y.size());
    std::mt19937 rng(l);
    Problem prob = random_problem(rng, l);
    prob.y = c.y;
    prob.alpha = c.alpha;
    prob.Cp = prob.Cn = 1;
    DenseQ q(prob.Q);
    Probe<Base> probe(prob, q, 1e-3, l, c.G);
    probe.unshrink = c.unshrink_done;
    std::vector<double> caller_G_bar = probe.grad_bar;
    InfoCapture capture;
    probe.do_shrinking();
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(probe.active_size, c.expected_active);
    EXPECT_EQ(probe.order, c.expected_order);
    expect_positions_consistent(probe, prob, q, c.G, caller_G_bar);
}

TEST(SolverShrinking, ShrinkingPass) {
    const ShrinkCase cases[] = {
        // Thresholds: largest -G that can grow 0 (position 2), largest G that
        // can shrink 0.5 (position 4). Position 0 (G = 2 > 0.5) and 1 (-G = 2 > 0)
        // go; position 3 (G = 0.5, not above 0.5) and the free ones stay.
        // 0 swaps with 4, then 1 with 3.
        {"bounded variables beyond the thresholds leave", {+1, +1, +1, +1, +1},
         {0, 1, 0.5, 0, 0.5}, {2, -2, 0, 0.5, 0.5}, false, 3, {4, 3, 2, 1, 0}},
        // Thresholds 0.2 and 0.2 from the free ones. Position 1 (y = -1 at C,
        // -G = 3 > 0.2) swaps with 3; position 2 (y = -1 at 0, G = 3 > 0.2)
        // is the last one and simply leaves.
        {"mixed labels", {+1, -1, -1, +1}, {0.5, 1, 0, 0.5}, {0.2, -3, 3, -0.2}, false, 2,
         {0, 3, 2, 1}},
        // Thresholds -1 and -1: both bounded variables leave, nothing stays.
        {"everything can leave", {+1, +1}, {0, 1}, {1, -1}, true, 0, {0, 1}},
        // Free variables stay whatever their gradient.
        {"free variables never leave", {+1, -1, +1}, {0.5, 0.5, 0.5}, {5, -5, -5}, false, 3,
         {0, 1, 2}},
    };
    for (const ShrinkCase &c : cases) expect_shrinking<Solver>(c);
}

TEST(SolverNu, ShrinkingPass) {
    const ShrinkCase cases[] = {
        // Negative thresholds from the free ones: largest G not at 0 is 0.3,
        // largest -G not at C is 0.1. Position 3 (at C, -G 0.2 > 0.1) leaves
        // and swaps with 4; position 4 (at 0, G 0.2, not above 0.3) stays.
        {"negative group thresholds", {+1, -1, -1, -1, -1}, {0.5, 0.5, 0.5, 1, 0},
         {0, 0.3, -0.1, -0.2, 0.2}, false, 4, {0, 1, 2, 4, 3}},
        // Positive thresholds: largest -G below C 0.3, largest G above 0 0.1.
        // Position 3 (at C, -G 0.2, not above 0.3) stays; position 4 (at 0,
        // G 0.2 > 0.1) leaves.
        {"positive group thresholds", {-1, +1, +1, +1, +1}, {0.5, 0.5, 0.5, 1, 0},
         {0, -0.3, 0.1, -0.2, 0.2}, false, 4, {0, 1, 2, 3, 4}},
        // All four thresholds 0: every bounded variable leaves; position 1
        // takes the free 3 after 5 and 4 have left from the end.
        {"every bounded variable leaves", {+1, +1, +1, -1, -1, -1}, {0.5, 0, 1, 0.5, 0, 1},
         {0, 2, -2, 0, 2, -2}, true, 2, {0, 3, 2, 1, 4, 5}},
    };
    for (const ShrinkCase &c : cases) expect_shrinking<Solver_NU>(c);
}

template <class Base>
void expect_unshrink_once(const std::string &mark) {
    // Positions 0 and 1 are active and free with equal gradients (m - M = 0);
    // 2 (at 0) and 3 (at C) are shrunk with a stale gradient.
    std::mt19937 rng(3);
    Problem prob = random_problem(rng, 4);
    prob.y = {+1, +1, +1, +1};
    prob.Cp = prob.Cn = 1;
    prob.alpha = {0.5, 0.5, 0, 1};
    prob.p.assign(4, 0.0);
    std::vector<double> exact = {0.1, 0.1, 0.05, -0.5};
    prob.p = linear_term_for(prob, exact);
    DenseQ q(prob.Q);
    Probe<Base> probe(prob, q, 1e-3, 2, {0.1, 0.1, 99, 99});
    InfoCapture capture;
    probe.do_shrinking();
    // Reconstruction with 2 free of 2 active prints no warning; the pass over
    // all four with thresholds -0.1 and 0.1 brings 2 back (G 0.05) and sends
    // 3 (-G 0.5) out again.
    EXPECT_EQ(capture.text(), mark);
    EXPECT_TRUE(probe.unshrink);
    EXPECT_EQ(probe.active_size, 3);
    for (int t = 0; t < 4; t++) EXPECT_NEAR(probe.grad[t], exact[t], 1e-12) << "t = " << t;
    probe.grad[3] = 99;
    probe.do_shrinking();
    EXPECT_EQ(capture.text(), mark);
    EXPECT_EQ(probe.active_size, 3);
    EXPECT_EQ(probe.grad[3], 99);
}

TEST(SolverShrinking, UnshrinkEventHappensOnce) { expect_unshrink_once<Solver>("*"); }

TEST(SolverNu, UnshrinkEventHappensOnceSilently) { expect_unshrink_once<Solver_NU>(""); }

struct ReconstructCase {
    const char *name;
    std::vector<double> alpha;  // C = 1; shrunk positions are at a bound
    int active;
    bool expect_warning;    // 2 * free < active
    bool loop_over_shrunk;  // free * l > 2 * active * (l - active)
};

TEST(SolverShrinking, ReconstructGradient) {
    const ReconstructCase cases[] = {
        // 2 * 2 = 4 is not below 4; 2 * 5 = 10 > 2 * 4 * 1 = 8
        {"half free", {0.5, 0, 0.5, 1, 0}, 4, false, true},
        // 2 < 4; 1 * 5 = 5 <= 8
        {"one free short of half", {0.5, 0, 1, 0, 1}, 4, true, false},
        // 4 >= 3; 2 * 6 = 12 <= 2 * 3 * 3 = 18
        {"few shrunk positions", {0.5, 0.5, 0, 1, 0, 1}, 3, false, false},
        // 8 < 9; 4 * 10 = 40 > 2 * 9 * 1 = 18
        {"one shrunk position", {0.5, 0.5, 0.5, 0.5, 0, 0, 1, 1, 0, 1}, 9, true, true},
        {"nothing shrunk", {0.5, 0, 1}, 3, false, false},
    };
    for (const ReconstructCase &c : cases) {
        SCOPED_TRACE(c.name);
        int l = static_cast<int>(c.alpha.size());
        std::mt19937 rng(11 + l);
        Problem prob = random_problem(rng, l);
        prob.alpha = c.alpha;
        prob.Cp = prob.Cn = 1;
        std::vector<double> exact = gradient(prob, prob.alpha);
        std::vector<double> stale = exact;
        for (int t = c.active; t < l; t++) stale[t] = 99;
        DenseQ q(prob.Q);
        Probe<Solver> probe(prob, q, 1e-3, c.active, stale);
        InfoCapture capture;
        probe.reconstruct_gradient();
        EXPECT_EQ(capture.text(), c.expect_warning ? "\nWarning: using -h 0 may be faster\n" : "");
        EXPECT_EQ(probe.active_size, c.active);
        for (int t = 0; t < l; t++) EXPECT_NEAR(probe.grad[t], exact[t], 1e-12) << "t = " << t;
        std::vector<std::pair<int, int>> expected_fetches;
        if (c.active < l) {
            if (c.loop_over_shrunk) {
                for (int t = c.active; t < l; t++) expected_fetches.emplace_back(t, c.active);
            } else {
                for (int t = 0; t < c.active; t++)
                    if (status_of(prob, prob.alpha, t) == FREE) expected_fetches.emplace_back(t, l);
            }
        }
        EXPECT_EQ(q.fetches, expected_fetches);
    }
}

// A matrix that forwards to another but keeps get_Q_once's default, the
// whole prefix through get_Q: the columns reconstruct_gradient took before
// a matrix could compute just the entries it reads.
class WholeColumns : public QMatrix {
public:
    explicit WholeColumns(const QMatrix &q) : q_(q) {}
    const float *get_Q(int column, int len) const override { return q_.get_Q(column, len); }
    const float *get_QD() const override { return q_.get_QD(); }
    void swap_index(int i, int j) const override { q_.swap_index(i, j); }
    long long entry_work() const override { return q_.entry_work(); }

private:
    const QMatrix &q_;
};

// A cache of a few columns cannot keep the free ones, so reconstructing
// the gradient computes the shrunk positions' entries of each free column
// apart: the same solution, bit for bit, the same output, and fewer
// entries computed than with whole columns (which shows the entries apart
// were taken). Shrinking begins after l iterations, which this problem
// exceeds.
TEST(SolverShrinking, EntriesComputedApartGiveTheWholeColumnsSolution) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1, 1);
    const int l = 600;
    std::vector<std::vector<svm_node>> rows(l);
    std::vector<svm_node *> x(l);
    std::vector<double> target(l, 0.0), p(l, -1.0);
    std::vector<signed char> y(l);
    for (int i = 0; i < l; i++) {
        double a = u(rng), b = u(rng);
        rows[i] = {{1, a}, {2, b}, {-1, 0}};
        x[i] = rows[i].data();
        y[i] = a * a + b * b + 0.3 * u(rng) < 0.5 ? 1 : -1;
    }
    svm_problem prob{l, target.data(), x.data()};
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    param.gamma = 4;
    param.cache_size = 0.05;  // the headers and about a dozen columns
    Outcome run[2];
    long long computed[2];
    for (int k = 0; k < 2; k++) {
        run[k].alpha.assign(l, 0.0);
        long long before = svmkit::kernel_evaluations();
        {
            svmkit::SVC_Q q(prob, param, y.data());
            WholeColumns whole(q);
            InfoCapture capture;
            Solver solver;
            solver.Solve(l, k == 0 ? static_cast<const QMatrix &>(q) : whole, p.data(), y.data(),
                         run[k].alpha.data(), 10, 10, nullptr, 1e-3, &run[k].si, 1);
            run[k].output = capture.text();
        }
        computed[k] = svmkit::kernel_evaluations() - before;
    }
    EXPECT_EQ(memcmp(run[0].alpha.data(), run[1].alpha.data(), sizeof(double) * l), 0);
    // Bit for bit; r is the nu solver's alone.
    const double Solver::SolutionInfo::*fields[] = {&Solver::SolutionInfo::obj, &Solver::SolutionInfo::rho,
                                                    &Solver::SolutionInfo::upper_bound_p,
                                                    &Solver::SolutionInfo::upper_bound_n};
    for (auto field : fields) EXPECT_EQ(memcmp(&(run[0].si.*field), &(run[1].si.*field), sizeof(double)), 0);
    EXPECT_EQ(run[0].output, run[1].output);
    EXPECT_NE(run[0].output.find('*'), std::string::npos) << "no reconstruction: " << run[0].output;
    EXPECT_LT(computed[0], computed[1]);
}

// ---------------------------------------------------------------------------
// Random problems against the brute-force minimum.

TEST(SolverRandom, MatchesBruteForceWithAndWithoutShrinking) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 150; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        bool nu = trial % 3 == 2;
        Problem prob = random_problem(rng, 1 + trial % 9);
        double best = brute_force_minimum(prob, nu);
        ASSERT_TRUE(std::isfinite(best));
        for (int shrinking : {0, 1}) {
            SCOPED_TRACE(shrinking ? "shrinking" : "no shrinking");
            SCOPED_TRACE(nu ? "nu" : "plain");
            const double eps = 1e-9;
            Outcome r = solve(prob, eps, shrinking, nu);
            expect_valid_solution(prob, r, eps, nu);
            EXPECT_NEAR(r.si.obj, best, 1e-6 * std::max(1.0, std::fabs(best)));
        }
    }
}

TEST(SolverRandom, ShrinkingReachesTheSameObjective) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 40; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        bool nu = trial % 2 == 1;
        Problem prob = random_problem(rng, 20 + static_cast<int>(rng() % 180));
        const double eps = 1e-8;
        Outcome plain = solve(prob, eps, 0, nu);
        Outcome shrunk = solve(prob, eps, 1, nu);
        expect_valid_solution(prob, plain, eps, nu);
        expect_valid_solution(prob, shrunk, eps, nu);
        EXPECT_NEAR(shrunk.si.obj, plain.si.obj, 1e-6 * std::max(1.0, std::fabs(plain.si.obj)));
    }
}

// A plain solver that, after every shrinking pass, checks that the arrays
// and the matrix still follow one permutation of the caller's variables and
// that G (active positions) and G_bar (all positions) are exact.
class WatchedSolver : public Solver {
public:
    WatchedSolver(const Problem &problem, const DenseQ &matrix) : prob(problem), q(matrix) {}

    int passes = 0;
    int smallest_active = std::numeric_limits<int>::max();
    bool order_kept = true;
    double worst_error = 0;

private:
    const Problem &prob;
    const DenseQ &q;

    void do_shrinking() override {
        Solver::do_shrinking();
        ++passes;
        smallest_active = std::min(smallest_active, active_size);
        check();
    }

    void check() {
        for (int t = 0; t < l; t++) {
            int v = active_set[t];
            order_kept = order_kept && y[t] == prob.y[v] && p[t] == prob.p[v] &&
                         QD[t] == static_cast<float>(prob.Q[v][v]);
            double exact_G = p[t], exact_G_bar = 0;
            for (int s = 0; s < l; s++) {
                float entry = q.entry(t, s);
                order_kept = order_kept && entry == static_cast<float>(prob.Q[v][active_set[s]]);
                exact_G += alpha[s] * entry;
                if (is_upper_bound(s)) exact_G_bar += get_C(s) * entry;
            }
            worst_error = std::max(worst_error, std::fabs(G_bar[t] - exact_G_bar));
            if (t < active_size) worst_error = std::max(worst_error, std::fabs(G[t] - exact_G));
        }
    }
};

// A plain solver whose first shrinking pass leaves out every variable at a
// bound, whatever its gradient, and whose later passes do nothing, so that
// the active set turns optimal while shrunk variables still violate. It logs
// its calls: 'o' a selection that found the active set optimal, 's' one that
// returned a pair, 'D' a shrinking pass.
class ShrinkAllBounded : public Solver {
public:
    std::string calls;

private:
    bool shrunk_once = false;

    int select_working_set(int &i, int &j) override {
        int optimal = Solver::select_working_set(i, j);
        calls += optimal ? 'o' : 's';
        return optimal;
    }

    void do_shrinking() override {
        calls += 'D';
        if (shrunk_once) return;
        shrunk_once = true;
        int t = 0;
        while (t < active_size) {
            if (is_free(t))
                t++;
            else
                swap_index(t, --active_size);
        }
    }
};

TEST(SolverShrinking, MainLoopResumesShrinkingAfterFindingMoreWork) {
    std::mt19937 rng(31);
    int resumptions = 0;
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Problem prob = random_problem(rng, 9);
        DenseQ q(prob.Q);
        ShrinkAllBounded solver;
        const double eps = 1e-9;
        Outcome r = run_solver(solver, prob, q, eps, 1);
        expect_valid_solution(prob, r, eps, false);
        double best = brute_force_minimum(prob, false);
        EXPECT_NEAR(r.si.obj, best, 1e-6 * std::max(1.0, std::fabs(best)));
        // After the check over all positions finds a pair, the very next
        // pass shrinks (and prints its ".").
        for (size_t at = solver.calls.find("os"); at != std::string::npos;
             at = solver.calls.find("os", at + 1)) {
            EXPECT_EQ(solver.calls.substr(at, 3), "osD") << "call " << at << " of " << solver.calls;
            resumptions++;
        }
    }
    // The rule must actually have been exercised.
    EXPECT_GT(resumptions, 0);
}

TEST(SolverRandom, LargeProblemKeepsCallerOrderThroughShrinking) {
    for (bool nu : {false, true}) {
        SCOPED_TRACE(nu ? "nu" : "plain");
        Problem prob = large_problem(2000, 5, nu);
        const double eps = 1e-5;
        Outcome plain = solve(prob, eps, 0, nu);
        EXPECT_EQ(plain.output, plain_output(plain.iterations, prob.l()));
        expect_valid_solution(prob, plain, eps, nu);

        DenseQ q(prob.Q);
        Outcome shrunk;
        if (nu) {
            Solver_NU solver;
            shrunk = run_solver(solver, prob, q, eps, 1);
        } else {
            WatchedSolver solver(prob, q);
            shrunk = run_solver(solver, prob, q, eps, 1);
            EXPECT_GE(solver.passes, 2);
            EXPECT_LT(solver.smallest_active, prob.l());
            EXPECT_TRUE(solver.order_kept);
            EXPECT_LT(solver.worst_error, 1e-9);
        }
        EXPECT_GT(q.swaps, 0);
        EXPECT_GE(std::count(shrunk.output.begin(), shrunk.output.end(), '.'), 2) << shrunk.output;
        expect_valid_solution(prob, shrunk, eps, nu);
        EXPECT_NEAR(shrunk.si.obj, plain.si.obj, 1e-6 * std::fabs(plain.si.obj));
    }
}

// ---------------------------------------------------------------------------
// The nu solver.

struct NuRhoCase {
    const char *name;
    std::vector<double> alpha;  // y = (+1, +1, -1, -1), C = 1, Q = I
    std::vector<double> G;
    double eps;
    double expected_r, expected_rho;  // by hand
};

TEST(SolverNu, BiasAndRFromTheFinalGradient) {
    const NuRhoCase cases[] = {
        // m - M is 1.1 - 0.9 = 0.2 in each group, below eps = 0.5: no step.
        // r1 = (0.9 + 1.1) / 2 = 1, r2 = (0.1 + 0.3) / 2 = 0.2.
        {"free averages", {0.5, 0.5, 0.5, 0.5}, {0.9, 1.1, 0.1, 0.3}, 0.5, 0.6, 0.4},
        // No free positive: r1 = (0.2 [at C] + 0.6 [at 0]) / 2 = 0.4; r2 = 0.2.
        {"midpoint of a group without free variables", {1, 0, 0.5, 0.5}, {0.2, 0.6, 0.2, 0.2},
         1e-3, 0.3, 0.1},
    };
    for (const NuRhoCase &c : cases) {
        SCOPED_TRACE(c.name);
        Problem prob = with_gradient(I4, {+1, +1, -1, -1}, c.alpha, 1, 1, c.G);
        Outcome r = solve(prob, c.eps, 0, true);
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(r.alpha, c.alpha);
        EXPECT_NEAR(r.si.r, c.expected_r, 1e-12);
        EXPECT_NEAR(r.si.rho, c.expected_rho, 1e-12);
    }
}

TEST(SolverNu, GroupWithoutCandidateFetchesNoColumn) {
    // Both positives at C: only the negatives can pair. i = 2 (G 0.6), j = 3;
    // delta (0.6 - 0.2) / 2 = 0.2 gives (0.3, 0.7), after which G = 0.4 at both.
    Problem prob = with_gradient(I4, {+1, +1, -1, -1}, {1, 1, 0.5, 0.5}, 1, 1, {-1, -1, 0.6, 0.2});
    DenseQ q(prob.Q);
    Solver_NU solver;
    Outcome r = run_solver(solver, prob, q, 1e-3, 0);
    EXPECT_EQ(r.iterations, 1);
    for (int t = 0; t < 4; t++)
        EXPECT_NEAR(r.alpha[t], std::vector<double>({1, 1, 0.3, 0.7})[t], 1e-12) << "t = " << t;
    ASSERT_GE(q.fetches.size(), 4u);
    // Setup fetches every nonzero variable; afterwards only negatives.
    for (size_t k = 4; k < q.fetches.size(); k++)
        EXPECT_GE(q.fetches[k].first, 2) << "fetch " << k;
}

// ---------------------------------------------------------------------------
// Progress output without shrinking.

struct OutputCase {
    const char *name;
    int l;
    unsigned seed;
    double eps;
    bool nu;
};

TEST(SolverOutput, MarksWithoutShrinking) {
    // Seeds picked for problems that take at least l iterations.
    const OutputCase cases[] = {
        {"three variables", 3, 13, 1e-10, false},   {"four variables", 4, 1, 1e-10, false},
        {"seven variables", 7, 29, 1e-10, false},   {"twelve variables", 12, 26, 1e-10, false},
        {"nu, three variables", 3, 13, 1e-10, true}, {"nu, five variables", 5, 7, 1e-10, true},
        {"nu, twelve variables", 12, 26, 1e-10, true},
        {"more than 1000 variables", 1200, 7, 1e-5, false},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        Problem prob = c.l > 100 ? large_problem(c.l, c.seed, c.nu) : random_problem(rng, c.l);
        Outcome r = solve(prob, c.eps, 0, c.nu);
        ASSERT_GE(r.iterations, 0) << r.output;
        EXPECT_EQ(r.output, plain_output(r.iterations, c.l));
        // The case must produce marks to say anything about them.
        EXPECT_GE(r.iterations, std::min(c.l, 1000)) << r.output;
    }
}

// ---------------------------------------------------------------------------
// The selection's scans and the gradient update, serial and vector forms,
// against references written from the rules: the largest (least) value
// among the candidates, NaN never a candidate's winner, and the last
// position among equal values. Inputs are drawn from small pools so that
// ties, signed zeros, infinities and NaN are common; sizes cover the
// vector tails.

using svmkit::Extremum;
using svmkit::SecondScan;

struct LoopInputs {
    std::vector<signed char> y;
    std::vector<char> status;
    std::vector<double> G;
    std::vector<float> QD, row_plus, row_minus;
};

LoopInputs random_loop_inputs(std::mt19937 &rng, int n) {
    const double values[] = {-INF, -2, -1, -0.0, 0.0, 0.5, 1, 2, INF, NaN};
    const float entries[] = {0.0f, -0.0f, 0.25f, 1, 2, -1, 3e38f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    LoopInputs in;
    std::uniform_real_distribution<double> u(-3, 3);
    for (int t = 0; t < n; t++) {
        in.y.push_back(rng() % 2 ? +1 : -1);
        in.status.push_back(static_cast<char>(rng() % 3));
        in.G.push_back(rng() % 3 ? values[rng() % 10] : u(rng));
        in.QD.push_back(rng() % 2 ? entries[rng() % 9] : static_cast<float>(u(rng)));
        in.row_plus.push_back(rng() % 2 ? entries[rng() % 9] : static_cast<float>(u(rng)));
        in.row_minus.push_back(rng() % 2 ? entries[rng() % 9] : static_cast<float>(u(rng)));
    }
    return in;
}

// The extreme of (position, value) candidates by the rule; -1 and `none`
// when there are none.
Extremum reference_extreme(const std::vector<std::pair<int, double>> &candidates, bool maximum,
                           double none) {
    Extremum e{none, -1};
    for (const auto &c : candidates) {
        if (std::isnan(c.second)) continue;
        bool better = maximum ? c.second > e.value : c.second < e.value;
        if (e.index == -1 || better || c.second == e.value) e = {c.second, c.first};
    }
    return e;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_extremum(const Extremum &got, const Extremum &want, const char *what) {
    EXPECT_EQ(got.index, want.index) << what;
    EXPECT_TRUE(same_bits(got.value, want.value)) << what << ": " << got.value << " vs " << want.value;
}

TEST(SolverLoops, ViolatorScanFollowsTheSerialRule) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 400; trial++) {
        int n = trial % 41;
        SCOPED_TRACE("n = " + std::to_string(n) + ", trial " + std::to_string(trial));
        LoopInputs in = random_loop_inputs(rng, n);
        std::vector<std::pair<int, double>> plus_candidates, minus_candidates;
        for (int t = 0; t < n; t++) {
            if (in.y[t] == +1 && in.status[t] != 1) plus_candidates.emplace_back(t, -in.G[t]);
            if (in.y[t] != +1 && in.status[t] != 0) minus_candidates.emplace_back(t, in.G[t]);
        }
        Extremum want_plus = reference_extreme(plus_candidates, true, -INF);
        Extremum want_minus = reference_extreme(minus_candidates, true, -INF);
        for (bool vectorised : {false, true}) {
            if (vectorised && !svmkit::solver_loops_vectorised()) continue;
            Extremum plus{0, 0}, minus{0, 0};
            svmkit::scan_violators(in.y.data(), in.status.data(), in.G.data(), n, vectorised, plus, minus);
            expect_extremum(plus, want_plus, vectorised ? "vector plus" : "serial plus");
            expect_extremum(minus, want_minus, vectorised ? "vector minus" : "serial minus");
        }
    }
}

TEST(SolverLoops, SecondScanFollowsTheSerialRule) {
    std::mt19937 rng(6);
    const double gmaxes[] = {-INF, -1, 0.0, 0.5, 2, INF};
    for (int trial = 0; trial < 600; trial++) {
        int n = trial % 37;
        SCOPED_TRACE("n = " + std::to_string(n) + ", trial " + std::to_string(trial));
        LoopInputs in = random_loop_inputs(rng, n);
        SecondScan scan{};
        bool nu = trial % 2 == 1;
        scan.gmax_plus = gmaxes[rng() % 6];
        scan.gmax_minus = nu ? gmaxes[rng() % 6] : scan.gmax_plus;
        scan.row_plus = in.row_plus.data();
        scan.row_minus = nu ? in.row_minus.data() : in.row_plus.data();
        // A group without a first variable has no row.
        if (scan.gmax_plus == -INF && nu) scan.row_plus = nullptr;
        if (scan.gmax_minus == -INF && nu) scan.row_minus = nullptr;
        scan.self_plus = rng() % 2 ? 1.0 : 0.0;
        scan.self_minus = nu ? 0.5 : scan.self_plus;
        scan.k_plus = nu ? -2.0 : (trial % 4 == 0 ? 2.0 : -2.0);
        scan.k_minus = nu ? -2.0 : -scan.k_plus;
        scan.tau = 1e-12;

        std::vector<std::pair<int, double>> plus_values, minus_values, objectives;
        for (int j = 0; j < n; j++) {
            bool plus = in.y[j] == +1;
            if (plus ? in.status[j] == 0 : in.status[j] == 1) continue;
            double v = plus ? in.G[j] : -in.G[j];
            (plus ? plus_values : minus_values).emplace_back(j, v);
            double grad_diff = (plus ? scan.gmax_plus : scan.gmax_minus) + v;
            if (!(grad_diff > 0)) continue;
            const float *row = plus ? scan.row_plus : scan.row_minus;
            double quad = ((plus ? scan.self_plus : scan.self_minus) + static_cast<double>(in.QD[j])) +
                          (plus ? scan.k_plus : scan.k_minus) * static_cast<double>(row[j]);
            objectives.emplace_back(j, -(grad_diff * grad_diff) / (quad > 0 ? quad : scan.tau));
        }
        Extremum want_plus = reference_extreme(plus_values, true, -INF);
        Extremum want_minus = reference_extreme(minus_values, true, -INF);
        Extremum want_obj = reference_extreme(objectives, false, INF);
        for (bool vectorised : {false, true}) {
            if (vectorised && !svmkit::solver_loops_vectorised()) continue;
            SCOPED_TRACE(vectorised ? "vector" : "serial");
            SecondScan got = scan;
            svmkit::scan_second(in.y.data(), in.status.data(), in.G.data(), in.QD.data(), n, vectorised, got);
            // The largest values feed only a comparison of their sum, where
            // the sign of a zero does not count: compared as numbers.
            EXPECT_EQ(got.max2_plus, want_plus.value);
            EXPECT_EQ(got.max2_minus, want_minus.value);
            expect_extremum({got.obj_min, got.index}, want_obj, "objective");
        }
    }
}

// The vector scan takes a shorter form when both groups share gmax, row and
// self term and have opposite k (C-SVC and epsilon-SVR); each term in turn
// made to differ (or a zero's sign) must lead back to the general form,
// whose result the serial scan gives.
TEST(SolverLoops, SecondScanFormFollowsEveryTerm) {
    if (!svmkit::solver_loops_vectorised()) GTEST_SKIP() << "no vector form on this processor";
    std::mt19937 rng(8);
    for (int variant = 0; variant < 7; variant++) {
        for (int trial = 0; trial < 60; trial++) {
            int n = 1 + trial % 29;
            SCOPED_TRACE("variant " + std::to_string(variant) + ", n = " + std::to_string(n));
            LoopInputs in = random_loop_inputs(rng, n);
            SecondScan scan{};
            scan.gmax_plus = scan.gmax_minus = trial % 3 == 0 ? 0.0 : 0.5;
            scan.row_plus = scan.row_minus = in.row_plus.data();
            scan.self_plus = scan.self_minus = 1.0;
            scan.k_plus = trial % 2 ? 2.0 : -2.0;
            scan.k_minus = -scan.k_plus;
            scan.tau = 1e-12;
            switch (variant) {
                case 1: scan.gmax_minus = 2; break;
                case 2: scan.gmax_minus = scan.gmax_plus == 0 ? -0.0 : 1; break;
                case 3: scan.row_minus = in.row_minus.data(); break;
                case 4: scan.self_minus = 0.5; break;
                case 5: scan.k_minus = scan.k_plus; break;
                case 6: scan.k_minus = -0.5 * scan.k_plus; break;
                default: break;  // the shared form itself
            }
            SecondScan want = scan, got = scan;
            svmkit::scan_second(in.y.data(), in.status.data(), in.G.data(), in.QD.data(), n, false, want);
            svmkit::scan_second(in.y.data(), in.status.data(), in.G.data(), in.QD.data(), n, true, got);
            EXPECT_EQ(got.max2_plus, want.max2_plus);
            EXPECT_EQ(got.max2_minus, want.max2_minus);
            expect_extremum({got.obj_min, got.index}, {want.obj_min, want.index}, "objective");
        }
    }
}

// Each element of the update on its own, as the serial loop computes it.
TEST(SolverLoops, GradientUpdateIsElementwise) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 3, 4, 5, 17, 64, 1001}) {
        LoopInputs in = random_loop_inputs(rng, n);
        for (double &g : in.G)
            if (std::isnan(g)) g = 0.5;
        std::vector<double> want = in.G;
        const double di = 0.3, dj = -1.7;
        for (int k = 0; k < n; k++)
            want[k] = want[k] + (static_cast<double>(in.row_plus[k]) * di + static_cast<double>(in.row_minus[k]) * dj);
        for (bool vectorised : {false, true}) {
            if (vectorised && !svmkit::solver_loops_vectorised()) continue;
            std::vector<double> got = in.G;
            svmkit::update_gradient(got.data(), in.row_plus.data(), in.row_minus.data(), di, dj, n, vectorised);
            for (int k = 0; k < n; k++)
                ASSERT_TRUE(same_bits(got[k], want[k]) || (std::isnan(got[k]) && std::isnan(want[k])))
                    << "n = " << n << ", k = " << k << (vectorised ? ", vector" : ", serial");
        }
    }
}


// On a team the loops run in pieces; the pieces' extremes, combined, are
// the whole scan's to the bit (ties between pieces among them: the value
// pools make them common), and every element of the updates is the serial
// loop's.
TEST(SolverLoops, TeamPiecesGiveTheWholeLoopsResults) {
    svm_set_num_threads(8);
    std::mt19937 rng(9);
    svmkit::with_team(8, [&](svmkit::Team &team) {
        // Let helpers join, so that the loops are cut.
        for (int k = 0; k < 200000 && team.members() < 4; k++) std::this_thread::yield();
        ASSERT_GE(team.members(), 2);
        for (int n : {2048, 3001, 5000, 16001}) {
            for (int trial = 0; trial < 20; trial++) {
                SCOPED_TRACE("n = " + std::to_string(n) + ", trial " + std::to_string(trial));
                LoopInputs in = random_loop_inputs(rng, n);
                // Some trials hold only zeros of both signs and smaller
                // values, so that the pieces' largest values tie in
                // everything but the sign.
                if (trial % 4 == 3)
                    for (double &g : in.G) g = (rng() % 3 == 0) ? -1.0 : (rng() % 2 ? 0.0 : -0.0);
                for (bool vectorised : {false, true}) {
                    if (vectorised && !svmkit::solver_loops_vectorised()) continue;
                    Extremum want_plus, want_minus, got_plus, got_minus;
                    svmkit::scan_violators(in.y.data(), in.status.data(), in.G.data(), n, vectorised, want_plus,
                                           want_minus);
                    svmkit::scan_violators(in.y.data(), in.status.data(), in.G.data(), n, vectorised, got_plus,
                                           got_minus, &team);
                    expect_extremum(got_plus, want_plus, "plus");
                    expect_extremum(got_minus, want_minus, "minus");

                    SecondScan scan{};
                    bool nu = trial % 2 == 1;
                    scan.gmax_plus = trial % 3 == 0 ? 0.0 : 0.5;
                    scan.gmax_minus = nu ? 1.0 : scan.gmax_plus;
                    scan.row_plus = in.row_plus.data();
                    scan.row_minus = nu ? (trial % 4 == 1 ? nullptr : in.row_minus.data()) : in.row_plus.data();
                    if (scan.row_minus == nullptr) scan.gmax_minus = -INF;
                    scan.self_plus = scan.self_minus = 1.0;
                    scan.k_plus = -2.0;
                    scan.k_minus = nu ? -2.0 : 2.0;
                    scan.tau = 1e-12;
                    SecondScan want = scan, got = scan;
                    svmkit::scan_second(in.y.data(), in.status.data(), in.G.data(), in.QD.data(), n, vectorised,
                                        want);
                    svmkit::scan_second(in.y.data(), in.status.data(), in.G.data(), in.QD.data(), n, vectorised,
                                        got, &team);
                    // The vector scan folds its lanes' largest values in
                    // lane order, so its zeros' signs are its own (only a
                    // sum's comparison reads them): numbers there, bits for
                    // the serial scan.
                    if (vectorised) {
                        EXPECT_EQ(got.max2_plus, want.max2_plus);
                        EXPECT_EQ(got.max2_minus, want.max2_minus);
                    } else {
                        EXPECT_TRUE(same_bits(got.max2_plus, want.max2_plus));
                        EXPECT_TRUE(same_bits(got.max2_minus, want.max2_minus));
                    }
                    expect_extremum({got.obj_min, got.index}, {want.obj_min, want.index}, "objective");

                    std::vector<double> serial = in.G, shared = in.G;
                    svmkit::update_gradient(serial.data(), in.row_plus.data(), in.row_minus.data(), 0.3, -1.7, n,
                                            vectorised);
                    svmkit::update_gradient(shared.data(), in.row_plus.data(), in.row_minus.data(), 0.3, -1.7, n,
                                            vectorised, &team);
                    ASSERT_EQ(std::memcmp(serial.data(), shared.data(), n * sizeof(double)), 0) << "update";
                    // The update with the next scan riding along: the
                    // gradients of the update alone, then the scan of them.
                    std::vector<double> fused = in.G;
                    Extremum fused_plus{7, 7}, fused_minus{7, 7};
                    ASSERT_TRUE(svmkit::update_gradient_and_scan(
                        fused.data(), in.row_plus.data(), in.row_minus.data(), 0.3, -1.7, in.y.data(),
                        in.status.data(), n, vectorised, fused_plus, fused_minus, &team));
                    ASSERT_EQ(std::memcmp(serial.data(), fused.data(), n * sizeof(double)), 0) << "fused update";
                    svmkit::scan_violators(in.y.data(), in.status.data(), serial.data(), n, vectorised, want_plus,
                                           want_minus);
                    expect_extremum(fused_plus, want_plus, "fused plus");
                    expect_extremum(fused_minus, want_minus, "fused minus");
                    // Without a team it only updates.
                    std::vector<double> alone = in.G;
                    Extremum untouched{7, 7};
                    ASSERT_FALSE(svmkit::update_gradient_and_scan(
                        alone.data(), in.row_plus.data(), in.row_minus.data(), 0.3, -1.7, in.y.data(),
                        in.status.data(), n, vectorised, untouched, untouched, nullptr));
                    ASSERT_EQ(std::memcmp(serial.data(), alone.data(), n * sizeof(double)), 0) << "update alone";
                    EXPECT_EQ(untouched.index, 7);
                    for (bool subtract : {false, true}) {
                        std::vector<double> one = in.G, cut = in.G;
                        svmkit::update_G_bar_column(one.data(), in.row_plus.data(), 2.5, subtract, n);
                        svmkit::update_G_bar_column(cut.data(), in.row_plus.data(), 2.5, subtract, n, &team);
                        ASSERT_EQ(std::memcmp(one.data(), cut.data(), n * sizeof(double)), 0) << "G_bar";
                        for (int k = 0; k < n; k += 997) {
                            double want_k = subtract ? in.G[k] - 2.5 * in.row_plus[k] : in.G[k] + 2.5 * in.row_plus[k];
                            ASSERT_TRUE(same_bits(one[k], want_k) || (std::isnan(one[k]) && std::isnan(want_k)));
                        }
                    }
                }
            }
        }
    });
    svm_set_num_threads(0);
}

// A training at `threads` threads: the saved model file and the messages.
struct TeamRun {
    std::string text, messages;
};

TeamRun train_on_threads(int threads, const svm_problem &prob, const svm_parameter &param,
                         const svmkit_test::ScratchDir &dir, const std::string &name) {
    TeamRun run;
    svm_set_num_threads(threads);
    svmkit_test::InfoCapture info;
    svm_model *model = svm_train(&prob, &param);
    run.messages = info.text();
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return run;
    std::string path = dir.path(name + ".model");
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    run.text = svmkit_test::read_file(path);
    svm_destroy_model(model);
    return run;
}

// l instances of 4 features uniform on [0, 1]: a smooth regression target
// with noise and a noisy two-class label.
struct FourFeatures {
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    std::vector<double> target, label;
};

FourFeatures four_features(int l, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    FourFeatures d;
    d.rows.resize(l);
    d.x.resize(l);
    d.target.resize(l);
    d.label.resize(l);
    for (int i = 0; i < l; i++) {
        double f[4];
        for (int k = 0; k < 4; k++) {
            f[k] = u(rng);
            d.rows[i].push_back({k + 1, f[k]});
        }
        d.rows[i].push_back({-1, 0});
        d.x[i] = d.rows[i].data();
        d.target[i] = 10 * std::sin(3.14159 * f[0] * f[1]) + 20 * (f[2] - 0.5) * (f[2] - 0.5) + 5 * f[3] +
                      (u(rng) - 0.5);
        d.label[i] = f[0] + f[1] + 0.3 * (u(rng) - 0.5) > 1 ? 1 : -1;
    }
    return d;
}

// A large problem with few features runs its loops on a team at more than
// one thread: the model file and the training messages are the one-thread
// ones, byte for byte, for each solver and matrix shape that can take a
// team.
TEST(SolverTeam, ModelsAreTheOneThreadModels) {
    FourFeatures d = four_features(4300, 31);
    struct Case {
        const char *name;
        int svm_type;
        int instances;  // the first so many
        bool labels;
    };
    // The regressions have two positions an instance.
    const Case cases[] = {{"epsilon-svr", EPSILON_SVR, 2200, false},
                          {"nu-svr", NU_SVR, 2200, false},
                          {"c-svc", C_SVC, 4300, true},
                          {"nu-svc", NU_SVC, 4300, true},
                          {"one-class", ONE_CLASS, 4300, false}};
    svmkit_test::ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        svm_problem prob{c.instances, c.labels ? d.label.data() : d.target.data(), d.x.data()};
        svm_parameter param = svmkit_test::default_parameter(c.svm_type, RBF);
        param.gamma = 2;
        param.C = 10;
        param.p = 0.5;
        param.nu = 0.3;
        long long shared_before = svmkit::team_rounds_shared();
        TeamRun one = train_on_threads(1, prob, param, dir, std::string(c.name) + "1");
        TeamRun eight = train_on_threads(8, prob, param, dir, std::string(c.name) + "8");
        svm_set_num_threads(0);
        EXPECT_GT(svmkit::team_rounds_shared(), shared_before) << "no round ran on a team";
        EXPECT_EQ(eight.text, one.text);
        EXPECT_NE(one.messages.find("optimization finished"), std::string::npos);
        EXPECT_EQ(eight.messages, one.messages);
    }
}

// A larger problem of cheap entries takes a team member for every two
// loop pieces of its positions, beyond the four of a smaller one: an
// epsilon-SVR of 6200 instances (12,400 positions) at 8 threads takes six
// members (12,400 / 2048), at 3 threads no more than the three; the model
// file and the messages are the one-thread ones either way.
TEST(SolverTeam, LargerProblemsOfCheapEntriesTakeLargerTeams) {
    FourFeatures d = four_features(6200, 33);
    svm_problem prob{6200, d.target.data(), d.x.data()};
    svm_parameter param = svmkit_test::default_parameter(EPSILON_SVR, RBF);
    param.gamma = 2;
    param.C = 10;
    param.p = 0.5;
    svmkit_test::ScratchDir dir;
    // The most members a shared round counts on, at least and at most (0:
    // no team). Helpers join as they come free and a round counts on those
    // that have; at 8 threads more than the four of a smaller problem.
    struct Run {
        int threads, least, most;
    };
    const Run runs[] = {{1, 0, 0}, {8, 5, 6}, {3, 2, 3}};
    TeamRun trained[3];
    for (int r = 0; r < 3; r++) {
        SCOPED_TRACE(std::to_string(runs[r].threads) + " threads");
        svmkit::take_team_most_members();
        trained[r] = train_on_threads(runs[r].threads, prob, param, dir, "larger" + std::to_string(r));
        int most = svmkit::take_team_most_members();
        EXPECT_GE(most, runs[r].least);
        EXPECT_LE(most, runs[r].most);
    }
    svm_set_num_threads(0);
    EXPECT_NE(trained[0].messages.find("optimization finished"), std::string::npos);
    for (int r = 1; r < 3; r++) {
        EXPECT_EQ(trained[r].text, trained[0].text) << runs[r].threads << " threads";
        EXPECT_EQ(trained[r].messages, trained[0].messages) << runs[r].threads << " threads";
    }
}

// Columns that come through postings (documents: 20 of 3000 words each)
// keep a team of four, whose members would wait for the postings' pass
// on one thread however many positions there are: 10,300 positions at 8
// threads, which would take five members otherwise. The model file and the
// messages are the one-thread ones.
TEST(SolverTeam, ColumnsThroughPostingsKeepATeamOfFour) {
    std::mt19937 rng(34);
    std::uniform_int_distribution<int> word(2, 3000);
    std::uniform_real_distribution<double> u(0, 1);
    const int l = 10300;
    std::vector<std::vector<svm_node>> rows(l);
    std::vector<svm_node *> x(l);
    std::vector<double> label(l);
    for (int i = 0; i < l; i++) {
        std::vector<int> words;
        // Word 1 marks most of the positive documents.
        label[i] = i % 2 == 0 ? 1 : -1;
        if (label[i] > 0 && u(rng) < 0.9) words.push_back(1);
        while (words.size() < 20) {
            int w = word(rng);
            if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
        }
        std::sort(words.begin(), words.end());
        for (int w : words) rows[i].push_back({w, w == 1 ? 1.0 : std::round(u(rng) * 100) / 100});
        rows[i].push_back({-1, 0});
        x[i] = rows[i].data();
    }
    svm_problem prob{l, label.data(), x.data()};
    svm_parameter param = svmkit_test::default_parameter(C_SVC, LINEAR);
    svmkit_test::ScratchDir dir;
    svmkit::take_team_most_members();
    TeamRun one = train_on_threads(1, prob, param, dir, "postings1");
    EXPECT_EQ(svmkit::take_team_most_members(), 0);
    TeamRun eight = train_on_threads(8, prob, param, dir, "postings8");
    int most = svmkit::take_team_most_members();
    svm_set_num_threads(0);
    EXPECT_GE(most, 2) << "no round ran on a team";
    EXPECT_LE(most, 4);
    EXPECT_NE(one.messages.find("optimization finished"), std::string::npos);
    EXPECT_EQ(eight.text, one.text);
    EXPECT_EQ(eight.messages, one.messages);
}

// A large problem whose entries cost more than the cheap ones (70
// features) takes a team only where the call has at least twice the team's
// threads, so that its column fills stay the pool's: none at 4 threads, one
// at 8. The model and the messages are the one-thread ones either way.
TEST(SolverTeam, CostlyEntriesTakeATeamOnlyBesideEnoughThreads) {
    std::mt19937 rng(32);
    std::uniform_real_distribution<double> u(0, 1);
    const int l = 4200, features = 70;
    std::vector<std::vector<svm_node>> rows(l);
    std::vector<svm_node *> x(l);
    std::vector<double> label(l);
    for (int i = 0; i < l; i++) {
        double sum = 0;
        for (int k = 0; k < features; k++) {
            double f = u(rng);
            sum += k < 3 ? f : 0;
            rows[i].push_back({k + 1, f});
        }
        rows[i].push_back({-1, 0});
        x[i] = rows[i].data();
        label[i] = sum + 0.3 * (u(rng) - 0.5) > 1.5 ? 1 : -1;
    }
    svm_problem prob{l, label.data(), x.data()};
    svm_parameter param = svmkit_test::default_parameter(C_SVC, RBF);
    param.gamma = 0.05;
    param.C = 10;
    svmkit_test::ScratchDir dir;
    struct Run {
        int threads;
        bool team;
    };
    const Run runs[] = {{1, false}, {4, false}, {8, true}};
    TeamRun trained[3];
    for (int r = 0; r < 3; r++) {
        SCOPED_TRACE(std::to_string(runs[r].threads) + " threads");
        long long shared_before = svmkit::team_rounds_shared();
        trained[r] = train_on_threads(runs[r].threads, prob, param, dir, "costly" + std::to_string(r));
        EXPECT_EQ(svmkit::team_rounds_shared() > shared_before, runs[r].team);
    }
    svm_set_num_threads(0);
    EXPECT_NE(trained[0].messages.find("optimization finished"), std::string::npos);
    for (int r = 1; r < 3; r++) {
        EXPECT_EQ(trained[r].text, trained[0].text) << runs[r].threads << " threads";
        EXPECT_EQ(trained[r].messages, trained[0].messages) << runs[r].threads << " threads";
    }
}

}  // namespace
