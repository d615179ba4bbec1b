// Probability estimates: the sigmoid, pairwise coupling, the sigmoid fit,
// svm_predict_probability and the regression noise scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "probability.h"
#include "train.h"
#include "test_util.h"

using namespace svmkit_test;

namespace {

// ---------------------------------------------------------------- sigmoid

struct SigmoidCase {
    double f, A, B;
    double expected;
};

TEST(SigmoidPredict, IsOneOverOnePlusExpOfFAPlusB) {
    const SigmoidCase cases[] = {
        {0, 1, 0, 0.5},
        {1, -2, 0, 1 / (1 + exp(-2.0))},
        {2, -3, 1, 1 / (1 + exp(-5.0))},
        {-1.5, 2, 0.5, 1 / (1 + exp(-2.5))},
        {3, 1, 0.25, 1 / (1 + exp(3.25))},
        // |z| = 800: exp(800) overflows, so only the overflow-safe form of
        // each branch gives a number; the answers are 0 and 1.
        {800, 1, 0, 0},
        {400, 2, 0, 0},
        {-800, 1, 0, 1},
        {1, -400, -400, 1},
    };
    for (const SigmoidCase &c : cases) {
        double v = svmkit::sigmoid_predict(c.f, c.A, c.B);
        EXPECT_FALSE(std::isnan(v)) << "f=" << c.f << " A=" << c.A << " B=" << c.B;
        EXPECT_NEAR(v, c.expected, 1e-15) << "f=" << c.f << " A=" << c.A << " B=" << c.B;
    }
}

// ---------------------------------------------------------------- coupling

// Pairwise matrix with r[j][i] = 1 - r[i][j]; rows usable as double**.
struct Pairwise {
    std::vector<std::vector<double>> rows;
    std::vector<double *> ptr;

