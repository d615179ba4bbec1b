// Helpers shared by the tests: reading the bundled data sets, default
// parameters, capture of the library's informational output and scratch
// directories.
#ifndef SVMKIT_TEST_UTIL_H
#define SVMKIT_TEST_UTIL_H

#include <filesystem>
#include <string>
#include <vector>

#include "svm.h"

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

}  // namespace svmkit_test

#endif
