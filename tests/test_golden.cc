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
#include <tuple>
#include <vector>

#include <unistd.h>

#include "simd.h"
#include "test_util.h"
#include "threads.h"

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

// Thread count (0 means all available processors) and instruction level.
using GoldenRun = std::tuple<int, svmkit::SimdLevel>;

class Golden : public testing::TestWithParam<GoldenRun> {
protected:
    void SetUp() override { saved_level = svmkit::simd_level(); }
    void TearDown() override {
        svm_set_num_threads(0);
        svmkit::set_simd_level(saved_level);
    }
    svmkit::SimdLevel saved_level = svmkit::SimdLevel::generic;
};

TEST_P(Golden, OutputsAreByteIdentical) {
    svmkit::SimdLevel level = std::get<1>(GetParam());
    if (!svmkit::set_simd_level(level))
        GTEST_SKIP() << "this processor has no " << svmkit::simd_level_name(level);
    svm_set_num_threads(std::get<0>(GetParam()));
    // The pool's first use: small problems' pairs then run on threads, as
    // they do in a process that has trained more than a few milliseconds'
    // worth (before that they run serially, as at one thread).
    if (std::get<0>(GetParam()) != 1) svmkit::parallel_for(2, 2, [](int) {});
    bool update = getenv("SVMKIT_UPDATE_GOLDEN") != nullptr;
    // SVMKIT_GOLDEN_REPORT=1 lists the outputs that differ instead of
    // failing: the C library picks its exp, tanh and pow code by processor
    // (see golden_cpu_report.sh), so results are identical per processor kind.
    bool report = getenv("SVMKIT_GOLDEN_REPORT") != nullptr;
    for (const GoldenCase &c : golden_cases()) {
        Outcome outcome = run(c);
        if (update) {
            if (c.folds == 0) {
                write_file(golden_path(c.name, ".model"), outcome.model_file);
            }
            write_file(golden_path(c.name, ".out"), outcome.output);
            continue;
        }
        if (report) {
            if (c.folds == 0 && outcome.model_file != read_file(golden_path(c.name, ".model")))
                printf("golden output changed: %s.model (%s)\n", c.name, svmkit::simd_level_name(level));
            if (outcome.output != read_file(golden_path(c.name, ".out")))
                printf("golden output changed: %s.out (%s)\n", c.name, svmkit::simd_level_name(level));
            continue;
        }
        if (c.folds == 0) {
            EXPECT_EQ(outcome.model_file, read_file(golden_path(c.name, ".model"))) << c.name;
        }
        EXPECT_EQ(outcome.output, read_file(golden_path(c.name, ".out"))) << c.name;
    }
}

// Every level is run where the processor has it (the generic level only on
// processors other than x86-64).
INSTANTIATE_TEST_SUITE_P(
    Runs, Golden,
    testing::Combine(testing::Values(1, 2, 0),
                     testing::Values(svmkit::SimdLevel::generic, svmkit::SimdLevel::sse2,
                                     svmkit::SimdLevel::avx2, svmkit::SimdLevel::avx512)),
    [](const testing::TestParamInfo<GoldenRun> &info) {
        return std::to_string(std::get<0>(info.param)) + "_threads_" +
               svmkit::simd_level_name(std::get<1>(info.param));
    });

}  // namespace