    explicit Pairwise(int k) : rows(k, std::vector<double>(k, 0.0)) {
        for (auto &row : rows) ptr.push_back(row.data());
    }
    void set(int i, int j, double v) {
        rows[i][j] = v;
        rows[j][i] = 1 - v;
    }
    int k() const { return static_cast<int>(rows.size()); }
};

std::vector<double> couple(Pairwise &r) {
    std::vector<double> p(r.k());
    svmkit::multiclass_probability(r.k(), r.ptr.data(), p.data());
    return p;
}

// Q of the coupling problem min p'Qp, sum p = 1:
// Q[t][t] = sum_{j != t} r[j][t]^2, Q[t][j] = -r[j][t] r[t][j].
std::vector<std::vector<double>> coupling_matrix(const Pairwise &r) {
    int k = r.k();
    std::vector<std::vector<double>> Q(k, std::vector<double>(k, 0.0));
    for (int t = 0; t < k; t++)
        for (int j = 0; j < k; j++) {
            if (j == t) continue;
            Q[t][t] += r.rows[j][t] * r.rows[j][t];
            Q[t][j] = -r.rows[j][t] * r.rows[t][j];
        }
    return Q;
}

// Solves a x = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    int n = static_cast<int>(b.size());
    for (int c = 0; c < n; c++) {
        int pivot = c;
        for (int i = c + 1; i < n; i++)
            if (fabs(a[i][c]) > fabs(a[pivot][c])) pivot = i;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (int i = c + 1; i < n; i++) {
            double m = a[i][c] / a[c][c];
            for (int j = c; j < n; j++) a[i][j] -= m * a[c][j];
            b[i] -= m * b[c];
        }
    }
    std::vector<double> x(n);
    for (int i = n - 1; i >= 0; i--) {
        double s = b[i];
        for (int j = i + 1; j < n; j++) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
    return x;
}

// The optimality conditions Qp = b 1, 1'p = 1 as one (k+1)-square system.
std::vector<std::vector<double>> kkt_matrix(const std::vector<std::vector<double>> &Q) {
    int k = static_cast<int>(Q.size());
    std::vector<std::vector<double>> M(k + 1, std::vector<double>(k + 1, 0.0));
    for (int i = 0; i < k; i++) {
        for (int j = 0; j < k; j++) M[i][j] = Q[i][j];
        M[i][k] = -1;
        M[k][i] = 1;
    }
    return M;
}

struct Reference {
    std::vector<double> p;      // exact minimiser
    std::vector<double> slack;  // how far an iterate may be from it, per class
};

// The iteration stops once every |(Qp)_t - p'Qp| < 0.005/k. An iterate p
// with residual g = Qp - (p'Qp)1 satisfies M [p - p*; .] = [g; 0], so
// |p_i - p*_i| <= (0.005/k) * sum_j |S_ij| with S the top-left k x k block
// of M^-1.
Reference reference_coupling(const Pairwise &r) {
    int k = r.k();
    std::vector<std::vector<double>> M = kkt_matrix(coupling_matrix(r));
    std::vector<double> rhs(k + 1, 0.0);
    rhs[k] = 1;
    Reference ref;
    ref.p = solve(M, rhs);
    ref.p.resize(k);
    ref.slack.assign(k, 0.0);
    for (int j = 0; j < k; j++) {
        std::vector<double> e(k + 1, 0.0);
        e[j] = 1;
        std::vector<double> column = solve(M, e);
        for (int i = 0; i < k; i++) ref.slack[i] += fabs(column[i]);
    }
    for (double &s : ref.slack) s = s * 0.005 / k + 1e-12;
    return ref;
}

double sum(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

TEST(MulticlassProbability, ThreeClassExample) {
    Pairwise r(3);
    r.set(0, 1, 0.7);
    r.set(0, 2, 0.6);
    r.set(1, 2, 0.4);
    std::vector<double> p = couple(r);
    EXPECT_NEAR(p[0], 0.477, 5e-4);
    EXPECT_NEAR(p[1], 0.207, 5e-4);
    EXPECT_NEAR(p[2], 0.316, 5e-4);
    Reference ref = reference_coupling(r);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(p[i], ref.p[i], ref.slack[i]);
    EXPECT_NEAR(sum(p), 1, 1e-12);
}

TEST(MulticlassProbability, MatchesExactMinimiserOnRandomMatrices) {
    std::mt19937 gen(2024);
    std::uniform_real_distribution<double> pairwise(0.02, 0.98);
    for (int k = 2; k <= 10; k++)
        for (int trial = 0; trial < 20; trial++) {
            Pairwise r(k);
            for (int i = 0; i < k; i++)
                for (int j = i + 1; j < k; j++) r.set(i, j, pairwise(gen));
            InfoCapture info;
            std::vector<double> p = couple(r);
            EXPECT_EQ(info.text(), "") << "k=" << k << " trial " << trial;
            Reference ref = reference_coupling(r);
            for (int i = 0; i < k; i++)
                EXPECT_NEAR(p[i], ref.p[i], ref.slack[i]) << "k=" << k << " trial " << trial;
            EXPECT_NEAR(sum(p), 1, 1e-12) << "k=" << k << " trial " << trial;
        }
}

// ---------------------------------------------------------------- sigmoid fit

// Regularised targets of the fit: (n+ + 1)/(n+ + 2) and 1/(n- + 2).
std::vector<double> fit_targets(const std::vector<double> &labels) {
    double n_pos = 0, n_neg = 0;
    for (double y : labels) (y > 0 ? n_pos : n_neg) += 1;
    std::vector<double> t;
    for (double y : labels) t.push_back(y > 0 ? (n_pos + 1) / (n_pos + 2) : 1 / (n_neg + 2));
    return t;
}

// Cross-entropy of the targets against P(+1 | f) = 1 / (1 + exp(fA + B)).
double cross_entropy(const std::vector<double> &f, const std::vector<double> &t, double A,
                     double B) {
    double total = 0;
    for (size_t i = 0; i < f.size(); i++) {
        double z = f[i] * A + B;
        double log_p = -log1p(exp(z));    // log P(+1)
        double log_q = z + log_p;         // log P(-1) = log(exp(z) / (1 + exp(z)))
        total -= t[i] * log_p + (1 - t[i]) * log_q;
    }
    return total;
}

struct Gradient {
    double A, B;
};

// dF/dA = sum f_i (t_i - p_i), dF/dB = sum (t_i - p_i) with p_i = P(+1 | f_i).
Gradient cross_entropy_gradient(const std::vector<double> &f, const std::vector<double> &t,
                                double A, double B) {
    Gradient g{0, 0};
    for (size_t i = 0; i < f.size(); i++) {
        double p = 1 / (1 + exp(f[i] * A + B));
        g.A += f[i] * (t[i] - p);
        g.B += t[i] - p;
    }
    return g;
}

TEST(SigmoidTrain, FitMinimisesRegularisedCrossEntropy) {
    // Decision values drawn uniformly, labels drawn from a known sigmoid.
    const double true_A = -2, true_B = 0.5;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-3, 3);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> f, labels;
    for (int i = 0; i < 500; i++) {
        f.push_back(value(gen));
        labels.push_back(unit(gen) < 1 / (1 + exp(f.back() * true_A + true_B)) ? +1 : -1);
    }

    double A = 99, B = 99;
    InfoCapture info;
    svmkit::sigmoid_train(static_cast<int>(f.size()), f.data(), labels.data(), nullptr, A, B);
    EXPECT_EQ(info.text(), "");

    std::vector<double> t = fit_targets(labels);
    Gradient g = cross_entropy_gradient(f, t, A, B);
    EXPECT_LT(fabs(g.A), 1e-5);
    EXPECT_LT(fabs(g.B), 1e-5);
    double best = cross_entropy(f, t, A, B);
    for (double step : {1e-1, 1e-2, 1e-3})
        for (int dA = -1; dA <= 1; dA++)
            for (int dB = -1; dB <= 1; dB++)
                EXPECT_GE(cross_entropy(f, t, A + dA * step, B + dB * step), best - 1e-12)
                    << "step " << step << " dA " << dA << " dB " << dB;
    // 500 draws recover the generating sigmoid roughly.
    EXPECT_NEAR(A, true_A, 0.5);
    EXPECT_NEAR(B, true_B, 0.5);
}

TEST(SigmoidTrain, OneClassOnlyStaysAtTheStartPoint) {
    // With A = 0 every P(+1) = 1/(1 + exp(B)); B = log((n- + 1)/(n+ + 1))
    // makes it equal the single target value, so the gradient is zero at
    // the start and the fit returns it: all positive (n+ = 4) gives
    // B = log(1/5), all negative (n- = 4) gives B = log(5).
    const double f[] = {-2, -0.5, 1, 3};
    const double positive[] = {1, 1, 1, 1};
    const double negative[] = {-1, -1, -1, -1};
    double A = 99, B = 99;
    svmkit::sigmoid_train(4, f, positive, nullptr, A, B);
    EXPECT_EQ(A, 0);
    EXPECT_DOUBLE_EQ(B, log(1.0 / 5));
    svmkit::sigmoid_train(4, f, negative, nullptr, A, B);
    EXPECT_EQ(A, 0);
    EXPECT_DOUBLE_EQ(B, log(5.0));
}

TEST(SigmoidTrain, NoDataGivesZeroAndPrintsNothing) {
    double A = 99, B = 99;
    InfoCapture info;
    svmkit::sigmoid_train(0, nullptr, nullptr, nullptr, A, B);
    EXPECT_EQ(A, 0);
    EXPECT_EQ(B, 0);
    EXPECT_EQ(info.text(), "");
}

// ---------------------------------------------------------------- svm_predict_probability

// A linear two-class model whose decision value for {1: f} is f, with
// P(first class) = sigmoid_predict(f, -1, 0) = 1 / (1 + exp(-f)).
struct LinearTwoClassModel {
    svm_node sv[2] = {{1, 1.0}, {-1, 0}};
    svm_node *sv_ptr[1] = {sv};
    double coef[1] = {1};
    double *coef_ptr[1] = {coef};
    double rho[1] = {0};
    double probA[1] = {-1};
    double probB[1] = {0};
    int label[2] = {7, 3};
    int nSV[2] = {1, 0};
    svm_model model{};

