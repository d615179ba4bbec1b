// Contexts: a context seeded s gives what srand(s) and the classic calls
// give (the classic calls are the reference, and the golden files pin them
// down); messages reach the sink with their level and the caller's pointer
// and nothing else is printed; failures are told through
// svm_context_error; the iteration limit and the progress callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"
#include "threads.h"

using namespace svmkit_test;

namespace {

// Messages a sink received, in order.
struct Messages {
    std::vector<std::pair<int, std::string>> pieces;
    void *expected_user = nullptr;  // for sinks that check the pointer they get

    std::string text(int level) const {
        std::string t;
        for (const auto &p : pieces)
            if (p.first == level) t += p.second;
        return t;
    }
};

void collect(int level, const char *text, void *user) {
    Messages *m = static_cast<Messages *>(user);
    m->pieces.emplace_back(level, text);
}

struct ContextDeleter {
    void operator()(svm_context *ctx) const { svm_context_free(ctx); }
};
using Context = std::unique_ptr<svm_context, ContextDeleter>;

Context new_context(Messages *messages, unsigned int seed, int threads) {
    Context ctx(svm_context_new());
    svm_context_set_messages(ctx.get(), messages != nullptr ? collect : nullptr, messages);
    svm_context_set_seed(ctx.get(), seed);
    svm_context_set_threads(ctx.get(), threads);
    return ctx;
}

// The model file svm_save_model writes.
std::string model_bytes(const svm_model *model, const ScratchDir &dir) {
    std::string path = dir.path("model");
    EXPECT_EQ(svm_save_model(path.c_str(), model), 0);
    return read_file(path);
}

std::string targets_text(const std::vector<double> &target) {
    std::string values;
    for (double v : target) values += format_value(v) + "\n";
    return values;
}

// What a training or cross-validation gave: the model file and predictions
// (or the targets), the information printed and the warnings.
struct Outcome {
    std::string result;
    std::string information;
    std::string warnings;
};

Outcome classic_run(const svm_problem &prob, const svm_parameter &param, int folds,
                    const Dataset *test, const ScratchDir &dir) {
    Outcome o;
    InfoCapture info;
    OutputCapture out;
    if (folds > 0) {
        std::vector<double> target(static_cast<size_t>(prob.l));
        svm_cross_validation(&prob, &param, folds, target.data());
        o.result = targets_text(target);
    } else {
        svm_model *model = svm_train(&prob, &param);
        o.result = model_bytes(model, dir) + (test ? predictions(model, *test) : "");
        svm_destroy_model(model);
    }
    o.warnings = out.take_stderr();
    EXPECT_EQ(out.take_stdout(), "") << "the info callback takes the information";
    o.information = info.text();
    return o;
}

Outcome context_run(svm_context *ctx, Messages &messages, const svm_problem &prob,
                    const svm_parameter &param, int folds, const Dataset *test,
                    const ScratchDir &dir) {
    Outcome o;
    messages.pieces.clear();
    OutputCapture out;
    if (folds > 0) {
        std::vector<double> target(static_cast<size_t>(prob.l));
        EXPECT_EQ(svm_context_cross_validation(ctx, &prob, &param, folds, nullptr, target.data()), 0)
            << svm_context_error(ctx);
        o.result = targets_text(target);
    } else {
        svm_model *model = svm_context_train(ctx, &prob, &param, nullptr);
        EXPECT_NE(model, nullptr) << svm_context_error(ctx);
        if (model == nullptr) return o;
        o.result = model_bytes(model, dir) + (test ? predictions(model, *test) : "");
        svm_destroy_model(model);
    }
    EXPECT_STREQ(svm_context_error(ctx), "");
    EXPECT_EQ(out.take_stdout(), "") << "a context with a sink prints nothing";
    EXPECT_EQ(out.take_stderr(), "") << "a context with a sink prints nothing";
    o.information = messages.text(SVM_MESSAGE_INFO);
    o.warnings = messages.text(SVM_MESSAGE_WARNING);
    return o;
}

void expect_same(const Outcome &context, const Outcome &classic, const std::string &what) {
    EXPECT_EQ(context.result, classic.result) << what;
    EXPECT_EQ(context.information, classic.information) << what;
    EXPECT_EQ(context.warnings, classic.warnings) << what;
}

class GoldenProblems : public testing::Test {
protected:
    void TearDown() override { svm_set_num_threads(0); }
};

// Every golden problem, as configured and with probability fitting turned
// the other way (one-class has none), for seeds at the edges of the
// seeding: the context's model file, predictions, targets, information and
// warnings equal srand(seed) followed by the classic call. Seed 1 with the
// configured parameters is also the golden file itself.
TEST_F(GoldenProblems, ContextSeededLikeSrandGivesTheClassicResults) {
    ScratchDir dir;
    for (const GoldenCase &c : golden_cases()) {
        Dataset train = load_dataset(c.train);
        std::unique_ptr<Dataset> test;
        if (c.test != nullptr) test.reset(new Dataset(load_dataset(c.test)));
        for (int flip = 0; flip < 2; flip++) {
            svm_parameter param = default_parameter(C_SVC, RBF);
            c.configure(param, train);
            if (flip) {
                if (param.svm_type == ONE_CLASS) continue;
                param.probability = !param.probability;
            }
            for (unsigned int seed : {1u, 0u, 2147483648u, 4294967295u}) {
                std::string what = std::string(c.name) + (flip ? " (probability flipped)" : "") +
                                   " seed " + std::to_string(seed);
                srand(seed);
                Outcome classic = classic_run(train.prob, param, c.folds, test.get(), dir);
                Messages messages;
                Context ctx = new_context(&messages, seed, seed % 3 + 1);
                Outcome context = context_run(ctx.get(), messages, train.prob, param, c.folds,
                                              test.get(), dir);
                expect_same(context, classic, what);
                if (seed == 1 && !flip) {
                    // the golden files hold the information before the results
                    std::string golden = std::string(SVMKIT_TEST_DIR) + "/golden/" + c.name;
                    std::string out = read_file(golden + ".out");
                    if (c.folds > 0) {
                        EXPECT_EQ(context.information + "--- cross-validation\n" + context.result, out)
                            << what;
                    } else {
                        std::string model = read_file(golden + ".model");
                        EXPECT_EQ(context.result.substr(0, model.size()), model) << what;
                        EXPECT_EQ(context.information + "--- predictions\n" +
                                      context.result.substr(model.size()),
                                  out)
                            << what;
                    }
                }
            }
        }
    }
}

// Successive calls on a context continue its stream as successive classic
// calls continue rand(): two cross-validations and a probability training
// in a row give the classic results of the same sequence.
TEST_F(GoldenProblems, SuccessiveCallsContinueTheStream) {
    ScratchDir dir;
    Dataset glass = load_dataset("glass.train");
    svm_parameter cv = default_parameter(C_SVC, RBF);
    cv.gamma = 0.5;
    svm_parameter prob_param = default_parameter(C_SVC, LINEAR);
    prob_param.probability = 1;

    srand(12345);
    std::vector<Outcome> classic;
    classic.push_back(classic_run(glass.prob, cv, 5, nullptr, dir));
    classic.push_back(classic_run(glass.prob, cv, 5, nullptr, dir));
    classic.push_back(classic_run(glass.prob, prob_param, 0, nullptr, dir));
    EXPECT_NE(classic[0].result, classic[1].result) << "the second folds must differ";

    Messages messages;
    Context ctx = new_context(&messages, 12345, 2);
    std::vector<Outcome> context;
    context.push_back(context_run(ctx.get(), messages, glass.prob, cv, 5, nullptr, dir));
    context.push_back(context_run(ctx.get(), messages, glass.prob, cv, 5, nullptr, dir));
    context.push_back(context_run(ctx.get(), messages, glass.prob, prob_param, 0, nullptr, dir));
    for (size_t k = 0; k < classic.size(); k++)
        expect_same(context[k], classic[k], "call " + std::to_string(k));

    // Reseeding restarts: the first cross-validation again.
    svm_context_set_seed(ctx.get(), 12345);
    expect_same(context_run(ctx.get(), messages, glass.prob, cv, 5, nullptr, dir), classic[0],
                "after reseeding");
}

// A context leaves rand() alone, and classic calls leave the context's
// stream alone.
TEST_F(GoldenProblems, ContextAndRandAreIndependent) {
    ScratchDir dir;
    Dataset glass = load_dataset("glass.train");
    svm_parameter cv = default_parameter(C_SVC, RBF);
    Messages messages;
    Context ctx = new_context(&messages, 3, 1);
    Outcome first = context_run(ctx.get(), messages, glass.prob, cv, 4, nullptr, dir);

    srand(99);
    int expected = rand();
    srand(99);
    svm_context_set_seed(ctx.get(), 3);
    classic_run(glass.prob, cv, 4, nullptr, dir);  // advances rand()
    expect_same(context_run(ctx.get(), messages, glass.prob, cv, 4, nullptr, dir), first,
                "after a classic call");
    srand(99);
    context_run(ctx.get(), messages, glass.prob, cv, 4, nullptr, dir);
    EXPECT_EQ(rand(), expected) << "the context drew from rand()";
}

// ------------------------------------------------------------- messages

// Two classes on a line, and a class weight naming a label no instance
// has: an information stream and a warning.
struct LineProblem {
    Dataset d;
    int weight_label[1] = {5};
    double weight[1] = {2};
    svm_parameter param;
    LineProblem() {
        for (int i = 0; i < 20; i++) d.add(i < 10 ? -1 : 1, {{1, i * 0.1 + (i % 3) * 0.07}});
        d.finish();
        param = default_parameter(C_SVC, RBF);
        param.nr_weight = 1;
        param.weight_label = weight_label;
        param.weight = weight;
    }
};

TEST(ContextMessages, WarningAndInformationHaveTheirLevels) {
    LineProblem line;
    Messages messages;
    Context ctx = new_context(&messages, 1, 1);
    OutputCapture out;
    svm_model *model = svm_context_train(ctx.get(), &line.d.prob, &line.param, nullptr);
    ASSERT_NE(model, nullptr) << svm_context_error(ctx.get());
    EXPECT_EQ(out.take_stdout(), "");
    EXPECT_EQ(out.take_stderr(), "");
    EXPECT_EQ(messages.text(SVM_MESSAGE_WARNING),
              "warning: class label 5 specified in weight is not found\n");
    std::string info = messages.text(SVM_MESSAGE_INFO);
    EXPECT_NE(info.find("optimization finished, #iter = "), std::string::npos) << info;
    EXPECT_NE(info.find("Total nSV = "), std::string::npos) << info;
    EXPECT_EQ(info.find("warning"), std::string::npos) << "a warning sent as information";
    svm_destroy_model(model);
}

// The pointer given with the sink is the one each message brings, also
// from a training whose parts run on other threads; two contexts keep
// their own.
std::atomic<int> wrong_user{0};
void count_for(int, const char *, void *user) {
    Messages *m = static_cast<Messages *>(user);
    if (m->expected_user != user) ++wrong_user;
    m->pieces.emplace_back(SVM_MESSAGE_INFO, "");
}

TEST(ContextMessages, UserPointerArrives) {
    LineProblem line;
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    Messages first, second;
    first.expected_user = &first;
    second.expected_user = &second;
    Context a = new_context(nullptr, 1, 4), b = new_context(nullptr, 1, 1);
    svm_context_set_messages(a.get(), count_for, &first);
    svm_context_set_messages(b.get(), count_for, &second);
    svm_model *m1 = svm_context_train(a.get(), &glass.prob, &param, nullptr);
    svm_model *m2 = svm_context_train(b.get(), &line.d.prob, &line.param, nullptr);
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(wrong_user.load(), 0);
    EXPECT_GT(first.pieces.size(), 15u * 4) << "four lines at least for each of 15 pairs";
    EXPECT_GT(second.pieces.size(), 4u);
    svm_destroy_model(m1);
    svm_destroy_model(m2);
}

// Without a sink a context is silent: nothing on either descriptor, for a
// training with a warning and for a failing call.
TEST(ContextMessages, NullSinkIsSilent) {
    LineProblem line;
    Context ctx = new_context(nullptr, 1, 2);
    OutputCapture out;
    svm_model *model = svm_context_train(ctx.get(), &line.d.prob, &line.param, nullptr);
    EXPECT_NE(model, nullptr);
    std::vector<double> target(20);
    EXPECT_EQ(svm_context_cross_validation(ctx.get(), &line.d.prob, &line.param, 3, nullptr,
                                           target.data()),
              0);
    svm_parameter bad = line.param;
    bad.C = -1;
    EXPECT_EQ(svm_context_train(ctx.get(), &line.d.prob, &bad, nullptr), nullptr);
    EXPECT_EQ(out.take_stdout(), "");
    EXPECT_EQ(out.take_stderr(), "");
    svm_destroy_model(model);
}

// A new context prints as the classic calls do: information on standard
// output, warnings on standard error.
TEST(ContextMessages, DefaultSinkPrintsLikeTheClassicCalls) {
    LineProblem line;
    std::string classic_out, classic_err;
    {
        OutputCapture out;
        srand(1);
        svm_destroy_model(svm_train(&line.d.prob, &line.param));
        classic_out = out.take_stdout();
        classic_err = out.take_stderr();
    }
    Context ctx(svm_context_new());
    OutputCapture out;
    svm_destroy_model(svm_context_train(ctx.get(), &line.d.prob, &line.param, nullptr));
    EXPECT_EQ(out.take_stdout(), classic_out);
    EXPECT_EQ(out.take_stderr(), classic_err);
    EXPECT_EQ(classic_err, "warning: class label 5 specified in weight is not found\n");
}

// --------------------------------------------------------------- errors

// Each failing call returns its failure value, says why in the context,
// prints nothing (even with the default sink, which prints otherwise), and
// the next successful call clears the error.
TEST(ContextErrors, FailuresAreToldThroughTheContextOnly) {
    LineProblem line;
    svm_parameter good = default_parameter(C_SVC, RBF);
    Context ctx(svm_context_new());  // default sink: a printed failure would show
    std::vector<double> target(20, 0.0);

    struct Case {
        const char *what;
        std::function<bool()> fails;  // runs the call; true when it reported failure
        const char *error;            // a part of the expected message
    };
    svm_parameter bad_c = good;
    bad_c.C = 0;
    svm_parameter bad_nu = good;
    bad_nu.svm_type = NU_SVC;
    bad_nu.nu = 0.9;
    // class -1 weighs 30, class +1 10: 0.9 * 40 / 2 > 10
    std::vector<double> unbalanced(20, 1.0);
    for (int i = 0; i < 10; i++) unbalanced[i] = 3;
    svm_parameter bad_kernel = good;
    bad_kernel.kernel_type = 17;
    int label[] = {1};
    double zero[] = {0};
    svm_parameter bad_class_weight = good;
    bad_class_weight.nr_weight = 1;
    bad_class_weight.weight_label = label;
    bad_class_weight.weight = zero;
    std::vector<double> negative(20, 1.0);
    negative[3] = -1;
    svm_context *c = ctx.get();
    const svm_problem *p = &line.d.prob;
    const Case cases[] = {
        {"train with C 0", [&] { return svm_context_train(c, p, &bad_c, nullptr) == nullptr; }, "C <= 0"},
        {"check with C 0", [&] { return svm_context_check_parameter(c, p, &bad_c, nullptr) == -1; }, "C <= 0"},
        {"infeasible nu", [&] { return svm_context_train(c, p, &bad_nu, unbalanced.data()) == nullptr; },
         "infeasible"},
        {"unknown kernel",
         [&] { return svm_context_cross_validation(c, p, &bad_kernel, 3, nullptr, target.data()) == -1; },
         "kernel"},
        {"class weight 0", [&] { return svm_context_train(c, p, &bad_class_weight, nullptr) == nullptr; },
         "class weight"},
        {"negative instance weight",
         [&] { return svm_context_train(c, p, &good, negative.data()) == nullptr; }, "instance 3"},
        {"no folds",
         [&] { return svm_context_cross_validation(c, p, &good, 0, nullptr, target.data()) == -1; }, "fold"},
        // one fold holds every instance out: each target would come from a
        // model trained on nothing
        {"one fold",
         [&] { return svm_context_cross_validation(c, p, &good, 1, nullptr, target.data()) == -1; },
         "folds must be at least 2, not 1"},
        {"plan of one fold", [&] { return svm_context_plan_cross_validation(c, p, &good, 1, nullptr) == nullptr; },
         "folds must be at least 2, not 1"},
        {"plan with C 0", [&] { return svm_context_plan_train(c, p, &bad_c, nullptr) == nullptr; }, "C <= 0"},
        {"garbled part bytes",
         [&] { return svm_context_import_part(c, "not a part", 10) == nullptr; }, "part"},
    };
    for (const Case &k : cases) {
        OutputCapture out;
        EXPECT_TRUE(k.fails()) << k.what;
        EXPECT_EQ(out.take_stdout(), "") << k.what;
        EXPECT_EQ(out.take_stderr(), "") << k.what;
        std::string error = svm_context_error(c);
        EXPECT_NE(error.find(k.error), std::string::npos) << k.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << k.what << ": not one line: " << error;
        for (double v : target) EXPECT_EQ(v, 0.0) << k.what << ": target written";

        svm_context_set_messages(c, nullptr, nullptr);
        EXPECT_EQ(svm_context_check_parameter(c, p, &good, nullptr), 0);
        EXPECT_STREQ(svm_context_error(c), "") << k.what << ": not cleared by a success";
        svm_context_free(ctx.release());
        ctx.reset(svm_context_new());
        c = ctx.get();
    }
}

// A call that needs an argument the caller left null, or a problem it
// cannot read, fails and names what was missing, and writes no output.
TEST(ContextErrors, NullArgumentsAndNegativeCountsAreNamed) {
    LineProblem line;
    svm_parameter good = default_parameter(C_SVC, RBF);
    Context ctx = new_context(nullptr, 1, 1);
    svm_context *c = ctx.get();
    const svm_problem *p = &line.d.prob;
    svm_model *model = svm_context_train(c, p, &good, nullptr);
    ASSERT_NE(model, nullptr) << svm_context_error(c);
    svm_plan *plan = svm_context_plan_cross_validation(c, p, &good, 2, nullptr);
    ASSERT_NE(plan, nullptr) << svm_context_error(c);
    std::vector<svm_part *> parts;
    for (int k = 0; k < svm_plan_parts(plan); k++) parts.push_back(svm_context_solve_part(c, plan, k));

    svm_problem negative = *p;
    negative.l = -3;
    svm_problem no_x = *p, no_y = *p;
    no_x.x = nullptr;
    no_y.y = nullptr;
    std::vector<svm_node *> rows(line.d.prob.x, line.d.prob.x + line.d.prob.l);
    rows[4] = nullptr;
    svm_problem missing_row = *p;
    missing_row.x = rows.data();
    std::vector<double> out(20, 0.0);

    struct Case {
        const char *what;
        std::function<bool()> fails;
        const char *error;  // the whole message
    };
    const Case cases[] = {
        {"check, null problem", [&] { return svm_context_check_parameter(c, nullptr, &good, nullptr) == -1; },
         "prob is null"},
        {"check, null parameters", [&] { return svm_context_check_parameter(c, p, nullptr, nullptr) == -1; },
         "param is null"},
        {"train, negative count", [&] { return svm_context_train(c, &negative, &good, nullptr) == nullptr; },
         "the number of instances is negative (-3)"},
        {"train, null x", [&] { return svm_context_train(c, &no_x, &good, nullptr) == nullptr; },
         "prob->x is null"},
        {"train, null y", [&] { return svm_context_train(c, &no_y, &good, nullptr) == nullptr; },
         "prob->y is null"},
        {"train, null instance", [&] { return svm_context_train(c, &missing_row, &good, nullptr) == nullptr; },
         "prob->x[4] is null"},
        {"cross-validation, negative count",
         [&] { return svm_context_cross_validation(c, &negative, &good, 2, nullptr, out.data()) == -1; },
         "the number of instances is negative (-3)"},
        {"cross-validation, null target",
         [&] { return svm_context_cross_validation(c, p, &good, 2, nullptr, nullptr) == -1; }, "target is null"},
        {"plan, null problem", [&] { return svm_context_plan_train(c, nullptr, &good, nullptr) == nullptr; },
         "prob is null"},
        {"plan folds, null parameters",
         [&] { return svm_context_plan_cross_validation(c, p, nullptr, 2, nullptr) == nullptr; }, "param is null"},
        {"solve, null plan", [&] { return svm_context_solve_part(c, nullptr, 0) == nullptr; }, "plan is null"},
        {"assemble, null plan", [&] { return svm_context_assemble_model(c, nullptr, parts.data()) == nullptr; },
         "plan is null"},
        {"assemble targets, null parts",
         [&] { return svm_context_assemble_targets(c, plan, nullptr, out.data()) == -1; }, "parts is null"},
        {"assemble targets, null target",
         [&] { return svm_context_assemble_targets(c, plan, parts.data(), nullptr) == -1; }, "target is null"},
        {"batch, null model",
         [&] { return svm_context_predict_batch(c, nullptr, p->x, 20, out.data(), nullptr, nullptr) == -1; },
         "model is null"},
        {"batch, null queries",
         [&] { return svm_context_predict_batch(c, model, nullptr, 20, out.data(), nullptr, nullptr) == -1; },
         "x is null"},
        {"batch, null query",
         [&] { return svm_context_predict_batch(c, model, rows.data(), 20, out.data(), nullptr, nullptr) == -1; },
         "x[4] is null"},
        {"batch, null output",
         [&] { return svm_context_predict_batch(c, model, p->x, 20, nullptr, nullptr, nullptr) == -1; },
         "out is null"},
    };
    for (const Case &k : cases) {
        EXPECT_TRUE(k.fails()) << k.what;
        EXPECT_STREQ(svm_context_error(c), k.error) << k.what;
        for (double v : out) EXPECT_EQ(v, 0.0) << k.what << ": output written";
        EXPECT_EQ(svm_context_check_parameter(c, p, &good, nullptr), 0);
    }

    // Nothing to read, nothing needed: an empty batch and an empty problem.
    svm_problem empty = {0, nullptr, nullptr};
    EXPECT_EQ(svm_context_check_parameter(c, &empty, &good, nullptr), 0) << svm_context_error(c);
    EXPECT_EQ(svm_context_cross_validation(c, &empty, &good, 2, nullptr, nullptr), 0) << svm_context_error(c);
    EXPECT_EQ(svm_context_predict_batch(c, model, nullptr, 0, nullptr, nullptr, nullptr), 0)
        << svm_context_error(c);

    // Without a context there is nowhere to tell why: the calls fail.
    EXPECT_EQ(svm_context_check_parameter(nullptr, p, &good, nullptr), -1);
    EXPECT_EQ(svm_context_train(nullptr, p, &good, nullptr), nullptr);
    EXPECT_EQ(svm_context_cross_validation(nullptr, p, &good, 2, nullptr, out.data()), -1);
    EXPECT_EQ(svm_context_predict_batch(nullptr, model, p->x, 20, out.data(), nullptr, nullptr), -1);
    EXPECT_EQ(svm_context_plan_train(nullptr, p, &good, nullptr), nullptr);
    EXPECT_EQ(svm_context_plan_cross_validation(nullptr, p, &good, 2, nullptr), nullptr);
    EXPECT_EQ(svm_context_solve_part(nullptr, plan, 0), nullptr);
    EXPECT_EQ(svm_context_import_part(nullptr, "x", 1), nullptr);
    EXPECT_EQ(svm_context_assemble_targets(nullptr, plan, parts.data(), out.data()), -1);
    for (double v : out) EXPECT_EQ(v, 0.0) << "output written without a context";

    for (svm_part *part : parts) svm_part_free(part);
    svm_plan_free(plan);
    svm_destroy_model(model);
}

// Classifiers truncate targets to int labels, which NaN and values beyond
// an int do not have: 3e9 and 4e9 would both become class INT_MAX. Context
// calls refuse such targets, and non-finite regression targets, naming the
// instance; the classic check keeps accepting them.
TEST(ContextErrors, TargetsWithoutALabelOrValueAreRefused) {
    struct Case {
        int svm_type;
        double target;
        const char *error;  // null: accepted
    };
    const double inf = HUGE_VAL;
    const Case cases[] = {
        {C_SVC, NAN, "target of instance 3 (nan) is no class label: NaN or beyond an int"},
        {C_SVC, 3e9, "target of instance 3 (3e+09) is no class label: NaN or beyond an int"},
        {NU_SVC, -inf, "target of instance 3 (-inf) is no class label: NaN or beyond an int"},
        {NU_SVC, -2147483649.0, "target of instance 3 (-2.14748e+09) is no class label: NaN or beyond an int"},
        {C_SVC, 2147483648.0, "target of instance 3 (2.14748e+09) is no class label: NaN or beyond an int"},
        // truncated toward zero, these are INT_MAX and INT_MIN
        {C_SVC, 2147483647.5, nullptr},
        {NU_SVC, -2147483648.5, nullptr},
        {EPSILON_SVR, inf, "target of instance 3 (inf) is not finite"},
        {NU_SVR, NAN, "target of instance 3 (nan) is not finite"},
        {EPSILON_SVR, 1e300, nullptr},
        {ONE_CLASS, NAN, nullptr},  // one-class training reads no target
    };
    for (const Case &c : cases) {
        LineProblem line;
        line.d.y[3] = c.target;
        line.d.finish();
        svm_parameter param = default_parameter(c.svm_type, RBF);
        param.nu = 0.1;  // feasible with the lone class of instance 3
        std::string what = std::string(svm_type_table[c.svm_type]) + " " + format_value(c.target);
        EXPECT_EQ(svm_check_parameter(&line.d.prob, &param), nullptr) << what;
        Context ctx = new_context(nullptr, 1, 1);
        std::vector<double> target(20, 0.0);
        int checked = svm_context_check_parameter(ctx.get(), &line.d.prob, &param, nullptr);
        svm_model *model = svm_context_train(ctx.get(), &line.d.prob, &param, nullptr);
        int validated = svm_context_cross_validation(ctx.get(), &line.d.prob, &param, 2, nullptr, target.data());
        if (c.error == nullptr) {
            EXPECT_EQ(checked, 0) << what;
            EXPECT_NE(model, nullptr) << what;
            EXPECT_EQ(validated, 0) << what;
            EXPECT_STREQ(svm_context_error(ctx.get()), "") << what;
        } else {
            EXPECT_EQ(checked, -1) << what;
            EXPECT_EQ(model, nullptr) << what;
            EXPECT_EQ(validated, -1) << what;
            EXPECT_STREQ(svm_context_error(ctx.get()), c.error) << what;
            for (double v : target) EXPECT_EQ(v, 0.0) << what << ": target written";
        }
        svm_destroy_model(model);
    }
}

// ------------------------------------------------------ iteration limit

// Iterations of each solver run, read from the "#iter = N" lines.
std::vector<long long> iteration_counts(const std::string &info) {
    std::vector<long long> counts;
    const std::string key = "#iter = ";
    for (size_t at = info.find(key); at != std::string::npos; at = info.find(key, at + 1))
        counts.push_back(atoll(info.c_str() + at + key.size()));
    return counts;
}

// Sonar with a tolerance no run reaches (1e-20 would never end without a
// limit) stops at the limit with a warning per run, succeeds, and predicts
// its training set well.
TEST(ContextIterationLimit, ReachedLimitWarnsAndTheModelPredicts) {
    Dataset sonar = load_dataset("sonar.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 1.0 / sonar.max_index;
    param.C = 10;
    param.eps = 1e-20;
    Messages messages;
    Context ctx = new_context(&messages, 1, 2);
    svm_context_set_max_iter(ctx.get(), 3000);
    svm_model *model = svm_context_train(ctx.get(), &sonar.prob, &param, nullptr);
    ASSERT_NE(model, nullptr) << svm_context_error(ctx.get());
    EXPECT_STREQ(svm_context_error(ctx.get()), "");
    EXPECT_EQ(iteration_counts(messages.text(SVM_MESSAGE_INFO)), std::vector<long long>{3000});
    std::string warnings = messages.text(SVM_MESSAGE_WARNING);
    EXPECT_NE(warnings.find("iteration limit (3000 iterations)"), std::string::npos) << warnings;
    int right = 0;
    for (int i = 0; i < sonar.prob.l; i++)
        right += svm_predict(model, sonar.prob.x[i]) == sonar.prob.y[i];
    EXPECT_GT(right, sonar.prob.l * 9 / 10);
    svm_destroy_model(model);
}

// With the limit at the iterations a run needs, the model is the one
// without a limit, bytes and messages; one iteration less stops there.
// Every pair of a multi-class problem obeys its own limit.
TEST(ContextIterationLimit, LimitAtTheRunsOwnCountChangesNothing) {
    ScratchDir dir;
    Dataset glass = load_dataset("glass.train");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.C = 100;
    Messages messages;
    Context ctx = new_context(&messages, 1, 1);
    Outcome unlimited = context_run(ctx.get(), messages, glass.prob, param, 0, nullptr, dir);
    std::vector<long long> counts = iteration_counts(unlimited.information);
    ASSERT_EQ(counts.size(), 15u);  // six classes
    long long most = *std::max_element(counts.begin(), counts.end());

    svm_context_set_max_iter(ctx.get(), most);
    expect_same(context_run(ctx.get(), messages, glass.prob, param, 0, nullptr, dir), unlimited,
                "limit at the largest count");

    svm_context_set_max_iter(ctx.get(), most - 1);
    Outcome limited = context_run(ctx.get(), messages, glass.prob, param, 0, nullptr, dir);
    std::vector<long long> expected;
    int reached = 0;
    for (long long n : counts) {
        expected.push_back(std::min(n, most - 1));
        reached += n > most - 1;
    }
    EXPECT_EQ(iteration_counts(limited.information), expected);
    std::string one = "\nwarning: the solver stopped at the iteration limit (" +
                      std::to_string(most - 1) + " iterations)\n";
    std::string all;
    for (int k = 0; k < reached; k++) all += one;
    EXPECT_EQ(limited.warnings, all);
    EXPECT_NE(limited.result, unlimited.result);

    svm_context_set_max_iter(ctx.get(), 0);  // no limit again
    expect_same(context_run(ctx.get(), messages, glass.prob, param, 0, nullptr, dir), unlimited,
                "limit removed");
}

// ------------------------------------------------- progress and cancel

// Two overlapping classes of n points in 10 dimensions, from a fixed
// linear congruence: hard enough to take thousands of iterations.
Dataset overlapping_classes(int n, unsigned int seed) {
    Dataset d;
    unsigned int state = seed;
    auto uniform = [&] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) / 16777216.0;
    };
    for (int i = 0; i < n; i++) {
        int cls = i % 3;
        std::vector<std::pair<int, double>> features;
        for (int f = 1; f <= 10; f++) features.emplace_back(f, uniform() + (f == cls + 1 ? 0.3 : 0));
        d.add(cls, features);
    }
    d.finish();
    return d;
}

