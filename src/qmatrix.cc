#include "qmatrix.h"

#include <algorithm>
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

ClassBlocks::ClassBlocks(const std::vector<int> &count_) : count(count_) {
    long long rows = 0, floats = 0;
    for (int n : count) {
        first_row.push_back(rows);
        first_entry.push_back(floats);
        rows += n;
        floats += static_cast<long long>(n) * n;
    }
    entries.reset(new float[static_cast<size_t>(floats > 0 ? floats : 1)]);
    state.reset(new std::atomic<unsigned char>[static_cast<size_t>(rows > 0 ? rows : 1)]);
    for (long long r = 0; r < rows; r++) state[r].store(FREE, std::memory_order_relaxed);
}

double ClassBlocks::bytes(const std::vector<int> &count) {
    double floats = 0, rows = 0;
    for (int n : count) {
        floats += static_cast<double>(n) * n;
        rows += n;
    }
    return floats * sizeof(float) + rows;
}

float *ClassBlocks::row_data(int c, int s) const {
    return entries.get() + first_entry[static_cast<size_t>(c)] +
           static_cast<long long>(s) * count[static_cast<size_t>(c)];
}

const float *ClassBlocks::row(int c, int s) const {
    return state[row_number(c, s)].load(std::memory_order_acquire) == KEPT ? row_data(c, s) : nullptr;
}

float *ClassBlocks::take(int c, int s) {
    unsigned char expected = FREE;
    return state[row_number(c, s)].compare_exchange_strong(expected, TAKEN, std::memory_order_acq_rel)
               ? row_data(c, s)
               : nullptr;
}

void ClassBlocks::publish(int c, int s) { state[row_number(c, s)].store(KEPT, std::memory_order_release); }

SignedQ::SignedQ(const svm_problem &prob, const svm_parameter &param, const signed char *y_,
                 const ClassShare *share_)
    : Kernel(prob.l, prob.x, param, share_ != nullptr ? share_->rows : nullptr), l(prob.l) {
    y = array_of<signed char>(l);
    for (int i = 0; i < l; i++) y[i] = y_ != nullptr ? y_[i] : 1;
    QD = array_of<float>(l);
    for (int i = 0; i < l; i++) QD[i] = static_cast<float>((this->*kernel_fn)(i, i));
    long budget = cache_budget_bytes(param.cache_size) - compact_bytes();
    if (share_ != nullptr && share_->blocks != nullptr) {
        share = *share_;
        member = array_of<int>(l);
        for (int i = 0; i < l; i++) positives += y[i] > 0 ? 1 : 0;
        for (int i = 0; i < l; i++) member[i] = i < positives ? i : i - positives;
        known = array_of<unsigned char>(l);
        row_by_position = array_of<float>(l);
        for (int side = 0; side < 2; side++) {
            in_class[side] = array_of<unsigned char>(l);
            for (int t = 0; t < l; t++) in_class[side][t] = (y[t] > 0) == (side == 1) ? 1 : 0;
        }
        if (share.cross) {
            long floats = 2L * positives * (l - positives);
            cross = mapped_array<float>(floats);
            cross_kept = array_of<unsigned char>(l);
            sink = array_of<float>(l);
            std::fill_n(cross_kept.get(), l, static_cast<unsigned char>(0));
            // Entries a fill leaves alone are copied to the sink unread.
            std::fill_n(row_by_position.get(), l, 0.0f);
            budget -= floats * static_cast<long>(sizeof(float));
        }
    }
    columns.reset(new ColumnStore(l, budget));
}

const float *SignedQ::get_Q(int i, int len) const {
    float *data;
    int start = columns->cache.get_data(i, &data, len);
    if (start < len) fill_entries(i, start, len, data);
    return data;
}

void SignedQ::fill_entries(int i, int start, int len, float *data) const {
    if (share.blocks != nullptr) {
        fill_shared(i, start, len, data);
    } else {
        fill_column(i, start, len, columns->column.data(), data, y.get());
        columns->evaluations += len - start;
    }
}

bool SignedQ::keeps(long long count, int len) const {
    return static_cast<double>(count) * len <= static_cast<double>(columns->cache.capacity_elements());
}

const float *SignedQ::get_Q_once(int i, int from, int to, float *out) const {
    if (columns->cache.held(i) >= from) return get_Q(i, to);
    fill_entries(i, from, to, out);
    return out;
}

