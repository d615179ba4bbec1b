// Kernel evaluation.
//
// QMatrix is the solver's view of the matrix of its quadratic problem:
// columns and diagonal as 32-bit floats, and position swaps. Kernel
// evaluates one of the five kernels between the training vectors held at
// two positions; the Q matrices derive from it. The vectors belong to the
// caller and must outlive the object; only the row store's copy of the
// pointer array (and of the rows) is reordered by swap_index. A Kernel is
// used by one thread at a time; its column fills may share out the work.
// dot() and k_function() are pure and thread-safe.
#ifndef SVMKIT_KERNEL_H
#define SVMKIT_KERNEL_H

#include <cstdint>
#include <memory>
#include <vector>

#include "row_store.h"
#include "svm.h"

namespace svmkit {

class Team;

// A column that get_Q_later returned before writing its entries: write(lo,
// hi) writes entries [lo, hi), to be called for every entry before any is
// read (pieces may be written on different threads); entry(t) is what
// entry t is or will be, bit for bit. pending() is false when the column
// was whole already.
struct LaterColumn {
    float *out = nullptr;
    const float *data = nullptr;
    const int *index = nullptr;
    const signed char *sign = nullptr;
    int column_sign = 0;

    bool pending() const { return out != nullptr; }
    void write(int lo, int hi) const;
    float entry(int t) const { return static_cast<float>(column_sign * sign[t]) * data[index[t]]; }
};

// Writes [lo, hi) of each pending column of the two (null: none).
inline void write_later(const LaterColumn *a, const LaterColumn *b, int lo, int hi) {
    if (a != nullptr && a->pending()) a->write(lo, hi);
    if (b != nullptr && b->pending()) b->write(lo, hi);
}

class QMatrix {
public:
    virtual const float *get_Q(int column, int len) const = 0;
    // get_Q, except that a matrix which copies the column's entries from
    // elsewhere may leave that copy to the caller (see LaterColumn), who
    // can then copy a piece just before it reads it. The column must be
    // written whole before the next call of get_Q or get_Q_later.
    virtual const float *get_Q_later(int column, int len, LaterColumn &later) const {
        later = LaterColumn();
        return get_Q(column, len);
    }
    // Entries [from, to) of a column for a caller that reads them once:
    // the result's entry t, for t in [from, to), is the column's. A matrix
    // whose cache holds fewer than `from` of the column's leading entries
    // may compute just those asked for into out (room for `to` entries),
    // leaving its cache as it was, where get_Q would compute the whole
    // prefix and keep it; otherwise this is get_Q(column, to).
    virtual const float *get_Q_once(int column, int from, int to, float *out) const {
        (void)from;
        (void)out;
        return get_Q(column, to);
    }
    // Whether the matrix's cache can keep `columns` columns of `len`
    // entries at once, so that whole columns computed now are there when
    // they are asked for again; true for a matrix that computes nothing
    // apart (get_Q_once above).
    virtual bool keeps(long long columns, int len) const {
        (void)columns;
        (void)len;
        return true;
    }
    virtual const float *get_QD() const = 0;
    virtual void swap_index(int i, int j) const = 0;
    // The work of one entry, in visited nodes as threads.h counts work; 0
    // when not known.
    virtual long long entry_work() const { return 0; }
    // Whether the matrix may find a column's products through postings, a
    // pass on one thread (FillWay below) that a team waits for.
    virtual bool has_postings() const { return false; }
    // The team (threads.h) the solver runs its loops on while it lasts,
    // null after: a matrix whose get_Q copies a column may copy it there.
    virtual void use_team(Team *team) const { (void)team; }
    virtual ~QMatrix() {}
};

// What a kernel entry costs beyond its dot product, in visited nodes (the
// exp or tanh), for sizing work.
const long long ENTRY_OVERHEAD = 16;

// Entries of at most this much work (visited nodes, ENTRY_OVERHEAD
// included) are cheap: a solver then spends much of its time in its own
// loops over the positions, and its column fills are too short to share
// among many threads.
const long long CHEAP_ENTRY_WORK = 80;
// Whether entries between rows of row_nodes nodes (negative: unknown)
// are cheap.
inline bool cheap_entries(long long row_nodes) {
    return row_nodes >= 0 && row_nodes + ENTRY_OVERHEAD <= CHEAP_ENTRY_WORK;
}

// Matrix entries computed by the Q matrices so far in this process; read by
// the benchmarks. Each Q matrix counts its own and adds them here once, when
// it is destroyed.
long long kernel_evaluations();
void count_kernel_evaluations(long long n);

// cache_size megabytes as bytes, truncated; saturates instead of overflowing.
long cache_budget_bytes(double cache_size);

// base^times by repeated squaring; 1.0 for times <= 0.
double int_power(double base, int times);

// Which way a kernel's column fills take their dot products where its row
// store keeps postings: through them (a pass on one thread over the terms
// of the column's row) or by reading the rows' nodes (shared among the
// library's threads). Both give the same products bit for bit, so only
// time is at stake. The work estimates (RowStore::postings_pay) weigh one
// thread's work, and with threads at hand the rows' pass may finish first:
// three class pairs of rows of 400 of 2000 features took 1.43 s through
// the postings against 1.57 to 1.85 s by the rows at one thread, but 0.54
// to 0.62 s against 0.34 to 0.37 s at 15. Where the estimates leave the
// rows a chance (their work under the postings' times the threads the
// fill's task may count on: three pairs at once at 4 threads do not), a
// kernel times its fills and takes the way that has been faster for fills
// of about that size (by the rows' work, within a factor of two: a short
// fill runs on one thread, a long one on many; a size met first starts
// from the rates of the nearest size known). A way's rate moves an eighth
// of the way to each of its fills' in a row, so that one slow fill (a
// preempted helper) does not turn the choice; a way taken anew (a try, or
// a change of way) is rated by that one fill, the time it takes now. The
// other way is tried again after FIRST_INTERVAL times the square of the
// ratio of their times in fills of that size (at most MAX_INTERVAL): as
// the threads at hand change, so may the faster way. A kernel's fills run
// one at a time, so it needs no lock.
class FillWay {
public:
    // Whether the next fill, of rows_work by the rows and post_work through
    // the postings (visited nodes, as threads.h counts work), takes the
    // postings, with `threads` the threads the fill may count on (the
    // task's share, task_threads in threads.h).
    bool postings(double rows_work, double post_work, int threads);
    // The fill that postings() chose took `nanoseconds`.
    void took(double nanoseconds);
    // Whether postings() timed its choice, for took().
    bool timing() const { return timing_; }

