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

using namespace svmkit_test;

namespace {

struct GoldenCase {
    const char *name;
    const char *train;
    const char *test;
    std::function<void(svm_parameter &, const Dataset &)> configure;
    int folds;  // > 0: cross-validation instead of a model
};

int weight_labels[] = {1, 7};
double weight_factors[] = {2, 0.5};

const GoldenCase cases[] = {
    {"c_svc_rbf_sonar", "sonar.train", "sonar.test",
     [](svm_parameter &p, const Dataset &d) { p.gamma = 1.0 / d.max_index; }, 0},
    {"c_svc_noshrink_sonar", "sonar.train", "sonar.test",
     [](svm_parameter &p, const Dataset &d) {
         p.gamma = 1.0 / d.max_index;
         p.C = 10;
         p.shrinking = 0;
     },
     0},
    {"c_svc_weighted_glass", "glass.train", "glass.test",
     [](svm_parameter &p, const Dataset &) {
         p.gamma = 0.2;
         p.C = 4;
         p.nr_weight = 2;
         p.weight_label = weight_labels;
         p.weight = weight_factors;
     },
     0},
    {"nu_svc_poly_glass", "glass.train", "glass.test",
     [](svm_parameter &p, const Dataset &) {
         p.svm_type = NU_SVC;
         p.kernel_type = POLYNOMIAL;
         p.gamma = 0.1;
         p.coef0 = 1;
         p.nu = 0.1;
     },
     0},
    {"one_class_rbf_sonar", "sonar.train", "sonar.test",
     [](svm_parameter &p, const Dataset &) {
         p.svm_type = ONE_CLASS;
         p.gamma = 0.05;
         p.nu = 0.2;
     },
     0},
    {"epsilon_svr_rbf_boston", "bostonhousing.train", "bostonhousing.test",
     [](svm_parameter &p, const Dataset &d) {
         p.svm_type = EPSILON_SVR;
         p.gamma = 1.0 / d.max_index;
         p.C = 10;
         p.p = 0.5;
     },
     0},
    {"nu_svr_sigmoid_boston", "bostonhousing.train", "bostonhousing.test",
     [](svm_parameter &p, const Dataset &) {
         p.svm_type = NU_SVR;
         p.kernel_type = SIGMOID;
         p.gamma = 0.01;
         p.coef0 = -0.5;
         p.C = 2;
         p.nu = 0.4;
     },
     0},
    {"c_svc_linear_probability_glass", "glass.train", "glass.test",
     [](svm_parameter &p, const Dataset &) {
         p.kernel_type = LINEAR;
         p.C = 2;
         p.probability = 1;
     },
     0},
    {"epsilon_svr_probability_boston", "bostonhousing.train", "bostonhousing.test",
     [](svm_parameter &p, const Dataset &) {
         p.svm_type = EPSILON_SVR;
         p.gamma = 0.1;
         p.C = 5;
         p.probability = 1;
     },
     0},
    {"cross_validation_glass", "glass.train", nullptr,
     [](svm_parameter &p, const Dataset &) { p.gamma = 0.5; p.C = 8; }, 5},
    {"cross_validation_probability_sonar", "sonar.train", nullptr,
     [](svm_parameter &p, const Dataset &d) {
         p.gamma = 1.0 / d.max_index;
         p.probability = 1;
     },
     4},
    {"cross_validation_svr_boston", "bostonhousing.train", nullptr,
     [](svm_parameter &p, const Dataset &) {
         p.svm_type = NU_SVR;
         p.gamma = 0.2;
         p.C = 3;
     },
     10},
};

std::string golden_path(const std::string &name, const char *suffix) {
    return std::string(SVMKIT_TEST_DIR) + "/golden/" + name + suffix;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string format_value(double v) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Predicted values, decision values and probabilities of every test instance.
std::string predictions(const svm_model *model, const Dataset &test) {
    int k = svm_get_nr_class(model);
    int type = svm_get_svm_type(model);
    int nr_dec = (type == C_SVC || type == NU_SVC) ? k * (k - 1) / 2 : 1;
    std::vector<double> dec(static_cast<size_t>(nr_dec > 0 ? nr_dec : 1));
    std::vector<double> prob(static_cast<size_t>(k > 0 ? k : 1));
    std::string out;
    for (int i = 0; i < test.prob.l; i++) {
        out += format_value(svm_predict(model, test.prob.x[i]));
        svm_predict_values(model, test.prob.x[i], dec.data());
        for (int j = 0; j < nr_dec; j++) out += " " + format_value(dec[j]);
        if (svm_check_probability_model(model) && (type == C_SVC || type == NU_SVC)) {
            svm_predict_probability(model, test.prob.x[i], prob.data());
            for (int j = 0; j < k; j++) out += " " + format_value(prob[j]);
        }
        out += "\n";
    }
    return out;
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
    bool update = getenv("SVMKIT_UPDATE_GOLDEN") != nullptr;
    // SVMKIT_GOLDEN_REPORT=1 lists the outputs that differ instead of
    // failing: the C library picks its exp, tanh and pow code by processor
    // (see golden_cpu_report.sh), so results are identical per processor kind.
    bool report = getenv("SVMKIT_GOLDEN_REPORT") != nullptr;
    for (const GoldenCase &c : cases) {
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
