// The row store's layouts and the instruction levels: every layout, at every
// level the processor has, gives the dot products (and, for queries from
// outside, the squared distances) of a plain merge of the sparse rows bit
// for bit, before and after positions are exchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "row_store.h"
#include "simd.h"

namespace {

using svmkit::RowStore;
using svmkit::SimdLevel;
using Layout = RowStore::Layout;

// The value at `index` of a row (ascending indices), or null: a binary
// search, so that the references below share nothing with the merge.
const svm_node *end_of(const svm_node *row) {
    while (row->index != -1) ++row;
    return row;
}

const double *value_at(const svm_node *row, const svm_node *end, int index) {
    const svm_node *p = std::lower_bound(row, end, index,
                                         [](const svm_node &n, int i) { return n.index < i; });
    return p != end && p->index == index ? &p->value : nullptr;
}

// The products of equal indices, in ascending order of index, added to +0:
// the sparse merge, written out independently of the library.
double reference_dot(const svm_node *a, const svm_node *b) {
    const svm_node *a_end = end_of(a);
    double sum = 0;
    for (const svm_node *q = b; q->index != -1; ++q)
        if (const double *x = value_at(a, a_end, q->index)) sum += *x * q->value;
    return sum;
}

// The squared distance over the union of the indices, in ascending order.
double reference_squared_distance(const svm_node *a, const svm_node *b) {
    std::vector<int> indices;
    for (const svm_node *p = a; p->index != -1; ++p) indices.push_back(p->index);
    for (const svm_node *q = b; q->index != -1; ++q) indices.push_back(q->index);
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    const svm_node *a_end = end_of(a), *b_end = end_of(b);
    double sum = 0;
    for (int index : indices) {
        const double *x = value_at(a, a_end, index), *y = value_at(b, b_end, index);
        if (x != nullptr && y != nullptr) {
            double d = *x - *y;
            sum += d * d;
        } else if (x != nullptr) {
            sum += *x * *x;
        } else {
            sum += *y * *y;
        }
    }
    return sum;
}

uint64_t bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

struct StoreCase {
    std::string name;
    Layout layout;
    // The layout of a store for distances (RowStore::Products::distances).
    Layout for_distances;
    int rows;
    int features;       // indices 1..features (the last one replaced by big_index when set)
    double density;     // chance that a feature holds a node
    int distinct;       // values drawn from this many (0: continuous)
    int big_index;      // 0: none
    long room;
    // > 0: each run of this many rows draws its `distinct` values from a
    // range of its own, so that the rows hold more values than any run.
    int shift_rows = 0;
    // Whether the postings are kept beside the layout: sparse rows whose
    // features each lie in few of them (the mean column costs at most half
    // through them), with room for them.
    bool postings = false;
};

const StoreCase store_cases[] = {
    // 320 x 31 cells: the doubles would take more than 64 KB
    {"blocked_codes", Layout::blocked_codes, Layout::blocked_codes, 300, 30, 0.6, 40, 0, 1 << 20},
    // 96 x 31 cells: as doubles within 64 KB, the codes are not counted
    {"blocked_values_small_codes", Layout::blocked_values, Layout::blocked_values, 75, 30, 0.6, 40, 0, 1 << 20},
    {"blocked_values", Layout::blocked_values, Layout::blocked_values, 75, 30, 0.9, 0, 0, 1 << 20},
    // more values than the blocked codes hold, few enough for palette words
    {"blocked_values_many_codes", Layout::blocked_values, Layout::blocked_values, 75, 30, 0.9, 1000, 0, 1 << 20},
    {"palette_words", Layout::palette, Layout::expanded, 75, 300, 0.05, 40, 0, 1 << 20, 0, true},
    {"compact", Layout::compact, Layout::none, 900, 20000, 0.005, 0, 0, 1 << 22, 0, true},
    // About 8,500 nodes: palette words, their palette and the dense query
    // take about 118 KB, the postings (12 bytes a node, 8 a feature, 20 a
    // row) 136 KB more.
    {"palette_no_room_for_postings", Layout::palette, Layout::none, 900, 2000, 0.005, 0, 0, 150000},
    {"compact_no_room_for_words", Layout::rows, Layout::expanded, 75, 300, 0.05, 40, 0, 3000},
    // A third of the rows hold each feature: the postings would not pay.
    {"rows_wide_index", Layout::rows, Layout::none, 75, 30, 0.3, 0, 100000, 1 << 20},
    {"rows_wide_index_postings", Layout::rows, Layout::none, 300, 300, 0.02, 0, 100000, 1 << 22, 0, true},
    {"none_huge_index", Layout::none, Layout::none, 75, 30, 0.3, 0, (1 << 22) + 1, 1 << 20},
    {"none_no_room", Layout::none, Layout::none, 75, 30, 0.3, 0, 100000, 1000},
    // Long enough to be built in chunks (in parallel where threads pay):
    // few values, coded a chunk at a time; too many values for a chunk's
    // own palette; and few values a chunk but more than a chunk holds in
    // all, whose merged codes go to palette words.
    {"blocked_codes_chunks", Layout::blocked_codes, Layout::blocked_codes, 4000, 60, 0.6, 40, 0, 1 << 24},
    {"blocked_values_many_codes_chunks", Layout::blocked_values, Layout::blocked_values, 4000, 30, 0.9, 1000, 0, 1 << 24},
    {"palette_words_merged_chunks", Layout::palette, Layout::expanded, 4000, 30, 0.9, 100, 0, 600000, 320},
    // For distances, rows of at most 4,096 features holding a 32nd of them
    // or more take the expanded layout: 4,010 rows of about 19 of 100
    // features (too many values for palette words; compact copies and
    // postings for dot products), 600 rows of about 38 of 1,000 (palette
    // words and postings); not 600 rows of about 24 of 1,000, nor 100
    // rows of half of 5,000 features, whose blocked doubles (5.1 MB) do
    // not fit.
    {"distances_expanded", Layout::compact, Layout::expanded, 4010, 100, 0.2, 0, 0, 1 << 24, 0, true},
    {"distances_expanded_from_a_32nd", Layout::palette, Layout::expanded, 600, 1000, 0.04, 0, 0, 1 << 22, 0, true},
    {"distances_none_below_a_32nd", Layout::palette, Layout::none, 600, 1000, 0.025, 0, 0, 1 << 22, 0, true},
    {"distances_none_beyond_expanded_features", Layout::compact, Layout::none, 100, 5000, 0.5, 0, 0, 1 << 22},
};

class RowStoreLayouts
    : public testing::TestWithParam<std::tuple<StoreCase, SimdLevel>> {
protected:
    void SetUp() override { saved = svmkit::simd_level(); }
    void TearDown() override { svmkit::set_simd_level(saved); }
    SimdLevel saved = SimdLevel::generic;
};

TEST_P(RowStoreLayouts, DotsMatchTheMerge) {
    const StoreCase &c = std::get<0>(GetParam());
    SimdLevel level = std::get<1>(GetParam());
    if (!svmkit::set_simd_level(level)) GTEST_SKIP() << "no " << svmkit::simd_level_name(level);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<svm_node>> nodes(static_cast<size_t>(c.rows));
    for (int r = 0; r < c.rows; r++) {
        for (int k = 1; k <= c.features; k++) {
            if (r % 17 == 3 || u(rng) >= c.density) continue;  // some empty rows
            double v = c.distinct > 0 ? std::floor(u(rng) * c.distinct) / 8 - 2 : u(rng) * 4 - 2;
            if (c.shift_rows > 0) v += r / c.shift_rows * c.distinct / 8.0;
            if (v == 0 && r % 2 == 0) v = -0.0;  // signed zeros as nodes
            int index = k == c.features && c.big_index != 0 ? c.big_index : k;
            nodes[static_cast<size_t>(r)].push_back({index, v});
        }
        nodes[static_cast<size_t>(r)].push_back({-1, 0});
    }
    std::vector<svm_node *> x;
    for (auto &n : nodes) x.push_back(n.data());
    RowStore store(c.rows, x.data(), true, c.room);
    ASSERT_EQ(store.layout(), c.layout);
    ASSERT_EQ(store.has_postings(), c.postings);
    // A store for the distances of queries from outside: a blocked layout
    // or none, no postings; its distances are checked below.
    RowStore for_distances(c.rows, x.data(), true, c.room, nullptr, RowStore::Products::distances);
    ASSERT_EQ(for_distances.layout(), c.for_distances);
    EXPECT_FALSE(for_distances.has_postings());
    for (const RowStore *s : {&store, &for_distances}) {
        if (s->has_dots()) {
            EXPECT_LE(s->bytes(), c.room);
        }
    }

    std::vector<int> instance(static_cast<size_t>(c.rows));
    for (int r = 0; r < c.rows; r++) instance[static_cast<size_t>(r)] = r;
    std::vector<double> dense(static_cast<size_t>(store.dense_length()), 0.0);
    auto check_all = [&] {
        if (!store.has_dots()) return;
        for (int i = 0; i < c.rows; i += std::max(7, c.rows / 16)) {
            const svm_node *query = store.row(i);
            ASSERT_EQ(query, x[static_cast<size_t>(instance[static_cast<size_t>(i)])]);
            for (const svm_node *p = query; p->index != -1 && !dense.empty(); ++p) dense[static_cast<size_t>(p->index)] = p->value;
            // Ranges that start and end inside blocks and span several.
            for (auto [start, n] : {std::pair<int, int>{0, c.rows}, {5, 40}, {31, 2}, {33, 42}}) {
                if (start + n > c.rows) continue;
                std::vector<double> out(static_cast<size_t>(n));
                store.dots(i, dense.data(), start, n, out.data());
                for (int k = 0; k < n; k++) {
                    double want = reference_dot(query, store.row(start + k));
                    ASSERT_EQ(bits(out[static_cast<size_t>(k)]), bits(want))
                        << "rows " << i << " and " << start + k;
                }
            }
            for (const svm_node *p = query; p->index != -1 && !dense.empty(); ++p) dense[static_cast<size_t>(p->index)] = 0;
            if (!store.has_postings()) continue;
            // Through the postings, by row number: the whole range and
            // ranges that part it, each written alone (the rest untouched).
            const int l = store.posting_length();
            ASSERT_EQ(l, c.rows);
            std::vector<double> merge(static_cast<size_t>(l));
            for (int t = 0; t < l; t++) merge[static_cast<size_t>(t)] = reference_dot(query, store.row(t));
            for (auto [lo, hi] : {std::pair<int, int>{0, l}, {0, l / 3}, {l / 3, l}, {5, 6}}) {
                std::vector<double> by_row(static_cast<size_t>(l), 42.0);
                store.posting_dots(i, by_row.data(), lo, hi);
                for (int t = 0; t < l; t++) {
                    int r = store.row_number(t);
                    ASSERT_EQ(store.row(t), x[static_cast<size_t>(instance[static_cast<size_t>(t)])]);
                    double want = r >= lo && r < hi ? merge[static_cast<size_t>(t)] : 42.0;
                    ASSERT_EQ(bits(by_row[static_cast<size_t>(r)]), bits(want))
                        << "rows " << i << " and " << t << " through the postings, rows " << lo << " to " << hi;
                }
            }
        }
    };
    // Queries from outside (prediction), some with features no row has.
    int through_postings = 0;
    auto check_outside = [&](const RowStore &s) {
        std::vector<double> qdense(static_cast<size_t>(s.query_length()), 0.0);
        for (int q = 0; q < 6; q++) {
            std::vector<svm_node> query;
            for (int k = 1; k <= c.features + 3; k++)
                if (u(rng) < std::max(c.density, 0.05))
                    query.push_back({k <= c.features ? k : c.big_index + k + 10, u(rng) - 0.5});
            if (q == 0) query.clear();
            query.push_back({-1, 0});
            for (const svm_node *p = query.data(); p->index != -1; ++p)
                if (p->index < s.query_length()) qdense[static_cast<size_t>(p->index)] = p->value;
            if (s.has_postings()) {
                // Through the postings where they pay (nothing written
                // where not), by row number, features no row holds adding
                // nothing.
                std::vector<double> by_row(static_cast<size_t>(c.rows), 42.0);
                bool took = s.query_posting_dots(query.data(), by_row.data());
                through_postings += took ? 1 : 0;
                for (int t = 0; t < c.rows; t++) {
                    double want = took ? reference_dot(query.data(), s.row(t)) : 42.0;
                    ASSERT_EQ(bits(by_row[static_cast<size_t>(s.row_number(t))]), bits(want))
                        << "query " << q << " row " << t << " through the postings";
                }
            }
            for (auto [start, n] : {std::pair<int, int>{0, c.rows}, {33, 42}}) {
                std::vector<double> dots(static_cast<size_t>(n)), distances(static_cast<size_t>(n));
                s.query_dots(query.data(), qdense.data(), start, n, dots.data());
                s.query_squared_distances(query.data(), qdense.data(), start, n, distances.data());
                for (int k = 0; k < n; k++) {
                    const svm_node *row = s.row(start + k);
                    ASSERT_EQ(bits(dots[static_cast<size_t>(k)]), bits(reference_dot(query.data(), row)))
                        << "query " << q << " row " << start + k;
                    ASSERT_EQ(bits(distances[static_cast<size_t>(k)]),
                              bits(reference_squared_distance(query.data(), row)))
                        << "query " << q << " row " << start + k;
                }
            }
            for (const svm_node *p = query.data(); p->index != -1; ++p)
                if (p->index < s.query_length()) qdense[static_cast<size_t>(p->index)] = 0;
        }
    };
    // Several queries at once (a prediction block): each query's distances
    // are its own merges, whatever the number of queries.
    auto check_queries = [&](const RowStore &s) {
        const int most = svmkit::SIMD_MAX_QUERIES;
        std::vector<std::vector<svm_node>> queries(most);
        std::vector<std::vector<double>> qdense(most, std::vector<double>(static_cast<size_t>(s.query_length()) + 1, 0.0));
        for (int q = 0; q < most; q++) {
            for (int k = 1; k <= c.features + 3; k++)
                if (u(rng) < std::max(c.density, 0.05))
                    queries[q].push_back({k <= c.features ? k : c.big_index + k + 10, std::floor(u(rng) * 8) / 4 - 1});
            if (q == 2) queries[q].clear();
            queries[q].push_back({-1, 0});
            for (const svm_node *p = queries[q].data(); p->index != -1; ++p)
                if (p->index < s.query_length()) qdense[q][static_cast<size_t>(p->index)] = p->value;
        }
        for (int count : {1, 3, most}) {
            std::vector<const svm_node *> query;
            std::vector<const double *> dense_of;
            std::vector<std::vector<double>> out(count, std::vector<double>(static_cast<size_t>(c.rows), 42.0));
            std::vector<double *> to;
            for (int q = 0; q < count; q++) {
                query.push_back(queries[q].data());
                dense_of.push_back(qdense[q].data());
                to.push_back(out[q].data());
            }
            s.query_squared_distances(query.data(), dense_of.data(), count, to.data());
            for (int q = 0; q < count; q++)
                for (int k = 0; k < c.rows; k++)
                    ASSERT_EQ(bits(out[q][static_cast<size_t>(k)]), bits(reference_squared_distance(query[q], s.row(k))))
                        << count << " queries: query " << q << " row " << k;
        }
    };
    check_all();
    check_outside(store);
    check_queries(store);
    check_outside(for_distances);
    check_queries(for_distances);
    for (auto [i, j] : {std::pair<int, int>{0, c.rows - 1}, {3, 40}, {33, 34}, {7, 7}}) {
        store.swap(i, j);
        std::swap(instance[static_cast<size_t>(i)], instance[static_cast<size_t>(j)]);
    }
    check_all();
    check_outside(store);
    check_queries(store);
    // Most outside queries share few features with the rows: the postings
    // serve them.
    if (c.postings) {
        EXPECT_GT(through_postings, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RowStoreLayouts,
    testing::Combine(testing::ValuesIn(store_cases),
                     testing::Values(SimdLevel::generic, SimdLevel::sse2, SimdLevel::avx2,
                                     SimdLevel::avx512)),
    [](const auto &info) {
        return std::get<0>(info.param).name + "_" + svmkit::simd_level_name(std::get<1>(info.param));
    });

// Without dense products requested (the precomputed kernel) the store only
// keeps the rows in position order.
TEST(RowStore, WithoutDenseProductsKeepsRowsOnly) {
    svm_node a[] = {{1, 1.0}, {-1, 0}}, b[] = {{2, 2.0}, {-1, 0}};
    svm_node *x[] = {a, b};
    RowStore store(2, x, false, 1 << 20);
    EXPECT_EQ(store.layout(), Layout::none);
    EXPECT_EQ(store.bytes(), 0);
    store.swap(0, 1);
    EXPECT_EQ(store.row(0), b);
    EXPECT_EQ(store.row(1), a);
}

// Indices that do not ascend, and values that are not finite, rule out the
// dense products (the merge treats them differently).
TEST(RowStore, IrregularRowsGetNoDenseProducts) {
    svm_node unsorted[] = {{3, 1.0}, {2, 1.0}, {-1, 0}};
    svm_node repeated[] = {{2, 1.0}, {2, 1.0}, {-1, 0}};
    svm_node infinite[] = {{1, INFINITY}, {-1, 0}};
    svm_node nan[] = {{1, NAN}, {-1, 0}};
    for (svm_node *row : {unsorted, repeated, infinite, nan}) {
        svm_node *x[] = {row};
        EXPECT_EQ(RowStore(1, x, true, 1 << 20).layout(), Layout::none);
    }
    // Every node still counts for the rows' mean length, past the one that
    // rules the products out: (2 + 3 + 4) / 3 nodes.
    svm_node first[] = {{1, 1.0}, {2, 1.0}, {-1, 0}};
    svm_node second[] = {{4, 1.0}, {1, NAN}, {7, 1.0}, {-1, 0}};
    svm_node third[] = {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {-1, 0}};
    svm_node *x[] = {first, second, third};
    RowStore store(3, x, true, 1 << 20);
    EXPECT_EQ(store.layout(), Layout::none);
    EXPECT_EQ(store.mean_row_length(), 3);
}

// Rows coded once for stores over subsets of them (the class pairs of a
// multi-class training). Every row draws its values from `distinct` levels
// starting at level offset(r); absent features, -0 among the nodes.
struct CodedRows {
    std::vector<std::vector<svm_node>> nodes;
    std::vector<svm_node *> x;
    CodedRows(int rows, int features, int distinct, int (*offset)(int)) : nodes(static_cast<size_t>(rows)) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(0, 1);
        for (int r = 0; r < rows; r++) {
            auto &row = nodes[static_cast<size_t>(r)];
            for (int k = 1; k <= features; k++) {
                if (u(rng) < 0.3) continue;
                double v = (offset(r) + std::floor(u(rng) * distinct)) / 8 - 2;
                if (v == 0 && r % 3 == 0) v = -0.0;
                row.push_back({k, v});
            }
            row.push_back({-1, 0});
        }
        for (auto &n : nodes) x.push_back(n.data());
    }
};

int no_offset(int) { return 0; }
// Rows of "class" r % 4 take levels of their own: 4 x 100 levels in all,
// 200 in the rows of two classes.
int class_offset(int r) { return (r % 4) * 100; }

// The rows of classes a and b (r % 4), a's first, each in row order, as a
// pair's instances come; shared[k] is the row the subset's row k is.
void pair_rows(const CodedRows &all, int a, int b, std::vector<svm_node *> &x, std::vector<int> &shared) {
    for (int c : {a, b})
        for (int r = 0; r < static_cast<int>(all.x.size()); r++)
            if (r % 4 == c) {
                x.push_back(all.x[static_cast<size_t>(r)]);
                shared.push_back(r);
            }
}

// Every product of a store against the merge, bit for bit, and again after
// positions are exchanged.
void expect_merge_products(RowStore &store, int n) {
    std::vector<double> out(static_cast<size_t>(n)), dense(static_cast<size_t>(store.query_length()) + 1, 0.0);
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < n; i += 13) {
            const svm_node *query = store.row(i);
            store.dots(i, dense.data(), 0, n, out.data());
            for (int k = 0; k < n; k++)
                ASSERT_EQ(bits(out[static_cast<size_t>(k)]), bits(reference_dot(query, store.row(k)))) << i << " " << k;
            for (const svm_node *p = query; p->index != -1; ++p) dense[static_cast<size_t>(p->index)] = p->value;
            store.query_squared_distances(query, dense.data(), 0, n, out.data());
            for (int k = 0; k < n; k++)
                ASSERT_EQ(bits(out[static_cast<size_t>(k)]), bits(reference_squared_distance(query, store.row(k))))
                    << i << " " << k;
            for (const svm_node *p = query; p->index != -1; ++p) dense[static_cast<size_t>(p->index)] = 0;
        }
        store.swap(0, n - 1);
        store.swap(5, 40);
    }
}

