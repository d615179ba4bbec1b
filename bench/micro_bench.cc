// Micro-benchmarks of the innermost work: kernel column fills in each of
// the row store's layouts, sparse dot products on sparse and on dense rows,
// one prediction, and the C library's exp against a fixed one. The context
// shows the instruction level in use (SVMKIT_SIMD lowers it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel.h"
#include "math_calls.h"
#include "qmatrix.h"
#include "simd.h"
#include "svm.h"

namespace {

// l random rows of `dim` features, each present with probability density.
struct Rows {
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    std::vector<double> y;
    svm_problem prob{};

    // distinct > 0: values k / distinct (pixels have 256).
    Rows(int l, int dim, double density, int distinct = 0) {
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < l; i++) {
            std::vector<svm_node> row;
            for (int k = 1; k <= dim; k++)
                if (u(gen) < density) {
                    double v = u(gen);
                    if (distinct > 0) v = std::floor(v * distinct) / distinct;
                    row.push_back({k, v});
                }
            row.push_back({-1, 0});
            rows.push_back(row);
            y.push_back(i % 2 == 0 ? 1 : -1);
        }
        for (auto &r : rows) x.push_back(r.data());
        prob.l = l;
        prob.y = y.data();
        prob.x = x.data();
    }
};

svm_parameter rbf_parameter() {
    svm_parameter p;
    memset(&p, 0, sizeof p);
    p.svm_type = C_SVC;
    p.kernel_type = RBF;
    p.gamma = 0.05;
    p.cache_size = 1;
    p.eps = 1e-3;
    p.C = 1;
    p.shrinking = 1;
    return p;
}

void BM_Dot(benchmark::State &state) {
    Rows rows(2, 784, state.range(0) / 100.0);
    for (auto _ : state) benchmark::DoNotOptimize(svmkit::Kernel::dot(rows.x[0], rows.x[1]));
}
BENCHMARK(BM_Dot)->Arg(10)->Arg(50)->Arg(100);  // percent of features present

// One full column of a 2000-row problem; the tiny cache forces recomputation.
// Arguments: features, percent present, distinct values (0: continuous),
// cache megabytes; they pick the row store's layout (in the label).
void BM_ColumnFill(benchmark::State &state) {
    const int l = 2000;
    Rows rows(l, static_cast<int>(state.range(0)), state.range(1) / 100.0,
              static_cast<int>(state.range(2)));
    svm_parameter param = rbf_parameter();
    param.cache_size = static_cast<double>(state.range(3));
    std::vector<signed char> y(l);
    for (int i = 0; i < l; i++) y[i] = static_cast<signed char>(rows.y[i]);
    svmkit::RowStore store(l, rows.x.data(), true, svmkit::cache_budget_bytes(param.cache_size) / 4 * 3);
    const char *layouts[] = {"merge", "rows", "compact", "palette", "blocked_codes", "blocked_values"};
    state.SetLabel(layouts[static_cast<int>(store.layout())]);
    svmkit::SVC_Q Q(rows.prob, param, y.data());
    int column = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Q.get_Q(column, l));
        column = (column + 7) % l;
    }
    state.SetItemsProcessed(state.iterations() * l);
}
BENCHMARK(BM_ColumnFill)
    ->Args({784, 50, 256, 16})  // pixels
    ->Args({784, 60, 0, 64})    // dense, continuous
    ->Args({784, 40, 0, 64})    // half dense, continuous
    ->Args({784, 10, 256, 1})   // sparse pixels
    ->Args({784, 10, 0, 16})    // sparse, continuous
    ->Args({10, 100, 0, 1})     // low-dimensional
    ->Unit(benchmark::kMicrosecond);

void BM_Predict(benchmark::State &state) {
    Rows rows(1000, 784, 0.5);
    svm_parameter param = rbf_parameter();
    svm_set_info_callback([](const char *) {});
    svm_model *model = svm_train(&rows.prob, &param);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(svm_predict(model, rows.x[i]));
        i = (i + 1) % 1000;
    }
    svm_destroy_model(model);
    svm_set_info_callback(nullptr);
}
BENCHMARK(BM_Predict)->Unit(benchmark::kMicrosecond);

// A fixed exp, the same bits on every processor: exp(x) = 2^k exp(r) with
// x = k ln 2 + r, |r| <= ln 2 / 2 (ln 2 in two parts, so that k ln 2 is
// exact in its high part), exp(r) by its Taylor series to r^13 in Horner's
// order with plain multiplications and additions, then scaled by 2^k.
// About an ulp of error; only a measure of what such a function would cost.
double fixed_exp(double x) {
    if (!(x < 709.78)) return x != x ? x : HUGE_VAL;
    if (x < -745.2) return 0.0;
    const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    double k = std::nearbyint(x * 1.44269504088896338700);
    double r = (x - k * ln2_hi) - k * ln2_lo;
    double p = 1.0 / 6227020800.0;  // 1/13!
    const double c[] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
                        1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,
                        1.0 / 24.0,        1.0 / 6.0,        0.5,             1.0,
                        1.0};
    for (double ck : c) p = p * r + ck;
    return std::ldexp(p, static_cast<int>(k));
}

// Arguments of exp as the RBF kernel makes them: -gamma * squared distance.
std::vector<double> exp_arguments() {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-60, 0);
    std::vector<double> a(4096);
    for (double &v : a) v = u(gen);
    return a;
}

void BM_ExpLibm(benchmark::State &state) {
    std::vector<double> a = exp_arguments();
    for (auto _ : state)
        for (double v : a) benchmark::DoNotOptimize(exp(v));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(a.size()));
}
BENCHMARK(BM_ExpLibm);

// The kernels' exp: the C library's core entry, without the errno wrapper.
void BM_ExpKernel(benchmark::State &state) {
    std::vector<double> a = exp_arguments();
    svmkit::ExpFunction f = svmkit::kernel_exp();
    state.counters["core_entry"] = svmkit::is_exp_core(f) ? 1 : 0;
    for (auto _ : state)
        for (double v : a) benchmark::DoNotOptimize(f(v));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(a.size()));
}
BENCHMARK(BM_ExpKernel);

void BM_ExpFixed(benchmark::State &state) {
    std::vector<double> a = exp_arguments();
    // Largest difference from the C library, in units in the last place.
    double worst = 0;
    for (double v : a) {
        double e = exp(v), f = fixed_exp(v);
        worst = std::max(worst, std::fabs(e - f) / (std::nextafter(e, INFINITY) - e));
    }
    state.counters["max_ulp_vs_libm"] = worst;
    for (auto _ : state)
        for (double v : a) benchmark::DoNotOptimize(fixed_exp(v));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(a.size()));
}
BENCHMARK(BM_ExpFixed);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("svmkit_simd", svmkit::simd_level_name(svmkit::simd_level()));
    benchmark::AddCustomContext("svmkit_simd_cpu", svmkit::simd_level_name(svmkit::simd_cpu_level()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
