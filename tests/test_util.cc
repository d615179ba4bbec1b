#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace svmkit_test {

void Dataset::add(double target, const std::vector<std::pair<int, double>> &features) {
    y.push_back(target);
    std::vector<svm_node> row;
    for (auto &f : features) {
        row.push_back({f.first, f.second});
        if (f.first > max_index) max_index = f.first;
    }
    row.push_back({-1, 0});
    rows.push_back(row);
}

void Dataset::finish() {
    x.clear();
    for (auto &r : rows) x.push_back(r.data());
    prob.l = static_cast<int>(y.size());
    prob.y = y.data();
    prob.x = x.data();
}

Dataset load_dataset(const std::string &name) {
    std::ifstream in(std::string(SVMKIT_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot open data file " + name);
    Dataset d;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double target;
        if (!(fields >> target)) continue;
        std::vector<std::pair<int, double>> features;
        std::string element;
        while (fields >> element) {
            size_t colon = element.find(':');
            features.emplace_back(std::stoi(element.substr(0, colon)),
                                  std::strtod(element.c_str() + colon + 1, nullptr));
        }
        d.add(target, features);
    }
    d.finish();
    return d;
}

svm_parameter default_parameter(int svm_type, int kernel_type) {
    svm_parameter p;
    svm_default_parameter(&p);
    p.svm_type = svm_type;
    p.kernel_type = kernel_type;
    p.gamma = 0.5;
    return p;
}

std::vector<svm_node> sparse(const Dense &d) {
    std::vector<svm_node> v;
    for (size_t k = 0; k < d.size(); k++)
        if (d[k] != 0) v.push_back({static_cast<int>(k) + 1, d[k]});
    v.push_back({-1, 0});
    return v;
}

double dense_dot(const Dense &a, const Dense &b) {
    double sum = 0;
    for (size_t k = 0; k < std::max(a.size(), b.size()); k++)
        sum += (k < a.size() ? a[k] : 0.0) * (k < b.size() ? b[k] : 0.0);
    return sum;
}

double squaring_power(double base, int times) {
    if (times <= 0) return 1.0;
    double result = 1.0;
    double square = base;
    for (unsigned bits = static_cast<unsigned>(times); bits != 0; bits >>= 1) {
        if (bits & 1u) result = result * square;
        if (bits >> 1) square = square * square;
    }
    return result;
}

double kernel_from_dot(int kernel_type, int degree, double gamma, double coef0, double dot,
                       double norm_a, double norm_b) {
    switch (kernel_type) {
        case LINEAR: return dot;
        case POLYNOMIAL: return squaring_power(gamma * dot + coef0, degree);
        case RBF: return std::exp(-gamma * ((norm_a + norm_b) - 2 * dot));
        case SIGMOID: return std::tanh(gamma * dot + coef0);
    }
    ADD_FAILURE() << "no formula for kernel type " << kernel_type;
    return 0;
}

namespace {
std::string captured;
void capture(const char *text) { captured += text; }
}  // namespace

InfoCapture::InfoCapture() {
    captured.clear();
    svm_set_info_callback(capture);
}

InfoCapture::~InfoCapture() { svm_set_info_callback(nullptr); }

std::string InfoCapture::text() const { return captured; }

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "svmkit_test_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = name.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace svmkit_test
