// The matrices of the three quadratic problem shapes.
//
// SVC_Q:       l positions, entry y[c] y[t] K(c, t)       (C_SVC, NU_SVC)
// ONE_CLASS_Q: l positions, entry K(c, t)                 (ONE_CLASS)
// SVR_Q:       2l positions, entry sign[c] sign[t] K(c', t') with c', t'
//              the instances behind the positions           (EPSILON_SVR, NU_SVR)
//
// Each keeps its diagonal and serves columns through a Cache of
// param.cache_size megabytes. The results of two consecutive get_Q calls for
// different columns with the same length are valid together. Entries are
// double kernel values rounded to float. A Q matrix serves one solver run on
// one thread; get_Q changes the cache although it is const.
#ifndef SVMKIT_QMATRIX_H
#define SVMKIT_QMATRIX_H

#include <vector>

#include "cache.h"
#include "kernel.h"

namespace svmkit {


class SVC_Q : public Kernel {
public:
    SVC_Q(const svm_problem &prob, const svm_parameter &param, const signed char *y);
    ~SVC_Q() override;
    const float *get_Q(int i, int len) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

private:
    signed char *y;
    Cache *cache;
    float *QD;
    mutable std::vector<double> column;  // kernel values of the column being filled
};

class ONE_CLASS_Q : public Kernel {
public:
    ONE_CLASS_Q(const svm_problem &prob, const svm_parameter &param);
    ~ONE_CLASS_Q() override;
    const float *get_Q(int i, int len) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

private:
    Cache *cache;
    float *QD;
    mutable std::vector<double> column;
};

class SVR_Q : public Kernel {
public:
    SVR_Q(const svm_problem &prob, const svm_parameter &param);
    ~SVR_Q() override;
    const float *get_Q(int i, int len) const override;
    const float *get_QD() const override;
    void swap_index(int i, int j) const override;

private:
    int l;
    Cache *cache;
    signed char *sign;
    int *orig_index;
    mutable int next_buf;
    float *column_buf[2];
    float *QD;
    mutable std::vector<double> column;
};

}  // namespace svmkit

#endif
