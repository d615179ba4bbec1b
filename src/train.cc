#include "train.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common.h"
#include "context.h"
#include "info.h"
#include "probability.h"
#include "qmatrix.h"
#include "solver.h"
#include "tasks.h"
#include "threads.h"

namespace svmkit {
namespace {

signed char label_sign(double target) { return target > 0 ? +1 : -1; }

double weight_of(const Instances &data, int i) { return data.w != nullptr ? data.w[i] : 1.0; }

// The problem record the kernels read.
svm_problem problem_of(const Instances &data) {
    svm_problem prob;
    prob.l = data.l;
    prob.x = const_cast<svm_node **>(data.x);
    prob.y = const_cast<double *>(data.y);
    return prob;
}

// Sum of the weights: l when unweighted.
double total_weight(const Instances &data) {
    if (data.w == nullptr) return data.l;
    double sum = 0;
    for (int i = 0; i < data.l; i++) sum += data.w[i];
    return sum;
}

// Fraction of the coefficient budget in use, printed as "nu"; an empty
// problem has none.
double nu_fraction(double sum_alpha, double C, double total) {
    return total > 0 ? sum_alpha / (C * total) : 0.0;
}

// Upper bound of each variable: the class bound times the weight; null
// when unweighted, so that the solver takes the class bounds.
std::vector<double> instance_bounds(const Instances &data, double Cp, double Cn, int copies) {
    std::vector<double> C;
    if (data.w == nullptr) return C;
    C.resize(static_cast<size_t>(data.l) * copies);
    for (int c = 0; c < copies; c++)
        for (int i = 0; i < data.l; i++)
            C[static_cast<size_t>(c) * data.l + i] =
                (data.y[i] > 0 || copies == 2 ? Cp : Cn) * data.w[i];
    return C;
}

const double *or_null(const std::vector<double> &v) { return v.empty() ? nullptr : v.data(); }

// Mean nodes of a row over up to 64 rows spread through the data.
long long sampled_row_nodes(const Instances &data) {
    if (data.l <= 0) return 0;
    int samples = std::min(data.l, 64);
    long long nodes = 0;
    for (int s = 0; s < samples; s++)
        nodes += row_length(data.x[static_cast<long long>(s) * data.l / samples]);
    return nodes / samples;
}

}  // namespace

EntryCost entry_cost(const Instances &data, const svm_parameter &param) {
    EntryCost cost;
    cost.row_nodes = sampled_row_nodes(data);
    cost.entry_nodes = cost.row_nodes;
    int k = param.kernel_type;
    // Cheap entries stay cheap: their rows are not worth a pass (a grid
    // search trains small problems by the thousand).
    if ((k != LINEAR && k != POLYNOMIAL && k != RBF && k != SIGMOID) || cheap_entries(cost.row_nodes))
        return cost;
    long long terms = posting_entry_terms(data.l, data.x);
    // A term through the postings costs about two nodes, and each entry
    // one more (see RowStore::postings_pay).
    if (terms >= 0 && 2 * terms + 1 < cost.row_nodes) {
        cost.entry_nodes = 2 * terms + 1;
        long long compact = cost.row_nodes * static_cast<long long>(sizeof(uint16_t) + sizeof(double));
        long long postings = cost.row_nodes * static_cast<long long>(sizeof(int) + sizeof(double)) +
                             static_cast<long long>(sizeof(int) + sizeof(long long) + sizeof(double));
        cost.copy_bytes = compact + postings;
    }
    return cost;
}

namespace {

struct Solution {
    Solver::SolutionInfo si;
    std::vector<double> bound;  // each instance's upper bound, for counting bounded ones
};

void solve_c_svc(const Instances &data, const svm_parameter &param, double *alpha,
                 Solution &s, double Cp, double Cn, const ClassShare *share) {
    int l = data.l;
    std::vector<double> minus_ones(static_cast<size_t>(l), -1);
    std::vector<signed char> y(static_cast<size_t>(l));
    for (int i = 0; i < l; i++) {
        alpha[i] = 0;
        y[i] = label_sign(data.y[i]);
    }
    std::vector<double> C = instance_bounds(data, Cp, Cn, 1);
    Solver solver;
    {
        svm_problem prob = problem_of(data);
        SVC_Q Q(prob, param, y.data(), share);
        solver.Solve(l, Q, minus_ones.data(), y.data(), alpha, Cp, Cn, or_null(C), param.eps,
                     &s.si, param.shrinking);
    }
    double sum_alpha = 0;
    for (int i = 0; i < l; i++) sum_alpha += alpha[i];
    if (Cp == Cn) info("nu = %f\n", nu_fraction(sum_alpha, Cp, total_weight(data)));
    for (int i = 0; i < l; i++) alpha[i] *= y[i];
    s.bound = C;
}

void solve_nu_svc(const Instances &data, const svm_parameter &param, double *alpha,
                  Solution &s, const ClassShare *share) {
    int l = data.l;
    double nu = param.nu;
    std::vector<signed char> y(static_cast<size_t>(l));
    for (int i = 0; i < l; i++) y[i] = label_sign(data.y[i]);

    double total = total_weight(data);
    double sum_pos = nu * total / 2;
    double sum_neg = nu * total / 2;
    for (int i = 0; i < l; i++) {
        double bound = weight_of(data, i);
        if (y[i] == +1) {
            alpha[i] = std::min(bound, sum_pos);
            sum_pos -= alpha[i];
        } else {
            alpha[i] = std::min(bound, sum_neg);
            sum_neg -= alpha[i];
        }
    }
    std::vector<double> zeros(static_cast<size_t>(l), 0.0);
    std::vector<double> C = instance_bounds(data, 1.0, 1.0, 1);

    Solver_NU solver;
    {
        svm_problem prob = problem_of(data);
        SVC_Q Q(prob, param, y.data(), share);
        solver.Solve(l, Q, zeros.data(), y.data(), alpha, 1.0, 1.0, or_null(C), param.eps, &s.si,
                     param.shrinking);
    }
    double r = s.si.r;
    info("C = %f\n", 1 / r);
    for (int i = 0; i < l; i++) alpha[i] = (y[i] / r) * alpha[i];
    s.si.rho /= r;
    s.si.obj /= (r * r);
    s.si.upper_bound_p = 1 / r;
    s.si.upper_bound_n = 1 / r;
    for (double &bound : C) bound /= r;
    s.bound = C;
}

void solve_one_class(const Instances &data, const svm_parameter &param, double *alpha,
                     Solution &s) {
    int l = data.l;
    if (data.w == nullptr) {
        // Only an unvalidated nu, or NaN, puts nu * l outside [0, l]; n must
        // stay a count of positions of alpha.
        double nu_l = param.nu * l;
        int n = nu_l < l ? static_cast<int>(std::max(nu_l, 0.0)) : l;
        for (int i = 0; i < n; i++) alpha[i] = 1;
        if (n < l) alpha[n] = param.nu * l - n;
        for (int i = n + 1; i < l; i++) alpha[i] = 0;
    } else {
        // The weighted budget nu * sum(w), filled in order up to each bound.
        double left = param.nu * total_weight(data);
        for (int i = 0; i < l; i++) {
            alpha[i] = left > 0 ? std::min(data.w[i], left) : 0;
            left -= alpha[i];
        }
    }
    std::vector<double> zeros(static_cast<size_t>(l), 0.0);
    std::vector<signed char> ones(static_cast<size_t>(l), 1);
    std::vector<double> C = instance_bounds(data, 1.0, 1.0, 1);
    Solver solver;
    {
        svm_problem prob = problem_of(data);
        ONE_CLASS_Q Q(prob, param);
        solver.Solve(l, Q, zeros.data(), ones.data(), alpha, 1.0, 1.0, or_null(C), param.eps,
                     &s.si, param.shrinking);
    }
    s.bound = C;
}

void solve_epsilon_svr(const Instances &data, const svm_parameter &param, double *alpha,
                       Solution &s) {
    int l = data.l;
    size_t n = 2 * static_cast<size_t>(l);
    std::vector<double> alpha2(n, 0.0);
    std::vector<double> linear_term(n);
    std::vector<signed char> y(n);
    for (int i = 0; i < l; i++) {
        linear_term[i] = param.p - data.y[i];
        y[i] = 1;
        linear_term[i + l] = param.p + data.y[i];
        y[i + l] = -1;
    }
    std::vector<double> C = instance_bounds(data, param.C, param.C, 2);
    Solver solver;
    {
        svm_problem prob = problem_of(data);
        SVR_Q Q(prob, param);
        solver.Solve(2 * l, Q, linear_term.data(), y.data(), alpha2.data(), param.C, param.C,
                     or_null(C), param.eps, &s.si, param.shrinking);
    }
    double sum_alpha = 0;
    for (int i = 0; i < l; i++) {
        alpha[i] = alpha2[i] - alpha2[i + l];
        sum_alpha += fabs(alpha[i]);
    }
    info("nu = %f\n", nu_fraction(sum_alpha, param.C, total_weight(data)));
    C.resize(C.empty() ? 0 : static_cast<size_t>(l));
    s.bound = C;
}

void solve_nu_svr(const Instances &data, const svm_parameter &param, double *alpha,
                  Solution &s) {
    int l = data.l;
    double C = param.C;
    size_t n = 2 * static_cast<size_t>(l);
    std::vector<double> alpha2(n);
    std::vector<double> linear_term(n);
    std::vector<signed char> y(n);
    double sum = C * param.nu * total_weight(data) / 2;
    for (int i = 0; i < l; i++) {
        double bound = data.w != nullptr ? C * data.w[i] : C;
        alpha2[i] = alpha2[i + l] = std::min(sum, bound);
        sum -= alpha2[i];
        linear_term[i] = -data.y[i];
        y[i] = 1;
        linear_term[i + l] = data.y[i];
        y[i + l] = -1;
    }
    std::vector<double> bounds = instance_bounds(data, C, C, 2);
    Solver_NU solver;
    {
        svm_problem prob = problem_of(data);
        SVR_Q Q(prob, param);
        solver.Solve(2 * l, Q, linear_term.data(), y.data(), alpha2.data(), C, C,
                     or_null(bounds), param.eps, &s.si, param.shrinking);
    }
    info("epsilon = %f\n", -s.si.r);
    for (int i = 0; i < l; i++) alpha[i] = alpha2[i] - alpha2[i + l];
    bounds.resize(bounds.empty() ? 0 : static_cast<size_t>(l));
    s.bound = bounds;
}

// Marks a solver run of the current call as started, and as finished when
// the scope ends.
class RunScope {
public:
    RunScope() : call_(current_call()) {
        if (call_ != nullptr) call_->part_started();
    }
    ~RunScope() {
        if (call_ != nullptr) call_->part_finished();
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    Call *call_;
};

}  // namespace

Instances InstanceSet::view() const {
    Instances v;
    v.l = static_cast<int>(x.size());
    v.x = x.data();
    v.y = y.data();
    v.w = w.empty() ? nullptr : w.data();
    return v;
}

DecisionFunction train_one(const Instances &data, const svm_parameter &param, double Cp,
                           double Cn, const ClassShare *share) {
    RunScope run;
    DecisionFunction f;
    f.alpha.assign(static_cast<size_t>(data.l > 0 ? data.l : 0), 0.0);
    double *alpha = f.alpha.data();
    Solution s;
    switch (param.svm_type) {
        case C_SVC: solve_c_svc(data, param, alpha, s, Cp, Cn, share); break;
        case NU_SVC: solve_nu_svc(data, param, alpha, s, share); break;
        case ONE_CLASS: solve_one_class(data, param, alpha, s); break;
        case EPSILON_SVR: solve_epsilon_svr(data, param, alpha, s); break;
        case NU_SVR: solve_nu_svr(data, param, alpha, s); break;
        default:
            // Unvalidated type: no formulation, so no support vector.
            s.si.obj = 0;
            s.si.rho = 0;
            s.si.upper_bound_p = s.si.upper_bound_n = 0;
            break;
    }

    info("obj = %f, rho = %f\n", s.si.obj, s.si.rho);

    int nSV = 0;
    int nBSV = 0;
    for (int i = 0; i < data.l; i++) {
        if (fabs(alpha[i]) > 0) {
            ++nSV;
            double bound = !s.bound.empty() ? s.bound[i]
                           : data.y[i] > 0  ? s.si.upper_bound_p
                                            : s.si.upper_bound_n;
            if (fabs(alpha[i]) >= bound) ++nBSV;
        }
    }
    info("nSV = %d, nBSV = %d\n", nSV, nBSV);
    f.rho = s.si.rho;
    return f;
}

ClassGroups group_classes(const Instances &data) {
    int l = data.l;
    ClassGroups g;
    std::vector<int> data_label(static_cast<size_t>(l > 0 ? l : 0));
    for (int i = 0; i < l; i++) {
        int this_label = class_label(data.y[i]);
        int j;
        for (j = 0; j < g.nr_class; j++) {
            if (this_label == g.label[j]) {
                ++g.count[j];
                break;
            }
        }
        data_label[i] = j;
        if (j == g.nr_class) {
            g.label.push_back(this_label);
            g.count.push_back(1);
            ++g.nr_class;
        }
    }
    g.start.assign(static_cast<size_t>(g.nr_class), 0);
    for (int i = 1; i < g.nr_class; i++) g.start[i] = g.start[i - 1] + g.count[i - 1];
    g.perm.assign(static_cast<size_t>(l > 0 ? l : 0), 0);
    std::vector<int> next = g.start;
    for (int i = 0; i < l; i++) g.perm[next[data_label[i]]++] = i;
    return g;
}

InstanceSet fold_training_set(const Instances &data, const int *perm, int begin, int end) {
    InstanceSet s;
    size_t n = static_cast<size_t>(data.l - (end - begin));
    s.x.reserve(n);
    s.y.reserve(n);
    if (data.w != nullptr) s.w.reserve(n);
    auto take = [&](int j) {
        s.x.push_back(data.x[perm[j]]);
        s.y.push_back(data.y[perm[j]]);
        if (data.w != nullptr) s.w.push_back(data.w[perm[j]]);
    };
    for (int j = 0; j < begin; j++) take(j);
    for (int j = end; j < data.l; j++) take(j);
    return s;
}

// ---------------------------------------------------------------- training

namespace {

svm_model *new_model(const svm_parameter &param) {
    svm_model *model = malloc_array<svm_model>(1);
    model->param = param;
    model->free_sv = 0;
    model->nr_class = 0;
    model->l = 0;
    model->SV = nullptr;
    model->sv_coef = nullptr;
    model->rho = nullptr;
    model->probA = nullptr;
    model->probB = nullptr;
    model->label = nullptr;
    model->nSV = nullptr;
    return model;
}

struct ModelOwner {
    svm_model *model;
    ~ModelOwner() { svm_destroy_model(model); }
    svm_model *release() {
        svm_model *m = model;
        model = nullptr;
        return m;
    }
};

// Whether any weight differs from 1: weights of 1 are the unweighted problem.
bool leaves_out_or_weighs(const Instances &data) {
    if (data.w == nullptr) return false;
    for (int i = 0; i < data.l; i++)
        if (data.w[i] != 1.0) return true;
    return false;
}

}  // namespace

TrainPlan::TrainPlan(const Instances &data, const svm_parameter &param)
    : param_(param), data_(data), single_(has_single_function(param.svm_type)),
      cost_(entry_cost(data, param)) {
    if (!leaves_out_or_weighs(data)) {
        // weights of 1 are the unweighted problem, to the last bit
        data_.w = nullptr;
    } else {
        bool all_positive = true;
        for (int i = 0; i < data.l; i++)
            if (!(data.w[i] > 0)) all_positive = false;
        if (!all_positive) {
            for (int i = 0; i < data.l; i++)
                if (data.w[i] > 0) {
                    kept_.x.push_back(data.x[i]);
                    kept_.y.push_back(data.y[i]);
                    kept_.w.push_back(data.w[i]);
                }
            data_ = kept_.view();
            if (data_.l == 0) data_.w = nullptr;
        }
    }
    Call *call = current_call();
    if (single_) {
        pair_.push_back({0, 0, data_.l});
        runs_ = 1;
        if (param.probability && is_regression(param.svm_type)) {
            svm_parameter noise_param = param;
            noise_param.probability = 0;
            noise_.reset(new CrossValidationPlan(data_, noise_param, 5));
            runs_ += noise_->runs();
        }
        return;
    }

    groups_ = group_classes(data_);
    int nr_class = groups_.nr_class;
    x_.resize(static_cast<size_t>(data_.l));
    for (int i = 0; i < data_.l; i++) x_[i] = data_.x[groups_.perm[i]];
    if (data_.w != nullptr) {
        w_.resize(static_cast<size_t>(data_.l));
        for (int i = 0; i < data_.l; i++) w_[i] = data_.w[groups_.perm[i]];
    }
    // Cost bound of each class: C scaled by every weight entry naming its label.
    class_C_.assign(static_cast<size_t>(nr_class), param.C);
    for (int i = 0; i < param.nr_weight; i++) {
        int j;
        for (j = 0; j < nr_class; j++)
            if (param.weight_label[i] == groups_.label[j]) break;
        if (j == nr_class) {
            char text[128];
            snprintf(text, sizeof text,
                     "warning: class label %d specified in weight is not found\n",
                     param.weight_label[i]);
            messages_.push_back({SVM_MESSAGE_WARNING, text});
        } else {
            class_C_[j] *= param.weight[i];
        }
    }
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++)
            pair_.push_back({i, j, groups_.count[i] + groups_.count[j]});
    runs_ = static_cast<int>(pair_.size()) * (param.probability ? 6 : 1);
    // A serial run draws each pair's fold permutation right before fitting
    // the pair; drawing them all now, in pair order, gives the same draws.
    if (param.probability) {
        fold_perm_.resize(pair_.size());
        for (size_t p = 0; p < pair_.size(); p++) {
            fold_perm_[p].resize(static_cast<size_t>(pair_[p].size));
            draw_permutation(call, fold_perm_[p].data(), pair_[p].size);
        }
    }
}

TrainPlan::~TrainPlan() = default;

int TrainPlan::part_runs(int) const {
    if (single_) return runs_;
    return param_.probability ? 6 : 1;
}

PartResult TrainPlan::solve(int k, const svm_parameter &param_k) const {
    return solve(k, param_k, nullptr);
}

PartResult TrainPlan::solve(int k, const svm_parameter &param_k, const Sharing *sharing) const {
    return single_ ? solve_single(param_k) : solve_pair(k, param_k, sharing);
}

PartResult TrainPlan::solve_single(const svm_parameter &param_k) const {
    PartResult r;
    if (noise_ != nullptr) {
        std::vector<double> predicted(static_cast<size_t>(data_.l > 0 ? data_.l : 1));
        svm_parameter noise_run = param_k;
        noise_run.probability = 0;
        noise_->run(noise_run, predicted.data());
        r.probA = svr_noise_scale(data_, predicted.data());
    }
    DecisionFunction f = train_one(data_, param_k, 0, 0);
    r.alpha = std::move(f.alpha);
    r.rho = f.rho;
    return r;
}

PartResult TrainPlan::solve_pair(int k, const svm_parameter &param_k, const Sharing *sharing) const {
    const Pair &pair = pair_[static_cast<size_t>(k)];
    int ci = groups_.count[pair.i], cj = groups_.count[pair.j];
    InstanceSet sub;
    sub.x.reserve(static_cast<size_t>(ci + cj));
    sub.y.reserve(static_cast<size_t>(ci + cj));
    auto take = [&](int c, double target) {
        for (int m = 0; m < groups_.count[c]; m++) {
            int at = groups_.start[c] + m;
            sub.x.push_back(x_[at]);
            sub.y.push_back(target);
            if (!w_.empty()) sub.w.push_back(w_[at]);
        }
    };
    take(pair.i, +1);
    take(pair.j, -1);
    Instances view = sub.view();
    double Cp = class_C_[pair.i], Cn = class_C_[pair.j];
    PartResult r;
    if (param_.probability)
        binary_svc_probability(view, param_k, Cp, Cn, fold_perm_[static_cast<size_t>(k)].data(),
                               r.probA, r.probB);
    ClassBlocks *blocks = sharing != nullptr ? sharing->blocks.get() : nullptr;
    ClassShare share{blocks, pair.i, pair.j, blocks != nullptr && sharing->cross};
    // The pair's instances are ranges of the grouped ones.
    std::vector<int> shared_row;
    SharedRowsView rows{sharing != nullptr ? sharing->rows.get() : nullptr, nullptr};
    if (rows.rows != nullptr) {
        shared_row.reserve(static_cast<size_t>(ci + cj));
        for (int c : {pair.i, pair.j})
            for (int m = 0; m < groups_.count[c]; m++) shared_row.push_back(groups_.start[c] + m);
        rows.row = shared_row.data();
        share.rows = &rows;
    }
    bool shares = blocks != nullptr || rows.rows != nullptr;
    DecisionFunction f = train_one(view, param_k, Cp, Cn, shares ? &share : nullptr);
    r.alpha = std::move(f.alpha);
    r.rho = f.rho;
    return r;
}

svm_model *TrainPlan::assemble(const std::vector<const PartResult *> &results) const {
    for (const PartResult *r : results) info_replay(r->messages);
    ModelOwner owner{new_model(param_)};
    svm_model *model = owner.model;

    if (single_) {
        const PartResult &r = *results[0];
        model->nr_class = 2;
        model->sv_coef = malloc_array<double *>(1);
        model->sv_coef[0] = nullptr;
        if (noise_ != nullptr) {
            model->probA = malloc_array<double>(1);
            model->probA[0] = r.probA;
        }
        model->rho = malloc_array<double>(1);
        model->rho[0] = r.rho;
        int nSV = 0;
        for (int i = 0; i < data_.l; i++)
            if (fabs(r.alpha[i]) > 0) ++nSV;
        model->l = nSV;
        model->SV = malloc_array<svm_node *>(nSV);
        model->sv_coef[0] = malloc_array<double>(nSV);
        int j = 0;
        for (int i = 0; i < data_.l; i++)
            if (fabs(r.alpha[i]) > 0) {
                model->SV[j] = data_.x[i];
                model->sv_coef[0][j] = r.alpha[i];
                ++j;
            }
        return owner.release();
    }

    int l = data_.l;
    int nr_class = groups_.nr_class;
    const std::vector<int> &start = groups_.start, &count = groups_.count;
    size_t nr_pairs = pair_.size();
    std::vector<char> nonzero(static_cast<size_t>(l > 0 ? l : 0), 0);
    for (size_t p = 0; p < nr_pairs; p++) {
        int i = pair_[p].i, j = pair_[p].j;
        const std::vector<double> &alpha = results[p]->alpha;
        for (int k = 0; k < count[i]; k++)
            if (fabs(alpha[k]) > 0) nonzero[start[i] + k] = 1;
        for (int k = 0; k < count[j]; k++)
            if (fabs(alpha[count[i] + k]) > 0) nonzero[start[j] + k] = 1;
    }

    model->nr_class = nr_class;
    model->label = malloc_array<int>(nr_class);
    for (int i = 0; i < nr_class; i++) model->label[i] = groups_.label[i];
    model->rho = malloc_array<double>(static_cast<long long>(nr_pairs));
    for (size_t p = 0; p < nr_pairs; p++) model->rho[p] = results[p]->rho;
    if (param_.probability) {
        model->probA = malloc_array<double>(static_cast<long long>(nr_pairs));
        model->probB = malloc_array<double>(static_cast<long long>(nr_pairs));
        for (size_t p = 0; p < nr_pairs; p++) {
            model->probA[p] = results[p]->probA;
            model->probB[p] = results[p]->probB;
        }
    }

    int total_sv = 0;
    std::vector<int> nz_start(static_cast<size_t>(nr_class), 0);
    model->nSV = malloc_array<int>(nr_class);
    for (int i = 0; i < nr_class; i++) {
        int n = 0;
        for (int j = 0; j < count[i]; j++)
            if (nonzero[start[i] + j]) ++n;
        nz_start[i] = total_sv;
        total_sv += n;
        model->nSV[i] = n;
    }
    info("Total nSV = %d\n", total_sv);

    model->l = total_sv;
    model->SV = malloc_array<svm_node *>(total_sv);
    int next_sv = 0;
    for (int i = 0; i < l; i++)
        if (nonzero[i]) model->SV[next_sv++] = x_[i];

    if (nr_class > 1) {
        model->sv_coef = malloc_array<double *>(nr_class - 1);
        for (int i = 0; i < nr_class - 1; i++) model->sv_coef[i] = nullptr;
        for (int i = 0; i < nr_class - 1; i++) model->sv_coef[i] = malloc_array<double>(total_sv);
    }
    size_t p = 0;
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++, p++) {
            // class i's coefficients of pair (i, j) go to row j-1, class j's to row i
            const std::vector<double> &alpha = results[p]->alpha;
            int q = nz_start[i];
            for (int k = 0; k < count[i]; k++)
                if (nonzero[start[i] + k]) model->sv_coef[j - 1][q++] = alpha[k];
            q = nz_start[j];
            for (int k = 0; k < count[j]; k++)
                if (nonzero[start[j] + k]) model->sv_coef[i][q++] = alpha[count[i] + k];
        }
    return owner.release();
}