struct ProgressLog {
    std::thread::id caller;
    std::atomic<int> inside{0};
    int overlapping = 0;
    int wrong_thread = 0;
    std::vector<svm_progress> reports;
    std::vector<std::chrono::steady_clock::time_point> when;
    std::vector<double> when_cpu;  // the reporting thread's processor seconds
    // Cancels at the first report at or after this many seconds (< 0: never)
    // or this many solver iterations (< 0: never).
    double cancel_after = -1;
    long long cancel_after_iterations = -1;
    std::chrono::steady_clock::time_point cancelled_at;
    double cancelled_cpu = 0;  // the process's processor seconds then
    bool cancelled = false;
    int reports_after_cancel = 0;
};

// Processor time of the calling thread: it advances only while the thread
// runs, so the work between two reports shows whatever the machine's load.
double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Processor time of the whole process (all its threads): the work done,
// which unlike wall time does not stretch when the machine is loaded.
double process_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec * 1e-6;
}

int record_progress(const svm_progress *p, void *user) {
    ProgressLog *log = static_cast<ProgressLog *>(user);
    if (log->inside.fetch_add(1) != 0) log->overlapping++;
    if (std::this_thread::get_id() != log->caller) log->wrong_thread++;
    if (log->cancelled) log->reports_after_cancel++;
    log->reports.push_back(*p);
    log->when.push_back(std::chrono::steady_clock::now());
    log->when_cpu.push_back(thread_cpu_seconds());
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen any overlap
    int answer = 0;
    bool time_up = log->cancel_after >= 0 && p->seconds >= log->cancel_after;
    bool work_done = log->cancel_after_iterations >= 0 && p->iterations >= log->cancel_after_iterations;
    if ((time_up || work_done) && !log->cancelled) {
        log->cancelled = true;
        log->cancelled_at = std::chrono::steady_clock::now();
        log->cancelled_cpu = process_cpu_seconds();
        answer = 1;
    }
    log->inside.fetch_sub(1);
    return answer;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const double kSlowdown = 10;
#else
const double kSlowdown = 1;
#endif
#else
const double kSlowdown = 1;
#endif

// The reports of one call are consistent: totals fixed, counts in range,
// iterations and time never going back.
void expect_consistent(const ProgressLog &log, const std::string &what) {
    EXPECT_EQ(log.overlapping, 0) << what;
    EXPECT_EQ(log.wrong_thread, 0) << what;
    for (size_t k = 0; k < log.reports.size(); k++) {
        const svm_progress &p = log.reports[k];
        EXPECT_EQ(p.parts_total, log.reports[0].parts_total) << what;
        EXPECT_GE(p.parts_done, 0) << what;
        EXPECT_GE(p.parts_running, 0) << what;
        EXPECT_LE(p.parts_done + p.parts_running, p.parts_total) << what;
        if (k > 0) {
            EXPECT_GE(p.parts_done, log.reports[k - 1].parts_done) << what;
            EXPECT_GE(p.iterations, log.reports[k - 1].iterations) << what;
            EXPECT_GE(p.seconds, log.reports[k - 1].seconds) << what;
        }
    }
}

// The most processor time the calling thread spent between two reports
// (and from start_cpu to the first, from the last to end_cpu).
double longest_cpu_gap(const ProgressLog &log, double start_cpu, double end_cpu) {
    double gap = 0, last = start_cpu;
    for (double t : log.when_cpu) {
        gap = std::max(gap, t - last);
        last = t;
    }
    return std::max(gap, end_cpu - last);
}

double longest_gap(const ProgressLog &log, std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point end) {
    double gap = 0;
    auto last = start;
    for (auto t : log.when) {
        gap = std::max(gap, std::chrono::duration<double>(t - last).count());
        last = t;
    }
    return std::max(gap, std::chrono::duration<double>(end - last).count());
}

class ContextProgress : public testing::TestWithParam<int> {};

// A long training reports at least every 0.1 s (allowing for a loaded
// machine) on the calling thread, one report at a time, with consistent
// counts; every part's end is seen and the last report has all done.
TEST_P(ContextProgress, LongTrainingReportsOftenAndConsistently) {
    int threads = GetParam();
    Dataset d = overlapping_classes(5000, 7);
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 2;
    param.C = 50;
    Context ctx = new_context(nullptr, 1, threads);
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    svm_context_set_progress(ctx.get(), record_progress, &log);
    auto start = std::chrono::steady_clock::now();
    double start_cpu = thread_cpu_seconds();
    svm_model *model = svm_context_train(ctx.get(), &d.prob, &param, nullptr);
    double end_cpu = thread_cpu_seconds();
    auto end = std::chrono::steady_clock::now();
    ASSERT_NE(model, nullptr) << svm_context_error(ctx.get());
    svm_destroy_model(model);

    std::string what = std::to_string(threads) + " threads";
    ASSERT_FALSE(log.reports.empty());
    expect_consistent(log, what);
    EXPECT_EQ(log.reports[0].parts_total, 3) << "three class pairs";
    const svm_progress &last = log.reports.back();
    EXPECT_EQ(last.parts_done, last.parts_total) << what;
    EXPECT_EQ(last.parts_running, 0) << what;
    EXPECT_GT(last.iterations, 1000) << what;
    double seconds = std::chrono::duration<double>(end - start).count();
    EXPECT_GT(seconds, 0.15) << "the problem is too easy to show the reports' pace";
    // Reports come 0.1 s apart plus the work up to the next poll. Counted
    // in the calling thread's processor time the gap does not stretch when
    // the machine gives the process little time; in wall time it must stay
    // well below the call (a report per part alone would leave a third, and
    // a caller that slept until the end without reporting even more).
    EXPECT_LT(longest_cpu_gap(log, start_cpu, end_cpu), 0.3 * kSlowdown) << what;
    EXPECT_LT(longest_gap(log, start, end), std::max(0.5 * kSlowdown, seconds / 4)) << what;
    if (threads == 1) {
        // Serially each part ends before the next begins: every count shows.
        std::vector<int> done_seen;
        for (const svm_progress &p : log.reports)
            if (done_seen.empty() || done_seen.back() != p.parts_done) done_seen.push_back(p.parts_done);
        EXPECT_EQ(done_seen, (std::vector<int>{0, 1, 2, 3}));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ContextProgress, testing::Values(1, 4));

// A cross-validation with probability fitting counts every solver run:
// 3 folds of 3 pairs, each pair 5 probability folds and its own run.
TEST(ContextProgressCounts, CrossValidationCountsEveryRun) {
    Dataset d = overlapping_classes(300, 3);
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Context ctx = new_context(nullptr, 1, 1);
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    svm_context_set_progress(ctx.get(), record_progress, &log);
    std::vector<double> target(300);
    ASSERT_EQ(svm_context_cross_validation(ctx.get(), &d.prob, &param, 3, nullptr, target.data()), 0);
    ASSERT_FALSE(log.reports.empty());
    expect_consistent(log, "cross-validation");
    EXPECT_EQ(log.reports.back().parts_total, 3 * 3 * 6);
    EXPECT_EQ(log.reports.back().parts_done, 3 * 3 * 6);
}

// A progress callback may call the library itself: train on a context of
// its own and predict with the classic calls, while the call it reports on
// has threads at work. The outer call gives the model it gives without the
// callback, and every inner call succeeds.
struct Reentry {
    svm_context *inner;
    const svm_problem *prob;
    const svm_parameter *param;
    int calls = 0, failures = 0;
};

int train_from_progress(const svm_progress *, void *user) {
    Reentry *r = static_cast<Reentry *>(user);
    ++r->calls;
    svm_model *model = svm_context_train(r->inner, r->prob, r->param, nullptr);
    if (model == nullptr || std::isnan(svm_predict(model, r->prob->x[0]))) ++r->failures;
    svm_destroy_model(model);
    return 0;
}

TEST(ContextProgressReentry, CallbackMayCallTheLibrary) {
    Dataset d = overlapping_classes(300, 3);
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Dataset small = overlapping_classes(30, 2);
    svm_parameter small_param = default_parameter(C_SVC, RBF);
    ScratchDir dir;
    Context plain = new_context(nullptr, 1, 4);
    svm_model *expected = svm_context_train(plain.get(), &d.prob, &param, nullptr);
    ASSERT_NE(expected, nullptr);

    Context ctx = new_context(nullptr, 1, 4);
    Context inner = new_context(nullptr, 1, 2);
    Reentry r{inner.get(), &small.prob, &small_param};
    svm_context_set_progress(ctx.get(), train_from_progress, &r);
    svm_model *model = svm_context_train(ctx.get(), &d.prob, &param, nullptr);
    ASSERT_NE(model, nullptr) << svm_context_error(ctx.get());
    EXPECT_GT(r.calls, 0);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(model_bytes(model, dir), model_bytes(expected, dir));
    svm_destroy_model(model);
    svm_destroy_model(expected);
}


// The report that follows the last sub-problem may still cancel: the call
// then fails having written nothing, though every fold was solved.
int cancel_when_all_done(const svm_progress *p, void *) { return p->parts_done == p->parts_total; }

TEST(ContextCancel, AtTheLastReportChangesNothing) {
    LineProblem line;
    svm_parameter param = default_parameter(C_SVC, RBF);
    for (int threads : {1, 3}) {
        Context ctx = new_context(nullptr, 1, threads);
        svm_context_set_progress(ctx.get(), cancel_when_all_done, nullptr);
        std::vector<double> target(20, -123.5);
        EXPECT_EQ(svm_context_cross_validation(ctx.get(), &line.d.prob, &param, 4, nullptr, target.data()), -1);
        EXPECT_STREQ(svm_context_error(ctx.get()), "cancelled");
        for (double v : target) EXPECT_EQ(v, -123.5) << threads << " threads: target written";
        EXPECT_EQ(svm_context_train(ctx.get(), &line.d.prob, &param, nullptr), nullptr);
        EXPECT_STREQ(svm_context_error(ctx.get()), "cancelled");
    }
}


// A non-zero answer at a random moment (drawn from a fixed seed) stops the
// call soon, which fails with "cancelled", returns its failure value and
// leaves the target as it was; the context serves the next call.
TEST(ContextCancel, AtRandomMomentsStopsSoonAndChangesNothing) {
    Dataset d = overlapping_classes(3000, 11);
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 2;
    param.C = 50;
    svm_parameter probability = param;
    probability.probability = 1;
    unsigned int draw = 2026;
    // A fraction in [0, 0.6) of the uncancelled call's time.
    auto moment = [&](double whole) {
        draw = draw * 1664525u + 1013904223u;
        return (draw >> 8) / 16777216.0 * 0.6 * whole;
    };
    struct Run {
        const char *what;
        int threads;
        const svm_parameter *param;
        bool cross_validation;
    };
    const Run runs[] = {
        {"training", 1, &param, false},
        {"training on 4 threads", 4, &param, false},
        {"probability training on 3 threads", 3, &probability, false},
        {"cross-validation", 1, &param, true},
        {"cross-validation on 4 threads", 4, &param, true},
    };
    auto call = [&](svm_context *ctx, const Run &run, std::vector<double> &target) {
        if (run.cross_validation)
            return svm_context_cross_validation(ctx, &d.prob, run.param, 5, nullptr, target.data()) == 0;
        svm_model *model = svm_context_train(ctx, &d.prob, run.param, nullptr);
        svm_destroy_model(model);
        return model != nullptr;
    };
    for (const Run &run : runs) {
        // The whole call's work, in processor time and in solver iterations:
        // the moments of cancellation are fractions of its iterations, and
        // "soon" is measured in processor time, so that neither depends on
        // how loaded the machine is.
        std::vector<double> full_target(static_cast<size_t>(d.prob.l));
        Context full = new_context(nullptr, 1, run.threads);
        ProgressLog full_log;
        full_log.caller = std::this_thread::get_id();
        svm_context_set_progress(full.get(), record_progress, &full_log);
        double cpu_begin = process_cpu_seconds();
        ASSERT_TRUE(call(full.get(), run, full_target)) << run.what;
        double whole = process_cpu_seconds() - cpu_begin;
        ASSERT_FALSE(full_log.reports.empty());
        long long iterations = full_log.reports.back().iterations;
        double soon = std::max(0.3 * kSlowdown, whole / 4);
        for (int repeat = 0; repeat < 3; repeat++) {
            long long at = repeat == 0 ? 0 : static_cast<long long>(moment(1.0) * iterations);
            std::string what = std::string(run.what) + " cancelled after " + std::to_string(at) +
                               " of " + std::to_string(iterations) + " iterations";
            Context ctx = new_context(nullptr, 1, run.threads);
            ProgressLog log;
            log.caller = std::this_thread::get_id();
            log.cancel_after_iterations = at;
            svm_context_set_progress(ctx.get(), record_progress, &log);
            std::vector<double> target(static_cast<size_t>(d.prob.l), -123.5);
            bool failed = !call(ctx.get(), run, target);
            double returned = process_cpu_seconds();
            ASSERT_TRUE(log.cancelled) << what << ": the call ended before the moment";
            EXPECT_TRUE(failed) << what;
            EXPECT_STREQ(svm_context_error(ctx.get()), "cancelled") << what;
            EXPECT_EQ(log.reports_after_cancel, 0) << what << ": asked again after its answer";
            double late = returned - log.cancelled_cpu;
            EXPECT_LT(late, soon) << what << " (the whole call takes " << whole
                                  << " processor seconds)";
            for (double v : target) ASSERT_EQ(v, -123.5) << what << ": target written";
            expect_consistent(log, what);

            // The next call on the context runs to its end.
            svm_context_set_progress(ctx.get(), nullptr, nullptr);
            Dataset small = overlapping_classes(60, 1);
            svm_model *model = svm_context_train(ctx.get(), &small.prob, run.param, nullptr);
            EXPECT_NE(model, nullptr) << what << ": " << svm_context_error(ctx.get());
            EXPECT_STREQ(svm_context_error(ctx.get()), "");
            svm_destroy_model(model);
        }
    }
}

}  // namespace

namespace {

// ------------------------------------------------- thread start failure

// Threads of this process, from /proc.
int process_threads() {
    int n = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/task"), closedir);
    if (!dir) return -1;
    while (dirent *entry = readdir(dir.get()))
        if (entry->d_name[0] != '.') ++n;
    return n;
}

// Run by CTest in a process of its own with SVMKIT_TEST_THREAD_START=fail,
// which makes every thread start fail: 8 threads then give the bytes and
// messages of 1 (and of the golden files), and no thread was started.
TEST(ThreadStartFailure, EightThreadsGiveTheBytesOfOne) {
    const char *mode = getenv("SVMKIT_TEST_THREAD_START");
    if (mode == nullptr || std::string(mode) != "fail")
        GTEST_SKIP() << "runs as the thread_start_failure test, with SVMKIT_TEST_THREAD_START=fail";
    int threads_before = process_threads();
    // Asks the pool for help first, so that every job below tries to start
    // threads (small ones would otherwise run serially until the work of
    // a few milliseconds has been seen).
    svmkit::parallel_for(2, 2, [](int) {});
    ScratchDir dir;
    for (const GoldenCase &c : golden_cases()) {
        Dataset train = load_dataset(c.train);
        std::unique_ptr<Dataset> test;
        if (c.test != nullptr) test.reset(new Dataset(load_dataset(c.test)));
        svm_parameter param = default_parameter(C_SVC, RBF);
        c.configure(param, train);
        Messages one_messages, eight_messages;
        Context one = new_context(&one_messages, 1, 1);
        Context eight = new_context(&eight_messages, 1, 8);
        Outcome o1 = context_run(one.get(), one_messages, train.prob, param, c.folds, test.get(), dir);
        Outcome o8 = context_run(eight.get(), eight_messages, train.prob, param, c.folds, test.get(), dir);
        expect_same(o8, o1, c.name);
        if (c.folds == 0) {
            std::string golden = std::string(SVMKIT_TEST_DIR) + "/golden/" + c.name + ".model";
            EXPECT_EQ(o8.result.substr(0, read_file(golden).size()), read_file(golden)) << c.name;
        }
        // The classic calls and batch prediction as well.
        svm_set_num_threads(8);
        srand(1);
        Outcome classic = classic_run(train.prob, param, c.folds, test.get(), dir);
        svm_set_num_threads(0);
        EXPECT_EQ(classic.result, o1.result) << c.name;
    }
    EXPECT_EQ(process_threads(), threads_before) << "a thread was started";
}

}  // namespace

namespace {

// ---------------------------------------------------------- out of memory

// In a forked child whose address space may grow by only a few megabytes
// (RLIMIT_AS), training and cross-validating two million instances run
// out of memory at different places: each call fails with "out of memory"
// and prints nothing. The child reports through its exit status and its
// standard error, kept in a scratch file.
TEST(ContextOutOfMemory, FailsTheCallWithOutOfMemory) {
#ifdef SVMKIT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space beyond any useful limit";
#else
    ScratchDir dir;
    std::string err_path = dir.path("stderr");
    for (long long extra_mb : {1, 4, 16, 64}) {
        for (int cross_validation = 0; cross_validation < 2; cross_validation++) {
            fflush(stdout);
            fflush(stderr);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 2);
                dup2(fd, 1);
                const int l = 2000000;
                std::vector<svm_node> row = {{1, 0.5}, {-1, 0}};
                std::vector<svm_node *> x(static_cast<size_t>(l), row.data());
                std::vector<double> y(static_cast<size_t>(l));
                for (int i = 0; i < l; i++) y[i] = i % 2 ? 1 : -1;
                svm_problem prob = {l, y.data(), x.data()};
                svm_parameter param = default_parameter(C_SVC, RBF);
                svm_context *ctx = svm_context_new();
                svm_context_set_threads(ctx, 1);
                std::vector<double> target(static_cast<size_t>(l), 0.0);
                cap_address_space_above_use(static_cast<size_t>(extra_mb) << 20);
                bool failed;
                if (cross_validation)
                    failed = svm_context_cross_validation(ctx, &prob, &param, 3, nullptr, target.data()) == -1;
                else
                    failed = svm_context_train(ctx, &prob, &param, nullptr) == nullptr;
                int status = !failed ? 2 : std::string(svm_context_error(ctx)) == "out of memory" ? 0 : 3;
                if (status == 3) {
                    std::string error = svm_context_error(ctx);
                    write(fd, error.data(), error.size());
                }
                _exit(status);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            std::string what = "+" + std::to_string(extra_mb) + " MB" + (cross_validation ? " cross-validation" : " training");
            std::string printed = read_file(err_path);
            ASSERT_TRUE(WIFEXITED(status)) << what << ": killed by signal " << WTERMSIG(status) << "\n" << printed;
            EXPECT_EQ(WEXITSTATUS(status), 0) << what << " (2: it succeeded, 3: another error)\n" << printed;
            EXPECT_EQ(printed, "") << what;
        }
    }
#endif
}

}  // namespace

