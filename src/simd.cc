/*
 * Computes dot products and squared distances between a query and many rows, for rows stored as
 * node lists, compact node arrays or blocks of 32 lanes. The arithmetic sits in inline templates
 * that a macro compiles once per instruction level, and each level's entry points are gathered in
 * a constant table of function pointers. Two hand-written AVX2 loops take the place of their
 * generic counterparts in that level's table. A public call reads one shared atomic level, picks
 * the matching table and jumps through it. The first use sets that level from the processor and
 * the environment, and set_simd_level may replace it later.
 */
#include "simd.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace svmkit {

namespace {

#if defined(__GNUC__)
// Forced inlining is what makes the levels differ: a body inlined into an entry point is compiled
// with that entry point's target attribute. Left as a separate function, it would be built for the
// baseline and shared by all levels.
#define SVMKIT_INLINE inline __attribute__((always_inline))
#else
// A plain hint is enough here, because without GNU extensions only the generic level is built and
// no target attribute depends on the inlining.
#define SVMKIT_INLINE inline
#endif

// The sums, written once. Each is inlined into one function per level.

SVMKIT_INLINE void dense_dots_body(const double *dense, const svm_node *const *rows, int n,
                                   double *out) {
    // Four rows advance together, each with its own sum. Splitting one row over several sums would
    // also fill registers, but it would change the order of the additions and so the rounding.
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const svm_node *a = rows[r], *b = rows[r + 1], *c = rows[r + 2], *d = rows[r + 3];
        double sa = 0, sb = 0, sc = 0, sd = 0;
        // Index -1 ends a row, so this runs for as many nodes as the shortest of the four has.
        // Rows of 5, 3, 7 and 3 nodes take three rounds here, leaving 2, 0, 4 and 0 nodes to the
        // loops below. Those carry on from the same pointers and sums, so each row is still added
        // in node order. Indices are not checked against the size of `dense`, which must cover
        // every index in the rows.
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
    // The last n % 4 rows go one at a time: with n = 6, rows 0 to 3 were done above and r is 4
    // here. A row whose first index is -1 gives 0.
    for (; r < n; r++) {
        double s = 0;
        for (const svm_node *a = rows[r]; a->index != -1; ++a) s += dense[a->index] * a->value;
        out[r] = s;
    }
}

// Nodes held as two parallel arrays, ten bytes a node. The 16-bit index limits this form to
// feature indices up to 65535. It only borrows its pointers, so the arrays must outlive the call.
struct RawNodes {
    const uint16_t *index;
    const double *value;
    SVMKIT_INLINE double term(const double *dense, long long k) const {
        return dense[index[k]] * value[k];
    }
};

// Nodes packed into one word of four bytes, for rows whose values come from a table of at most
// 65536 distinct doubles.
struct PaletteNodes {
    const uint32_t *word;
    const double *palette;
    SVMKIT_INLINE double term(const double *dense, long long k) const {
        // For example, w = 0x0002000A has index 10 and code 2, so the term is dense[10] *
        // palette[2]. The shift is on an unsigned word, so the high half comes down without sign
        // bits.
        uint32_t w = word[k];
        return dense[w & 0xffff] * palette[w >> 16];
    }
};

// One loop serves both compact forms: `Nodes` supplies term(), which turns a position in the store
// into a product. Rows carry explicit lengths here and have no -1 at their end, so nothing past
// offset + length is read.
template <class Nodes>
SVMKIT_INLINE void compact_body(const double *dense, Nodes nodes, const long long *offset,
                                const int *length, int n, double *out) {
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        // Offsets are 64-bit because they count nodes over the whole store, while a position
        // within one row fits an int. Adding k to an offset is therefore done in 64 bits.
        long long oa = offset[r], ob = offset[r + 1], oc = offset[r + 2], od = offset[r + 3];
        int na = length[r], nb = length[r + 1], nc = length[r + 2], nd = length[r + 3];
        // The four rows share a loop for the length of the shortest; a row of length 0 makes this
        // 0 and leaves all the work to the tails. A counted loop with no end marker to test is
        // also easier for the compiler to vectorize.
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

// The identity map, for blocks that store the doubles themselves. It has the same call form as
// Lookup, so one template body can read either doubles or codes.
struct Itself {
    SVMKIT_INLINE double operator()(double v) const { return v; }
};

// Lane j of a block sums its own terms in the query's node order; the
// lanes are independent, which is what lets them share vector registers.
template <class Value, class Map>
SVMKIT_INLINE void blocked_body(const Value *data, Map value_of, int features,
                                const svm_node *query, long first_block, long blocks,
                                double *out) {
    const int W = SIMD_BLOCK_ROWS;
    for (long b = 0; b < blocks; b++) {
        // Blocks lie end to end, each features * 32 values long, and within a block the 32 lanes
        // of one feature are adjacent. With 3 features, lane 5 of feature 2 in block 1 is at (1 *
        // 3 + 2) * 32 + 5 = 165. The products are taken in `long` so that large stores do not
        // overflow an int.
        const Value *block = data + (first_block + b) * static_cast<long>(features) * W;
        // The sums build up in a local array, which cannot overlap `data` or `out`. The compiler
        // can then keep lanes in registers without allowing for a store to `out` changing a later
        // read.
        double s[W];
        for (int j = 0; j < W; j++) s[j] = 0;
        // The walk stops at the first node whose index reaches `features` and does not look beyond
        // it. Ascending indices are therefore required: a small index after a large one would be
        // dropped from the sum.
        for (const svm_node *p = query; p->index != -1 && p->index < features; ++p) {
            const Value *v = block + static_cast<long>(p->index) * W;
            double q = p->value;
            for (int j = 0; j < W; j++) s[j] += q * value_of(v[j]);
        }
        // Results are placed relative to first_block, so `out` needs room for blocks * 32 values
        // whatever block the range starts at.
        for (int j = 0; j < W; j++) out[b * W + j] = s[j];
    }
}

// The same for 8-bit codes, eight lanes' codes read as one word: fewer
// loads than a byte each.
SVMKIT_INLINE void blocked_codes_body(const uint8_t *data, const double *palette, int features,
                                      const svm_node *query, long first_block, long blocks,
                                      double *out) {
    const int W = SIMD_BLOCK_ROWS;
    static_assert(W % 8 == 0, "blocks of whole words");
    for (long b = 0; b < blocks; b++) {
        const uint8_t *block = data + (first_block + b) * static_cast<long>(features) * W;
        double s[W];
        for (int j = 0; j < W; j++) s[j] = 0;
        for (const svm_node *p = query; p->index != -1 && p->index < features; ++p) {
            const uint8_t *v = block + static_cast<long>(p->index) * W;
            double q = p->value;
            for (int h = 0; h < W; h += 8) {
                uint64_t word;
                // memcpy reads eight codes without requiring `v + h` to be aligned for a 64-bit
                // word and without breaking the aliasing rules; compilers turn it into a single
                // load.
                memcpy(&word, v + h, sizeof word);
                for (int j = 0; j < 8; j++) {
                    // Lane h + j's code is byte j of the word in memory order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                    unsigned code = static_cast<unsigned>(word >> (56 - 8 * j)) & 0xff;
#else
                    // On a little-endian machine j = 3 shifts by 24, which brings down the byte at
                    // v[h + 3], the code of lane h + 3. The cast drops the upper half of the
                    // shifted word, but the wanted byte is already the lowest one.
                    unsigned code = static_cast<unsigned>(word >> (8 * j)) & 0xff;
#endif
                    s[h + j] += q * palette[code];
                }
            }
        }
        for (int j = 0; j < W; j++) out[b * W + j] = s[j];
    }
}

// Squared distances: every feature below `features` in ascending order,
// (query - row)^2 with the query scattered into `dense`. Where both are
// absent the term is +0; where one is, it is that value squared, as in the
// merge.
template <class Value, class Map>
SVMKIT_INLINE void blocked_distances_body(const Value *data, Map value_of, int features,
                                          const double *dense, long first_block, long blocks,
                                          double *out) {
    const int W = SIMD_BLOCK_ROWS;
    for (long b = 0; b < blocks; b++) {
        const Value *block = data + (first_block + b) * static_cast<long>(features) * W;
        double s[W];
        for (int j = 0; j < W; j++) s[j] = 0;
        // Every feature is visited, including those the query lacks, since a value present only in
        // the row still adds its square. `dense` must therefore hold at least `features` entries,
        // with zeros where the query has none.
        for (int k = 0; k < features; k++) {
            const Value *v = block + static_cast<long>(k) * W;
            double q = dense[k];
            for (int j = 0; j < W; j++) {
                double d = q - value_of(v[j]);
                s[j] += d * d;
            }
        }
        for (int j = 0; j < W; j++) out[b * W + j] = s[j];
    }
}

// The same for several queries at once, a few lanes at a time: each
// lane's value of a feature is read once for all the queries, and each
// query's lane adds (dense[q][k] - value)^2 over the features in ascending
// order from +0, as one query's sums do.
const int QUERY_LANES = 4;

// Queries form the inner loop so that looked-up values are reused while still at hand. Four lanes
// at a time keeps the set of running sums small: eight queries need 32 of them, where whole blocks
// would need 256.
template <class Value, class Map>
SVMKIT_INLINE void blocked_distances_queries_body(const Value *data, Map value_of, int features,
                                                  const double *const *dense, int queries,
                                                  long first_block, long blocks,
                                                  double *const *out) {
    const int W = SIMD_BLOCK_ROWS, G = QUERY_LANES;
    for (long b = 0; b < blocks; b++) {
        const Value *block = data + (first_block + b) * static_cast<long>(features) * W;
        for (int g = 0; g < W; g += G) {
            // The array is sized for SIMD_MAX_QUERIES, so `queries` must not exceed it. Only the
            // first `queries` rows are cleared, added to and copied out.
            double s[SIMD_MAX_QUERIES][G];
            for (int q = 0; q < queries; q++)
                for (int j = 0; j < G; j++) s[q][j] = 0;
            for (int k = 0; k < features; k++) {
                // `g` shifts to the current group of four lanes within the feature's 32. In the
                // group at g = 8, j = 2 is lane 10, and for b = 1 its sum ends up in out[q][1 * 32
                // + 8 + 2], which is entry 42.
                const Value *v = block + static_cast<long>(k) * W + g;
                double value[G];
                for (int j = 0; j < G; j++) value[j] = value_of(v[j]);
                for (int q = 0; q < queries; q++) {
                    double x = dense[q][k];
                    for (int j = 0; j < G; j++) {
                        double d = x - value[j];
                        s[q][j] += d * d;
                    }
                }
            }
            for (int q = 0; q < queries; q++)
                for (int j = 0; j < G; j++) out[q][b * W + g + j] = s[q][j];
        }
    }
}

// Maps an 8-bit code to its double. The palette needs an entry for each code that occurs in the
// blocks, as nothing checks the code against the palette's size.
struct Lookup {
    const double *palette;
    SVMKIT_INLINE double operator()(uint8_t code) const { return palette[code]; }
};

// The entry points of one level. Tables are filled by position, so a field added or moved here has
// to be matched in SVMKIT_LEVEL and in avx2_ops. No two fields have the same signature, so an
// entry put in the wrong place fails to compile.
struct Ops {
    void (*dense_dots)(const double *, const svm_node *const *, int, double *);
    void (*compact_dots)(const double *, const uint16_t *, const double *, const long long *,
                         const int *, int, double *);
    void (*palette_dots)(const double *, const uint32_t *, const double *, const long long *,
                         const int *, int, double *);
    void (*blocked_f64)(const double *, int, const svm_node *, long, long, double *);
    void (*blocked_u8)(const uint8_t *, const double *, int, const svm_node *, long, long,
                       double *);
    void (*distances_f64)(const double *, int, const double *, long, long, double *);
    void (*distances_u8)(const uint8_t *, const double *, int, const double *, long, long,
                         double *);
    void (*queries_u8)(const uint8_t *, const double *, int, const double *const *, int, long,
                       long, double *const *);
};

// One set of entry points per level; ATTRIBUTE names the level's target.
// The AVX2 level's table goes unused: avx2_ops below takes its blocked sums
// of doubles from registers instead.
#define SVMKIT_LEVEL(NAME, ATTRIBUTE)                                                            \
    namespace NAME {                                                                             \
    ATTRIBUTE void dense_dots(const double *dense, const svm_node *const *rows, int n,          \
                              double *out) {                                                     \
        dense_dots_body(dense, rows, n, out);                                                    \
    }                                                                                            \
    ATTRIBUTE void compact_dots(const double *dense, const uint16_t *index, const double *value, \
                                const long long *offset, const int *length, int n,               \
                                double *out) {                                                   \
        compact_body(dense, RawNodes{index, value}, offset, length, n, out);                     \
    }                                                                                            \
    ATTRIBUTE void palette_dots(const double *dense, const uint32_t *word,                       \
                                const double *palette, const long long *offset,                  \
                                const int *length, int n, double *out) {                         \
        compact_body(dense, PaletteNodes{word, palette}, offset, length, n, out);                \
    }                                                                                            \
    ATTRIBUTE void blocked_f64(const double *data, int features, const svm_node *query,        \
                               long first, long blocks, double *out) {                           \
        blocked_body(data, Itself{}, features, query, first, blocks, out);                       \
    }                                                                                            \
    ATTRIBUTE void blocked_u8(const uint8_t *data, const double *palette, int features,          \
                              const svm_node *query, long first, long blocks, double *out) {     \
        blocked_codes_body(data, palette, features, query, first, blocks, out);                  \
    }                                                                                            \
    ATTRIBUTE void distances_f64(const double *data, int features, const double *dense,         \
                                 long first, long blocks, double *out) {                         \
        blocked_distances_body(data, Itself{}, features, dense, first, blocks, out);             \
    }                                                                                            \
    ATTRIBUTE void distances_u8(const uint8_t *data, const double *palette, int features,        \
                                const double *dense, long first, long blocks, double *out) {     \
        blocked_distances_body(data, Lookup{palette}, features, dense, first, blocks, out);      \
    }                                                                                            \
    ATTRIBUTE void queries_u8(const uint8_t *data, const double *palette, int features,          \
                              const double *const *dense, int queries, long first, long blocks,  \
                              double *const *out) {                                              \
        blocked_distances_queries_body(data, Lookup{palette}, features, dense, queries, first,   \
                                       blocks, out);                                             \
    }                                                                                            \
    [[maybe_unused]] const Ops ops = {dense_dots,  compact_dots,  palette_dots, blocked_f64,     \
                     blocked_u8, distances_f64, distances_u8, queries_u8};                       \
    }

#if defined(__x86_64__) && defined(__GNUC__)
// Defined as 1 or 0 and tested by value further down, so the tables, the detection and the table
// choice all follow this one condition.
#define SVMKIT_X86 1
// The empty attribute leaves the build's baseline target in force. SSE2 is part of x86-64 itself,
// so this level runs on any processor the build runs on and can serve as the fallback.
SVMKIT_LEVEL(sse2_level, )
SVMKIT_LEVEL(avx2_level, __attribute__((target("avx2"))))
// GCC would otherwise keep to 256-bit vectors; clang takes no such option.
#if defined(__clang__)
SVMKIT_LEVEL(avx512_level, __attribute__((target("avx512f"))))
#else
SVMKIT_LEVEL(avx512_level, __attribute__((target("avx512f,prefer-vector-width=512"))))
#endif
#else
#define SVMKIT_X86 0
SVMKIT_LEVEL(generic_level, )
#endif

#if SVMKIT_X86
// The blocked sums of doubles with the block's 32 lanes held in eight
// registers: the compiler keeps the generic body's lanes in memory, which
// costs a clear, a load and a store per lane and node. Each lane still adds
// query value times row value in the query's node order, from +0.
__attribute__((target("avx2"))) void blocked_f64_avx2(const double *data, int features,
                                                     const svm_node *query, long first_block,
                                                     long blocks, double *out) {
    const int W = SIMD_BLOCK_ROWS;
    // The eight sums, the offsets 0 to 28 and the eight stores are written out by hand, so a
    // different block size needs this function rewritten.
    static_assert(W == 32, "eight registers of four lanes");
    for (long b = 0; b < blocks; b++) {
        const double *block = data + (first_block + b) * static_cast<long>(features) * W;
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        // The stopping rule is that of the generic body, so the same nodes enter the sums at every
        // level.
        for (const svm_node *p = query; p->index != -1 && p->index < features; ++p) {
            const double *v = block + static_cast<long>(p->index) * W;
            const __m256d q = _mm256_set1_pd(p->value);
            // The multiply and the add are separate instructions, each rounding its result. A
            // fused multiply-add would round once and could give other bits than the remaining
            // levels. The loads are the unaligned kind, so `data` needs no 32-byte alignment.
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(q, _mm256_loadu_pd(v)));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(q, _mm256_loadu_pd(v + 4)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(q, _mm256_loadu_pd(v + 8)));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(q, _mm256_loadu_pd(v + 12)));
            s4 = _mm256_add_pd(s4, _mm256_mul_pd(q, _mm256_loadu_pd(v + 16)));
            s5 = _mm256_add_pd(s5, _mm256_mul_pd(q, _mm256_loadu_pd(v + 20)));
            s6 = _mm256_add_pd(s6, _mm256_mul_pd(q, _mm256_loadu_pd(v + 24)));
            s7 = _mm256_add_pd(s7, _mm256_mul_pd(q, _mm256_loadu_pd(v + 28)));
        }
        double *o = out + b * W;
        _mm256_storeu_pd(o, s0);
        _mm256_storeu_pd(o + 4, s1);
        _mm256_storeu_pd(o + 8, s2);
        _mm256_storeu_pd(o + 12, s3);
        _mm256_storeu_pd(o + 16, s4);
        _mm256_storeu_pd(o + 20, s5);
        _mm256_storeu_pd(o + 24, s6);
        _mm256_storeu_pd(o + 28, s7);
    }
    // Clears the upper halves of the vector registers before returning to code built for the
    // baseline, where older SSE instructions could otherwise run slowly on some processors.
    _mm256_zeroupper();
}

