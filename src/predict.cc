#include "predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "common.h"
#include "kernel.h"
#include "math_calls.h"
#include "probability.h"
#include "row_store.h"
#include "simd.h"
#include "svm.h"
#include "threads.h"

namespace svmkit {
namespace {

// malloc_array that answers null instead of throwing: prediction answers
// NaN when memory runs out.
template <class T>
T *try_malloc_array(long long n) {
    try {
        return malloc_array<T>(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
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
          row_len(param.kernel_type == PRECOMPUTED ? Kernel::row_length(query) : 0) {}

    double operator()(const svm_node *sv) const {
        if (param->kernel_type == PRECOMPUTED) return Kernel::precomputed_value(query, row_len, sv);
        return Kernel::k_function(query, sv, *param);
    }

private:
    const svm_node *query = nullptr;
    const svm_parameter *param = nullptr;
    int row_len = 0;
};

// Kernel values between one query and sv[0..n): long lists are shared among
// the library's threads (each value is independent, so the result is the
// same for any thread count).
void kernel_values(const QueryKernel &kernel, svm_node *const *sv, int n, int query_length,
                   double *values) {
    struct Range {
        const QueryKernel &kernel;
        svm_node *const *sv;
        double *values;
    } range{kernel, sv, values};
    long long work = static_cast<long long>(n) * (2 * query_length + 16);
    // One captured pointer: the body is stored without an allocation.
    parallel_ranges(0, n, work, [&range](int lo, int hi) {
        for (int i = lo; i < hi; i++) range.values[i] = range.kernel(range.sv[i]);
    });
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

// Kernel values per chunk of the single-function path, which keeps them
// on the stack.
const int SINGLE_CHUNK = 2048;

// The decision value of a one-class or regression model at x, computed
// chunk by chunk without allocating; the sum adds its terms in support
// vector order, as the kernel-value path does.
double single_decision_value(const svm_model *model, const svm_node *x) {
    QueryKernel kernel(x, model->param);
    int query_length = Kernel::row_length(x);
    const double *sv_coef = model->sv_coef[0];
    double kvalue[SINGLE_CHUNK];
    double sum = 0;
    for (int s = 0; s < model->l; s += SINGLE_CHUNK) {
        int n = std::min(SINGLE_CHUNK, model->l - s);
        kernel_values(kernel, model->SV + s, n, query_length, kvalue);
        for (int i = 0; i < n; i++) sum += sv_coef[s + i] * kvalue[i];
    }
    return sum - model->rho[0];
}

}  // namespace

long long decision_value_count(const svm_model *model) {
    if (has_single_function(model->param.svm_type)) return 1;
    long long pairs = pair_count(model->nr_class);
    // Beyond this the values of one instance have no address range.
    return pairs <= static_cast<long long>(PTRDIFF_MAX / sizeof(double)) ? pairs : -1;
}

bool decision_values_from_kernel(const svm_model *model, const double *kvalue,
                                 double *dec_values) {
    if (has_single_function(model->param.svm_type)) {
        const double *sv_coef = model->sv_coef[0];
        double sum = 0;
        for (int i = 0; i < model->l; i++) sum += sv_coef[i] * kvalue[i];
        dec_values[0] = sum - model->rho[0];
        return true;
    }
    long long pairs = decision_value_count(model);
    int nr_class = model->nr_class;
    if (pairs < 0) return false;
    if (nr_class < 1) return true;  // no pairs
    int *start = try_malloc_array<int>(nr_class);
    if (start == nullptr) return false;
    start[0] = 0;
    for (int i = 1; i < nr_class; i++) start[i] = start[i - 1] + model->nSV[i - 1];
    pair_sums(model, start, kvalue, dec_values);
    for (long long p = 0; p < pairs; p++) dec_values[p] -= model->rho[p];
    free(start);
    return true;
}

double answer_from_decision_values(const svm_model *model, const double *dec_values) {
    int svm_type = model->param.svm_type;
    if (svm_type == ONE_CLASS) return dec_values[0] > 0 ? 1 : -1;
    if (has_single_function(svm_type)) return dec_values[0];

    int nr_class = model->nr_class;
    // A classifier trained on no data has no class to name.
    if (nr_class < 1) return NAN;
    int *vote = try_malloc_array<int>(nr_class);
    if (vote == nullptr) return NAN;
    for (int i = 0; i < nr_class; i++) vote[i] = 0;
    long long p = 0;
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
    return model->label[vote_max_idx];
}

bool has_class_probabilities(const svm_model *model) {
    return is_classification(model->param.svm_type) && model->probA != nullptr &&
           model->probB != nullptr && model->nr_class >= 1;
}

double probabilities_from_decision_values(const svm_model *model, const double *dec_values,
                                          double *prob_estimates) {
    int nr_class = model->nr_class;
    const double min_prob = 1e-7;
    double **pairwise_prob = try_malloc_array<double *>(nr_class);
    if (pairwise_prob == nullptr) return NAN;
    int rows = 0;
    while (rows < nr_class && (pairwise_prob[rows] = try_malloc_array<double>(nr_class)) != nullptr) rows++;
    if (rows < nr_class) {
        for (int i = 0; i < rows; i++) free(pairwise_prob[i]);
        free(pairwise_prob);
        return NAN;
    }
    long long k = 0;
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++) {
            double v = sigmoid_predict(dec_values[k], model->probA[k], model->probB[k]);
            // NaN fails the first test and is clipped to min_prob
            if (!(v > min_prob))
                v = min_prob;
            else if (!(v < 1 - min_prob))
                v = 1 - min_prob;
            pairwise_prob[i][j] = v;
            pairwise_prob[j][i] = 1 - v;
            k++;
        }
    multiclass_probability(nr_class, pairwise_prob, prob_estimates);

    int prob_max_idx = 0;
    for (int i = 1; i < nr_class; i++)
        if (prob_estimates[i] > prob_estimates[prob_max_idx]) prob_max_idx = i;
    for (int i = 0; i < nr_class; i++) free(pairwise_prob[i]);
    free(pairwise_prob);
    return model->label[prob_max_idx];
}

}  // namespace svmkit

using svmkit::decision_value_count;
using svmkit::try_malloc_array;

extern "C" SVMKIT_API void svm_predict_values(const svm_model *model, const svm_node *x,
                                              double *dec_values) {
    if (svmkit::has_single_function(model->param.svm_type)) {
        dec_values[0] = svmkit::single_decision_value(model, x);
        return;
    }
    long long pairs = decision_value_count(model);
    if (pairs <= 0) return;  // nothing to write, or too many values to address
    int l = model->l;
    double *kvalue = try_malloc_array<double>(l);
    bool done = false;
    if (kvalue != nullptr) {
        svmkit::QueryKernel kernel(x, model->param);
        svmkit::kernel_values(kernel, model->SV, l, svmkit::Kernel::row_length(x), kvalue);
        done = svmkit::decision_values_from_kernel(model, kvalue, dec_values);
        free(kvalue);
    }
    // Out of memory: answers that no caller can take for a decision.
    if (!done) std::fill(dec_values, dec_values + pairs, NAN);
}

extern "C" SVMKIT_API double svm_predict(const svm_model *model, const svm_node *x) {
    if (svmkit::has_single_function(model->param.svm_type)) {
        double value = svmkit::single_decision_value(model, x);
        return svmkit::answer_from_decision_values(model, &value);
    }
    long long pairs = decision_value_count(model);
    if (model->nr_class < 1 || pairs < 0) return NAN;
    double *dec_values = try_malloc_array<double>(pairs);
    if (dec_values == nullptr) return NAN;
    svm_predict_values(model, x, dec_values);
    double answer = svmkit::answer_from_decision_values(model, dec_values);
    free(dec_values);
    return answer;
}

namespace {

// Queries per block of the batch prediction, and support vectors per pass
// over a block: a pass's rows stay in the processor's cache while every
// query of the block is measured against them.
const int BATCH_BLOCK = 8;
const int SV_PASS = 64;

// A batch's support vectors in the row store's compact form, built once per
// batch and read by every thread. It gives each query's dot products or
// squared distances with the support vectors bit for bit as the sparse
// merges of the single-instance calls give them, so the kernel values and
// every answer are the same (see row_store.h); queries the store cannot take
// (indices not ascending, a value not finite) take the merges themselves.
class SupportVectorStore {
public:
    // Null when the copy would not pay or does not fit: a precomputed
    // kernel, too small a batch, rows without a dense form, or a copy
    // (with the dense query) larger than the support vectors themselves
    // and above 4 MB.
    static std::unique_ptr<SupportVectorStore> make(const svm_model *model, int queries) {
        int kernel = model->param.kernel_type;
        if (queries < BATCH_BLOCK || model->l <= 0 ||
            !(kernel == LINEAR || kernel == POLYNOMIAL || kernel == RBF || kernel == SIGMOID))
            return nullptr;
        long long nodes = 0;
        for (int i = 0; i < model->l; i++) nodes += svmkit::row_length(model->SV[i]) + 1;
        // At most the support vectors' own size, or a few megabytes; for
        // the kernels that take dot products, postings beside (12 bytes a
        // node): an RBF prediction takes the merge's squared distances,
        // which the blocked and expanded layouts give faster (see
        // row_store.h) and postings not at all.
        bool distances = kernel == RBF;
        long long per_node = static_cast<long long>(sizeof(svm_node)) + (distances ? 0 : 12);
        long long room = std::max(nodes * per_node, 4LL << 20);
        if (room > std::numeric_limits<long>::max()) return nullptr;
        std::unique_ptr<SupportVectorStore> store(new SupportVectorStore(
            model, static_cast<long>(room),
            distances ? svmkit::RowStore::Products::distances : svmkit::RowStore::Products::dots));
        if (!store->rows.has_dots()) return nullptr;
        return store;
    }

