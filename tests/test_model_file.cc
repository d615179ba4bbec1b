// The text model file: exact bytes written, round trips of trained models,
// and the reader's rejection of malformed files with one line on stderr.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "model_file.h"
#include "test_util.h"

using namespace svmkit_test;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR bytes and line ends as they are on disk. A file that cannot be opened comes
// back as an empty string, so a missing file shows up in the callers as a text mismatch, not as an
// error of its own.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The text goes out by its length, so cases with a NUL byte inside
// reach the reader whole, and the stream is closed on return, so a load that follows sees the
// complete file.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A model assembled by hand from plain vectors. Optional arrays left empty
// stay null in the record; rho is always present.
struct HandModel {
    svm_parameter param = default_parameter(C_SVC, RBF);
    int nr_class = 2;
    std::vector<std::vector<svm_node>> vectors;  // without terminators
    std::vector<std::vector<double>> coef;       // nr_class-1 rows
    std::vector<double> rho, probA, probB;
    std::vector<int> label, nSV;

    // The record borrows its arrays from the vectors around it. It is valid while this object
    // lives and its vectors stay unchanged; after a change, or in a copy of an object whose get()
    // has already run, call get() again to renew the pointers.
    svm_model model{};
    std::vector<std::vector<svm_node>> terminated;
    std::vector<svm_node *> sv;
    std::vector<double *> coef_rows;

    // Rebuilds the record from the plain vectors, so a test can change a field and call it again.
    // The sizes are not checked against one another: the rows of coef must be as long as vectors,
    // and rho, label and nSV must fit nr_class, or the library would read past their ends.
    svm_model *get() {
        terminated = vectors;
        sv.clear();
        for (auto &v : terminated) {
            // The terminator goes in before data() is taken, since push_back may move the nodes.
            // The outer vector does not grow in this loop, so the pointers gathered so far stay
            // good.
            v.push_back({-1, 0});
            sv.push_back(v.data());
        }
        coef_rows.clear();
        for (auto &row : coef) coef_rows.push_back(row.data());
        model.param = param;
        model.nr_class = nr_class;
        model.l = static_cast<int>(vectors.size());
        model.SV = sv.data();
        model.sv_coef = coef_rows.data();
        model.rho = rho.data();
        // A null array is how the record says that the model lacks this part, and the writer then
        // leaves the line out. data() of an empty vector need not be null, hence the test for
        // emptiness.
        model.probA = probA.empty() ? nullptr : probA.data();
        model.probB = probB.empty() ? nullptr : probB.data();
        model.label = label.empty() ? nullptr : label.data();
        model.nSV = nSV.empty() ? nullptr : nSV.data();
        // The nodes belong to the vectors of this object, not to the model. The tests here pass
        // svm_destroy_model a trained or loaded model, not this record.
        model.free_sv = 0;
        return &model;
    }
};

// The numbers agree with one another as the reader demands: nSV 2 + 1 gives the three vectors, and
// two classes take one row of coefficients and one rho. kRbfExample is the text of this very
// model, so the two must be changed together.
HandModel rbf_example() {
    HandModel m;
    m.param.gamma = 0.5;
    m.vectors = {{{1, 0.5}, {3, 1}}, {{2, -0.25}}, {{1, 1}, {2, 1}, {3, 1}}};
    m.coef = {{1, 0.75, -1.75}};
    m.rho = {0.12};
    m.label = {1, -1};
    m.nSV = {2, 1};
    return m;
}

const char *const kRbfExample =
    "svm_type c_svc\n"
    "kernel_type rbf\n"
    "gamma 0.5\n"
    "nr_class 2\n"
    "total_sv 3\n"
    "rho 0.12\n"
    "label 1 -1\n"
    "nr_sv 2 1\n"
    "SV\n"
    "1 1:0.5 3:1 \n"
    "0.75 2:-0.25 \n"
    "-1.75 1:1 2:1 3:1 \n";

// Saves under a name other than the one load_text uses, so a model read from text.model can be
// saved while that file stays as it was. A failed save is recorded but does not stop the test,
// which then compares whatever the file holds.
std::string saved_text(const ScratchDir &dir, const svm_model *model) {
    std::string path = dir.path("saved.model");
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    return read_file(path);
}

// Returns null when the reader refuses the text. A model that does come back belongs to the
// caller, who destroys it.
svm_model *load_text(const ScratchDir &dir, const std::string &text) {
    std::string path = dir.path("text.model");
    write_file(path, text);
    return svm_load_model(path.c_str());
}

// A model without labels (one-class or regression) has a single value; a classifier has one for
// each pair of classes, so 3 classes give 3 and 6 give 15. A classifier of one class has no pair,
// and the result is empty.
std::vector<double> decision_values(const svm_model *model, const svm_node *x) {
    int k = svm_get_nr_class(model);
    int n = model->label == nullptr ? 1 : k * (k - 1) / 2;
    std::vector<double> values(n);
    svm_predict_values(model, x, values.data());
    return values;
}

// ---------------------------------------------------------------- writing

TEST(ModelFileWrite, TwoClassRbfExampleByteForByte) {
    ScratchDir dir;
    HandModel m = rbf_example();
    EXPECT_EQ(saved_text(dir, m.get()), kRbfExample);
}

// The expected text runs on to the nr_class line, so a parameter line too many fails as surely as
// one missing: for the linear kernel nr_class must follow kernel_type at once.
TEST(ModelFileWrite, KernelParameterLinesFollowTheKernel) {
    struct Case {
        int kernel;
        const char *name;
        const char *lines;
    };
    const Case cases[] = {
        {LINEAR, "linear", ""},
        {POLYNOMIAL, "polynomial", "degree 3\ngamma 0.5\ncoef0 0.25\n"},
        {RBF, "rbf", "gamma 0.5\n"},
        {SIGMOID, "sigmoid", "gamma 0.5\ncoef0 0.25\n"},
        {PRECOMPUTED, "precomputed", ""},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        HandModel m = rbf_example();
        m.param.kernel_type = c.kernel;
        // Degree, gamma and coef0 are set for the kernels that do not use them too, so a line that
        // is absent was left out because of the kernel and not because the value was zero.
        m.param.degree = 3;
        m.param.coef0 = 0.25;
        std::string expected =
            std::string("svm_type c_svc\nkernel_type ") + c.name + "\n" + c.lines + "nr_class 2\n";
        EXPECT_EQ(saved_text(dir, m.get()).substr(0, expected.size()), expected) << c.name;
    }
}

TEST(ModelFileWrite, PrecomputedKernelWritesTheSerialNumberOnly) {
    ScratchDir dir;
    HandModel m = rbf_example();
    m.param.kernel_type = PRECOMPUTED;
    // The first vector carries kernel values after its serial number 3. They must not reach the
    // file, and the loaded vector is then the serial node followed directly by the terminator.
    m.vectors = {{{0, 3}, {1, 0.25}, {2, 7}}, {{0, 12.75}, {1, 1}}, {{0, 1}}};
    std::string text = saved_text(dir, m.get());
    // 12.75 is truncated to 12.
    EXPECT_NE(text.find("SV\n1 0:3 \n0.75 0:12 \n-1.75 0:1 \n"), std::string::npos) << text;

    svm_model *loaded = load_text(dir, text);
    ASSERT_NE(loaded, nullptr);
    const double serial[] = {3, 12, 1};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(loaded->SV[i][0].index, 0);
        EXPECT_EQ(loaded->SV[i][0].value, serial[i]);
        EXPECT_EQ(loaded->SV[i][1].index, -1);
    }
    svm_destroy_model(loaded);
}

// Leaves label and nSV empty, which get() turns into null, and keeps nr_class at 2, the value the
// reader insists on for one-class and regression models.
HandModel regression_model() {
    HandModel m;
    m.param = default_parameter(EPSILON_SVR, LINEAR);
    m.vectors = {{{1, 2}}, {{2, -1}}};
    m.coef = {{0.5, -0.25}};
    m.rho = {1.5};
    return m;
}

