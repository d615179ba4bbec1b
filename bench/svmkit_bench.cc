// End-to-end training and prediction benchmark.
//
// Every measurement runs in a fresh process (this program started again
// with --child), so that its peak memory and its first call are its own.
// Tables, each headed by the machine's core count and instruction level
// (the library's choice, simd.h, from the processor and SVMKIT_SIMD; a
// baseline build older than that choice runs at the baseline x86-64
// level):
//
//   cases    training, query-at-a-time and batch prediction of the large
//            cases at each thread count; fmnist60 runs at all cores only
//            unless named in --cases
//   small    the bundled sonar and glass training sets and a 600-instance
//            problem: milliseconds per call in a loop of svm_train calls
//            (median over the calls) and for a cold call, the first
//            svm_train of a fresh process (median over 21 processes)
//   scaling  classes 0 and 6 of Fashion-MNIST with the first 1500, 3000,
//            6000 and all 12000 instances, and the exponent of training
//            time in n (least squares on log-log)
//
// The tables go to standard output and, as CSV, to the file named by the
// first argument (default bench_results.csv; the small and scaling tables
// to NAME_small.csv and NAME_scaling.csv beside it).
//
// Options: --threads LIST (comma separated, 0 = all cores; default
// "1,2,0"), --cases LIST (case names, or the table names small and
// scaling; default all), --cache MB (the kernel cache of every case;
// default 100), --train-only (skips the predictions), --repeat N (runs
// each row N times and reports the fastest; default 1), --library PATH
// (measures that build of the library, loaded with dlopen, instead of the
// one linked in), and --baseline REV: builds the library of commit REV of
// this repository (a git worktree in a scratch directory; CXXFLAGS in the
// environment reach its compiler) and measures it against the current
// library (bench's own build of libsvm.so), both through the public
// interface, alternating one run of each at a time (at least three of each,
// --repeat more), and prints medians, minima and their ratios
// (baseline / current: above 1 means the current library is faster).
// --ceiling measures instead what the machine allows a split of one
// training over N threads (each N of --threads above 1, each large case of
// --cases, training only): in rounds of three runs (at least three rounds,
// --repeat more), the one-thread training alone, the N-thread training,
// and N one-thread trainings at once; it prints the medians, the N-thread
// speed-up, the ceiling (the sum of the copies' speeds against one alone:
// N when running N at once slows none of them), the speed-up's share of it
// and the N-thread training's user time against the one-thread one's (the
// process's user time over the svm_train call), also to NAME_ceiling.csv.
#include <dlfcn.h>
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
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_file.h"
#include "fashion_mnist.h"
#include "kernel.h"
#include "simd.h"
#include "svm.h"

namespace {

using bench::SparseSet;

// ----- the library under test ------------------------------------------

// The public functions the benchmark calls, from the library linked in or
// from a shared library loaded at run time.
struct Library {
    svm_model *(*train)(const svm_problem *, const svm_parameter *);
    double (*predict)(const svm_model *, const svm_node *);
    double (*predict_probability)(const svm_model *, const svm_node *, double *);
    void (*predict_batch)(const svm_model *, svm_node *const *, int, double *, double *, double *);
    int (*save_model)(const char *, const svm_model *);
    void (*destroy_model)(svm_model *);
    int (*get_nr_class)(const svm_model *);
    void (*set_num_threads)(int);
    int (*get_num_threads)(void);
    void (*set_info_callback)(void (*)(const char *));
    bool linked;  // the kernel evaluation counter is readable
};

Library linked_library() {
    return {svm_train,       svm_predict,      svm_predict_probability, svm_predict_batch,
            svm_save_model,  svm_destroy_model, svm_get_nr_class,       svm_set_num_threads,
            svm_get_num_threads, svm_set_info_callback, true};
}

template <class F>
void find_symbol(void *handle, const char *name, F &f, bool required) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f == nullptr && required) throw std::runtime_error(std::string("no ") + name + " in the library");
}

// The library at `path`; the batch prediction and the message callback
// may be missing from older builds.
Library open_library(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("cannot load ") + dlerror());
    Library lib{};
    find_symbol(handle, "svm_train", lib.train, true);
    find_symbol(handle, "svm_predict", lib.predict, true);
    find_symbol(handle, "svm_predict_probability", lib.predict_probability, true);
    find_symbol(handle, "svm_predict_batch", lib.predict_batch, false);
    find_symbol(handle, "svm_save_model", lib.save_model, true);
    find_symbol(handle, "svm_destroy_model", lib.destroy_model, true);
    find_symbol(handle, "svm_get_nr_class", lib.get_nr_class, true);
    find_symbol(handle, "svm_set_num_threads", lib.set_num_threads, true);
    find_symbol(handle, "svm_get_num_threads", lib.get_num_threads, true);
    find_symbol(handle, "svm_set_info_callback", lib.set_info_callback, false);
    lib.linked = false;
    return lib;
}

// "-" stands for the library linked in.
Library load_library(const std::string &path) { return path == "-" ? linked_library() : open_library(path); }

// ----- the machine ---------------------------------------------------------

void print_machine(FILE *out) {
    const char *setting = getenv("SVMKIT_SIMD");
    fprintf(out, "machine: %ld cores; instruction level: %s (processor: %s%s%s)\n",
            sysconf(_SC_NPROCESSORS_ONLN), svmkit::simd_level_name(svmkit::simd_level()),
            svmkit::simd_level_name(svmkit::simd_cpu_level()), setting != nullptr ? ", SVMKIT_SIMD=" : "",
            setting != nullptr ? setting : "");
}

// ----- the problems --------------------------------------------------------

enum class Kind {
    full,     // train, predict the test set one by one and in a batch
    small,    // train repeatedly; and a cold call
    scaling,  // train only
};