// Squared distances of Q queries against codes, four lanes at a time, the
// Q sums of the four lanes in Q registers: a feature's four codes are
// looked up once for the Q queries.
template <int Q>
__attribute__((target("avx2"))) void distances_u8_queries_avx2(const uint8_t *data, const double *palette,
                                                              int features, const double *const *dense,
                                                              long first_block, long blocks,
                                                              double *const *out) {
    const int W = SIMD_BLOCK_ROWS, G = QUERY_LANES;
    for (long b = 0; b < blocks; b++) {
        const uint8_t *block = data + (first_block + b) * static_cast<long>(features) * W;
        for (int g = 0; g < W; g += G) {
            // Q is a template argument so that the loops over it have a fixed count and can be
            // unrolled fully, letting each s[q] live in a register. Even with Q = 8, the eight
            // sums, the looked-up values and a difference fit the sixteen vector registers of
            // AVX2.
            __m256d s[Q];
#pragma GCC unroll 8
            for (int q = 0; q < Q; q++) s[q] = _mm256_setzero_pd();
            const uint8_t *c = block + g;
            // Stepping by W moves from one feature to the next while staying on the same four
            // lanes: with g = 8, c points at block + 8, then block + 40, then block + 72.
            for (int k = 0; k < features; k++, c += W) {
                // setr puts its first argument in the lowest lane, so the store at the end writes
                // the sums in lane order.
                const __m256d v = _mm256_setr_pd(palette[c[0]], palette[c[1]], palette[c[2]], palette[c[3]]);
#pragma GCC unroll 8
                for (int q = 0; q < Q; q++) {
                    // One query value is spread over four lanes and the row values are taken from
                    // it, in the same direction as in the generic body.
                    const __m256d d = _mm256_sub_pd(_mm256_broadcast_sd(dense[q] + k), v);
                    s[q] = _mm256_add_pd(s[q], _mm256_mul_pd(d, d));
                }
            }
#pragma GCC unroll 8
            for (int q = 0; q < Q; q++) _mm256_storeu_pd(out[q] + b * W + g, s[q]);
        }
    }
    _mm256_zeroupper();
}

