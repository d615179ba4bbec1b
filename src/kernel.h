// Kernel evaluation.
//
// QMatrix is the solver's view of the matrix of its quadratic problem:
// columns and diagonal as 32-bit floats, and position swaps. Kernel
// evaluates one of the five kernels between the training vectors held at
// two positions; the Q matrices derive from it. The vectors belong to the
// caller and must outlive the object; only the object's copy of the pointer
// array is reordered by swap_index. A Kernel is used by one thread at a
// time. dot() and k_function() are pure and thread-safe.
#ifndef SVMKIT_KERNEL_H
#define SVMKIT_KERNEL_H

#include <cstdint>
#include <vector>

#include "svm.h"

namespace svmkit {

class QMatrix {
public:
    virtual const float *get_Q(int column, int len) const = 0;
    virtual const float *get_QD() const = 0;
    virtual void swap_index(int i, int j) const = 0;
    virtual ~QMatrix() {}
};

// Matrix entries computed by the Q matrices so far in this process; read by
// the benchmarks. Counting is one relaxed atomic add per column fill.
long long kernel_evaluations();
void count_kernel_evaluations(long long n);

// cache_size megabytes as bytes, truncated; saturates instead of overflowing.
long cache_budget_bytes(double cache_size);

// base^times by repeated squaring; 1.0 for times <= 0.
double int_power(double base, int times);

class Kernel : public QMatrix {
public:
    Kernel(int l, svm_node *const *x, const svm_parameter &param);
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

    // Bytes of the compact copy of the rows (0 when there is none); the Q
    // matrices take them out of their cache budget.
    long compact_bytes() const;

protected:
    double (Kernel::*kernel_fn)(int i, int j) const;

    // values[t] = kernel_fn(i, t), bit for bit, for every position t in
    // [start, end). A long range is shared among the library's threads.
    void fill_column(int i, int start, int end, double *values) const;

private:
    const svm_node **x;
    double *x_sqnorm;
    int *x_length;  // PRECOMPUTED only: row_length of each vector, in position order
    const int kernel_type;
    const int degree;
    const double gamma;
    const double coef0;
    // Dot products against one row may use that row scattered into a dense
    // array (kept all zero between uses) when every index ascends strictly
    // and every value is finite; then both forms give the same sums.
    bool dense_dots;
    mutable std::vector<double> dense_row;
    // The rows again, compactly, for the dense dot products: when the rows
    // hold few distinct values (pixels, counts), each node is one 32-bit
    // word of its index and the code of its value in a palette (4 bytes a
    // node); otherwise 16-bit indices and the values in arrays of their own
    // (10 bytes a node). Streaming them instead of the 16-byte nodes costs
    // less memory bandwidth. Offsets and lengths are kept in position order.
    std::vector<uint32_t> compact_word;
    std::vector<double> palette;
    std::vector<unsigned short> compact_index;
    std::vector<double> compact_value;
    mutable std::vector<long long> compact_offset;
    mutable std::vector<int> compact_length;
    long long mean_row_length;  // nodes per vector, for sizing parallel work

    void check_dense_dots(int l, long budget);
    void copy_compact_rows(int l, long long nodes, int max_index, long budget);
    bool code_nodes(int l, long long nodes, long room);
    void gather_compact(int t, int n, double *dots) const;
    void fill_range(int i, int start, int end, double *values) const;
    double value_from_dot(int i, int j, double dot) const;
    double poly_of(double dot) const;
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
