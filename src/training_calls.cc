// The exported training, cross-validation and planning calls, classic and
// on contexts, all written on the plans of train.h.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "context.h"
#include "info.h"
#include "interface.h"
#include "svm.h"
#include "train.h"

// Holds one of the two plans: the call that creates it fills either train or cross_validation, and
// later calls tell the kinds apart by whether train is set. A null train therefore requires a
// non-null cross_validation, which the methods below dereference without a check. The plans are
// built on a view of the caller's problem and weights, so those arrays must stay alive and
// unchanged as long as the plan is used.
struct svm_plan {
    std::unique_ptr<svmkit::TrainPlan> train;
    std::unique_ptr<svmkit::CrossValidationPlan> cross_validation;

    int parts() const { return train ? train->parts() : cross_validation->parts(); }
    // Counts the instances a part trains on. For a fold that is the training set, not the held-out
    // instances whose predictions the part returns.
    int part_size(int k) const {
        return train ? train->part_size(k) : cross_validation->part_size(k);
    }
};

// A solved part carries its kind and position so that parts_match can tell, at assembly, whether
// it stands in the right place of the right sort of plan, even after a trip through exported
// bytes.
struct svm_part {
    int kind;   // 0: a training's part, 1: a cross-validation's fold
    int index;
    svmkit::PartResult result;
};

