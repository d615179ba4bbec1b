// Tests of the column cache: its budget, get_data's prefix semantics,
// least-recently-used eviction and swap_index, checked by fixed scenarios
// and against an independent reference model of the cache.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "test_util.h"

using svmkit::Cache;

namespace {

const long kHeaderFloats = static_cast<long>(sizeof(Cache::head_t) / sizeof(float));

// The byte budget that leaves exactly `elements` floats for l columns.
long budget_for(int l, long elements) {
    return (elements + l * kHeaderFloats) * static_cast<long>(sizeof(float));
}

// ----- constructor: budget accounting -----

struct BudgetCase {
    std::string name;
    int l;
    long budget;
    long expected;
};

TEST(CacheElementBudget, HeaderIsTwoPointersPointerAndInt) {
    // The accounting below charges these bytes per column.
    EXPECT_GE(sizeof(Cache::head_t), 3 * sizeof(void *) + sizeof(int));
}

TEST(CacheElementBudget, Table) {
    const long h = kHeaderFloats;
    const std::vector<BudgetCase> cases = {
        {"zero budget", 10, 0, 20},
        {"one byte", 10, 1, 20},
        {"negative budget", 10, -4000, 20},
        {"minimum long", 3, LONG_MIN, 6},
        {"less than headers", 10, 10 * h * 4 - 4, 20},
        {"exactly headers", 10, 10 * h * 4, 20},
        {"headers plus two columns", 10, (10 * h + 20) * 4, 20},
        {"one more than two columns", 10, (10 * h + 21) * 4, 21},
        {"partial float truncated", 10, (10 * h + 21) * 4 + 3, 21},
        {"one megabyte", 10, 1048576, 262144 - 10 * h},
        {"hundred megabytes, 1000 columns", 1000, 104857600, 26214400 - 1000 * h},
        {"no columns", 0, 0, 0},
        {"no columns, some budget", 0, 400, 100},
        {"single column", 1, 0, 2},
        {"largest budget", 5, LONG_MAX, LONG_MAX / 4 - 5 * h},
    };
    for (const auto &c : cases) {
        Cache cache(c.l, c.budget);
        EXPECT_EQ(cache.available_elements(), c.expected) << c.name;
    }
}

TEST(CacheElementBudget, TwoFullColumnsFitWithZeroBudget) {
    const int l = 9;
    Cache cache(l, 0);
    float *a, *b;
    EXPECT_EQ(cache.get_data(3, &a, l), 0);
    for (int t = 0; t < l; t++) a[t] = 1.0f + t;
    EXPECT_EQ(cache.get_data(7, &b, l), 0);
    for (int t = 0; t < l; t++) b[t] = 100.0f + t;
    EXPECT_EQ(cache.available_elements(), 0);
    // Both are still cached and intact.
    float *again;
    EXPECT_EQ(cache.get_data(3, &again, l), l);
    EXPECT_EQ(again, a);
    for (int t = 0; t < l; t++) EXPECT_EQ(a[t], 1.0f + t);
    EXPECT_EQ(cache.get_data(7, &again, l), l);
    EXPECT_EQ(again, b);
    for (int t = 0; t < l; t++) EXPECT_EQ(b[t], 100.0f + t);
    // A third evicts the least recently used one (column 3).
    float *c;
    EXPECT_EQ(cache.get_data(0, &c, l), 0);
    EXPECT_EQ(cache.available_elements(), 0);
    EXPECT_EQ(cache.get_data(7, &again, l), l);
    EXPECT_EQ(cache.get_data(3, &again, 1), 0);
}

// ----- get_data -----

TEST(CacheGetData, FirstRequestReturnsZeroAndCharges) {
    for (int len : {1, 3, 8}) {
        Cache cache(8, budget_for(8, 100));
        float *data = nullptr;
        EXPECT_EQ(cache.get_data(5, &data, len), 0) << len;
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(cache.available_elements(), 100 - len);
        for (int t = 0; t < len; t++) data[t] = static_cast<float>(t);  // writable
    }
}

TEST(CacheGetData, RepeatedOrShorterRequestAllocatesNothing) {
    Cache cache(8, budget_for(8, 100));
    float *data;
    ASSERT_EQ(cache.get_data(2, &data, 6), 0);
    for (int t = 0; t < 6; t++) data[t] = 0.5f * t + 1;
    for (int len : {6, 6, 1, 3, 5, 6}) {
        float *again = nullptr;
        EXPECT_EQ(cache.get_data(2, &again, len), len);
        EXPECT_EQ(again, data) << len;
        EXPECT_EQ(cache.available_elements(), 94) << len;
        for (int t = 0; t < 6; t++) EXPECT_EQ(again[t], 0.5f * t + 1);
    }
}

TEST(CacheGetData, ShorterRequestKeepsTheLongerLength) {
    Cache cache(8, budget_for(8, 100));
    float *data;
    ASSERT_EQ(cache.get_data(4, &data, 7), 0);
    ASSERT_EQ(cache.get_data(4, &data, 2), 2);
    // The column still holds 7: a request for 8 reports 7 valid entries.
    EXPECT_EQ(cache.get_data(4, &data, 8), 7);
    EXPECT_EQ(cache.available_elements(), 92);
}

TEST(CacheGetData, LongerPrefixReturnsOldLengthAndKeepsValues) {
    const int steps[] = {1, 2, 5, 9, 12};
    Cache cache(12, budget_for(12, 1000));
    int old_len = 0;
    for (int len : steps) {
        float *data;
        EXPECT_EQ(cache.get_data(11, &data, len), old_len) << len;
        for (int t = 0; t < old_len; t++) EXPECT_EQ(data[t], -3.0f * t) << len << " row " << t;
        for (int t = old_len; t < len; t++) data[t] = -3.0f * t;
        EXPECT_EQ(cache.available_elements(), 1000 - len);
        old_len = len;
    }
}

TEST(CacheGetData, GrowingColumnIsNotEvictedByItsOwnRequest) {
    // Column 0 is the least recently used when it grows beyond what is free.
    const int l = 6;
    Cache cache(l, 0);  // 12 elements
    float *c0, *c1, *c2;
    ASSERT_EQ(cache.get_data(0, &c0, 2), 0);
    c0[0] = 7;
    c0[1] = 8;
    ASSERT_EQ(cache.get_data(1, &c1, 5), 0);
    ASSERT_EQ(cache.get_data(2, &c2, 5), 0);
    ASSERT_EQ(cache.available_elements(), 0);
    // Needs 4 more: evicts column 1 (5), not column 0 itself.
    EXPECT_EQ(cache.get_data(0, &c0, 6), 2);
    EXPECT_EQ(c0[0], 7);
    EXPECT_EQ(c0[1], 8);
    EXPECT_EQ(cache.available_elements(), 1);
    float *p;
    EXPECT_EQ(cache.get_data(2, &p, 5), 5);
    EXPECT_EQ(cache.get_data(1, &p, 1), 0);
}

// A whole matrix of 600 x 600 floats (1.44 MB, new memory in a fresh
// process, whose pages are made resident ahead of the slots): every column
// stays, in its own slot of the block, with what was written to it.
TEST(CacheWholeMatrix, EveryColumnStaysInItsSlot) {
    const int l = 600;
    Cache cache(l, budget_for(l, static_cast<long>(l) * l));
    std::vector<float *> data(l);
    for (int c = 0; c < l; c++) {
        int index = (c * 7) % l;  // 7 and 600 are coprime: every column once
        ASSERT_EQ(cache.get_data(index, &data[static_cast<size_t>(index)], l), 0) << index;
        float *d = data[static_cast<size_t>(index)];
        for (int t = 0; t < l; t++) d[t] = static_cast<float>(index * l + t);
    }
    EXPECT_EQ(cache.available_elements(), 0);
    for (int index = 0; index < l; index++) {
        float *d;
        ASSERT_EQ(cache.get_data(index, &d, l), l) << index;
        ASSERT_EQ(d, data[static_cast<size_t>(index)]) << index;
        for (int t = 0; t < l; t++) ASSERT_EQ(d[t], static_cast<float>(index * l + t)) << index << " " << t;
    }
    // Slots of l floats, in the order of the first requests.
    EXPECT_EQ(data[7], data[0] + l);
    EXPECT_EQ(data[14], data[0] + 2 * l);
}

// ----- scenarios: sequences of requests with expected results -----

// A reference model of the cache: contents by column
// and the list order, least recently used first. A swap exchanges the
// entries of every long enough column at once; a column that holds the
// earlier position but not the later is marked and goes when it is next
// asked for, or when l swaps have been made since the last time the
// marked columns went all together. Each column is charged
// its capacity: its length, or with `standard_blocks` (a cache made under a
// CacheMemoryReuse) the block for it, of the size given by the rounding
// rule, written out here as "a step of 2^e with at most 64 steps".
class CacheModel {
public:
    CacheModel(int l, long available, bool standard_blocks = false)
        : available_(available),
          standard_blocks_(standard_blocks),
          cols_(l),
          capacity_(l, 0),
          doomed_(l, false) {}

