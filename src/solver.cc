#include "solver.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "solver_loops.h"

#include "context.h"
#include "info.h"
#include "simd.h"
#include "threads.h"

namespace svmkit {
namespace {

const double TAU = 1e-12;
const double INF = HUGE_VAL;

}  // namespace

// ----- the loops over the active set (solver_loops.h) ------------------------

namespace {


// The extreme of two scans of the same rule over disjoint positions: the
// larger value (smaller for a minimum) and, among equal values, the later
// position, which is what one scan over both would keep.
Extremum later_max(Extremum a, Extremum b) {
    return b.value > a.value || (b.value == a.value && b.index > a.index) ? b : a;
}

void scan_violators_from(const signed char *y, const char *status, const double *G, int t, int n,
                         Extremum &plus, Extremum &minus) {
    for (; t < n; t++) {
        if (y[t] == +1) {
            if (status[t] != UPPER_BOUND && -G[t] >= plus.value) {
                plus.value = -G[t];
                plus.index = t;
            }
        } else {
            if (status[t] != LOWER_BOUND && G[t] >= minus.value) {
                minus.value = G[t];
                minus.index = t;
            }
        }
    }
}

void scan_second_from(const signed char *y, const char *status, const double *G, const float *QD,
                      int j, int n, SecondScan &s) {
    for (; j < n; j++) {
        double grad_diff;
        double quad_coef = 0;
        if (y[j] == +1) {
            if (status[j] == LOWER_BOUND) continue;
            double v = G[j];
            grad_diff = s.gmax_plus + v;
            if (v >= s.max2_plus) s.max2_plus = v;
            if (grad_diff > 0) quad_coef = (s.self_plus + (double)QD[j]) + s.k_plus * (double)s.row_plus[j];
        } else {
            if (status[j] == UPPER_BOUND) continue;
            double v = -G[j];
            grad_diff = s.gmax_minus + v;
            if (v >= s.max2_minus) s.max2_minus = v;
            if (grad_diff > 0)
                quad_coef = (s.self_minus + (double)QD[j]) + s.k_minus * (double)s.row_minus[j];
        }
        if (grad_diff > 0) {
            double obj_diff = quad_coef > 0 ? -(grad_diff * grad_diff) / quad_coef
                                            : -(grad_diff * grad_diff) / s.tau;
            if (obj_diff <= s.obj_min) {
                s.index = j;
                s.obj_min = obj_diff;
            }
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("avx2"))) __m256i load_bytes_epi64(const void *p, bool is_signed) {
    int32_t word;
    memcpy(&word, p, sizeof word);
    __m128i bytes = _mm_cvtsi32_si128(word);
    return is_signed ? _mm256_cvtepi8_epi64(bytes) : _mm256_cvtepu8_epi64(bytes);
}

// Lanes of a vector scan folded into one extremum, lane by lane.
__attribute__((target("avx2"))) Extremum fold_lanes(__m256d values, __m256i indices, bool maximum) {
    alignas(32) double v[4];
    alignas(32) long long k[4];
    _mm256_store_pd(v, values);
    _mm256_store_si256(reinterpret_cast<__m256i *>(k), indices);
    Extremum e{v[0], static_cast<int>(k[0])};
    for (int lane = 1; lane < 4; lane++) {
        Extremum c{v[lane], static_cast<int>(k[lane])};
        if (maximum)
            e = later_max(e, c);
        else if (c.value < e.value || (c.value == e.value && c.index > e.index))
            e = c;
    }
    return e;
}

__attribute__((target("avx2"))) double fold_max(__m256d values) {
    alignas(32) double v[4];
    _mm256_store_pd(v, values);
    double m = v[0];
    for (int lane = 1; lane < 4; lane++)
        if (v[lane] >= m) m = v[lane];
    return m;
}

__attribute__((target("avx2"))) void scan_violators_avx2(const signed char *y, const char *status,
                                                         const double *G, int n, Extremum &plus,
                                                         Extremum &minus) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256i one = _mm256_set1_epi64x(1), upper = _mm256_set1_epi64x(UPPER_BOUND),
                  lower = _mm256_set1_epi64x(LOWER_BOUND), four = _mm256_set1_epi64x(4);
    __m256d plus_value = _mm256_set1_pd(-INF), minus_value = _mm256_set1_pd(-INF);
    __m256i plus_index = _mm256_set1_epi64x(-1), minus_index = _mm256_set1_epi64x(-1);
    __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    int t = 0;
    for (; t + 4 <= n; t += 4) {
        __m256i is_plus = _mm256_cmpeq_epi64(load_bytes_epi64(y + t, true), one);
        __m256i state = load_bytes_epi64(status + t, false);
        __m256i at_upper = _mm256_cmpeq_epi64(state, upper);
        __m256i at_lower = _mm256_cmpeq_epi64(state, lower);
        __m256d g = _mm256_loadu_pd(G + t);
        __m256d neg = _mm256_xor_pd(g, sign);
        __m256d take_plus = _mm256_and_pd(_mm256_cmp_pd(neg, plus_value, _CMP_GE_OQ),
                                          _mm256_castsi256_pd(_mm256_andnot_si256(at_upper, is_plus)));
        __m256d take_minus = _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_or_si256(is_plus, at_lower)),
                                              _mm256_cmp_pd(g, minus_value, _CMP_GE_OQ));
        plus_value = _mm256_blendv_pd(plus_value, neg, take_plus);
        plus_index = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(plus_index), _mm256_castsi256_pd(index), take_plus));
        minus_value = _mm256_blendv_pd(minus_value, g, take_minus);
        minus_index = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(minus_index), _mm256_castsi256_pd(index), take_minus));
        index = _mm256_add_epi64(index, four);
    }
    plus = fold_lanes(plus_value, plus_index, true);
    minus = fold_lanes(minus_value, minus_index, true);
    // Clean upper halves before scalar code: the C library's exp runs
    // legacy SSE code, which pays for dirty ones on every instruction.
    _mm256_zeroupper();
    scan_violators_from(y, status, G, t, n, plus, minus);
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// one_rule: both groups use the same gmax, row and self term and opposite
// k (the C-SVC case), so a lane's terms differ between the groups only in
// the sign of v and of k * q: negating a product is exact, so
// -(k_plus * q) is k_minus * q bit for bit, and the flip of a sign bit
// replaces the blends of the two groups' terms.
template <bool one_rule>
__attribute__((target("avx2"))) void scan_second_avx2(const signed char *y, const char *status,
                                                      const double *G, const float *QD, int n,
                                                      SecondScan &s) {
    // A group without a first variable never reads its row (no grad_diff
    // of it is positive): any readable row stands in for it.
    const float *row_plus = s.row_plus != nullptr ? s.row_plus : s.row_minus != nullptr ? s.row_minus : QD;
    const float *row_minus = s.row_minus != nullptr ? s.row_minus : row_plus;
    const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
    const __m256d gmax_plus = _mm256_set1_pd(s.gmax_plus), gmax_minus = _mm256_set1_pd(s.gmax_minus);
    const __m256d self_plus = _mm256_set1_pd(s.self_plus), self_minus = _mm256_set1_pd(s.self_minus);
    const __m256d k_plus = _mm256_set1_pd(s.k_plus), k_minus = _mm256_set1_pd(s.k_minus);
    const __m256d tau = _mm256_set1_pd(s.tau);
    const __m256i one = _mm256_set1_epi64x(1), upper = _mm256_set1_epi64x(UPPER_BOUND),
                  lower = _mm256_set1_epi64x(LOWER_BOUND), four = _mm256_set1_epi64x(4);
    __m256d max2_plus = _mm256_set1_pd(-INF), max2_minus = _mm256_set1_pd(-INF);
    __m256d obj_min = _mm256_set1_pd(INF);
    __m256i obj_index = _mm256_set1_epi64x(-1);
    __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256i is_plus_i = _mm256_cmpeq_epi64(load_bytes_epi64(y + j, true), one);
        __m256i state = load_bytes_epi64(status + j, false);
        __m256d is_plus = _mm256_castsi256_pd(is_plus_i);
        __m256d at_upper = _mm256_castsi256_pd(_mm256_cmpeq_epi64(state, upper));
        __m256d at_lower = _mm256_castsi256_pd(_mm256_cmpeq_epi64(state, lower));
        __m256d in_plus = _mm256_andnot_pd(at_lower, is_plus);
        __m256d in_minus = _mm256_andnot_pd(_mm256_or_pd(is_plus, at_upper), _mm256_castsi256_pd(
                                                                                _mm256_set1_epi64x(-1)));
        __m256d g = _mm256_loadu_pd(G + j);
        __m256d minus_sign = _mm256_andnot_pd(is_plus, sign);
        __m256d v = one_rule ? _mm256_xor_pd(g, minus_sign) : _mm256_blendv_pd(_mm256_xor_pd(g, sign), g, is_plus);
        max2_plus = _mm256_blendv_pd(max2_plus, v, _mm256_and_pd(in_plus, _mm256_cmp_pd(v, max2_plus, _CMP_GE_OQ)));
        max2_minus =
            _mm256_blendv_pd(max2_minus, v, _mm256_and_pd(in_minus, _mm256_cmp_pd(v, max2_minus, _CMP_GE_OQ)));
        __m256d qd = _mm256_cvtps_pd(_mm_loadu_ps(QD + j));
        __m256d grad_diff, quad;
        if (one_rule) {
            grad_diff = _mm256_add_pd(gmax_plus, v);
            __m256d kq = _mm256_mul_pd(k_plus, _mm256_cvtps_pd(_mm_loadu_ps(row_plus + j)));
            quad = _mm256_add_pd(_mm256_add_pd(self_plus, qd), _mm256_xor_pd(kq, minus_sign));
        } else {
            grad_diff = _mm256_add_pd(_mm256_blendv_pd(gmax_minus, gmax_plus, is_plus), v);
            __m256d q = _mm256_blendv_pd(_mm256_cvtps_pd(_mm_loadu_ps(row_minus + j)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(row_plus + j)), is_plus);
            quad = _mm256_add_pd(_mm256_add_pd(_mm256_blendv_pd(self_minus, self_plus, is_plus), qd),
                                 _mm256_mul_pd(_mm256_blendv_pd(k_minus, k_plus, is_plus), q));
        }
        __m256d numerator = _mm256_xor_pd(_mm256_mul_pd(grad_diff, grad_diff), sign);
        __m256d obj = _mm256_div_pd(numerator, _mm256_blendv_pd(tau, quad, _mm256_cmp_pd(quad, zero, _CMP_GT_OQ)));
        __m256d take = _mm256_and_pd(_mm256_or_pd(in_plus, in_minus),
                                     _mm256_and_pd(_mm256_cmp_pd(grad_diff, zero, _CMP_GT_OQ),
                                                   _mm256_cmp_pd(obj, obj_min, _CMP_LE_OQ)));
        obj_min = _mm256_blendv_pd(obj_min, obj, take);
        obj_index = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(obj_index), _mm256_castsi256_pd(index), take));
        index = _mm256_add_epi64(index, four);
    }
    s.max2_plus = fold_max(max2_plus);
    s.max2_minus = fold_max(max2_minus);
    Extremum least = fold_lanes(obj_min, obj_index, false);
    s.obj_min = least.value;
    s.index = least.index;
    _mm256_zeroupper();  // as above
    scan_second_from(y, status, G, QD, j, n, s);
}

