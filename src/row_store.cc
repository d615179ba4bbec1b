#include "row_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "common.h"
#include "simd.h"
#include "threads.h"

namespace svmkit {

namespace {

const int W = SIMD_BLOCK_ROWS;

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

// Codes the values of rows [first, last) into out, in node order; false
// as soon as one would exceed the palette's limit, or once `stop` is set.
bool code_rows(const std::vector<const svm_node *> &rows, size_t first, size_t last, Palette &distinct,
               uint32_t *out, const std::atomic<bool> *stop) {
    for (size_t r = first; r < last; r++) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        for (const svm_node *p = rows[r]; p->index != -1; ++p) {
            long code = distinct.code(p->value);
            if (code < 0) return false;
            *out++ = static_cast<uint32_t>(code);
        }
    }
    return true;
}

// Cell of feature k of the row at position r in the blocked layout.
size_t cell(int r, int k, int features) {
    return (static_cast<size_t>(r / W) * static_cast<size_t>(features) + static_cast<size_t>(k)) * W +
           static_cast<size_t>(r % W);
}

}  // namespace

namespace {

// calloc'd, so that only the pages a query touches become resident: a
// scratch for indices in the millions costs what its rows touch.
struct DenseScratch {
    double *data = nullptr;
    size_t size = 0;
    ~DenseScratch() { free(data); }
};

}  // namespace

double *thread_dense_scratch(size_t n) {
    thread_local DenseScratch scratch;
    if (scratch.size < n) {
        double *grown = static_cast<double *>(calloc(n, sizeof(double)));
        if (grown == nullptr) throw std::bad_alloc();
        free(scratch.data);
        scratch.data = grown;
        scratch.size = n;
    }
    return scratch.data;
}

double *thread_row_scratch(size_t n) {
    thread_local std::vector<double> scratch;
    if (scratch.size() < n) scratch.resize(n);
    return scratch.data();
}

namespace {

const int NOT_QUALIFYING = -2;

// The last index of a row whose indices ascend strictly from 0 to at most
// MAX_DENSE_INDEX and whose values are finite (-1 when it is empty), its
// nodes added to *nodes; NOT_QUALIFYING for any other row.
int qualifying_last_index(const svm_node *row, long long *nodes) {
    int previous = -1;
    const svm_node *p = row;
    for (; p->index != -1; ++p) {
        if (p->index <= previous || p->index > RowStore::MAX_DENSE_INDEX || !std::isfinite(p->value)) {
            while (p->index != -1) ++p;
            *nodes += p - row;
            return NOT_QUALIFYING;
        }
        previous = p->index;
    }
    *nodes += p - row;
    return previous;
}

}  // namespace

RowStore::RowStore(int l, const svm_node *const *x, bool dense_products, long room,
                   const SharedRowsView *shared, Products products)
    : rows(x, x + (l > 0 ? l : 0)) {
    build(dense_products, room, shared, false, products);
}

RowStore::RowStore(CodesOnly, int l, const svm_node *const *x, long room)
    : rows(x, x + (l > 0 ? l : 0)) {
    build(true, room, nullptr, true, Products::dots);
}

void RowStore::build(bool dense_products, long room, const SharedRowsView *shared, bool codes_only,
                     Products products) {
    const long long l = static_cast<long long>(rows.size());
    split_into_chunks();
    // One pass counts the nodes and checks that the rows qualify, a chunk
    // of rows at a time, the chunks in parallel on long problems.
    size_t n = chunk_first.size() - 1;
    std::vector<long long> chunk_nodes(n, 0);
    std::vector<int> chunk_max(n, 0);
    std::vector<char> chunk_qualifies(n, dense_products ? 1 : 0);
    long long guess = rows.empty() ? 0 : static_cast<long long>(rows.size()) * (row_length(rows[0]) + 1);
    for_chunks(guess, [&](size_t c) {
        long long nodes = 0;
        int max_index = 0;
        bool qualify = chunk_qualifies[c] != 0;
        for (size_t r = chunk_first[c]; r < chunk_first[c + 1]; r++) {
            if (qualify) {
                int last = qualifying_last_index(rows[r], &nodes);
                qualify = last != NOT_QUALIFYING;
                max_index = std::max(max_index, last);
            } else {
                nodes += row_length(rows[r]);
            }
        }
        chunk_nodes[c] = nodes;
        chunk_max[c] = max_index;
        chunk_qualifies[c] = qualify ? 1 : 0;
    });
    long long nodes = 0;
    int max_index = 0;
    bool qualify = true;
    chunk_first_node.assign(n + 1, 0);
    for (size_t c = 0; c < n; c++) {
        chunk_first_node[c] = nodes;
        nodes += chunk_nodes[c];
        max_index = std::max(max_index, chunk_max[c]);
        qualify = qualify && chunk_qualifies[c] != 0;
    }
    chunk_first_node[n] = nodes;
    mean_length = l > 0 ? nodes / l : 0;
    if (!qualify) return;
    features = max_index + 1;
    choose_layout(nodes, room, shared, codes_only, products);
    if (products == Products::dots &&
        (layout_ == Layout::rows || layout_ == Layout::compact || layout_ == Layout::palette))
        build_postings(nodes, room - bytes());
}

