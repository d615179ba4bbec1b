// End-to-end training and prediction benchmark.
//
// Each case runs in a child process so that its peak memory is its own. The
// table goes to standard output and, as CSV, to the file named by the first
// argument (default bench_results.csv). Options: --threads LIST (comma
// separated, 0 = all cores; default "1,2,0"), --cases LIST (names below),
// --cache MB (the kernel cache of every case; default 100), --train-only
// (skips the predictions, for quick experiments on training), --repeat N
// (runs each row N times and reports the fastest times; default 1).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fashion_mnist.h"
#include "kernel.h"
#include "svm.h"

namespace {

using bench::SparseSet;

struct Case {
    std::string name;
    std::string data;
    std::string formulation;
    std::function<void(SparseSet &, SparseSet &, svm_parameter &)> setup;
};

struct Result {
    double train_seconds = 0;
    double predict_seconds = 0;  // one query at a time, the library's threads inside
    double batch_seconds = 0;    // svm_predict_batch, as svmkit predict uses it
    bool batch_differs = false;  // the batch answered unlike the single calls
    long long iterations = 0;
    long long kernel_evaluations = 0;
    double quality = 0;  // accuracy in percent, or mean squared error
    unsigned long long model_hash = 0;
};

long long iterations_seen = 0;

// Sums the iteration counts of every solver run from the training output.
void count_iterations(const char *text) {
    const char *p = strstr(text, "#iter = ");
    if (p != nullptr) iterations_seen += atoll(p + 8);
}

svm_parameter base_parameter() {
    svm_parameter p;
    memset(&p, 0, sizeof p);
    p.svm_type = C_SVC;
    p.kernel_type = RBF;
    p.degree = 3;
    p.gamma = 0.05;
    p.cache_size = 100;
    p.eps = 1e-3;
    p.C = 10;
    p.nu = 0.5;
    p.p = 0.1;
    p.shrinking = 1;
    return p;
}

// Friedman's first regression function on [0, 1]^10 with unit noise.
SparseSet friedman(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 1);
    SparseSet set;
    for (int i = 0; i < n; i++) {
        double x[10];
        for (double &v : x) v = u(gen);
        set.y.push_back(10 * sin(M_PI * x[0] * x[1]) + 20 * (x[2] - 0.5) * (x[2] - 0.5) +
                        10 * x[3] + 5 * x[4] + noise(gen));
        set.start.push_back(set.nodes.size());
        for (int k = 0; k < 10; k++) set.nodes.push_back({k + 1, x[k]});
        set.nodes.push_back({-1, 0});
    }
    set.finish();
    return set;
}

std::vector<Case> all_cases() {
    return {
        {"fmnist10", "Fashion-MNIST 10 classes, 10000 train", "c-svc rbf C=10 g=0.05",
         [](SparseSet &train, SparseSet &test, svm_parameter &) {
             train = bench::load_fashion_mnist("train", 0, 10000);
             test = bench::load_fashion_mnist("t10k", 0, 10000);
         }},
        {"fmnist06", "Fashion-MNIST classes 0 and 6, 12000 train", "c-svc rbf C=10 g=0.05",
         [](SparseSet &train, SparseSet &test, svm_parameter &) {
             train = bench::load_fashion_mnist("train", 0, 60000, {0, 6});
             test = bench::load_fashion_mnist("t10k", 0, 10000, {0, 6});
         }},
        {"friedman-svr", "Friedman #1, 8000 train", "epsilon-svr rbf C=10 g=0.5 p=0.5",
         [](SparseSet &train, SparseSet &test, svm_parameter &param) {
             train = friedman(8000, 1);
             test = friedman(2000, 2);
             param.svm_type = EPSILON_SVR;
             param.gamma = 0.5;
             param.C = 10;
             param.p = 0.5;
         }},
        {"fmnist10-prob", "Fashion-MNIST 10 classes, 3000 train", "c-svc rbf C=10 g=0.05 probability",
         [](SparseSet &train, SparseSet &test, svm_parameter &param) {
             train = bench::load_fashion_mnist("train", 0, 3000);
             test = bench::load_fashion_mnist("t10k", 0, 2000);
             param.probability = 1;
         }},
    };
}