namespace svmkit {
namespace {

// Whether a problem's record can be read: its count not negative, its
// arrays and every instance there.
bool readable_problem(const svm_problem *prob, std::string &message) {
    if (!given(prob, "prob", message)) return false;
    if (prob->l < 0) {
        message = "the number of instances is negative (" + std::to_string(prob->l) + ")";
        return false;
    }
    // The arrays of an empty problem are not looked at, so they may be null. The negative count
    // has to be refused first, because the row check below takes the count.
    if (prob->l == 0) return true;
    return given(prob->x, "prob->x", message) && given(prob->y, "prob->y", message) &&
           rows_given(prob->x, prob->l, "prob->x", message);
}

// A single fold holds every instance out and trains on none.
bool enough_folds(int nr_fold, std::string &message) {
    if (nr_fold >= 2) return true;
    message = "the number of folds must be at least 2, not " + std::to_string(nr_fold);
    return false;
}

// Whether the targets can be trained on: classifiers take a class label
// from each (truncated toward zero), which NaN and values beyond an int do
// not give, as every such target would fall in the class of the nearest
// int; regression needs finite targets. One-class training reads none.
bool usable_targets(const svm_problem *prob, int svm_type, std::string &message) {
    bool classes = is_classification(svm_type);
    if (!classes && !is_regression(svm_type)) return true;
    for (int i = 0; i < prob->l; i++) {
        double y = prob->y[i];
        // Both bounds are excluded and exact as doubles, since truncation decides what fits:
        // 2147483647.5 becomes 2147483647 and passes, while 2147483648 does not. NaN fails both
        // comparisons and so needs no test of its own.
        bool usable = classes ? y > -2147483649.0 && y < 2147483648.0 : std::isfinite(y);
        if (!usable) {
            char text[96];
            snprintf(text, sizeof text, "target of instance %d (%g) ", i, y);
            message = std::string(text) + (classes ? "is no class label: NaN or beyond an int"
                                                   : "is not finite");
            return false;
        }
    }
    return true;
}

// The order matters: the record and param are known to be there before check_parameter and
// usable_targets read through them. On false, nothing has been planned and no random number has
// been drawn for a training.
bool validate(const svm_problem *prob, const svm_parameter *param, const double *weights,
              std::string &message) {
    if (!readable_problem(prob, message) || !given(param, "param", message)) return false;
    // Declared outside the call so that a returned text kept in detail would still be alive when
    // it is copied into message.
    std::string detail;
    const char *problem = check_parameter(prob, param, weights, detail);
    if (problem != nullptr) {
        message = problem;
        return false;
    }
    return usable_targets(prob, param->svm_type, message);
}

// Destroys a model unless released.
struct ModelGuard {
    svm_model *model = nullptr;
    // Also runs with a null model, after release() or when the training never got as far as a
    // model, so svm_destroy_model has to accept null.
    ~ModelGuard() { svm_destroy_model(model); }
    // Emptying the guard passes ownership to the caller; otherwise the destructor would destroy
    // the model just returned.
    svm_model *release() {
        svm_model *m = model;
        model = nullptr;
        return m;
    }
};

// Takes parameters that are already validated. The warnings kept while planning are replayed
// before the training starts, so they come ahead of the solver's lines.
svm_model *train_model(const svm_problem *prob, const svm_parameter *param,
                       const double *weights) {
    TrainPlan plan(instances_of(prob, weights), *param);
    info_replay(plan.messages());
    return plan.train(*param);
}

// Must run inside run_call, since it announces its work to the current call. The amount is the
// number of solver runs rather than folds, as one fold's model may need several, and it is
// announced before the first of them starts.
void cross_validate(const svm_problem *prob, const svm_parameter *param, int nr_fold,
                    const double *weights, double *target) {
    CrossValidationPlan plan(instances_of(prob, weights), *param, nr_fold);
    current_call()->add_parts(plan.runs());
    plan.run(*param, target);
}

// Part bytes: a header of fixed fields, the doubles, then the messages.
const uint32_t kPartMagic = 0x53564d50;  // "SVMP"
// parse_part refuses any other number, so a change to the layout written by part_bytes needs a new
// one here.
const uint32_t kPartVersion = 1;

class Writer {
public:
    // Copies the value's bytes as they lie in memory, so the byte order is the machine's own; on a
    // machine of the other order the magic reads reversed and the part is refused. Callers name a
    // fixed-width type where the natural one, such as size_t, could differ in width between
    // platforms.
    template <class T>
    void put(const T &value) {
        const char *p = reinterpret_cast<const char *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    }
    // The count goes first so that the reader knows where the array ends; an empty vector is just
    // a count of 0.
    void put_doubles(const std::vector<double> &v) {
        put<uint64_t>(v.size());
        const char *p = reinterpret_cast<const char *>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * sizeof(double));
    }
    std::vector<char> bytes;
};

// Mirrors Writer. p_ and left_ move together, and each length is compared with left_ before
// anything is copied or allocated. After a false return the position may be past a count but
// before its data, so reading must stop there.
class Reader {
public:
    Reader(const char *data, size_t size) : p_(data), left_(size) {}
    template <class T>
    bool get(T &value) {
        if (left_ < sizeof value) return false;
        memcpy(&value, p_, sizeof value);
        p_ += sizeof value;
        left_ -= sizeof value;
        return true;
    }
    bool get_doubles(std::vector<double> &v) {
        uint64_t n;
        // Divides the bytes left instead of multiplying n, because the product could wrap: 2^61
        // doubles times 8 is 0 in 64 bits and would pass. With 20 bytes left, at most 20 / 8 = 2
        // doubles are accepted. The test also keeps resize from asking for more memory than the
        // input could fill.
        if (!get(n) || n > left_ / sizeof(double)) return false;
        v.resize(static_cast<size_t>(n));
        // Skipped for an empty array, whose data() may be null.
        if (n > 0) memcpy(v.data(), p_, static_cast<size_t>(n) * sizeof(double));
        p_ += n * sizeof(double);
        left_ -= static_cast<size_t>(n) * sizeof(double);
        return true;
    }
    // The length is explicit, so a text may hold zero bytes and needs no terminator.
    bool get_text(std::string &text) {
        uint64_t n;
        if (!get(n) || n > left_) return false;
        text.assign(p_, static_cast<size_t>(n));
        p_ += n;
        left_ -= static_cast<size_t>(n);
        return true;
    }
    bool done() const { return left_ == 0; }

private:
    const char *p_;
    size_t left_;
};

// The order of the fields is a contract with parse_part. Four 4-byte fields and three doubles make
// 40 bytes; a part with 3 coefficients, no targets and no messages adds 8 + 24, 8 and 8, which
// gives 88.
std::vector<char> part_bytes(const svm_part &part) {
    Writer w;
    w.put(kPartMagic);
    w.put(kPartVersion);
    w.put<int32_t>(part.kind);
    w.put<int32_t>(part.index);
    w.put(part.result.rho);
    w.put(part.result.probA);
    w.put(part.result.probB);
    w.put_doubles(part.result.alpha);
    w.put_doubles(part.result.targets);
    w.put<uint64_t>(part.result.messages.size());
    for (const Message &m : part.result.messages) {
        w.put<int32_t>(m.level);
        w.put<uint64_t>(m.text.size());
        w.bytes.insert(w.bytes.end(), m.text.begin(), m.text.end());
    }
    return w.bytes;
}

// Reads in the order part_bytes writes. It fills part as it goes, so after false the part is half
// filled and has to be thrown away.
bool parse_part(const char *data, size_t size, svm_part &part) {
    Reader r(data, size);
    uint32_t magic, version;
    int32_t kind, index;
    uint64_t messages;
    // Magic and version are settled before anything else is interpreted, since the meaning of the
    // later bytes depends on them.
    if (!r.get(magic) || magic != kPartMagic || !r.get(version) || version != kPartVersion)
        return false;
    // Only the lower end of index can be checked here; whether the plan has such a part is found
    // by parts_match, which compares it with the position in the array.
    if (!r.get(kind) || (kind != 0 && kind != 1) || !r.get(index) || index < 0) return false;
    part.kind = kind;
    part.index = index;
    if (!r.get(part.result.rho) || !r.get(part.result.probA) || !r.get(part.result.probB))
        return false;
    if (!r.get_doubles(part.result.alpha) || !r.get_doubles(part.result.targets)) return false;
    if (!r.get(messages)) return false;
    // Nothing is reserved from the count. Each message takes at least 12 bytes (level and length),
    // so a count larger than the input can hold fails at the first read past the end.
    for (uint64_t k = 0; k < messages; k++) {
        int32_t level;
        Message m;
        if (!r.get(level) || (level != SVM_MESSAGE_INFO && level != SVM_MESSAGE_WARNING) ||
            !r.get_text(m.text))
            return false;
        m.level = level;
        part.result.messages.push_back(std::move(m));
    }
    // Bytes left over after the last message make the input invalid too.
    return r.done();
}

// Checks that parts[k] is a solution of part k of the plan.
bool parts_match(const svm_plan &plan, svm_part *const *parts, int kind, std::string &message) {
    // Once this passes, the plan of the wanted kind is non-null, so the callers may use
    // plan->train or plan->cross_validation directly.
    if ((kind == 0) != static_cast<bool>(plan.train)) {
        message = kind == 0 ? "the plan is a cross-validation's, not a training's"
                            : "the plan is a training's, not a cross-validation's";
        return false;
    }
    int n = plan.parts();
    for (int k = 0; k < n; k++) {
        const svm_part *part = parts[k];
        size_t expected = static_cast<size_t>(plan.part_size(k));
        if (kind == 1 && part != nullptr) expected = part->result.targets.size();
        // The array has to be in plan order: with parts 0 and 1 swapped, k = 0 finds index 1 and
        // fails. The null test comes first because the others read the part.
        bool fits = part != nullptr && part->kind == kind && part->index == k;
        // Only a training's part is measured here, one coefficient per instance it trained on. A
        // fold's predictions are counted against fold_size in svm_context_assemble_targets.
        if (fits && kind == 0) fits = part->result.alpha.size() == expected;
        if (!fits) {
            message = "part " + std::to_string(k) + " is missing or belongs to another plan";
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace svmkit

using svmkit::Call;
using svmkit::run_call;

extern "C" {

// No error text is asked for, so a failed call shows only as the null that model starts with.
// Nothing is validated here: prob and param must already have passed svm_check_parameter.
SVMKIT_API svm_model *svm_train(const svm_problem *prob, const svm_parameter *param) {
    svm_model *model = nullptr;
    run_call(svmkit::default_context(), nullptr, [&](Call &, std::string &) {
        model = svmkit::train_model(prob, param, nullptr);
        return true;
    });
    return model;
}

// Predictions go straight into target, without the intermediate buffer of the context call.
SVMKIT_API void svm_cross_validation(const svm_problem *prob, const svm_parameter *param,
                                     int nr_fold, double *target) {
    run_call(svmkit::default_context(), nullptr, [&](Call &, std::string &) {
        svmkit::cross_validate(prob, param, nr_fold, nullptr, target);
        return true;
    });
}

SVMKIT_API int svm_context_check_parameter(svm_context *ctx, const svm_problem *prob,
                                           const svm_parameter *param, const double *weights) {
    // Without a context there is nowhere to put an error text, so the return value is all the
    // caller gets; the other context calls do the same.
    if (ctx == nullptr) return -1;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        return svmkit::validate(prob, param, weights, message);
    });
    return ok ? 0 : -1;
}

SVMKIT_API svm_model *svm_context_train(svm_context *ctx, const svm_problem *prob,
                                        const svm_parameter *param, const double *weights) {
    if (ctx == nullptr) return nullptr;
    // Lives outside the lambda so that a model already built is destroyed if run_call still
    // reports failure.
    svmkit::ModelGuard guard;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &call, std::string &message) {
        if (!svmkit::validate(prob, param, weights, message)) return false;
        svmkit::TrainPlan plan(svmkit::instances_of(prob, weights), *param);
        // Announced before training starts, so progress has its total from the first solver run
        // on.
        call.add_parts(plan.runs());
        svmkit::info_replay(plan.messages());
        guard.model = plan.train(*param);
        return true;
    });
    return ok ? guard.release() : nullptr;
}

SVMKIT_API int svm_context_cross_validation(svm_context *ctx, const svm_problem *prob,
                                            const svm_parameter *param, int nr_fold,
                                            const double *weights, double *target) {
    if (ctx == nullptr) return -1;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &call, std::string &message) {
        if (!svmkit::validate(prob, param, weights, message)) return false;
        if (!svmkit::enough_folds(nr_fold, message)) return false;
        // An empty problem has no predictions to write, so target may then be null.
        if (prob->l > 0 && !svmkit::given(target, "target", message)) return false;
        // The results are written only when the whole call succeeds: after
        // the last report, which may still cancel.
        std::vector<double> result(static_cast<size_t>(prob->l > 0 ? prob->l : 0));
        svmkit::cross_validate(prob, param, nr_fold, weights, result.data());
        call.finish();
        if (call.cancelled()) return false;
        std::copy(result.begin(), result.end(), target);
        return true;
    });
    return ok ? 0 : -1;
}