// Turns the run-time query count into the template argument. A count outside 1 to 8 reaches the
// default case and leaves `out` untouched.
__attribute__((target("avx2"))) void queries_u8_avx2(const uint8_t *data, const double *palette,
                                                    int features, const double *const *dense,
                                                    int queries, long first, long blocks,
                                                    double *const *out) {
    // Raising SIMD_MAX_QUERIES stops the build here until cases for the new counts are added;
    // without this, larger counts would fall through to the default and write nothing.
    static_assert(SIMD_MAX_QUERIES == 8, "one instance a count");
    switch (queries) {
        case 1: distances_u8_queries_avx2<1>(data, palette, features, dense, first, blocks, out); break;
        case 2: distances_u8_queries_avx2<2>(data, palette, features, dense, first, blocks, out); break;
        case 3: distances_u8_queries_avx2<3>(data, palette, features, dense, first, blocks, out); break;
        case 4: distances_u8_queries_avx2<4>(data, palette, features, dense, first, blocks, out); break;
        case 5: distances_u8_queries_avx2<5>(data, palette, features, dense, first, blocks, out); break;
        case 6: distances_u8_queries_avx2<6>(data, palette, features, dense, first, blocks, out); break;
        case 7: distances_u8_queries_avx2<7>(data, palette, features, dense, first, blocks, out); break;
        case 8: distances_u8_queries_avx2<8>(data, palette, features, dense, first, blocks, out); break;
        default: break;
    }
}

