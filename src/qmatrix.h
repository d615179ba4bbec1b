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

#include <memory>
#include <vector>

#include "cache.h"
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

// l positions with entry s[c] s[t] K(c, t): SVC_Q with s = y, ONE_CLASS_Q
// with s = +1 (and 1 * k is k, bit for bit).
class SignedQ : public Kernel {
public:
    const float *get_Q(int i, int len) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

protected:
    // y null: every sign +1.
    SignedQ(const svm_problem &prob, const svm_parameter &param, const signed char *y);

private:
    std::unique_ptr<signed char[]> y;
    std::unique_ptr<float[]> QD;
    std::unique_ptr<ColumnStore> columns;
};

class SVC_Q : public SignedQ {
public:
    SVC_Q(const svm_problem &prob, const svm_parameter &param, const signed char *y)
        : SignedQ(prob, param, y) {}
};

class ONE_CLASS_Q : public SignedQ {
public:
    ONE_CLASS_Q(const svm_problem &prob, const svm_parameter &param)
        : SignedQ(prob, param, nullptr) {}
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