namespace {

// ------------------------------------------------------------- readers

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

// Damaged versions of a model file: cut in the middle of and after each of
// its first 12 lines (the header and the first support vectors) and its
// last, each of those lines left out, and the first three words and the
// last of each of the first 12 lines replaced by a bad word.
std::vector<std::string> damaged(const std::string &text) {
    std::vector<std::string> lines = lines_of(text);
    std::vector<std::string> out;
    std::string prefix;
    for (size_t k = 0; k < lines.size(); k++) {
        bool near_the_ends = k < 12 || k + 1 == lines.size();
        if (near_the_ends) out.push_back(prefix + lines[k].substr(0, lines[k].size() / 2));
        prefix += lines[k];
        if (!near_the_ends) continue;
        out.push_back(prefix.substr(0, prefix.size() - 1));  // no newline at the end
        std::string without;
        for (size_t j = 0; j < lines.size(); j++)
            if (j != k) without += lines[j];
        out.push_back(without);
    }
    for (size_t k = 0; k < std::min<size_t>(lines.size(), 12); k++) {
        // the first three words of the line and its last
        std::string line = lines[k];
        std::vector<std::pair<size_t, size_t>> words;
        for (size_t start = 0; start < line.size();) {
            size_t end = line.find_first_of(" \n", start);
            if (end == std::string::npos) end = line.size();
            if (end > start) words.emplace_back(start, end);
            start = end + 1;
        }
        for (size_t w = 0; w < words.size(); w++) {
            if (w >= 3 && w + 1 != words.size()) continue;
            for (const char *bad : {"x", "1e999", ""}) {
                std::string changed = line.substr(0, words[w].first) + bad + line.substr(words[w].second);
                std::string file;
                for (size_t j = 0; j < lines.size(); j++) file += j == k ? changed : lines[j];
                out.push_back(file);
            }
        }
    }
    return out;
}

// Every damaged file fails through the context exactly when the classic
// reader fails, with the line the classic reader prints on standard error
// as its error, and nothing printed; files that still read give the same
// predictions. Run on a classifier with probability and a regression.
TEST(ContextReaders, EveryFailureIsTheClassicMessageWithNothingPrinted) {
    ScratchDir dir;
    std::string path = dir.path("damaged.model");
    int failures = 0;
    const char *const models[][2] = {{"c_svc_linear_probability_glass", "glass.test"},
                                     {"epsilon_svr_probability_boston", "bostonhousing.test"}};
    for (const auto &m : models) {
        Dataset test = load_dataset(m[1]);
        std::string golden = read_file(std::string(SVMKIT_TEST_DIR) + "/golden/" + m[0] + ".model");
        ASSERT_FALSE(golden.empty());
        for (const std::string &file : damaged(golden)) {
            {
                FILE *f = fopen(path.c_str(), "wb");
                fwrite(file.data(), 1, file.size(), f);
                fclose(f);
            }
            OutputCapture classic_out;
            svm_model *classic = svm_load_model(path.c_str());
            std::string classic_err = classic_out.take_stderr();
            Context ctx = new_context(nullptr, 1, 1);
            OutputCapture out;
            svm_model *model = svm_context_load_model(ctx.get(), path.c_str());
            std::string printed = out.take_stdout() + out.take_stderr();
            std::string error = svm_context_error(ctx.get());
            EXPECT_EQ(printed, "") << file;
            EXPECT_EQ(model == nullptr, classic == nullptr) << file;
            if (model == nullptr) {
                ++failures;
                EXPECT_EQ(error + "\n", classic_err) << file;
                EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
            } else {
                EXPECT_EQ(error, "");
                EXPECT_EQ(predictions(model, test), predictions(classic, test)) << file;
            }
            svm_destroy_model(model);
            svm_destroy_model(classic);
        }
    }
    EXPECT_GT(failures, 150) << "the damage is too mild to test the readers";
}

// A load failing while another thread writes on standard error: the
// context's error is the reader's line alone, whatever is written there.
TEST(ContextReaders, ErrorsAreTheirOwnWhileStandardErrorIsBusy) {
    ScratchDir dir;
    std::string path = dir.path("bad.model");
    {
        FILE *f = fopen(path.c_str(), "wb");
        fputs("svm_type c_svc\nkernel_type rbf\nnr_class 2\ntotal_sv x\n", f);
        fclose(f);
    }
    Context probe = new_context(nullptr, 1, 1);
    ASSERT_EQ(svm_context_load_model(probe.get(), path.c_str()), nullptr);
    std::string expected = svm_context_error(probe.get());
    ASSERT_EQ(expected.rfind(path + ":4:", 0), 0u) << expected;

    OutputCapture out;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) fputs("another thread's text\n", stderr);
    });
    int wrong = 0;
    for (int i = 0; i < 200; i++) {
        Context ctx = new_context(nullptr, 1, 1);
        if (svm_context_load_model(ctx.get(), path.c_str()) != nullptr ||
            svm_context_error(ctx.get()) != expected)
            ++wrong;
    }
    stop = true;
    writer.join();
    std::string printed = out.take_stderr();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(printed.find("total_sv"), std::string::npos) << "a context printed its error";
}

}  // namespace