// Six entries are the generic bodies compiled for AVX2; the blocked sums of doubles and the
// several-query distances are the hand-written ones. The AVX-512 table does not use these two and
// keeps its own compiled bodies.
const Ops avx2_ops = {avx2_level::dense_dots,  avx2_level::compact_dots,  avx2_level::palette_dots,
                      blocked_f64_avx2,         avx2_level::blocked_u8,    avx2_level::distances_f64,
                      avx2_level::distances_u8, queries_u8_avx2};
#endif

SimdLevel detect_cpu_level() {
#if SVMKIT_X86
    // Fills in the processor data that the checks below read. Calling it explicitly keeps them
    // valid even if the first use comes from a static constructor that runs early.
    __builtin_cpu_init();
    // The best level is tested first, since a processor with AVX-512 normally reports AVX2 as well
    // and would stop at the lower level if the order were reversed.
    if (__builtin_cpu_supports("avx512f")) return SimdLevel::avx512;
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    return SimdLevel::sse2;
#else
    return SimdLevel::generic;
#endif
}

// Returns a reference to a constant table that lasts for the whole program, so callers may hold
// it. On x86-64 any value other than the two higher levels gets the baseline table.
const Ops &ops_of(SimdLevel level) {
#if SVMKIT_X86
    switch (level) {
        case SimdLevel::avx512: return avx512_level::ops;
        case SimdLevel::avx2: return avx2_ops;
        default: return sse2_level::ops;
    }
#else
    (void)level;
    return generic_level::ops;
#endif
}