// A pair's store takes the shared codes (the whole set's palette, in which
// its values come in another order than in its own rows) and gives the
// merge's products; its layout is the one it would take coding its rows.
TEST(SharedRows, PairStoresTakeTheCodesAndGiveTheMergeProducts) {
    CodedRows all(800, 40, 24, no_offset);
    svmkit::SharedRows shared(800, all.x.data(), true, 1 << 24);
    ASSERT_NE(shared.codes(), nullptr);
    for (int r = 0; r < 800; r++)
        ASSERT_EQ(bits(shared.norm(r)), bits(reference_dot(all.x[static_cast<size_t>(r)], all.x[static_cast<size_t>(r)])));
    std::vector<svm_node *> x;
    std::vector<int> rows;
    pair_rows(all, 3, 1, x, rows);
    int n = static_cast<int>(x.size());
    svmkit::SharedRowsView view{&shared, rows.data()};
    RowStore own(n, x.data(), true, 1 << 24);
    RowStore taking(n, x.data(), true, 1 << 24, &view);
    ASSERT_EQ(own.layout(), Layout::blocked_codes);
    ASSERT_EQ(taking.layout(), Layout::blocked_codes);
    EXPECT_EQ(taking.code_palette(), shared.codes()->code_palette());
    EXPECT_NE(own.code_palette(), taking.code_palette());
    // A byte a cell (blocks of whole rows, 40 features and index 0), and the palette.
    const int w = svmkit::SIMD_BLOCK_ROWS;
    EXPECT_EQ(taking.bytes(), static_cast<long>((n + w - 1) / w * w * 41 + taking.code_palette().size() * 8));
    expect_merge_products(taking, n);
}

