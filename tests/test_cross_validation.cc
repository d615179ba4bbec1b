// svm_cross_validation: the fold layout and its rand() draws, checked
// against a reference that builds the folds itself and trains them through
// svm_train; determinism, accuracy, and degenerate fold counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

using namespace svmkit_test;

namespace {

struct Layout {
    std::vector<int> perm;   // instance indices, fold by fold
    std::vector<int> start;  // F + 1 fold boundaries in perm
};

// Fisher-Yates over v, one rand() per position.
void shuffle(std::vector<int> &v) {
    int n = static_cast<int>(v.size());
    for (int i = 0; i < n; i++) std::swap(v[i], v[i + rand() % (n - i)]);
}

// Fold f takes, class by class in order of first appearance, the shuffled
// members f*n/F .. (f+1)*n/F - 1 of each class.
Layout stratified_layout(const svm_problem &prob, int folds) {
    std::vector<int> labels;
    std::vector<std::vector<int>> members;
    for (int i = 0; i < prob.l; i++) {
        int label = static_cast<int>(prob.y[i]);
        size_t c = 0;
        while (c < labels.size() && labels[c] != label) c++;
        if (c == labels.size()) {
            labels.push_back(label);
            members.emplace_back();
        }
        members[c].push_back(i);
    }
    for (auto &m : members) shuffle(m);
    Layout layout;
    layout.start.push_back(0);
    for (int f = 0; f < folds; f++) {
        for (const auto &m : members) {
            int n = static_cast<int>(m.size());
            for (int q = f * n / folds; q < (f + 1) * n / folds; q++) layout.perm.push_back(m[q]);
        }
        layout.start.push_back(static_cast<int>(layout.perm.size()));
    }
    return layout;
}

Layout plain_layout(int l, int folds) {
    Layout layout;
    for (int i = 0; i < l; i++) layout.perm.push_back(i);
    shuffle(layout.perm);
    for (int f = 0; f <= folds; f++) layout.start.push_back(f * l / folds);
    return layout;
}

bool classification(const svm_parameter &param) {
    return param.svm_type == C_SVC || param.svm_type == NU_SVC;
}

// Draws from rand() exactly as cross-validation does.
Layout expected_layout(const svm_problem &prob, const svm_parameter &param, int folds) {
    if (classification(param) && folds < prob.l) return stratified_layout(prob, folds);
    return plain_layout(prob.l, folds);
}

struct Outcome {
    std::vector<double> predictions;
    std::string info;
    int next_rand;  // the first rand() after the run: the draws it made
};

// Trains each fold's model on the other folds, in fold order, and predicts
// its instances, as cross-validation is meant to.
Outcome reference_run(const svm_problem &prob, const svm_parameter &param, int folds, unsigned seed) {
    Outcome run;
    run.predictions.assign(prob.l, 42);
    InfoCapture info;
    srand(seed);
    Layout layout = expected_layout(prob, param, folds);
    for (int f = 0; f < folds; f++) {
        int b = layout.start[f], e = layout.start[f + 1];
        if (b == e) continue;  // a fold that predicts nothing is not trained
        std::vector<svm_node *> x;
        std::vector<double> y;
        for (int q = 0; q < prob.l; q++) {
            if (q >= b && q < e) continue;
            x.push_back(prob.x[layout.perm[q]]);
            y.push_back(prob.y[layout.perm[q]]);
        }
        svm_problem sub{static_cast<int>(x.size()), y.data(), x.data()};
        svm_model *model = svm_train(&sub, &param);
        std::vector<double> estimates(std::max(1, svm_get_nr_class(model)));
        for (int q = b; q < e; q++) {
            const svm_node *v = prob.x[layout.perm[q]];
            run.predictions[layout.perm[q]] = param.probability && classification(param)
                                                  ? svm_predict_probability(model, v, estimates.data())
                                                  : svm_predict(model, v);
        }
        svm_destroy_model(model);
    }
    run.next_rand = rand();
    run.info = info.text();
    return run;
}

Outcome library_run(const svm_problem &prob, const svm_parameter &param, int folds, unsigned seed) {
    Outcome run;
    run.predictions.assign(prob.l, 42);
    InfoCapture info;
    srand(seed);
    svm_cross_validation(&prob, &param, folds, run.predictions.data());
    run.next_rand = rand();
    run.info = info.text();
    return run;
}

// The rand() value after n draws from seed.
int rand_after(unsigned seed, int n) {
    srand(seed);
    for (int i = 0; i < n; i++) rand();
    return rand();
}

void expect_same(const std::vector<double> &a, const std::vector<double> &b, const std::string &name) {
    ASSERT_EQ(a.size(), b.size()) << name;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        EXPECT_EQ(a[i], b[i]) << name << " instance " << i;
    }
}