    // values[i] = the kernel value of the query and support vector i, for
    // every support vector; false (nothing written) when the query is not
    // one the store takes.
    bool kernel_values(const svm_node *query, double *values) const {
        if (!takes(query)) return false;
        const svm_parameter &param = model->param;
        int l = model->l;
        // The store's positions are its row numbers: it never swaps. The
        // postings need no dense query.
        if (param.kernel_type == RBF || !rows.query_posting_dots(query, values)) {
            int features = rows.query_length();
            double *dense = nullptr;
            if (features > 0) {
                try {
                    dense = svmkit::thread_dense_scratch(static_cast<size_t>(features));
                } catch (const std::bad_alloc &) {
                    return false;
                }
            }
            for (const svm_node *p = query; p->index != -1 && p->index < features; ++p) dense[p->index] = p->value;
            if (param.kernel_type == RBF)
                rows.query_squared_distances(query, dense, 0, l, values);
            else
                rows.query_dots(query, dense, 0, l, values);
            for (const svm_node *p = query; p->index != -1 && p->index < features; ++p) dense[p->index] = 0.0;
        }
        if (param.kernel_type == RBF) {
            svmkit::ExpFunction exp_of = svmkit::kernel_exp();
            for (int i = 0; i < l; i++) values[i] = exp_of(-param.gamma * values[i]);
        } else if (param.kernel_type == POLYNOMIAL) {
            for (int i = 0; i < l; i++)
                values[i] = svmkit::int_power(param.gamma * values[i] + param.coef0, param.degree);
        } else if (param.kernel_type == SIGMOID) {
            for (int i = 0; i < l; i++) values[i] = tanh(param.gamma * values[i] + param.coef0);
        }
        return true;
    }