// Where the whole set holds more values than the codes (400 levels) but a
// pair fewer (200), the pairs code their own rows; where a pair's copy is
// small enough to stay doubles, it does so with the shared codes too.
TEST(SharedRows, PairsKeepTheirOwnLayoutWhereTheSharedCodesDoNotServe) {
    CodedRows many(800, 40, 100, class_offset);
    svmkit::SharedRows shared(800, many.x.data(), false, 1 << 24);
    EXPECT_EQ(shared.codes(), nullptr);
    EXPECT_FALSE(shared.has_norms());
    std::vector<svm_node *> x;
    std::vector<int> rows;
    pair_rows(many, 0, 2, x, rows);
    int n = static_cast<int>(x.size());
    svmkit::SharedRowsView view{&shared, rows.data()};
    RowStore taking(n, x.data(), true, 1 << 24, &view);
    ASSERT_EQ(taking.layout(), Layout::blocked_codes);
    expect_merge_products(taking, n);

    CodedRows few(800, 40, 24, no_offset);
    svmkit::SharedRows coded(800, few.x.data(), false, 1 << 24);
    ASSERT_NE(coded.codes(), nullptr);
    // 64 rows of 41 cells: 21 KB as doubles.
    std::vector<svm_node *> small(few.x.begin(), few.x.begin() + 64);
    std::vector<int> first(64);
    for (int r = 0; r < 64; r++) first[static_cast<size_t>(r)] = r;
    svmkit::SharedRowsView small_view{&coded, first.data()};
    RowStore doubles(64, small.data(), true, 1 << 24, &small_view);
    EXPECT_EQ(doubles.layout(), Layout::blocked_values);
    // Without the room for the codes, neither does the shared store code.
    EXPECT_EQ(svmkit::SharedRows(800, few.x.data(), false, 800 * 41 - 1).codes(), nullptr);
}

