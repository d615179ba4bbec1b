// The model file calls on contexts: failures as values with the reader's
// own text and nothing printed, and saves that leave the old file intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "svm.h"
#include "test_util.h"

namespace {

using svmkit_test::ScratchDir;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Captures what reaches file descriptor 2 while alive.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &file) : file_(file) {
        fflush(stderr);
        saved_ = dup(2);
        FILE *f = fopen(file.c_str(), "w");
        dup2(fileno(f), 2);
        fclose(f);
    }
    std::string text() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        return read_all(file_);
    }
    ~StderrCapture() {
        if (saved_ >= 0) text();
    }

private:
    std::string file_;
    int saved_ = -1;
};

const std::string kGolden = std::string(SVMKIT_TEST_DIR) + "/golden/c_svc_rbf_sonar.model";

TEST(ContextModelFile, LoadFailuresComeBackAsTheReadersTextWithNothingPrinted) {
    ScratchDir scratch;
    write_all(scratch.path("truncated.model"), read_all(kGolden).substr(0, 40));
    write_all(scratch.path("unknown.model"), "svm_type lasso\n");
    struct Case {
        std::string path;
        std::string expected_start;  // the message begins so
        bool classic_prints;         // faults of the contents; not a file that cannot be opened
    } cases[] = {
        {scratch.path("truncated.model"), scratch.path("truncated.model") + ":", true},
        {scratch.path("unknown.model"), scratch.path("unknown.model") + ":1:", true},
        {scratch.path("missing.model"), "cannot open ", false},
        {scratch.dir.string(), "cannot read ", false},
    };
    for (const Case &c : cases) {
        svm_context *ctx = svm_context_new();
        StderrCapture capture(scratch.path("stderr.txt"));
        svm_model *model = svm_context_load_model(ctx, c.path.c_str());
        std::string printed = capture.text();
        EXPECT_EQ(model, nullptr) << c.path;
        std::string error = svm_context_error(ctx);
        EXPECT_FALSE(error.empty()) << c.path;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        EXPECT_EQ(error.compare(0, c.expected_start.size(), c.expected_start), 0) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << "names the file: " << error;
        EXPECT_EQ(printed, "") << c.path;
        // The classic call prints the same text on standard error when the
        // contents are at fault, and nothing when the file cannot be read.
        StderrCapture classic(scratch.path("classic.txt"));
        EXPECT_EQ(svm_load_model(c.path.c_str()), nullptr);
        EXPECT_EQ(classic.text(), c.classic_prints ? error + "\n" : "") << c.path;
        svm_context_free(ctx);
    }
}

TEST(ContextModelFile, SaveWritesTheClassicBytesAndClearsTheError) {
    ScratchDir scratch;
    svm_context *ctx = svm_context_new();
    svm_model *model = svm_context_load_model(ctx, kGolden.c_str());
    ASSERT_NE(model, nullptr) << svm_context_error(ctx);
    std::string out = scratch.path("out.model");
    write_all(out, "an older model\n");
    chmod(out.c_str(), 0600);
    ASSERT_EQ(svm_context_save_model(ctx, out.c_str(), model), 0) << svm_context_error(ctx);
    EXPECT_STREQ(svm_context_error(ctx), "");
    EXPECT_EQ(read_all(out), read_all(kGolden));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replaced file keeps its mode";
    svm_destroy_model(model);
    svm_context_free(ctx);
}

TEST(ContextModelFile, RefusedOrFailedSavesLeaveTheOldFile) {
    ScratchDir scratch;
    svm_context *ctx = svm_context_new();
    // A classifier trained on nothing has no class, which no file can hold.
    svm_parameter param;
    svm_default_parameter(&param);
    param.gamma = 1;
    svm_problem empty{0, nullptr, nullptr};
    svm_context_set_messages(ctx, nullptr, nullptr);
    svm_model *model = svm_context_train(ctx, &empty, &param, nullptr);
    ASSERT_NE(model, nullptr) << svm_context_error(ctx);
    std::string out = scratch.path("kept.model");
    write_all(out, "an older model\n");
    EXPECT_EQ(svm_context_save_model(ctx, out.c_str(), model), -1);
    EXPECT_EQ(svm_context_error(ctx), "cannot write " + out + ": the model has no class");
    EXPECT_EQ(read_all(out), "an older model\n");
    svm_destroy_model(model);
    model = svm_context_load_model(ctx, kGolden.c_str());
    ASSERT_NE(model, nullptr) << svm_context_error(ctx);
    std::string nowhere = scratch.path("no/such/dir.model");
    EXPECT_EQ(svm_context_save_model(ctx, nowhere.c_str(), model), -1);
    EXPECT_EQ(svm_context_error(ctx), "cannot write " + nowhere + ": No such file or directory");
    svm_destroy_model(model);
    svm_context_free(ctx);
}

// A write that fails in the middle, at a file size limit (in a child, with
// SIGXFSZ ignored), says so with the file's name, and leaves the old file.
TEST(ContextModelFile, FailedWriteNamesTheFileAndLeavesTheOldOne) {
    ScratchDir scratch;
    std::string out = scratch.path("kept.model");
    write_all(out, "an older model\n");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        svm_context *ctx = svm_context_new();
        // A forked child of a threaded process starts no thread of its own.
        svm_context_set_threads(ctx, 1);
        svm_model *model = svm_context_load_model(ctx, kGolden.c_str());
        if (model == nullptr) _exit(1);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        if (svm_context_save_model(ctx, out.c_str(), model) != -1) _exit(3);
        std::string error = svm_context_error(ctx);
        _exit(error == "cannot write " + out + ": " + strerror(EFBIG) ? 0 : 4);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(out), "an older model\n");
}

// A null path or model fails the call with a message naming it (a null
// path used to crash the load and fail the save with an unrelated text);
// a null context fails at once.
TEST(ContextModelFile, NullArgumentsAreNamed) {
    svm_context *ctx = svm_context_new();
    svm_model *model = svm_context_load_model(ctx, kGolden.c_str());
    ASSERT_NE(model, nullptr) << svm_context_error(ctx);
    EXPECT_EQ(svm_context_load_model(ctx, nullptr), nullptr);
    EXPECT_STREQ(svm_context_error(ctx), "path is null");
    EXPECT_EQ(svm_context_save_model(ctx, nullptr, model), -1);
    EXPECT_STREQ(svm_context_error(ctx), "path is null");
    ScratchDir scratch;
    std::string out = scratch.path("kept.model");
    write_all(out, "an older model\n");
    EXPECT_EQ(svm_context_save_model(ctx, out.c_str(), nullptr), -1);
    EXPECT_STREQ(svm_context_error(ctx), "model is null");
    EXPECT_EQ(read_all(out), "an older model\n");
    EXPECT_EQ(svm_context_load_model(nullptr, kGolden.c_str()), nullptr);
    EXPECT_EQ(svm_context_save_model(nullptr, out.c_str(), model), -1);
    EXPECT_EQ(read_all(out), "an older model\n");
    svm_destroy_model(model);
    svm_context_free(ctx);
}

}  // namespace