// The optional outputs prob_estimates and dec_values are passed on without a check. For n = 0 the
// arrays x and out may be null, but a model is still required.
SVMKIT_API int svm_context_predict_batch(svm_context *ctx, const svm_model *model,
                                         svm_node *const *x, int n, double *out,
                                         double *prob_estimates, double *dec_values) {
    if (ctx == nullptr) return -1;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (n < 0) {
            message = "the number of instances is negative";
            return false;
        }
        if (!svmkit::given(model, "model", message)) return false;
        if (n == 0) return true;
        if (!svmkit::given(x, "x", message) || !svmkit::given(out, "out", message) ||
            !svmkit::rows_given(x, n, "x", message))
            return false;
        svm_predict_batch(model, x, n, out, prob_estimates, dec_values);
        return true;
    });
    return ok ? 0 : -1;
}

// The plan's random draws happen in this call, through the current call of ctx, so the constructor
// has to run inside run_call. Nothing is solved yet and no runs are announced. The caller owns the
// plan and gives it back to svm_plan_free.
SVMKIT_API svm_plan *svm_context_plan_train(svm_context *ctx, const svm_problem *prob,
                                            const svm_parameter *param, const double *weights) {
    if (ctx == nullptr) return nullptr;
    std::unique_ptr<svm_plan> plan;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::validate(prob, param, weights, message)) return false;
        plan.reset(new svm_plan);
        plan->train.reset(new svmkit::TrainPlan(svmkit::instances_of(prob, weights), *param));
        svmkit::info_replay(plan->train->messages());
        return true;
    });
    return ok ? plan.release() : nullptr;
}