// The terms of a mean entry through the postings, against a count of the
// rows' features written here: with df(f) the rows holding feature f and
// S the sum of their squares, a store keeps postings where
// 2 (2 S / l + l / 8 + l) <= nodes, and an entry then takes ceil(S / l²)
// terms; rows that do not qualify for a store's copies take -1.
long long reference_entry_terms(const std::vector<std::vector<svm_node>> &rows) {
    std::map<int, double> df;
    double nodes = 0;
    for (const auto &r : rows) {
        int previous = -1;
        for (const svm_node &n : r) {
            if (n.index == -1) break;
            if (n.index <= previous || n.index > RowStore::MAX_DENSE_INDEX || !std::isfinite(n.value)) return -1;
            previous = n.index;
            df[n.index] += 1;
            nodes += 1;
        }
    }
    double l = static_cast<double>(rows.size()), squares = 0;
    for (const auto &[f, d] : df) squares += d * d;
    if (!(2 * (2 * squares / l + l / 8 + l) <= nodes)) return -1;
    return static_cast<long long>(std::ceil(squares / (l * l)));
}

struct TermsCase {
    std::string name;
    std::vector<std::vector<svm_node>> rows;
    long long expected;  // derived by hand; 0: only against the reference
};

std::vector<std::vector<svm_node>> spread_rows(int l, int per_row, int first_index, int stride) {
    std::vector<std::vector<svm_node>> rows(static_cast<size_t>(l));
    for (int r = 0; r < l; r++) {
        for (int k = 0; k < per_row; k++) rows[static_cast<size_t>(r)].push_back({first_index + (r * per_row + k) * stride, 0.5});
        rows[static_cast<size_t>(r)].push_back({-1, 0});
    }
    return rows;
}

