// Micro-benchmarks of the innermost work: kernel column fills, sparse dot
// products on sparse and on dense rows, and one prediction.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel.h"
#include "qmatrix.h"
#include "svm.h"

namespace {

// l random rows of `dim` features, each present with probability density.
struct Rows {
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    std::vector<double> y;
    svm_problem prob{};

    Rows(int l, int dim, double density) {
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < l; i++) {
            std::vector<svm_node> row;
            for (int k = 1; k <= dim; k++)
                if (u(gen) < density) row.push_back({k, u(gen)});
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
void BM_ColumnFill(benchmark::State &state) {
    Rows rows(2000, 784, 0.5);
    svm_parameter param = rbf_parameter();
    std::vector<signed char> y(2000);
    for (int i = 0; i < 2000; i++) y[i] = static_cast<signed char>(rows.y[i]);
    svmkit::SVC_Q Q(rows.prob, param, y.data());
    int column = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Q.get_Q(column, 2000));
        column = (column + 7) % 2000;
    }
}
BENCHMARK(BM_ColumnFill)->Unit(benchmark::kMicrosecond);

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

}  // namespace

BENCHMARK_MAIN();
