#include "kernel.h"

#include "common.h"
#include "math_calls.h"
#include "simd.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <utility>

namespace svmkit {

namespace {
std::atomic<long long> evaluations{0};
}  // namespace

long long kernel_evaluations() { return evaluations.load(std::memory_order_relaxed); }

void count_kernel_evaluations(long long n) { evaluations.fetch_add(n, std::memory_order_relaxed); }

long cache_budget_bytes(double cache_size) {
    double bytes = cache_size * 1048576.0;
    // NaN and budgets beyond a long's range saturate: the cache never holds
    // more than its l full columns anyway.
    if (!(bytes < static_cast<double>(std::numeric_limits<long>::max())))
        return std::numeric_limits<long>::max();
    if (bytes < 0) return 0;
    return static_cast<long>(bytes);
}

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

Kernel::Kernel(int l, svm_node *const *x_, const svm_parameter &param, const SharedRowsView *shared)
    : kernel_type(param.kernel_type),
      degree(param.degree),
      gamma(param.gamma),
      coef0(param.coef0),
      exp_(kernel_exp()) {
    switch (kernel_type) {
        case LINEAR: kernel_fn = &Kernel::kernel_linear; break;
        case POLYNOMIAL: kernel_fn = &Kernel::kernel_poly; break;
        case RBF: kernel_fn = &Kernel::kernel_rbf; break;
        case SIGMOID: kernel_fn = &Kernel::kernel_sigmoid; break;
        case PRECOMPUTED: kernel_fn = &Kernel::kernel_precomputed; break;
        default: kernel_fn = &Kernel::kernel_unknown; break;
    }
    // The copies are paid for out of the cache budget, and made only when
    // they leave the cache at least a quarter of it: streaming fewer bytes
    // a node outweighs the columns that the smaller cache recomputes.
    bool dense_products = kernel_type == LINEAR || kernel_type == POLYNOMIAL ||
                          kernel_type == RBF || kernel_type == SIGMOID;
    rows.reset(new RowStore(l, x_, dense_products, cache_budget_bytes(param.cache_size) / 4 * 3, shared));
    if (kernel_type == RBF) {
        x_sqnorm = new double[l > 0 ? l : 1];
        if (shared != nullptr && shared->rows->has_norms()) {
            for (int i = 0; i < l; i++) x_sqnorm[i] = shared->rows->norm(shared->row[i]);
        } else {
            long long work = static_cast<long long>(l) * (rows->mean_row_length() + 1);
            parallel_ranges(0, l, work, [this](int lo, int hi) {
                for (int i = lo; i < hi; i++) x_sqnorm[i] = sparse_squared_norm(x(i));
            });
        }
    } else {
        x_sqnorm = nullptr;
    }
    if (kernel_type == PRECOMPUTED) {
        x_length = new int[l > 0 ? l : 1];
        for (int i = 0; i < l; i++) x_length[i] = row_length(x(i));
    } else {
        x_length = nullptr;
    }
}

Kernel::~Kernel() {
    delete[] x_sqnorm;
    delete[] x_length;
}

long long Kernel::entry_work() const { return rows->mean_row_length() + ENTRY_OVERHEAD; }

bool Kernel::has_postings() const { return rows->has_postings(); }

namespace {

// body(k) for k < n where known is null or known[k] is not set.
template <class Body>
void for_wanted(int n, const unsigned char *known, Body body) {
    if (known == nullptr) {
        for (int k = 0; k < n; k++) body(k);
    } else {
        for (int k = 0; k < n; k++)
            if (!known[k]) body(k);
    }
}

}  // namespace

void Kernel::values_from_dots(int i, int t, int n, const double *dots, double *values,
                              const unsigned char *known) const {
    // The switch once a chunk, and a loop a kernel around its own
    // expression, which the compiler inlines.
    switch (kernel_type) {
        case LINEAR: for_wanted(n, known, [&](int k) { values[k] = dots[k]; }); break;
        case POLYNOMIAL: for_wanted(n, known, [&](int k) { values[k] = poly_of(dots[k]); }); break;
        case RBF: {
            const double norm_i = x_sqnorm[i], *norms = x_sqnorm + t;
            for_wanted(n, known, [&](int k) { values[k] = rbf_value(norm_i, norms[k], dots[k]); });
            break;
        }
        default: for_wanted(n, known, [&](int k) { values[k] = sigmoid_of(dots[k]); }); break;
    }
}

namespace {

// floats[t] for t in [t0, t0 + n): the value, times sign_i * signs[t] when
// there are signs, rounded to float; a known position keeps its float
// (its value is stale), without a branch.
void to_floats(int t0, int n, const double *values, float *floats, int sign_i,
               const signed char *signs, const unsigned char *known) {
    int end = t0 + n;
    if (known != nullptr) {
        for (int t = t0; t < end; t++) {
            float value = static_cast<float>(signs != nullptr ? (sign_i * signs[t]) * values[t] : values[t]);
            floats[t] = known[t] ? floats[t] : value;
        }
    } else if (signs != nullptr) {
        for (int t = t0; t < end; t++) floats[t] = static_cast<float>((sign_i * signs[t]) * values[t]);
    } else {
        for (int t = t0; t < end; t++) floats[t] = static_cast<float>(values[t]);
    }
}

}  // namespace

void Kernel::fill_range(int i, const double *dense, const double *by_row, int start, int end,
                        double *values, float *floats, const signed char *signs,
                        const unsigned char *known) const {
    int sign_i = signs != nullptr ? signs[i] : 1;
    if (!rows->has_dots()) {
        for (int t = start; t < end; t++)
            if (known == nullptr || !known[t]) values[t] = (this->*kernel_fn)(i, t);
        to_floats(start, end - start, values, floats, sign_i, signs, known);
        return;
    }
    // Pieces that start on a multiple of the chunk, which is a multiple of
    // the blocked layout's block. Each chunk's floats are made while its
    // values are in the processor's nearest cache.
    const int chunk = 4 * SIMD_BLOCK_ROWS;
    double dots[chunk];
    for (int t = start; t < end;) {
        int n = std::min(chunk - t % chunk, end - t);
        auto take_dots = [&]() {
            if (by_row != nullptr)
                for (int k = 0; k < n; k++) dots[k] = by_row[rows->row_number(t + k)];
            else
                rows->dots(i, dense, t, n, dots);
        };
        if (known == nullptr) {
            take_dots();
            values_from_dots(i, t, n, dots, values + t, nullptr);
            to_floats(t, n, values, floats, sign_i, signs, nullptr);
        } else if (std::find(known + t, known + t + n, 0) != known + t + n) {
            // The dot products come a chunk at a time; the exp or tanh
            // only for the entries still wanted.
            take_dots();
            values_from_dots(i, t, n, dots, values + t, known + t);
            to_floats(t, n, values, floats, sign_i, signs, known);
        }
        t += n;
    }
}

bool FillWay::postings(double rows_work, double post_work, int threads) {
    timing_ = false;
    if (threads <= 1 || rows_work >= post_work * threads) return true;
    int size = std::clamp(std::ilogb(std::max(rows_work, 1.0)) - FIRST_SIZE, 0, SIZES - 1);
    Size &z = size_[size];
    if (z.samples[0] == 0 && z.samples[1] == 0) {
        // A size met first takes the rates of the nearest size known: the
        // rows' rate falls with the size (long fills run on more threads),
        // so the way that won there rarely loses by much here, and the
        // tries below correct it.
        for (int d = 1; d < SIZES; d++) {
            const Size *near = nullptr;
            for (int n : {size + d, size - d})
                if (n >= 0 && n < SIZES && size_[n].samples[0] >= FIRST_SAMPLES &&
                    size_[n].samples[1] >= FIRST_SAMPLES) {
                    near = &size_[n];
                    break;
                }
            if (near != nullptr) {
                z.rate[0] = near->rate[0];
                z.rate[1] = near->rate[1];
                z.samples[0] = z.samples[1] = FIRST_SAMPLES;
                break;
            }
        }
    }
    bool way;
    if (z.samples[1] < FIRST_SAMPLES) {
        way = true;
    } else if (z.samples[0] < FIRST_SAMPLES) {
        way = false;
    } else {
        // The rows' pass takes many threads where the postings' takes one
        // or few: the rows must be faster by ROWS_MARGIN to be taken.
        double by_rows = rows_work * z.rate[0] * ROWS_MARGIN, by_postings = post_work * z.rate[1];
        bool best = by_postings <= by_rows;
        // The other way is tried again the sooner the closer it came: a try
        // costs the time it loses, ratio - 1 fills, once in ratio² fills.
        double ratio = best ? by_rows / std::max(by_postings, 1e-300)
                            : by_postings / std::max(by_rows, 1e-300);
        double most = static_cast<double>(MAX_INTERVAL / FIRST_INTERVAL);
        double interval = FIRST_INTERVAL * std::min(ratio * ratio, most);
        way = best;
        if (++z.since_try >= interval) {
            z.since_try = 0;
            way = !best;
        }
    }
    timing_ = true;
    last_size_ = size;
    last_way_ = way ? 1 : 0;
    last_work_ = way ? post_work : rows_work;
    return way;
}

void FillWay::took(double nanoseconds) {
    if (!timing_ || last_work_ <= 0) return;
    Size &z = size_[last_size_];
    int k = last_way_;
    double rate = nanoseconds / last_work_;
    // A way taken again averages in its fill; one taken anew (a try, or a
    // change of way) is rated by that fill alone, the time it takes now.
    z.rate[k] = z.samples[k] > 0 && k == z.previous ? z.rate[k] + (rate - z.rate[k]) / 8 : rate;
    z.samples[k]++;
    z.previous = k;
}

void Kernel::fill_column(int i, int start, int end, double *values, float *floats,
                         const signed char *signs, const unsigned char *known,
                         int known_count) const {
    if (end - start <= known_count) return;
    // The dense query, or the products through the postings, are the
    // calling thread's; helpers only read them.
    double *dense = nullptr;
    double *by_row = nullptr;
    const svm_node *query = x(i);
    long long wanted = end - start - known_count;
    long long work = wanted * (rows->mean_row_length() + ENTRY_OVERHEAD);
    bool postings = false, timed = false;
    if (rows->postings_pay(i, wanted)) {
        double post_work = static_cast<double>(rows->posting_column_work(i, wanted) + wanted * ENTRY_OVERHEAD);
        postings = fill_way_.postings(static_cast<double>(work), post_work, task_threads());
        timed = fill_way_.timing();
    }
    std::chrono::steady_clock::time_point began;
    if (timed) began = std::chrono::steady_clock::now();
    if (postings) {
        // Ranges of row numbers, each cleared and written by one thread.
        const int l = rows->posting_length();
        const int unit = 1024;
        double *products = thread_row_scratch(static_cast<size_t>(l));
        parallel_ranges(0, (l + unit - 1) / unit, rows->posting_terms(i) + l / 8,
                        [&](int lo, int hi) { rows->posting_dots(i, products, lo * unit, std::min(l, hi * unit)); },
                        team_);
        by_row = products;
        work = wanted * (1 + ENTRY_OVERHEAD);
    } else if (rows->has_dots() && rows->dense_length() > 0) {
        dense = thread_dense_scratch(static_cast<size_t>(rows->dense_length()));
        for (const svm_node *p = query; p->index != -1; ++p) dense[p->index] = p->value;
    }
    // Pieces of whole blocks of the blocked layout: a piece that began or
    // ended inside a block would compute the whole block for its part.
    const long long unit = SIMD_BLOCK_ROWS;
    int first = static_cast<int>(start / unit), last = static_cast<int>((end - 1) / unit + 1);
    // Behind one pointer, which the pieces' std::function keeps in place
    // instead of on the heap.
    struct Fill {
        const Kernel &kernel;
        int i, start, end;
        const double *dense;
        const double *by_row;
        double *values;
        float *floats;
        const signed char *signs;
        const unsigned char *known;
        void operator()(int lo, int hi) const {
            int from = static_cast<int>(std::max<long long>(start, lo * unit));
            int to = static_cast<int>(std::min<long long>(end, hi * unit));
            kernel.fill_range(i, dense, by_row, from, to, values, floats, signs, known);
        }
    } fill{*this, i, start, end, dense, by_row, values, floats, signs, known};
    parallel_ranges(first, last, work, [f = &fill](int lo, int hi) { (*f)(lo, hi); }, team_);
    if (dense != nullptr)
        for (const svm_node *p = query; p->index != -1; ++p) dense[p->index] = 0.0;
    if (timed)
        fill_way_.took(static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count()));
}

