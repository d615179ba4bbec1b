/*
 * Builds SVM problems from files or random numbers, recomputes kernel values without calling the
 * library, prints predictions as text and captures output for the tests. load_dataset and
 * pixel_classes pass each row through add and end with finish, which points prob at the collected
 * data. Each golden case pairs data file names with a function that adjusts the parameters.
 * InfoCapture gathers text in one file-level string, while OutputCapture redirects descriptors 1
 * and 2 into files of its own ScratchDir and loads them with read_file once the descriptors are
 * restored.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

namespace svmkit_test {

// Leaves prob and x alone, so finish has to run again after a later add. Features are stored in
// the order given, closed by a node of index -1 that marks the end of the row.
void Dataset::add(double target, const std::vector<std::pair<int, double>> &features) {
    y.push_back(target);
    std::vector<svm_node> row;
    for (auto &f : features) {
        row.push_back({f.first, f.second});
        if (f.first > max_index) max_index = f.first;
    }
    row.push_back({-1, 0});
    rows.push_back(row);
}

// The pointers lead into this object's own vectors. Moving a Dataset keeps them valid because the
// heap buffers move along, but a copy's prob would still point at the source's data. Clearing x
// first lets finish be called repeatedly.
void Dataset::finish() {
    x.clear();
    for (auto &r : rows) x.push_back(r.data());
    prob.l = static_cast<int>(y.size());
    prob.y = y.data();
    prob.x = x.data();
}

Dataset load_dataset(const std::string &name) {
    std::ifstream in(std::string(SVMKIT_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot open data file " + name);
    Dataset d;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double target;
        // Skips blank lines and lines that don't start with a number.
        if (!(fields >> target)) continue;
        std::vector<std::pair<int, double>> features;
        std::string element;
        while (fields >> element) {
            // "3:0.25" splits into index 3 and value 0.25; stoi throws if the index part isn't a
            // number.
            size_t colon = element.find(':');
            features.emplace_back(std::stoi(element.substr(0, colon)),
                                  std::strtod(element.c_str() + colon + 1, nullptr));
        }
        d.add(target, features);
    }
    d.finish();
    return d;
}

Dataset pixel_classes(int classes, int per_class, int features, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    std::uniform_real_distribution<double> u(0, 1);
    Dataset d;
    for (int n = 0; n < classes * per_class; n++) {
        int c = n % classes;  // classes interleaved, as a file may hold them
        std::vector<std::pair<int, double>> row;
        for (int k = 1; k <= features; k++) {
            // An absent feature draws no noise, so changing this threshold or the order of draws
            // shifts every later value for the same seed.
            if (u(rng) < 0.33) continue;
            // For k = 5 and c = 2 the mean is 15 % 13 = 2; noise of -3 gives -1, clamped to 0, and
            // noise of 3 gives 5, stored as 0.3125. The mean is at most 12, so 15 is the highest
            // level. A level of 0 is stored as an explicit zero.
            int level = std::clamp((k * (c + 1)) % 13 + noise(rng), 0, 15);
            row.push_back({k, level / 16.0});
        }
        d.add(c + 1, row);
    }
    d.finish();
    return d;
}

svm_parameter default_parameter(int svm_type, int kernel_type) {
    svm_parameter p;
    svm_default_parameter(&p);
    p.svm_type = svm_type;
    p.kernel_type = kernel_type;
    p.gamma = 0.5;
    return p;
}

// Positions shift by one: {0, 2.5, 0} becomes {2, 2.5} and the terminator. An all-zero vector
// yields the terminator alone.
std::vector<svm_node> sparse(const Dense &d) {
    std::vector<svm_node> v;
    for (size_t k = 0; k < d.size(); k++)
        if (d[k] != 0) v.push_back({static_cast<int>(k) + 1, d[k]});
    v.push_back({-1, 0});
    return v;
}

double dense_dot(const Dense &a, const Dense &b) {
    double sum = 0;
    for (size_t k = 0; k < std::max(a.size(), b.size()); k++)
        sum += (k < a.size() ? a[k] : 0.0) * (k < b.size() ? b[k] : 0.0);
    return sum;
}

double squaring_power(double base, int times) {
    // Negative exponents give 1 as well; cast to unsigned below, they would become huge.
    if (times <= 0) return 1.0;
    double result = 1.0;
    double square = base;
    // For times = 5 (binary 101) result takes base, skips base^2, then takes base^4. No square is
    // computed past the highest set bit.
    for (unsigned bits = static_cast<unsigned>(times); bits != 0; bits >>= 1) {
        if (bits & 1u) result = result * square;
        if (bits >> 1) square = square * square;
    }
    return result;
}

double kernel_from_dot(int kernel_type, int degree, double gamma, double coef0, double dot,
                       double norm_a, double norm_b) {
    switch (kernel_type) {
        case LINEAR: return dot;
        case POLYNOMIAL: return squaring_power(gamma * dot + coef0, degree);
        // The bracket is the squared distance: for (1, 2) and (3, 2) it is 5 + 13 - 2 * 7 = 4. The
        // other kernels ignore the norms.
        case RBF: return std::exp(-gamma * ((norm_a + norm_b) - 2 * dot));
        case SIGMOID: return std::tanh(gamma * dot + coef0);
    }
    ADD_FAILURE() << "no formula for kernel type " << kernel_type;
    return 0;
}

namespace {
// The callback receives only the text, with no user pointer, so the buffer has to live at file
// level. Each new InfoCapture clears it, so keep one alive at a time.
std::string captured;
void capture(const char *text) { captured += text; }
}  // namespace

InfoCapture::InfoCapture() {
    captured.clear();
    svm_set_info_callback(capture);
}

InfoCapture::~InfoCapture() { svm_set_info_callback(nullptr); }

std::string InfoCapture::text() const { return captured; }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string format_value(double v) {
    char buffer[64];
    // 17 significant digits are enough to read the same double back.
    snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Predicted values, decision values and probabilities of every test instance.
std::string predictions(const svm_model *model, const Dataset &test) {
    int k = svm_get_nr_class(model);
    int type = svm_get_svm_type(model);
    // One value per pair of classes, so 4 classes give 6; other model types give a single value.
    int nr_dec = (type == C_SVC || type == NU_SVC) ? k * (k - 1) / 2 : 1;
    // At least one element, so data() has room even when there are no pairs.
    std::vector<double> dec(static_cast<size_t>(nr_dec > 0 ? nr_dec : 1));
    std::vector<double> prob(static_cast<size_t>(k > 0 ? k : 1));
    std::string out;
    for (int i = 0; i < test.prob.l; i++) {
        out += format_value(svm_predict(model, test.prob.x[i]));
        svm_predict_values(model, test.prob.x[i], dec.data());
        for (int j = 0; j < nr_dec; j++) out += " " + format_value(dec[j]);
        if (svm_check_probability_model(model) && (type == C_SVC || type == NU_SVC)) {
            svm_predict_probability(model, test.prob.x[i], prob.data());
            for (int j = 0; j < k; j++) out += " " + format_value(prob[j]);
        }
        out += "\n";
    }
    return out;
}

// The golden problems; c_svc_weighted_glass points at these.
namespace {
// Parallel arrays: label 1 gets factor 2, label 7 gets 0.5. They have static storage because the
// parameters hold only pointers to them, and nr_weight must match their length.
int weight_labels[] = {1, 7};
double weight_factors[] = {2, 0.5};
}  // namespace

const std::vector<GoldenCase> &golden_cases() {
    // Built on the first call and kept until exit, so references to it stay valid. The last number
    // of each entry is folds.
    static const std::vector<GoldenCase> cases = {
        {"c_svc_rbf_sonar", "sonar.train", "sonar.test",
         [](svm_parameter &p, const Dataset &d) { p.gamma = 1.0 / d.max_index; }, 0},
        {"c_svc_noshrink_sonar", "sonar.train", "sonar.test",
         [](svm_parameter &p, const Dataset &d) {
             // Needs a data set with a positive feature index, since max_index starts at 0.
             p.gamma = 1.0 / d.max_index;
             p.C = 10;
             p.shrinking = 0;
         },
         0},
        {"c_svc_weighted_glass", "glass.train", "glass.test",
         [](svm_parameter &p, const Dataset &) {
             p.gamma = 0.2;
             p.C = 4;
             p.nr_weight = 2;
             p.weight_label = weight_labels;
             p.weight = weight_factors;
         },
         0},
        {"nu_svc_poly_glass", "glass.train", "glass.test",
         [](svm_parameter &p, const Dataset &) {
             p.svm_type = NU_SVC;
             p.kernel_type = POLYNOMIAL;
             p.gamma = 0.1;
             p.coef0 = 1;
             p.nu = 0.1;
         },
         0},
        {"one_class_rbf_sonar", "sonar.train", "sonar.test",
         [](svm_parameter &p, const Dataset &) {
             p.svm_type = ONE_CLASS;
             p.gamma = 0.05;
             p.nu = 0.2;
         },
         0},
        {"epsilon_svr_rbf_boston", "bostonhousing.train", "bostonhousing.test",
         [](svm_parameter &p, const Dataset &d) {
             p.svm_type = EPSILON_SVR;
             p.gamma = 1.0 / d.max_index;
             p.C = 10;
             p.p = 0.5;
         },
         0},
        {"nu_svr_sigmoid_boston", "bostonhousing.train", "bostonhousing.test",
         [](svm_parameter &p, const Dataset &) {
             p.svm_type = NU_SVR;
             p.kernel_type = SIGMOID;
             p.gamma = 0.01;
             p.coef0 = -0.5;
             p.C = 2;
             p.nu = 0.4;
         },
         0},
        {"c_svc_linear_probability_glass", "glass.train", "glass.test",
         [](svm_parameter &p, const Dataset &) {
             p.kernel_type = LINEAR;
             p.C = 2;
             p.probability = 1;
         },
         0},
        {"epsilon_svr_probability_boston", "bostonhousing.train", "bostonhousing.test",
         [](svm_parameter &p, const Dataset &) {
             p.svm_type = EPSILON_SVR;
             p.gamma = 0.1;
             p.C = 5;
             p.probability = 1;
         },
         0},
        {"cross_validation_glass", "glass.train", nullptr,
         [](svm_parameter &p, const Dataset &) { p.gamma = 0.5; p.C = 8; }, 5},
        {"cross_validation_probability_sonar", "sonar.train", nullptr,
         [](svm_parameter &p, const Dataset &d) {
             p.gamma = 1.0 / d.max_index;
             p.probability = 1;
         },
         4},
        {"cross_validation_svr_boston", "bostonhousing.train", nullptr,
         [](svm_parameter &p, const Dataset &) {
             p.svm_type = NU_SVR;
             p.gamma = 0.2;
             p.C = 3;
         },
         10},
    };
    return cases;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "svmkit_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer, from which dir
    // is then read.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = name.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
}

OutputCapture::OutputCapture() {
    // Text buffered earlier must leave for the old destination now, or it would end up in the
    // scratch files.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; fd++) {
        std::string file = scratch_.path(fd == 1 ? "stdout" : "stderr");
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) throw std::runtime_error("cannot create " + file);
        // Keeps the original destination open under a new number; dup2 then makes fd refer to the
        // file, so out itself can be closed.
        saved_[fd - 1] = dup(fd);
        dup2(out, fd);
        close(out);
    }
}

// Runs before scratch_ is destroyed, while its files can still be read.
OutputCapture::~OutputCapture() { restore(); }

void OutputCapture::restore() {
    // A saved_ of -1 means already restored, so both take functions and the destructor can call
    // this in any order.
    if (saved_[0] < 0) return;
    // Flush while still redirected, so that buffered text reaches the files read below.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; fd++) {
        dup2(saved_[fd - 1], fd);
        close(saved_[fd - 1]);
        saved_[fd - 1] = -1;
        text_[fd - 1] = read_file(scratch_.path(fd == 1 ? "stdout" : "stderr"));
    }
}

// The first take ends the capture of both streams; anything written afterwards is in neither text.
// Repeated calls return the same string.
std::string OutputCapture::take_stdout() {
    restore();
    return text_[0];
}

std::string OutputCapture::take_stderr() {
    restore();
    return text_[1];
}

bool cap_address_space_above_use(size_t extra) {
    FILE *status = fopen("/proc/self/statm", "r");
    if (status == nullptr) return false;
    long long pages = 0;
    bool read = fscanf(status, "%lld", &pages) == 1;
    fclose(status);
    if (!read) return false;
    struct rlimit cap;
    if (getrlimit(RLIMIT_AS, &cap) != 0) return false;
    // 50000 pages of 4096 bytes plus an extra of 1048576 give 205848576 bytes. Only the soft limit
    // changes; setrlimit fails if the sum exceeds the hard limit.
    cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
    return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace svmkit_test
