#include "qmatrix.h"

#include <utility>

#include "simd.h"
#include "solver_loops.h"
#include "threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace svmkit {

namespace {

// out[t] = (si * sign[t]) * data[index[t]] for t in [0, n): the sign
// product is +1 or -1, made a float and multiplied as in the serial loop, so
// every lane gives the serial loop's bits (NaNs included: a product of a NaN
// and +-1 is that NaN, quieted, in either form).
void signed_gather_serial(const float *data, const int *index, const signed char *sign, int si,
                          int n, float *out) {
    for (int t = 0; t < n; t++) out[t] = static_cast<float>(si * sign[t]) * data[index[t]];
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void signed_gather_avx2(const float *data, const int *index,
                                                        const signed char *sign, int si, int n,
                                                        float *out) {
    const __m256i factor = _mm256_set1_epi32(si);
    int t = 0;
    for (; t + 8 <= n; t += 8) {
        // Eight scalar loads beat the gather instruction on the processors
        // we measured (1.5x on an AMD Zen 3 core).
        const int *at = index + t;
        __m256 value = _mm256_setr_ps(data[at[0]], data[at[1]], data[at[2]], data[at[3]],
                                      data[at[4]], data[at[5]], data[at[6]], data[at[7]]);
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(sign + t));
        __m256i product = _mm256_mullo_epi32(_mm256_cvtepi8_epi32(bytes), factor);
        _mm256_storeu_ps(out + t, _mm256_mul_ps(_mm256_cvtepi32_ps(product), value));
    }
    signed_gather_serial(data, index + t, sign + t, si, n - t, out + t);
}
#endif

void signed_gather(const float *data, const int *index, const signed char *sign, int si, int n,
                   float *out) {
#if defined(__x86_64__) || defined(__i386__)
    if (simd_avx2_in_use()) {
        signed_gather_avx2(data, index, sign, si, n, out);
        return;
    }
#endif
    signed_gather_serial(data, index, sign, si, n, out);
}

// Arrays of at least one element, so that l = 0 still gives a pointer.
template <class T>
std::unique_ptr<T[]> array_of(long n) {
    return std::unique_ptr<T[]>(new T[static_cast<size_t>(n > 0 ? n : 1)]);
}

}  // namespace

ColumnStore::ColumnStore(int l, long budget)
    : cache(l, budget), column(static_cast<size_t>(l > 0 ? l : 1)) {}

ColumnStore::~ColumnStore() { count_kernel_evaluations(evaluations); }

SignedQ::SignedQ(const svm_problem &prob, const svm_parameter &param, const signed char *y_)
    : Kernel(prob.l, prob.x, param) {
    int l = prob.l;
    y = array_of<signed char>(l);
    for (int i = 0; i < l; i++) y[i] = y_ != nullptr ? y_[i] : 1;
    QD = array_of<float>(l);
    for (int i = 0; i < l; i++) QD[i] = static_cast<float>((this->*kernel_fn)(i, i));
    columns.reset(new ColumnStore(l, cache_budget_bytes(param.cache_size) - compact_bytes()));
}

const float *SignedQ::get_Q(int i, int len) const {
    float *data;
    int start = columns->cache.get_data(i, &data, len);
    if (start < len) {
        fill_column(i, start, len, columns->column.data(), data, y.get());
        columns->evaluations += len - start;
    }
    return data;
}

const float *SignedQ::get_QD() const { return QD.get(); }

void SignedQ::swap_index(int i, int j) const {
    columns->cache.swap_index(i, j);
    Kernel::swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(QD[i], QD[j]);
}

SVR_Q::SVR_Q(const svm_problem &prob, const svm_parameter &param)
    : Kernel(prob.l, prob.x, param), l(prob.l), buffers(new Buffers) {
    long positions = 2L * l;
    QD = array_of<float>(positions);
    sign = array_of<signed char>(positions);
    orig_index = array_of<int>(positions);
    for (int k = 0; k < l; k++) {
        sign[k] = 1;
        sign[k + l] = -1;
        orig_index[k] = k;
        orig_index[k + l] = k;
        QD[k] = static_cast<float>((this->*kernel_fn)(k, k));
        QD[k + l] = QD[k];
    }
    buffers->data[0] = array_of<float>(positions);
    buffers->data[1] = array_of<float>(positions);
    columns.reset(new ColumnStore(l, cache_budget_bytes(param.cache_size) - compact_bytes()));
}

void LaterColumn::write(int lo, int hi) const {
    signed_gather(data, index + lo, sign + lo, column_sign, hi - lo, out + lo);
}

const float *SVR_Q::get_Q(int i, int len) const {
    LaterColumn later;
    const float *q = get_Q_later(i, len, later);
    if (later.pending() &&
        run_ranges(team(), len, LOOP_PIECE, [&](int, int lo, int hi) { later.write(lo, hi); }) == 0)
        later.write(0, len);
    return q;
}

const float *SVR_Q::get_Q_later(int i, int len, LaterColumn &later) const {
    later = LaterColumn();
    Buffers &b = *buffers;
    for (int k = 0; k < 2; k++)
        if (b.column[k] == i && b.length[k] >= len) {
            // The next column goes to the other buffer, so the two stay
            // valid together.
            b.next = 1 - k;
            return b.data[k].get();
        }
    int r = orig_index[i];
    float *data;
    if (columns->cache.get_data(r, &data, l) < l) {
        fill_column(r, 0, l, columns->column.data(), data, nullptr);
        columns->evaluations += l;
    }
    int k = b.next;
    b.next = 1 - k;
    float *buf = b.data[k].get();
    later.out = buf;
    later.data = data;
    later.index = orig_index.get();
    later.sign = sign.get();
    later.column_sign = sign[i];
    b.column[k] = i;
    b.length[k] = len;
    return buf;
}

const float *SVR_Q::get_QD() const { return QD.get(); }

void SVR_Q::swap_index(int i, int j) const {
    buffers->column[0] = buffers->column[1] = -1;
    std::swap(sign[i], sign[j]);
    std::swap(orig_index[i], orig_index[j]);
    std::swap(QD[i], QD[j]);
}

}  // namespace svmkit