// The plan can have fewer parts than nr_fold, because empty folds are dropped: 3 instances in 5
// folds give at most 3 parts. Callers should loop to svm_plan_parts, not to nr_fold.
SVMKIT_API svm_plan *svm_context_plan_cross_validation(svm_context *ctx, const svm_problem *prob,
                                                       const svm_parameter *param, int nr_fold,
                                                       const double *weights) {
    if (ctx == nullptr) return nullptr;
    std::unique_ptr<svm_plan> plan;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::validate(prob, param, weights, message)) return false;
        if (!svmkit::enough_folds(nr_fold, message)) return false;
        plan.reset(new svm_plan);
        plan->cross_validation.reset(
            new svmkit::CrossValidationPlan(svmkit::instances_of(prob, weights), *param, nr_fold));
        return true;
    });
    return ok ? plan.release() : nullptr;
}

SVMKIT_API void svm_plan_free(svm_plan *plan) { delete plan; }

SVMKIT_API int svm_plan_parts(const svm_plan *plan) { return plan->parts(); }

SVMKIT_API long long svm_plan_part_size(const svm_plan *plan, int k) {
    if (k < 0 || k >= plan->parts()) return -1;
    return plan->part_size(k);
}

// The plan is only read, and all that the solution yields goes into a new part owned by the
// caller.
SVMKIT_API svm_part *svm_context_solve_part(svm_context *ctx, const svm_plan *plan, int k) {
    if (ctx == nullptr) return nullptr;
    std::unique_ptr<svm_part> part;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &call, std::string &message) {
        if (!svmkit::given(plan, "plan", message)) return false;
        if (k < 0 || k >= plan->parts()) {
            message = "the plan has no part " + std::to_string(k);
            return false;
        }
        part.reset(new svm_part);
        part->kind = plan->train ? 0 : 1;
        part->index = k;
        // Announces the runs of this part alone, since the other parts may be solved in other
        // calls.
        call.add_parts(plan->train ? plan->train->part_runs(k)
                                   : plan->cross_validation->part_runs(k));
        // Keeps the solver's output for the part instead of printing it, so that the text can
        // travel with the result.
        svmkit::InfoRecording recording;
        if (plan->train)
            part->result = plan->train->solve(k, plan->train->parameters());
        else
            part->result = plan->cross_validation->solve(k, plan->cross_validation->parameters());
        // Has to follow the assignment above, which replaces the whole result, messages included.
        part->result.messages = recording.take();
        return true;
    });
    return ok ? part.release() : nullptr;
}