__attribute__((target("avx2"))) void update_gradient_avx2(double *G, const float *Q_i, const float *Q_j,
                                                          double delta_i, double delta_j, int n) {
    const __m256d di = _mm256_set1_pd(delta_i), dj = _mm256_set1_pd(delta_j);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        __m256d qi = _mm256_cvtps_pd(_mm_loadu_ps(Q_i + k));
        __m256d qj = _mm256_cvtps_pd(_mm_loadu_ps(Q_j + k));
        __m256d step = _mm256_add_pd(_mm256_mul_pd(qi, di), _mm256_mul_pd(qj, dj));
        _mm256_storeu_pd(G + k, _mm256_add_pd(_mm256_loadu_pd(G + k), step));
    }
    _mm256_zeroupper();  // as above
    for (; k < n; k++) G[k] += Q_i[k] * delta_i + Q_j[k] * delta_j;
}

#endif

}  // namespace

namespace {

// p + offset, null kept null.
template <class T>
const T *offset(const T *p, int by) {
    return p != nullptr ? p + by : nullptr;
}

Extremum shifted(Extremum e, int by) { return {e.value, e.index >= 0 ? e.index + by : e.index}; }

// Entry t of a column get_Q_later gave, written yet or not.
float entry_of(const float *column, const LaterColumn &later, int t) {
    return later.pending() ? later.entry(t) : column[t];
}

}  // namespace

