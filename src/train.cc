#include "train.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "info.h"
#include "probability.h"
#include "qmatrix.h"
#include "solver.h"
#include "tasks.h"

namespace svmkit {
namespace {

template <class T>
T *new_array(int n) {
    return new T[n > 0 ? n : 1];
}

template <class T>
T *malloc_array(long n) {
    return static_cast<T *>(malloc(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
}

signed char label_sign(double target) { return target > 0 ? +1 : -1; }

// A target as a class label, truncated toward zero. Targets beyond an int
// saturate and NaN becomes INT_MIN, so that unchecked targets convert
// without undefined behaviour.
int class_label(double target) {
    if (target >= 2147483647.0) return INT_MAX;
    if (target > -2147483649.0) return static_cast<int>(target);
    return INT_MIN;
}

// Fraction of the coefficient budget in use, printed as "nu"; an empty
// problem has none.
double nu_fraction(double sum_alpha, double C, int l) {
    return l > 0 ? sum_alpha / (C * l) : 0.0;
}

void solve_c_svc(const svm_problem *prob, const svm_parameter *param, double *alpha,
                 Solver::SolutionInfo *si, double Cp, double Cn) {
    int l = prob->l;
    double *minus_ones = new_array<double>(l);
    signed char *y = new_array<signed char>(l);
    for (int i = 0; i < l; i++) {
        alpha[i] = 0;
        minus_ones[i] = -1;
        y[i] = label_sign(prob->y[i]);
    }
    Solver s;
    {
        SVC_Q Q(*prob, *param, y);
        s.Solve(l, Q, minus_ones, y, alpha, Cp, Cn, param->eps, si, param->shrinking);
    }
    double sum_alpha = 0;
    for (int i = 0; i < l; i++) sum_alpha += alpha[i];
    if (Cp == Cn) info("nu = %f\n", nu_fraction(sum_alpha, Cp, l));
    for (int i = 0; i < l; i++) alpha[i] *= y[i];
    delete[] minus_ones;
    delete[] y;
}

void solve_nu_svc(const svm_problem *prob, const svm_parameter *param, double *alpha,
                  Solver::SolutionInfo *si) {
    int l = prob->l;
    double nu = param->nu;
    signed char *y = new_array<signed char>(l);
    for (int i = 0; i < l; i++) y[i] = label_sign(prob->y[i]);

    double sum_pos = nu * l / 2;
    double sum_neg = nu * l / 2;
    for (int i = 0; i < l; i++) {
        if (y[i] == +1) {
            alpha[i] = std::min(1.0, sum_pos);
            sum_pos -= alpha[i];
        } else {
            alpha[i] = std::min(1.0, sum_neg);
            sum_neg -= alpha[i];
        }
    }
    double *zeros = new_array<double>(l);
    for (int i = 0; i < l; i++) zeros[i] = 0;

    Solver_NU s;
    {
        SVC_Q Q(*prob, *param, y);
        s.Solve(l, Q, zeros, y, alpha, 1.0, 1.0, param->eps, si, param->shrinking);
    }
    double r = si->r;
    info("C = %f\n", 1 / r);
    for (int i = 0; i < l; i++) alpha[i] = (y[i] / r) * alpha[i];
    si->rho /= r;
    si->obj /= (r * r);
    si->upper_bound_p = 1 / r;
    si->upper_bound_n = 1 / r;
    delete[] y;
    delete[] zeros;
}

void solve_one_class(const svm_problem *prob, const svm_parameter *param, double *alpha,
                     Solver::SolutionInfo *si) {
    int l = prob->l;
    double *zeros = new_array<double>(l);
    signed char *ones = new_array<signed char>(l);
    // Only an unvalidated nu, or NaN, puts nu * l outside [0, l]; n must stay
    // a count of positions of alpha.
    double nu_l = param->nu * l;
    int n = nu_l < l ? static_cast<int>(std::max(nu_l, 0.0)) : l;
    for (int i = 0; i < n; i++) alpha[i] = 1;
    if (n < l) alpha[n] = param->nu * l - n;
    for (int i = n + 1; i < l; i++) alpha[i] = 0;
    for (int i = 0; i < l; i++) {
        zeros[i] = 0;
        ones[i] = 1;
    }
    Solver s;
    {
        ONE_CLASS_Q Q(*prob, *param);
        s.Solve(l, Q, zeros, ones, alpha, 1.0, 1.0, param->eps, si, param->shrinking);
    }
    delete[] zeros;
    delete[] ones;
}

void solve_epsilon_svr(const svm_problem *prob, const svm_parameter *param, double *alpha,
                       Solver::SolutionInfo *si) {
    int l = prob->l;
    double *alpha2 = new_array<double>(2 * l);
    double *linear_term = new_array<double>(2 * l);
    signed char *y = new_array<signed char>(2 * l);
    for (int i = 0; i < l; i++) {
        alpha2[i] = 0;
        linear_term[i] = param->p - prob->y[i];
        y[i] = 1;
        alpha2[i + l] = 0;
        linear_term[i + l] = param->p + prob->y[i];
        y[i + l] = -1;
    }
    Solver s;
    {
        SVR_Q Q(*prob, *param);
        s.Solve(2 * l, Q, linear_term, y, alpha2, param->C, param->C, param->eps, si,
                param->shrinking);
    }
    double sum_alpha = 0;
    for (int i = 0; i < l; i++) {
        alpha[i] = alpha2[i] - alpha2[i + l];
        sum_alpha += fabs(alpha[i]);
    }
    info("nu = %f\n", nu_fraction(sum_alpha, param->C, l));
    delete[] alpha2;
    delete[] linear_term;
    delete[] y;
}

void solve_nu_svr(const svm_problem *prob, const svm_parameter *param, double *alpha,
                  Solver::SolutionInfo *si) {
    int l = prob->l;
    double C = param->C;
    double *alpha2 = new_array<double>(2 * l);
    double *linear_term = new_array<double>(2 * l);
    signed char *y = new_array<signed char>(2 * l);
    double sum = C * param->nu * l / 2;
    for (int i = 0; i < l; i++) {
        alpha2[i] = alpha2[i + l] = std::min(sum, C);
        sum -= alpha2[i];
        linear_term[i] = -prob->y[i];
        y[i] = 1;
        linear_term[i + l] = prob->y[i];
        y[i + l] = -1;
    }
    Solver_NU s;
    {
        SVR_Q Q(*prob, *param);
        s.Solve(2 * l, Q, linear_term, y, alpha2, C, C, param->eps, si, param->shrinking);
    }
    info("epsilon = %f\n", -si->r);
    for (int i = 0; i < l; i++) alpha[i] = alpha2[i] - alpha2[i + l];
    delete[] alpha2;
    delete[] linear_term;
    delete[] y;
}

}  // namespace

decision_function svm_train_one(const svm_problem *prob, const svm_parameter *param,
                                double Cp, double Cn) {
    double *alpha = malloc_array<double>(prob->l);
    Solver::SolutionInfo si;
    switch (param->svm_type) {
        case C_SVC: solve_c_svc(prob, param, alpha, &si, Cp, Cn); break;
        case NU_SVC: solve_nu_svc(prob, param, alpha, &si); break;
        case ONE_CLASS: solve_one_class(prob, param, alpha, &si); break;
        case EPSILON_SVR: solve_epsilon_svr(prob, param, alpha, &si); break;
        case NU_SVR: solve_nu_svr(prob, param, alpha, &si); break;
        default:
            // Unvalidated type: no formulation, so no support vector.
            for (int i = 0; i < prob->l; i++) alpha[i] = 0;
            si.obj = 0;
            si.rho = 0;
            si.upper_bound_p = si.upper_bound_n = 0;
            break;
    }

    info("obj = %f, rho = %f\n", si.obj, si.rho);

    int nSV = 0;
    int nBSV = 0;
    for (int i = 0; i < prob->l; i++) {
        if (fabs(alpha[i]) > 0) {
            ++nSV;
            double bound = prob->y[i] > 0 ? si.upper_bound_p : si.upper_bound_n;
            if (fabs(alpha[i]) >= bound) ++nBSV;
        }
    }
    info("nSV = %d, nBSV = %d\n", nSV, nBSV);

    decision_function f;
    f.alpha = alpha;
    f.rho = si.rho;
    return f;
}

void svm_group_classes(const svm_problem *prob, int *nr_class_ret, int **label_ret,
                       int **start_ret, int **count_ret, int *perm) {
    int l = prob->l;
    int max_nr_class = 16;
    int nr_class = 0;
    int *label = malloc_array<int>(max_nr_class);
    int *count = malloc_array<int>(max_nr_class);
    int *data_label = malloc_array<int>(l);

    for (int i = 0; i < l; i++) {
        int this_label = class_label(prob->y[i]);
        int j;
        for (j = 0; j < nr_class; j++) {
            if (this_label == label[j]) {
                ++count[j];
                break;
            }
        }
        data_label[i] = j;
        if (j == nr_class) {
            if (nr_class == max_nr_class) {
                max_nr_class *= 2;
                label = static_cast<int *>(realloc(label, max_nr_class * sizeof(int)));
                count = static_cast<int *>(realloc(count, max_nr_class * sizeof(int)));
            }
            label[nr_class] = this_label;
            count[nr_class] = 1;
            ++nr_class;
        }
    }

    int *start = malloc_array<int>(nr_class);
    if (nr_class > 0) start[0] = 0;
    for (int i = 1; i < nr_class; i++) start[i] = start[i - 1] + count[i - 1];
    for (int i = 0; i < l; i++) {
        perm[start[data_label[i]]] = i;
        ++start[data_label[i]];
    }
    if (nr_class > 0) start[0] = 0;
    for (int i = 1; i < nr_class; i++) start[i] = start[i - 1] + count[i - 1];

    *nr_class_ret = nr_class;
    *label_ret = label;
    *start_ret = start;
    *count_ret = count;
    free(data_label);
}


svm_problem fold_training_set(const svm_problem *prob, const int *perm, int begin, int end) {
    int l = prob->l;
    svm_problem subprob;
    subprob.l = l - (end - begin);
    subprob.x = malloc_array<svm_node *>(subprob.l);
    subprob.y = malloc_array<double>(subprob.l);
    int k = 0;
    for (int j = 0; j < begin; j++, k++) {
        subprob.x[k] = prob->x[perm[j]];
        subprob.y[k] = prob->y[perm[j]];
    }
    for (int j = end; j < l; j++, k++) {
        subprob.x[k] = prob->x[perm[j]];
        subprob.y[k] = prob->y[perm[j]];
    }
    return subprob;
}

namespace {

svm_model *new_model(const svm_parameter *param) {
    svm_model *model = static_cast<svm_model *>(malloc(sizeof(svm_model)));
    model->param = *param;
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

void train_single_function(const svm_problem *prob, const svm_parameter *param,
                           svm_model *model) {
    model->nr_class = 2;
    model->sv_coef = malloc_array<double *>(1);
    if (param->probability &&
        (param->svm_type == EPSILON_SVR || param->svm_type == NU_SVR)) {
        model->probA = malloc_array<double>(1);
        model->probA[0] = svm_svr_probability(prob, param);
    }

    decision_function f = svm_train_one(prob, param, 0, 0);
    model->rho = malloc_array<double>(1);
    model->rho[0] = f.rho;

    int nSV = 0;
    for (int i = 0; i < prob->l; i++)
        if (fabs(f.alpha[i]) > 0) ++nSV;
    model->l = nSV;
    model->SV = malloc_array<svm_node *>(nSV);
    model->sv_coef[0] = malloc_array<double>(nSV);
    int j = 0;
    for (int i = 0; i < prob->l; i++)
        if (fabs(f.alpha[i]) > 0) {
            model->SV[j] = prob->x[i];
            model->sv_coef[0][j] = f.alpha[i];
            ++j;
        }
    free(f.alpha);
}

// Cost bound of each class: C scaled by every weight entry naming its label.
double *class_bounds(const svm_parameter *param, int nr_class, const int *label) {
    double *weighted_C = malloc_array<double>(nr_class);
    for (int i = 0; i < nr_class; i++) weighted_C[i] = param->C;
    for (int i = 0; i < param->nr_weight; i++) {
        int j;
        for (j = 0; j < nr_class; j++)
            if (param->weight_label[i] == label[j]) break;
        if (j == nr_class)
            fprintf(stderr, "warning: class label %d specified in weight is not found\n",
                    param->weight_label[i]);
        else
            weighted_C[j] *= param->weight[i];
    }
    return weighted_C;
}

// Instances grouped by class, and each class's cost bound.
struct ClassGroups {
    const int *start;
    const int *count;
    svm_node *const *x;
    const double *weighted_C;
};

struct ClassPair {
    int i, j;
    int size;  // instances of both classes
};

// Trains the two-class problem of classes i (+1) and j (-1); with a fold
// permutation, first fits its probability sigmoid into probA[p], probB[p].
decision_function train_pair(const ClassGroups &g, const ClassPair &pair,
                             const svm_parameter *param, const int *perm, double *probA,
                             double *probB, size_t p) {
    int ci = g.count[pair.i], cj = g.count[pair.j];
    svm_problem sub_prob;
    sub_prob.l = ci + cj;
    sub_prob.x = malloc_array<svm_node *>(sub_prob.l);
    sub_prob.y = malloc_array<double>(sub_prob.l);
    for (int k = 0; k < ci; k++) {
        sub_prob.x[k] = g.x[g.start[pair.i] + k];
        sub_prob.y[k] = +1;
    }
    for (int k = 0; k < cj; k++) {
        sub_prob.x[ci + k] = g.x[g.start[pair.j] + k];
        sub_prob.y[ci + k] = -1;
    }
    double Cp = g.weighted_C[pair.i], Cn = g.weighted_C[pair.j];
    if (perm != nullptr)
        svm_binary_svc_probability(&sub_prob, param, Cp, Cn, perm, probA[p], probB[p]);
    decision_function f = svm_train_one(&sub_prob, param, Cp, Cn);
    free(sub_prob.x);
    free(sub_prob.y);
    return f;
}

// Instances of each pair.
std::vector<int> pair_sizes(const std::vector<ClassPair> &pairs) {
    std::vector<int> size;
    for (const ClassPair &pair : pairs) size.push_back(pair.size);
    return size;
}

void train_classifier(const svm_problem *prob, const svm_parameter *param,
                      svm_model *model) {
    int l = prob->l;
    int nr_class;
    int *label = nullptr;
    int *start = nullptr;
    int *count = nullptr;
    int *perm = malloc_array<int>(l);
    svm_group_classes(prob, &nr_class, &label, &start, &count, perm);

    svm_node **x = malloc_array<svm_node *>(l);
    for (int i = 0; i < l; i++) x[i] = prob->x[perm[i]];
    double *weighted_C = class_bounds(param, nr_class, label);

    bool *nonzero = malloc_array<bool>(l);
    for (int i = 0; i < l; i++) nonzero[i] = false;
    int nr_pairs = nr_class * (nr_class - 1) / 2;
    decision_function *f = malloc_array<decision_function>(nr_pairs);
    double *probA = nullptr;
    double *probB = nullptr;
    if (param->probability) {
        probA = malloc_array<double>(nr_pairs);
        probB = malloc_array<double>(nr_pairs);
    }

    ClassGroups groups{start, count, x, weighted_C};
    std::vector<ClassPair> pairs;
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++) pairs.push_back({i, j, count[i] + count[j]});
    // A serial run draws each pair's fold permutation right before fitting
    // the pair; drawing them all first, in pair order, gives the same draws.
    std::vector<std::vector<int>> perms(param->probability ? pairs.size() : 0);
    for (size_t p = 0; p < perms.size(); p++) {
        perms[p].resize(static_cast<size_t>(pairs[p].size));
        draw_permutation(perms[p].data(), pairs[p].size);
    }
    auto train = [&](size_t p, const svm_parameter *pair_param) {
        const int *perm = param->probability ? perms[p].data() : nullptr;
        f[p] = train_pair(groups, pairs[p], pair_param, perm, probA, probB, p);
    };
    run_tasks(pairs.size(), param, pair_sizes(pairs), train);

    for (size_t p = 0; p < pairs.size(); p++) {
        int i = pairs[p].i, j = pairs[p].j;
        for (int k = 0; k < count[i]; k++)
            if (fabs(f[p].alpha[k]) > 0) nonzero[start[i] + k] = true;
        for (int k = 0; k < count[j]; k++)
            if (fabs(f[p].alpha[count[i] + k]) > 0) nonzero[start[j] + k] = true;
    }

    model->nr_class = nr_class;
    model->label = malloc_array<int>(nr_class);
    for (int i = 0; i < nr_class; i++) model->label[i] = label[i];
    model->rho = malloc_array<double>(nr_pairs);
    for (int i = 0; i < nr_pairs; i++) model->rho[i] = f[i].rho;
    if (param->probability) {
        model->probA = malloc_array<double>(nr_pairs);
        model->probB = malloc_array<double>(nr_pairs);
        for (int i = 0; i < nr_pairs; i++) {
            model->probA[i] = probA[i];
            model->probB[i] = probB[i];
        }
    }

    int total_sv = 0;
    int *nz_count = malloc_array<int>(nr_class);
    model->nSV = malloc_array<int>(nr_class);
    for (int i = 0; i < nr_class; i++) {
        int n = 0;
        for (int j = 0; j < count[i]; j++)
            if (nonzero[start[i] + j]) ++n;
        total_sv += n;
        model->nSV[i] = n;
        nz_count[i] = n;
    }
    info("Total nSV = %d\n", total_sv);

    model->l = total_sv;
    model->SV = malloc_array<svm_node *>(total_sv);
    int next_sv = 0;
    for (int i = 0; i < l; i++)
        if (nonzero[i]) model->SV[next_sv++] = x[i];

    int *nz_start = malloc_array<int>(nr_class);
    if (nr_class > 0) nz_start[0] = 0;
    for (int i = 1; i < nr_class; i++) nz_start[i] = nz_start[i - 1] + nz_count[i - 1];

    model->sv_coef = nr_class > 1 ? malloc_array<double *>(nr_class - 1) : nullptr;
    for (int i = 0; i < nr_class - 1; i++) model->sv_coef[i] = malloc_array<double>(total_sv);

    int p = 0;
    for (int i = 0; i < nr_class; i++)
        for (int j = i + 1; j < nr_class; j++) {
            // class i's coefficients of pair (i, j) go to row j-1, class j's to row i
            int q = nz_start[i];
            for (int k = 0; k < count[i]; k++)
                if (nonzero[start[i] + k]) model->sv_coef[j - 1][q++] = f[p].alpha[k];
            q = nz_start[j];
            for (int k = 0; k < count[j]; k++)
                if (nonzero[start[j] + k]) model->sv_coef[i][q++] = f[p].alpha[count[i] + k];
            ++p;
        }

    free(label);
    free(probA);
    free(probB);
    free(count);
    free(perm);
    free(start);
    free(x);
    free(weighted_C);
    free(nonzero);
    for (int i = 0; i < nr_pairs; i++) free(f[i].alpha);
    free(f);
    free(nz_count);
    free(nz_start);
}

}  // namespace

}  // namespace svmkit

extern "C" SVM_API svm_model *svm_train(const svm_problem *prob, const svm_parameter *param) {
    svm_model *model = svmkit::new_model(param);
    if (param->svm_type == ONE_CLASS || param->svm_type == EPSILON_SVR ||
        param->svm_type == NU_SVR)
        svmkit::train_single_function(prob, param, model);
    else
        svmkit::train_classifier(prob, param, model);
    return model;
}
