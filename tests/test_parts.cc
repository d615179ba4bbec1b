// Training in parts: a plan's parts, solved in any order on any context,
// moved as bytes and assembled, give exactly the model file, targets and
// messages of the whole call (the reference: svm_context_train and
// svm_context_cross_validation on a context seeded alike). Damaged bytes
// and parts of another plan are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

using namespace svmkit_test;

namespace {

struct ContextDeleter {
    void operator()(svm_context *ctx) const { svm_context_free(ctx); }
};
using Context = std::unique_ptr<svm_context, ContextDeleter>;
struct PlanDeleter {
    void operator()(svm_plan *p) const { svm_plan_free(p); }
};
using Plan = std::unique_ptr<svm_plan, PlanDeleter>;
struct PartDeleter {
    void operator()(svm_part *p) const { svm_part_free(p); }
};
using Part = std::unique_ptr<svm_part, PartDeleter>;

void collect(int level, const char *text, void *user) {
    *static_cast<std::string *>(user) += std::to_string(level) + ":" + text;
}

Context context(std::string *messages, unsigned int seed, int threads) {
    Context ctx(svm_context_new());
    if (messages != nullptr)
        svm_context_set_messages(ctx.get(), collect, messages);
    else
        svm_context_set_messages(ctx.get(), nullptr, nullptr);
    svm_context_set_seed(ctx.get(), seed);
    svm_context_set_threads(ctx.get(), threads);
    return ctx;
}

std::vector<unsigned> random_state(const svm_context *ctx) {
    std::vector<unsigned> s(SVM_RANDOM_STATE_WORDS);
    svm_context_get_random_state(ctx, s.data());
    return s;
}

std::vector<char> exported(const svm_part *part) {
    size_t n = svm_part_export(part, nullptr, 0);
    std::vector<char> bytes(n);
    EXPECT_EQ(svm_part_export(part, bytes.data(), n), n);
    return bytes;
}

std::string saved(const svm_model *model, const ScratchDir &dir) {
    std::string path = dir.path("model");
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    return read_file(path);
}

// A fixed shuffle of 0..n-1 (reverse when seed is 0).
std::vector<int> order(int n, unsigned int seed) {
    std::vector<int> o(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) o[k] = n - 1 - k;
    for (int k = n - 1; k > 0 && seed != 0; k--) {
        seed = seed * 1664525u + 1013904223u;
        std::swap(o[k], o[(seed >> 8) % static_cast<unsigned>(k + 1)]);
    }
    return o;
}

// Solves every part of the plan in the given order, each on a context of
// its own (thread counts 1 to 3 in turn) and through its bytes, and
// returns them indexed by part.
std::vector<Part> solve_all(const svm_plan *plan, const std::vector<int> &sequence) {
    int n = svm_plan_parts(plan);
    std::vector<Part> parts(static_cast<size_t>(n));
    for (int k : sequence) {
        Context worker = context(nullptr, 99, k % 3 + 1);
        Part solved(svm_context_solve_part(worker.get(), plan, k));
        EXPECT_TRUE(solved) << svm_context_error(worker.get());
        if (!solved) continue;
        std::vector<char> bytes = exported(solved.get());
        solved.reset();
        Context receiver = context(nullptr, 5, 1);
        parts[k].reset(svm_context_import_part(receiver.get(), bytes.data(), bytes.size()));
        EXPECT_TRUE(parts[k]) << svm_context_error(receiver.get());
        EXPECT_EQ(exported(parts[k].get()), bytes) << "part " << k << " changed by the trip";
    }
    return parts;
}

std::vector<svm_part *> raw(const std::vector<Part> &parts) {
    std::vector<svm_part *> r;
    for (const Part &p : parts) r.push_back(p.get());
    return r;
}

// On every golden problem, with probability fitting either way, and in
// reverse and shuffled order: plan, parts and assembly equal the whole call
// in model bytes (or targets), messages, and the stream left behind.
TEST(TrainingInParts, EqualsTheWholeCallOnTheGoldenProblems) {
    ScratchDir dir;
    for (const GoldenCase &c : golden_cases()) {
        Dataset train = load_dataset(c.train);
        for (int flip = 0; flip < 2; flip++) {
            svm_parameter param = default_parameter(C_SVC, RBF);
            c.configure(param, train);
            if (flip) {
                if (param.svm_type == ONE_CLASS) continue;
                param.probability = !param.probability;
            }
            std::string whole_messages;
            Context whole = context(&whole_messages, 4242, 2);
            std::string whole_result;
            if (c.folds > 0) {
                std::vector<double> target(static_cast<size_t>(train.prob.l));
                ASSERT_EQ(svm_context_cross_validation(whole.get(), &train.prob, &param, c.folds,
                                                       nullptr, target.data()),
                          0);
                for (double v : target) whole_result += format_value(v) + "\n";
            } else {
                svm_model *m = svm_context_train(whole.get(), &train.prob, &param, nullptr);
                ASSERT_NE(m, nullptr);
                whole_result = saved(m, dir);
                svm_destroy_model(m);
            }

            for (unsigned int shuffle : {0u, 17u}) {
                std::string what = std::string(c.name) + (flip ? " probability flipped" : "") +
                                   (shuffle ? " shuffled" : " reversed");
                std::string messages;
                Context ctx = context(&messages, 4242, 1);
                Plan plan(c.folds > 0 ? svm_context_plan_cross_validation(ctx.get(), &train.prob,
                                                                          &param, c.folds, nullptr)
                                      : svm_context_plan_train(ctx.get(), &train.prob, &param,
                                                               nullptr));
                ASSERT_TRUE(plan) << svm_context_error(ctx.get());
                EXPECT_EQ(random_state(ctx.get()), random_state(whole.get()))
                    << what << ": the plan did not draw what the call draws";
                std::vector<Part> parts = solve_all(plan.get(), order(svm_plan_parts(plan.get()), shuffle));
                std::vector<svm_part *> view = raw(parts);
                std::string result;
                if (c.folds > 0) {
                    std::vector<double> target(static_cast<size_t>(train.prob.l));
                    ASSERT_EQ(svm_context_assemble_targets(ctx.get(), plan.get(), view.data(),
                                                           target.data()),
                              0)
                        << svm_context_error(ctx.get());
                    for (double v : target) result += format_value(v) + "\n";
                } else {
                    svm_model *m = svm_context_assemble_model(ctx.get(), plan.get(), view.data());
                    ASSERT_NE(m, nullptr) << svm_context_error(ctx.get());
                    result = saved(m, dir);
                    svm_destroy_model(m);
                }
                EXPECT_EQ(result, whole_result) << what;
                EXPECT_EQ(messages, whole_messages) << what;
            }
        }
    }
}

// A plan made elsewhere from the same random state is the same plan: its
// parts assemble into the first plan's model.
TEST(TrainingInParts, PlanFromTheSameStateIsInterchangeable) {
    ScratchDir dir;
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Context here = context(nullptr, 2718, 1);
    std::vector<unsigned> state = random_state(here.get());
    Plan plan(svm_context_plan_train(here.get(), &glass.prob, &param, nullptr));
    ASSERT_TRUE(plan);
    Context there = context(nullptr, 1, 1);
    ASSERT_EQ(svm_context_set_random_state(there.get(), state.data()), 0);
    Plan elsewhere(svm_context_plan_train(there.get(), &glass.prob, &param, nullptr));
    ASSERT_TRUE(elsewhere);

    std::vector<Part> parts = solve_all(elsewhere.get(), order(svm_plan_parts(plan.get()), 3));
    std::vector<svm_part *> view = raw(parts);
    svm_model *assembled = svm_context_assemble_model(here.get(), plan.get(), view.data());
    ASSERT_NE(assembled, nullptr) << svm_context_error(here.get());

    Context whole = context(nullptr, 2718, 1);
    svm_model *trained = svm_context_train(whole.get(), &glass.prob, &param, nullptr);
    EXPECT_EQ(saved(assembled, dir), saved(trained, dir));
    svm_destroy_model(assembled);
    svm_destroy_model(trained);
}

// The parts of a classifier are its class pairs, each as large as its two
// classes; a one-class or regression model is one part of every instance.
TEST(TrainingInParts, PartsAndTheirSizes) {
    Dataset glass = load_dataset("glass.train");
    std::map<double, int> count;
    std::vector<double> labels;  // in order of appearance
    for (double y : glass.y)
        if (count[y]++ == 0) labels.push_back(y);
    svm_parameter param = default_parameter(C_SVC, RBF);
    Context ctx = context(nullptr, 1, 1);
    Plan plan(svm_context_plan_train(ctx.get(), &glass.prob, &param, nullptr));
    ASSERT_TRUE(plan);
    size_t k = 0;
    ASSERT_EQ(svm_plan_parts(plan.get()), static_cast<int>(labels.size() * (labels.size() - 1) / 2));
    for (size_t i = 0; i < labels.size(); i++)
        for (size_t j = i + 1; j < labels.size(); j++, k++)
            EXPECT_EQ(svm_plan_part_size(plan.get(), static_cast<int>(k)),
                      count[labels[i]] + count[labels[j]])
                << "pair " << labels[i] << "/" << labels[j];
    EXPECT_EQ(svm_plan_part_size(plan.get(), -1), -1);
    EXPECT_EQ(svm_plan_part_size(plan.get(), static_cast<int>(k)), -1);
    EXPECT_EQ(svm_context_solve_part(ctx.get(), plan.get(), static_cast<int>(k)), nullptr);
    EXPECT_NE(std::string(svm_context_error(ctx.get())).find("no part"), std::string::npos);

    // Instances of weight 0 take part in no pair.
    std::vector<double> w(glass.y.size(), 1.0);
    w[0] = 0;
    Plan weighted(svm_context_plan_train(ctx.get(), &glass.prob, &param, w.data()));
    ASSERT_TRUE(weighted);
    EXPECT_EQ(svm_plan_part_size(weighted.get(), 0), count[labels[0]] + count[labels[1]] - 1);

    param.svm_type = EPSILON_SVR;
    Plan single(svm_context_plan_train(ctx.get(), &glass.prob, &param, nullptr));
    ASSERT_TRUE(single);
    EXPECT_EQ(svm_plan_parts(single.get()), 1);
    EXPECT_EQ(svm_plan_part_size(single.get(), 0), glass.prob.l);
}

class PartBytes : public testing::Test {
protected:
    void SetUp() override {
        d = load_dataset("glass.train");
        param = default_parameter(C_SVC, RBF);
        ctx = context(nullptr, 1, 1);
        plan.reset(svm_context_plan_train(ctx.get(), &d.prob, &param, nullptr));
        ASSERT_TRUE(plan);
        Part part(svm_context_solve_part(ctx.get(), plan.get(), 2));
        ASSERT_TRUE(part);
        bytes = exported(part.get());
    }
    bool imports(const std::vector<char> &b) {
        Part p(svm_context_import_part(ctx.get(), b.data(), b.size()));
        return static_cast<bool>(p);
    }
    Dataset d;
    svm_parameter param{};
    Context ctx;
    Plan plan;
    std::vector<char> bytes;
};

// Export asks for room and writes nothing when there is too little.
TEST_F(PartBytes, ExportNeedsRoom) {
    std::vector<char> small(bytes.size() - 1, 'x');
    Context c = context(nullptr, 1, 1);
    Part part(svm_context_solve_part(c.get(), plan.get(), 2));
    EXPECT_EQ(svm_part_export(part.get(), small.data(), small.size()), bytes.size());
    EXPECT_EQ(small, std::vector<char>(bytes.size() - 1, 'x'));
}

// Every truncation, an extra byte and damaged fields are refused, with a
// message, and nothing is printed.
TEST_F(PartBytes, TruncatedOrGarbledBytesAreRefused) {
    ASSERT_TRUE(imports(bytes));
    OutputCapture out;
    for (size_t n = 0; n < bytes.size(); n++) {
        std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_FALSE(imports(cut)) << "truncated to " << n << " bytes";
    }
    std::vector<char> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(imports(longer)) << "a byte too many";
    // magic, version, kind, index: the four 32-bit words in front
    for (size_t at : {0u, 3u, 4u, 7u, 8u, 12u + 3u}) {
        std::vector<char> bad = bytes;
        bad[at] = static_cast<char>(bad[at] ^ 0x80);
        EXPECT_FALSE(imports(bad)) << "byte " << at << " flipped";
    }
    // A count of doubles far beyond the bytes (right after the three
    // doubles that follow the header).
    std::vector<char> huge = bytes;
    uint64_t big = 1ull << 60;
    memcpy(huge.data() + 16 + 24, &big, sizeof big);
    EXPECT_FALSE(imports(huge)) << "count of coefficients beyond the bytes";
    EXPECT_EQ(svm_context_import_part(ctx.get(), nullptr, 0), nullptr);
    EXPECT_NE(std::string(svm_context_error(ctx.get())), "");
    EXPECT_EQ(out.take_stdout(), "");
    EXPECT_EQ(out.take_stderr(), "");
}

// Assembly refuses parts that do not fit the plan: a part of a plan of
// another problem, parts out of place, a missing part, a cross-validation
// fold in a training and the other way round.
TEST_F(PartBytes, AssemblyRefusesPartsOfAnotherPlan) {
    int n = svm_plan_parts(plan.get());
    std::vector<Part> parts = solve_all(plan.get(), order(n, 0));
    std::vector<svm_part *> view = raw(parts);

    // The same classes with one instance fewer: every pair of the first
    // class has another size.
    Dataset fewer = d;
    fewer.y.erase(fewer.y.begin());
    fewer.rows.erase(fewer.rows.begin());
    fewer.finish();
    Plan other(svm_context_plan_train(ctx.get(), &fewer.prob, &param, nullptr));
    ASSERT_TRUE(other);
    ASSERT_EQ(svm_plan_parts(other.get()), n);
    ASSERT_NE(svm_plan_part_size(other.get(), 0), svm_plan_part_size(plan.get(), 0));
    Part foreign(svm_context_solve_part(ctx.get(), other.get(), 0));
    ASSERT_TRUE(foreign);

    svm_parameter cv_param = param;
    Plan cv(svm_context_plan_cross_validation(ctx.get(), &d.prob, &cv_param, 3, nullptr));
    ASSERT_TRUE(cv);
    Part fold(svm_context_solve_part(ctx.get(), cv.get(), 0));
    ASSERT_TRUE(fold);

    struct Case {
        const char *what;
        int at;
        svm_part *replacement;
    };
    const Case cases[] = {
        {"a part of another problem's plan", 0, foreign.get()},
        {"part 1 in place of part 0", 0, parts[1].get()},
        {"a missing part", 3, nullptr},
        {"a cross-validation fold", 0, fold.get()},
    };
    for (const Case &c : cases) {
        std::vector<svm_part *> bad = view;
        bad[c.at] = c.replacement;
        EXPECT_EQ(svm_context_assemble_model(ctx.get(), plan.get(), bad.data()), nullptr) << c.what;
        EXPECT_NE(std::string(svm_context_error(ctx.get())).find("part"), std::string::npos)
            << c.what << ": " << svm_context_error(ctx.get());
    }
    std::vector<double> target(static_cast<size_t>(d.prob.l), 3.5);
    EXPECT_EQ(svm_context_assemble_targets(ctx.get(), plan.get(), view.data(), target.data()), -1)
        << "a training's parts as a cross-validation";
    std::vector<svm_part *> folds(static_cast<size_t>(svm_plan_parts(cv.get())), fold.get());
    EXPECT_EQ(svm_context_assemble_targets(ctx.get(), cv.get(), folds.data(), target.data()), -1)
        << "fold 0 in every place";
    for (double v : target) EXPECT_EQ(v, 3.5) << "target written by a refused assembly";

    svm_model *m = svm_context_assemble_model(ctx.get(), plan.get(), view.data());
    EXPECT_NE(m, nullptr) << svm_context_error(ctx.get());
    svm_destroy_model(m);
}

}  // namespace

