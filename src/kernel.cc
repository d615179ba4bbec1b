#include "kernel.h"

#include "threads.h"

#include <algorithm>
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
    check_dense_dots(l);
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

namespace {

// Largest feature index for which a dense copy of a row is kept (32 MiB).
const int MAX_DENSE_INDEX = 1 << 22;
// Cost of one entry beyond its dot product, in visited nodes (exp, tanh).
const long long ENTRY_OVERHEAD = 16;

// out[r] = sum of dense[index] * value over the nodes of rows[r], in node
// order. With the other row scattered into `dense`, this adds exactly the
// products of the sparse merge, in the same order, plus products with an
// absent element; those are zeros, and adding a zero to a sum that starts
// at +0 never changes it. Four rows at a time keep four sums in flight.
void gather_dots(const double *dense, const svm_node *const *rows, int n, double *out) {
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const svm_node *a = rows[r], *b = rows[r + 1], *c = rows[r + 2], *d = rows[r + 3];
        double sa = 0, sb = 0, sc = 0, sd = 0;
        while (a->index != -1 && b->index != -1 && c->index != -1 && d->index != -1) {
            sa += dense[a->index] * a->value;
            sb += dense[b->index] * b->value;
            sc += dense[c->index] * c->value;
            sd += dense[d->index] * d->value;
            ++a, ++b, ++c, ++d;
        }
        for (; a->index != -1; ++a) sa += dense[a->index] * a->value;
        for (; b->index != -1; ++b) sb += dense[b->index] * b->value;
        for (; c->index != -1; ++c) sc += dense[c->index] * c->value;
        for (; d->index != -1; ++d) sd += dense[d->index] * d->value;
        out[r] = sa, out[r + 1] = sb, out[r + 2] = sc, out[r + 3] = sd;
    }
    for (; r < n; r++) {
        double s = 0;
        for (const svm_node *a = rows[r]; a->index != -1; ++a) s += dense[a->index] * a->value;
        out[r] = s;
    }
}

}  // namespace

void Kernel::check_dense_dots(int l) {
    long long nodes = 0;
    for (int i = 0; i < l; i++) nodes += row_length(x[i]);
    mean_row_length = l > 0 ? nodes / l : 0;
    dense_dots = false;
    if (kernel_type != LINEAR && kernel_type != POLYNOMIAL && kernel_type != RBF &&
        kernel_type != SIGMOID)
        return;
    int max_index = 0;
    for (int i = 0; i < l; i++) {
        int previous = -1;
        for (const svm_node *p = x[i]; p->index != -1; ++p) {
            if (p->index <= previous || p->index > MAX_DENSE_INDEX || !std::isfinite(p->value))
                return;
            previous = p->index;
        }
        max_index = std::max(max_index, previous);
    }
    dense_dots = true;
    dense_row.assign(static_cast<size_t>(max_index) + 1, 0.0);
}

double Kernel::value_from_dot(int i, int j, double d) const {
    switch (kernel_type) {
        case LINEAR: return d;
        case POLYNOMIAL: return poly_of(d);
        case RBF: return rbf_of(i, j, d);
        default: return sigmoid_of(d);
    }
}

void Kernel::fill_range(int i, int start, int end, double *values) const {
    if (!dense_dots) {
        for (int t = start; t < end; t++) values[t] = (this->*kernel_fn)(i, t);
        return;
    }
    const int chunk = 64;
    double dots[chunk];
    for (int t = start; t < end; t += chunk) {
        int n = std::min(chunk, end - t);
        gather_dots(dense_row.data(), x + t, n, dots);
        for (int k = 0; k < n; k++) values[t + k] = value_from_dot(i, t + k, dots[k]);
    }
}

void Kernel::fill_column(int i, int start, int end, double *values) const {
    if (end <= start) return;
    if (dense_dots)
        for (const svm_node *p = x[i]; p->index != -1; ++p) dense_row[p->index] = p->value;
    long long work = (end - start) * (mean_row_length + ENTRY_OVERHEAD);
    parallel_ranges(start, end, work, [&](int lo, int hi) { fill_range(i, lo, hi, values); });
    if (dense_dots)
        for (const svm_node *p = x[i]; p->index != -1; ++p) dense_row[p->index] = 0.0;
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

double Kernel::poly_of(double d) const { return int_power(gamma * d + coef0, degree); }

double Kernel::rbf_of(int i, int j, double d) const {
    return exp(-gamma * ((x_sqnorm[i] + x_sqnorm[j]) - 2 * d));
}

double Kernel::sigmoid_of(double d) const { return tanh(gamma * d + coef0); }

double Kernel::kernel_linear(int i, int j) const { return dot(x[i], x[j]); }

double Kernel::kernel_poly(int i, int j) const { return poly_of(dot(x[i], x[j])); }

double Kernel::kernel_rbf(int i, int j) const { return rbf_of(i, j, dot(x[i], x[j])); }

double Kernel::kernel_sigmoid(int i, int j) const { return sigmoid_of(dot(x[i], x[j])); }

double Kernel::kernel_precomputed(int i, int j) const {
    return precomputed_value(x[i], x_length[i], x[j]);
}

double Kernel::kernel_unknown(int, int) const { return 0.0; }

}  // namespace svmkit