struct Case {
    std::string name;
    std::string data;
    std::string formulation;
    Kind kind;
    bool heavy;  // all cores only unless named
    std::function<void(SparseSet &, SparseSet &, svm_parameter &)> setup;
};

// The library's defaults, with the cases' kernel width and cost.
svm_parameter base_parameter() {
    svm_parameter p;
    svm_default_parameter(&p);
    p.gamma = 0.05;
    p.C = 10;
    return p;
}

void add_instance(SparseSet &set, double y, const double *x, int n) {
    set.y.push_back(y);
    set.start.push_back(set.nodes.size());
    for (int k = 0; k < n; k++) set.nodes.push_back({k + 1, x[k]});
    set.nodes.push_back({-1, 0});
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
        double y = 10 * sin(M_PI * x[0] * x[1]) + 20 * (x[2] - 0.5) * (x[2] - 0.5) + 10 * x[3] +
                   5 * x[4] + noise(gen);
        add_instance(set, y, x, 10);
    }
    set.finish();
    return set;
}

// n instances of `classes` classes in `features` dimensions: each class a
// mixture of three spherical Gaussians (unit spread) whose centres are
// drawn once from a seed of their own, so that training and test sets of
// other seeds share them; classes are drawn with equal probability.
SparseSet gaussian_mixture(int n, int features, int classes, unsigned seed) {
    const int components = 3;
    const double spread = 1.0, centre_spread = 1.5;
    std::mt19937 centre_gen(12345);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> centre(static_cast<size_t>(classes) * components * features);
    for (double &c : centre) c = centre_spread * normal(centre_gen);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick_class(0, classes - 1), pick_component(0, components - 1);
    SparseSet set;
    std::vector<double> x(static_cast<size_t>(features));
    for (int i = 0; i < n; i++) {
        int c = pick_class(gen);
        const double *mean = &centre[(static_cast<size_t>(c) * components + pick_component(gen)) * features];
        for (int k = 0; k < features; k++) x[k] = mean[k] + spread * normal(gen);
        add_instance(set, c, x.data(), features);
    }
    set.finish();
    return set;
}

// n documents of `classes` classes over `words` words: 40 to 120 distinct
// words each, 15 in 100 from a set of 300 words of the class's own
// (drawn once from a seed of their own), the others from all the words,
// the lower the likelier (index words * u^2); values uniform in
// [0.1, 1.1), each document scaled to unit length. Each word lies in few
// documents, as in text.
SparseSet documents(int n, int words, int classes, unsigned seed) {
    std::mt19937 topic_gen(54321);
    std::uniform_int_distribution<int> any_word(1, words);
    std::vector<std::vector<int>> topic(static_cast<size_t>(classes));
    for (auto &t : topic)
        for (int k = 0; k < 300; k++) t.push_back(any_word(topic_gen));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> pick_class(0, classes - 1), length(40, 120), pick_topic(0, 299);
    SparseSet set;
    for (int i = 0; i < n; i++) {
        int c = pick_class(gen);
        std::map<int, double> doc;
        int len = length(gen);
        while (static_cast<int>(doc.size()) < len) {
            double r = u(gen);
            int w = u(gen) < 0.15 ? topic[static_cast<size_t>(c)][static_cast<size_t>(pick_topic(gen))]
                                 : 1 + static_cast<int>(words * r * r) % words;
            doc[w] = 0.1 + u(gen);
        }
        double norm = 0;
        for (const auto &wv : doc) norm += wv.second * wv.second;
        norm = std::sqrt(norm);
        set.y.push_back(c);
        set.start.push_back(set.nodes.size());
        for (const auto &wv : doc) set.nodes.push_back({wv.first, wv.second / norm});
        set.nodes.push_back({-1, 0});
    }
    set.finish();
    return set;
}

// One of the bundled data files, e.g. "sonar.train".
SparseSet bundled(const std::string &name) {
    svmkit::DataSet data;
    std::string error;
    if (!svmkit::read_data_file(std::string(SVMKIT_DATA_DIR) + "/" + name, svmkit::IndexBase::features,
                                data, error))
        throw std::runtime_error(error);
    SparseSet set;
    for (int i = 0; i < data.size(); i++) {
        set.y.push_back(data.target(i));
        set.start.push_back(set.nodes.size());
        for (const svm_node *p = data.row(i); p->index != -1; ++p) set.nodes.push_back(*p);
        set.nodes.push_back({-1, 0});
    }
    set.finish();
    return set;
}

// The first n instances of a set.
void keep_first(SparseSet &set, int n) {
    set.y.resize(std::min(set.y.size(), static_cast<size_t>(n)));
    set.start.resize(set.y.size());
    set.finish();
}

// The setup of a Gaussian mixture case: train_n and test_n instances
// (seeds 1 and 2; no test set for 0), C 1 and the kernel width gamma.
std::function<void(SparseSet &, SparseSet &, svm_parameter &)> mixture(int train_n, int test_n,
                                                                       int features, int classes,
                                                                       double gamma) {
    return [=](SparseSet &train, SparseSet &test, svm_parameter &param) {
        train = gaussian_mixture(train_n, features, classes, 1);
        if (test_n > 0) test = gaussian_mixture(test_n, features, classes, 2);
        param.gamma = gamma;
        param.C = 1;
    };
}

// The epsilon-SVR of Friedman's function on train_n instances, tested on 2000.
std::function<void(SparseSet &, SparseSet &, svm_parameter &)> friedman_svr(int train_n) {
    return [=](SparseSet &train, SparseSet &test, svm_parameter &param) {
        train = friedman(train_n, 1);
        test = friedman(2000, 2);
        param.svm_type = EPSILON_SVR;
        param.gamma = 0.5;
        param.C = 10;
        param.p = 0.5;
    };
}