unsigned long long file_hash(const char *path) {
    FILE *fp = fopen(path, "rb");
    unsigned long long h = 1469598103934665603ULL;
    if (fp == nullptr) return 0;
    int c;
    while ((c = fgetc(fp)) != EOF) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    fclose(fp);
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Predicts every test instance with one svm_predict_batch call (what
// svmkit predict uses) into `answers`; returns the wall time.
double batch_prediction_seconds(const svm_model *model, const SparseSet &test, bool probability,
                                std::vector<double> &answers) {
    int n = test.prob.l;
    answers.assign(static_cast<size_t>(n), 0.0);
    std::vector<double> estimates(probability ? static_cast<size_t>(n) * svm_get_nr_class(model) : 0);
    auto start = std::chrono::steady_clock::now();
    svm_predict_batch(model, test.prob.x, n, answers.data(), probability ? estimates.data() : nullptr,
                      nullptr);
    return seconds_since(start);
}

double cache_mb = 0;      // 0: each case's own
bool train_only = false;

Result run_case(const Case &c, int threads) {
    SparseSet train, test;
    svm_parameter param = base_parameter();
    c.setup(train, test, param);
    if (cache_mb > 0) param.cache_size = cache_mb;
    svm_set_num_threads(threads);
    svm_set_info_callback(count_iterations);
    srand(1);

    Result r;
    long long evaluations_before = svmkit::kernel_evaluations();
    auto start = std::chrono::steady_clock::now();
    svm_model *model = svm_train(&train.prob, &param);
    r.train_seconds = seconds_since(start);
    r.kernel_evaluations = svmkit::kernel_evaluations() - evaluations_before;
    r.iterations = iterations_seen;
    if (train_only) {
        svm_destroy_model(model);
        return r;
    }

    start = std::chrono::steady_clock::now();
    bool regression = param.svm_type == EPSILON_SVR || param.svm_type == NU_SVR;
    std::vector<double> estimates(static_cast<size_t>(svm_get_nr_class(model)));
    std::vector<double> single(static_cast<size_t>(test.prob.l));
    double error = 0;
    int correct = 0;
    for (int i = 0; i < test.prob.l; i++) {
        double v = param.probability ? svm_predict_probability(model, test.prob.x[i], estimates.data())
                                     : svm_predict(model, test.prob.x[i]);
        single[i] = v;
        error += (v - test.prob.y[i]) * (v - test.prob.y[i]);
        if (v == test.prob.y[i]) ++correct;
    }
    r.predict_seconds = seconds_since(start);
    r.quality = regression ? error / test.prob.l : 100.0 * correct / test.prob.l;
    std::vector<double> batch;
    r.batch_seconds = batch_prediction_seconds(model, test, param.probability != 0, batch);
    r.batch_differs = batch != single;

    char path[] = "/tmp/svmkit_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
        if (svm_save_model(path, model) == 0) r.model_hash = file_hash(path);
        unlink(path);
    }
    svm_destroy_model(model);
    return r;
}

// Runs a case in a child process; returns false when the child failed.
bool run_in_child(const Case &c, int threads, Result &r, long &peak_kb) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result child = run_case(c, threads);
        ssize_t written = write(fds[1], &child, sizeof child);
        _exit(written == sizeof child ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    peak_kb = usage.ru_maxrss;
    return got == sizeof r && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int repeats = 1;

// Runs a case `repeats` times; keeps the fastest of each time (the machine's
// other load only ever slows a run down), the largest peak memory, and
// fails when any run fails or answers differently from the first.
bool run_repeated(const Case &c, int threads, Result &best, long &peak_kb) {
    for (int k = 0; k < repeats; k++) {
        Result r;
        long peak = 0;
        if (!run_in_child(c, threads, r, peak)) return false;
        if (k == 0) {
            best = r;
            peak_kb = peak;
            continue;
        }
        if (r.model_hash != best.model_hash || r.quality != best.quality) return false;
        best.train_seconds = std::min(best.train_seconds, r.train_seconds);
        best.predict_seconds = std::min(best.predict_seconds, r.predict_seconds);
        best.batch_seconds = std::min(best.batch_seconds, r.batch_seconds);
        best.batch_differs = best.batch_differs || r.batch_differs;
        peak_kb = std::max(peak_kb, peak);
    }
    return true;
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> parts;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char **argv) {
    std::string csv_path = "bench_results.csv";
    std::string thread_list = "1,2,0";
    std::string case_list;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc)
            thread_list = argv[++i];
        else if (arg == "--cases" && i + 1 < argc)
            case_list = argv[++i];
        else if (arg == "--cache" && i + 1 < argc)
            cache_mb = atof(argv[++i]);
        else if (arg == "--train-only")
            train_only = true;
        else if (arg == "--repeat" && i + 1 < argc)
            repeats = std::max(1, atoi(argv[++i]));
        else
            csv_path = arg;
    }
    FILE *csv = fopen(csv_path.c_str(), "w");
    if (csv == nullptr) {
        fprintf(stderr, "cannot write %s\n", csv_path.c_str());
        return 1;
    }
    fprintf(csv, "case,data,formulation,threads,train_s,predict_s,batch_predict_s,iterations,kernel_evaluations,quality,peak_mb,model_hash\n");
    for (const Case &c : all_cases())
        printf("%-14s %s; %s\n", c.name.c_str(), c.data.c_str(), c.formulation.c_str());
    printf("\n%-14s %7s %9s %9s %9s %10s %14s %9s %8s  %s\n", "case", "threads", "train_s",
           "predict_s", "batch_s", "iter", "kernel_evals", "acc/mse", "peak_mb", "model hash");

    std::vector<std::string> wanted = split(case_list);
    bool failed = false;
    for (const Case &c : all_cases()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
            continue;
        for (const std::string &t : split(thread_list)) {
            int threads = atoi(t.c_str());
            svm_set_num_threads(threads);
            int shown = svm_get_num_threads();
            Result r;
            long peak_kb = 0;
            if (!run_repeated(c, threads, r, peak_kb)) {
                fprintf(stderr, "case %s with %d threads failed\n", c.name.c_str(), shown);
                failed = true;
                continue;
            }
            if (r.batch_differs) {
                fprintf(stderr, "case %s with %d threads: batch predictions differ from single calls\n",
                        c.name.c_str(), shown);
                failed = true;
            }
            printf("%-14s %7d %9.2f %9.2f %9.2f %10lld %14lld %9.4f %8.1f  %016llx\n",
                   c.name.c_str(), shown, r.train_seconds, r.predict_seconds, r.batch_seconds,
                   r.iterations, r.kernel_evaluations, r.quality, peak_kb / 1024.0, r.model_hash);
            fprintf(csv, "%s,\"%s\",\"%s\",%d,%.3f,%.3f,%.3f,%lld,%lld,%.6f,%.1f,%016llx\n", c.name.c_str(),
                    c.data.c_str(), c.formulation.c_str(), shown, r.train_seconds,
                    r.predict_seconds, r.batch_seconds, r.iterations, r.kernel_evaluations,
                    r.quality, peak_kb / 1024.0, r.model_hash);
            fflush(stdout);
        }
    }
    fclose(csv);
    return failed ? 1 : 0;
}