// Instances with random features; class labels in the given order.
Dataset random_problem(const std::vector<double> &targets, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1, 1);
    Dataset d;
    for (double y : targets) d.add(y, {{1, value(gen)}, {2, value(gen)}, {3, value(gen)}});
    d.finish();
    return d;
}

const std::vector<double> kSixAFourB = {5, -3, 5, 5, -3, 5, -3, 5, 5, -3};

// ---------------------------------------------------------------- layouts

struct LayoutCase {
    const char *name;
    std::vector<double> targets;
    int svm_type;
    int folds;
    std::vector<int> start;  // fold boundaries, worked out by hand
};

std::vector<LayoutCase> layout_cases() {
    return {
        // sizes (6/3 + 4/3, 12/3 - 6/3 + 8/3 - 4/3, 6 - 12/3 + 4 - 8/3) = (2+1, 2+1, 2+2)
        {"c_svc 6 A + 4 B, 3 folds", kSixAFourB, C_SVC, 3, {0, 3, 6, 10}},
        // class B of 2: 0, 1, 1 per fold; class A of 8: 2, 3, 3
        {"c_svc 8 A + 2 B, 3 folds", {5, 5, -3, 5, 5, 5, 5, -3, 5, 5}, C_SVC, 3, {0, 2, 6, 10}},
        // F = l: the plain split f * l / F = f
        {"c_svc leave one out", kSixAFourB, C_SVC, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"nu_svc 6 A + 4 B, 3 folds", kSixAFourB, NU_SVC, 3, {0, 3, 6, 10}},
        // plain split: 0, 10/3, 20/3, 10
        {"epsilon_svr, 3 folds", {0.5, 1.5, -2, 3, 0.25, -1, 2, 1, -0.5, 4}, EPSILON_SVR, 3,
         {0, 3, 6, 10}},
        {"one_class, 3 folds", kSixAFourB, ONE_CLASS, 3, {0, 3, 6, 10}},
        // F > l: 0, 3/4, 6/4, 9/4, 3
        {"c_svc 3 instances, 4 folds", {5, -3, 5}, C_SVC, 4, {0, 0, 1, 2, 3}},
        {"epsilon_svr 3 instances, 4 folds", {0.5, -1, 2}, EPSILON_SVR, 4, {0, 0, 1, 2, 3}},
    };
}

TEST(CrossValidationLayout, ReferenceFoldsMatchTheWorkedExamples) {
    for (const LayoutCase &c : layout_cases()) {
        Dataset d = random_problem(c.targets, 1);
        svm_parameter param = default_parameter(c.svm_type, RBF);
        srand(11);
        Layout layout = expected_layout(d.prob, param, c.folds);
        EXPECT_EQ(layout.start, c.start) << c.name;
        std::vector<int> seen(d.prob.l, 0);
        for (int i : layout.perm) seen[i]++;
        EXPECT_EQ(seen, std::vector<int>(d.prob.l, 1)) << c.name;
    }
    // Within a fold the classes stand in order of first appearance: the
    // 6 A + 4 B example's fold 0 holds two A instances, then one B.
    Dataset d = random_problem(kSixAFourB, 1);
    svm_parameter param = default_parameter(C_SVC, RBF);
    srand(11);
    Layout layout = expected_layout(d.prob, param, 3);
    EXPECT_EQ(d.prob.y[layout.perm[0]], 5);
    EXPECT_EQ(d.prob.y[layout.perm[1]], 5);
    EXPECT_EQ(d.prob.y[layout.perm[2]], -3);
}

TEST(CrossValidationLayout, LibraryTrainsTheReferenceFolds) {
    for (const LayoutCase &c : layout_cases())
        for (unsigned seed : {1u, 2u, 3u}) {
            std::string name = std::string(c.name) + " seed " + std::to_string(seed);
            Dataset d = random_problem(c.targets, seed);
            svm_parameter param = default_parameter(c.svm_type, RBF);
            Outcome expected = reference_run(d.prob, param, c.folds, seed);
            Outcome actual = library_run(d.prob, param, c.folds, seed);
            expect_same(actual.predictions, expected.predictions, name);
            EXPECT_EQ(actual.info, expected.info) << name;
            // No training here draws from rand(): the split takes l draws.
            EXPECT_EQ(actual.next_rand, rand_after(seed, d.prob.l)) << name;
            for (double v : actual.predictions) EXPECT_NE(v, 42) << name;
        }
}