const int SCALING_SIZES[] = {1500, 3000, 6000, 12000};

std::vector<Case> all_cases() {
    std::vector<Case> cases = {
        {"fmnist10", "Fashion-MNIST 10 classes, 10000 train", "c-svc rbf C=10 g=0.05", Kind::full, false,
         [](SparseSet &train, SparseSet &test, svm_parameter &) {
             train = bench::load_fashion_mnist("train", 0, 10000);
             test = bench::load_fashion_mnist("t10k", 0, 10000);
         }},
        {"fmnist06", "Fashion-MNIST classes 0 and 6, 12000 train", "c-svc rbf C=10 g=0.05", Kind::full,
         false,
         [](SparseSet &train, SparseSet &test, svm_parameter &) {
             train = bench::load_fashion_mnist("train", 0, 60000, {0, 6});
             test = bench::load_fashion_mnist("t10k", 0, 10000, {0, 6});
         }},
        {"friedman-svr", "Friedman #1, 8000 train", "epsilon-svr rbf C=10 g=0.5 p=0.5", Kind::full, false,
         friedman_svr(8000)},
        // The same regression with 40,000 solver positions, and a large
        // two-class problem of few features: single runs whose loops over
        // the positions take most of the time.
        {"friedman-svr-20k", "Friedman #1, 20000 train", "epsilon-svr rbf C=10 g=0.5 p=0.5", Kind::full,
         false, friedman_svr(20000)},
        {"mixture2", "Gaussian mixture, 5 features, 2 classes, 30000 train", "c-svc rbf C=1 g=0.2",
         Kind::full, false, mixture(30000, 5000, 5, 2, 0.2)},
        {"fmnist10-prob", "Fashion-MNIST 10 classes, 3000 train", "c-svc rbf C=10 g=0.05 probability",
         Kind::full, false,
         [](SparseSet &train, SparseSet &test, svm_parameter &param) {
             train = bench::load_fashion_mnist("train", 0, 3000);
             test = bench::load_fashion_mnist("t10k", 0, 2000);
             param.probability = 1;
         }},
        {"mixture7", "Gaussian mixture, 10 features, 7 classes, 50000 train", "c-svc rbf C=1 g=0.1",
         Kind::full, false, mixture(50000, 10000, 10, 7, 0.1)},
        // The same mixture at a fifth of the size: two pairs' full
        // matrices (3000 instances each) fit the default cache, fewer than
        // the threads of most machines.
        {"mixture7-10k", "Gaussian mixture, 10 features, 7 classes, 10500 train", "c-svc rbf C=1 g=0.1",
         Kind::full, false, mixture(10500, 10000, 10, 7, 0.1)},
        // Many classes of few features, of the size of common letter or
        // character sets: each class is in 25 pairs.
        {"mixture26", "Gaussian mixture, 16 features, 26 classes, 16000 train", "c-svc rbf C=1 g=1/16",
         Kind::full, false, mixture(16000, 4000, 16, 26, 1.0 / 16)},
        // Sparse rows of many features, each in few rows: the postings.
        {"docs4", "documents, 30000 words, 4 classes, 10000 train", "c-svc rbf C=10 g=1", Kind::full, false,
         [](SparseSet &train, SparseSet &test, svm_parameter &param) {
             train = documents(10000, 30000, 4, 1);
             test = documents(2000, 30000, 4, 2);
             param.gamma = 1;
             param.C = 10;
         }},
        {"fmnist60", "Fashion-MNIST 10 classes, 60000 train", "c-svc rbf C=10 g=0.05", Kind::full, true,
         [](SparseSet &train, SparseSet &test, svm_parameter &) {
             train = bench::load_fashion_mnist("train", 0, 60000);
             test = bench::load_fashion_mnist("t10k", 0, 10000);
         }},
        {"sonar", "sonar.train, 167 instances, 60 features", "c-svc rbf C=1 g=1/60", Kind::small, false,
         [](SparseSet &train, SparseSet &, svm_parameter &param) {
             train = bundled("sonar.train");
             param.C = 1;
             param.gamma = 1.0 / 60;
         }},
        {"glass", "glass.train, 6 classes, 9 features", "c-svc rbf C=1 g=1/9", Kind::small, false,
         [](SparseSet &train, SparseSet &, svm_parameter &param) {
             train = bundled("glass.train");
             param.C = 1;
             param.gamma = 1.0 / 9;
         }},
        {"mixture600", "Gaussian mixture, 8 features, 2 classes, 600 train", "c-svc rbf C=1 g=1/8",
         Kind::small, false, mixture(600, 0, 8, 2, 1.0 / 8)},
    };
    for (int n : SCALING_SIZES)
        cases.push_back({"fmnist06-" + std::to_string(n),
                         "Fashion-MNIST classes 0 and 6, first " + std::to_string(n) + " train",
                         "c-svc rbf C=10 g=0.05", Kind::scaling, false,
                         [n](SparseSet &train, SparseSet &, svm_parameter &) {
                             train = bench::load_fashion_mnist("train", 0, 60000, {0, 6});
                             keep_first(train, n);
                         }});
    return cases;
}

const Case *find_case(const std::string &name) {
    static const std::vector<Case> cases = all_cases();
    for (const Case &c : cases)
        if (c.name == name) return &c;
    return nullptr;
}

// ----- one measurement, in a child process --------------------------------

enum class Measure { full, loop, cold };