std::vector<TermsCase> terms_cases() {
    std::vector<TermsCase> cases;
    // 16 rows of 3 features each, 48 features held once: S = 48 and
    // nodes = 48 = 2 (2 * 48 / 16 + 2 + 16), the rule's boundary, where
    // postings are kept and an entry takes ceil(48 / 256) = 1 term. At
    // indices 0 .. 47 the bound nodes² / (largest index + 1) equals S.
    cases.push_back({"boundary_from_index_0", spread_rows(16, 3, 0, 1), 1});
    cases.push_back({"boundary_from_index_1", spread_rows(16, 3, 1, 1), 1});
    cases.push_back({"boundary_wide_indices", spread_rows(16, 3, 7, 1000), 1});
    // A feature a row: nodes 16 < 2 (2 * 16 / 16 + 18) = 40.
    cases.push_back({"below_the_boundary", spread_rows(16, 1, 0, 1), -1});
    // Every row holds all 20 features (pixels): S = 20 * 50², nodes 1000.
    {
        std::vector<std::vector<svm_node>> dense(50);
        for (auto &r : dense) {
            for (int f = 1; f <= 20; f++) r.push_back({f, 0.25 * f});
            r.push_back({-1, 0});
        }
        cases.push_back({"dense", dense, -1});
    }
    // Documents: 3000 rows of 40 of 20000 words, the lower the likelier.
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<std::vector<svm_node>> docs(3000);
        for (auto &r : docs) {
            std::map<int, double> words;
            while (words.size() < 40) words[1 + static_cast<int>(u(rng) * u(rng) * 20000)] = u(rng);
            for (const auto &[w, v] : words) r.push_back({w, v});
            r.push_back({-1, 0});
        }
        cases.push_back({"documents", docs, 0});
        auto unsorted = docs;
        std::swap(unsorted[2999][3], unsorted[2999][4]);
        cases.push_back({"unsorted_last_row", unsorted, -1});
        auto nan = docs;
        nan[1500][0].value = NAN;
        cases.push_back({"nan", nan, -1});
        auto huge = docs;
        huge[0][39].index = RowStore::MAX_DENSE_INDEX + 1;
        cases.push_back({"index_beyond_the_copies", huge, -1});
    }
    cases.push_back({"empty_rows", std::vector<std::vector<svm_node>>(8, {{-1, 0}}), -1});
    return cases;
}