namespace {

// Whether rows of `nodes` nodes in all, whose features' row counts df(f)
// have squares adding to `squares`, keep postings: where the mean full
// column, which visits squares / l terms through them (costed as
// postings_pay does), costs at most half of reading every node.
bool postings_worth(double squares, long long nodes, long long l) {
    if (l <= 0) return false;
    double mean_terms = squares / static_cast<double>(l);
    return 2 * (2 * mean_terms + static_cast<double>(l) / 8 + static_cast<double>(l)) <= static_cast<double>(nodes);
}

// Whether rows of `nodes` nodes at indices 0 .. max_index keep no postings
// whatever their features' row counts: nodes spread over at most
// max_index + 1 features have squared counts adding to at least nodes² /
// (max_index + 1), and postings_worth only falls as they grow. Dense rows
// (pixels) so skip counting their features. The bound is lowered by a
// part in a million against rounding.
bool postings_ruled_out(long long nodes, int max_index, long long l) {
    double n = static_cast<double>(nodes);
    double least = n * n / (static_cast<double>(max_index) + 1) * (1 - 1e-6);
    return !postings_worth(least, nodes, l);
}

// The distinct features of rows x[0..l) (indices ascending strictly in
// each, at most max_index), ascending, and how many rows hold each: by an
// array over the indices where there are no more of them than nodes, else
// by sorting the nodes' indices. Either takes at most an int a node, a
// quarter of the rows' own size, so that rows of indices in the millions
// take no array of millions.
void count_features(const svm_node *const *x, size_t l, long long nodes, int max_index,
                    std::vector<int> &feature, std::vector<long long> &df) {
    feature.clear();
    df.clear();
    if (static_cast<long long>(max_index) <= nodes) {
        std::vector<int> count(static_cast<size_t>(max_index) + 1, 0);
        for (size_t r = 0; r < l; r++)
            for (const svm_node *p = x[r]; p->index != -1; ++p) count[static_cast<size_t>(p->index)]++;
        for (size_t f = 0; f < count.size(); f++)
            if (count[f] > 0) {
                feature.push_back(static_cast<int>(f));
                df.push_back(count[f]);
            }
        return;
    }
    std::vector<int> all;
    all.reserve(static_cast<size_t>(nodes));
    for (size_t r = 0; r < l; r++)
        for (const svm_node *p = x[r]; p->index != -1; ++p) all.push_back(p->index);
    std::sort(all.begin(), all.end());
    for (size_t k = 0; k < all.size();) {
        size_t end = k;
        while (end < all.size() && all[end] == all[k]) ++end;
        feature.push_back(all[k]);
        df.push_back(static_cast<long long>(end - k));
        k = end;
    }
}

}  // namespace