TEST(ModelFileWrite, RegressionWritesNoClassLines) {
    ScratchDir dir;
    HandModel m = regression_model();
    EXPECT_EQ(saved_text(dir, m.get()),
              "svm_type epsilon_svr\nkernel_type linear\nnr_class 2\ntotal_sv 2\nrho 1.5\n"
              "SV\n0.5 1:2 \n-0.25 2:-1 \n");
    svm_model *loaded = load_text(dir, saved_text(dir, m.get()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->label, nullptr);
    EXPECT_EQ(loaded->nSV, nullptr);
    EXPECT_EQ(loaded->probA, nullptr);
    EXPECT_EQ(loaded->probB, nullptr);
    EXPECT_EQ(svm_check_probability_model(loaded), 0);
    svm_node x[] = {{1, 1}, {2, 4}, {-1, 0}};
    // 0.5 * 2 - 0.25 * (-4) - 1.5 = 0.5
    EXPECT_DOUBLE_EQ(svm_predict(loaded, x), 0.5);
    svm_destroy_model(loaded);
}

// For regression, probA holds one number, the noise scale, whatever nr_class says, and no probB
// goes with it. Having it is what makes svm_check_probability_model answer 1. With no label and
// nr_sv lines, probA stands directly between rho and SV.
TEST(ModelFileWrite, RegressionNoiseScaleIsOneProbAValue) {
    ScratchDir dir;
    HandModel m = regression_model();
    m.probA = {2.5};
    std::string text = saved_text(dir, m.get());
    EXPECT_NE(text.find("rho 1.5\nprobA 2.5\nSV\n"), std::string::npos) << text;
    svm_model *loaded = load_text(dir, text);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(svm_check_probability_model(loaded), 1);
    EXPECT_EQ(svm_get_svr_probability(loaded), 2.5);
    svm_destroy_model(loaded);
}

TEST(ModelFileWrite, NumbersAreRoundedToTheirFormats) {
    ScratchDir dir;
    HandModel m = rbf_example();
    m.param.gamma = 0.123456789;              // %g: six significant digits
    m.rho = {0.123456789};
    m.probA = {1.23456789e-5};
    m.probB = {123456789};
    m.coef = {{0.12345678901234567, 1, 1}};   // %.16g
    m.vectors[0] = {{1, 0.123456789012}};      // %.8g
    std::string text = saved_text(dir, m.get());
    for (const char *line : {"gamma 0.123457\n", "rho 0.123457\n", "probA 1.23457e-05\n",
                             "probB 1.23457e+08\n", "SV\n0.1234567890123457 1:0.12345679 \n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

    svm_model *loaded = load_text(dir, text);
    ASSERT_NE(loaded, nullptr);
    // The loaded values are the printed decimals, not the originals: 0.123456789 went out as
    // 0.123457 and comes back as the double nearest to that. The literals here convert in the same
    // way, so exact comparison is right.
    EXPECT_EQ(loaded->param.gamma, 0.123457);
    EXPECT_EQ(loaded->rho[0], 0.123457);
    EXPECT_EQ(loaded->probA[0], 1.23457e-5);
    EXPECT_EQ(loaded->probB[0], 1.23457e+8);
    EXPECT_EQ(loaded->sv_coef[0][0], 0.1234567890123457);
    EXPECT_EQ(loaded->SV[0][0].value, 0.12345679);
    svm_destroy_model(loaded);
}

// printf writes these values as words such as inf and nan, which the reader must take wherever a
// number may stand: in rho, in a coefficient and in a node's value. NaN differs from itself, so it
// is checked with isnan.
TEST(ModelFileWrite, NonFiniteNumbersLoadBack) {
    ScratchDir dir;
    HandModel m = rbf_example();
    m.rho = {INFINITY};
    m.coef = {{-INFINITY, NAN, 1}};
    m.vectors[1] = {{2, NAN}};
    svm_model *loaded = load_text(dir, saved_text(dir, m.get()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->rho[0], INFINITY);
    EXPECT_EQ(loaded->sv_coef[0][0], -INFINITY);
    EXPECT_TRUE(std::isnan(loaded->sv_coef[0][1]));
    EXPECT_TRUE(std::isnan(loaded->SV[1][0].value));
    svm_destroy_model(loaded);
}

TEST(ModelFileWrite, ModelWithoutSupportVectorsLoadsWithoutNodes) {
    ScratchDir dir;
    HandModel m = rbf_example();
    m.vectors.clear();
    // One empty row remains, because two classes need one row of coefficients even when there is
    // no vector to go with it. The zeros in nSV likewise still add up to total_sv.
    m.coef = {{}};
    m.rho = {0.5};
    m.nSV = {0, 0};
    std::string text = saved_text(dir, m.get());
    EXPECT_EQ(text,
              "svm_type c_svc\nkernel_type rbf\ngamma 0.5\nnr_class 2\ntotal_sv 0\nrho 0.5\n"
              "label 1 -1\nnr_sv 0 0\nSV\n");
    svm_model *loaded = load_text(dir, text);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->l, 0);
    // A loaded model is marked as owner of its nodes even when there are none, so its destruction
    // follows the same path as for other loaded models.
    EXPECT_EQ(loaded->free_sv, 1);
    svm_node x[] = {{1, 1}, {-1, 0}};
    // decision value 0 - 0.5 < 0 votes for the second class
    EXPECT_EQ(svm_predict(loaded, x), -1);
    svm_destroy_model(loaded);
}

TEST(ModelFileWrite, MissingDirectoryFailsAndCreatesNothing) {
    ScratchDir dir;
    HandModel m = rbf_example();
    std::string path = dir.path("no_such_dir/model");
    EXPECT_EQ(svm_save_model(path.c_str(), m.get()), -1);
    EXPECT_FALSE(fs::exists(dir.path("no_such_dir")));
    // The directory must be quite empty: neither the missing directory nor a temporary file may be
    // left by the failed save.
    EXPECT_TRUE(fs::is_empty(dir.dir));
}

// Training a classifier on an empty problem gives a model without classes,
// which the reader would reject: saving it fails and leaves the file alone.
TEST(ModelFileWrite, ModelWithoutClassesIsNotWritten) {
    ScratchDir dir;
    std::string path = dir.path("kept.model");
    { std::ofstream(path) << "earlier contents\n"; }
    svm_problem empty{0, nullptr, nullptr};
    svm_parameter param = default_parameter(C_SVC, RBF);
    // Swallows the messages of the training. The callback is set without naming a model or
    // context, so it is taken off again straight after the training rather than left for later
    // tests.
    svm_set_info_callback([](const char *) {});
    svm_model *model = svm_train(&empty, &param);
    svm_set_info_callback(nullptr);
    // The reader takes nr_class from 1 to 65536, so a count of 0 would give a file that can never
    // be loaded. The test first makes sure that it really has such a model.
    ASSERT_EQ(svm_get_nr_class(model), 0);
    EXPECT_EQ(svm_save_model(path.c_str(), model), -1);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier contents");
    svm_destroy_model(model);
}

TEST(ModelFileWrite, FullDeviceFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    HandModel m = rbf_example();
    // The example is 142 bytes long, so with buffered output the device may refuse it only at the
    // flush or the close. A writer that looked just at its formatting calls would report success
    // here.
    EXPECT_EQ(svm_save_model("/dev/full", m.get()), -1);
}

// Support vectors a C caller built out of order would give a file that the
// reader rejects: the writer refuses them and leaves the file as it was.
TEST(ModelFileWrite, SupportVectorsTheReaderWouldRejectAreRefused) {
    struct Case {
        const char *name;
        std::vector<svm_node> vector;  // replaces the second support vector
        // Vectors are numbered from 1 in the text, so the replaced vectors[1] appears as support
        // vector 2.
        std::string reason;
    };
    const Case cases[] = {
        {"descending", {{3, 1}, {1, 2}}, "support vector 2: index 1 is not above the previous index 3"},
        {"repeated", {{2, 1}, {2, 2}}, "support vector 2: index 2 is not above the previous index 2"},
        {"index 0", {{0, 1}, {2, 2}}, "support vector 2: index 0 is below the minimum 1"},
        {"negative", {{-4, 1}}, "support vector 2: index -4 is below the minimum 1"},
    };
    ScratchDir dir;
    std::string path = dir.path("kept.model");
    for (const Case &c : cases) {
        write_file(path, "earlier contents\n");
        HandModel m = rbf_example();
        m.vectors[1] = c.vector;
        EXPECT_EQ(svmkit::unwritable_model(m.get()), c.reason) << c.name;
        // Cleared first, so that EINVAL must come from this save and cannot be left over from an
        // earlier call.
        errno = 0;
        EXPECT_EQ(svm_save_model(path.c_str(), m.get()), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_EQ(read_file(path), "earlier contents\n") << c.name;
        FILE *scratch = tmpfile();
        std::string error;
        EXPECT_FALSE(svmkit::write_model(scratch, m.get(), error));
        // Position 0 shows that the model is checked before the first byte goes out, so even the
        // header is not written to a stream the caller owns.
        EXPECT_EQ(ftell(scratch), 0) << c.name;
        fclose(scratch);
        EXPECT_EQ(error, c.reason);
    }
    // Types beyond the name tables have no name to write.
    HandModel odd_type = rbf_example();
    // One number lies above the table of svm types, and below a kernel type lies under its table,
    // so both ends of the range check are used. Without the check a lookup would read outside a
    // table.
    odd_type.param.svm_type = 5;
    EXPECT_EQ(svmkit::unwritable_model(odd_type.get()), "the svm type 5 is unknown");
    HandModel odd_kernel = rbf_example();
    odd_kernel.param.kernel_type = -1;
    EXPECT_EQ(svmkit::unwritable_model(odd_kernel.get()), "the kernel type -1 is unknown");
    EXPECT_EQ(svm_save_model(path.c_str(), odd_kernel.get()), -1);
    EXPECT_EQ(read_file(path), "earlier contents\n");
    // A precomputed-kernel model writes only the serial numbers: any rows go.
    HandModel precomputed = rbf_example();
    precomputed.param.kernel_type = PRECOMPUTED;
    precomputed.vectors = {{{0, 2}, {5, 1}, {3, 1}}, {{0, 1}}, {{0, 3}}};
    EXPECT_EQ(svm_save_model(path.c_str(), precomputed.get()), 0);
}

TEST(ModelFileWrite, WriteModelGivesTheTextOfSaveModel) {
    ScratchDir dir;
    HandModel m = rbf_example();
    FILE *out = fopen(dir.path("w.model").c_str(), "w");
    std::string error = "not cleared";
    ASSERT_TRUE(svmkit::write_model(out, m.get(), error));
    // The stream stays the caller's, and write_model does not close it. The file is read after the
    // close, when the buffered text is sure to have been handed over.
    fclose(out);
    EXPECT_EQ(read_file(dir.path("w.model")), kRbfExample);
}

// The support vector lines are formatted on several threads and written in
// order. A 3-class model with 5000 support vectors (many rounds of pieces
// at every thread count, and a last piece that is not full) must give, at
// 1, 2, 3 and 16 threads, the text the test prints itself line by line.
TEST(ModelFileWrite, ManySupportVectorsGiveTheSameBytesAtEveryThreadCount) {
    ScratchDir dir;
    HandModel m;
    m.nr_class = 3;
    m.param.gamma = 0.25;
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> unit(-3, 3);
    const int l = 5000;
    // Three classes take two coefficients for each vector. The second row is scaled by 1e-7, which
    // brings exponents into the text, so field widths vary from line to line.
    m.coef.assign(2, std::vector<double>(l));
    for (int i = 0; i < l; i++) {
        std::vector<svm_node> v;
        // Indices start at 1, 2 or 3 and rise by 1 to 5 up to 39 at most. They therefore ascend,
        // as the writer requires, while the lines differ in length and the pieces formatted by the
        // threads differ in size.
        for (int k = 1 + i % 3; k < 40; k += 1 + static_cast<int>(rng() % 5)) v.push_back({k, unit(rng) * 1e3});
        m.vectors.push_back(v);
        m.coef[0][i] = unit(rng);
        m.coef[1][i] = unit(rng) * 1e-7;
    }
    // Three classes have three pairs, hence three values of rho. The counts in nSV add up to the
    // 5000 vectors.
    m.rho = {0.5, -0.25, 1e-3};
    m.label = {3, 1, 2};
    m.nSV = {1000, 2500, 1500};
    // The expected text is printed from the stored values with plain snprintf on one thread, so it
    // does not depend on how the library splits or joins its pieces.
    std::string want = "SV\n";
    char field[64];
    for (int i = 0; i < l; i++) {
        for (int j = 0; j < 2; j++) {
            snprintf(field, sizeof field, "%.16g ", m.coef[j][i]);
            want += field;
        }
        for (const svm_node &n : m.vectors[i]) {
            snprintf(field, sizeof field, "%d:%.8g ", n.index, n.value);
            want += field;
        }
        want += "\n";
    }
    for (int threads : {1, 2, 3, 16}) {
        svm_set_num_threads(threads);
        std::string text = saved_text(dir, m.get());
        size_t at = text.find("SV\n");
        ASSERT_NE(at, std::string::npos);
        // Compares from SV to the end of the text, so missing, repeated or swapped pieces are all
        // caught. Comparing inside EXPECT_TRUE keeps a failure from printing two very long texts.
        EXPECT_TRUE(text.compare(at, std::string::npos, want) == 0) << threads << " threads";
    }
    // The thread count outlives the test, so it is put back to 0 for those that follow.
    svm_set_num_threads(0);
}

// A full disk, from a device node made in the scratch directory (never the
// machine's own devices): the failure says why.
TEST(ModelFileWrite, FullDiskSaysWhy) {
    ScratchDir dir;
    std::string path = dir.path("full");
    // Making a device node takes a privilege that ordinary users lack, so the test is skipped
    // where the system refuses.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
    HandModel m = rbf_example();
    errno = 0;
    EXPECT_EQ(svm_save_model(path.c_str(), m.get()), -1);
    EXPECT_EQ(errno, ENOSPC);
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string error;
    // Opening the device works; the refusal comes when bytes are written. write_model knows a
    // stream and no path, so its text gives the cause without naming a file.
    EXPECT_FALSE(svmkit::write_model(out, m.get(), error));
    fclose(out);
    EXPECT_EQ(error, "write error: No space left on device");
}

// Runs body in a child process; its result is the child's exit status, or
// -1 when the child did not exit (a crash).
template <class Body>
int in_child(Body body) {
    // Flushes pending output before the fork, so the child holds no copy of it that a flush there
    // could print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit leaves out the exit handlers and stream flushes inherited from the parent, which must
    // run once, in the parent.
    if (pid == 0) _exit(body());
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A save that fails in the middle (here at a file size limit of 64 bytes,
// SIGXFSZ ignored) leaves the file it was to replace as it was, and no
// temporary file; errno says why.
TEST(ModelFileWrite, FailedSaveLeavesTheOldFileAsItWas) {
    ScratchDir dir;
    std::string path = dir.path("kept.model");
    write_file(path, "earlier contents\n");
    HandModel m = rbf_example();
    // The child's result tells the failures apart: 1 when the limit could not be set, 2 when the
    // save did not fail, 3 when it failed with another errno. The example's 142 bytes exceed the
    // limit of 64, so the write has to fail partway.
    int result = in_child([&] {
        // By default this signal ends the process. Ignored, it lets the write return EFBIG, which
        // the save can then report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        errno = 0;
        if (svm_save_model(path.c_str(), m.get()) != -1) return 2;
        return errno == EFBIG ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(path), "earlier contents\n");
    // One entry in the directory means that kept.model is alone there and that nothing
    // half-written was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.dir), fs::directory_iterator()), 1);
    // Without the limit the same save replaces it.
    EXPECT_EQ(svm_save_model(path.c_str(), m.get()), 0);
    EXPECT_EQ(read_file(path), kRbfExample);
    // A null path is refused, as a model that cannot be written is.
    errno = 0;
    EXPECT_EQ(svm_save_model(nullptr, m.get()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------- round trips of trained models

struct TrainedCase {
    const char *name;
    const char *train, *test;
    int svm_type, kernel;
    double gamma;
    int probability;
};

svm_parameter trained_parameter(const TrainedCase &c) {
    svm_parameter param = default_parameter(c.svm_type, c.kernel);
    // gamma values that "%g" writes exactly, so only rho, probA and probB
    // (six digits) and the coefficients (sixteen) are rounded
    param.gamma = c.gamma;
    param.coef0 = 1;
    param.probability = c.probability;
    return param;
}

// Every value the writer rounds with "%g" comes back as that rounding.
double g_rounded(double v) {
    char text[64];
    snprintf(text, sizeof text, "%g", v);
    return strtod(text, nullptr);
}

// The loaded model must answer as the original does, apart from the rounding of the file. The
// number of decision functions is taken from the first test row, so the test set must not be
// empty.
void expect_same_predictions(const TrainedCase &c, const svm_model *original,
                             const svm_model *loaded, const Dataset &test) {
    int n = static_cast<int>(decision_values(original, test.prob.x[0]).size());
    for (int p = 0; p < n; p++) EXPECT_EQ(loaded->rho[p], g_rounded(original->rho[p])) << c.name;
    int k = svm_get_nr_class(original);
    bool classifier = original->label != nullptr;
    bool regression = c.svm_type == EPSILON_SVR || c.svm_type == NU_SVR;
    for (int i = 0; i < test.prob.l; i++) {
        const svm_node *x = test.prob.x[i];
        std::vector<double> a = decision_values(original, x);
        std::vector<double> b = decision_values(loaded, x);
        // Features are exact in eight digits and coefficients nearly exact
        // in sixteen, so the decision values move by the rounding of rho.
        for (int p = 0; p < n; p++)
            EXPECT_NEAR(b[p] - a[p], original->rho[p] - loaded->rho[p], 1e-10)
                << c.name << " instance " << i << " function " << p;
        // A regression answer is the decision value itself and moves with the rounding of rho.
        // Classifiers and one-class models answer by the sign of their values, so their answers
        // must be equal.
        if (!regression) {
            EXPECT_EQ(svm_predict(loaded, x), svm_predict(original, x)) << c.name;
        }
        if (classifier && c.probability) {
            std::vector<double> pa(k), pb(k);
            double la = svm_predict_probability(original, x, pa.data());
            double lb = svm_predict_probability(loaded, x, pb.data());
            EXPECT_EQ(la, lb) << c.name << " instance " << i;
            // probA and probB are kept to six digits, so the probabilities shift slightly, hence
            // the loose tolerance. The predicted label must still be the same.
            for (int j = 0; j < k; j++) EXPECT_NEAR(pa[j], pb[j], 1e-4) << c.name;
        }
    }
    if (regression && c.probability) {
        EXPECT_EQ(svm_get_svr_probability(loaded), g_rounded(svm_get_svr_probability(original)));
    }
}

TEST(ModelFileRoundTrip, TrainedModelsPredictAlikeAndResaveIdentically) {
    const TrainedCase cases[] = {
        {"c_svc rbf", "sonar.train", "sonar.test", C_SVC, RBF, 0.015625, 0},
        {"nu_svc polynomial", "sonar.train", "sonar.test", NU_SVC, POLYNOMIAL, 0.015625, 0},
        {"one_class sigmoid", "sonar.train", "sonar.test", ONE_CLASS, SIGMOID, 0.015625, 0},
        {"epsilon_svr linear", "bostonhousing.train", "bostonhousing.test", EPSILON_SVR, LINEAR, 0, 0},
        {"nu_svr rbf", "bostonhousing.train", "bostonhousing.test", NU_SVR, RBF, 0.0625, 0},
        {"c_svc rbf six classes", "glass.train", "glass.test", C_SVC, RBF, 0.5, 0},
        {"c_svc probability six classes", "glass.train", "glass.test", C_SVC, RBF, 0.5, 1},
        {"nu_svc probability", "sonar.train", "sonar.test", NU_SVC, RBF, 0.015625, 1},
        {"epsilon_svr probability", "bostonhousing.train", "bostonhousing.test", EPSILON_SVR, RBF,
         0.0625, 1},
    };
    ScratchDir dir;
    for (const TrainedCase &c : cases) {
        Dataset train = load_dataset(c.train);
        Dataset test = load_dataset(c.test);
        svm_parameter param = trained_parameter(c);
        // Null means that the parameters are acceptable. Checking first keeps a mistake in the
        // table from showing up later as a puzzling failure in training or loading.
        ASSERT_EQ(svm_check_parameter(&train.prob, &param), nullptr) << c.name;
        svm_model *original;
        {
            InfoCapture quiet;
            original = svm_train(&train.prob, &param);
        }
        std::string first = dir.path("first.model"), second = dir.path("second.model");
        ASSERT_EQ(svm_save_model(first.c_str(), original), 0) << c.name;
        svm_model *loaded = svm_load_model(first.c_str());
        ASSERT_NE(loaded, nullptr) << c.name;
        EXPECT_EQ(loaded->free_sv, 1);
        EXPECT_EQ(loaded->l, original->l) << c.name;
        EXPECT_EQ(svm_check_probability_model(loaded), svm_check_probability_model(original));
        expect_same_predictions(c, original, loaded, test);
        ASSERT_EQ(svm_save_model(second.c_str(), loaded), 0) << c.name;
        // Rounding may take place once: the numbers read from the first file must print as the
        // same text again. A difference here means that a value drifts with each save, or that a
        // field was lost in loading.
        EXPECT_EQ(read_file(first), read_file(second)) << c.name;
        svm_destroy_model(loaded);
        svm_destroy_model(original);
    }
}

TEST(ModelFileRoundTrip, PrecomputedKernelModelPredictsAlike) {
    // Linear kernel matrix of every third sonar training instance (the file
    // is sorted by class); test rows hold their kernel values against those.
    Dataset sonar = load_dataset("sonar.train");
    Dataset probe = load_dataset("sonar.test");
    std::vector<const svm_node *> basis;
    std::vector<double> basis_y;
    // Steps through the whole file rather than taking its first third, which would hold mostly or
    // only the first class, since the instances are sorted by class.
    for (int i = 0; i < sonar.prob.l; i += 3) {
        basis.push_back(sonar.prob.x[i]);
        basis_y.push_back(sonar.prob.y[i]);
    }
    // Walks two sparse vectors side by side and multiplies where the indices meet; it needs
    // ascending indices and stops at the first terminator. For 1:2 3:1 and 3:4 it passes over
    // index 1 and gives 1 * 4 = 4.
    auto dot = [](const svm_node *a, const svm_node *b) {
        double s = 0;
        while (a->index != -1 && b->index != -1) {
            if (a->index == b->index)
                s += (a++)->value * (b++)->value;
            else if (a->index < b->index)
                ++a;
            else
                ++b;
        }
        return s;
    };
    auto kernel_rows = [&](const std::vector<const svm_node *> &x, const std::vector<double> &y) {
        Dataset rows;
        for (size_t i = 0; i < x.size(); i++) {
            // Node 0 holds the row's serial number, counted from 1, and node j + 1 the kernel
            // value against basis row j. The two counts match, so the serial number of a support
            // vector is the index of its kernel value in a test row.
            std::vector<std::pair<int, double>> row{{0, i + 1.0}};
            for (size_t j = 0; j < basis.size(); j++)
                row.emplace_back(static_cast<int>(j) + 1, dot(x[i], basis[j]));
            rows.add(y[i], row);
        }
        rows.finish();
        return rows;
    };
    Dataset train = kernel_rows(basis, basis_y);
    Dataset test = kernel_rows(std::vector<const svm_node *>(probe.x.begin(), probe.x.end()), probe.y);
    svm_parameter param = default_parameter(C_SVC, PRECOMPUTED);
    svm_model *original;
    {
        InfoCapture quiet;
        original = svm_train(&train.prob, &param);
    }
    ScratchDir dir;
    std::string path = dir.path("precomputed.model");
    ASSERT_EQ(svm_save_model(path.c_str(), original), 0);
    svm_model *loaded = svm_load_model(path.c_str());
    ASSERT_NE(loaded, nullptr);
    ASSERT_GT(loaded->l, 0);
    for (int i = 0; i < loaded->l; i++) {
        // The serial number is what the file keeps of a precomputed vector. The original still has
        // its whole row of kernel values, so the two vectors are compared in their first node
        // alone.
        EXPECT_EQ(loaded->SV[i][0].value, original->SV[i][0].value);
        EXPECT_EQ(loaded->SV[i][1].index, -1);
    }
    for (int i = 0; i < test.prob.l; i++) {
        double a = decision_values(original, test.prob.x[i])[0];
        double b = decision_values(loaded, test.prob.x[i])[0];
        EXPECT_NEAR(b - a, original->rho[0] - loaded->rho[0], 1e-10);
        EXPECT_EQ(svm_predict(loaded, test.prob.x[i]), svm_predict(original, test.prob.x[i]));
    }
    svm_destroy_model(loaded);
    svm_destroy_model(original);
}

// A precomputed-kernel support vector without nodes (a vector line of
// coefficients only) has kernel value 0 with every row; it is saved as it
// was read, without the serial number 0 that would make it the row's own.
TEST(ModelFileRoundTrip, PrecomputedVectorWithoutNodesStaysWithout) {
    const std::string text =
        "svm_type c_svc\nkernel_type precomputed\nnr_class 2\ntotal_sv 2\nrho 0.25\n"
        "label 1 -1\nnr_sv 1 1\nSV\n1 \n-1 0:2 \n";
    ScratchDir dir;
    svm_model *model = load_text(dir, text);
    ASSERT_NE(model, nullptr);
    // A vector without nodes is a terminator by itself. Code that reads a serial number from the
    // first node has to look at the index first.
    EXPECT_EQ(model->SV[0][0].index, -1);
    EXPECT_EQ(saved_text(dir, model), text);
    svm_node row[] = {{0, 5}, {1, 0.5}, {2, 3}, {-1, 0}};
    // 1 * 0 - 1 * K(row, serial 2) - rho
    EXPECT_EQ(decision_values(model, row), std::vector<double>{-3.25});
    svm_model *again = load_text(dir, saved_text(dir, model));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(decision_values(again, row), std::vector<double>{-3.25});
    svm_destroy_model(again);
    svm_destroy_model(model);
}

TEST(ModelFileRoundTrip, SingleClassClassifierLoads) {
    // Trained on one class only: one label, no decision function.
    Dataset data;
    data.add(4, {{1, 0.5}});
    data.add(4, {{1, -0.5}});
    data.finish();
    svm_parameter param = default_parameter(C_SVC, LINEAR);
    svm_model *original;
    {
        InfoCapture quiet;
        original = svm_train(&data.prob, &param);
    }
    ScratchDir dir;
    svm_model *loaded = load_text(dir, saved_text(dir, original));
    ASSERT_NE(loaded, nullptr);
    // One class makes no pair, so the rho line carries no number and there is nothing to vote on:
    // the answer is the one label, 4. The reader must accept such a header rather than ask for at
    // least one value.
    EXPECT_EQ(loaded->nr_class, 1);
    EXPECT_EQ(svm_predict(loaded, data.prob.x[0]), 4);
    EXPECT_EQ(saved_text(dir, loaded), saved_text(dir, original));
    svm_destroy_model(loaded);
    svm_destroy_model(original);
}

// ---------------------------------------------------------------- reading

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(ModelFileRead, LayoutVariantsLoadAsTheSameModel) {
    // Each variant, loaded and saved again, gives the canonical example.
    struct Case {
        const char *name;
        std::string text;
    };
    const std::string example = kRbfExample;
    const Case cases[] = {
        {"canonical", example},
        {"CRLF line ends", replace_all(example, "\n", "\r\n")},
        {"CR-only line ends", replace_all(example, "\n", "\r")},
        {"header values across lines and tabs",
         replace_all(replace_all(example, "label 1 -1", "label\t1\n  -1"), "rho 0.12", "rho\n\n0.12")},
        {"no blank before the newline", replace_all(example, " \n", "\n")},
        {"tabs between elements", replace_all(example, "1:1 2:1", "1:1\t\t2:1")},
        {"blank lines after the last vector", example + "\n\n \n"},
        {"text after SV on its line", replace_all(example, "SV\n", "SV ignored\n")},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        svm_model *loaded = load_text(dir, c.text);
        ASSERT_NE(loaded, nullptr) << c.name;
        // Loading and saving again brings the variants to one common form, so a single comparison
        // covers the whole model. The example's numbers are short enough that the writer's
        // rounding cannot hide a difference.
        EXPECT_EQ(saved_text(dir, loaded), example) << c.name;
        svm_destroy_model(loaded);
    }
}

TEST(ModelFileRead, MissingFileGivesNullSilently) {
    ScratchDir dir;
    // One capture spans the three calls, so a line printed by whichever of them fails the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(svm_load_model(dir.path("absent.model").c_str()), nullptr);
    EXPECT_EQ(svm_load_model(dir.dir.c_str()), nullptr);  // a directory reads as an error
    EXPECT_EQ(svm_load_model(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// read_model_file says what the classic loader prints, and also why a file
// cannot be opened or read, which the classic loader does not say.
TEST(ModelFileRead, ReadModelFileGivesTheReasonWithoutPrinting) {
    ScratchDir dir;
    write_file(dir.path("bad.model"), replace_all(kRbfExample, "kernel_type rbf", "kernel_type x"));
    write_file(dir.path("good.model"), kRbfExample);
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {dir.path("bad.model"), dir.path("bad.model") + ":2: unknown kernel function."},
        {dir.path("absent.model"), "cannot open " + dir.path("absent.model") + ": No such file or directory."},
        {dir.dir.string(), "cannot read " + dir.dir.string() + ": Is a directory."},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(svmkit::read_model_file(c.path.c_str(), error), nullptr);
        EXPECT_EQ(error, c.message);
    }
    // Starts with text in it, so the test shows that a successful read empties the string instead
    // of leaving an old message for the caller to find.
    std::string error = "not cleared";
    svm_model *model = svmkit::read_model_file(dir.path("good.model").c_str(), error);
    EXPECT_NE(model, nullptr);
    EXPECT_EQ(error, "");
    svm_destroy_model(model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An input without end is refused within the library's line limit.
TEST(ModelFileRead, DevZeroIsRefused) {
    if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    testing::internal::CaptureStderr();
    EXPECT_EQ(svm_load_model("/dev/zero"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/dev/zero:1: the line is longer than 64 MB.\n");
}

#ifndef SVMKIT_TEST_SANITIZED
// What read_model_file gives for path in a child whose address space is
// capped at what it maps plus `extra` bytes, on one thread: 0 a model, 1
// the message for a lack of memory, 2 another message, 3 no cap; -1 a
// crash.
int load_under_a_cap(const std::string &path, size_t extra) {
    return in_child([&] {
        // Threads need address space of their own for their stacks, which would blur the amount at
        // which the load fails.
        svm_set_num_threads(1);
#ifdef __GLIBC__
        // Large blocks mapped on their own, as the cap counts them, rather
        // than taken from heap that earlier tests freed.
        mallopt(M_MMAP_THRESHOLD, 1 << 17);
#endif
        if (!svmkit_test::cap_address_space_above_use(extra)) return 3;
        std::string error;
        svm_model *model = svmkit::read_model_file(path.c_str(), error);
        if (model != nullptr) return 0;
        // The whole message is compared, so a lack of memory that is reported as a fault of the
        // file's contents counts as 2 and fails the test. The child ends at once, so a loaded
        // model is not destroyed.
        return error == path + ": not enough memory to load the model." ? 1 : 2;
    });
}
#endif

// A load that runs out of memory fails with its message wherever that
// happens, also in the last allocations, which copy what was read into the
// model: the caps from the least one under which the load succeeds (found
// by bisection) down by a page at a time.
TEST(ModelFileRead, LackOfMemoryFailsWithTheMessageAtEveryPoint) {
#ifdef SVMKIT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
#else
    ScratchDir dir;
    std::string path = dir.path("long.model");
    {
        std::ofstream out(path, std::ios::binary);
        out << "svm_type one_class\nkernel_type linear\nnr_class 2\ntotal_sv 1\nrho 0.5\nSV\n1";
        // One vector of 100000 nodes makes the node storage large, about 1.6 MB at 16 bytes a
        // node, so that reading the line and copying it into the model both need sizeable blocks.
        for (int k = 1; k <= 100000; k++) out << ' ' << k << ":1";
        out << " \n";
    }
    const size_t page = 4096;
    size_t fails = 0, loads = 64 << 20;
    ASSERT_EQ(load_under_a_cap(path, loads), 0);
    int at_zero = load_under_a_cap(path, fails);
    if (at_zero == 0) GTEST_SKIP() << "the process holds enough freed memory to load without a new mapping";
    // With nothing to spare the child may even crash, so -1 is let through for this extreme cap.
    // The scan at the end of the test does not allow it.
    ASSERT_TRUE(at_zero == 1 || at_zero == -1) << at_zero;
    // Holds this through the search: the load succeeded under the cap loads and did not under the
    // cap fails. Both are multiples of a page, and 64 MB is 16384 pages, so 14 halvings bring them
    // one page apart.
    while (loads - fails > page) {
        size_t middle = (fails + loads) / 2 / page * page;
        if (middle == fails) middle += page;
        int result = load_under_a_cap(path, middle);
        // A child that could not set its cap would otherwise count as a failed load and send the
        // search the wrong way.
        ASSERT_NE(result, 3);
        (result == 0 ? loads : fails) = middle;
    }
    // Tries up to 128 caps, 512 KB in steps of a page, just below the least one that worked, where
    // the last allocations fail. The sizes are unsigned multiples of a page, so the countdown
    // meets 0 exactly, and the test extra > 0 stops it before it wraps.
    for (size_t extra = loads - page, scanned = 0; extra > 0 && scanned < 128; extra -= page, scanned++) {
        int result = load_under_a_cap(path, extra);
        // A load that still succeeds is accepted, as the edge may differ a little between
        // children. A crash or another message is not.
        EXPECT_TRUE(result == 0 || result == 1) << "under a cap of " << extra << " bytes: " << result;
    }
#endif
}

// The example's lines with line n (1-based) replaced; an empty
// replacement deletes it, one with newlines inserts several.
std::string example_with(int n, const std::string &replacement) {
    std::istringstream in(kRbfExample);
    std::string line, text;
    for (int i = 1; std::getline(in, line); i++) {
        if (i != n)
            text += line + "\n";
        else if (!replacement.empty())
            text += replacement + "\n";
    }
    return text;
}

// A count of 0 gives an empty file, itself one of the truncations tried below.
std::string example_lines(int count) {
    std::istringstream in(kRbfExample);
    std::string line, text;
    for (int i = 0; i < count && std::getline(in, line); i++) text += line + "\n";
    return text;
}

struct BadFile {
    std::string name;
    std::string text;
    std::string message;  // "@" stands for the file's path
};

// Compares the whole of standard error, newline included, so a second line or a missing one fails
// too. The path replaces each @ in the message, which therefore must not contain one of its own.
void expect_rejected(const ScratchDir &dir, const BadFile &c) {
    std::string path = dir.path("bad.model");
    write_file(path, c.text);
    testing::internal::CaptureStderr();
    svm_model *model = svm_load_model(path.c_str());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model, nullptr) << c.name;
    // In the expected case model is null here, so the test relies on svm_destroy_model accepting
    // null. It matters when the reader wrongly accepts the text and returns a model.
    svm_destroy_model(model);
    EXPECT_EQ(printed, replace_all(c.message, "@", path)) << c.name;
}

TEST(ModelFileRead, EveryTruncationAtALineEndIsRejected) {
    // The example has 12 lines: the header ends with SV on line 9.
    ScratchDir dir;
    for (int lines = 0; lines < 12; lines++) {
        std::string where = "@:" + std::to_string(lines + 1) + ": ";
        std::string what = lines < 9 ? "file ends before the SV section.\n"
                                     : "fewer support vector lines than total_sv.\n";
        expect_rejected(dir, {"first " + std::to_string(lines) + " lines", example_lines(lines),
                              where + what});
    }
    // The last line has its elements complete and lacks just the newline. It is refused all the
    // same, since without the line end a whole line cannot be told from one cut off in the middle
    // of a number.
    std::string cut = kRbfExample;
    cut.pop_back();
    expect_rejected(dir, {"last newline missing", cut, "@:12: file ends inside a support vector line.\n"});
}

// The example with its kernel lines ("kernel_type rbf\ngamma 0.5\n") replaced.
std::string kernel_lines(const std::string &lines) {
    return replace_all(kRbfExample, "kernel_type rbf\ngamma 0.5\n", lines);
}

TEST(ModelFileRead, MalformedHeadersAreRejected) {
    // "@:LINE: " then the fixed text
    auto unknown = [](int line) { return "@:" + std::to_string(line) + ": unknown text in model file: ["; };
    // Missing keywords are reported at the SV line, which moves from 9 to 8 when a line is
    // deleted. The limit on nr_class keeps the number of pairs within int: 65536 classes give
    // 65536 * 65535 / 2 = 2147450880, while 65537 would give 2147516416, above 2147483647. Strings
    // holding a NUL byte are built with an explicit length, or they would end at that byte.
    const BadFile cases[] = {
        // numbers
        {"gamma not a number", example_with(3, "gamma abc"), "@:3: gamma must be a number.\n"},
        {"gamma without value", example_with(3, "gamma"), "@:3: gamma must be a number.\n"},
        {"degree not whole", example_with(2, "kernel_type polynomial\ndegree 2.5"),
         "@:3: degree must be a whole number.\n"},
        {"coef0 trailing text", example_with(2, "kernel_type sigmoid\ncoef0 1x"),
         "@:3: coef0 must be a number.\n"},
        {"nr_class word", example_with(4, "nr_class two"),
         "@:4: nr_class must be a whole number from 1 to 65536.\n"},
        {"nr_class 0", example_with(4, "nr_class 0"),
         "@:4: nr_class must be a whole number from 1 to 65536.\n"},
        {"nr_class negative", example_with(4, "nr_class -3"),
         "@:4: nr_class must be a whole number from 1 to 65536.\n"},
        {"nr_class 65537", example_with(4, "nr_class 65537"),
         "@:4: nr_class must be a whole number from 1 to 65536.\n"},
        {"nr_class beyond int", example_with(4, "nr_class 99999999999"),
         "@:4: nr_class must be a whole number from 1 to 65536.\n"},
        {"nr_class 65536 counts its pairs", example_with(4, "nr_class 65536"),
         "@:6: expected 2147450880 numbers after rho.\n"},
        {"total_sv negative", example_with(5, "total_sv -1"),
         "@:5: total_sv must be a whole number from 0 to 2147483647.\n"},
        {"total_sv fraction", example_with(5, "total_sv 3.0"),
         "@:5: total_sv must be a whole number from 0 to 2147483647.\n"},
        {"rho trailing text", example_with(6, "rho 0.12abc"), "@:6: expected 1 number after rho.\n"},
        {"rho with a NUL byte", example_with(6, std::string("rho 0.1\0", 8)),
         "@:6: expected 1 number after rho.\n"},
        {"label short", example_with(7, "label 1"), "@:7: expected 2 numbers after label.\n"},
        {"label fraction", example_with(7, "label 1 -1.5"), "@:7: expected 2 numbers after label.\n"},
        {"label beyond int", example_with(7, "label 1 99999999999"),
         "@:7: expected 2 numbers after label.\n"},
        {"nr_sv word", example_with(8, "nr_sv 2 one"), "@:8: expected 2 numbers after nr_sv.\n"},
        {"probA word", example_with(6, "rho 0.12\nprobA x"), "@:7: expected 1 number after probA.\n"},
        {"probB missing value", example_with(6, "rho 0.12\nprobB"),
         "@:7: expected 1 number after probB.\n"},
        // counts
        {"rho one value too many", example_with(6, "rho 0.12 0.5"), unknown(6) + "0.5]\n"},
        {"nr_sv not adding up", example_with(8, "nr_sv 2 2"), "@:9: nr_sv does not add up to total_sv.\n"},
        {"nr_sv negative", example_with(8, "nr_sv 4 -1"), "@:9: nr_sv must not be negative.\n"},
        {"regression with three classes",
         "svm_type epsilon_svr\nkernel_type linear\nnr_class 3\ntotal_sv 0\nrho 0 0 0\nSV\n",
         "@:6: a one-class or regression model must have nr_class 2.\n"},
        {"one-class with one class", "svm_type one_class\nkernel_type linear\nnr_class 1\ntotal_sv 0\nrho\nSV\n",
         "@:6: a one-class or regression model must have nr_class 2.\n"},
        // missing keywords
        {"no svm_type", example_with(1, ""), "@:8: svm_type is missing.\n"},
        {"no kernel_type", example_with(2, ""), "@:8: kernel_type is missing.\n"},
        {"no nr_class", "svm_type one_class\nkernel_type linear\ntotal_sv 0\nSV\n",
         "@:4: nr_class is missing.\n"},
        {"no total_sv", example_with(5, ""), "@:8: total_sv is missing.\n"},
        {"no rho", example_with(6, ""), "@:8: rho is missing.\n"},
        {"no label", example_with(7, ""), "@:8: label is missing.\n"},
        {"no nr_sv", example_with(8, ""), "@:8: nr_sv is missing.\n"},
        // order
        {"rho before nr_class", example_with(4, ""), "@:5: rho comes before nr_class.\n"},
        {"label before nr_class", example_with(3, "gamma 0.5\nlabel 1 -1"),
         "@:4: label comes before nr_class.\n"},
        {"probA before nr_class", example_with(3, "gamma 0.5\nprobA 1"),
         "@:4: probA comes before nr_class.\n"},
        {"probB before nr_class", example_with(3, "gamma 0.5\nprobB 1"),
         "@:4: probB comes before nr_class.\n"},
        {"nr_sv before nr_class", example_with(3, "gamma 0.5\nnr_sv 2 1"),
         "@:4: nr_sv comes before nr_class.\n"},
        // repetition
        {"svm_type twice", example_with(8, "nr_sv 2 1\nsvm_type c_svc"),
         "@:9: keyword svm_type appears twice.\n"},
        {"kernel_type twice", example_with(8, "nr_sv 2 1\nkernel_type rbf"),
         "@:9: keyword kernel_type appears twice.\n"},
        {"degree twice", example_with(3, "degree 2\ndegree 2"), "@:4: keyword degree appears twice.\n"},
        {"gamma twice", example_with(3, "gamma 0.5\ngamma 0.5"), "@:4: keyword gamma appears twice.\n"},
        {"coef0 twice", example_with(3, "coef0 0\ncoef0 0"), "@:4: keyword coef0 appears twice.\n"},
        {"nr_class twice", example_with(4, "nr_class 2\nnr_class 2"),
         "@:5: keyword nr_class appears twice.\n"},
        {"total_sv twice", example_with(5, "total_sv 3\ntotal_sv 3"),
         "@:6: keyword total_sv appears twice.\n"},
        {"rho twice", example_with(6, "rho 0.12\nrho 0.12"), "@:7: keyword rho appears twice.\n"},
        {"label twice", example_with(7, "label 1 -1\nlabel 1 -1"), "@:8: keyword label appears twice.\n"},
        {"probA twice", example_with(6, "rho 0.12\nprobA 1\nprobA 1"), "@:8: keyword probA appears twice.\n"},
        {"probB twice", example_with(6, "rho 0.12\nprobB 1\nprobB 1"), "@:8: keyword probB appears twice.\n"},
        {"nr_sv twice", example_with(8, "nr_sv 2 1\nnr_sv 2 1"), "@:9: keyword nr_sv appears twice.\n"},
        // names and unknown text, with the fixed messages
        {"svm type one_class2", example_with(1, "svm_type one_class2"), "@:1: unknown svm type.\n"},
        {"svm type in capitals", example_with(1, "svm_type C_SVC"), "@:1: unknown svm type.\n"},
        {"svm type missing at the end", "svm_type", "@:1: unknown svm type.\n"},
        {"svm type on a later line", "\n\nsvm_type\nc-svc\n", "@:3: unknown svm type.\n"},
        {"kernel gaussian", example_with(2, "kernel_type gaussian"), "@:2: unknown kernel function.\n"},
        {"token bias", example_with(6, "rho 0.12\nbias 0.5"), unknown(7) + "bias]\n"},
        {"keyword in capitals", example_with(9, "Sv"), unknown(9) + "Sv]\n"},
        {"token of 100 characters", example_with(3, std::string(100, 'x')),
         unknown(3) + std::string(80, 'x') + "]\n"},
        // control characters in the token shown as escapes, so that the
        // message prints as one line
        {"keyword with a NUL byte", example_with(8, std::string("nr_sv\0 2 1", 10)),
         unknown(8) + "nr_sv\\x00]\n"},
        {"keyword with an escape", example_with(8, "\x1b[2Jnr_sv 2 1"), unknown(8) + "\\x1b[2Jnr_sv]\n"},
        // the kernel's parameters, which the writer always writes
        {"rbf without gamma", example_with(3, ""), "@:8: gamma is missing.\n"},
        {"polynomial without degree", kernel_lines("kernel_type polynomial\ngamma 1\ncoef0 0\n"),
         "@:10: degree is missing.\n"},
        {"polynomial without gamma", kernel_lines("kernel_type polynomial\ndegree 3\ncoef0 0\n"),
         "@:10: gamma is missing.\n"},
        {"polynomial without coef0", kernel_lines("kernel_type polynomial\ndegree 3\ngamma 1\n"),
         "@:10: coef0 is missing.\n"},
        {"sigmoid without gamma", kernel_lines("kernel_type sigmoid\ncoef0 0\n"),
         "@:9: gamma is missing.\n"},
        {"sigmoid without coef0", kernel_lines("kernel_type sigmoid\ngamma 1\n"),
         "@:9: coef0 is missing.\n"},
        // CR-only line ends count as line ends
        {"CR-only line ends", replace_all(example_with(2, "kernel_type gaussian"), "\n", "\r"),
         "@:2: unknown kernel function.\n"},
        {"CR-only, bad vector line", replace_all(example_with(11, "0.75 2:x"), "\n", "\r"),
         "@:11: bad value in element.\n"},
        {"mixed line ends", "svm_type c_svc\r\nkernel_type rbf\rgamma 1\n\rnr_class x\n",
         "@:5: nr_class must be a whole number from 1 to 65536.\n"},
    };
    ScratchDir dir;
    for (const BadFile &c : cases) expect_rejected(dir, c);
}

// A valid three-class example: three vectors, two coefficients each.
const char *const kThreeClass =
    "svm_type c_svc\nkernel_type linear\nnr_class 3\ntotal_sv 3\nrho 0.1 0.2 0.3\n"
    "label 1 2 3\nnr_sv 1 1 1\nSV\n"
    "1 0.5 1:1 \n"
    "-1 0.25 2:1 \n"
    "-0.5 -0.25 3:1 \n";

// An element's index and value, and a coefficient, read as the C library's
// strtoll and strtod read the whole token (the reference, computed here):
// short and long tokens, every form strtod takes, and the faults at each
// edge of int.
TEST(ModelFileRead, NumbersReadAsTheCLibraryReadsTheWholeToken) {
    // A token of 71 characters whose digits that count come at the very end, so a reader that cuts
    // long tokens short would get 0 instead of the value.
    const std::string long_value = "0." + std::string(66, '0') + "125";
    // Covers both sides of the int range: 2147483647 is accepted and 2147483648 refused.
    // -2147483648 fits in int but is refused as negative, while -0 reads as 0 and fails at the
    // minimum of 1 instead.
    const std::string indices[] = {"1", "+7", "0007", "-0", "2147483647", "2147483648", "-2147483648",
                                   "99999999999999999999", "", "+", "-", "1x", "x1", "1.0"};
    // The string with a NUL byte is written as two literals, since a digit 1 right after the
    // escape would become part of it. strtod stops at that byte, short of the length of 5, so the
    // token must be refused.
    const std::string values[] = {"0.5", "-.25", "5.", "1e5", "1E-5", "0x1p-3", "inf", "-INF", "nan",
                                  "1e999", "1e-400", "000000000000000000000000001.5", long_value,
                                  long_value + "x", "", "abc", "1e", "1e+", "+", "--1", "0.1f",
                                  std::string("0.5\0" "1", 5), "12345678901234567890123"};
    auto whole_long = [](const std::string &s, long long &v) {
        // Without this test an empty token would pass, because strtoll stops at the start, which
        // is also the end. A token such as + does not pass below: nothing is converted, and end
        // stays at the start.
        if (s.empty()) return false;
        errno = 0;
        char *end;
        v = strtoll(s.c_str(), &end, 10);
        return end == s.c_str() + s.size() && errno == 0 && v >= INT_MIN && v <= INT_MAX;
    };
    // Unlike the whole number above, a value out of range is not an error: errno is not looked at,
    // so 1e999 is taken as infinity and 1e-400 as the tiny result that strtod gives.
    auto whole_double = [](const std::string &s, double &v) {
        if (s.empty()) return false;
        char *end;
        v = strtod(s.c_str(), &end);
        return end == s.c_str() + s.size();
    };
    ScratchDir dir;
    for (const std::string &index : indices) {
        for (const std::string &value : values) {
            std::string element = index + ":" + value;
            SCOPED_TRACE(element);
            std::string text = example_with(10, "1 " + element);
            long long i;
            double v;
            std::string message;
            // The order of these tests is the order in which the reader must find the faults. The
            // index is parsed first, then the value, and the minimum is checked last: -0:abc is a
            // bad value, while -0:0.5 is an index below the minimum.
            if (!whole_long(index, i) || i < 0)
                message = "@:10: bad index in element.\n";
            else if (!whole_double(value, v))
                message = "@:10: bad value in element.\n";
            else if (i == 0)
                message = "@:10: index 0 is below the minimum 1.\n";
            if (!message.empty()) {
                expect_rejected(dir, {element, text, message});
                continue;
            }
            svm_model *model = load_text(dir, text);
            ASSERT_NE(model, nullptr);
            EXPECT_EQ(model->SV[0][0].index, i);
            // Compares the bytes, so NaN can match itself and a difference in the last place or in
            // the sign of a zero is noticed.
            EXPECT_EQ(memcmp(&model->SV[0][0].value, &v, sizeof v), 0) << model->SV[0][0].value;
            EXPECT_EQ(model->SV[0][1].index, -1);
            svm_destroy_model(model);
        }
    }
    for (const std::string &coefficient : values) {
        SCOPED_TRACE(coefficient);
        std::string text = example_with(10, coefficient + " 1:0.5");
        double v;
        if (!whole_double(coefficient, v)) {
            expect_rejected(dir, {coefficient, text, "@:10: bad coefficient.\n"});
            continue;
        }
        svm_model *model = load_text(dir, text);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(memcmp(&model->sv_coef[0][0], &v, sizeof v), 0) << model->sv_coef[0][0];
        svm_destroy_model(model);
    }
}

// The lines of a three-class model of `lines` support vectors, over 1 MB
// of them (which the reader shares out on threads), as the writer prints
// them ("%.16g " coefficients, "%d:%.8g " nodes).
std::vector<std::string> large_model_lines(int lines) {
    std::vector<std::string> text = {"svm_type c_svc", "kernel_type rbf", "gamma 0.25", "nr_class 3",
                                     "total_sv " + std::to_string(lines), "rho 0.5 -0.25 0.001",
                                     "label 3 1 2",
                                     "nr_sv " + std::to_string(lines / 3) + " " + std::to_string(lines / 3) +
                                         " " + std::to_string(lines - 2 * (lines / 3)),
                                     "SV"};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(-3, 3);
    char field[64];
    for (int i = 0; i < lines; i++) {
        std::string line;
        for (int j = 0; j < 2; j++) {
            snprintf(field, sizeof field, "%.16g ", unit(rng));
            line += field;
        }
        for (int k = 1 + i % 3; k < 120; k += 1 + static_cast<int>(rng() % 6)) {
            snprintf(field, sizeof field, "%d:%.8g ", k, unit(rng));
            line += field;
        }
        text.push_back(line);
    }
    return text;
}

// Adds the end after the last line too, as the reader demands one there.
std::string joined(const std::vector<std::string> &lines, const std::string &end) {
    std::string text;
    for (const std::string &line : lines) text += line + end;
    return text;
}

// What svm_load_model of text gives at a thread count: the saved model's
// text, or the message it printed.
std::string load_at(const ScratchDir &dir, const std::string &text, int threads) {
    svm_set_num_threads(threads);
    testing::internal::CaptureStderr();
    svm_model *model = load_text(dir, text);
    std::string printed = testing::internal::GetCapturedStderr();
    svm_set_num_threads(0);
    if (model == nullptr) return "refused: " + printed;
    std::string saved = saved_text(dir, model);
    svm_destroy_model(model);
    return saved;
}

// A model file of over 1 MB of support vectors, whose lines the reader
// reads on threads, gives at four threads what it gives at one: the same
// model for every line end, and for each fault the message of the first.
TEST(ModelFileRead, LargeFilesReadOnThreadsAsOnOne) {
    ScratchDir dir;
    const int n = 6000, first = 10;  // line 10 is the first support vector's
    std::vector<std::string> lines = large_model_lines(n);
    // Makes sure that the text is well past the size at which the reader shares out its lines; a
    // smaller model would let the test pass without using threads.
    ASSERT_GT(joined(lines, "\n").size(), size_t{1} << 21);
    // Takes line numbers of the file, counted from 1, as the messages do. The changed text is made
    // from a copy, so the cases do not affect one another.
    auto with = [&](std::vector<std::pair<int, std::string>> changes) {
        std::vector<std::string> changed = lines;
        for (const auto &c : changes) changed[static_cast<size_t>(c.first - 1)] = c.second;
        return joined(changed, "\n");
    };
    std::string bad_element = "0.5 -1 7:x";
    struct Case {
        std::string what, text, outcome;  // outcome: "" for the file itself, or the message
    };
    std::vector<std::string> fewer(lines.begin(), lines.end() - 3), more = lines;
    more.push_back("0.5 0.5 1:1 ");
    std::string no_end = joined(lines, "\n");
    no_end.pop_back();
    std::vector<Case> cases = {
        {"LF", joined(lines, "\n"), ""},
        {"CRLF", joined(lines, "\r\n"), ""},
        {"lone CR", joined(lines, "\r"), ""},
        {"blank lines after", joined(lines, "\n") + "\n \n\n", ""},
        {"first line at fault", with({{first, bad_element}}), "@:10: bad value in element.\n"},
        {"a middle line", with({{first + 2999, bad_element}}), "@:3009: bad value in element.\n"},
        {"two faults", with({{first + 4500, "x 1:1"}, {first + 1234, bad_element}}),
         "@:1244: bad value in element.\n"},
        {"the last line", with({{first + n - 1, "0.5 -1 9:1 3:1"}}), "@:6009: indices do not ascend.\n"},
        {"a blank line", with({{first + 100, ""}}), "@:110: support vector line ends early.\n"},
        {"no end to the last line", no_end, "@:6009: file ends inside a support vector line.\n"},
        {"fewer lines", joined(fewer, "\n"), "@:6007: fewer support vector lines than total_sv.\n"},
        {"more lines", joined(more, "\n"), "@:6010: more support vector lines than total_sv.\n"},
    };
    // Must be the name that load_text writes to, since the messages quote it.
    std::string path = dir.path("text.model");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string one = load_at(dir, c.text, 1), four = load_at(dir, c.text, 4);
        // Agreement between one and four threads is not enough, as both could be wrong in the same
        // way, so the result is also held against the known outcome.
        EXPECT_EQ(four, one);
        if (c.outcome.empty())
            EXPECT_EQ(four, joined(lines, "\n"));
        else
            EXPECT_EQ(four, "refused: " + replace_all(c.outcome, "@", path));
    }
}

TEST(ModelFileRead, MalformedSupportVectorLinesAreRejected) {
    std::string three = kThreeClass;
    const BadFile cases[] = {
        {"element without colon", example_with(10, "1 1:0.5 3"), "@:10: element without a colon.\n"},
        {"index not a number", example_with(10, "1 x:0.5"), "@:10: bad index in element.\n"},
        {"index missing", example_with(10, "1 :0.5"), "@:10: bad index in element.\n"},
        {"negative index", example_with(10, "1 -2:0.5"), "@:10: bad index in element.\n"},
        {"index 0", example_with(10, "1 0:0.5 3:1"), "@:10: index 0 is below the minimum 1.\n"},
        {"index fraction", example_with(10, "1 1.5:0.5"), "@:10: bad index in element.\n"},
        {"value not a number", example_with(10, "1 1:abc"), "@:10: bad value in element.\n"},
        {"value missing", example_with(10, "1 1:"), "@:10: bad value in element.\n"},
        {"two colons", example_with(10, "1 1:0.5:2"), "@:10: bad value in element.\n"},
        {"descending indices", example_with(10, "1 3:1 1:0.5"), "@:10: indices do not ascend.\n"},
        {"repeated index", example_with(11, "0.75 2:-0.25 2:1"), "@:11: indices do not ascend.\n"},
        {"coefficient not a number", example_with(10, "x 1:0.5"), "@:10: bad coefficient.\n"},
        {"empty vector line", replace_all(kRbfExample, "0.75 2:-0.25 \n", "\n"),
         "@:11: support vector line ends early.\n"},
        {"extra vector line", std::string(kRbfExample) + "0.5 1:2 \n",
         "@:13: more support vector lines than total_sv.\n"},
        {"fewer lines than total_sv",
         replace_all(replace_all(kRbfExample, "total_sv 3", "total_sv 4"), "nr_sv 2 1", "nr_sv 2 2"),
         "@:13: fewer support vector lines than total_sv.\n"},
        {"three classes, one coefficient", replace_all(three, "-1 0.25 2:1", "-1 2:1"),
         "@:10: bad coefficient.\n"},
        {"three classes, line ends after one coefficient", replace_all(three, "-1 0.25 2:1 ", "-1 "),
         "@:10: support vector line ends early.\n"},
    };
    ScratchDir dir;
    // Shows that the three-class text loads as it stands, so the refusals below come from the
    // change made to it and not from the text itself.
    svm_model *valid = load_text(dir, kThreeClass);
    ASSERT_NE(valid, nullptr);
    svm_destroy_model(valid);
    for (const BadFile &c : cases) expect_rejected(dir, c);
}

}  // namespace