void SignedQ::fill_shared(int i, int start, int len, float *data) const {
    if (cross) {
        fill_crossed(i, start, len, data);
        return;
    }
    const int c = y[i] > 0 ? share.positive : share.negative;
    const signed char yi = y[i];
    unsigned char *skip = known.get();
    double *values = columns->column.data();
    const float *row = share.blocks->row(c, member[i]);
    const float *from = nullptr;  // i's row by position, when not kept by class order
    if (row == nullptr) {
        // Every position of i's class, so that other pairs may keep it: the
        // other class's positions are left alone.
        const int others = yi > 0 ? l - positives : positives;
        float *by_position = row_by_position.get();
        fill_column(i, 0, l, values, by_position, nullptr, in_class[yi > 0 ? 0 : 1].get(), others);
        columns->evaluations += l - others;
        if (float *kept = share.blocks->take(c, member[i])) {
            for (int t = 0; t < l; t++)
                if (y[t] == yi) kept[member[t]] = by_position[t];
            share.blocks->publish(c, member[i]);
        }
        from = by_position;
    }
    // i's class's entries copied, the other class's left to fill_column;
    // without branches: positions of the two classes come mixed once
    // shrinking has moved them.
    int same = 0;
    for (int t = start; t < len; t++) {
        bool mine = y[t] == yi;
        skip[t] = mine ? 1 : 0;
        float value = from != nullptr ? from[t] : row[mine ? member[t] : 0];
        data[t] = mine ? value : data[t];
        same += mine ? 1 : 0;
    }
    fill_column(i, start, len, values, data, y.get(), skip, same);
    columns->evaluations += len - start - same;
}

float *SignedQ::cross_row(int i) const {
    const long others = l - positives;
    return y[i] > 0 ? cross.get() + member[i] * others
                    : cross.get() + positives * others + member[i] * static_cast<long>(positives);
}

void SignedQ::fill_crossed(int i, int start, int len, float *data) const {
    const signed char yi = y[i];
    const int c = yi > 0 ? share.positive : share.negative;
    const int m = member[i];
    const float *row = share.blocks->row(c, m);
    float *other = cross_row(i);
    unsigned char &other_kept = cross_kept[(yi > 0 ? 0 : positives) + m];
    if (row == nullptr || other_kept == 0) {
        // Every entry that neither store keeps, over all positions, so that
        // both may keep them: i's class is left alone when its row is kept,
        // the other class when the pair's row is.
        const int side = yi > 0 ? 1 : 0;
        const int in_mine = yi > 0 ? positives : l - positives;
        const unsigned char *skip = nullptr;
        int skipped = 0;
        if (row != nullptr) {
            skip = in_class[side].get();
            skipped = in_mine;
        } else if (other_kept != 0) {
            skip = in_class[1 - side].get();
            skipped = l - in_mine;
        }
        float *computed = row_by_position.get();
        fill_column(i, 0, l, columns->column.data(), computed, y.get(), skip, skipped);
        columns->evaluations += l - skipped;
        float *kept = row == nullptr ? share.blocks->take(c, m) : nullptr;
        // Each entry to its row by class order, without branches: shrinking
        // mixes the classes' positions. Entries not to be kept (and the
        // skipped ones) go to the sink.
        float *to[2] = {other_kept != 0 ? sink.get() : other, kept != nullptr ? kept : sink.get()};
        for (int t = 0; t < l; t++) to[y[t] == yi ? 1 : 0][member[t]] = computed[t];
        other_kept = 1;
        if (kept != nullptr) {
            share.blocks->publish(c, m);
            row = kept;
        } else if (row == nullptr) {
            // Another pair is keeping i's row of its class: this column
            // takes those entries as computed here.
            for (int t = start; t < len; t++) data[t] = y[t] == yi ? computed[t] : other[member[t]];
            return;
        }
    }
    const float *from[2] = {other, row};
    for (int t = start; t < len; t++) data[t] = from[y[t] == yi ? 1 : 0][member[t]];
}

const float *SignedQ::get_QD() const { return QD.get(); }

void SignedQ::swap_index(int i, int j) const {
    columns->cache.swap_index(i, j);
    Kernel::swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(QD[i], QD[j]);
    if (member) std::swap(member[i], member[j]);
    for (auto &mask : in_class)
        if (mask) std::swap(mask[i], mask[j]);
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