namespace {

// Solves every part of a plan in this process, on the library's threads,
// with each part's output held back and printed in part order; solve(k,
// param_k) solves part k.
template <class Plan, class Solve>
std::vector<PartResult> solve_all(const Plan &plan, const svm_parameter &run_param, Solve solve,
                                  size_t at_once = 0) {
    size_t n = static_cast<size_t>(plan.parts());
    std::vector<PartResult> results(n);
    std::vector<int> sizes;
    for (size_t k = 0; k < n; k++) sizes.push_back(plan.part_size(static_cast<int>(k)));
    run_tasks(
        n, &run_param, sizes,
        [&](size_t k, const svm_parameter *param_k) { results[k] = solve(static_cast<int>(k), *param_k); },
        plan.cost().entry_nodes, at_once, plan.cost().copy_bytes);
    return results;
}

template <class Plan>
std::vector<PartResult> solve_all(const Plan &plan, const svm_parameter &run_param) {
    return solve_all(plan, run_param,
                     [&](int k, const svm_parameter &param_k) { return plan.solve(k, param_k); });
}

std::vector<const PartResult *> pointers(const std::vector<PartResult> &results) {
    std::vector<const PartResult *> view;
    for (const PartResult &r : results) view.push_back(&r);
    return view;
}

// The least mean work of a pair's column fill, in visited nodes, for which
// the pairs share kernel entries: about 30 microseconds.
const double SHARED_FILL_WORK = 1 << 15;
// A fill of this much work, about half a millisecond, is costly (the
// pairs of Fashion-MNIST's classes: 2000 rows of about 400 nodes).
const double COSTLY_FILL_WORK = 1 << 19;

}  // namespace