namespace {

int cancel_when_a_run_ended(const svm_progress *p, void *) { return p->parts_done > 0 ? 1 : 0; }

// Solving a part obeys the solving context: its progress callback may
// cancel it (no part comes back), and its iteration limit stops the part's
// runs with a warning kept in the part, replayed by the assembly.
TEST(TrainingInParts, SolvingObeysTheSolvingContext) {
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;  // six solver runs in each part
    param.C = 100;
    Context ctx = context(nullptr, 1, 1);
    Plan plan(svm_context_plan_train(ctx.get(), &glass.prob, &param, nullptr));
    ASSERT_TRUE(plan);

    Context cancelling = context(nullptr, 1, 1);
    svm_context_set_progress(cancelling.get(), cancel_when_a_run_ended, nullptr);
    EXPECT_EQ(svm_context_solve_part(cancelling.get(), plan.get(), 0), nullptr);
    EXPECT_STREQ(svm_context_error(cancelling.get()), "cancelled");

    std::string messages;
    Context limited = context(&messages, 1, 1);
    svm_context_set_max_iter(limited.get(), 5);
    int n = svm_plan_parts(plan.get());
    std::vector<Part> parts(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) {
        parts[k].reset(svm_context_solve_part(limited.get(), plan.get(), k));
        ASSERT_TRUE(parts[k]) << svm_context_error(limited.get());
    }
    EXPECT_EQ(messages, "") << "a part's messages are kept in the part";
    std::vector<svm_part *> view = raw(parts);
    svm_model *m = svm_context_assemble_model(limited.get(), plan.get(), view.data());
    ASSERT_NE(m, nullptr);
    EXPECT_NE(messages.find("1:\nwarning: the solver stopped at the iteration limit (5 iterations)\n"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("#iter = 5\n"), std::string::npos);
    svm_destroy_model(m);
}

}  // namespace