long long posting_entry_terms(int l, const svm_node *const *x) {
    // The rows' nodes and largest index, and whether every row qualifies,
    // in parallel on long problems.
    std::atomic<long long> all_nodes{0};
    std::atomic<int> largest{0};
    std::atomic<bool> qualify{true};
    long long guess = l > 0 ? static_cast<long long>(l) * (row_length(x[0]) + 1) : 0;
    parallel_ranges(0, l, guess, [&](int lo, int hi) {
        long long nodes = 0;
        int max_index = 0;
        for (int r = lo; r < hi && qualify.load(std::memory_order_relaxed); r++) {
            int last = qualifying_last_index(x[r], &nodes);
            if (last == NOT_QUALIFYING) qualify.store(false, std::memory_order_relaxed);
            max_index = std::max(max_index, last);
        }
        all_nodes.fetch_add(nodes);
        int seen = largest.load();
        while (max_index > seen && !largest.compare_exchange_weak(seen, max_index)) {
        }
    });
    if (!qualify.load()) return -1;
    long long nodes = all_nodes.load();
    int max_index = largest.load();
    if (postings_ruled_out(nodes, max_index, l)) return -1;
    std::vector<int> feature;
    std::vector<long long> df;
    count_features(x, static_cast<size_t>(l > 0 ? l : 0), nodes, max_index, feature, df);
    double squares = 0;
    for (long long c : df) squares += static_cast<double>(c) * static_cast<double>(c);
    if (!postings_worth(squares, nodes, l)) return -1;
    return static_cast<long long>(std::ceil(squares / (static_cast<double>(l) * static_cast<double>(l))));
}

void RowStore::build_postings(long long nodes, long room) {
    const size_t l = rows.size();
    if (postings_ruled_out(nodes, features - 1, static_cast<long long>(l))) return;
    std::vector<long long> df;
    count_features(rows.data(), l, nodes, features - 1, posting_feature, df);
    double squares = 0;
    for (long long c : df) squares += static_cast<double>(c) * static_cast<double>(c);
    long long need = nodes * static_cast<long long>(sizeof(int) + sizeof(double)) +
                     static_cast<long long>(posting_feature.size() * (sizeof(int) + sizeof(long long))) +
                     static_cast<long long>(l * (sizeof(int) + sizeof(long long) + sizeof(double)));
    if (!postings_worth(squares, nodes, static_cast<long long>(l)) || need > room) {
        posting_feature.clear();
        posting_feature.shrink_to_fit();
        return;
    }
    const size_t distinct = posting_feature.size();
    posting_start.assign(distinct + 1, 0);
    for (size_t s = 0; s < distinct; s++) posting_start[s + 1] = posting_start[s] + df[s];
    // Each node's slot among the distinct features: by an array over the
    // indices where count_features took one, else by search.
    std::vector<int> slot_of;
    if (static_cast<long long>(features) <= nodes) {
        slot_of.assign(static_cast<size_t>(features), -1);
        for (size_t s = 0; s < distinct; s++) slot_of[static_cast<size_t>(posting_feature[s])] = static_cast<int>(s);
    }
    auto slot = [&](int index) {
        if (!slot_of.empty()) return static_cast<size_t>(slot_of[static_cast<size_t>(index)]);
        return static_cast<size_t>(std::lower_bound(posting_feature.begin(), posting_feature.end(), index) -
                                   posting_feature.begin());
    };
    posting_row.resize(static_cast<size_t>(nodes));
    posting_value.resize(static_cast<size_t>(nodes));
    std::vector<long long> next(posting_start.begin(), posting_start.end() - 1);
    row_id.resize(l);
    posting_work.assign(l, 0);
    for (size_t r = 0; r < l; r++) {
        row_id[r] = static_cast<int>(r);
        for (const svm_node *p = rows[r]; p->index != -1; ++p) {
            size_t f = slot(p->index);
            long long k = next[f]++;
            posting_row[static_cast<size_t>(k)] = static_cast<int>(r);
            posting_value[static_cast<size_t>(k)] = p->value;
            posting_work[r] += df[f];
        }
    }
}

namespace {

// add(slot, value) for each node of `row` (ascending indices) whose
// feature is among the distinct ones (ascending), in the row's order:
// each feature is looked for from where the last one was found.
template <class Add>
void each_posting_feature(const std::vector<int> &feature, const svm_node *row, Add add) {
    auto from = feature.begin();
    for (const svm_node *p = row; p->index != -1; ++p) {
        from = std::lower_bound(from, feature.end(), p->index);
        if (from == feature.end()) return;
        if (*from == p->index) add(static_cast<size_t>(from - feature.begin()), p->value);
    }
}

}  // namespace

// The postings' terms are scattered reads and writes, about twice what a
// node of a row costs in the streaming loops; the array of all rows is
// cleared first.
long long RowStore::postings_work(long long terms, long long wanted) const {
    return 2 * terms + wanted + posting_length() / 8;
}

