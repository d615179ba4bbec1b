// The matrices of the three quadratic problem shapes.
//
// SVC_Q:       l positions, entry y[c] y[t] K(c, t)       (C_SVC, NU_SVC)
// ONE_CLASS_Q: l positions, entry K(c, t)                 (ONE_CLASS)
// SVR_Q:       2l positions, entry sign[c] sign[t] K(c', t') with c', t'
//              the instances behind the positions           (EPSILON_SVR, NU_SVR)
//
// Each keeps its diagonal and serves columns through a Cache of
// param.cache_size megabytes less the row store's copies. The results of two
// consecutive get_Q calls for different columns with the same length are
// valid together. Entries are double kernel values rounded to float. A Q
// matrix serves one solver run on one thread. The QMatrix interface is const
// (the solver holds the matrix as const): get_Q fills the cache and the
// column buffers, which the matrix owns through pointers.
#ifndef SVMKIT_QMATRIX_H
#define SVMKIT_QMATRIX_H

#include <atomic>
#include <memory>
#include <vector>

#include "cache.h"
#include "common.h"
#include "kernel.h"

namespace svmkit {

// What get_Q works with: the cache, the kernel values of the column being
// filled, and the statistics (entries computed, added to
// kernel_evaluations() when the matrix goes).
struct ColumnStore {
    ColumnStore(int l, long budget);
    ~ColumnStore();
    Cache cache;
    std::vector<double> column;
    long long evaluations = 0;
};

// The kernel entries between instances of one class, shared by the class
// pairs of one multi-class training. Every pair that holds class c holds
// all of c's instances and needs K(s, t) for s and t in c: the same value in
// every pair, since an entry depends only on its two rows (every row layout
// gives the merge's products bit for bit). Row s of class c keeps K(s, t)
// for every member t, in the class's order, as floats; in an SVC matrix an
// entry of two instances of one class is that float, the sign product being
// +1. The first pair that needs a row computes and keeps it, the others read
// it. Pairs may run on several threads at once: one that needs a row another
// is still computing computes it for itself. Pages are touched as rows are
// written.
class ClassBlocks {
public:
    // count[c] instances of class c; throws std::bad_alloc.
    explicit ClassBlocks(const std::vector<int> &count);
    ClassBlocks(const ClassBlocks &) = delete;
    ClassBlocks &operator=(const ClassBlocks &) = delete;
    // Bytes the blocks of such classes take.
    static double bytes(const std::vector<int> &count);

    // Row s of class c once it is kept, else null.
    const float *row(int c, int s) const;
    // Row s of class c for the caller to write and then publish, or null
    // when another has taken it.
    float *take(int c, int s);
    void publish(int c, int s);

private:
    enum : unsigned char { FREE, TAKEN, KEPT };
    std::vector<int> count;
    std::vector<long long> first_row;    // class c's first row among all
    std::vector<long long> first_entry;  // the first float of class c's block
    std::unique_ptr<float[]> entries;
    std::unique_ptr<std::atomic<unsigned char>[]> state;  // a row's: FREE, TAKEN or KEPT

    long long row_number(int c, int s) const { return first_row[static_cast<size_t>(c)] + s; }
    float *row_data(int c, int s) const;
};

// A class pair's use of the blocks: the classes of its +1 and -1
// instances. The pair's instances are those of the two classes, each
// class's in its order, the +1 class's first. With `cross`, the pair also
// keeps every entry between its two classes that it computes, in a store
// of its own taken out of its cache budget, and its column cache holds
// what is left: a column that cache drops is then put together again from
// the two stores, with no kernel entry computed twice. That suits a pair
// whose cache cannot hold its full matrix beside the blocks.
// The pair's rows may also come coded once for every pair (rows; null:
// not), with or without blocks (blocks null: no entry is shared).
struct ClassShare {
    ClassBlocks *blocks;
    int positive, negative;
    bool cross = false;
    const SharedRowsView *rows = nullptr;
};

// l positions with entry s[c] s[t] K(c, t): SVC_Q with s = y, ONE_CLASS_Q
// with s = +1 (and 1 * k is k, bit for bit).
class SignedQ : public Kernel {
public:
    const float *get_Q(int i, int len) const override;
    const float *get_Q_once(int i, int from, int to, float *out) const override;
    bool keeps(long long count, int len) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

protected:
    // y null: every sign +1. share null: nothing is shared.
    SignedQ(const svm_problem &prob, const svm_parameter &param, const signed char *y,
            const ClassShare *share);

private:
    int l;
    std::unique_ptr<signed char[]> y;
    std::unique_ptr<float[]> QD;
    std::unique_ptr<ColumnStore> columns;
    // With a share: each position's index within its class, and the
    // buffers of a shared fill (which entries fill_column is to leave
    // alone, and a row of i's class in position order).
    ClassShare share{nullptr, 0, 0};
    int positives = 0;  // the +1 instances, positions [0, positives) at first
    std::unique_ptr<int[]> member;
    std::unique_ptr<unsigned char[]> known;
    std::unique_ptr<float[]> row_by_position;
    // in_class[1][t]: position t holds a +1 instance; in_class[0][t]: a -1
    // one (the masks of a fill that leaves one class alone).
    std::unique_ptr<unsigned char[]> in_class[2];
    // With a cross share: the entries between the classes by instance,
    // row m of the +1 class holding its entries with the -1 instances in
    // class order (signed, as in the matrix), the -1 class's rows after;
    // whether each instance's row is kept; and a row that takes the entries
    // that go nowhere.
    MappedArray<float> cross;
    std::unique_ptr<unsigned char[]> cross_kept;
    std::unique_ptr<float[]> sink;

    // Entries [start, len) of column i into data, by fill_shared with a
    // share, else computed.
    void fill_entries(int i, int start, int len, float *data) const;
    // Entries [start, len) of column i into data, those of i's class from
    // its kept row (computed first when no pair has kept it).
    void fill_shared(int i, int start, int len, float *data) const;
    // The same with a cross share: the other class's entries from the
    // pair's store, each row computed once, whole.
    void fill_crossed(int i, int start, int len, float *data) const;
    float *cross_row(int i) const;
};

class SVC_Q : public SignedQ {
public:
    SVC_Q(const svm_problem &prob, const svm_parameter &param, const signed char *y,
          const ClassShare *share = nullptr)
        : SignedQ(prob, param, y, share) {}
};

class ONE_CLASS_Q : public SignedQ {
public:
    ONE_CLASS_Q(const svm_problem &prob, const svm_parameter &param)
        : SignedQ(prob, param, nullptr, nullptr) {}
};

class SVR_Q : public Kernel {
public:
    SVR_Q(const svm_problem &prob, const svm_parameter &param);
    const float *get_Q(int i, int len) const override;
    const float *get_Q_later(int i, int len, LaterColumn &later) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

private:
    int l;
    std::unique_ptr<signed char[]> sign;
    std::unique_ptr<int[]> orig_index;
    std::unique_ptr<float[]> QD;
    // Two column buffers used in turn. Each remembers the position and
    // length it was built for until positions are exchanged, so that a
    // column asked for again (the solver asks for the first of the pair
    // once to choose the second and once to update) is not rebuilt.
    struct Buffers {
        std::unique_ptr<float[]> data[2];
        int column[2] = {-1, -1};
        int length[2] = {0, 0};
        int next = 0;
    };
    std::unique_ptr<Buffers> buffers;
    std::unique_ptr<ColumnStore> columns;
};

}  // namespace svmkit

#endif