TEST(CrossValidationLayout, DataSetsMatchTheReference) {
    struct Case {
        const char *name;
        const char *file;
        int svm_type;
        double gamma;
        int probability;
        int folds;
    };
    const Case cases[] = {
        {"sonar c_svc", "sonar.train", C_SVC, 0.015625, 0, 5},
        {"sonar nu_svc probability", "sonar.train", NU_SVC, 0.015625, 1, 4},
        {"glass c_svc", "glass.train", C_SVC, 0.5, 0, 10},
        {"glass c_svc probability", "glass.train", C_SVC, 0.5, 1, 5},
        {"housing epsilon_svr", "bostonhousing.train", EPSILON_SVR, 0.0625, 0, 5},
        {"housing nu_svr probability", "bostonhousing.train", NU_SVR, 0.0625, 1, 3},
        {"sonar one_class probability", "sonar.train", ONE_CLASS, 0.015625, 1, 5},
        // Rows of few values, enough of them that the fold models' support
        // vectors are copied as 8-bit codes to predict the fold's instances.
        {"pixels c_svc", nullptr, C_SVC, 0.05, 0, 5},
        {"pixels c_svc probability", nullptr, C_SVC, 0.05, 1, 4},
        {"pixels epsilon_svr", nullptr, EPSILON_SVR, 0.05, 0, 3},
    };
    for (const Case &c : cases) {
        Dataset d = c.file != nullptr ? load_dataset(c.file) : pixel_classes(4, 120, 60, 5);
        svm_parameter param = default_parameter(c.svm_type, RBF);
        param.gamma = c.gamma;
        param.probability = c.probability;
        Outcome expected = reference_run(d.prob, param, c.folds, 21);
        Outcome actual = library_run(d.prob, param, c.folds, 21);
        expect_same(actual.predictions, expected.predictions, c.name);
        EXPECT_EQ(actual.info, expected.info) << c.name;
        EXPECT_EQ(actual.next_rand, expected.next_rand) << c.name;
    }
}

TEST(CrossValidationLayout, ProbabilityPredictionsComeFromTheCoupledEstimates) {
    // Glass with probability: the most probable class differs from the vote
    // on some instances, so the reference (through svm_predict_probability)
    // tells the two apart.
    Dataset d = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Outcome with_estimates = library_run(d.prob, param, 5, 8);
    param.probability = 0;
    Outcome by_vote = reference_run(d.prob, param, 5, 8);
    int differ = 0;
    for (int i = 0; i < d.prob.l; i++) differ += with_estimates.predictions[i] != by_vote.predictions[i];
    EXPECT_GT(differ, 0);
}

TEST(CrossValidationLayout, FoldModelsMissingAClassSizeTheirOwnEstimates) {
    // The single class-7 instance is held out by the last of 3 folds (1*3/3
    // - 1*2/3 = 1), whose model then knows two classes only.
    Dataset d = random_problem({5, -3, 5, -3, 7, 5, -3, 5, -3}, 4);
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Outcome expected = reference_run(d.prob, param, 3, 9);
    Outcome actual = library_run(d.prob, param, 3, 9);
    expect_same(actual.predictions, expected.predictions, "missing class");
    EXPECT_EQ(actual.info, expected.info);
}

// ---------------------------------------------------------------- behaviour

TEST(CrossValidation, SameSeedSameResults) {
    Dataset d = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Outcome first = library_run(d.prob, param, 5, 77);
    Outcome second = library_run(d.prob, param, 5, 77);
    expect_same(first.predictions, second.predictions, "glass");
    EXPECT_EQ(first.info, second.info);
    EXPECT_EQ(first.next_rand, second.next_rand);
}

double accuracy(const std::vector<double> &predicted, const Dataset &d) {
    int correct = 0;
    for (int i = 0; i < d.prob.l; i++) correct += predicted[i] == d.prob.y[i];
    return static_cast<double>(correct) / d.prob.l;
}