bool solver_loops_vectorised() {
#if defined(__x86_64__) || defined(__i386__)
    return simd_avx2_in_use();
#else
    return false;
#endif
}

namespace {

// The first scan's pieces, each over its range of the whole loop.
struct ViolatorPieces {
    Extremum plus[TEAM_MAX_PIECES], minus[TEAM_MAX_PIECES];

    void scan(int k, int lo, int hi, const signed char *y, const char *status, const double *G,
              bool vectorised) {
        scan_violators(y + lo, status + lo, G + lo, hi - lo, vectorised, plus[k], minus[k]);
        plus[k] = shifted(plus[k], lo);
        minus[k] = shifted(minus[k], lo);
    }

    // In position order, by the serial scan's rule.
    void combine(int pieces, Extremum &all_plus, Extremum &all_minus) const {
        all_plus = plus[0];
        all_minus = minus[0];
        for (int k = 1; k < pieces; k++) {
            all_plus = later_max(all_plus, plus[k]);
            all_minus = later_max(all_minus, minus[k]);
        }
    }
};

}  // namespace

void scan_violators(const signed char *y, const char *status, const double *G, int n,
                    bool vectorised, Extremum &plus, Extremum &minus, Team *team) {
    ViolatorPieces piece;
    int pieces = run_ranges(team, n, LOOP_PIECE, [&](int k, int lo, int hi) {
        piece.scan(k, lo, hi, y, status, G, vectorised);
    });
    if (pieces > 0) {
        piece.combine(pieces, plus, minus);
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    if (vectorised) {
        scan_violators_avx2(y, status, G, n, plus, minus);
        return;
    }
#endif
    (void)vectorised;
    plus = {-INF, -1};
    minus = {-INF, -1};
    scan_violators_from(y, status, G, 0, n, plus, minus);
}

void scan_second(const signed char *y, const char *status, const double *G, const float *QD,
                 int n, bool vectorised, SecondScan &scan, Team *team, const LaterColumn *write_a,
                 const LaterColumn *write_b) {
    SecondScan piece[TEAM_MAX_PIECES];
    int pieces = run_ranges(team, n, LOOP_PIECE, [&](int k, int lo, int hi) {
        write_later(write_a, write_b, lo, hi);
        SecondScan &s = piece[k];
        s = scan;
        s.row_plus = offset(scan.row_plus, lo);
        s.row_minus = offset(scan.row_minus, lo);
        scan_second(y + lo, status + lo, G + lo, QD + lo, hi - lo, vectorised, s);
        if (s.index >= 0) s.index += lo;
    });
    if (pieces > 0) {
        scan.max2_plus = piece[0].max2_plus;
        scan.max2_minus = piece[0].max2_minus;
        scan.obj_min = piece[0].obj_min;
        scan.index = piece[0].index;
        for (int k = 1; k < pieces; k++) {
            const SecondScan &s = piece[k];
            if (s.max2_plus >= scan.max2_plus) scan.max2_plus = s.max2_plus;
            if (s.max2_minus >= scan.max2_minus) scan.max2_minus = s.max2_minus;
            if (s.obj_min < scan.obj_min || (s.obj_min == scan.obj_min && s.index > scan.index)) {
                scan.obj_min = s.obj_min;
                scan.index = s.index;
            }
        }
        return;
    }
    write_later(write_a, write_b, 0, n);
#if defined(__x86_64__) || defined(__i386__)
    if (vectorised) {
        bool one_rule = same_bits(scan.gmax_plus, scan.gmax_minus) && scan.row_plus == scan.row_minus &&
                        same_bits(scan.self_plus, scan.self_minus) &&
                        same_bits(scan.k_minus, -scan.k_plus);
        if (one_rule)
            scan_second_avx2<true>(y, status, G, QD, n, scan);
        else
            scan_second_avx2<false>(y, status, G, QD, n, scan);
        return;
    }
#endif
    (void)vectorised;
    scan.max2_plus = -INF;
    scan.max2_minus = -INF;
    scan.obj_min = INF;
    scan.index = -1;
    scan_second_from(y, status, G, QD, 0, n, scan);
}

void update_gradient(double *G, const float *Q_i, const float *Q_j, double delta_i,
                     double delta_j, int n, bool vectorised, Team *team) {
    if (run_ranges(team, n, LOOP_PIECE, [&](int, int lo, int hi) {
            update_gradient(G + lo, Q_i + lo, Q_j + lo, delta_i, delta_j, hi - lo, vectorised);
        }) > 0)
        return;
#if defined(__x86_64__) || defined(__i386__)
    if (vectorised) {
        update_gradient_avx2(G, Q_i, Q_j, delta_i, delta_j, n);
        return;
    }
#endif
    (void)vectorised;
    for (int k = 0; k < n; k++) G[k] += Q_i[k] * delta_i + Q_j[k] * delta_j;
}

bool update_gradient_and_scan(double *G, const float *Q_i, const float *Q_j, double delta_i,
                              double delta_j, const signed char *y, const char *status, int n,
                              bool vectorised, Extremum &plus, Extremum &minus, Team *team,
                              const LaterColumn *write_j) {
    ViolatorPieces piece;
    int pieces = run_ranges(team, n, LOOP_PIECE, [&](int k, int lo, int hi) {
        write_later(write_j, nullptr, lo, hi);
        update_gradient(G + lo, Q_i + lo, Q_j + lo, delta_i, delta_j, hi - lo, vectorised);
        piece.scan(k, lo, hi, y, status, G, vectorised);
    });
    if (pieces == 0) {
        write_later(write_j, nullptr, 0, n);
        update_gradient(G, Q_i, Q_j, delta_i, delta_j, n, vectorised);
        return false;
    }
    piece.combine(pieces, plus, minus);
    return true;
}

void update_G_bar_column(double *G_bar, const float *Q_i, double C_i, bool subtract, int n,
                         Team *team) {
    if (run_ranges(team, n, LOOP_PIECE, [&](int, int lo, int hi) {
            update_G_bar_column(G_bar + lo, Q_i + lo, C_i, subtract, hi - lo);
        }) > 0)
        return;
    if (subtract) {
        for (int k = 0; k < n; k++) G_bar[k] -= C_i * Q_i[k];
    } else {
        for (int k = 0; k < n; k++) G_bar[k] += C_i * Q_i[k];
    }
}

// ----- the solver ----------------------------------------------------------------

void Solver::swap_index(int i, int j) {
    Q->swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(G[i], G[j]);
    std::swap(alpha_status[i], alpha_status[j]);
    std::swap(alpha[i], alpha[j]);
    std::swap(p[i], p[j]);
    std::swap(C[i], C[j]);
    std::swap(active_set[i], active_set[j]);
    std::swap(G_bar[i], G_bar[j]);
}

void Solver::reconstruct_gradient() {
    if (active_size == l) return;
    for (int j = active_size; j < l; j++) G[j] = G_bar[j] + p[j];
    int nr_free = 0;
    for (int j = 0; j < active_size; j++)
        if (is_free(j)) nr_free++;
    if (2 * nr_free < active_size) info("\nWarning: using -h 0 may be faster\n");
    // A column each, as in the main loop: report progress while it runs.
    Call *call = current_call();
    if (static_cast<int64_t>(nr_free) * l >
        2 * static_cast<int64_t>(active_size) * (l - active_size)) {
        for (int i = active_size; i < l; i++) {
            if (call != nullptr) call->poll();
            const float *Q_i = Q->get_Q(i, active_size);
            for (int j = 0; j < active_size; j++)
                if (is_free(j)) G[i] += alpha[j] * Q_i[j];
        }
    } else {
        // Only the entries of the inactive positions are read. Where the
        // cache cannot keep every free column whole, most of those computed
        // whole now would be gone before they were asked for again: a
        // column the cache holds too little of is then computed there
        // alone, and not kept. Otherwise, or without room for the entries,
        // every column comes whole.
        std::vector<float> once;
        if (!Q->keeps(nr_free, l)) {
            try {
                once.resize(static_cast<size_t>(l));
            } catch (const std::bad_alloc &) {
                once.clear();
            }
        }
        for (int i = 0; i < active_size; i++)
            if (is_free(i)) {
                if (call != nullptr) call->poll();
                const float *Q_i = once.empty() ? Q->get_Q(i, l) : Q->get_Q_once(i, active_size, l, once.data());
                double alpha_i = alpha[i];
                for (int j = active_size; j < l; j++) G[j] += alpha_i * Q_i[j];
            }
    }
}

void Solver::initialise_gradient(Call *call) {
    for (int i = 0; i < l; i++) {
        G[i] = p[i];
        G_bar[i] = 0;
    }
    for (int i = 0; i < l; i++)
        if (!is_lower_bound(i)) {
            if (call != nullptr) {
                // a column each: long for large problems with many
                // non-zero starting values
                call->poll();
                if (call->cancelled()) return;
            }
            const float *Q_i = Q->get_Q(i, l);
            double alpha_i = alpha[i];
            for (int j = 0; j < l; j++) G[j] += alpha_i * Q_i[j];
            if (is_upper_bound(i)) {
                double C_i = get_C(i);
                for (int j = 0; j < l; j++) G_bar[j] += C_i * Q_i[j];
            }
        }
}

// Solves the two-variable sub-problem of i and j in closed form and clips
// the result to the box, keeping y_i a_i + y_j a_j unchanged.
void Solver::update_pair(int i, int j, const float *Q_i, const float *Q_j,
                         const LaterColumn &later_j) {
    double C_i = get_C(i);
    double C_j = get_C(j);
    double old_alpha_i = alpha[i];
    double old_alpha_j = alpha[j];
    double Q_ii = Q_i[i], Q_jj = entry_of(Q_j, later_j, j), Q_ij = Q_i[j];

    if (y[i] != y[j]) {
        double quad_coef = Q_ii + Q_jj + 2 * Q_ij;
        if (!(quad_coef > 0)) quad_coef = TAU;
        double delta = (-G[i] - G[j]) / quad_coef;
        double diff = old_alpha_i - old_alpha_j;
        alpha[i] = old_alpha_i + delta;
        alpha[j] = old_alpha_j + delta;
        if (diff > 0) {
            if (alpha[j] < 0) {
                alpha[j] = 0;
                alpha[i] = diff;
            }
        } else {
            if (alpha[i] < 0) {
                alpha[i] = 0;
                alpha[j] = -diff;
            }
        }
        if (diff > C_i - C_j) {
            if (alpha[i] > C_i) {
                alpha[i] = C_i;
                alpha[j] = C_i - diff;
            }
        } else {
            if (alpha[j] > C_j) {
                alpha[j] = C_j;
                alpha[i] = C_j + diff;
            }
        }
    } else {
        double quad_coef = Q_ii + Q_jj - 2 * Q_ij;
        if (!(quad_coef > 0)) quad_coef = TAU;
        double delta = (G[i] - G[j]) / quad_coef;
        double sum = old_alpha_i + old_alpha_j;
        alpha[i] = old_alpha_i - delta;
        alpha[j] = old_alpha_j + delta;
        if (sum > C_i) {
            if (alpha[i] > C_i) {
                alpha[i] = C_i;
                alpha[j] = sum - C_i;
            }
        } else {
            if (alpha[j] < 0) {
                alpha[j] = 0;
                alpha[i] = sum;
            }
        }
        if (sum > C_j) {
            if (alpha[j] > C_j) {
                alpha[j] = C_j;
                alpha[i] = sum - C_j;
            }
        } else {
            if (alpha[i] < 0) {
                alpha[i] = 0;
                alpha[j] = sum;
            }
        }
    }

    double delta_alpha_i = alpha[i] - old_alpha_i;
    double delta_alpha_j = alpha[j] - old_alpha_j;
    update_alpha_status(i);
    update_alpha_status(j);
    // On a team the next selection's first scan rides along with the
    // update: one round instead of two.
    scanned = update_gradient_and_scan(G, Q_i, Q_j, delta_alpha_i, delta_alpha_j, y, alpha_status,
                                       active_size, solver_loops_vectorised(), scanned_plus,
                                       scanned_minus, team, &later_j);
}

void Solver::scan_first(bool vectorised, Extremum &plus, Extremum &minus) {
    if (scanned) {
        plus = scanned_plus;
        minus = scanned_minus;
        scanned = false;
        return;
    }
    scan_violators(y, alpha_status, G, active_size, vectorised, plus, minus, team);
}

// Keeps G_bar current after position i entered or left UPPER_BOUND.
void Solver::update_G_bar(int i, bool was_upper_bound) {
    if (was_upper_bound == is_upper_bound(i)) return;
    const float *Q_i = Q->get_Q(i, l);
    update_G_bar_column(G_bar, Q_i, get_C(i), was_upper_bound, l, team);
}

int Solver::team_threads() const {
    // Below TEAM_MIN_POSITIONS the loops are too short for a team.
    if (l < TEAM_MIN_POSITIONS || in_parallel()) return 1;
    long long work = Q->entry_work();
    if (work <= 0) return 1;
    int threads = thread_count();
    // The run computes at least about half the matrix.
    long long run_work = static_cast<long long>(l) * l / 2 * work;
    if (threads < 2 || !pool_pays_for(run_work)) return 1;
    // Each member a round waits for costs the driver a cache line from
    // another core: four threads (TEAM_MEMBERS) gave the most per thread
    // spent.
    int members = std::min(threads, TEAM_MEMBERS);
    // Where entries are not cheap the column fills take most of the time.
    // Costly fills need the pool's balanced jobs over all the threads; a
    // team as large as the call would run them in one fixed piece a
    // member instead. Those runs take a team only where it leaves at least
    // as many threads again, whose fills stay pool jobs.
    if (work > CHEAP_ENTRY_WORK) return threads < 2 * members ? 1 : members;
    // Cheap entries leave the loops most of the run, and the threads beyond
    // a team of four mostly wait for work: a larger problem takes a member
    // for every TEAM_MEMBER_POSITIONS of its positions. At 15 threads 30,000
    // instances of 5 features trained in 1.41 to 1.70 s on a team of 12
    // against 1.94 to 2.27 s on four, an epsilon-SVR of 20,000 instances
    // of 20 features (40,000 positions) in 1.38 to 1.59 s on 15 against
    // 1.88 to 2.12 s, for about an eighth more processor time. Not so where
    // columns come through postings, whose pass the members wait for:
    // 20,000 documents of 30 of 5,000 words took as long on 9 as on four,
    // with 1.7 times the processor time.
    if (Q->has_postings()) return members;
    return std::max(members, std::min({threads, TEAM_MOST_MEMBERS, l / TEAM_MEMBER_POSITIONS}));
}

void Solver::Solve(int l_, const QMatrix &Q_, const double *p_, const signed char *y_,
                   double *alpha_, double Cp_, double Cn_, const double *C_, double eps_,
                   SolutionInfo *si, int shrinking) {
    l = l_;
    Q = &Q_;
    QD = Q->get_QD();
    // The working arrays live for this run; the members point into them.
    size_t n = static_cast<size_t>(l > 0 ? l : 1);
    std::vector<double> p_store(p_, p_ + l), alpha_store(alpha_, alpha_ + l), C_store(n);
    std::vector<double> G_store(n), G_bar_store(n);
    std::vector<signed char> y_store(y_, y_ + l);
    std::vector<char> status_store(n);
    std::vector<int> active_store(n);
    p = p_store.data();
    y = y_store.data();
    alpha = alpha_store.data();
    C = C_store.data();
    G = G_store.data();
    G_bar = G_bar_store.data();
    alpha_status = status_store.data();
    active_set = active_store.data();
    unshrink = false;
    scanned = false;
    Cp = Cp_;
    Cn = Cn_;
    for (int i = 0; i < l; i++) C[i] = C_ != nullptr ? C_[i] : y[i] > 0 ? Cp : Cn;
    eps = eps_;

    Call *call = current_call();
    long long max_iter = call != nullptr ? call->context().max_iter : 0;

    for (int i = 0; i < l; i++) update_alpha_status(i);
    for (int i = 0; i < l; i++) active_set[i] = i;
    active_size = l;
    initialise_gradient(call);

    long long iter = 0;
    long long counted = 0;  // iterations already added to the call's count
    int counter = std::min(l, 1000) + 1;
    bool limit_reached = false;
    auto iterate = [&] {
        for (;;) {
            if (call != nullptr) {
                // A column of a large problem can take milliseconds: look at
                // the clock every iteration (poll is cheap off the calling
                // thread and between reports), share the count now and then.
                if ((iter & 63) == 0) {
                    call->add_iterations(iter - counted);
                    counted = iter;
                }
                call->poll();
                if (call->cancelled()) break;
            }
            if (--counter == 0) {
                counter = std::min(l, 1000);
                if (shrinking) {
                    do_shrinking();
                    scanned = false;  // of the positions before shrinking
                }
                info(".");
                info_flush();
            }

            int i, j;
            if (select_working_set(i, j) != 0) {
                reconstruct_gradient();
                active_size = l;
                info("*");
                info_flush();
                if (select_working_set(i, j) != 0) break;
                counter = 1;
            }
            // Checked once the solution is known not to be optimal: a run that
            // needs exactly max_iter iterations ends as it would without a limit.
            if (max_iter > 0 && iter >= max_iter) {
                limit_reached = true;
                break;
            }

            // Q_j is written by the gradient update, a piece at a time.
            LaterColumn later_j;
            const float *Q_i = Q->get_Q(i, active_size);
            const float *Q_j = Q->get_Q_later(j, active_size, later_j);
            bool i_was_upper = is_upper_bound(i);
            bool j_was_upper = is_upper_bound(j);
            update_pair(i, j, Q_i, Q_j, later_j);
            update_G_bar(i, i_was_upper);
            update_G_bar(j, j_was_upper);
            ++iter;
        }
    };
    int threads = team_threads();
    if (threads > 1) {
        with_team(threads, [&](Team &t) {
            // Both ends of the team's use, also when an iteration throws.
            struct Use {
                Solver &s;
                Use(Solver &solver, Team &t) : s(solver) {
                    s.team = &t;
                    s.Q->use_team(&t);
                }
                ~Use() {
                    s.Q->use_team(nullptr);
                    s.team = nullptr;
                }
            } use(*this, t);
            iterate();
        });
    } else {
        iterate();
    }
    if (call != nullptr) call->add_iterations(iter - counted);
    if (limit_reached) {
        // The shrunk positions' gradients are needed for the bias.
        reconstruct_gradient();
        active_size = l;
        warning("\nwarning: the solver stopped at the iteration limit (%lld iterations)\n",
                max_iter);
    }

    si->rho = calculate_rho();
    double v = 0;
    for (int i = 0; i < l; i++) v += alpha[i] * (G[i] + p[i]);
    si->obj = v / 2;
    for (int i = 0; i < l; i++) alpha_[active_set[i]] = alpha[i];
    si->upper_bound_p = Cp;
    si->upper_bound_n = Cn;

    info("\noptimization finished, #iter = %lld\n", iter);
}

int Solver::select_working_set(int &out_i, int &out_j) {
    // The first variable: the largest -y_t G_t over I_up, the last of equals.
    bool vectorised = solver_loops_vectorised();
    Extremum plus, minus;
    scan_first(vectorised, plus, minus);
    Extremum first = later_max(plus, minus);
    double Gmax = first.value;
    int i = first.index;
    // Q_i is written by the second scan, a piece at a time.
    const float *Q_i = nullptr;
    LaterColumn later_i;
    if (i != -1) Q_i = Q->get_Q_later(i, active_size, later_i);

    // The second: the largest decrease of the objective, the last of equals.
    SecondScan scan;
    scan.gmax_plus = scan.gmax_minus = Gmax;
    scan.row_plus = scan.row_minus = Q_i;
    scan.self_plus = scan.self_minus = Q_i != nullptr ? (double)entry_of(Q_i, later_i, i) : 0;
    scan.k_plus = i != -1 ? -2.0 * y[i] : 0;
    scan.k_minus = i != -1 ? 2.0 * y[i] : 0;
    scan.tau = TAU;
    scan_second(y, alpha_status, G, QD, active_size, vectorised, scan, team, &later_i);
    // Only the sum's comparison with eps reads Gmax2, so the sign of a zero
    // that the order of the groups picks does not matter.
    double Gmax2 = std::max(scan.max2_plus, scan.max2_minus);
    int Gmin_idx = scan.index;

    // Without a usable second variable (only possible when the matrix or the
    // gradient holds non-finite values) no step can make progress. Written
    // as !(>=) so that a NaN eps or gap stops instead of looping forever.
    if (!(Gmax + Gmax2 >= eps) || Gmin_idx == -1) return 1;
    out_i = i;
    out_j = Gmin_idx;
    return 0;
}

bool Solver::be_shrunk(int i, double Gmax1, double Gmax2) {
    if (is_upper_bound(i)) {
        if (y[i] == +1) return -G[i] > Gmax1;
        return -G[i] > Gmax2;
    }
    if (is_lower_bound(i)) {
        if (y[i] == +1) return G[i] > Gmax2;
        return G[i] > Gmax1;
    }
    return false;
}

void Solver::do_shrinking() {
    double Gmax1 = -INF;  // max -y_t G_t over I_up
    double Gmax2 = -INF;  // max  y_t G_t over I_low
    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (!is_upper_bound(t) && -G[t] >= Gmax1) Gmax1 = -G[t];
            if (!is_lower_bound(t) && G[t] >= Gmax2) Gmax2 = G[t];
        } else {
            if (!is_upper_bound(t) && -G[t] >= Gmax2) Gmax2 = -G[t];
            if (!is_lower_bound(t) && G[t] >= Gmax1) Gmax1 = G[t];
        }
    }

    if (!unshrink && Gmax1 + Gmax2 <= eps * 10) {
        unshrink = true;
        reconstruct_gradient();
        active_size = l;
        info("*");
        info_flush();
    }

    for (int i = 0; i < active_size; i++)
        if (be_shrunk(i, Gmax1, Gmax2)) {
            active_size--;
            while (active_size > i) {
                if (!be_shrunk(active_size, Gmax1, Gmax2)) {
                    swap_index(i, active_size);
                    break;
                }
                active_size--;
            }
        }
}