// The level in use, as an int; -1 until the first use chooses it.
std::atomic<int> current_level{-1};

// Relaxed order is enough because the level is a lone number that guards no other data, and the
// tables are constants. Threads that arrive together at the first use may each work the level out,
// but from the same setting and processor they store the same value. Later calls cost one load and
// a comparison.
SimdLevel level_in_use() {
    int level = current_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = static_cast<int>(simd_level_from(getenv("SVMKIT_SIMD"), simd_cpu_level()));
        current_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<SimdLevel>(level);
}

const Ops &ops() { return ops_of(level_in_use()); }

}  // namespace

SimdLevel simd_cpu_level() {
    // The static is initialized once, even when several threads call this together, so the
    // processor is queried a single time.
    static const SimdLevel level = detect_cpu_level();
    return level;
}

SimdLevel simd_level() { return level_in_use(); }

bool simd_avx2_in_use() {
    // Compares by number, relying on SimdLevel's values rising with capability. It follows the
    // level in use rather than the processor's, so lowering the level to sse2 also turns off loops
    // that test this.
    return static_cast<int>(level_in_use()) >= static_cast<int>(SimdLevel::avx2);
}

const char *simd_level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::sse2: return "sse2";
        case SimdLevel::avx2: return "avx2";
        case SimdLevel::avx512: return "avx512";
        default: return "generic";
    }
}

