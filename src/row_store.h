// The training rows of a kernel, in position order, with the compact copies
// that make its dot products fast.
//
// A RowStore keeps the row pointers (the rows belong to the caller and must
// outlive it) and, when every index ascends strictly, is at most
// MAX_DENSE_INDEX and every value is finite, a copy of the rows in the form
// that streams the fewest bytes within the room it is given:
//
//   blocked    rows in blocks of SIMD_BLOCK_ROWS with every feature present,
//              each value as an 8-bit palette code when the rows hold at most
//              256 distinct values, else as a double; for dense data. The
//              query is read as it is.
//   palette    each node one 32-bit word (16-bit index, 16-bit palette code)
//   compact    16-bit indices and double values (10 bytes a node)
//   rows       the rows themselves
//
// The last three need the query scattered into a dense array of
// dense_length() doubles (zero elsewhere). dots() gives, bit for bit, the
// sparse merge products; see simd.h for why the extra zero terms change
// nothing. Positions are exchanged by swap(); everything else is const.
//
// A store for the squared distances of queries from outside (an RBF
// prediction) takes the blocked layouts where a store for dot products
// would, else, for rows of at most EXPANDED_FEATURES features holding a
// 32nd of them or more, the expanded one: no copy, but each run of
// SIMD_BLOCK_ROWS rows scattered into a block of doubles (zeros elsewhere)
// in the thread's scratch while the queries' blocked sums run over it.
// The sparse layouts would give distances only by the merge, whose steps
// cost 4 to 5 ns in unpredictable branches, where the blocked sums cost
// about 0.13 ns a feature at AVX2 width: 6,000 queries against about
// 6,000 rows of 2,000 features took 9.0 s expanded against 6.6 s by the
// merge with 1% of the features a row, 9.6 s against 15.6 s with 2.5%,
// 10.1 s against 31.5 s with 5%. From a 32nd on, the blocked sums are the
// faster at half that width too.
#ifndef SVMKIT_ROW_STORE_H
#define SVMKIT_ROW_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common.h"
#include "svm.h"

namespace svmkit {

struct SharedRowsView;

class RowStore {
public:
    enum class Layout { none, rows, compact, palette, blocked_codes, blocked_values, expanded };
    // What the store is for: dot products (the training rows, or queries
    // of the kernels that take dot products), or the squared distances of
    // queries from outside (see above).
    enum class Products { dots, distances };

    // Largest feature index for which dense dot products are offered.
    static const int MAX_DENSE_INDEX = 1 << 22;
    // The most features of an expanded store: a block of its rows takes
    // 1 MB of a thread's scratch.
    static const int EXPANDED_FEATURES = 4096;

    // The l rows x[0..l). With dense_products, a copy and the dense query
    // take at most `room` bytes; without (or when the rows do not qualify,
    // or the dense query alone exceeds the room) layout() is none. With
    // `shared` (the rows among rows coded once, see SharedRows), a store
    // that takes the blocked codes copies theirs instead of coding its rows.
    // Postings (below) are kept only for dot products.
    RowStore(int l, const svm_node *const *x, bool dense_products, long room,
             const SharedRowsView *shared = nullptr, Products products = Products::dots);
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    const svm_node *row(int i) const { return rows[static_cast<size_t>(i)]; }
    Layout layout() const { return layout_; }
    bool has_dots() const { return layout_ != Layout::none; }
    // Doubles of the dense query dots() reads; 0 when it reads none.
    int dense_length() const;
    // Bytes of the copy and of the dense query, charged to the cache budget.
    long bytes() const;
    // Nodes per row, for sizing parallel work.
    long long mean_row_length() const { return mean_length; }

    // out[k] = the merge product of the row at position i and the row at
    // position start + k, for k in [0, n); `dense` holds row i scattered
    // when dense_length() > 0. Requires has_dots().
    void dots(int i, const double *dense, int start, int n, double *out) const;