double Solver::calculate_rho() {
    int nr_free = 0;
    double ub = INF, lb = -INF, sum_free = 0;
    for (int t = 0; t < active_size; t++) {
        double yG = y[t] * G[t];
        if (is_upper_bound(t)) {
            if (y[t] == -1)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else if (is_lower_bound(t)) {
            if (y[t] == +1)
                ub = std::min(ub, yG);
            else
                lb = std::max(lb, yG);
        } else {
            ++nr_free;
            sum_free += yG;
        }
    }
    if (nr_free > 0) return sum_free / nr_free;
    return (ub + lb) / 2;
}

int Solver_NU::select_working_set(int &out_i, int &out_j) {
    // The first variable of each label group.
    bool vectorised = solver_loops_vectorised();
    Extremum plus, minus;
    scan_first(vectorised, plus, minus);
    double Gmaxp = plus.value, Gmaxn = minus.value;
    int ip = plus.index;
    int in = minus.index;
    // Both rows are written by the second scan, a piece at a time.
    const float *Q_ip = nullptr;
    const float *Q_in = nullptr;
    LaterColumn later_ip, later_in;
    if (ip != -1) Q_ip = Q->get_Q_later(ip, active_size, later_ip);
    if (in != -1) Q_in = Q->get_Q_later(in, active_size, later_in);

    // The second, paired with the first of its own group.
    SecondScan scan;
    scan.gmax_plus = Gmaxp;
    scan.gmax_minus = Gmaxn;
    scan.row_plus = Q_ip;
    scan.row_minus = Q_in;
    scan.self_plus = Q_ip != nullptr ? (double)entry_of(Q_ip, later_ip, ip) : 0;
    scan.self_minus = Q_in != nullptr ? (double)entry_of(Q_in, later_in, in) : 0;
    scan.k_plus = scan.k_minus = -2.0;
    scan.tau = TAU;
    scan_second(y, alpha_status, G, QD, active_size, vectorised, scan, team, &later_ip, &later_in);
    double Gmaxp2 = scan.max2_plus, Gmaxn2 = scan.max2_minus;
    int Gmin_idx = scan.index;

    if (!(std::max(Gmaxp + Gmaxp2, Gmaxn + Gmaxn2) >= eps) || Gmin_idx == -1) return 1;
    out_i = y[Gmin_idx] == +1 ? ip : in;
    out_j = Gmin_idx;
    return 0;
}

bool Solver_NU::be_shrunk(int i, double Gmax1, double Gmax2, double Gmax3, double Gmax4) {
    if (is_upper_bound(i)) {
        if (y[i] == +1) return -G[i] > Gmax1;
        return -G[i] > Gmax4;
    }
    if (is_lower_bound(i)) {
        if (y[i] == +1) return G[i] > Gmax2;
        return G[i] > Gmax3;
    }
    return false;
}

void Solver_NU::do_shrinking() {
    double Gmax1 = -INF;  // max -y_t G_t, y_t = +1, not at the upper bound
    double Gmax2 = -INF;  // max  y_t G_t, y_t = +1, not at the lower bound
    double Gmax3 = -INF;  // max -y_t G_t, y_t = -1, not at the lower bound
    double Gmax4 = -INF;  // max  y_t G_t, y_t = -1, not at the upper bound
    for (int t = 0; t < active_size; t++) {
        if (!is_upper_bound(t)) {
            if (y[t] == +1) {
                if (-G[t] > Gmax1) Gmax1 = -G[t];
            } else if (-G[t] > Gmax4) {
                Gmax4 = -G[t];
            }
        }
        if (!is_lower_bound(t)) {
            if (y[t] == +1) {
                if (G[t] > Gmax2) Gmax2 = G[t];
            } else if (G[t] > Gmax3) {
                Gmax3 = G[t];
            }
        }
    }

    if (!unshrink && std::max(Gmax1 + Gmax2, Gmax3 + Gmax4) <= eps * 10) {
        unshrink = true;
        reconstruct_gradient();
        active_size = l;
    }

    for (int i = 0; i < active_size; i++)
        if (be_shrunk(i, Gmax1, Gmax2, Gmax3, Gmax4)) {
            active_size--;
            while (active_size > i) {
                if (!be_shrunk(active_size, Gmax1, Gmax2, Gmax3, Gmax4)) {
                    swap_index(i, active_size);
                    break;
                }
                active_size--;
            }
        }
}

double Solver_NU::calculate_rho() {
    int nr_free1 = 0, nr_free2 = 0;
    double ub1 = INF, ub2 = INF;
    double lb1 = -INF, lb2 = -INF;
    double sum_free1 = 0, sum_free2 = 0;
    for (int t = 0; t < active_size; t++) {
        if (y[t] == +1) {
            if (is_upper_bound(t))
                lb1 = std::max(lb1, G[t]);
            else if (is_lower_bound(t))
                ub1 = std::min(ub1, G[t]);
            else {
                ++nr_free1;
                sum_free1 += G[t];
            }
        } else {
            if (is_upper_bound(t))
                lb2 = std::max(lb2, G[t]);
            else if (is_lower_bound(t))
                ub2 = std::min(ub2, G[t]);
            else {
                ++nr_free2;
                sum_free2 += G[t];
            }
        }
    }
    double r1 = nr_free1 > 0 ? sum_free1 / nr_free1 : (ub1 + lb1) / 2;
    double r2 = nr_free2 > 0 ? sum_free2 / nr_free2 : (ub2 + lb2) / 2;
    si->r = (r1 + r2) / 2;
    return (r1 - r2) / 2;
}

}  // namespace svmkit
