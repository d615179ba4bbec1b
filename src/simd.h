// Vector arithmetic chosen at run time.
//
// The sums below are written as one serial sum per row (a "lane"): several
// rows' sums advance side by side, each adding its own terms in the order
// of the scalar loop, so the compiler may put the lanes in vector registers
// without changing a bit of any sum. Each function is compiled once per
// instruction level (per-function target attributes; the build stays at the
// baseline x86-64 level) and the level is chosen once from the processor.
// No fused multiply-add is used at any level (the build passes
// -ffp-contract=off), so every level gives the same bits.
//
// SVMKIT_SIMD=sse2|avx2|avx512 in the environment, read at the first use,
// lowers the level; a level the processor lacks, or an unknown name, leaves
// the processor's own level. On processors other than x86-64 there is one
// level, "generic".
#ifndef SVMKIT_SIMD_H
#define SVMKIT_SIMD_H

#include <cstdint>

#include "svm.h"

namespace svmkit {

enum class SimdLevel : int { generic = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// Rows per block of the blocked row layout (see blocked_dots).
const int SIMD_BLOCK_ROWS = 32;

// The best level this processor runs.
SimdLevel simd_cpu_level();
// The level in use.
SimdLevel simd_level();
// "generic", "sse2", "avx2" or "avx512".
const char *simd_level_name(SimdLevel level);
// The level that the setting (SVMKIT_SIMD's value, or null when unset)
// selects on a processor whose best level is cpu.
SimdLevel simd_level_from(const char *setting, SimdLevel cpu);
// Whether code written for AVX2 may run: the level in use is AVX2 or
// above. Hand-written AVX2 loops elsewhere test this before they run.
bool simd_avx2_in_use();
// Uses `level` from now on, for tests and benchmarks; false (and no change)
// when the processor lacks it. Not to be called while other threads compute.
bool set_simd_level(SimdLevel level);

// out[r] = the sum over the nodes of rows[r], in node order, of
// dense[index] * value, for r in [0, n). With a vector scattered into
// `dense` (zeros elsewhere) this is bit for bit the sparse merge product of
// that vector with each row when all indices ascend strictly and all values
// are finite: the extra products are zeros, and adding a zero to a sum that
// starts at +0 never changes it.
void dense_dots(const double *dense, const svm_node *const *rows, int n, double *out);

// The same sums over rows stored compactly: row r's nodes are nodes
// offset[r] .. offset[r] + length[r] - 1 of the store, node k being
// dense[index[k]] * value[k].
void compact_dots(const double *dense, const uint16_t *index, const double *value,
                  const long long *offset, const int *length, int n, double *out);
// ... or node k being one word, index in the low 16 bits and the code of its
// value in `palette` in the high 16 bits.
void palette_dots(const double *dense, const uint32_t *word, const double *palette,
                  const long long *offset, const int *length, int n, double *out);

// The blocked layout: rows in blocks of SIMD_BLOCK_ROWS, all `features`
// features of every row present (absent ones as zero); the value of feature
// k of lane j of block b is data[(b * features + k) * SIMD_BLOCK_ROWS + j],
// itself or, for 8-bit codes, palette[code]. For each of `blocks` blocks
// from `first_block`, out[(b - first_block) * SIMD_BLOCK_ROWS + j] = the sum
// over the query's nodes (indices below `features`), in node order, of the
// node's value times lane j's value of that feature (nodes from index
// `features` on are left out: their products are zeros). With ascending indices
// and finite values this is the sparse merge product again: the products it
// adds beyond the merge's are zeros, and those it skips (features absent
// from the query) are zeros too.
void blocked_dots(const double *data, int features, const svm_node *query, long first_block,
                  long blocks, double *out);
void blocked_dots(const uint8_t *data, const double *palette, int features, const svm_node *query,
                  long first_block, long blocks, double *out);
// Squared distances in the blocked layout: out[...] as above = the sum over
// every feature k below `features`, ascending, of (dense[k] - value)^2, with
// a query scattered into `dense` (zeros elsewhere). This is the sparse
// merge's squared distance over those features, bit for bit: where both
// vectors lack the feature the term is +0, where one has it the term is
// that value squared (x - 0 and 0 - y are exact). Query nodes from index
// `features` on are the caller's to add.
void blocked_squared_distances(const double *data, int features, const double *dense,
                               long first_block, long blocks, double *out);
void blocked_squared_distances(const uint8_t *data, const double *palette, int features,
                               const double *dense, long first_block, long blocks, double *out);

// The most queries the calls below take at once.
const int SIMD_MAX_QUERIES = 8;
// The squared distances of `queries` queries (1 to SIMD_MAX_QUERIES) at
// once against 8-bit codes, query q scattered into dense[q] and its sums
// written to out[q] as above: each query's sums are those of the call
// above, bit for bit, and each code is looked up once for all the queries.
// (Blocked doubles gain nothing so: a value is one load either way, and
// eight queries' sums no longer fit the registers.)
void blocked_squared_distances(const uint8_t *data, const double *palette, int features,
                               const double *const *dense, int queries, long first_block,
                               long blocks, double *const *out);

}  // namespace svmkit

#endif