TrainPlan::Sharing TrainPlan::sharing(const svm_parameter &run_param, svm_parameter &pairs_param) const {
    // Three classes or more put each class in two pairs or more, which then
    // share the kernel entries within it, where that pays:
    // - the blocks take at most half of the cache budget, and the pairs'
    //   caches, which have the rest, still hold the full matrices of as
    //   many pairs at once as before. A thread beyond the pairs running at
    //   once only helps them fill columns, which gets less done than a
    //   pair of its own: 26 classes of 16 features at 15 threads took
    //   0.25 s with 10 pairs at once sharing, 0.19 s with 15 not sharing.
    //   Only where a fill is costly (half a millisecond) may the pairs at
    //   once drop to half the threads: Fashion-MNIST's ten classes at 4
    //   threads took 1.8 to 2.2 s with 3 pairs sharing, 2.3 to 2.7 s with
    //   4 not sharing;
    // - failing that, where a fill is costly, each pair keeps the entries
    //   between its two classes in a store of its own, out of its cache,
    //   if the pairs' caches still hold those stores and an eighth of
    //   their full matrices as many pairs at once as before: then no pair
    //   computes an entry twice, and a column that its small cache drops
    //   is put together again from the stores. Fashion-MNIST's ten
    //   classes at 15 threads, 6 pairs at once, took 0.80 to 0.89 s so,
    //   against 1.08 to 1.20 s not sharing (5 rounds). Where entries are
    //   cheap, putting columns together costs more than it saves: 26
    //   classes of 16 features at 15 threads took 0.21 to 0.23 s so,
    //   0.16 to 0.17 s not sharing;
    // - a pair's column fill is long enough work for the fixed costs of
    //   sharing (the masks of each position's class and a second pass for
    //   the other class, a few hundred nanoseconds a fill) to vanish;
    // - the kernel is not precomputed, whose entries cost a lookup.
    Sharing none;
    if (single_ || groups_.nr_class < 3 || param_.kernel_type == PRECOMPUTED) return none;
    double bytes = ClassBlocks::bytes(groups_.count);
    double budget = static_cast<double>(cache_budget_bytes(run_param.cache_size));
    if (bytes > budget / 2) return none;
    int largest = 0;
    double sizes = 0, pair_need = 0;
    for (const Pair &p : pair_) {
        largest = std::max(largest, p.size);
        sizes += p.size;
        double between = 2.0 * groups_.count[p.i] * groups_.count[p.j];
        pair_need = std::max(pair_need, (between + static_cast<double>(p.size) * p.size / 8) * sizeof(float));
    }
    double fill_work = sizes / static_cast<double>(pair_.size()) *
                       static_cast<double>(cost_.entry_nodes + ENTRY_OVERHEAD);
    if (fill_work < SHARED_FILL_WORK) return none;
    double rest = run_param.cache_size - bytes / 1048576.0;
    size_t at_once = tasks_by_budget(pair_.size(), run_param.cache_size, largest);
    size_t shared_at_once = tasks_by_budget(pair_.size(), rest, largest);
    size_t threads = std::min(static_cast<size_t>(thread_count()), pair_.size());
    Sharing s;
    if (shared_at_once != at_once && !(fill_work >= COSTLY_FILL_WORK && 2 * shared_at_once >= threads)) {
        if (fill_work < COSTLY_FILL_WORK || (budget - bytes) / static_cast<double>(at_once) < pair_need)
            return none;
        s.cross = true;
        s.at_once = at_once;
    }
    try {
        s.blocks.reset(new ClassBlocks(groups_.count));
    } catch (const std::bad_alloc &) {
        return none;
    }
    pairs_param.cache_size = rest;
    return s;
}