    // kernel_values for the `count` queries of a block (at most
    // BATCH_BLOCK) into values + q * l; taken[q] false (nothing written)
    // for a query the store does not take. RBF squared distances come from
    // one pass over the support vectors for all the queries (a store for
    // distances is blocked or expanded, see RowStore), when their dense
    // forms fit the thread's scratch.
    void kernel_values(svm_node *const *queries, int count, double *values, bool *taken) const {
        static_assert(BATCH_BLOCK <= svmkit::SIMD_MAX_QUERIES, "a block's queries in one pass");
        int features = rows.query_length();
        int l = model->l;
        if (model->param.kernel_type != RBF || features > MAX_SHARED_FEATURES) {
            for (int q = 0; q < count; q++) taken[q] = kernel_values(queries[q], values + static_cast<long long>(q) * l);
            return;
        }
        const svm_node *query[BATCH_BLOCK];
        const double *dense[BATCH_BLOCK];
        double *out[BATCH_BLOCK];
        int n = 0;
        for (int q = 0; q < count; q++) {
            taken[q] = takes(queries[q]);
            if (taken[q]) {
                query[n] = queries[q];
                out[n++] = values + static_cast<long long>(q) * l;
            }
        }
        if (n == 0) return;
        double *scratch;
        try {
            scratch = svmkit::thread_dense_scratch(static_cast<size_t>(n) * static_cast<size_t>(features));
        } catch (const std::bad_alloc &) {
            for (int q = 0; q < count; q++) taken[q] = false;
            return;
        }
        for (int q = 0; q < n; q++) {
            double *d = scratch + static_cast<size_t>(q) * static_cast<size_t>(features);
            for (const svm_node *p = query[q]; p->index != -1 && p->index < features; ++p) d[p->index] = p->value;
            dense[q] = d;
        }
        rows.query_squared_distances(query, dense, n, out);
        svmkit::ExpFunction exp_of = svmkit::kernel_exp();
        double gamma = model->param.gamma;
        for (int q = 0; q < n; q++) {
            for (int i = 0; i < l; i++) out[q][i] = exp_of(-gamma * out[q][i]);
            double *d = scratch + static_cast<size_t>(q) * static_cast<size_t>(features);
            for (const svm_node *p = query[q]; p->index != -1 && p->index < features; ++p) d[p->index] = 0.0;
        }
    }

private:
    // Queries of more features than this take their squared distances one
    // at a time, so that a block's dense forms stay within a few megabytes.
    static const int MAX_SHARED_FEATURES = 1 << 16;

