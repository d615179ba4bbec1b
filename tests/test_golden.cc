// Golden files: the exact model file, training output and predictions of a
// set of fixed problems, checked at several thread counts. A change that
// alters one byte fails here and must be justified; after such a change,
// regenerate with SVMKIT_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_util.h"

using namespace svmkit_test;

namespace {

std::string golden_path(const std::string &name, const char *suffix) {
    return std::string(SVMKIT_TEST_DIR) + "/golden/" + name + suffix;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct Outcome {
    std::string model_file;
    std::string output;
};

Outcome run(const GoldenCase &c) {
    Dataset train = load_dataset(c.train);
    svm_parameter param = default_parameter(C_SVC, RBF);
    c.configure(param, train);
    const char *error = svm_check_parameter(&train.prob, &param);
    EXPECT_EQ(error, nullptr) << c.name << ": " << error;
    srand(1);
    Outcome outcome;
    InfoCapture capture;
    if (c.folds > 0) {
        std::vector<double> target(static_cast<size_t>(train.prob.l));
        svm_cross_validation(&train.prob, &param, c.folds, target.data());
        std::string values;
        for (double v : target) values += format_value(v) + "\n";
        outcome.output = capture.text() + "--- cross-validation\n" + values;
        return outcome;
    }
    svm_model *model = svm_train(&train.prob, &param);
    std::string training_output = capture.text();
    // ctest runs the thread counts as concurrent processes: keep files apart
    std::string path = testing::TempDir() + "golden_" + c.name + "_" + std::to_string(getpid()) + ".model";
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    outcome.model_file = read_file(path);
    std::remove(path.c_str());
    Dataset test = load_dataset(c.test);
    outcome.output = training_output + "--- predictions\n" + predictions(model, test);
    svm_destroy_model(model);
    return outcome;
}

class Golden : public testing::TestWithParam<int> {
protected:
    void TearDown() override { svm_set_num_threads(0); }
};

TEST_P(Golden, OutputsAreByteIdentical) {
    svm_set_num_threads(GetParam());
    bool update = getenv("SVMKIT_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase &c : golden_cases()) {
        Outcome outcome = run(c);
        if (update) {
            if (c.folds == 0) {
                write_file(golden_path(c.name, ".model"), outcome.model_file);
            }
            write_file(golden_path(c.name, ".out"), outcome.output);
            continue;
        }
        if (c.folds == 0) {
            EXPECT_EQ(outcome.model_file, read_file(golden_path(c.name, ".model"))) << c.name;
        }
        EXPECT_EQ(outcome.output, read_file(golden_path(c.name, ".out"))) << c.name;
    }
}

// 0 means all available processors.
INSTANTIATE_TEST_SUITE_P(Threads, Golden, testing::Values(1, 2, 0));

}  // namespace
