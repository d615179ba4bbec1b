// The cost of the context calls against the classic ones.
//
// Each workload runs 10 times through the classic calls (srand, svm_train,
// svm_cross_validation) and 10 times through a context with the same seed
// and thread count (svm_context_train, svm_context_cross_validation),
// alternating one of each (and which goes first), and prints the median seconds of both and the
// ratio context / classic (1.01 is 1% slower). Output is discarded by both:
// a callback that ignores the text for the classic calls, a null sink for
// the context.
//
// Workloads: a 3000-instance three-class problem on one thread and on all
// processors (long solver runs: the cost per iteration), sonar's five-fold
// cross-validation with probability fitting (many short runs), and 50
// trainings of glass in a row (the cost per call).
//
// Usage: svmkit_context_bench [DATA_DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "data_file.h"
#include "svm.h"

namespace {

const int kRuns = 10;

struct Problem {
    std::vector<std::vector<svm_node>> rows;
    std::vector<svm_node *> x;
    std::vector<double> y;
    svm_problem prob{};
    void finish() {
        x.clear();
        for (auto &r : rows) x.push_back(r.data());
        prob.l = static_cast<int>(y.size());
        prob.x = x.data();
        prob.y = y.data();
    }
};

// Three overlapping classes in 10 dimensions from a fixed congruence.
Problem generated(int n) {
    Problem p;
    unsigned int state = 7;
    for (int i = 0; i < n; i++) {
        std::vector<svm_node> row;
        for (int f = 1; f <= 10; f++) {
            state = state * 1103515245u + 12345u;
            row.push_back({f, (state >> 8) / 16777216.0 + (f == i % 3 + 1 ? 0.3 : 0)});
        }
        row.push_back({-1, 0});
        p.rows.push_back(row);
        p.y.push_back(i % 3);
    }
    p.finish();
    return p;
}

void ignore(const char *) {}

struct Workload {
    std::string name;
    const svm_problem *prob;
    svm_parameter param;
    int folds;    // > 0: cross-validation
    int repeat;   // calls per run
    int threads;  // 0: all processors
};

double seconds_of(const std::function<void()> &f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

void classic_run(const Workload &w, std::vector<double> &target) {
    svm_set_num_threads(w.threads);
    srand(1);
    for (int r = 0; r < w.repeat; r++) {
        if (w.folds > 0)
            svm_cross_validation(w.prob, &w.param, w.folds, target.data());
        else
            svm_destroy_model(svm_train(w.prob, &w.param));
    }
}

void context_run(const Workload &w, std::vector<double> &target) {
    svm_context *ctx = svm_context_new();
    svm_context_set_messages(ctx, nullptr, nullptr);
    svm_context_set_threads(ctx, w.threads);
    svm_context_set_seed(ctx, 1);
    for (int r = 0; r < w.repeat; r++) {
        if (w.folds > 0)
            svm_context_cross_validation(ctx, w.prob, &w.param, w.folds, nullptr, target.data());
        else
            svm_destroy_model(svm_context_train(ctx, w.prob, &w.param, nullptr));
    }
    svm_context_free(ctx);
}

svmkit::DataSet read(const std::string &dir, const char *name) {
    svmkit::DataSet data;
    std::string error;
    if (!svmkit::read_data_file(dir + "/" + name, svmkit::IndexBase::features, data, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        exit(1);
    }
    return data;
}

}  // namespace

int main(int argc, char **argv) {
    std::string data_dir = argc > 1 ? argv[1] : SVMKIT_DATA_DIR;
    svm_set_info_callback(ignore);
    Problem large = generated(3000);
    svmkit::DataSet sonar = read(data_dir, "sonar.train");
    svmkit::DataSet glass = read(data_dir, "glass.train");

    svm_parameter base;
    svm_default_parameter(&base);
    std::vector<Workload> workloads;
    svm_parameter p = base;
    p.gamma = 2;
    p.C = 50;
    workloads.push_back({"generated3000 1 thread", &large.prob, p, 0, 1, 1});
    workloads.push_back({"generated3000 all threads", &large.prob, p, 0, 1, 0});
    p = base;
    p.gamma = 1.0 / sonar.max_index();
    p.probability = 1;
    workloads.push_back({"sonar 5-fold probability", &sonar.problem(), p, 5, 4, 0});
    p = base;
    p.gamma = 0.5;
    workloads.push_back({"glass x50 1 thread", &glass.problem(), p, 0, 50, 1});

    printf("%-28s %12s %12s %9s\n", "workload", "classic s", "context s", "ratio");
    bool within = true;
    for (const Workload &w : workloads) {
        std::vector<double> target(static_cast<size_t>(w.prob->l));
        std::vector<double> classic, context;
        // One of each unmeasured first, so that neither pays the first call.
        classic_run(w, target);
        context_run(w, target);
        for (int run = 0; run < kRuns; run++) {
            // Which goes first alternates too, against drifts of the clock rate.
            if (run % 2 == 0) classic.push_back(seconds_of([&] { classic_run(w, target); }));
            context.push_back(seconds_of([&] { context_run(w, target); }));
            if (run % 2 == 1) classic.push_back(seconds_of([&] { classic_run(w, target); }));
        }
        double a = median(classic), b = median(context);
        printf("%-28s %12.4f %12.4f %9.4f\n", w.name.c_str(), a, b, b / a);
        if (b / a > 1.01) within = false;
    }
    svm_set_num_threads(0);
    printf("context path %s 1%% of the classic path (median of %d runs)\n",
           within ? "within" : "NOT within", kRuns);
    return 0;
}