TEST(PostingEntryTerms, MatchACountOfTheFeatures) {
    for (const TermsCase &c : terms_cases()) {
        std::vector<const svm_node *> x;
        for (const auto &r : c.rows) x.push_back(r.data());
        long long reference = reference_entry_terms(c.rows);
        if (c.expected != 0) {
            EXPECT_EQ(reference, c.expected) << c.name;
        }
        for (int threads : {1, 4}) {
            svm_set_num_threads(threads);
            EXPECT_EQ(svmkit::posting_entry_terms(static_cast<int>(x.size()), x.data()), reference)
                << c.name << " at " << threads << " threads";
        }
        svm_set_num_threads(0);
    }
}

// A row's squared norm is the merge of the row with itself, to the bit,
// whatever order its indices come in: the merge then meets every node in
// turn, equal to itself.
TEST(SparseSquaredNorm, IsTheMergeOfTheRowWithItself) {
    svm_node empty[] = {{-1, 0}};
    svm_node plain[] = {{1, 1.5}, {4, -2.0}, {-1, 0}};       // 2.25 + 4
    svm_node unsorted[] = {{3, 1.5}, {2, -2.0}, {-1, 0}};    // the same terms
    svm_node repeated[] = {{2, 3.0}, {2, 0.5}, {-1, 0}};     // 9 + 0.25
    svm_node rounding[] = {{1, -1e16}, {2, 1.0}, {-1, 0}};   // 1e32 + 1 rounds to 1e32
    svm_node nan[] = {{1, 1.0}, {2, NAN}, {-1, 0}};
    svm_node infinite[] = {{5, -INFINITY}, {-1, 0}};
    struct Case {
        const svm_node *row;
        double expected;  // by hand; NaN: NaN
    } cases[] = {{empty, 0.0},    {plain, 6.25},        {unsorted, 6.25}, {repeated, 9.25},
                 {rounding, 1e32}, {nan, NAN},           {infinite, INFINITY}};
    for (const Case &c : cases) {
        double norm = svmkit::sparse_squared_norm(c.row), merged = svmkit::sparse_dot(c.row, c.row);
        EXPECT_EQ(std::memcmp(&norm, &merged, sizeof norm), 0) << norm << " against " << merged;
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(norm));
        else
            EXPECT_EQ(norm, c.expected);
    }
}

