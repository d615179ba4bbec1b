#include "kernel.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace svmkit {

namespace {
std::atomic<long long> evaluations{0};
}  // namespace

long long kernel_evaluations() { return evaluations.load(std::memory_order_relaxed); }

void count_kernel_evaluations(long long n) { evaluations.fetch_add(n, std::memory_order_relaxed); }

double int_power(double base, int times) {
    double result = 1.0;
    if (times <= 0) return result;
    double t = base;
    for (int d = times;;) {
        if (d % 2 == 1) result *= t;
        d /= 2;
        if (d == 0) break;
        t = t * t;
    }
    return result;
}

Kernel::Kernel(int l, svm_node *const *x_, const svm_parameter &param)
    : kernel_type(param.kernel_type),
      degree(param.degree),
      gamma(param.gamma),
      coef0(param.coef0) {
    switch (kernel_type) {
        case LINEAR: kernel_fn = &Kernel::kernel_linear; break;
        case POLYNOMIAL: kernel_fn = &Kernel::kernel_poly; break;
        case RBF: kernel_fn = &Kernel::kernel_rbf; break;
        case SIGMOID: kernel_fn = &Kernel::kernel_sigmoid; break;
        case PRECOMPUTED: kernel_fn = &Kernel::kernel_precomputed; break;
        default: kernel_fn = &Kernel::kernel_unknown; break;
    }
    x = new const svm_node *[l > 0 ? l : 1];
    if (l > 0) memcpy(x, x_, sizeof(*x) * static_cast<size_t>(l));
    if (kernel_type == RBF) {
        x_sqnorm = new double[l > 0 ? l : 1];
        for (int i = 0; i < l; i++) x_sqnorm[i] = dot(x[i], x[i]);
    } else {
        x_sqnorm = nullptr;
    }
    if (kernel_type == PRECOMPUTED) {
        x_length = new int[l > 0 ? l : 1];
        for (int i = 0; i < l; i++) x_length[i] = row_length(x[i]);
    } else {
        x_length = nullptr;
    }
}

Kernel::~Kernel() {
    delete[] x;
    delete[] x_sqnorm;
    delete[] x_length;
}

double Kernel::dot(const svm_node *px, const svm_node *py) {
    double sum = 0;
    while (px->index != -1 && py->index != -1) {
        if (px->index == py->index) {
            sum += px->value * py->value;
            ++px;
            ++py;
        } else if (px->index > py->index) {
            ++py;
        } else {
            ++px;
        }
    }
    return sum;
}

namespace {

// Squared Euclidean distance by a merge of the two index lists.
double squared_distance(const svm_node *x, const svm_node *y) {
    double sum = 0;
    while (x->index != -1 && y->index != -1) {
        if (x->index == y->index) {
            double d = x->value - y->value;
            sum += d * d;
            ++x;
            ++y;
        } else if (x->index < y->index) {
            sum += x->value * x->value;
            ++x;
        } else {
            sum += y->value * y->value;
            ++y;
        }
    }
    for (; x->index != -1; ++x) sum += x->value * x->value;
    for (; y->index != -1; ++y) sum += y->value * y->value;
    return sum;
}

}  // namespace

double Kernel::k_function(const svm_node *x, const svm_node *y,
                          const svm_parameter &param) {
    switch (param.kernel_type) {
        case LINEAR:
            return dot(x, y);
        case POLYNOMIAL:
            return int_power(param.gamma * dot(x, y) + param.coef0, param.degree);
        case RBF:
            return exp(-param.gamma * squared_distance(x, y));
        case SIGMOID:
            return tanh(param.gamma * dot(x, y) + param.coef0);
        case PRECOMPUTED:
            return precomputed_value(x, row_length(x), y);
        default:
            return 0.0;
    }
}

int Kernel::row_length(const svm_node *row) {
    int length = 0;
    while (row[length].index != -1) ++length;
    return length;
}

namespace {

// A stored serial number as an array position, truncated toward zero; -1
// when no int holds it (NaN, infinite, too large or too negative).
int serial_position(double serial) {
    if (!(serial > -1.0 && serial < 2147483648.0)) return -1;
    return static_cast<int>(serial);
}

}  // namespace

double Kernel::precomputed_value(const svm_node *row, int row_len, const svm_node *sv) {
    if (sv->index == -1) return 0.0;
    int position = serial_position(sv->value);
    return position >= 0 && position < row_len ? row[position].value : 0.0;
}

void Kernel::swap_index(int i, int j) const {
    std::swap(x[i], x[j]);
    if (x_sqnorm != nullptr) std::swap(x_sqnorm[i], x_sqnorm[j]);
    if (x_length != nullptr) std::swap(x_length[i], x_length[j]);
}

double Kernel::kernel_linear(int i, int j) const { return dot(x[i], x[j]); }

double Kernel::kernel_poly(int i, int j) const {
    return int_power(gamma * dot(x[i], x[j]) + coef0, degree);
}

double Kernel::kernel_rbf(int i, int j) const {
    return exp(-gamma * ((x_sqnorm[i] + x_sqnorm[j]) - 2 * dot(x[i], x[j])));
}

double Kernel::kernel_sigmoid(int i, int j) const {
    return tanh(gamma * dot(x[i], x[j]) + coef0);
}

double Kernel::kernel_precomputed(int i, int j) const {
    return precomputed_value(x[i], x_length[i], x[j]);
}

double Kernel::kernel_unknown(int, int) const { return 0.0; }

}  // namespace svmkit