    static long rounded(long len) {
        long step = 1;
        while ((len + step - 1) / step > 64) step *= 2;
        return (len + step - 1) / step * step;
    }

    // Returns get_data's result; new entries are filled from `fill`.
    int get(int index, int len, float fill) {
        std::vector<float> &c = cols_[index];
        if (!c.empty()) lru_.remove(index);
        if (doomed_[index]) evict(index);
        int had = static_cast<int>(c.size());
        int result = len;
        if (len > had) {
            if (len > capacity_[index]) {
                long capacity = standard_blocks_ ? rounded(len) : len;
                while (available_ < capacity - capacity_[index]) {
                    int old = lru_.front();
                    lru_.pop_front();
                    evict(old);
                }
                available_ -= capacity - capacity_[index];
                capacity_[index] = capacity;
            }
            for (int t = had; t < len; t++) c.push_back(fill + static_cast<float>(t));
            result = had;
        }
        lru_.push_back(index);
        return result;
    }

    void swap(int i, int j) {
        if (i == j) return;
        if (!cols_[i].empty()) lru_.remove(i);
        if (!cols_[j].empty()) lru_.remove(j);
        std::swap(cols_[i], cols_[j]);
        std::swap(capacity_[i], capacity_[j]);
        std::swap(doomed_[i], doomed_[j]);
        if (!cols_[i].empty()) lru_.push_back(i);
        if (!cols_[j].empty()) lru_.push_back(j);
        if (i > j) std::swap(i, j);
        for (int h : lru_) {
            int len = static_cast<int>(cols_[h].size());
            if (doomed_[h]) continue;
            if (len > j)
                std::swap(cols_[h][i], cols_[h][j]);
            else if (len > i)
                doomed_[h] = true;
        }
        if (++swaps_ < static_cast<int>(cols_.size())) return;
        swaps_ = 0;
        std::list<int> order = lru_;
        for (int h : order)
            if (doomed_[h]) {
                lru_.remove(h);
                evict(h);
            }
    }