    // The same against a query that need not be one of the rows (for
    // prediction); its indices ascend strictly and its values are finite.
    // `dense` holds the query's nodes below query_length() scattered (zeros
    // elsewhere) when query_length() > 0. Without dense products these are
    // the plain merges.
    int query_length() const { return layout_ == Layout::none ? 0 : features; }
    void query_dots(const svm_node *query, const double *dense, int start, int n,
                    double *out) const;
    // out[k] = the merge's squared distance between the query and the row
    // at position start + k: vector sums in the blocked and expanded
    // layouts (see blocked_squared_distances), the merge itself in the
    // others.
    void query_squared_distances(const svm_node *query, const double *dense, int start, int n,
                                 double *out) const;
    // The same for `count` queries (at most SIMD_MAX_QUERIES) against every
    // row: query q scattered into dense[q] as above, its l distances to
    // out[q]. The blocked codes are looked up once for all of them; the
    // blocked doubles are read a stretch of DISTANCE_PASS_BYTES at a time,
    // each stretch by every query while it is in the processor's cache; an
    // expanded store scatters each block once for all of them; the other
    // layouts take a pass a query.
    void query_squared_distances(const svm_node *const *queries, const double *const *dense,
                                 int count, double *const *out) const;

    // Postings: for sparse rows whose features each lie in few of the rows
    // (words in documents), every feature's rows and values, in row order.
    // The rows sharing a feature with row i are then found through i's own
    // features instead of by reading every row's nodes, and each row's
    // products with i are added in ascending order of index, as the merge
    // adds them. Kept beside the sparse layouts where the mean row meets a
    // quarter of the nodes or fewer through them, and when they fit.
    bool has_postings() const { return !posting_start.empty(); }
    // Whether a column of `wanted` rows against the row at position i is
    // cheaper through the postings than through the rows' nodes.
    bool postings_pay(int i, long long wanted) const;
    // Doubles of the array posting_dots() writes.
    int posting_length() const { return static_cast<int>(rows.size()); }
    // The terms a column of the row at position i takes through them.
    long long posting_terms(int i) const { return posting_work[static_cast<size_t>(i)]; }
    // The work of such a column of `wanted` entries through them, in
    // visited nodes (the cost postings_pay weighs).
    long long posting_column_work(int i, long long wanted) const;
    // by_row[r] = the merge product of the row at position i and row
    // number r, for r in [lo, hi) (+0 where they share no feature).
    // Disjoint ranges may be written by several threads at once.
    void posting_dots(int i, double *by_row, int lo, int hi) const;
    int row_number(int position) const { return row_id[static_cast<size_t>(position)]; }
    // The same for a query from outside (ascending indices, finite values;
    // features no row holds add nothing): by_row[r] = its merge product
    // with row number r, for every r. False, nothing written, without
    // postings or where reading every row's nodes costs less.
    bool query_posting_dots(const svm_node *query, double *by_row) const;

    void swap(int i, int j);

    // The blocked codes' palette (blocked codes only).
    const std::vector<double> &code_palette() const { return palette; }

private:
    Layout layout_ = Layout::none;
    std::vector<const svm_node *> rows;
    long long mean_length = 0;
    int features = 0;  // largest index + 1
    // blocked
    UninitializedVector<uint8_t> codes;
    UninitializedVector<double> values;
    // palette, compact
    std::vector<uint32_t> words;
    std::vector<uint16_t> index;
    std::vector<double> value;
    std::vector<long long> offset;
    std::vector<int> length;
    // blocked codes and palette
    std::vector<double> palette;
    // postings: the distinct features, ascending, and where each one's
    // rows (by row number) and values begin, one more at the end; each
    // position's row number and the terms its column takes through them
    std::vector<int> posting_feature;
    std::vector<long long> posting_start;
    std::vector<int> posting_row;
    std::vector<double> posting_value;
    std::vector<int> row_id;
    std::vector<long long> posting_work;

    // Rows [chunk_first[c], chunk_first[c + 1]) form chunk c, whose nodes
    // begin at chunk_first_node[c] in node order (see split_into_chunks).
    std::vector<size_t> chunk_first;
    std::vector<long long> chunk_first_node;  // and the nodes' count at the end
    // Distinct values a chunk codes on its own before the build falls back
    // to one pass (a chunk's palette stays small).
    static const size_t FEW_VALUES = 256;
    // The blocked doubles a pass of several queries' distances reads before
    // it moves on: about a core's second-level cache. 4,000 queries of
    // 2,000 features against 1,500 rows (512 KB a block) took 2.4 to 3.4 s
    // in 8-query passes of 256 KB to 4 MB, 4.7 to 5.6 s a query at a time.
    static const long DISTANCE_PASS_BYTES = 512 << 10;

