// Contexts used at once from several threads, each with its own problems,
// thread count, seed and sink (and one thread making classic calls
// meanwhile), give the bytes and messages of the same calls made one after
// another. Built with -DSVMKIT_TSAN=ON this also lets ThreadSanitizer watch
// the contexts, the sinks and the shared thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.h"

using namespace svmkit_test;

namespace {

void collect(int level, const char *text, void *user) {
    *static_cast<std::string *>(user) += (level == SVM_MESSAGE_WARNING ? "W:" : "I:") + std::string(text);
}

// One thread's work: golden problems in turn on one context.
struct Job {
    std::vector<const GoldenCase *> cases;
    unsigned int seed;
    int threads;
};

struct Result {
    std::string output;    // model files and targets, in order
    std::string messages;  // everything the sink received
    std::string error;
};

// The problems are loaded once and only read afterwards.
struct Problems {
    std::vector<std::unique_ptr<Dataset>> data;
    std::vector<svm_parameter> param;
};

Problems load_problems() {
    Problems p;
    for (const GoldenCase &c : golden_cases()) {
        p.data.emplace_back(new Dataset(load_dataset(c.train)));
        svm_parameter param = default_parameter(C_SVC, RBF);
        c.configure(param, *p.data.back());
        p.param.push_back(param);
    }
    return p;
}

Result run_job(const Job &job, const Problems &problems, const std::string &model_path) {
    Result r;
    svm_context *ctx = svm_context_new();
    svm_context_set_messages(ctx, collect, &r.messages);
    svm_context_set_seed(ctx, job.seed);
    svm_context_set_threads(ctx, job.threads);
    for (const GoldenCase *c : job.cases) {
        size_t k = static_cast<size_t>(c - golden_cases().data());
        const Dataset &d = *problems.data[k];
        const svm_parameter &param = problems.param[k];
        if (c->folds > 0) {
            std::vector<double> target(static_cast<size_t>(d.prob.l));
            if (svm_context_cross_validation(ctx, &d.prob, &param, c->folds, nullptr, target.data()) != 0)
                r.error += svm_context_error(ctx);
            for (double v : target) r.output += format_value(v) + "\n";
        } else {
            svm_model *m = svm_context_train(ctx, &d.prob, &param, nullptr);
            if (m == nullptr) {
                r.error += svm_context_error(ctx);
                continue;
            }
            if (svm_save_model(model_path.c_str(), m) != 0) r.error += "cannot save";
            r.output += read_file(model_path);
            svm_destroy_model(m);
        }
    }
    svm_context_free(ctx);
    return r;
}

// The classic calls of the last thread: srand and the process-wide sink.
Result run_classic(const Problems &problems, const std::string &model_path) {
    Result r;
    srand(5);
    InfoCapture capture;
    for (size_t k : {0u, 2u}) {
        svm_model *m = svm_train(&problems.data[k]->prob, &problems.param[k]);
        svm_save_model(model_path.c_str(), m);
        r.output += read_file(model_path);
        svm_destroy_model(m);
    }
    r.messages = capture.text();
    return r;
}

TEST(ConcurrentContexts, ThreadsAtOnceGiveTheSerialResults) {
    Problems problems = load_problems();
    const std::vector<GoldenCase> &cases = golden_cases();
    ScratchDir dir;
    // Six jobs over all golden problems, each continuing its stream from
    // one problem to the next, with thread counts 1 to 4.
    std::vector<Job> jobs;
    for (size_t j = 0; j < 6; j++) {
        Job job;
        job.seed = static_cast<unsigned>(j * 1000003u + 1);
        job.threads = static_cast<int>(j % 4) + 1;
        for (size_t k = j; k < cases.size(); k += 6) job.cases.push_back(&cases[k]);
        job.cases.push_back(&cases[(j + 3) % cases.size()]);
        jobs.push_back(job);
    }

    std::vector<Result> serial;
    for (size_t j = 0; j < jobs.size(); j++)
        serial.push_back(run_job(jobs[j], problems, dir.path("serial.model")));
    Result classic_serial = run_classic(problems, dir.path("serial.model"));

    for (int round = 0; round < 2; round++) {
        std::vector<Result> results(jobs.size());
        Result classic;
        std::atomic<int> waiting{static_cast<int>(jobs.size()) + 1};
        auto start_together = [&] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (size_t j = 0; j < jobs.size(); j++)
            threads.emplace_back([&, j] {
                start_together();
                results[j] = run_job(jobs[j], problems, dir.path("job" + std::to_string(j) + ".model"));
            });
        threads.emplace_back([&] {
            start_together();
            classic = run_classic(problems, dir.path("classic.model"));
        });
        for (std::thread &t : threads) t.join();

        for (size_t j = 0; j < jobs.size(); j++) {
            EXPECT_EQ(results[j].error, "") << "job " << j;
            EXPECT_EQ(results[j].output, serial[j].output) << "job " << j << " round " << round;
            EXPECT_EQ(results[j].messages, serial[j].messages) << "job " << j << " round " << round;
            EXPECT_FALSE(results[j].messages.empty());
        }
        EXPECT_EQ(classic.output, classic_serial.output) << "classic calls, round " << round;
        EXPECT_EQ(classic.messages, classic_serial.messages) << "classic calls, round " << round;
    }
}

// Several contexts cancelling and failing at once do not disturb one that
// trains meanwhile.
TEST(ConcurrentContexts, FailuresElsewhereDoNotDisturb) {
    Problems problems = load_problems();
    ScratchDir dir;
    Job job{{&golden_cases()[0], &golden_cases()[1]}, 77, 2};
    Result expected = run_job(job, problems, dir.path("serial.model"));

    Result got;
    std::thread trainer([&] { got = run_job(job, problems, dir.path("concurrent.model")); });
    std::vector<std::thread> others;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++)
        others.emplace_back([&, t] {
            svm_context *ctx = svm_context_new();
            svm_context_set_messages(ctx, nullptr, nullptr);
            svm_context_set_threads(ctx, 2);
            svm_context_set_progress(
                ctx, [](const svm_progress *p, void *) { return p->parts_done >= 1 ? 1 : 0; }, nullptr);
            svm_parameter bad = problems.param[0];
            bad.C = -1;
            for (int i = 0; i < 3; i++) {
                const Dataset &d = *problems.data[static_cast<size_t>(t % 2 == 0 ? 2 : 3)];
                svm_model *m = svm_context_train(ctx, &d.prob, &problems.param[t % 2 == 0 ? 2 : 3], nullptr);
                if (m == nullptr && std::string(svm_context_error(ctx)) == "cancelled") ++failures;
                svm_destroy_model(m);
                if (svm_context_train(ctx, &d.prob, &bad, nullptr) == nullptr) ++failures;
            }
            svm_context_free(ctx);
        });
    trainer.join();
    for (std::thread &t : others) t.join();
    EXPECT_EQ(failures.load(), 4 * 3 * 2);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.output, expected.output);
    EXPECT_EQ(got.messages, expected.messages);
}

}  // namespace