long long RowStore::posting_column_work(int i, long long wanted) const {
    return postings_work(posting_work[static_cast<size_t>(i)], wanted);
}

bool RowStore::postings_cheaper(long long terms, long long wanted) const {
    return postings_work(terms, wanted) < wanted * std::max<long long>(mean_length, 1);
}

bool RowStore::postings_pay(int i, long long wanted) const {
    return !posting_start.empty() && postings_cheaper(posting_work[static_cast<size_t>(i)], wanted);
}

bool RowStore::query_posting_dots(const svm_node *query, double *by_row) const {
    if (posting_start.empty()) return false;
    // The terms first, to weigh them against reading every row's nodes.
    long long terms = 0;
    each_posting_feature(posting_feature, query,
                         [&](size_t f, double) { terms += posting_start[f + 1] - posting_start[f]; });
    const long long l = posting_length();
    if (!postings_cheaper(terms, l)) return false;
    std::fill(by_row, by_row + l, 0.0);
    const int *row = posting_row.data();
    const double *value = posting_value.data();
    each_posting_feature(posting_feature, query, [&](size_t f, double q) {
        for (long long k = posting_start[f], end = posting_start[f + 1]; k < end; k++) by_row[row[k]] += q * value[k];
    });
    return true;
}

void RowStore::posting_dots(int i, double *by_row, int lo, int hi) const {
    std::fill(by_row + lo, by_row + hi, 0.0);
    const int *row = posting_row.data();
    const double *value = posting_value.data();
    const bool whole = lo == 0 && hi == posting_length();
    each_posting_feature(posting_feature, rows[static_cast<size_t>(i)], [&](size_t f, double q) {
        long long k = posting_start[f], end = posting_start[f + 1];
        if (!whole) k = std::lower_bound(row + k, row + end, lo) - row;
        for (; k < end && row[k] < hi; k++) by_row[row[k]] += q * value[k];
    });
}

// Chunks of whole blocks of rows, the same for every thread count: their
// results are combined in chunk order, so that the store is the one a
// single pass over the rows makes.
void RowStore::split_into_chunks() {
    size_t l = rows.size();
    size_t blocks = (l + W - 1) / W;
    size_t n = std::clamp<size_t>(blocks / 8, 1, 64);
    chunk_first.resize(n + 1);
    for (size_t c = 0; c <= n; c++) chunk_first[c] = std::min(l, blocks * c / n * W);
}

// body(c) for every chunk c, in parallel when `work` (visited nodes) pays.
void RowStore::for_chunks(long long work, const std::function<void(size_t)> &body) const {
    int n = static_cast<int>(chunk_first.size()) - 1;
    parallel_ranges(0, n, work, [&](int lo, int hi) {
        for (int c = lo; c < hi; c++) body(static_cast<size_t>(c));
    });
}

// Codes every node's value in node order; false when the rows hold more
// than `limit` values. Rows with few distinct values (pixels) are coded a
// chunk at a time, each chunk with a palette of its own; merged in chunk
// order, the chunks' palettes give every value the code of its first
// appearance among all rows, as one pass does.
bool RowStore::make_palette(long long nodes, size_t limit, UninitializedVector<uint32_t> *node_codes) {
    node_codes->resize(static_cast<size_t>(nodes));
    size_t n = chunk_first.size() - 1;
    if (n > 1 && limit >= FEW_VALUES) {
        std::vector<std::vector<double>> chunk_values(n);
        std::atomic<bool> many{false};
        for_chunks(nodes, [&](size_t c) {
            Palette local(FEW_VALUES);
            if (code_rows(rows, chunk_first[c], chunk_first[c + 1], local, node_codes->data() + chunk_first_node[c],
                          &many))
                chunk_values[c].swap(local.values);
            else
                many.store(true, std::memory_order_relaxed);
        });
        if (!many.load()) {
            // Each chunk holds at most FEW_VALUES values; all of them
            // together may still be more than the limit.
            Palette distinct(limit);
            std::vector<std::vector<uint32_t>> global(n);
            bool fits = true;
            for (size_t c = 0; c < n; c++)
                for (double v : chunk_values[c]) {
                    long code = distinct.code(v);
                    fits = fits && code >= 0;
                    global[c].push_back(code >= 0 ? static_cast<uint32_t>(code) : 0);
                }
            if (!fits) {
                node_codes->clear();
                return false;
            }
            // The first chunk's codes are the merged ones already.
            for_chunks(nodes, [&](size_t c) {
                if (c == 0) return;
                uint32_t *code = node_codes->data() + chunk_first_node[c];
                uint32_t *end = node_codes->data() + chunk_first_node[c + 1];
                for (; code < end; ++code) *code = global[c][*code];
            });
            palette.swap(distinct.values);
            return true;
        }
    }
    Palette distinct(limit);
    if (!code_rows(rows, 0, rows.size(), distinct, node_codes->data(), nullptr)) {
        node_codes->clear();
        return false;
    }
    palette.swap(distinct.values);
    return true;
}