    void split_into_chunks();
    void for_chunks(long long work, const std::function<void(size_t)> &body) const;
    void choose_layout(long long nodes, long room, const SharedRowsView *shared, bool codes_only,
                       Products products);
    bool make_palette(long long nodes, size_t limit, UninitializedVector<uint32_t> *node_codes);
    void copy_blocked(const UninitializedVector<uint32_t> &node_codes, const SharedRowsView *shared);

    friend class SharedRows;
    // The store of SharedRows: the blocked codes or nothing.
    struct CodesOnly {};
    RowStore(CodesOnly, int l, const svm_node *const *x, long room);
    void build(bool dense_products, long room, const SharedRowsView *shared, bool codes_only,
               Products products);
    void copy_sparse(const UninitializedVector<uint32_t> &node_codes);
    void build_postings(long long nodes, long room);
    // The work of `wanted` entries through postings of `terms` terms, and
    // whether that is less than through every row's nodes.
    long long postings_work(long long terms, long long wanted) const;
    bool postings_cheaper(long long terms, long long wanted) const;
    // out[k] += the squares of the query's nodes from index `features` on,
    // for k < n: the end of the merge's squared distance.
    void add_features_beyond(const svm_node *query, int n, double *out) const;
    // The expanded layout's distances of `count` queries to the rows at
    // positions [start, start + n), into out[q][0 .. n): by the merges when
    // the scratch cannot be had.
    void expanded_distances(const svm_node *const *queries, const double *const *dense, int count,
                            int start, int n, double *const *out) const;
};

// What the row stores of several kernels over subsets of one set of rows
// (the class pairs of a multi-class training, each holding two classes'
// instances) can take from one pass over the whole set, instead of a pass
// each over its own rows: every row's squared norm, and the 8-bit codes of
// every row when the whole set takes the blocked codes. A subset's store
// that copies these codes holds other codes than one it makes itself,
// standing for the same values: its products are the same bit for bit.
// Made on the calling thread (its passes shared out where threads pay);
// read-only afterwards, by any number of threads.
class SharedRows {
public:
    // norms: keep the squared norms. codes_room: the bytes the codes may
    // take; 0: no codes.
    SharedRows(int l, const svm_node *const *x, bool norms, long codes_room);
    SharedRows(const SharedRows &) = delete;
    SharedRows &operator=(const SharedRows &) = delete;

    bool has_norms() const { return !norm_.empty(); }
    double norm(int r) const { return norm_[static_cast<size_t>(r)]; }
    // The codes, or null when the whole set does not take them.
    const RowStore *codes() const { return store.get(); }

private:
    std::unique_ptr<RowStore> store;
    std::vector<double> norm_;
};

// A store's rows among shared ones: row[r] is the shared row that the
// store's row r is.
struct SharedRowsView {
    const SharedRows *rows;
    const int *row;
};

// The sparse merges: the products of equal indices, and the squared
// distance over the union of the indices, each added in ascending order of
// index. Both vectors ascend by index.
double sparse_dot(const svm_node *px, const svm_node *py);
double sparse_squared_distance(const svm_node *x, const svm_node *y);
// sparse_dot(x, x) without the merge: the squares of x's values in the
// order they are stored, which is the merge's order of terms for any x.
double sparse_squared_norm(const svm_node *x);

// The terms an entry takes, rounded up, through the postings of a store of
// the rows x[0..l) (a subset's store sees about as many); -1 when such a
// store would keep none, room aside. One pass over the rows, in parallel
// on long problems, and a count of their features unless the rows are too
// dense for postings whatever their features.
long long posting_entry_terms(int l, const svm_node *const *x);

// A zeroed array of at least n doubles of the calling thread, kept between
// calls and reused by every kernel on the thread; the caller returns it all
// zero. Only the pages written become resident. Released when the thread
// ends; throws std::bad_alloc when there is no memory.
double *thread_dense_scratch(size_t n);
// An array of at least n doubles of the calling thread, kept between calls,
// whose contents are left to the caller; throws std::bad_alloc when there
// is no memory.
double *thread_row_scratch(size_t n);

}  // namespace svmkit

#endif
