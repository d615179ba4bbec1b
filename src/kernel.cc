#include "kernel.h"

#include "threads.h"

#include <algorithm>
#include <atomic>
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
    check_dense_dots(l, cache_budget_bytes(param.cache_size));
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

// The nodes of the compact rows: dense[index] * value of node k.
struct RawNodes {
    const unsigned short *index;
    const double *value;
    double term(const double *dense, long long k) const { return dense[index[k]] * value[k]; }
};

// A node as one 32-bit word: the index in the low half, the palette code of
// the value in the high half (one load instead of two).
struct PaletteNodes {
    const uint32_t *word;
    const double *palette;
    double term(const double *dense, long long k) const {
        uint32_t w = word[k];
        return dense[w & 0xffff] * palette[w >> 16];
    }
};

// gather_dots on the compact rows: the same products in the same order.
template <class Nodes>
void gather_compact_dots(const double *dense, Nodes nodes, const long long *offset,
                         const int *length, int n, double *out) {
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        long long oa = offset[r], ob = offset[r + 1], oc = offset[r + 2], od = offset[r + 3];
        int na = length[r], nb = length[r + 1], nc = length[r + 2], nd = length[r + 3];
        int common = std::min(std::min(na, nb), std::min(nc, nd));
        double sa = 0, sb = 0, sc = 0, sd = 0;
        for (int k = 0; k < common; k++) {
            sa += nodes.term(dense, oa + k);
            sb += nodes.term(dense, ob + k);
            sc += nodes.term(dense, oc + k);
            sd += nodes.term(dense, od + k);
        }
        for (int k = common; k < na; k++) sa += nodes.term(dense, oa + k);
        for (int k = common; k < nb; k++) sb += nodes.term(dense, ob + k);
        for (int k = common; k < nc; k++) sc += nodes.term(dense, oc + k);
        for (int k = common; k < nd; k++) sd += nodes.term(dense, od + k);
        out[r] = sa, out[r + 1] = sb, out[r + 2] = sc, out[r + 3] = sd;
    }
    for (; r < n; r++) {
        double s = 0;
        long long o = offset[r];
        for (int k = 0; k < length[r]; k++) s += nodes.term(dense, o + k);
        out[r] = s;
    }
}

// Codes for distinct values in order of first appearance, told apart by
// their bits (so 0 and -0 keep their own codes), up to `limit` of them.
class Palette {
public:
    explicit Palette(size_t limit) : limit(limit) {}

    // The code of v, given a new one if v is new; -1 when that would exceed
    // the limit.
    long code(double v) {
        if (2 * (values.size() + 1) > slots.size()) grow();
        uint64_t key = bits(v);
        for (size_t h = slot_of(key);; h = (h + 1) & (slots.size() - 1)) {
            if (slots[h] < 0) {
                if (values.size() == limit) return -1;
                slots[h] = static_cast<int>(values.size());
                values.push_back(v);
                return slots[h];
            }
            if (bits(values[static_cast<size_t>(slots[h])]) == key) return slots[h];
        }
    }

    std::vector<double> values;

private:
    size_t limit;
    int shift = 64;
    std::vector<int> slots;  // open addressing: a code, or -1 when free

    static uint64_t bits(double v) {
        uint64_t b;
        memcpy(&b, &v, sizeof b);
        return b;
    }
    size_t slot_of(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
    }
    void grow() {
        slots.assign(slots.empty() ? 256 : 2 * slots.size(), -1);
        shift = 64;
        for (size_t n = slots.size(); n > 1; n /= 2) --shift;
        for (size_t c = 0; c < values.size(); c++) {
            size_t h = slot_of(bits(values[c]));
            while (slots[h] >= 0) h = (h + 1) & (slots.size() - 1);
            slots[h] = static_cast<int>(c);
        }
    }
};

}  // namespace

void Kernel::check_dense_dots(int l, long budget) {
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
    copy_compact_rows(l, nodes, max_index, budget);
}

// The compact copy is paid for out of the cache budget, and made only when
// it leaves the cache at least a quarter of it: streaming fewer bytes a node
// outweighs the columns that the smaller cache recomputes.
void Kernel::copy_compact_rows(int l, long long nodes, int max_index, long budget) {
    if (max_index > 65535) return;
    long room = budget / 4 * 3;
    if (!code_nodes(l, nodes, room)) {
        if (static_cast<long>(nodes) * static_cast<long>(sizeof(unsigned short) + sizeof(double)) > room)
            return;
        compact_index.reserve(static_cast<size_t>(nodes));
        compact_value.reserve(static_cast<size_t>(nodes));
        for (int i = 0; i < l; i++)
            for (const svm_node *p = x[i]; p->index != -1; ++p) {
                compact_index.push_back(static_cast<unsigned short>(p->index));
                compact_value.push_back(p->value);
            }
    }
    long long offset = 0;
    for (int i = 0; i < l; i++) {
        int length = row_length(x[i]);
        compact_offset.push_back(offset);
        compact_length.push_back(length);
        offset += length;
    }
}

// Packs each node into a word with a palette code for its value when the
// rows hold at most 65536 distinct values and the words and palette take at
// most `room` bytes.
bool Kernel::code_nodes(int l, long long nodes, long room) {
    if (static_cast<long>(nodes) * static_cast<long>(sizeof(uint32_t)) > room) return false;
    Palette distinct(65536);
    std::vector<uint32_t> words;
    words.reserve(static_cast<size_t>(nodes));
    for (int i = 0; i < l; i++)
        for (const svm_node *p = x[i]; p->index != -1; ++p) {
            long code = distinct.code(p->value);
            if (code < 0) return false;
            words.push_back(static_cast<uint32_t>(p->index) | static_cast<uint32_t>(code) << 16);
        }
    long bytes = static_cast<long>(nodes) * static_cast<long>(sizeof(uint32_t)) +
                 static_cast<long>(distinct.values.size() * sizeof(double));
    if (bytes > room) return false;
    compact_word.swap(words);
    palette.swap(distinct.values);
    return true;
}

void Kernel::gather_compact(int t, int n, double *dots) const {
    const long long *offset = compact_offset.data() + t;
    const int *length = compact_length.data() + t;
    if (!palette.empty())
        gather_compact_dots(dense_row.data(), PaletteNodes{compact_word.data(), palette.data()},
                            offset, length, n, dots);
    else
        gather_compact_dots(dense_row.data(), RawNodes{compact_index.data(), compact_value.data()},
                            offset, length, n, dots);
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
        if (compact_offset.empty())
            gather_dots(dense_row.data(), x + t, n, dots);
        else
            gather_compact(t, n, dots);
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

long Kernel::compact_bytes() const {
    return static_cast<long>(compact_index.size() * sizeof(unsigned short) +
                             compact_value.size() * sizeof(double) +
                             compact_word.size() * sizeof(uint32_t) + palette.size() * sizeof(double));
}

void Kernel::swap_index(int i, int j) const {
    std::swap(x[i], x[j]);
    if (x_sqnorm != nullptr) std::swap(x_sqnorm[i], x_sqnorm[j]);
    if (x_length != nullptr) std::swap(x_length[i], x_length[j]);
    if (!compact_offset.empty()) {
        std::swap(compact_offset[i], compact_offset[j]);
        std::swap(compact_length[i], compact_length[j]);
    }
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