TrainPlan::Sharing::Sharing() = default;
TrainPlan::Sharing::Sharing(Sharing &&) noexcept = default;
TrainPlan::Sharing::~Sharing() = default;

std::unique_ptr<SharedRows> TrainPlan::shared_rows(const svm_parameter &run_param) const {
    // Three classes or more put each instance in two pairs or more.
    int kernel = param_.kernel_type;
    if (single_ || groups_.nr_class < 3 ||
        !(kernel == LINEAR || kernel == POLYNOMIAL || kernel == RBF || kernel == SIGMOID))
        return nullptr;
    try {
        // The room a kernel over all the instances would give its copies.
        // Codes serve only copies over 64 KB as doubles (8192 cells, of
        // which a quarter at least hold nodes): instances of fewer nodes in
        // all are not coded, so that a small problem makes no extra pass.
        const long long few_nodes = 2048;
        bool codes = static_cast<long long>(x_.size()) * cost_.row_nodes >= few_nodes;
        long room = codes ? cache_budget_bytes(run_param.cache_size) / 4 * 3 : 0;
        return std::unique_ptr<SharedRows>(
            new SharedRows(static_cast<int>(x_.size()), x_.data(), kernel == RBF, room));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

svm_model *TrainPlan::train(const svm_parameter &run_param) const {
    svm_parameter pairs_param = run_param;
    Sharing s = sharing(run_param, pairs_param);
    s.rows = shared_rows(run_param);
    std::vector<PartResult> results = solve_all(
        *this, pairs_param,
        [&](int k, const svm_parameter &param_k) { return solve(k, param_k, &s); }, s.at_once);
    return assemble(pointers(results));
}

// -------------------------------------------------------- cross-validation

namespace {

// i * n / nr_fold without int overflow (leave-one-out on large problems).
int share(long long i, long long n, long long nr_fold) {
    return static_cast<int>(i * n / nr_fold);
}

// Folds hold each class's share of instances, each share shuffled.
void stratified_split(Call *call, const Instances &data, int nr_fold, std::vector<int> &fold_start,
                      std::vector<int> &perm) {
    ClassGroups g = group_classes(data);
    std::vector<int> index = g.perm;
    for (int c = 0; c < g.nr_class; c++)
        for (int i = 0; i < g.count[c]; i++) {
            int j = i + random_below(call, g.count[c] - i);
            std::swap(index[g.start[c] + j], index[g.start[c] + i]);
        }
    std::vector<int> fold_count(static_cast<size_t>(nr_fold), 0);
    for (int i = 0; i < nr_fold; i++)
        for (int c = 0; c < g.nr_class; c++)
            fold_count[i] += share(i + 1, g.count[c], nr_fold) - share(i, g.count[c], nr_fold);
    fold_start.assign(static_cast<size_t>(nr_fold) + 1, 0);
    for (int i = 1; i <= nr_fold; i++) fold_start[i] = fold_start[i - 1] + fold_count[i - 1];
    std::vector<int> next(fold_start.begin(), fold_start.end() - 1);
    for (int c = 0; c < g.nr_class; c++)
        for (int i = 0; i < nr_fold; i++) {
            int begin = g.start[c] + share(i, g.count[c], nr_fold);
            int end = g.start[c] + share(i + 1, g.count[c], nr_fold);
            for (int j = begin; j < end; j++) perm[next[i]++] = index[j];
        }
}

void plain_split(Call *call, int l, int nr_fold, std::vector<int> &fold_start,
                 std::vector<int> &perm) {
    draw_permutation(call, perm.data(), l);
    if (nr_fold >= l) {
        // Every fold holds at most one position: the l non-empty ones hold
        // one each, in order.
        fold_start.resize(static_cast<size_t>(l) + 1);
        for (int i = 0; i <= l; i++) fold_start[i] = i;
        return;
    }
    fold_start.assign(static_cast<size_t>(nr_fold) + 1, 0);
    if (nr_fold > 0)
        for (int i = 0; i <= nr_fold; i++) fold_start[i] = share(i, l, nr_fold);
}

}  // namespace

CrossValidationPlan::CrossValidationPlan(const Instances &data, const svm_parameter &param,
                                         int nr_fold)
    : data_(data), param_(param), cost_(entry_cost(data, param)) {
    Call *call = current_call();
    int l = data.l;
    perm_.assign(static_cast<size_t>(l > 0 ? l : 0), 0);
    int folds = nr_fold > 0 ? nr_fold : 0;
    std::vector<int> fold_start;
    if (is_classification(param.svm_type) && nr_fold < l)
        stratified_split(call, data, folds, fold_start, perm_);
    else
        plain_split(call, l, folds, fold_start, perm_);
    // A fold that predicts nothing is not trained: its model would go unused.
    // Each fold's training draws its random numbers after the folds before
    // it, as a serial run does.
    for (size_t f = 0; f + 1 < fold_start.size(); f++) {
        int begin = fold_start[f], end = fold_start[f + 1];
        if (begin == end) continue;
        fold_begin_.push_back(begin);
        fold_end_.push_back(end);
        fold_set_.push_back(fold_training_set(data, perm_.data(), begin, end));
        fold_plan_.emplace_back(new TrainPlan(fold_set_.back().view(), param));
        runs_ += fold_plan_.back()->runs();
    }
}

CrossValidationPlan::~CrossValidationPlan() = default;

PartResult CrossValidationPlan::solve(int k, const svm_parameter &param_k) const {
    const TrainPlan &plan = *fold_plan_[static_cast<size_t>(k)];
    info_replay(plan.messages());
    ModelOwner owner{plan.train(param_k)};
    svm_model *model = owner.model;
    int begin = fold_begin_[k], end = fold_end_[k];
    PartResult r;
    int n = end - begin;
    r.targets.resize(static_cast<size_t>(n));
    // As a batch, whose answers are those of the calls one by one, from
    // kernel values taken block-wise against a copy of the support vectors.
    std::vector<svm_node *> queries(static_cast<size_t>(n));
    for (int j = begin; j < end; j++) queries[static_cast<size_t>(j - begin)] = data_.x[perm_[j]];
    if (param_.probability && is_classification(param_.svm_type)) {
        std::vector<double> prob_estimates(static_cast<size_t>(n) *
                                           static_cast<size_t>(model->nr_class > 0 ? model->nr_class : 1));
        svm_predict_batch(model, queries.data(), n, r.targets.data(), prob_estimates.data(), nullptr);
    } else {
        svm_predict_batch(model, queries.data(), n, r.targets.data(), nullptr, nullptr);
    }
    return r;
}

void CrossValidationPlan::assemble(const std::vector<const PartResult *> &results,
                                   double *target) const {
    for (size_t f = 0; f < results.size(); f++) {
        info_replay(results[f]->messages);
        int begin = fold_begin_[f];
        for (size_t m = 0; m < results[f]->targets.size(); m++)
            target[perm_[begin + static_cast<int>(m)]] = results[f]->targets[m];
    }
}

void CrossValidationPlan::run(const svm_parameter &run_param, double *target) const {
    std::vector<PartResult> results = solve_all(*this, run_param);
    assemble(pointers(results), target);
}

}  // namespace svmkit
