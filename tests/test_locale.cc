// Model files under a host locale whose decimal separator is a comma: the
// bytes must be those written under the "C" locale, reading must give the
// same model, and the host's locale must stay as it was, on the calling
// thread and on every other.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <locale.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "prediction_answers.h"
#include "test_util.h"

using namespace svmkit_test;

namespace {

const char *const kCommaLocale = "de_DE.UTF-8";

// How the calling thread's locale prints one half.
std::string formatted_half() {
    char text[16];
    snprintf(text, sizeof text, "%g", 0.5);
    return text;
}

// Sets the process-wide locale for the life of the object.
class GlobalLocale {
public:
    explicit GlobalLocale(const char *name) : ok(setlocale(LC_ALL, name) != nullptr) {}
    ~GlobalLocale() { setlocale(LC_ALL, "C"); }
    const bool ok;
};

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string temp_path(const std::string &tag) {
    std::ostringstream name;
    name << testing::TempDir() << "svmkit_locale_" << tag << "_" << std::this_thread::get_id()
         << ".model";
    return name.str();
}

std::string saved_bytes(const svm_model *model, const std::string &tag) {
    std::string path = temp_path(tag);
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    std::string bytes = read_bytes(path);
    remove(path.c_str());
    return bytes;
}

svm_model *load_from_bytes(const std::string &bytes, const std::string &tag) {
    std::string path = temp_path(tag);
    std::ofstream(path, std::ios::binary) << bytes;
    svm_model *model = svm_load_model(path.c_str());
    remove(path.c_str());
    return model;
}

struct LocaleCase {
    const char *name;
    const char *train;
    const char *test;
    int svm_type;
    int kernel_type;
};

// Between them the models write every number format of the file: gamma,
// coef0, rho, probA, probB, coefficients and feature values.
const LocaleCase kCases[] = {
    {"glass_rbf_probability", "glass.train", "glass.test", C_SVC, RBF},
    {"housing_sigmoid_regression", "bostonhousing.train", "bostonhousing.test", EPSILON_SVR,
     SIGMOID},
};

// A trained model, its file written under the "C" locale and its answers
// after loading that file under the "C" locale.
struct Reference {
    Dataset train, test;
    svm_model *model = nullptr;
    std::string bytes;
    std::vector<double> answers_after_load;

    explicit Reference(const LocaleCase &c)
        : train(load_dataset(c.train)), test(load_dataset(c.test)) {
        svm_parameter param = default_parameter(c.svm_type, c.kernel_type);
        param.gamma = 0.1;
        param.coef0 = 0.25;
        param.probability = 1;
        InfoCapture quiet;
        model = svm_train(&train.prob, &param);
        bytes = saved_bytes(model, "reference");
        svm_model *loaded = load_from_bytes(bytes, "reference");
        answers_after_load = prediction_answers(loaded, test.x);
        svm_destroy_model(loaded);
    }
    ~Reference() { svm_destroy_model(model); }
};

// Saves and loads on the calling thread; returns the file and the answers.
std::pair<std::string, std::vector<double>> save_and_load(const Reference &ref) {
    std::string bytes = saved_bytes(ref.model, "comma");
    svm_model *loaded = load_from_bytes(bytes, "comma");
    std::vector<double> result = loaded != nullptr ? prediction_answers(loaded, ref.test.x) : std::vector<double>();
    svm_destroy_model(loaded);
    return {bytes, result};
}

class CommaLocale : public ::testing::TestWithParam<LocaleCase> {
protected:
    void SetUp() override {
        locale_t probe = newlocale(LC_ALL_MASK, kCommaLocale, static_cast<locale_t>(0));
        if (probe == static_cast<locale_t>(0))
            GTEST_SKIP() << "locale " << kCommaLocale
                         << " is not installed (generate it with locale-gen)";
        freelocale(probe);
    }
};

TEST_P(CommaLocale, FileBytesAndAnswersMatchTheCLocale) {
    Reference ref(GetParam());
    ASSERT_NE(ref.bytes.find('.'), std::string::npos);  // the file has decimals to get wrong
    GlobalLocale comma(kCommaLocale);
    ASSERT_TRUE(comma.ok);
    ASSERT_EQ(formatted_half(), "0,5");

    auto [bytes, result] = save_and_load(ref);
    EXPECT_EQ(bytes, ref.bytes);
    EXPECT_EQ(result, ref.answers_after_load);
    EXPECT_EQ(formatted_half(), "0,5") << "the host's locale must be restored";
}

// A second thread saves and loads while the process-wide locale has a
// comma; meanwhile the main thread keeps formatting and must never see the
// library's "C" locale.
TEST_P(CommaLocale, SecondThreadUnderGlobalCommaLocale) {
    Reference ref(GetParam());
    GlobalLocale comma(kCommaLocale);
    ASSERT_TRUE(comma.ok);

    std::atomic<bool> done{false};
    std::pair<std::string, std::vector<double>> worker_result;
    std::thread worker([&] {
        worker_result = save_and_load(ref);
        for (int i = 0; i < 20; i++) save_and_load(ref);
        done = true;
    });
    bool main_thread_kept_its_locale = true;
    while (!done)
        if (formatted_half() != "0,5") main_thread_kept_its_locale = false;
    worker.join();

    EXPECT_EQ(worker_result.first, ref.bytes);
    EXPECT_EQ(worker_result.second, ref.answers_after_load);
    EXPECT_TRUE(main_thread_kept_its_locale);
}

// Only the second thread uses the comma locale (uselocale); the main
// thread's "C" locale is no concern of the library's either way.
TEST_P(CommaLocale, SecondThreadWithItsOwnCommaLocale) {
    Reference ref(GetParam());
    locale_t comma = newlocale(LC_ALL_MASK, kCommaLocale, static_cast<locale_t>(0));
    ASSERT_NE(comma, static_cast<locale_t>(0));

    std::pair<std::string, std::vector<double>> worker_result;
    std::string half_after;
    std::thread worker([&] {
        uselocale(comma);
        worker_result = save_and_load(ref);
        half_after = formatted_half();
        uselocale(LC_GLOBAL_LOCALE);
    });
    worker.join();
    freelocale(comma);

    EXPECT_EQ(worker_result.first, ref.bytes);
    EXPECT_EQ(worker_result.second, ref.answers_after_load);
    EXPECT_EQ(half_after, "0,5") << "the thread's own locale must be restored";
    EXPECT_EQ(formatted_half(), "0.5");
}

INSTANTIATE_TEST_SUITE_P(Models, CommaLocale, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
