#include "qmatrix.h"

#include <utility>

namespace svmkit {

namespace {

// Arrays of at least one element, so that l = 0 still gives a pointer.
template <class T>
std::unique_ptr<T[]> array_of(long n) {
    return std::unique_ptr<T[]>(new T[static_cast<size_t>(n > 0 ? n : 1)]);
}

}  // namespace

ColumnStore::ColumnStore(int l, long budget)
    : cache(l, budget), column(static_cast<size_t>(l > 0 ? l : 1)) {}

ColumnStore::~ColumnStore() { count_kernel_evaluations(evaluations); }

SignedQ::SignedQ(const svm_problem &prob, const svm_parameter &param, const signed char *y_)
    : Kernel(prob.l, prob.x, param) {
    int l = prob.l;
    y = array_of<signed char>(l);
    for (int i = 0; i < l; i++) y[i] = y_ != nullptr ? y_[i] : 1;
    QD = array_of<float>(l);
    for (int i = 0; i < l; i++) QD[i] = static_cast<float>((this->*kernel_fn)(i, i));
    columns.reset(new ColumnStore(l, cache_budget_bytes(param.cache_size) - compact_bytes()));
}

const float *SignedQ::get_Q(int i, int len) const {
    float *data;
    int start = columns->cache.get_data(i, &data, len);
    if (start < len) {
        double *k = columns->column.data();
        fill_column(i, start, len, k);
        for (int t = start; t < len; t++) data[t] = static_cast<float>((y[i] * y[t]) * k[t]);
        columns->evaluations += len - start;
    }
    return data;
}

const float *SignedQ::get_QD() const { return QD.get(); }

void SignedQ::swap_index(int i, int j) const {
    columns->cache.swap_index(i, j);
    Kernel::swap_index(i, j);
    std::swap(y[i], y[j]);
    std::swap(QD[i], QD[j]);
}

SVR_Q::SVR_Q(const svm_problem &prob, const svm_parameter &param)
    : Kernel(prob.l, prob.x, param), l(prob.l), next_buf(new int(0)) {
    long positions = 2L * l;
    QD = array_of<float>(positions);
    sign = array_of<signed char>(positions);
    orig_index = array_of<int>(positions);
    for (int k = 0; k < l; k++) {
        sign[k] = 1;
        sign[k + l] = -1;
        orig_index[k] = k;
        orig_index[k + l] = k;
        QD[k] = static_cast<float>((this->*kernel_fn)(k, k));
        QD[k + l] = QD[k];
    }
    column_buf[0] = array_of<float>(positions);
    column_buf[1] = array_of<float>(positions);
    columns.reset(new ColumnStore(l, cache_budget_bytes(param.cache_size) - compact_bytes()));
}

const float *SVR_Q::get_Q(int i, int len) const {
    int r = orig_index[i];
    float *data;
    if (columns->cache.get_data(r, &data, l) < l) {
        double *k = columns->column.data();
        fill_column(r, 0, l, k);
        for (int t = 0; t < l; t++) data[t] = static_cast<float>(k[t]);
        columns->evaluations += l;
    }
    float *buf = column_buf[*next_buf].get();
    *next_buf = 1 - *next_buf;
    signed char si = sign[i];
    for (int t = 0; t < len; t++) buf[t] = static_cast<float>(si * sign[t]) * data[orig_index[t]];
    return buf;
}

const float *SVR_Q::get_QD() const { return QD.get(); }

void SVR_Q::swap_index(int i, int j) const {
    std::swap(sign[i], sign[j]);
    std::swap(orig_index[i], orig_index[j]);
    std::swap(QD[i], QD[j]);
}

}  // namespace svmkit