// The blocked layout streams, for every row, each feature the query holds;
// the sparse ones each node of the row, with a look-up in the dense query:
// blocked pays when a quarter of the cells hold nodes (a third of them for
// double cells, which are eight times the size of codes). Distances have
// the merge for the other way, which costs far more a node: sparser rows
// take the expanded layout there (see row_store.h).
void RowStore::choose_layout(long long nodes, long room, const SharedRowsView *shared, bool codes_only,
                             Products products) {
    long long l = static_cast<long long>(rows.size());
    long long cells = (l + W - 1) / W * W * features;
    bool dense_enough = 4 * nodes >= cells;
    bool short_index = features <= 65536;
    // Only the blocked layouts serve a store of the codes alone or of
    // distances.
    bool blocked_only = codes_only || products == Products::distances;
    // When the blocked doubles fit they come before the sparse layouts, so
    // a palette is of use only for the blocked codes: it need not count
    // beyond 256 values.
    bool doubles_fit = 3 * nodes >= cells && 8 * cells <= room;
    // Blocked doubles this small stay in the processor's cache, where codes
    // save no traffic: counting the values would cost more than it saves
    // (a multi-class problem builds a store for every class pair).
    const long long small_doubles_bytes = 64 << 10;
    bool small_doubles = doubles_fit && 8 * cells <= small_doubles_bytes;
    // Shared codes stand for values of these rows among others, so the
    // rows' own palette holds at most as many: where the shared palette
    // fits, so would theirs, and the layout is the one coding them would
    // give.
    const RowStore *coded_rows = shared != nullptr ? shared->rows->codes() : nullptr;
    if (coded_rows != nullptr && !small_doubles && dense_enough &&
        cells + static_cast<long long>(coded_rows->palette.size() * sizeof(double)) <= room) {
        palette = coded_rows->palette;
        layout_ = Layout::blocked_codes;
        copy_blocked({}, shared);
        return;
    }
    if (codes_only && (small_doubles || !dense_enough || cells > room)) return;
    UninitializedVector<uint32_t> node_codes;
    bool coded = !small_doubles && ((short_index && !blocked_only) || (dense_enough && cells <= room)) &&
                 make_palette(nodes, short_index && !doubles_fit && !blocked_only ? 65536 : 256, &node_codes);
    long long palette_bytes = static_cast<long long>(palette.size() * sizeof(double));
    // The blocked codes need one for +0, the value of an absent feature.
    bool has_zero = coded && std::any_of(palette.begin(), palette.end(), [](double v) {
        return v == 0 && !std::signbit(v);
    });
    size_t blocked_palette = palette.size() + (has_zero ? 0 : 1);
    if (coded && blocked_palette <= 256 && dense_enough &&
        cells + static_cast<long long>(blocked_palette * sizeof(double)) <= room) {
        if (!has_zero) palette.push_back(0.0);
        layout_ = Layout::blocked_codes;
        copy_blocked(node_codes, nullptr);
        return;
    }
    if (codes_only) {
        palette.clear();
        return;
    }
    if (doubles_fit) {
        layout_ = Layout::blocked_values;
        palette.clear();
        copy_blocked(node_codes, nullptr);
        return;
    }
    if (blocked_only) {
        palette.clear();
        if (products == Products::distances && features <= EXPANDED_FEATURES &&
            32 * nodes >= l * features && static_cast<long>(features * sizeof(double)) <= room)
            layout_ = Layout::expanded;
        return;
    }
    long dense_bytes = static_cast<long>(features) * static_cast<long>(sizeof(double));
    if (dense_bytes > room) {
        palette.clear();
        return;
    }
    long copy_room = room - dense_bytes;
    if (short_index && coded && 4 * nodes + palette_bytes <= copy_room) {
        layout_ = Layout::palette;
    } else if (short_index && 10 * nodes <= copy_room) {
        layout_ = Layout::compact;
        palette.clear();
    } else {
        layout_ = Layout::rows;
        palette.clear();
        return;
    }
    copy_sparse(node_codes);
}

