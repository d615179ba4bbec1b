// Helpers shared by the tests: reading the bundled data sets, default
// parameters, capture of the library's informational output and scratch
// directories.
#ifndef SVMKIT_TEST_UTIL_H
#define SVMKIT_TEST_UTIL_H

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "svm.h"

// Sanitizer builds reserve far more address space than an address-space
// cap (RLIMIT_AS) leaves a test: tests that set one skip themselves there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SVMKIT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SVMKIT_TEST_SANITIZED 1
#endif
#endif

namespace svmkit_test {

// A problem that owns its vectors.
struct Dataset {
    std::vector<double> y;
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    svm_problem prob{};
    int max_index = 0;

    void add(double target, const std::vector<std::pair<int, double>> &features);
    void finish();  // points prob at the rows; call after the last add
};

// One of the files under data/, e.g. "sonar.train".
Dataset load_dataset(const std::string &name);

// Pixel-like rows: `classes` classes of `per_class` instances, interleaved,
// `features` features of which about a third are absent, values k / 16
// around a mean of each class: few distinct values, which the row copies
// of kernels and of support vectors code in 8 bits.
Dataset pixel_classes(int classes, int per_class, int features, unsigned seed);

svm_parameter default_parameter(int svm_type, int kernel_type);

// A dense vector of feature values: element k is feature k + 1.
using Dense = std::vector<double>;

// Sparse form of a dense vector: the nonzero features, ascending, terminated.
std::vector<svm_node> sparse(const Dense &d);

// Inner product over all features in ascending order; the absent ones add
// exact zeros, so this equals the sparse merge bit for bit.
double dense_dot(const Dense &a, const Dense &b);

// base^times as the product of the squares base^(2^k) for the set bits k of
// times, lowest bit first: the order in which int_power squares.
double squaring_power(double base, int times);

// The training kernel (RBF in its squared-norm form) from a dot product and
// the two squared norms, computed independently of the library; a failure
// for a kernel without such a formula.
double kernel_from_dot(int kernel_type, int degree, double gamma, double coef0, double dot,
                       double norm_a, double norm_b);

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

// A number as the golden files print it (%.17g).
std::string format_value(double v);

// Predicted values, decision values and probabilities of every test
// instance, one line each, as the golden files hold them.
std::string predictions(const svm_model *model, const Dataset &test);

// A problem of tests/golden: its data files and its parameters, set on
// default_parameter(C_SVC, RBF). folds > 0: a cross-validation with that
// many folds instead of a model.
struct GoldenCase {
    const char *name;
    const char *train;
    const char *test;  // null for cross-validations
    std::function<void(svm_parameter &, const Dataset &)> configure;
    int folds;
};
const std::vector<GoldenCase> &golden_cases();

// Collects everything the library prints through info while alive.
class InfoCapture {
public:
    InfoCapture();
    ~InfoCapture();
    std::string text() const;
};

// A fresh directory under the temporary directory, removed with everything
// in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path(const std::string &name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

// Everything written on file descriptors 1 and 2 while alive (through
// stdio or not), kept in a scratch file each and handed back by take().
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    // Restores the descriptors and returns what was written on each.
    std::string take_stdout();
    std::string take_stderr();

private:
    void restore();
    ScratchDir scratch_;
    int saved_[2] = {-1, -1};
    std::string text_[2];
};

// Caps this process's address space (RLIMIT_AS) at what it maps now, read
// from /proc, plus `extra` bytes; false when it cannot. For forked children.
bool cap_address_space_above_use(size_t extra);

}  // namespace svmkit_test

#endif