    const std::vector<float> &column(int index) const { return cols_[index]; }
    // What get would find held now: nothing once a swap has doomed the column.
    int held(int index) const { return doomed_[index] ? 0 : static_cast<int>(cols_[index].size()); }
    long available() const { return available_; }
    const std::list<int> &lru() const { return lru_; }

private:
    void evict(int h) {
        available_ += capacity_[h];
        capacity_[h] = 0;
        doomed_[h] = false;
        cols_[h].clear();
    }

    long available_;
    bool standard_blocks_;
    std::vector<std::vector<float>> cols_;
    std::vector<long> capacity_;
    std::vector<char> doomed_;
    int swaps_ = 0;  // since the marked columns last went together
    std::list<int> lru_;
};

struct Step {
    char op;  // 'g': get_data(a, &data, b); 's': swap_index(a, b)
    int a, b;
    int result;  // expected result of get_data; ignored for swaps
    long available;  // expected available_elements() afterwards
};

struct Scenario {
    std::string name;
    int l;
    long elements;  // element budget after the headers
    std::vector<Step> steps;
};

// Runs the steps on a cache and on the model; checks the expected results
// and, for every request, the valid prefix against the model's contents and
// that a request without growth hands out the same array.
void run_scenario(const Scenario &s) {
    SCOPED_TRACE(s.name);
    Cache cache(s.l, budget_for(s.l, s.elements));
    ASSERT_EQ(cache.available_elements(), s.elements);
    CacheModel model(s.l, s.elements);
    std::vector<float *> last(s.l, nullptr);
    float fill = 0;
    for (size_t k = 0; k < s.steps.size(); k++) {
        const Step &st = s.steps[k];
        SCOPED_TRACE("step " + std::to_string(k));
        if (st.op == 's') {
            cache.swap_index(st.a, st.b);
            model.swap(st.a, st.b);
            std::swap(last[st.a], last[st.b]);
        } else {
            fill += 1000;
            float *data = nullptr;
            int r = cache.get_data(st.a, &data, st.b);
            int mr = model.get(st.a, st.b, fill);
            ASSERT_EQ(mr, st.result) << "the model disagrees with the table";
            ASSERT_EQ(r, st.result);
            ASSERT_NE(data, nullptr);
            const std::vector<float> &col = model.column(st.a);
            for (int t = 0; t < r; t++) ASSERT_EQ(data[t], col[t]) << "row " << t;
            if (r == st.b) {
                EXPECT_EQ(data, last[st.a]) << "a hit must not reallocate";
            }
            for (int t = r; t < st.b; t++) data[t] = col[t];
            last[st.a] = data;
        }
        ASSERT_EQ(model.available(), st.available) << "the model disagrees with the table";
        ASSERT_EQ(cache.available_elements(), st.available);
    }
}

std::vector<Scenario> scenarios() {
    return {
        {"lru evicts least recently used first, in list order",
         8, 16,
         {{'g', 0, 1, 0, 15}, {'g', 1, 2, 0, 13}, {'g', 2, 4, 0, 9}, {'g', 3, 8, 0, 1},
          // touch 1: order 0 2 3 1
          {'g', 1, 1, 1, 1},
          // needs 3: evicts 0 (1) then 2 (4)
          {'g', 4, 3, 0, 3},
          {'g', 1, 2, 2, 3}, {'g', 3, 8, 8, 3}, {'g', 4, 3, 3, 3},
          {'g', 0, 1, 0, 2}, {'g', 2, 2, 0, 0}}},
        {"touched column survives one touched earlier",
         4, 8,
         {{'g', 0, 4, 0, 4}, {'g', 1, 4, 0, 0}, {'g', 0, 2, 2, 0},
          {'g', 2, 4, 0, 0},  // evicts 1, not 0
          {'g', 0, 4, 4, 0}, {'g', 1, 4, 0, 0},  // evicts 2
          {'g', 0, 4, 4, 0}, {'g', 1, 4, 4, 0}}},
        {"growth evicts only as much as needed",
         6, 14,
         {{'g', 0, 3, 0, 11}, {'g', 1, 3, 0, 8}, {'g', 2, 3, 0, 5}, {'g', 3, 3, 0, 2},
          {'g', 3, 6, 3, 2},   // needs 3: evicts 0
          {'g', 1, 1, 1, 2},   // order 2 3 1
          {'g', 4, 6, 0, 5},   // needs 6: evicts 2 (3), 3 (6) -> 11
          {'g', 1, 3, 3, 5}, {'g', 4, 6, 6, 5}}},
        {"swap exchanges columns of i and j",
         6, 36,
         {{'g', 3, 2, 0, 34}, {'g', 5, 3, 0, 31}, {'s', 3, 5, 0, 31},
          {'g', 3, 3, 3, 31}, {'g', 5, 2, 2, 31}, {'g', 5, 3, 2, 30}}},
        {"swap with one column cached moves it",
         6, 36,
         {{'g', 1, 1, 0, 35}, {'s', 1, 4, 0, 35}, {'g', 4, 1, 1, 35}, {'g', 1, 1, 0, 34}}},
        {"swap of two uncached positions changes nothing",
         6, 36,
         {{'g', 0, 1, 0, 35}, {'s', 2, 3, 0, 35}, {'g', 0, 1, 1, 35}}},
        {"swap rules by length (i=2, j=4)",
         7, 49,
         {{'g', 0, 7, 0, 42},  // len > j: rows 2 and 4 exchanged
          {'g', 1, 3, 0, 39},  // len i+1: goes when next asked for
          {'g', 2, 1, 0, 38},  // moves to 4
          {'g', 3, 5, 0, 33},  // len j+1: rows exchanged
          {'g', 4, 5, 0, 28},  // moves to 2, rows exchanged
          {'g', 5, 2, 0, 26},  // len i: unchanged
          {'g', 6, 4, 0, 22},  // len j: goes when next asked for
          {'s', 2, 4, 0, 22},
          {'g', 0, 7, 7, 22}, {'g', 2, 5, 5, 22}, {'g', 3, 5, 5, 22}, {'g', 4, 1, 1, 22},
          // 1 frees its 3 and takes 1; 6 frees its 4 and takes 1
          {'g', 5, 2, 2, 22}, {'g', 1, 1, 0, 24}, {'g', 6, 1, 0, 27}}},
        {"swap rules with the larger position first (j=4, i=2)",
         7, 49,
         {{'g', 0, 7, 0, 42}, {'g', 1, 3, 0, 39}, {'g', 2, 1, 0, 38}, {'g', 3, 5, 0, 33},
          {'g', 4, 5, 0, 28}, {'g', 5, 2, 0, 26}, {'g', 6, 4, 0, 22},
          {'s', 4, 2, 0, 22},
          {'g', 0, 7, 7, 22}, {'g', 2, 5, 5, 22}, {'g', 3, 5, 5, 22}, {'g', 4, 1, 1, 22},
          {'g', 5, 2, 2, 22}, {'g', 1, 1, 0, 24}, {'g', 6, 1, 0, 27}}},
        {"swapped column of i longer than j keeps both rows exchanged",
         5, 25,
         {{'g', 0, 5, 0, 20}, {'g', 3, 5, 0, 15}, {'s', 0, 3, 0, 15},
          {'g', 0, 5, 5, 15}, {'g', 3, 5, 5, 15}}},
        {"swap links i then j at the most recently used end",
         8, 16,
         {{'g', 5, 3, 0, 13}, {'g', 6, 4, 0, 9}, {'g', 0, 2, 0, 7}, {'g', 1, 2, 0, 5},
          {'g', 2, 5, 0, 0},
          // order 5 6 0 1 2; afterwards 0 1 2 5(len 4) 6(len 3)
          {'s', 5, 6, 0, 0},
          {'g', 7, 1, 0, 1},  // evicts 0
          {'g', 3, 3, 0, 0},  // evicts 1
          {'g', 4, 5, 0, 0},  // evicts 2
          {'g', 7, 4, 1, 1},  // evicts 5 (len 4)
          {'g', 0, 2, 0, 2},  // evicts 6 (len 3)
          {'g', 5, 1, 0, 1}, {'g', 6, 1, 0, 0}}},
        {"self swap keeps the list order",
         4, 8,
         {{'g', 0, 4, 0, 4}, {'g', 1, 4, 0, 0},
          {'s', 1, 1, 0, 0}, {'s', 0, 0, 0, 0},
          {'g', 2, 4, 0, 0},  // still evicts 0, the least recently used
          {'g', 1, 4, 4, 0}, {'g', 2, 4, 4, 0},
          {'g', 0, 1, 0, 3}}},  // evicts 1
        {"self swap keeps the contents",
         5, 25,
         {{'g', 0, 5, 0, 20}, {'g', 2, 3, 0, 17}, {'g', 4, 1, 0, 16},
          {'s', 2, 2, 0, 16}, {'s', 0, 0, 0, 16}, {'s', 4, 4, 0, 16},
          {'g', 0, 5, 5, 16}, {'g', 2, 3, 3, 16}, {'g', 4, 1, 1, 16}}},
    };
}

class CacheScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CacheScenario, Run) { run_scenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, CacheScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto &info) {
                             std::string n;
                             for (char c : info.param.name) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

// Explicit check of the swap rules with values written by the test.
TEST(CacheSwap, ElementsExchangedAndColumnsMoved) {
    const int l = 7;
    Cache cache(l, budget_for(l, 49));
    auto fill = [&](int col, int len) {
        float *d;
        EXPECT_EQ(cache.get_data(col, &d, len), 0);
        for (int t = 0; t < len; t++) d[t] = static_cast<float>(10 * col + t);
        return d;
    };
    float *c0 = fill(0, 7), *c2 = fill(2, 1), *c4 = fill(4, 6), *c5 = fill(5, 2);
    fill(1, 3);
    fill(6, 4);
    cache.swap_index(2, 4);
    float *d;
    // Long column 0: rows 2 and 4 exchanged, others in place.
    ASSERT_EQ(cache.get_data(0, &d, 7), 7);
    EXPECT_EQ(d, c0);
    const float want0[] = {0, 1, 4, 3, 2, 5, 6};
    for (int t = 0; t < 7; t++) EXPECT_EQ(d[t], want0[t]) << t;
    // Old column 4 is now column 2, with its rows 2 and 4 exchanged.
    ASSERT_EQ(cache.get_data(2, &d, 6), 6);
    EXPECT_EQ(d, c4);
    const float want2[] = {40, 41, 44, 43, 42, 45};
    for (int t = 0; t < 6; t++) EXPECT_EQ(d[t], want2[t]) << t;
    // Old column 2 (length 1, not above 2) is column 4, unchanged.
    ASSERT_EQ(cache.get_data(4, &d, 1), 1);
    EXPECT_EQ(d, c2);
    EXPECT_EQ(d[0], 20);
    // Column 5 (length 2 = i) unchanged.
    ASSERT_EQ(cache.get_data(5, &d, 2), 2);
    EXPECT_EQ(d, c5);
    EXPECT_EQ(d[0], 50);
    EXPECT_EQ(d[1], 51);
    // Columns 1 (length 3) and 6 (length 4 = j) are still charged, and go
    // when asked for.
    EXPECT_EQ(cache.available_elements(), 49 - (7 + 1 + 6 + 2 + 3 + 4));
    EXPECT_EQ(cache.get_data(1, &d, 1), 0);
    EXPECT_EQ(cache.available_elements(), 49 - (7 + 1 + 6 + 2 + 1 + 4));
    EXPECT_EQ(cache.get_data(6, &d, 1), 0);
    EXPECT_EQ(cache.available_elements(), 49 - (7 + 1 + 6 + 2 + 1 + 1));
}

TEST(CacheSwap, ColumnsCatchUpOnSwapsInOrder) {
    // Three swaps over the same rows, then each column read: the exchanges
    // apply in the order made. Column 0, rows 0..5, step by step:
    // 0 1 2 3 4 5; (1,3): 0 3 2 1 4 5; (5,3): 0 3 2 5 4 1; (1,5): 0 1 2 5 4 3.
    const int l = 6;
    Cache cache(l, budget_for(l, 36));
    float *d;
    ASSERT_EQ(cache.get_data(0, &d, l), 0);
    for (int t = 0; t < l; t++) d[t] = static_cast<float>(t);
    ASSERT_EQ(cache.get_data(2, &d, 4), 0);  // rows 0..3
    for (int t = 0; t < 4; t++) d[t] = static_cast<float>(20 + t);
    cache.swap_index(1, 3);
    cache.swap_index(5, 3);
    cache.swap_index(1, 5);
    ASSERT_EQ(cache.get_data(0, &d, l), l);
    const float want[] = {0, 1, 2, 5, 4, 3};
    for (int t = 0; t < l; t++) EXPECT_EQ(d[t], want[t]) << t;
    // Column 2 (length 4) holds rows 1 and 3 but not 5: it goes at (3,5).
    EXPECT_EQ(cache.get_data(2, &d, 4), 0);
}

TEST(CacheSwap, LogOfLSwapsIsAppliedToEveryColumn) {
    // The l-th swap applies the log to every column: a marked column goes
    // then, before it is asked for again, and its memory returns.
    const int l = 4;
    Cache cache(l, budget_for(l, 16));
    float *d;
    ASSERT_EQ(cache.get_data(0, &d, 2), 0);  // rows 0, 1
    ASSERT_EQ(cache.get_data(1, &d, 4), 0);
    EXPECT_EQ(cache.available_elements(), 10);
    cache.swap_index(1, 3);  // marks column 0
    cache.swap_index(2, 3);
    cache.swap_index(2, 3);
    EXPECT_EQ(cache.available_elements(), 10);
    cache.swap_index(0, 1);  // the fourth: column 0 (now at 1) goes
    EXPECT_EQ(cache.available_elements(), 12);
}

// ----- randomized comparison with the reference model -----

struct FuzzCase {
    int l;
    long elements;
    unsigned seed;
};

class CacheFuzz : public ::testing::TestWithParam<FuzzCase> {};

// Random requests and swaps on a cache and on the model; with a reuse
// object live, the cache keeps standard blocks and starts with the memory
// that an earlier cache of random columns left behind.
void run_fuzz(const FuzzCase &fc, bool standard_blocks) {
    std::mt19937 rng(fc.seed);
    std::uniform_int_distribution<int> pos(0, fc.l - 1), len(1, fc.l), op(0, 9);
    std::unique_ptr<svmkit::CacheMemoryReuse> reuse;
    if (standard_blocks) {
        reuse.reset(new svmkit::CacheMemoryReuse);
        Cache earlier(fc.l, budget_for(fc.l, 4L * fc.l * fc.l));
        for (int k = 0; k < fc.l; k++) {
            float *data;
            int n = len(rng);
            earlier.get_data(pos(rng), &data, n);
            for (int t = 0; t < n; t++) data[t] = -1;
        }
    }
    Cache cache(fc.l, budget_for(fc.l, fc.elements));
    long floor = 2 * (standard_blocks ? CacheModel::rounded(fc.l) : fc.l);
    CacheModel model(fc.l, std::max(fc.elements, floor), standard_blocks);
    ASSERT_EQ(cache.available_elements(), model.available());
    std::vector<float *> last(fc.l, nullptr);
    float fill = 0;
    for (int k = 0; k < 4000; k++) {
        if (op(rng) < 3) {
            int i = pos(rng), j = op(rng) == 0 ? i : pos(rng);
            cache.swap_index(i, j);
            model.swap(i, j);
            std::swap(last[i], last[j]);
        } else {
            int c = pos(rng), n = len(rng);
            // held() tells what get_data is about to find, and changes
            // nothing the model would not (the steps after it still agree).
            int peeked = pos(rng);
            ASSERT_EQ(cache.held(peeked), model.held(peeked)) << "step " << k;
            int held = cache.held(c);
            ASSERT_EQ(held, model.held(c)) << "step " << k;
            fill += 1000;
            float *data;
            int r = cache.get_data(c, &data, n);
            ASSERT_EQ(r, std::min(held, n)) << "step " << k;
            ASSERT_EQ(r, model.get(c, n, fill)) << "step " << k;
            const std::vector<float> &col = model.column(c);
            for (int t = 0; t < r; t++) ASSERT_EQ(data[t], col[t]) << "step " << k;
            if (r == n) {
                ASSERT_EQ(data, last[c]) << "step " << k;
            }
            for (int t = r; t < n; t++) data[t] = col[t];
            last[c] = data;
        }
        ASSERT_EQ(cache.available_elements(), model.available()) << "step " << k;
        if (reuse) {
            // What is left over and what the cache holds stay within its budget.
            long budget = std::max(fc.elements, floor);
            long held = budget - cache.available_elements();
            ASSERT_LE(reuse->kept_elements() + held, budget) << "step " << k;
        }
    }
}

TEST_P(CacheFuzz, MatchesModel) { run_fuzz(GetParam(), false); }

TEST_P(CacheFuzz, MatchesModelWithStandardBlocks) { run_fuzz(GetParam(), true); }

// A budget of l * l elements or more holds every column in slots of one
// block (evicted ones by swaps handed out again); one element less does not.
INSTANTIATE_TEST_SUITE_P(Sizes, CacheFuzz,
                         ::testing::Values(FuzzCase{1, 2, 1}, FuzzCase{2, 4, 2}, FuzzCase{7, 14, 3},
                                           FuzzCase{7, 20, 4}, FuzzCase{7, 49, 5},
                                           FuzzCase{12, 30, 6}, FuzzCase{12, 144, 7},
                                           FuzzCase{30, 100, 8}, FuzzCase{40, 90, 9},
                                           FuzzCase{100, 450, 10}, FuzzCase{100, 3000, 11},
                                           FuzzCase{12, 143, 12}, FuzzCase{12, 1000, 13},
                                           FuzzCase{30, 900, 14}));

// ----- memory reuse between caches -----

using svmkit::CacheMemoryReuse;

TEST(CacheBlockCapacity, Table) {
    // By hand: below 64 the length itself; from 64 on the length rounded up
    // to a multiple of the power of two that leaves 32 to 63 steps.
    const int cases[][2] = {{0, 0},         {1, 1},         {63, 63},      {64, 64},
                            {65, 66},       {127, 128},     {128, 128},    {129, 132},
                            {150, 152},     {200, 200},     {1000, 1008},  {1024, 1024},
                            {1025, 1056},   {14286, 14336}, {14336, 14336}, {14337, 14592},
                            {INT_MAX, INT_MAX}};
    for (const auto &c : cases) EXPECT_EQ(CacheMemoryReuse::block_capacity(c[0]), c[1]) << c[0];
}

TEST(CacheBlockCapacity, AtMostAThirtySecondMoreAndStable) {
    // Every length up to 2^17 and a spread of larger ones: the block holds
    // the length, wastes at most a thirty-second of it, and a block's own
    // size is standard (so a block left by one cache fits another's request).
    std::vector<int> lengths;
    for (int n = 0; n <= 1 << 17; n++) lengths.push_back(n);
    for (long n = 1 << 17; n < INT_MAX / 2; n = n * 5 / 4 + 7) lengths.push_back(static_cast<int>(n));
    int previous = 0;
    for (int n : lengths) {
        int c = CacheMemoryReuse::block_capacity(n);
        ASSERT_GE(c, n) << n;
        ASSERT_LE(static_cast<long>(c) - n, n / 32) << n;
        ASSERT_EQ(CacheMemoryReuse::block_capacity(c), c) << n;
        ASSERT_GE(c, previous) << n;
        previous = c;
    }
}

// The columns an earlier cache held, by data pointer.
std::vector<float *> fill_columns(Cache &cache, const std::vector<int> &lengths, float value) {
    std::vector<float *> data;
    for (size_t c = 0; c < lengths.size(); c++) {
        float *d;
        EXPECT_EQ(cache.get_data(static_cast<int>(c), &d, lengths[c]), 0);
        for (int t = 0; t < lengths[c]; t++) d[t] = value;
        data.push_back(d);
    }
    return data;
}

TEST(CacheMemoryReuse, NextCacheTakesTheBlocksOfTheSameSize) {
    CacheMemoryReuse reuse;
    // Too many columns for the budget to hold the whole matrix (which a
    // cache would keep in slots of its own, see below).
    const int l = 400;
    const std::vector<int> lengths = {200, 150, 40, 7};
    std::vector<float *> first;
    {
        Cache cache(l, budget_for(l, 100000));
        first = fill_columns(cache, lengths, -5);
        // Charged by block: 150 -> 152; 200 (50 steps of 4), 40 and 7 as
        // they are.
        EXPECT_EQ(cache.available_elements(), 100000 - (200 + 152 + 40 + 7));
        EXPECT_EQ(reuse.kept_elements(), 0);
    }
    EXPECT_EQ(reuse.kept_elements(), 200 + 152 + 40 + 7);
    Cache next(l, budget_for(l, 100000));
    // 199 and 197 need 200's block size, 7 its own, 151 needs 152; nothing
    // is valid in a new cache.
    const int requests[][2] = {{3, 199}, {9, 7}, {0, 151}, {5, 197}};
    std::vector<float *> taken;
    for (const auto &r : requests) {
        float *d;
        EXPECT_EQ(next.get_data(r[0], &d, r[1]), 0) << r[0];
        taken.push_back(d);
    }
    EXPECT_EQ(taken[0], first[0]);
    EXPECT_EQ(taken[1], first[3]);
    EXPECT_EQ(taken[2], first[1]);
    // The second 200 block is fresh: the one left is in use, and the 40
    // block is freed to make up for the fresh memory.
    EXPECT_NE(taken[3], first[0]);
    EXPECT_EQ(reuse.kept_elements(), 0);
}

TEST(CacheMemoryReuse, LeftMemoryIsTrimmedToTheNextBudget) {
    CacheMemoryReuse reuse;
    const int l = 128;  // 128 x 128 elements: more than the budgets below
    {
        Cache cache(l, budget_for(l, 10000));
        fill_columns(cache, std::vector<int>(20, 64), 1);  // 20 blocks of 64
    }
    EXPECT_EQ(reuse.kept_elements(), 20 * 64);
    Cache small(l, budget_for(l, 300));
    // At most 300 of it may stay beside the new cache: four blocks.
    EXPECT_EQ(reuse.kept_elements(), 4 * 64);
}

TEST(CacheMemoryReuse, OnlyTheOutermostKeepsAndReleases) {
    CacheMemoryReuse outer;
    {
        CacheMemoryReuse inner;
        Cache cache(50, budget_for(50, 1000));
        fill_columns(cache, {50, 50}, 2);
    }
    // The inner object's end leaves the blocks to the outer one.
    EXPECT_EQ(outer.kept_elements(), 2 * 50);
}

TEST(CacheMemoryReuse, CacheHoldingTheWholeMatrixUsesSlotsOfItsOwn) {
    CacheMemoryReuse reuse;
    {
        Cache cache(128, budget_for(128, 10000));
        fill_columns(cache, std::vector<int>(20, 64), 1);  // 20 blocks of 64
    }
    EXPECT_EQ(reuse.kept_elements(), 20 * 64);
    const int l = 30;
    {
        // 30 x 30 = 900 elements fit in 1900: the blocks kept beside them
        // are trimmed to the other 1000, 15 blocks of 64.
        Cache whole(l, budget_for(l, 1900));
        EXPECT_EQ(reuse.kept_elements(), 15 * 64);
        // Slots of 30 in the order of first request, charged by length;
        // a longer request grows the column in its slot.
        std::vector<float *> data = fill_columns(whole, std::vector<int>(l, 20), 4);
        for (int c = 0; c < l; c++) EXPECT_EQ(data[static_cast<size_t>(c)], data[0] + l * c) << c;
        EXPECT_EQ(whole.available_elements(), 1900 - 20 * l);
        float *d;
        EXPECT_EQ(whole.get_data(7, &d, l), 20);
        EXPECT_EQ(d, data[7]);
        EXPECT_EQ(whole.available_elements(), 1900 - 20 * l - 10);
    }
    // It leaves nothing for the next cache.
    EXPECT_EQ(reuse.kept_elements(), 15 * 64);
}

TEST(CacheMemoryReuse, CacheMadeWithoutItKeepsNothing) {
    std::unique_ptr<Cache> before(new Cache(40, budget_for(40, 1000)));
    fill_columns(*before, {33, 40}, 3);
    // Made without a reuse object: charged by length, freed when it goes.
    EXPECT_EQ(before->available_elements(), 1000 - 73);
    CacheMemoryReuse reuse;
    before.reset();
    EXPECT_EQ(reuse.kept_elements(), 0);
}

// ----- out of memory -----

// In a forked child whose address space may grow by only 8 MB, a column of
// 16 MB cannot be had: get_data throws std::bad_alloc and the cache goes on
// as before: its budget is untouched, a column it held keeps its values
// and a short column can still be had. The child reports through its exit
// status (0: all as expected; which check failed otherwise).
TEST(CacheOutOfMemory, ColumnWithoutMemoryThrowsAndTheCacheGoesOn) {
#ifdef SVMKIT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space beyond any useful limit";
#else
    for (bool reuse_live : {false, true}) {
        fflush(stdout);
        fflush(stderr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int l = 1 << 22;  // 16 MB a column
            std::unique_ptr<CacheMemoryReuse> reuse(reuse_live ? new CacheMemoryReuse : nullptr);
            Cache cache(l, LONG_MAX);
            float *d;
            if (cache.get_data(1, &d, 4) != 0) _exit(10);
            for (int t = 0; t < 4; t++) d[t] = static_cast<float>(t + 1);
            long available = cache.available_elements();
            if (!svmkit_test::cap_address_space_above_use(8 << 20)) _exit(12);
            bool threw = false;
            try {
                cache.get_data(2, &d, l);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            if (!threw) _exit(13);
            if (cache.available_elements() != available) _exit(14);
            // Column 1 grows within its block or fails in the same way.
            threw = false;
            try {
                cache.get_data(1, &d, l);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            if (!threw) _exit(15);
            if (cache.get_data(1, &d, 4) != 4) _exit(16);
            for (int t = 0; t < 4; t++)
                if (d[t] != static_cast<float>(t + 1)) _exit(17);
            if (cache.get_data(3, &d, 100) != 0) _exit(18);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << (reuse_live ? "with" : "without") << " a reuse object";
    }
#endif
}

}  // namespace
