// Prediction only reads the model, so eight threads predicting with one
// model at once must give exactly the answers of one thread. Built with
// -DSVMKIT_TSAN=ON this test also lets ThreadSanitizer watch for races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../prediction_answers.h"
#include "../test_util.h"

using namespace svmkit_test;

namespace {

const int kThreads = 8;

struct ModelCase {
    const char *name;
    const char *train;
    const char *test;
    int svm_type;
    int kernel_type;
    bool through_file;  // predict with the model read back from a file
};

const ModelCase kCases[] = {
    {"multiclass_probability", "glass.train", "glass.test", C_SVC, RBF, false},
    {"multiclass_probability_loaded", "glass.train", "glass.test", C_SVC, RBF, true},
    {"nu_classifier", "sonar.train", "sonar.test", NU_SVC, POLYNOMIAL, false},
    {"regression_probability", "bostonhousing.train", "bostonhousing.test", EPSILON_SVR,
     SIGMOID, false},
    {"one_class", "sonar.train", "sonar.test", ONE_CLASS, LINEAR, true},
};

svm_model *trained_model(const ModelCase &c, const Dataset &train) {
    svm_parameter param = default_parameter(c.svm_type, c.kernel_type);
    param.gamma = 0.1;
    param.probability = c.svm_type == ONE_CLASS ? 0 : 1;
    InfoCapture quiet;
    svm_model *model = svm_train(&train.prob, &param);
    if (!c.through_file) return model;
    std::string path = testing::TempDir() + "svmkit_concurrent_" + c.name + ".model";
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    svm_destroy_model(model);
    svm_model *loaded = svm_load_model(path.c_str());
    remove(path.c_str());
    return loaded;
}

// The answers of one thread, with the library's own parallelism off and
// on, and of eight threads predicting at once.
void expect_eight_threads_answer_like_one(const svm_model *model,
                                          const std::vector<svm_node *> &queries) {
    svm_set_num_threads(1);
    const std::vector<double> expected = prediction_answers(model, queries);
    svm_set_num_threads(0);
    EXPECT_EQ(prediction_answers(model, queries), expected) << "library threads";

    std::vector<std::vector<double>> results(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Start together, so that the predictions overlap.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < 3; round++) results[t] = prediction_answers(model, queries);
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(results[t], expected) << "thread " << t;
}

class ConcurrentPredict : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ConcurrentPredict, EightThreadsAnswerLikeOne) {
    const ModelCase &c = GetParam();
    Dataset train = load_dataset(c.train);
    Dataset test = load_dataset(c.test);
    svm_model *model = trained_model(c, train);
    ASSERT_NE(model, nullptr);
    expect_eight_threads_answer_like_one(model, test.x);
    svm_destroy_model(model);
}

// Deterministic dense vectors of 64 features with values in [-1, 1).
Dataset pseudo_random_vectors(int count, unsigned seed) {
    Dataset d;
    unsigned state = seed;
    for (int i = 0; i < count; i++) {
        std::vector<std::pair<int, double>> features;
        for (int f = 1; f <= 64; f++) {
            state = state * 1103515245u + 12345u;
            features.emplace_back(f, (state >> 8) / 8388608.0 - 1.0);
        }
        d.add(i % 2 == 0 ? 1 : -1, features);
    }
    d.finish();
    return d;
}

// A model with 2048 support vectors of 64 features: large enough that each
// prediction shares its kernel values among the library's threads.
TEST(ConcurrentPredictLarge, KernelValuesSharedAmongLibraryThreads) {
    Dataset sv = pseudo_random_vectors(2048, 1);
    Dataset queries = pseudo_random_vectors(16, 2);
    std::vector<double> coef(sv.x.size());
    for (size_t t = 0; t < coef.size(); t++) coef[t] = t % 2 == 0 ? 0.5 : -0.25 - 0.001 * t;
    double *coef_rows[] = {coef.data()};
    double rho = 0.125;
    int label[] = {1, -1};
    int nSV[] = {1024, 1024};
    svm_model model{};
    model.param = default_parameter(C_SVC, RBF);
    model.param.gamma = 0.01;
    model.nr_class = 2;
    model.l = static_cast<int>(sv.x.size());
    model.SV = sv.x.data();
    model.sv_coef = coef_rows;
    model.rho = &rho;
    model.label = label;
    model.nSV = nSV;
    expect_eight_threads_answer_like_one(&model, queries.x);
}

INSTANTIATE_TEST_SUITE_P(Models, ConcurrentPredict, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
