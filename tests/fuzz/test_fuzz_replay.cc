// Replays the fuzzers' seed corpora and the regression files (inputs that
// once crashed or broke a check) through the fuzzers' own checks, so that
// every build of the test suite, sanitized or not, runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_file_check.h"
#include "model_file_check.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string name;  // test name: directory and file name
    std::string path;
};

std::vector<Input> inputs_in(const std::vector<std::string> &directories) {
    std::vector<Input> inputs;
    for (const std::string &directory : directories) {
        fs::path dir = fs::path(SVMKIT_TEST_DIR) / "fuzz" / directory;
        if (!fs::is_directory(dir)) continue;
        for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
            std::string name = directory + "_" + entry.path().filename().string();
            std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
            inputs.push_back({name, entry.path().string()});
        }
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const Input &a, const Input &b) { return a.name < b.name; });
    return inputs;
}

std::string bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const uint8_t *data_of(const std::string &bytes) {
    return reinterpret_cast<const uint8_t *>(bytes.data());
}

class ModelFileReplay : public ::testing::TestWithParam<Input> {};

TEST_P(ModelFileReplay, PassesTheFuzzerChecks) {
    std::string bytes = bytes_of(GetParam().path);
    EXPECT_EQ(svmkit_fuzz::check_model_file(data_of(bytes), bytes.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, ModelFileReplay,
                         ::testing::ValuesIn(inputs_in({"corpus_model", "regressions/model"})),
                         [](const auto &info) { return info.param.name; });

class DataFileReplay : public ::testing::TestWithParam<Input> {};

TEST_P(DataFileReplay, PassesTheFuzzerChecks) {
    std::string bytes = bytes_of(GetParam().path);
    EXPECT_EQ(svmkit_fuzz::check_data_file(data_of(bytes), bytes.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DataFileReplay,
                         ::testing::ValuesIn(inputs_in({"corpus_data", "regressions/data"})),
                         [](const auto &info) { return info.param.name; });

// The seed corpora are part of the source tree; an empty list would make
// the replay vacuous. The model seeds are files the library wrote, so every
// one must load.
TEST(FuzzCorpora, SeedsArePresentAndModelSeedsLoad) {
    EXPECT_FALSE(inputs_in({"corpus_data"}).empty());
    std::vector<Input> models = inputs_in({"corpus_model"});
    EXPECT_FALSE(models.empty());
    for (const Input &model_file : models) {
        svm_model *model = svm_load_model(model_file.path.c_str());
        EXPECT_NE(model, nullptr) << model_file.path;
        svm_destroy_model(model);
    }
}

}  // namespace