struct Result {
    double train_seconds = 0;    // the (first) svm_train call; per call for a loop
    double train_user_seconds = 0;  // the process's user time during that call
    double predict_seconds = 0;  // one query at a time, the library's threads inside
    double batch_seconds = 0;    // svm_predict_batch, as svmkit predict uses it
    bool batch_differs = false;  // the batch answered unlike the single calls
    int threads = 0;             // as the library reports them
    int calls = 0;               // svm_train calls of a loop
    long long iterations = 0;
    long long kernel_evaluations = -1;  // -1: not readable from this library
    double quality = 0;  // accuracy in percent, or mean squared error
    unsigned long long model_hash = 0;
    long peak_kb = 0;
};

long long iterations_seen = 0;

// Sums the iteration counts of every solver run from the training output.
void count_iterations(const char *text) {
    const char *p = strstr(text, "#iter = ");
    if (p != nullptr) iterations_seen += atoll(p + 8);
}

void ignore_text(const char *) {}

unsigned long long file_hash(const char *path) {
    FILE *fp = fopen(path, "rb");
    unsigned long long h = 1469598103934665603ULL;
    if (fp == nullptr) return 0;
    int c;
    while ((c = fgetc(fp)) != EOF) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    fclose(fp);
    return h;
}

unsigned long long model_hash(const Library &lib, const svm_model *model) {
    char path[] = "/tmp/svmkit_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    unsigned long long h = lib.save_model(path, model) == 0 ? file_hash(path) : 0;
    unlink(path);
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cache_mb = 0;  // 0: each case's own
bool train_only = false;

// A loop of svm_train calls: at least 20 calls and a second.
void measure_loop(const Library &lib, const SparseSet &train, const svm_parameter &param, Result &r) {
    std::vector<double> times;
    auto begin = std::chrono::steady_clock::now();
    while (times.size() < 20 || seconds_since(begin) < 1.0) {
        auto start = std::chrono::steady_clock::now();
        svm_model *model = lib.train(&train.prob, &param);
        times.push_back(seconds_since(start));
        if (times.size() == 1) r.model_hash = model_hash(lib, model);
        lib.destroy_model(model);
    }
    r.train_seconds = median(times);
    r.calls = static_cast<int>(times.size());
}

// User time of the whole process (every thread) so far.
double user_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_utime.tv_usec);
}

Result measure(const Library &lib, const Case &c, Measure how, int threads) {
    SparseSet train, test;
    svm_parameter param = base_parameter();
    c.setup(train, test, param);
    if (cache_mb > 0) param.cache_size = cache_mb;
    lib.set_num_threads(threads);
    if (lib.set_info_callback != nullptr)
        lib.set_info_callback(how == Measure::full || c.kind == Kind::scaling ? count_iterations : ignore_text);
    srand(1);

    Result r;
    r.threads = lib.get_num_threads();
    if (how == Measure::loop) {
        measure_loop(lib, train, param, r);
        return r;
    }
    long long evaluations_before = lib.linked ? svmkit::kernel_evaluations() : 0;
    double user_before = user_seconds();
    auto start = std::chrono::steady_clock::now();
    svm_model *model = lib.train(&train.prob, &param);
    r.train_seconds = seconds_since(start);
    r.train_user_seconds = user_seconds() - user_before;
    if (lib.linked) r.kernel_evaluations = svmkit::kernel_evaluations() - evaluations_before;
    r.iterations = iterations_seen;
    r.model_hash = model_hash(lib, model);
    if (how == Measure::cold || train_only || c.kind != Kind::full) {
        lib.destroy_model(model);
        return r;
    }

    start = std::chrono::steady_clock::now();
    bool regression = param.svm_type == EPSILON_SVR || param.svm_type == NU_SVR;
    std::vector<double> estimates(static_cast<size_t>(lib.get_nr_class(model)));
    std::vector<double> single(static_cast<size_t>(test.prob.l));
    double error = 0;
    int correct = 0;
    for (int i = 0; i < test.prob.l; i++) {
        double v = param.probability ? lib.predict_probability(model, test.prob.x[i], estimates.data())
                                     : lib.predict(model, test.prob.x[i]);
        single[i] = v;
        error += (v - test.prob.y[i]) * (v - test.prob.y[i]);
        if (v == test.prob.y[i]) ++correct;
    }
    r.predict_seconds = seconds_since(start);
    r.quality = regression ? error / test.prob.l : 100.0 * correct / test.prob.l;
    if (lib.predict_batch != nullptr) {
        int n = test.prob.l;
        std::vector<double> batch(static_cast<size_t>(n));
        std::vector<double> batch_estimates(param.probability ? static_cast<size_t>(n) * estimates.size() : 0);
        start = std::chrono::steady_clock::now();
        lib.predict_batch(model, test.prob.x, n, batch.data(),
                          param.probability ? batch_estimates.data() : nullptr, nullptr);
        r.batch_seconds = seconds_since(start);
        r.batch_differs = batch != single;
    } else {
        r.batch_seconds = NAN;
    }
    lib.destroy_model(model);
    return r;
}