SVMKIT_API void svm_part_free(svm_part *part) { delete part; }

// Meant to be called twice: with a null buffer for the size, then with one of that size. A buffer
// that is too small is left untouched and the needed size returned. Even an empty part takes 64
// bytes, so 0 can only mean failure; the catch keeps exceptions from crossing the C interface.
SVMKIT_API size_t svm_part_export(const svm_part *part, void *buffer, size_t capacity) {
    try {
        std::vector<char> bytes = svmkit::part_bytes(*part);
        if (buffer != nullptr && capacity >= bytes.size()) memcpy(buffer, bytes.data(), bytes.size());
        return bytes.size();
    } catch (...) {
        return 0;
    }
}

SVMKIT_API svm_part *svm_context_import_part(svm_context *ctx, const void *buffer, size_t size) {
    if (ctx == nullptr) return nullptr;
    std::unique_ptr<svm_part> part;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        part.reset(new svm_part);
        // A part left half filled by a failed parse is never released to the caller; the
        // unique_ptr frees it.
        if (buffer == nullptr || !svmkit::parse_part(static_cast<const char *>(buffer), size, *part)) {
            message = "not the bytes of a part exported by this version of the library";
            return false;
        }
        return true;
    });
    return ok ? part.release() : nullptr;
}

// The parts stay the caller's and can be freed afterwards, but the model points at the instances'
// vectors, which must outlive it.
SVMKIT_API svm_model *svm_context_assemble_model(svm_context *ctx, const svm_plan *plan,
                                                 svm_part *const *parts) {
    if (ctx == nullptr) return nullptr;
    svmkit::ModelGuard guard;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::given(plan, "plan", message)) return false;
        if (plan->parts() > 0 && !svmkit::given(parts, "parts", message)) return false;
        if (!svmkit::parts_match(*plan, parts, 0, message)) return false;
        std::vector<const svmkit::PartResult *> results;
        // Collects pointers into the caller's parts, not copies, so the parts must stay alive
        // until assemble returns.
        for (int k = 0; k < plan->parts(); k++) results.push_back(&parts[k]->result);
        guard.model = plan->train->assemble(results);
        return true;
    });
    return ok ? guard.release() : nullptr;
}

SVMKIT_API int svm_context_assemble_targets(svm_context *ctx, const svm_plan *plan,
                                            svm_part *const *parts, double *target) {
    if (ctx == nullptr) return -1;
    bool ok = run_call(*ctx, &ctx->error, [&](Call &, std::string &message) {
        if (!svmkit::given(plan, "plan", message)) return false;
        if (plan->parts() > 0 &&
            (!svmkit::given(parts, "parts", message) || !svmkit::given(target, "target", message)))
            return false;
        if (!svmkit::parts_match(*plan, parts, 1, message)) return false;
        std::vector<const svmkit::PartResult *> results;
        for (int k = 0; k < plan->parts(); k++) {
            // Every fold is measured before assemble runs, so a mismatch in a later part leaves
            // target unwritten.
            if (parts[k]->result.targets.size() != static_cast<size_t>(plan->cross_validation->fold_size(k))) {
                message = "part " + std::to_string(k) + " is missing or belongs to another plan";
                return false;
            }
            results.push_back(&parts[k]->result);
        }
        plan->cross_validation->assemble(results, target);
        return true;
    });
    return ok ? 0 : -1;
}

}  // extern "C"
