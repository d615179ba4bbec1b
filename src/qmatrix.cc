#include "qmatrix.h"

#include <cmath>
#include <limits>
#include <utility>

namespace svmkit {


SVC_Q::SVC_Q(const svm_problem &prob, const svm_parameter &param, const signed char *y_)
    : Kernel(prob.l, prob.x, param) {
    int l = prob.l;
    y = new signed char[l > 0 ? l : 1];
    for (int i = 0; i < l; i++) y[i] = y_[i];
    cache = new Cache(l, cache_budget_bytes(param.cache_size) - compact_bytes());
    QD = new float[l > 0 ? l : 1];
    for (int i = 0; i < l; i++) QD[i] = static_cast<float>((this->*kernel_fn)(i, i));
    column.resize(static_cast<size_t>(l > 0 ? l : 1));
}

SVC_Q::~SVC_Q() {
    delete[] y;
    delete cache;
    delete[] QD;
}

const float *SVC_Q::get_Q(int i, int len) const {
    float *data;
    int start = cache->get_data(i, &data, len);
    if (start < len) {
        double *k = column.data();
        fill_column(i, start, len, k);
        for (int t = start; t < len; t++) data[t] = static_cast<float>((y[i] * y[t]) * k[t]);
        count_kernel_evaluations(len - start);
    }
    return data;
}

const float *SVC_Q::get_QD() const { return QD; }

void SVC_Q::swap_index(int i, int j) const {
    cache->swap_index(i, j);
    Kernel::swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(QD[i], QD[j]);
}

ONE_CLASS_Q::ONE_CLASS_Q(const svm_problem &prob, const svm_parameter &param)
    : Kernel(prob.l, prob.x, param) {
    int l = prob.l;
    cache = new Cache(l, cache_budget_bytes(param.cache_size) - compact_bytes());
    QD = new float[l > 0 ? l : 1];
    for (int i = 0; i < l; i++) QD[i] = static_cast<float>((this->*kernel_fn)(i, i));
    column.resize(static_cast<size_t>(l > 0 ? l : 1));
}

ONE_CLASS_Q::~ONE_CLASS_Q() {
    delete cache;
    delete[] QD;
}

const float *ONE_CLASS_Q::get_Q(int i, int len) const {
    float *data;
    int start = cache->get_data(i, &data, len);
    if (start < len) {
        double *k = column.data();
        fill_column(i, start, len, k);
        for (int t = start; t < len; t++) data[t] = static_cast<float>(k[t]);
        count_kernel_evaluations(len - start);
    }
    return data;
}

const float *ONE_CLASS_Q::get_QD() const { return QD; }

void ONE_CLASS_Q::swap_index(int i, int j) const {
    cache->swap_index(i, j);
    Kernel::swap_index(i, j);
    std::swap(QD[i], QD[j]);
}

SVR_Q::SVR_Q(const svm_problem &prob, const svm_parameter &param)
    : Kernel(prob.l, prob.x, param), l(prob.l), next_buf(0) {
    cache = new Cache(l, cache_budget_bytes(param.cache_size) - compact_bytes());
    int positions = l > 0 ? 2 * l : 1;
    QD = new float[positions];
    sign = new signed char[positions];
    orig_index = new int[positions];
    for (int k = 0; k < l; k++) {
        sign[k] = 1;
        sign[k + l] = -1;
        orig_index[k] = k;
        orig_index[k + l] = k;
        QD[k] = static_cast<float>((this->*kernel_fn)(k, k));
        QD[k + l] = QD[k];
    }
    column.resize(static_cast<size_t>(l > 0 ? l : 1));
    column_buf[0] = new float[positions];
    column_buf[1] = new float[positions];
}

SVR_Q::~SVR_Q() {
    delete cache;
    delete[] sign;
    delete[] orig_index;
    delete[] column_buf[0];
    delete[] column_buf[1];
    delete[] QD;
}

const float *SVR_Q::get_Q(int i, int len) const {
    int r = orig_index[i];
    float *data;
    if (cache->get_data(r, &data, l) < l) {
        double *k = column.data();
        fill_column(r, 0, l, k);
        for (int t = 0; t < l; t++) data[t] = static_cast<float>(k[t]);
        count_kernel_evaluations(l);
    }
    float *buf = column_buf[next_buf];
    next_buf = 1 - next_buf;
    signed char si = sign[i];
    for (int t = 0; t < len; t++) buf[t] = static_cast<float>(si * sign[t]) * data[orig_index[t]];
    return buf;
}

const float *SVR_Q::get_QD() const { return QD; }

void SVR_Q::swap_index(int i, int j) const {
    std::swap(sign[i], sign[j]);
    std::swap(orig_index[i], orig_index[j]);
    std::swap(QD[i], QD[j]);
}

}  // namespace svmkit