// The child's side: --child FD LIBRARY CASE MEASURE THREADS CACHE TRAIN_ONLY.
int child_main(char **argv) {
    int fd = atoi(argv[0]);
    const Case *c = find_case(argv[2]);
    if (c == nullptr) return 2;
    cache_mb = atof(argv[5]);
    train_only = atoi(argv[6]) != 0;
    try {
        Library lib = load_library(argv[1]);
        Result r = measure(lib, *c, static_cast<Measure>(atoi(argv[3])), atoi(argv[4]));
        ssize_t written = write(fd, &r, sizeof r);
        return written == static_cast<ssize_t>(sizeof r) ? 0 : 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

std::string self_path;

// A measurement running in a fresh process: its pid and the pipe it
// writes its Result to.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

// Starts one measurement in a fresh process; pid -1 when it could not.
Child start_child(const std::string &library, const Case &c, Measure how, int threads) {
    Child child;
    int fds[2];
    if (pipe(fds) != 0) return child;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return child;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string args[] = {self_path,
                              "--child",
                              std::to_string(fds[1]),
                              library,
                              c.name,
                              std::to_string(static_cast<int>(how)),
                              std::to_string(threads),
                              std::to_string(cache_mb),
                              train_only ? "1" : "0"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(self_path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    return child;
}

// Waits for a started measurement; false when it failed.
bool finish_child(const Child &child, Result &r) {
    if (child.pid < 0) return false;
    ssize_t got = read(child.fd, &r, sizeof r);
    close(child.fd);
    int status;
    struct rusage usage;
    wait4(child.pid, &status, 0, &usage);
    r.peak_kb = usage.ru_maxrss;
    return got == static_cast<ssize_t>(sizeof r) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs one measurement in a fresh process; false when it failed.
bool run_child(const std::string &library, const Case &c, Measure how, int threads, Result &r) {
    // A cold call lasts about a millisecond: one started the moment a
    // process with many busy threads has gone ran 3 to 6% slower, whichever
    // library either was. A pause lets the machine settle first.
    if (how == Measure::cold) usleep(50000);
    return finish_child(start_child(library, c, how, threads), r);
}

// ----- series of measurements ------------------------------------------------

// The runs of one row: every time of every run, and what they agreed on.
struct Series {
    std::vector<double> train, train_user, predict, batch;
    Result first;
    long peak_kb = 0;
    bool agreed = true;  // same model (and answers) in every run
    bool batch_differs = false;

    void add(const Result &r) {
        if (train.empty())
            first = r;
        else if (r.model_hash != first.model_hash || r.quality != first.quality)
            agreed = false;
        train.push_back(r.train_seconds);
        train_user.push_back(r.train_user_seconds);
        predict.push_back(r.predict_seconds);
        batch.push_back(r.batch_seconds);
        peak_kb = std::max(peak_kb, r.peak_kb);
        batch_differs = batch_differs || r.batch_differs;
    }
};

double minimum(const std::vector<double> &v) { return v.empty() ? NAN : *std::min_element(v.begin(), v.end()); }

// Least-squares slope of log t against log n.
double scaling_exponent(const std::vector<double> &n, const std::vector<double> &t) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    size_t k = n.size();
    for (size_t i = 0; i < k; i++) {
        double x = log(n[i]), y = log(t[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (k * sxy - sx * sy) / (k * sxx - sx * sx);
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> parts;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

struct Options {
    std::string csv_path = "bench_results.csv";
    std::vector<int> threads{1, 2, 0};
    std::vector<std::string> cases;  // empty: all
    int repeats = 1;
    std::string library = "-";
    std::string baseline_rev;
    bool ceiling = false;
};

bool named(const Options &o, const std::string &name) {
    return std::find(o.cases.begin(), o.cases.end(), name) != o.cases.end();
}

// Whether a case runs at `threads` under the options.
bool wanted(const Options &o, const Case &c, int threads) {
    std::string table = c.kind == Kind::small ? "small" : c.kind == Kind::scaling ? "scaling" : "";
    if (!o.cases.empty() && !named(o, c.name) && !(table.size() && named(o, table))) return false;
    return !c.heavy || threads == 0 || named(o, c.name);
}

int shown_threads(int threads) {
    svm_set_num_threads(threads);
    int n = svm_get_num_threads();
    svm_set_num_threads(0);
    return n;
}

std::string sibling_csv(const std::string &path, const std::string &suffix) {
    std::string base = path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0
                           ? path.substr(0, path.size() - 4)
                           : path;
    return base + "_" + suffix + ".csv";
}

FILE *open_csv(const std::string &path, const char *header) {
    FILE *csv = fopen(path.c_str(), "w");
    if (csv == nullptr) throw std::runtime_error("cannot write " + path);
    fprintf(csv, "%s\n", header);
    return csv;
}

// ----- the tables of one library ------------------------------------------------

// Runs `repeats` measurements; false (with a message) when one failed.
bool run_series(const Options &o, const Case &c, Measure how, int threads, int runs, Series &s) {
    for (int k = 0; k < runs; k++) {
        Result r;
        if (!run_child(o.library, c, how, threads, r)) {
            fprintf(stderr, "case %s with %d threads failed\n", c.name.c_str(), shown_threads(threads));
            return false;
        }
        s.add(r);
    }
    if (!s.agreed) fprintf(stderr, "case %s: runs disagree on the model\n", c.name.c_str());
    return s.agreed;
}

// Whether any case of `kind` runs at some thread count.
bool table_wanted(const Options &o, const std::vector<Case> &cases, Kind kind) {
    for (const Case &c : cases)
        for (int t : o.threads)
            if (c.kind == kind && wanted(o, c, t)) return true;
    return false;
}

bool cases_table(const Options &o, const std::vector<Case> &cases) {
    FILE *csv = open_csv(o.csv_path,
                         "case,data,formulation,threads,train_s,predict_s,batch_predict_s,iterations,"
                         "kernel_evaluations,quality,peak_mb,model_hash");
    print_machine(stdout);
    printf("%-14s %7s %9s %9s %9s %10s %14s %9s %8s  %s\n", "case", "threads", "train_s", "predict_s",
           "batch_s", "iter", "kernel_evals", "acc/mse", "peak_mb", "model hash");
    bool ok = true;
    for (const Case &c : cases) {
        if (c.kind != Kind::full) continue;
        for (int t : o.threads) {
            if (!wanted(o, c, t)) continue;
            Series s;
            if (!run_series(o, c, Measure::full, t, o.repeats, s)) {
                ok = false;
                continue;
            }
            const Result &r = s.first;
            if (s.batch_differs) {
                fprintf(stderr, "case %s with %d threads: batch predictions differ from single calls\n",
                        c.name.c_str(), r.threads);
                ok = false;
            }
            printf("%-14s %7d %9.2f %9.2f %9.2f %10lld %14lld %9.4f %8.1f  %016llx\n", c.name.c_str(),
                   r.threads, minimum(s.train), minimum(s.predict), minimum(s.batch), r.iterations,
                   r.kernel_evaluations, r.quality, s.peak_kb / 1024.0, r.model_hash);
            fprintf(csv, "%s,\"%s\",\"%s\",%d,%.3f,%.3f,%.3f,%lld,%lld,%.6f,%.1f,%016llx\n", c.name.c_str(),
                    c.data.c_str(), c.formulation.c_str(), r.threads, minimum(s.train), minimum(s.predict),
                    minimum(s.batch), r.iterations, r.kernel_evaluations, r.quality, s.peak_kb / 1024.0,
                    r.model_hash);
            fflush(stdout);
        }
    }
    fclose(csv);
    return ok;
}

const int COLD_PROCESSES = 21;

bool small_table(const Options &o, const std::vector<Case> &cases) {
    FILE *csv = open_csv(sibling_csv(o.csv_path, "small"),
                         "case,data,formulation,threads,loop_ms_per_call,calls,cold_ms,model_hash");
    printf("\nsmall problems: ms per svm_train call, median over a loop of calls and over %d fresh "
           "processes (cold)\n",
           COLD_PROCESSES);
    print_machine(stdout);
    printf("%-14s %7s %9s %7s %9s  %s\n", "case", "threads", "loop_ms", "calls", "cold_ms", "model hash");
    bool ok = true;
    for (const Case &c : cases) {
        if (c.kind != Kind::small) continue;
        for (int t : o.threads) {
            if (!wanted(o, c, t)) continue;
            Series loop, cold;
            if (!run_series(o, c, Measure::loop, t, o.repeats, loop) ||
                !run_series(o, c, Measure::cold, t, COLD_PROCESSES, cold)) {
                ok = false;
                continue;
            }
            bool same = loop.first.model_hash == cold.first.model_hash;
            if (!same) {
                fprintf(stderr, "case %s: the loop's model differs from the cold call's\n", c.name.c_str());
                ok = false;
            }
            printf("%-14s %7d %9.3f %7d %9.3f  %016llx\n", c.name.c_str(), loop.first.threads,
                   1e3 * minimum(loop.train), loop.first.calls, 1e3 * median(cold.train), cold.first.model_hash);
            fprintf(csv, "%s,\"%s\",\"%s\",%d,%.4f,%d,%.4f,%016llx\n", c.name.c_str(), c.data.c_str(),
                    c.formulation.c_str(), loop.first.threads, 1e3 * minimum(loop.train), loop.first.calls,
                    1e3 * median(cold.train), cold.first.model_hash);
            fflush(stdout);
        }
    }
    fclose(csv);
    return ok;
}

bool scaling_table(const Options &o, const std::vector<Case> &cases) {
    FILE *csv = open_csv(sibling_csv(o.csv_path, "scaling"), "threads,n,train_s,iterations,model_hash");
    printf("\nscaling: training seconds on Fashion-MNIST classes 0 and 6 (c-svc rbf C=10 g=0.05)\n");
    print_machine(stdout);
    printf("%7s %7s %9s %10s  %s\n", "threads", "n", "train_s", "iter", "model hash");
    bool ok = true;
    for (int t : o.threads) {
        std::vector<double> sizes, times;
        int shown = shown_threads(t);
        for (const Case &c : cases) {
            if (c.kind != Kind::scaling || !wanted(o, c, t)) continue;
            Series s;
            if (!run_series(o, c, Measure::full, t, o.repeats, s)) {
                ok = false;
                continue;
            }
            int n = atoi(c.name.c_str() + c.name.rfind('-') + 1);
            sizes.push_back(n);
            times.push_back(minimum(s.train));
            printf("%7d %7d %9.2f %10lld  %016llx\n", shown, n, times.back(), s.first.iterations,
                   s.first.model_hash);
            fprintf(csv, "%d,%d,%.3f,%lld,%016llx\n", shown, n, times.back(), s.first.iterations,
                    s.first.model_hash);
            fflush(stdout);
        }
        if (sizes.size() >= 2) printf("%7d exponent of training time in n: %.2f\n", shown, scaling_exponent(sizes, times));
    }
    fclose(csv);
    return ok;
}

// ----- what the machine allows -------------------------------------------------

const int CEILING_ROUNDS = 3;

// Runs `copies` one-thread trainings of c at once; false when one failed.
bool run_together(const Options &o, const Case &c, int copies, std::vector<Result> &results) {
    std::vector<Child> children;
    for (int k = 0; k < copies; k++) children.push_back(start_child(o.library, c, Measure::full, 1));
    bool ok = true;
    results.assign(children.size(), Result());
    for (size_t k = 0; k < children.size(); k++) ok = finish_child(children[k], results[k]) && ok;
    return ok;
}

// For each case and thread count N > 1, rounds of three runs: the
// one-thread training alone, the N-thread training, and N one-thread
// trainings at once. The last gives the most a split of the one-thread
// work over N threads could reach on this machine as it is: the sum of
// the copies' speeds (each the one-thread median over its time), which is
// N where the copies run as fast as one alone. Medians over the rounds.
bool ceiling_table(const Options &o, const std::vector<Case> &cases) {
    FILE *csv = open_csv(sibling_csv(o.csv_path, "ceiling"),
                         "case,threads,one_thread_s,threads_s,speedup,copies_median_s,copies_max_s,ceiling,"
                         "of_ceiling,one_thread_user_s,threads_user_s,user_ratio,copies_user_ratio,model_hash");
    printf("\nceiling: training seconds of one thread alone, of N threads, and of N one-thread "
           "trainings at once;\nceiling = the sum of those copies' speeds against one alone; user_x = "
           "the N-thread training's user time against one thread's;\ncopy_user_x = a copy's user time "
           "against one thread's alone (the least user_x a split without loss would show); medians over "
           "%d rounds\n",
           std::max(CEILING_ROUNDS, o.repeats));
    print_machine(stdout);
    printf("%-14s %7s %9s %9s %8s %9s %9s %8s %8s %7s %11s  %s\n", "case", "threads", "one_s", "threads_s",
           "speedup", "copies_s", "copies_max", "ceiling", "of_ceil", "user_x", "copy_user_x", "model hash");
    bool ok = true;
    int rounds = std::max(CEILING_ROUNDS, o.repeats);
    for (const Case &c : cases) {
        if (c.kind != Kind::full) continue;
        for (int t : o.threads) {
            int n = shown_threads(t);
            if (n < 2 || !wanted(o, c, t)) continue;
            Series one, many, copies;
            std::vector<std::vector<Result>> round_copies;
            bool round_ok = true;
            for (int k = 0; k < rounds && round_ok; k++) {
                Result r;
                std::vector<Result> together;
                round_ok = run_child(o.library, c, Measure::full, 1, r);
                if (round_ok) one.add(r);
                round_ok = round_ok && run_child(o.library, c, Measure::full, t, r);
                if (round_ok) many.add(r);
                round_ok = round_ok && run_together(o, c, n, together);
                if (round_ok) {
                    for (const Result &x : together) copies.add(x);
                    round_copies.push_back(together);
                }
            }
            bool same = round_ok && one.agreed && many.agreed && copies.agreed &&
                        one.first.model_hash == many.first.model_hash &&
                        one.first.model_hash == copies.first.model_hash;
            if (!same) {
                fprintf(stderr, "case %s with %d threads: %s\n", c.name.c_str(), n,
                        round_ok ? "runs disagree on the model" : "a run failed");
                ok = false;
                continue;
            }
            double alone = median(one.train);
            std::vector<double> sums;
            for (const std::vector<Result> &together : round_copies) {
                double sum = 0;
                for (const Result &x : together) sum += alone / x.train_seconds;
                sums.push_back(sum);
            }
            double speedup = alone / median(many.train), ceiling = median(sums);
            double slowest = *std::max_element(copies.train.begin(), copies.train.end());
            double user_ratio = median(many.train_user) / median(one.train_user);
            double copy_user_ratio = median(copies.train_user) / median(one.train_user);
            printf("%-14s %7d %9.3f %9.3f %8.2f %9.3f %9.3f %8.2f %8.2f %7.2f %11.2f  %016llx\n", c.name.c_str(),
                   n, alone, median(many.train), speedup, median(copies.train), slowest, ceiling,
                   speedup / ceiling, user_ratio, copy_user_ratio, one.first.model_hash);
            fprintf(csv, "%s,%d,%.4f,%.4f,%.3f,%.4f,%.4f,%.3f,%.3f,%.4f,%.4f,%.3f,%.3f,%016llx\n", c.name.c_str(),
                    n, alone, median(many.train), speedup, median(copies.train), slowest, ceiling,
                    speedup / ceiling, median(one.train_user), median(many.train_user), user_ratio,
                    copy_user_ratio, one.first.model_hash);
            fflush(stdout);
        }
    }
    fclose(csv);
    return ok;
}

// ----- against a baseline --------------------------------------------------------

int run_command(const std::string &command) {
    fprintf(stderr, "+ %s\n", command.c_str());
    return system(command.c_str());
}

// Builds the shared library of commit `rev` in a scratch directory; returns
// the directory (the library is DIR/build/libsvm.so).
std::string build_baseline(const std::string &rev) {
    char dir[] = "/tmp/svmkit-baseline-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    std::string d = dir, source = SVMKIT_SOURCE_DIR;
    std::string quiet = " >>" + d + "/build.log 2>&1";
    if (run_command("git -C '" + source + "' worktree add --detach '" + d + "/src' '" + rev + "'" + quiet) != 0)
        throw std::runtime_error("cannot check out " + rev + ": see " + d + "/build.log");
    bool built = run_command("cmake -S '" + d + "/src' -B '" + d + "/build' -DCMAKE_BUILD_TYPE=Release "
                             "-DSVMKIT_BUILD_TESTS=OFF" + quiet) == 0 &&
                 run_command("cmake --build '" + d + "/build' -j8 --target svm" + quiet) == 0;
    // The built library needs no sources: the worktree goes at once, so that
    // an interrupted comparison leaves no worktree registered.
    run_command("git -C '" + source + "' worktree remove --force '" + d + "/src'" + quiet);
    if (!built) throw std::runtime_error("cannot build the library of " + rev + ": see " + d + "/build.log");
    return d;
}

void remove_baseline(const std::string &dir) { run_command("rm -rf '" + dir + "'"); }

struct Pair {
    Series base, current;
};

// Alternates one run of each library until each has `runs`.
bool run_pair(const Options &o, const std::string &base_lib, const std::string &current_lib, const Case &c,
              Measure how, int threads, int runs, Pair &p) {
    Options ob = o, oc = o;
    ob.library = base_lib;
    oc.library = current_lib;
    for (int k = 0; k < runs; k++)
        if (!run_series(ob, c, how, threads, 1, p.base) || !run_series(oc, c, how, threads, 1, p.current))
            return false;
    return true;
}

void print_ratio_row(FILE *csv, const Case &c, int threads, const char *what, const std::vector<double> &base,
                     const std::vector<double> &current, double scale, const char *same) {
    double mb = median(base) * scale, mc = median(current) * scale;
    double nb = minimum(base) * scale, nc = minimum(current) * scale;
    printf("%-14s %7d %-8s %10.3f %10.3f %10.3f %10.3f %7.2f %7.2f  %s\n", c.name.c_str(), threads, what, mb, nb,
           mc, nc, mb / mc, nb / nc, same);
    fprintf(csv, "%s,%d,%s,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%s\n", c.name.c_str(), threads, what, mb, nb, mc, nc,
            mb / mc, nb / nc, same);
    fflush(stdout);
}

bool baseline_tables(const Options &o, const std::vector<Case> &cases) {
    std::string dir = build_baseline(o.baseline_rev);
    std::string base_lib = dir + "/build/libsvm.so", current_lib = SVMKIT_LIBRARY_PATH;
    int runs = std::max(3, o.repeats);
    FILE *csv = open_csv(sibling_csv(o.csv_path, "baseline"),
                         "case,threads,measure,base_median,base_min,current_median,current_min,"
                         "median_ratio,min_ratio,same_model");
    printf("baseline %s (%s) against the current library (%s), %d alternating runs of each;\n"
           "seconds (ms for loop and cold); ratio = baseline / current\n",
           o.baseline_rev.c_str(), base_lib.c_str(), current_lib.c_str(), runs);
    print_machine(stdout);
    printf("%-14s %7s %-8s %10s %10s %10s %10s %7s %7s  %s\n", "case", "threads", "measure", "base_med",
           "base_min", "cur_med", "cur_min", "med_x", "min_x", "model");
    bool ok = true;
    std::vector<double> sizes, base_times, current_times;
    for (int t : o.threads) {
        int shown = shown_threads(t);
        sizes.clear();
        base_times.clear();
        current_times.clear();
        for (const Case &c : cases) {
            if (!wanted(o, c, t)) continue;
            if (c.kind == Kind::small) {
                Pair loop, cold;
                if (!run_pair(o, base_lib, current_lib, c, Measure::loop, t, runs, loop) ||
                    !run_pair(o, base_lib, current_lib, c, Measure::cold, t, COLD_PROCESSES, cold)) {
                    ok = false;
                    continue;
                }
                const char *same = loop.base.first.model_hash == loop.current.first.model_hash ? "same" : "DIFFERS";
                print_ratio_row(csv, c, shown, "loop", loop.base.train, loop.current.train, 1e3, same);
                print_ratio_row(csv, c, shown, "cold", cold.base.train, cold.current.train, 1e3, same);
                continue;
            }
            Pair p;
            if (!run_pair(o, base_lib, current_lib, c, Measure::full, t, runs, p)) {
                ok = false;
                continue;
            }
            const char *same = p.base.first.model_hash == p.current.first.model_hash ? "same" : "DIFFERS";
            print_ratio_row(csv, c, shown, "train", p.base.train, p.current.train, 1, same);
            if (c.kind == Kind::scaling) {
                sizes.push_back(atoi(c.name.c_str() + c.name.rfind('-') + 1));
                base_times.push_back(median(p.base.train));
                current_times.push_back(median(p.current.train));
            } else if (!train_only) {
                print_ratio_row(csv, c, shown, "predict", p.base.predict, p.current.predict, 1, same);
                print_ratio_row(csv, c, shown, "batch", p.base.batch, p.current.batch, 1, same);
            }
        }
        if (sizes.size() >= 2)
            printf("%-14s %7d exponent of training time in n: baseline %.2f, current %.2f\n", "scaling", shown,
                   scaling_exponent(sizes, base_times), scaling_exponent(sizes, current_times));
    }
    fclose(csv);
    remove_baseline(dir);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 9 && strcmp(argv[1], "--child") == 0) return child_main(argv + 2);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self_path = len > 0 ? std::string(self, static_cast<size_t>(len)) : argv[0];

    Options o;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--threads" && has_value) {
            o.threads.clear();
            for (const std::string &t : split(argv[++i])) o.threads.push_back(atoi(t.c_str()));
        } else if (arg == "--cases" && has_value) {
            o.cases = split(argv[++i]);
        } else if (arg == "--cache" && has_value) {
            cache_mb = atof(argv[++i]);
        } else if (arg == "--train-only") {
            train_only = true;
        } else if (arg == "--repeat" && has_value) {
            o.repeats = std::max(1, atoi(argv[++i]));
        } else if (arg == "--library" && has_value) {
            o.library = argv[++i];
        } else if (arg == "--baseline" && has_value) {
            o.baseline_rev = argv[++i];
        } else if (arg == "--ceiling") {
            o.ceiling = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        } else {
            o.csv_path = arg;
        }
    }
    std::vector<Case> cases = all_cases();
    for (const std::string &name : o.cases)
        if (find_case(name) == nullptr && name != "small" && name != "scaling") {
            fprintf(stderr, "unknown case %s\n", name.c_str());
            return 2;
        }
    for (const Case &c : cases)
        printf("%-14s %s; %s\n", c.name.c_str(), c.data.c_str(), c.formulation.c_str());
    printf("\n");
    bool ok = true;
    try {
        if (!o.baseline_rev.empty()) {
            ok = baseline_tables(o, cases);
        } else if (o.ceiling) {
            train_only = true;  // the table reports training alone
            ok = ceiling_table(o, cases);
        } else {
            if (table_wanted(o, cases, Kind::full)) ok = cases_table(o, cases);
            if (table_wanted(o, cases, Kind::small)) ok = small_table(o, cases) && ok;
            if (table_wanted(o, cases, Kind::scaling)) ok = scaling_table(o, cases) && ok;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return ok ? 0 : 1;
}