double Kernel::dot(const svm_node *px, const svm_node *py) { return sparse_dot(px, py); }

double Kernel::k_function(const svm_node *x, const svm_node *y,
                          const svm_parameter &param) {
    switch (param.kernel_type) {
        case LINEAR:
            return dot(x, y);
        case POLYNOMIAL:
            return int_power(param.gamma * dot(x, y) + param.coef0, param.degree);
        case RBF:
            return kernel_exp()(-param.gamma * sparse_squared_distance(x, y));
        case SIGMOID:
            return tanh(param.gamma * dot(x, y) + param.coef0);
        case PRECOMPUTED:
            return precomputed_value(x, row_length(x), y);
        default:
            return 0.0;
    }
}

int Kernel::row_length(const svm_node *row) { return static_cast<int>(svmkit::row_length(row)); }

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

long Kernel::compact_bytes() const { return rows->bytes(); }

void Kernel::swap_index(int i, int j) const {
    rows->swap(i, j);
    if (x_sqnorm != nullptr) std::swap(x_sqnorm[i], x_sqnorm[j]);
    if (x_length != nullptr) std::swap(x_length[i], x_length[j]);
}

double Kernel::poly_of(double d) const { return int_power(gamma * d + coef0, degree); }

double Kernel::rbf_value(double norm_i, double norm_j, double d) const {
    return exp_(-gamma * ((norm_i + norm_j) - 2 * d));
}

double Kernel::rbf_of(int i, int j, double d) const { return rbf_value(x_sqnorm[i], x_sqnorm[j], d); }

double Kernel::sigmoid_of(double d) const { return tanh(gamma * d + coef0); }

double Kernel::kernel_linear(int i, int j) const { return dot(x(i), x(j)); }

double Kernel::kernel_poly(int i, int j) const { return poly_of(dot(x(i), x(j))); }

double Kernel::kernel_rbf(int i, int j) const {
    if (i == j) {
        // An instance's own dot product is its squared norm, computed
        // alike; (d + d) - 2d is then exactly 0 when finite, and exp(+-0)
        // is exactly 1.
        double d = x_sqnorm[i];
        double argument = -gamma * ((d + d) - 2 * d);
        return argument == 0 ? 1.0 : exp_(argument);
    }
    return rbf_of(i, j, dot(x(i), x(j)));
}

double Kernel::kernel_sigmoid(int i, int j) const { return sigmoid_of(dot(x(i), x(j))); }

double Kernel::kernel_precomputed(int i, int j) const {
    return precomputed_value(x(i), x_length[i], x(j));
}

double Kernel::kernel_unknown(int, int) const { return 0.0; }

}  // namespace svmkit