    // Fills a way takes before its rate guides the choice; the fills
    // between tries of the other way, at first and at most.
    static const int FIRST_SAMPLES = 2;
    static const int FIRST_INTERVAL = 16;
    static const int MAX_INTERVAL = 1024;
    // Sizes: the rows' work below 2^(FIRST_SIZE + 1), each factor of two
    // above, and 2^(FIRST_SIZE + SIZES - 1) and more.
    static const int FIRST_SIZE = 14;
    static const int SIZES = 12;
    // How much faster the rows must be to be taken (for the threads their
    // pass keeps busy).
    static constexpr double ROWS_MARGIN = 1.25;

private:
    struct Size {
        double rate[2] = {0, 0};  // nanoseconds a unit of work: by the rows, through the postings
        int samples[2] = {0, 0};
        int since_try = 0;
        int previous = -1;  // the way of its last fill timed
    };
    Size size_[SIZES];
    bool timing_ = false;
    int last_size_ = 0;
    int last_way_ = 1;
    double last_work_ = 0;
};

class Kernel : public QMatrix {
public:
    // With `shared`, the rows' squared norms and codes come from rows
    // made once for several kernels where those hold them.
    Kernel(int l, svm_node *const *x, const svm_parameter &param,
           const SharedRowsView *shared = nullptr);
    ~Kernel() override;
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // Sparse inner product; both vectors ascend by index.
    static double dot(const svm_node *px, const svm_node *py);
    // Kernel between two free-standing vectors; 0.0 for an unknown kernel.
    static double k_function(const svm_node *x, const svm_node *y,
                             const svm_parameter &param);

    // Number of nodes before the terminator.
    static int row_length(const svm_node *row);
    // The precomputed kernel between a row of kernel values (row_len nodes
    // long) and the instance sv, whose first node carries its serial number.
    // A serial number that is no position of the row (outside it, negative,
    // NaN, or sv without nodes) gives 0, as an absent sparse element would.
    static double precomputed_value(const svm_node *row, int row_len, const svm_node *sv);

    void swap_index(int i, int j) const override;
    long long entry_work() const override;
    bool has_postings() const override;
    void use_team(Team *team) const override { team_ = team; }

    // Bytes of the row store's copies (0 when there are none); the Q
    // matrices take them out of their cache budget.
    long compact_bytes() const;

protected:
    double (Kernel::*kernel_fn)(int i, int j) const;

    // values[t] = kernel_fn(i, t), bit for bit, for every position t in
    // [start, end), and floats[t] that value as a float: times
    // signs[i] * signs[t] first when signs is not null. A long range is
    // shared among the library's threads, on the solver's team while one
    // is in use (see parallel_ranges); each thread converts the values it
    // filled, while they are in its cache. With `known`, the positions t
    // with known[t] set (`known_count` of them) are left alone: their
    // floats are there already.
    void fill_column(int i, int start, int end, double *values, float *floats,
                     const signed char *signs, const unsigned char *known = nullptr,
                     int known_count = 0) const;

    // The team set by use_team, or null.
    Team *team() const { return team_; }

private:
    // The rows in position order. QMatrix::swap_index is const (the solver
    // holds the matrix as const); the positions it exchanges live here.
    std::unique_ptr<RowStore> rows;
    double *x_sqnorm;
    int *x_length;  // PRECOMPUTED only: row_length of each vector, in position order
    const int kernel_type;
    const int degree;
    const double gamma;
    const double coef0;
    // exp as math_calls.h chooses it.
    double (*const exp_)(double);
    // The solver's team while it uses one (use_team is const, as the
    // matrix's other calls are).
    mutable Team *team_ = nullptr;
    mutable FillWay fill_way_;

    const svm_node *x(int i) const { return rows->row(i); }
    // fill_column's work on [start, end), on one thread.
    void fill_range(int i, const double *dense, const double *by_row, int start, int end,
                    double *values, float *floats, const signed char *signs,
                    const unsigned char *known) const;
    // values[k] = the kernel of rows i and t + k from their dot product
    // dots[k], for k < n where known is null or known[k] is not set.
    void values_from_dots(int i, int t, int n, const double *dots, double *values,
                          const unsigned char *known) const;
    double poly_of(double dot) const;
    // exp(-gamma ((|x_i|^2 + |x_j|^2) - 2 dot)) from the two squared norms.
    double rbf_value(double norm_i, double norm_j, double dot) const;
    double rbf_of(int i, int j, double dot) const;
    double sigmoid_of(double dot) const;

    double kernel_linear(int i, int j) const;
    double kernel_poly(int i, int j) const;
    double kernel_rbf(int i, int j) const;
    double kernel_sigmoid(int i, int j) const;
    double kernel_precomputed(int i, int j) const;
    double kernel_unknown(int i, int j) const;
};

}  // namespace svmkit

#endif