// The setting can lower the level but never raise it: "sse2" on an AVX-512 processor gives sse2,
// while "avx512" on an AVX2 one stays at avx2. Names are compared exactly, so "AVX2" counts as
// unknown, and so does "generic" on x86-64, because the loop does not offer it.
SimdLevel simd_level_from(const char *setting, SimdLevel cpu) {
    if (setting == nullptr || cpu == SimdLevel::generic) return cpu;
    for (SimdLevel level : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (strcmp(setting, simd_level_name(level)) == 0)
            return static_cast<int>(level) <= static_cast<int>(cpu) ? level : cpu;
    return cpu;
}

// Unlike the environment setting, a level that cannot be used is refused rather than replaced by
// the processor's own.
bool set_simd_level(SimdLevel level) {
    if (static_cast<int>(level) > static_cast<int>(simd_cpu_level())) return false;
    // On x86-64 no generic table is built. Accepting that level would make simd_level() report
    // generic while ops_of handed out the SSE2 table.
    if (simd_cpu_level() != SimdLevel::generic && level == SimdLevel::generic) return false;
    // Overwrites whatever was chosen before. If it comes before the first computation, the stored
    // level is no longer negative and SVMKIT_SIMD is not consulted at all.
    current_level.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
}

// The table is looked up on every call, here and in the functions below, so a change of level
// takes effect at the next call. The cost is one lookup and one indirect call for the whole batch,
// so passing many rows at once spreads it thin.
void dense_dots(const double *dense, const svm_node *const *rows, int n, double *out) {
    ops().dense_dots(dense, rows, n, out);
}

void compact_dots(const double *dense, const uint16_t *index, const double *value,
                  const long long *offset, const int *length, int n, double *out) {
    ops().compact_dots(dense, index, value, offset, length, n, out);
}

void palette_dots(const double *dense, const uint32_t *word, const double *palette,
                  const long long *offset, const int *length, int n, double *out) {
    ops().palette_dots(dense, word, palette, offset, length, n, out);
}

void blocked_dots(const double *data, int features, const svm_node *query, long first_block,
                  long blocks, double *out) {
    ops().blocked_f64(data, features, query, first_block, blocks, out);
}

// The element type of `data` selects the overload, and with it whether the palette is needed; the
// shape of `out` is the same for both.
void blocked_dots(const uint8_t *data, const double *palette, int features, const svm_node *query,
                  long first_block, long blocks, double *out) {
    ops().blocked_u8(data, palette, features, query, first_block, blocks, out);
}

void blocked_squared_distances(const double *data, int features, const double *dense,
                               long first_block, long blocks, double *out) {
    ops().distances_f64(data, features, dense, first_block, blocks, out);
}

void blocked_squared_distances(const uint8_t *data, const double *palette, int features,
                               const double *dense, long first_block, long blocks, double *out) {
    ops().distances_u8(data, palette, features, dense, first_block, blocks, out);
}

// Each out[q] is a separate array with room for blocks * 32 sums. The arrays should not overlap
// one another or the inputs, since groups of lanes are written while later ones are still to be
// read.
void blocked_squared_distances(const uint8_t *data, const double *palette, int features,
                               const double *const *dense, int queries, long first_block,
                               long blocks, double *const *out) {
    ops().queries_u8(data, palette, features, dense, queries, first_block, blocks, out);
}

}  // namespace svmkit