    // Whether the store takes the query: ascending indices, finite values.
    static bool takes(const svm_node *query) {
        int previous = -1;
        for (const svm_node *p = query; p->index != -1; ++p) {
            if (p->index <= previous || !std::isfinite(p->value)) return false;
            previous = p->index;
        }
        return true;
    }

    SupportVectorStore(const svm_model *model, long room, svmkit::RowStore::Products products)
        : model(model), rows(model->l, model->SV, true, room, nullptr, products) {}

    const svm_model *model;
    svmkit::RowStore rows;
};

// The answers of queries x[0..count) of a batch as the single-instance
// calls give them: out[q], and when not null the nr_class estimates of
// svm_predict_probability and the decision values of svm_predict_values,
// from kernel values computed block-wise.
void predict_block(const svm_model *model, const SupportVectorStore *store, svm_node *const *x,
                   int count, double *out, double *prob_estimates, double *dec_values) {
    int l = model->l;
    long long nr_class = model->nr_class;
    long long nr_dec = decision_value_count(model);
    bool probabilities = prob_estimates != nullptr && svmkit::has_class_probabilities(model);
    double *kvalue = try_malloc_array<double>(static_cast<long long>(count) * l);
    double *own_dec = dec_values == nullptr ? try_malloc_array<double>(nr_dec) : nullptr;
    if (kvalue == nullptr || (dec_values == nullptr && own_dec == nullptr)) {
        // Without room for the block's values, each query computes its own.
        for (int q = 0; q < count; q++) {
            if (prob_estimates != nullptr)
                out[q] = svm_predict_probability(model, x[q], prob_estimates + q * nr_class);
            else
                out[q] = svm_predict(model, x[q]);
            if (dec_values != nullptr) svm_predict_values(model, x[q], dec_values + q * nr_dec);
        }
        free(kvalue);
        free(own_dec);
        return;
    }
    svmkit::QueryKernel kernels[BATCH_BLOCK];
    bool merged[BATCH_BLOCK];
    bool taken[BATCH_BLOCK] = {};
    if (store != nullptr) store->kernel_values(x, count, kvalue, taken);
    for (int q = 0; q < count; q++) {
        kernels[q] = svmkit::QueryKernel(x[q], model->param);
        merged[q] = !taken[q];
    }
    for (int s = 0; s < l; s += SV_PASS) {
        int e = std::min(l, s + SV_PASS);
        for (int q = 0; q < count; q++) {
            if (!merged[q]) continue;
            double *values = kvalue + static_cast<long long>(q) * l;
            for (int i = s; i < e; i++) values[i] = kernels[q](model->SV[i]);
        }
    }
    for (int q = 0; q < count; q++) {
        double *dec = dec_values != nullptr ? dec_values + q * nr_dec : own_dec;
        if (!svmkit::decision_values_from_kernel(model, kvalue + static_cast<long long>(q) * l, dec)) {
            std::fill(dec, dec + nr_dec, NAN);
            out[q] = NAN;
        } else if (probabilities) {
            out[q] = svmkit::probabilities_from_decision_values(model, dec, prob_estimates + q * nr_class);
        } else {
            out[q] = svmkit::answer_from_decision_values(model, dec);
        }
    }
    free(kvalue);
    free(own_dec);
}

}  // namespace

extern "C" SVMKIT_API void svm_predict_batch(const svm_model *model, svm_node *const *x, int n,
                                             double *out, double *prob_estimates,
                                             double *dec_values) {
    if (n <= 0) return;
    long long nr_class = model->nr_class;
    long long nr_dec = decision_value_count(model);
    if (nr_dec < 0) {
        // More class pairs than can be addressed: refused, as one by one.
        std::fill(out, out + n, NAN);
        return;
    }
    std::unique_ptr<SupportVectorStore> store;
    try {
        store = SupportVectorStore::make(model, n);
    } catch (const std::bad_alloc &) {
        // Without room for the copy the merges do the work.
    }
    int blocks = static_cast<int>((static_cast<long long>(n) + BATCH_BLOCK - 1) / BATCH_BLOCK);
    svmkit::parallel_for(blocks, svmkit::thread_count(), [&](int b) {
        int first = b * BATCH_BLOCK;
        int count = std::min(BATCH_BLOCK, n - first);
        predict_block(model, store.get(), x + first, count, out + first,
                      prob_estimates != nullptr ? prob_estimates + first * nr_class : nullptr,
                      dec_values != nullptr ? dec_values + first * nr_dec : nullptr);
    });
}