    explicit LinearTwoClassModel(int svm_type = C_SVC) {
        model.param = default_parameter(svm_type, LINEAR);
        model.nr_class = 2;
        model.l = 1;
        model.SV = sv_ptr;
        model.sv_coef = coef_ptr;
        model.rho = rho;
        model.probA = probA;
        model.probB = probB;
        model.label = label;
        model.nSV = nSV;
    }
    LinearTwoClassModel(const LinearTwoClassModel &) = delete;  // the record points into it
};

struct TwoClassCase {
    double f;
    double pairwise;  // sigmoid value after clipping, worked out by hand
    double predicted;
};

TEST(PredictProbability, TwoClassesCoupleTheClippedSigmoid) {
    // 1 / (1 + exp(-log 4)) = 1 / (1 + 1/4) = 0.8. At f = +-100 the sigmoid
    // is 1 or about 4e-44 and enters as 1 - 1e-7 or 1e-7; NaN enters as 1e-7.
    // Near the clip, log(p / (1 - p)) gives a sigmoid of p: 5e-8 and 1 - 5e-8
    // are clipped, 2e-7 and 1 - 2e-7 are not.
    auto logit = [](double p) { return log(p / (1 - p)); };
    const TwoClassCase cases[] = {
        {log(4.0), 0.8, 7},
        {0, 0.5, 7},
        {-log(4.0), 0.2, 3},
        {100, 1 - 1e-7, 7},
        {-100, 1e-7, 3},
        {NAN, 1e-7, 3},
        {logit(5e-8), 1e-7, 3},
        {logit(1 - 5e-8), 1 - 1e-7, 7},
        {logit(2e-7), 2e-7, 3},
        {logit(1 - 2e-7), 1 - 2e-7, 7},
    };
    LinearTwoClassModel m;
    for (const TwoClassCase &c : cases) {
        svm_node x[2] = {{1, c.f}, {-1, 0}};
        double p[2] = {-1, -1};
        EXPECT_EQ(svm_predict_probability(&m.model, x, p), c.predicted) << "f=" << c.f;
        Pairwise r(2);
        r.set(0, 1, c.pairwise);
        std::vector<double> expected = couple(r);
        for (int i = 0; i < 2; i++) EXPECT_NEAR(p[i], expected[i], 1e-9 * expected[i]) << "f=" << c.f;
    }
}

TEST(PredictProbability, TwoClassEstimatesOfPointEightAndOneHalfAreExact) {
    // From p = (1/2, 1/2) the coupling reaches these two to within 1e-6
    // before it stops (other values stop earlier, within the tolerance that
    // MatchesExactMinimiserOnRandomMatrices allows).
    LinearTwoClassModel m;
    for (double first : {0.5, 0.8}) {
        svm_node x[2] = {{1, log(first / (1 - first))}, {-1, 0}};
        double p[2];
        svm_predict_probability(&m.model, x, p);
        EXPECT_NEAR(p[0], first, 1e-6);
        EXPECT_NEAR(p[1], 1 - first, 1e-6);
    }
}

TEST(PredictProbability, ModelsWithoutPairwiseSigmoidsAnswerLikePredict) {
    struct Case {
        const char *name;
        int svm_type;
        bool has_probA, has_probB;
    };
    const Case cases[] = {
        {"c_svc without probability", C_SVC, false, false},
        {"c_svc with probA only", C_SVC, true, false},
        {"nu_svc with probB only", NU_SVC, false, true},
        {"one_class", ONE_CLASS, true, true},
        {"epsilon_svr", EPSILON_SVR, true, false},
        {"nu_svr", NU_SVR, true, true},
    };
    for (const Case &c : cases) {
        LinearTwoClassModel m(c.svm_type);
        if (c.svm_type == ONE_CLASS || c.svm_type == EPSILON_SVR || c.svm_type == NU_SVR) {
            m.model.label = nullptr;
            m.model.nSV = nullptr;
        }
        if (!c.has_probA) m.model.probA = nullptr;
        if (!c.has_probB) m.model.probB = nullptr;
        for (double f : {-1.5, 0.25, 2.0}) {
            svm_node x[2] = {{1, f}, {-1, 0}};
            double p[2] = {42, 42};
            EXPECT_EQ(svm_predict_probability(&m.model, x, p), svm_predict(&m.model, x)) << c.name;
            EXPECT_EQ(p[0], 42) << c.name;
            EXPECT_EQ(p[1], 42) << c.name;
        }
    }
}

svm_parameter glass_parameter() {
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 0.5;
    param.probability = 1;
    return param;
}

TEST(PredictProbability, GlassEstimatesAreADistributionAndNameTheLabel) {
    Dataset train = load_dataset("glass.train");
    Dataset test = load_dataset("glass.test");
    svm_parameter param = glass_parameter();
    InfoCapture quiet;
    svm_model *model = svm_train(&train.prob, &param);
    ASSERT_EQ(svm_check_probability_model(model), 1);
    int k = svm_get_nr_class(model);
    ASSERT_EQ(k, 6);
    for (int i = 0; i < test.prob.l; i++) {
        std::vector<double> p(k);
        double predicted = svm_predict_probability(model, test.prob.x[i], p.data());
        int best = 0;
        for (int c = 0; c < k; c++) {
            EXPECT_GT(p[c], 0);
            EXPECT_LT(p[c], 1);
            if (p[c] > p[best]) best = c;
        }
        EXPECT_NEAR(sum(p), 1, 1e-12);
        EXPECT_EQ(predicted, model->label[best]);
    }
    svm_destroy_model(model);
}

std::vector<std::pair<int, double>> features_of(const svm_node *x) {
    std::vector<std::pair<int, double>> features;
    for (; x->index != -1; x++) features.emplace_back(x->index, x->value);
    return features;
}

Dataset pooled(const std::vector<std::string> &names) {
    Dataset all;
    for (const std::string &name : names) {
        Dataset d = load_dataset(name);
        for (int i = 0; i < d.prob.l; i++) all.add(d.prob.y[i], features_of(d.prob.x[i]));
    }
    all.finish();
    return all;
}

Dataset without(const Dataset &all, int fold, int folds) {
    Dataset train;
    for (int i = 0; i < all.prob.l; i++)
        if (i % folds != fold) train.add(all.prob.y[i], features_of(all.prob.x[i]));
    train.finish();
    return train;
}

TEST(PredictProbability, GlassEstimatesAreRoughlyCalibrated) {
    // Out-of-fold estimates on train and test pooled (instance i in fold
    // i mod 5). Every class estimate of every instance goes into a band of
    // width 0.2; in each band with enough members, the share of estimates
    // naming the true class is close to their mean. The coupled estimates
    // run about 0.1 under-confident in the middle bands on this data.
    Dataset all = pooled({"glass.train", "glass.test"});
    svm_parameter param = glass_parameter();
    const int folds = 5, bands = 5, min_members = 20;
    std::vector<double> band_prob(bands, 0), band_hits(bands, 0), band_size(bands, 0);
    InfoCapture quiet;
    srand(3);
    for (int fold = 0; fold < folds; fold++) {
        Dataset train = without(all, fold, folds);
        svm_model *model = svm_train(&train.prob, &param);
        std::vector<double> p(svm_get_nr_class(model));
        for (int i = fold; i < all.prob.l; i += folds) {
            svm_predict_probability(model, all.prob.x[i], p.data());
            for (size_t c = 0; c < p.size(); c++) {
                int band = std::min(bands - 1, static_cast<int>(p[c] * bands));
                band_prob[band] += p[c];
                band_hits[band] += model->label[c] == all.prob.y[i];
                band_size[band] += 1;
            }
        }
        svm_destroy_model(model);
    }
    int checked = 0;
    for (int b = 0; b < bands; b++) {
        if (band_size[b] < min_members) continue;
        ++checked;
        EXPECT_NEAR(band_hits[b] / band_size[b], band_prob[b] / band_size[b], 0.15)
            << "band " << b << " of " << band_size[b] << " estimates";
    }
    EXPECT_GE(checked, 4);
}

// ---------------------------------------------------------------- regression noise scale

TEST(SvrProbability, GetReturnsTheScaleOfRegressionModelsOnly) {
    struct Case {
        const char *name;
        int svm_type;
        bool has_probA;
        double expected;
    };
    const Case cases[] = {
        {"epsilon_svr with scale", EPSILON_SVR, true, 2.5},
        {"nu_svr with scale", NU_SVR, true, 2.5},
        {"epsilon_svr without scale", EPSILON_SVR, false, 0},
        {"c_svc with probA", C_SVC, true, 0},
        {"one_class with probA", ONE_CLASS, true, 0},
    };
    const std::string message = "Model doesn't contain information for SVR probability inference\n";
    for (const Case &c : cases) {
        LinearTwoClassModel m(c.svm_type);
        m.probA[0] = 2.5;
        if (!c.has_probA) m.model.probA = nullptr;
        InfoCapture info;
        EXPECT_EQ(svm_get_svr_probability(&m.model), c.expected) << c.name;
        EXPECT_EQ(info.text(), c.expected == 0 ? message : "") << c.name;
    }
}

// Vectors without features under a linear kernel make every kernel value 0,
// so epsilon-SVR with tube width 1 fits a constant b minimising
// sum max(0, |y - b| - 1). For targets +1 and -1 plus a few outliers, b = 0
// is the unique minimiser in every training fold as long as, after holding
// out at most three instances, the +1s and +outliers outnumber the
// -outliers and the -1s and -outliers outnumber the +outliers. Every
// out-of-fold prediction is then 0 and the residuals are the targets.
Dataset featureless(const std::vector<double> &targets) {
    Dataset d;
    for (double y : targets) d.add(y, {});
    d.finish();
    return d;
}

svm_parameter median_parameter() {
    svm_parameter param = default_parameter(EPSILON_SVR, LINEAR);
    param.p = 1;
    return param;
}

std::vector<double> repeat(int n, double v) { return std::vector<double>(n, v); }

std::vector<double> join(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct SigmaCase {
    const char *name;
    std::vector<double> targets;
    double sigma;
    const char *printed;
};

TEST(SvrProbability, LaplaceScaleLeavesOutResidualsBeyondFiveStd) {
    // mae = sum |z| / l, std = sqrt(2) mae, residuals above 5 std are left out:
    //  nine 1s and 100: mae = 10.9, 5 std = 77.1, 100 left out -> 1;
    //  nine 1s and 30: mae = 3.9, 5 std = 27.6, 30 left out -> 1;
    //  nine 1s and 20: mae = 2.9, 5 std = 20.5, kept -> 2.9;
    //  nine 1s and three 100s (1, 1, 1, 100 three times): mae = 25.75,
    //  5 std = 182.1, kept -> 25.75.
    const SigmaCase cases[] = {
        {"100 left out", join({repeat(5, 1), repeat(4, -1), {100}}), 1, "sigma= 1\n"},
        {"30 left out", join({repeat(4, 1), repeat(5, -1), {30}}), 1, "sigma= 1\n"},
        {"20 kept", join({repeat(4, 1), repeat(5, -1), {-20}}), 2.9, "sigma= 2.9\n"},
        {"three 100s kept", join({repeat(5, 1), repeat(4, -1), {100, -100, -100}}), 25.75,
         "sigma= 25.75\n"},
    };
    svm_parameter param = median_parameter();
    for (const SigmaCase &c : cases) {
        Dataset d = featureless(c.targets);
        std::vector<double> predictions(d.prob.l, 42);
        {
            InfoCapture quiet;
            srand(1);
            svm_cross_validation(&d.prob, &param, 5, predictions.data());
        }
        for (double v : predictions) ASSERT_EQ(v, 0) << c.name << ": the residuals are not the targets";

        InfoCapture info;
        srand(1);
        svmkit::Instances data;
        data.l = d.prob.l;
        data.x = d.prob.x;
        data.y = d.prob.y;
        EXPECT_NEAR(svmkit::svr_noise_scale(data, predictions.data()), c.sigma, 1e-12) << c.name;
        std::string text = info.text();
        std::string tail = std::string("z: Laplace distribution e^(-|z|/sigma)/(2sigma),") + c.printed;
        ASSERT_GE(text.size(), tail.size()) << c.name;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.name;
        EXPECT_NE(text.find("Prob. model for test data: target value = predicted value + z,\n"),
                  std::string::npos)
            << c.name;

        svm_parameter with_probability = param;
        with_probability.probability = 1;
        svm_model *model = svm_train(&d.prob, &with_probability);
        EXPECT_NEAR(svm_get_svr_probability(model), c.sigma, 1e-12) << c.name;
        svm_destroy_model(model);
    }
}

}  // namespace