// SVMKIT_SIMD lowers the level; it never raises it, and a name it does not
// know leaves the processor's level.
TEST(SimdLevel, SettingLowersOnly) {
    struct Row {
        const char *setting;
        SimdLevel cpu, want;
    };
    const Row rows[] = {
        {nullptr, SimdLevel::avx2, SimdLevel::avx2},
        {"sse2", SimdLevel::avx2, SimdLevel::sse2},
        {"avx2", SimdLevel::avx2, SimdLevel::avx2},
        {"avx512", SimdLevel::avx2, SimdLevel::avx2},
        {"avx512", SimdLevel::avx512, SimdLevel::avx512},
        {"avx2", SimdLevel::avx512, SimdLevel::avx2},
        {"AVX2", SimdLevel::avx512, SimdLevel::avx512},
        {"", SimdLevel::avx2, SimdLevel::avx2},
        {"sse2", SimdLevel::generic, SimdLevel::generic},
    };
    for (const Row &r : rows)
        EXPECT_EQ(svmkit::simd_level_from(r.setting, r.cpu), r.want)
            << (r.setting != nullptr ? r.setting : "(unset)");
}

// The first use reads SVMKIT_SIMD (ctest runs this with SVMKIT_SIMD=sse2
// as golden_simd_env_sse2).
TEST(SimdLevel, EnvironmentChoosesTheLevel) {
    const char *setting = getenv("SVMKIT_SIMD");
    EXPECT_EQ(svmkit::simd_level(), svmkit::simd_level_from(setting, svmkit::simd_cpu_level()));
    if (setting != nullptr && strcmp(setting, "sse2") == 0 &&
        svmkit::simd_cpu_level() != SimdLevel::generic) {
        EXPECT_EQ(svmkit::simd_level(), SimdLevel::sse2);
    }
}

TEST(SimdLevel, OnlyLevelsTheProcessorHasCanBeSet) {
    SimdLevel saved = svmkit::simd_level();
    SimdLevel cpu = svmkit::simd_cpu_level();
    EXPECT_TRUE(svmkit::set_simd_level(cpu));
    EXPECT_EQ(svmkit::simd_level(), cpu);
    if (cpu != SimdLevel::avx512) {
        EXPECT_FALSE(svmkit::set_simd_level(SimdLevel::avx512));
        EXPECT_EQ(svmkit::simd_level(), cpu);
    }
    svmkit::set_simd_level(saved);
}

}  // namespace