void RowStore::copy_blocked(const UninitializedVector<uint32_t> &node_codes, const SharedRowsView *shared) {
    const size_t f = static_cast<size_t>(features);
    const size_t cells = (rows.size() + W - 1) / W * W * f;
    uint8_t zero = 0;
    if (layout_ == Layout::blocked_codes) {
        while (palette[zero] != 0 || std::signbit(palette[zero])) ++zero;
        codes.resize(cells);
    } else {
        values.resize(cells);
    }
    // Chunks are whole blocks: each clears and writes cells of its own
    // (the last one the padding of its last block too).
    auto clear_blocks = [&](size_t ch) {
        size_t begin = chunk_first[ch] * f;
        size_t end = ch + 2 == chunk_first.size() ? cells : chunk_first[ch + 1] * f;
        if (layout_ == Layout::blocked_codes)
            std::fill(codes.begin() + static_cast<std::ptrdiff_t>(begin), codes.begin() + static_cast<std::ptrdiff_t>(end), zero);
        else
            std::fill(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
    };
    if (shared != nullptr) {
        const RowStore &from = *shared->rows->codes();
        for_chunks(chunk_first_node.back(), [&](size_t ch) {
            clear_blocks(ch);
            for (size_t r = chunk_first[ch]; r < chunk_first[ch + 1]; r++) {
                int s = shared->row[r];
                for (const svm_node *p = rows[r]; p->index != -1; ++p)
                    codes[cell(static_cast<int>(r), p->index, features)] =
                        from.codes[cell(s, p->index, from.features)];
            }
        });
        return;
    }
    for_chunks(chunk_first_node.back(), [&](size_t ch) {
        clear_blocks(ch);
        size_t k = static_cast<size_t>(chunk_first_node[ch]);
        for (size_t r = chunk_first[ch]; r < chunk_first[ch + 1]; r++)
            for (const svm_node *p = rows[r]; p->index != -1; ++p, ++k) {
                size_t c = cell(static_cast<int>(r), p->index, features);
                if (layout_ == Layout::blocked_codes)
                    codes[c] = static_cast<uint8_t>(node_codes[k]);
                else
                    values[c] = p->value;
            }
    });
}

void RowStore::copy_sparse(const UninitializedVector<uint32_t> &node_codes) {
    size_t k = 0;
    long long start = 0;
    for (const svm_node *r : rows) {
        int n = 0;
        for (const svm_node *p = r; p->index != -1; ++p, ++k, ++n) {
            if (layout_ == Layout::palette) {
                words.push_back(static_cast<uint32_t>(p->index) | node_codes[k] << 16);
            } else {
                index.push_back(static_cast<uint16_t>(p->index));
                value.push_back(p->value);
            }
        }
        offset.push_back(start);
        length.push_back(n);
        start += n;
    }
}

int RowStore::dense_length() const {
    switch (layout_) {
        case Layout::rows:
        case Layout::compact:
        case Layout::palette: return features;
        default: return 0;
    }
}

long RowStore::bytes() const {
    size_t b = codes.size() + values.size() * sizeof(double) + words.size() * sizeof(uint32_t) +
               index.size() * sizeof(uint16_t) + value.size() * sizeof(double) +
               palette.size() * sizeof(double) +
               static_cast<size_t>(dense_length()) * sizeof(double);
    if (!posting_start.empty())
        b += posting_row.size() * sizeof(int) + posting_value.size() * sizeof(double) +
             posting_feature.size() * sizeof(int) + (posting_start.size() - 1) * sizeof(long long) +
             row_id.size() * sizeof(int) +
             posting_work.size() * sizeof(long long) + rows.size() * sizeof(double);
    return static_cast<long>(b);
}

namespace {

// fill(first, count, to) writes the sums of `count` whole blocks from block
// `first`; positions [start, start + n) of them go to out: whole blocks
// straight, the partial ones at either end through a block's worth.
template <class Fill>
void over_blocks(int start, int n, double *out, Fill fill) {
    for (int t = start, end = start + n; t < end;) {
        long b = t / W;
        int lane = t % W;
        if (lane == 0 && end - t >= W) {
            long whole = (end - t) / W;
            fill(b, whole, out + (t - start));
            t += static_cast<int>(whole) * W;
        } else {
            double sums[W];
            fill(b, 1, sums);
            int m = std::min(W - lane, end - t);
            std::copy(sums + lane, sums + lane + m, out + (t - start));
            t += m;
        }
    }
}

}  // namespace

void RowStore::dots(int i, const double *dense, int start, int n, double *out) const {
    query_dots(rows[static_cast<size_t>(i)], dense, start, n, out);
}

void RowStore::query_dots(const svm_node *query, const double *dense, int start, int n,
                          double *out) const {
    switch (layout_) {
        case Layout::rows: dense_dots(dense, rows.data() + start, n, out); return;
        case Layout::compact:
            compact_dots(dense, index.data(), value.data(), offset.data() + start,
                         length.data() + start, n, out);
            return;
        case Layout::palette:
            palette_dots(dense, words.data(), palette.data(), offset.data() + start,
                         length.data() + start, n, out);
            return;
        case Layout::blocked_codes:
            over_blocks(start, n, out, [&](long first, long count, double *to) {
                blocked_dots(codes.data(), palette.data(), features, query, first, count, to);
            });
            return;
        case Layout::blocked_values:
            over_blocks(start, n, out, [&](long first, long count, double *to) {
                blocked_dots(values.data(), features, query, first, count, to);
            });
            return;
        case Layout::expanded:
        case Layout::none: break;
    }
    for (int k = 0; k < n; k++) out[k] = sparse_dot(query, rows[static_cast<size_t>(start + k)]);
}

void RowStore::query_squared_distances(const svm_node *query, const double *dense, int start,
                                       int n, double *out) const {
    if (layout_ == Layout::expanded) {
        expanded_distances(&query, &dense, 1, start, n, &out);
        return;
    }
    if (layout_ == Layout::blocked_codes)
        over_blocks(start, n, out, [&](long first, long count, double *to) {
            blocked_squared_distances(codes.data(), palette.data(), features, dense, first, count, to);
        });
    else if (layout_ == Layout::blocked_values)
        over_blocks(start, n, out, [&](long first, long count, double *to) {
            blocked_squared_distances(values.data(), features, dense, first, count, to);
        });
    else {
        for (int k = 0; k < n; k++)
            out[k] = sparse_squared_distance(query, rows[static_cast<size_t>(start + k)]);
        return;
    }
    add_features_beyond(query, n, out);
}

void RowStore::expanded_distances(const svm_node *const *queries, const double *const *dense, int count,
                                  int start, int n, double *const *out) const {
    const size_t f = static_cast<size_t>(features);
    double *block;
    try {
        block = thread_row_scratch(f * W);
    } catch (const std::bad_alloc &) {
        for (int q = 0; q < count; q++)
            for (int k = 0; k < n; k++)
                out[q][k] = sparse_squared_distance(queries[q], rows[static_cast<size_t>(start + k)]);
        return;
    }
    std::fill(block, block + f * W, 0.0);
    for (int first = 0; first < n; first += W) {
        int m = std::min(W, n - first);
        // Lane j of the block is row start + first + j; its cells hold
        // zeros again after.
        auto scatter = [&](bool clear) {
            for (int j = 0; j < m; j++)
                for (const svm_node *p = rows[static_cast<size_t>(start + first + j)]; p->index != -1; ++p)
                    block[static_cast<size_t>(p->index) * W + static_cast<size_t>(j)] = clear ? 0.0 : p->value;
        };
        scatter(false);
        for (int q = 0; q < count; q++) {
            double sums[W];
            blocked_squared_distances(block, features, dense[q], 0, 1, sums);
            std::copy(sums, sums + m, out[q] + first);
        }
        scatter(true);
    }
    for (int q = 0; q < count; q++) add_features_beyond(queries[q], n, out[q]);
}

void RowStore::add_features_beyond(const svm_node *query, int n, double *out) const {
    // The query's features beyond every row's come last in the merge too.
    const svm_node *rest = query;
    while (rest->index != -1 && rest->index < features) ++rest;
    if (rest->index == -1) return;
    for (int k = 0; k < n; k++)
        for (const svm_node *p = rest; p->index != -1; ++p) out[k] += p->value * p->value;
}

void RowStore::query_squared_distances(const svm_node *const *queries, const double *const *dense,
                                       int count, double *const *out) const {
    int l = static_cast<int>(rows.size());
    if (layout_ == Layout::expanded) {
        expanded_distances(queries, dense, count, 0, l, out);
        return;
    }
    if (layout_ != Layout::blocked_codes && layout_ != Layout::blocked_values) {
        for (int q = 0; q < count; q++) query_squared_distances(queries[q], dense[q], 0, l, out[q]);
        return;
    }
    // Every query's sums over `blocks` blocks from `first`, into to[q].
    auto sums = [&](long first, long blocks, double *const *to) {
        if (layout_ == Layout::blocked_codes) {
            blocked_squared_distances(codes.data(), palette.data(), features, dense, count, first, blocks, to);
            return;
        }
        long block_bytes = static_cast<long>(features) * W * static_cast<long>(sizeof(double));
        long stretch = std::max(1L, DISTANCE_PASS_BYTES / block_bytes);
        for (long b = first; b < first + blocks; b += stretch) {
            long n = std::min(stretch, first + blocks - b);
            for (int q = 0; q < count; q++)
                blocked_squared_distances(values.data(), features, dense[q], b, n, to[q] + (b - first) * W);
        }
    };
    long whole = l / W;
    if (whole > 0) sums(0, whole, out);
    if (int rest = l % W) {
        // The last block through a block's worth for each query.
        double tail[SIMD_MAX_QUERIES][W];
        double *to[SIMD_MAX_QUERIES];
        for (int q = 0; q < count; q++) to[q] = tail[q];
        sums(whole, 1, to);
        for (int q = 0; q < count; q++) std::copy(tail[q], tail[q] + rest, out[q] + whole * W);
    }
    for (int q = 0; q < count; q++) add_features_beyond(queries[q], l, out[q]);
}

double sparse_dot(const svm_node *px, const svm_node *py) {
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

double sparse_squared_norm(const svm_node *x) {
    double sum = 0;
    for (; x->index != -1; ++x) sum += x->value * x->value;
    return sum;
}

double sparse_squared_distance(const svm_node *x, const svm_node *y) {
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

SharedRows::SharedRows(int l, const svm_node *const *x, bool norms, long codes_room) {
    long long nodes_guess = l > 0 ? static_cast<long long>(l) * (row_length(x[0]) + 1) : 0;
    if (codes_room > 0) {
        store.reset(new RowStore(RowStore::CodesOnly{}, l, x, codes_room));
        if (store->layout() != RowStore::Layout::blocked_codes) store.reset();
    }
    if (!norms) return;
    norm_.resize(static_cast<size_t>(l > 0 ? l : 0));
    long long work = store != nullptr ? static_cast<long long>(l) * (store->mean_row_length() + 1) : nodes_guess;
    parallel_ranges(0, l, work, [&](int lo, int hi) {
        for (int r = lo; r < hi; r++) norm_[static_cast<size_t>(r)] = sparse_squared_norm(x[r]);
    });
}

void RowStore::swap(int i, int j) {
    if (i == j) return;
    std::swap(rows[static_cast<size_t>(i)], rows[static_cast<size_t>(j)]);
    if (!offset.empty()) {
        std::swap(offset[static_cast<size_t>(i)], offset[static_cast<size_t>(j)]);
        std::swap(length[static_cast<size_t>(i)], length[static_cast<size_t>(j)]);
    }
    if (!row_id.empty()) {
        std::swap(row_id[static_cast<size_t>(i)], row_id[static_cast<size_t>(j)]);
        std::swap(posting_work[static_cast<size_t>(i)], posting_work[static_cast<size_t>(j)]);
    }
    if (layout_ == Layout::blocked_codes)
        for (int k = 0; k < features; k++) std::swap(codes[cell(i, k, features)], codes[cell(j, k, features)]);
    else if (layout_ == Layout::blocked_values)
        for (int k = 0; k < features; k++) std::swap(values[cell(i, k, features)], values[cell(j, k, features)]);
}

}  // namespace svmkit
