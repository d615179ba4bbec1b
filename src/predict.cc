#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kernel.h"
#include "svm.h"
#include "threads.h"

namespace {

template <class T>
T *malloc_array(long n) {
    return static_cast<T *>(malloc(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
}

bool has_single_function(int svm_type) {
    return svm_type == ONE_CLASS || svm_type == EPSILON_SVR || svm_type == NU_SVR;
}

// The kernel between one query and the support vectors. A precomputed query
// row is measured once per query, so that every serial number is checked
// against it at constant cost.
class QueryKernel {
public:
    QueryKernel() = default;
    QueryKernel(const svm_node *query, const svm_parameter &param)
        : query(query),
          param(&param),
          row_len(param.kernel_type == PRECOMPUTED ? svmkit::Kernel::row_length(query) : 0) {}

    double operator()(const svm_node *sv) const {
        if (param->kernel_type == PRECOMPUTED)
            return svmkit::Kernel::precomputed_value(query, row_len, sv);
        return svmkit::Kernel::k_function(query, sv, *param);
    }

private:
    const svm_node *query = nullptr;
    const svm_parameter *param = nullptr;
    int row_len = 0;
};

// Kernel values of the next query on this thread when the batch prediction
// has computed them already; null otherwise.
thread_local const double *kernel_values_ahead = nullptr;

// Kernel values between one query and sv[0..n): long lists are shared among
// the library's threads (each value is independent, so the result is the
// same for any thread count).
void kernel_values(const QueryKernel &kernel, svm_node *const *sv, int n, int query_length,
                   double *values) {
    long long work = static_cast<long long>(n) * (2 * query_length + 16);
    svmkit::parallel_ranges(0, n, work, [&](int lo, int hi) {
        for (int i = lo; i < hi; i++) values[i] = kernel(sv[i]);
    });
}

// Class pairs of a classifier with nr_class classes.
long long pair_count(int nr_class) { return static_cast<long long>(nr_class) * (nr_class - 1) / 2; }

// Values svm_predict_values writes for one instance.
long long decision_value_count(const svm_model *model) {
    return has_single_function(model->param.svm_type) ? 1 : pair_count(model->nr_class);
}

// Position of the pair (i, j), i < j, in the pair order (0,1), (0,2), ...,
// (1,2), ...
long long pair_position(int i, int j, int nr_class) {
    return static_cast<long long>(i) * (2LL * nr_class - i - 1) / 2 + (j - i - 1);
}

// sum[p] = the kernel expansion of pair p = (i, j): the terms of class i's
// support vectors, then those of class j's, each in order. The sums of all
// pairs that share a class advance side by side, one term each per support
// vector, so that many additions are in flight; each sum still adds its own
// terms in the same order.
void pair_sums(const svm_model *model, const int *start, const double *kvalue, double *sum) {
    int nr_class = model->nr_class;
    for (long long p = 0; p < pair_count(nr_class); p++) sum[p] = 0;
    for (int i = 0; i < nr_class; i++) {
        double *first = sum + pair_position(i, i + 1, nr_class);  // pairs (i, j > i) follow in order
        for (int k = start[i]; k < start[i] + model->nSV[i]; k++)
            for (int j = i + 1; j < nr_class; j++) first[j - i - 1] += model->sv_coef[j - 1][k] * kvalue[k];
    }
    for (int j = 1; j < nr_class; j++)
        for (int k = start[j]; k < start[j] + model->nSV[j]; k++)
            for (int i = 0; i < j; i++) sum[pair_position(i, j, nr_class)] += model->sv_coef[i][k] * kvalue[k];
}

}  // namespace

extern "C" SVM_API void svm_predict_values(const svm_model *model, const svm_node *x,
                                           double *dec_values) {
    int l = model->l;
    double *own_kvalue = nullptr;
    const double *kvalue = kernel_values_ahead;
    if (kvalue == nullptr) {
        QueryKernel kernel(x, model->param);
        own_kvalue = malloc_array<double>(l);
        kernel_values(kernel, model->SV, l, svmkit::Kernel::row_length(x), own_kvalue);
        kvalue = own_kvalue;
    }
    if (has_single_function(model->param.svm_type)) {
        const double *sv_coef = model->sv_coef[0];
        double sum = 0;
        for (int i = 0; i < l; i++) sum += sv_coef[i] * kvalue[i];
        dec_values[0] = sum - model->rho[0];
        free(own_kvalue);
        return;
    }

    int nr_class = model->nr_class;
    int *start = malloc_array<int>(nr_class);
    if (nr_class > 0) start[0] = 0;
    for (int i = 1; i < nr_class; i++) start[i] = start[i - 1] + model->nSV[i - 1];
    pair_sums(model, start, kvalue, dec_values);
    for (long long p = 0; p < pair_count(nr_class); p++) dec_values[p] -= model->rho[p];
    free(own_kvalue);
    free(start);
}

extern "C" SVM_API double svm_predict(const svm_model *model, const svm_node *x) {
    int svm_type = model->param.svm_type;
    if (has_single_function(svm_type)) {
        double value;
        svm_predict_values(model, x, &value);
        if (svm_type == ONE_CLASS) return value > 0 ? 1 : -1;
        return value;
    }

    int nr_class = model->nr_class;
    // A classifier trained on no data has no class to name.
    if (nr_class < 1) return NAN;
    double *dec_values = malloc_array<double>(pair_count(nr_class));
    svm_predict_values(model, x, dec_values);
    int *vote = malloc_array<int>(nr_class);
    for (int i = 0; i < nr_class; i++) vote[i] = 0;
    int p = 0;
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++) {
            if (dec_values[p] > 0)
                ++vote[i];
            else
                ++vote[j];
            p++;
        }
    int vote_max_idx = 0;
    for (int i = 1; i < nr_class; i++)
        if (vote[i] > vote[vote_max_idx]) vote_max_idx = i;
    free(vote);
    free(dec_values);
    return model->label[vote_max_idx];
}

namespace {

// Queries per block of the batch prediction, and support vectors per pass
// over a block: a pass's rows stay in the processor's cache while every
// query of the block is measured against them.
const int BATCH_BLOCK = 8;
const int SV_PASS = 64;

// out, prob_estimates and dec_values (when not null) of queries x[0..count)
// of a batch, each answered by the single-instance functions from kernel
// values computed block-wise.
void predict_block(const svm_model *model, svm_node *const *x, int count, double *out,
                   double *prob_estimates, double *dec_values) {
    int l = model->l;
    long long nr_class = model->nr_class;
    long long nr_dec = decision_value_count(model);
    double *kvalue = malloc_array<double>(static_cast<long>(count) * l);
    if (kvalue != nullptr) {
        QueryKernel kernels[BATCH_BLOCK];
        for (int q = 0; q < count; q++) kernels[q] = QueryKernel(x[q], model->param);
        for (int s = 0; s < l; s += SV_PASS) {
            int e = std::min(l, s + SV_PASS);
            for (int q = 0; q < count; q++) {
                double *values = kvalue + static_cast<long>(q) * l;
                for (int i = s; i < e; i++) values[i] = kernels[q](model->SV[i]);
            }
        }
    }
    // Without room for the block's values, each query computes its own.
    for (int q = 0; q < count; q++) {
        kernel_values_ahead = kvalue != nullptr ? kvalue + static_cast<long>(q) * l : nullptr;
        if (prob_estimates != nullptr)
            out[q] = svm_predict_probability(model, x[q], prob_estimates + q * nr_class);
        else
            out[q] = svm_predict(model, x[q]);
        if (dec_values != nullptr) svm_predict_values(model, x[q], dec_values + q * nr_dec);
    }
    kernel_values_ahead = nullptr;
    free(kvalue);
}

}  // namespace

extern "C" SVM_API void svm_predict_batch(const svm_model *model, svm_node *const *x, int n,
                                          double *out, double *prob_estimates,
                                          double *dec_values) {
    if (n <= 0) return;
    long long nr_class = model->nr_class;
    long long nr_dec = decision_value_count(model);
    int blocks = static_cast<int>((static_cast<long long>(n) + BATCH_BLOCK - 1) / BATCH_BLOCK);
    svmkit::parallel_for(blocks, svmkit::thread_count(), [&](int b) {
        int first = b * BATCH_BLOCK;
        int count = std::min(BATCH_BLOCK, n - first);
        predict_block(model, x + first, count, out + first,
                      prob_estimates != nullptr ? prob_estimates + first * nr_class : nullptr,
                      dec_values != nullptr ? dec_values + first * nr_dec : nullptr);
    });
}