namespace {

// ------------------------------------------------------- default threads

// Restores the calling thread's affinity mask and OMP_NUM_THREADS.
class AffinityAndEnvironment {
public:
    AffinityAndEnvironment() {
        sched_getaffinity(0, sizeof mask_, &mask_);
        const char *omp = getenv("OMP_NUM_THREADS");
        had_omp_ = omp != nullptr;
        if (had_omp_) omp_ = omp;
    }
    ~AffinityAndEnvironment() {
        sched_setaffinity(0, sizeof mask_, &mask_);
        if (had_omp_)
            setenv("OMP_NUM_THREADS", omp_.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
    const cpu_set_t &mask() const { return mask_; }

private:
    cpu_set_t mask_;
    bool had_omp_ = false;
    std::string omp_;
};

// A context's default count is the processors of the caller's affinity
// mask, or OMP_NUM_THREADS when that is a positive whole number; a set
// count stands as it is.
TEST(ContextThreads, DefaultFollowsAffinityAndOmpNumThreads) {
    AffinityAndEnvironment saved;
    unsetenv("OMP_NUM_THREADS");
    Context ctx(svm_context_new());
    EXPECT_EQ(svm_context_get_threads(ctx.get()), CPU_COUNT(&saved.mask()));

    // Keep the first two processors of the mask (or the only one).
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; cpu++)
        if (CPU_ISSET(cpu, &saved.mask())) {
            CPU_SET(cpu, &fewer);
            ++kept;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
    EXPECT_EQ(svm_context_get_threads(ctx.get()), kept);
    EXPECT_EQ(svm_get_num_threads(), kept) << "the process-wide default follows the mask too";

    const struct {
        const char *value;
        int expected;  // 0: the mask's count
    } cases[] = {{"3", 3}, {"1", 1}, {"0", 0}, {"-2", 0}, {"abc", 0}, {"", 0}};
    for (const auto &c : cases) {
        setenv("OMP_NUM_THREADS", c.value, 1);
        EXPECT_EQ(svm_context_get_threads(ctx.get()), c.expected ? c.expected : kept)
            << "OMP_NUM_THREADS=" << c.value;
    }
    svm_context_set_threads(ctx.get(), 5);
    EXPECT_EQ(svm_context_get_threads(ctx.get()), 5);
    svm_context_set_threads(ctx.get(), -4);  // below 0: the default
    EXPECT_EQ(svm_context_get_threads(ctx.get()), kept);
}

}  // namespace

namespace {

// ------------------------------------------------------ batch prediction

// Batch prediction on a context answers what the single calls answer, on
// any thread count, with probabilities and decision values; a negative
// count fails.
TEST(ContextPredictBatch, EqualsTheSingleCalls) {
    Dataset glass = load_dataset("glass.train");
    Dataset test = load_dataset("glass.test");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.probability = 1;
    Context ctx = new_context(nullptr, 1, 1);
    svm_model *model = svm_context_train(ctx.get(), &glass.prob, &param, nullptr);
    ASSERT_NE(model, nullptr);
    int n = test.prob.l, k = svm_get_nr_class(model), pairs = k * (k - 1) / 2;
    std::vector<double> out1(n), prob1(static_cast<size_t>(n * k)), dec1(static_cast<size_t>(n * pairs));
    for (int i = 0; i < n; i++) {
        out1[i] = svm_predict_probability(model, test.prob.x[i], &prob1[static_cast<size_t>(i * k)]);
        svm_predict_values(model, test.prob.x[i], &dec1[static_cast<size_t>(i * pairs)]);
    }
    for (int threads : {1, 3, 8}) {
        svm_context_set_threads(ctx.get(), threads);
        std::vector<double> out(n), prob(prob1.size()), dec(dec1.size());
        ASSERT_EQ(svm_context_predict_batch(ctx.get(), model, test.prob.x, n, out.data(), prob.data(),
                                            dec.data()),
                  0);
        EXPECT_EQ(out, out1) << threads;
        EXPECT_EQ(prob, prob1) << threads;
        EXPECT_EQ(dec, dec1) << threads;
    }
    double sentinel = 4.25;
    EXPECT_EQ(svm_context_predict_batch(ctx.get(), model, test.prob.x, -1, &sentinel, nullptr, nullptr), -1);
    EXPECT_STRNE(svm_context_error(ctx.get()), "");
    EXPECT_EQ(sentinel, 4.25);
    svm_destroy_model(model);
}

}  // namespace