TEST(CrossValidation, AccuracyIsCloseToTheHeldOutEstimate) {
    struct Case {
        const char *train, *test;
        double gamma;
    };
    const Case cases[] = {{"sonar.train", "sonar.test", 0.015625}, {"glass.train", "glass.test", 0.5}};
    for (const Case &c : cases) {
        Dataset train = load_dataset(c.train);
        Dataset test = load_dataset(c.test);
        svm_parameter param = default_parameter(C_SVC, RBF);
        param.gamma = c.gamma;
        param.C = 4;
        Outcome cv = library_run(train.prob, param, 10, 5);
        std::vector<double> predicted;
        {
            InfoCapture quiet;
            svm_model *model = svm_train(&train.prob, &param);
            for (int i = 0; i < test.prob.l; i++) predicted.push_back(svm_predict(model, test.prob.x[i]));
            svm_destroy_model(model);
        }
        // about 40 test instances: a standard error near 0.07
        EXPECT_NEAR(accuracy(cv.predictions, train), accuracy(predicted, test), 0.15) << c.train;
        EXPECT_GT(accuracy(cv.predictions, train), 0.6) << c.train;
    }
}

TEST(CrossValidation, OneFoldTrainsOnNothing) {
    // The single fold holds every instance out: one model trained on no
    // data predicts all of them. A classifier without classes answers NaN;
    // the other formulations answer one constant (NaN for regression, whose
    // bias has no variable to come from).
    for (int svm_type : {C_SVC, NU_SVC, ONE_CLASS, EPSILON_SVR, NU_SVR}) {
        Dataset d = random_problem(kSixAFourB, 6);
        svm_parameter param = default_parameter(svm_type, RBF);
        Outcome run = library_run(d.prob, param, 1, 3);
        EXPECT_EQ(run.next_rand, rand_after(3, d.prob.l)) << svm_type;
        if (svm_type == C_SVC || svm_type == NU_SVC) {
            for (double v : run.predictions) EXPECT_TRUE(std::isnan(v)) << svm_type;
        } else {
            expect_same(run.predictions, std::vector<double>(d.prob.l, run.predictions[0]),
                        "formulation " + std::to_string(svm_type));
        }
        for (double v : run.predictions) EXPECT_NE(v, 42) << svm_type;
    }
}

TEST(CrossValidation, NoFoldsLeaveTheTargetUntouched) {
    // The split still shuffles (l draws); nothing is trained or written.
    for (int svm_type : {C_SVC, EPSILON_SVR})
        for (int folds : {0, -1, -7}) {
            Dataset d = random_problem(kSixAFourB, 7);
            svm_parameter param = default_parameter(svm_type, RBF);
            Outcome run = library_run(d.prob, param, folds, 4);
            EXPECT_EQ(run.predictions, std::vector<double>(d.prob.l, 42)) << folds;
            EXPECT_EQ(run.info, "") << folds;
            EXPECT_EQ(run.next_rand, rand_after(4, d.prob.l)) << folds;
        }
}

TEST(CrossValidation, MoreFoldsThanInstances) {
    for (int svm_type : {C_SVC, ONE_CLASS, EPSILON_SVR})
        for (int folds : {4, 10, 1000}) {
            Dataset d = random_problem({5, -3, 5}, 8);
            svm_parameter param = default_parameter(svm_type, RBF);
            Outcome expected = reference_run(d.prob, param, folds, 5);
            Outcome actual = library_run(d.prob, param, folds, 5);
            expect_same(actual.predictions, expected.predictions, std::to_string(folds));
            for (double v : actual.predictions) EXPECT_NE(v, 42);
        }
}

// With F >= l every non-empty fold holds one instance, so any such F is
// leave-one-out over the same shuffle: F = INT_MAX must give F = l's
// predictions and output (it used to overflow F + 1 and write past the
// fold array).
TEST(CrossValidation, HugeFoldCountsAreLeaveOneOut) {
    for (int svm_type : {C_SVC, EPSILON_SVR}) {
        Dataset d = random_problem({5, -3, 5, -3}, 8);
        svm_parameter param = default_parameter(svm_type, RBF);
        Outcome expected = library_run(d.prob, param, d.prob.l, 5);
        Outcome actual = library_run(d.prob, param, INT_MAX, 5);
        expect_same(actual.predictions, expected.predictions, "INT_MAX folds");
        EXPECT_EQ(actual.info, expected.info);
        EXPECT_EQ(actual.next_rand, expected.next_rand);
    }
}

}  // namespace
