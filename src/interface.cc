// Name tables, model queries and release, and parameter validation.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "interface.h"
#include "svm.h"
#include "train.h"

extern "C" {

// The closing null lets a reader scan the names without knowing their number.
const char *const svm_type_table[] = {"c_svc",       "nu_svc", "one_class",
                                              "epsilon_svr", "nu_svr", nullptr};

const char *const kernel_type_table[] = {"linear",  "polynomial",  "rbf",
                                                 "sigmoid", "precomputed", nullptr};

SVMKIT_API int svm_get_svm_type(const svm_model *model) { return model->param.svm_type; }

SVMKIT_API int svm_get_nr_class(const svm_model *model) { return model->nr_class; }

// The caller's array needs room for nr_class entries; it is left untouched when the model holds no
// labels.
SVMKIT_API void svm_get_labels(const svm_model *model, int *label) {
    if (model->label != nullptr)
        for (int i = 0; i < model->nr_class; i++) label[i] = model->label[i];
}

SVMKIT_API int svm_check_probability_model(const svm_model *model) {
    int svm_type = model->param.svm_type;
    // A classifier needs both arrays, while a regression model needs only probA.
    if (svmkit::is_classification(svm_type) && model->probA != nullptr &&
        model->probB != nullptr)
        return 1;
    if (svmkit::is_regression(svm_type) && model->probA != nullptr) return 1;
    return 0;
}

SVMKIT_API void svm_destroy_model(svm_model *model) {
    if (model == nullptr) return;
    // With free_sv set, the nodes are released through the first row's pointer alone, so SV[0]
    // must be the start of one block that holds all rows. This has to come before SV itself is
    // freed.
    if (model->free_sv && model->l > 0 && model->SV != nullptr) free(model->SV[0]);
    // The coefficient rows number one less than the classes and are separate allocations, so they
    // go before the array that points to them.
    if (model->sv_coef != nullptr)
        for (int i = 0; i < model->nr_class - 1; i++) free(model->sv_coef[i]);
    free(model->SV);
    free(model->sv_coef);
    free(model->rho);
    free(model->label);
    free(model->probA);
    free(model->probB);
    free(model->nSV);
    free(model);
}

// Releases only the two weight arrays, which must come from malloc or be null. The struct stays
// the caller's and its pointers are not reset, so a second call on the same arrays would free them
// twice.
SVMKIT_API void svm_destroy_param(svm_parameter *param) {
    if (param == nullptr) return;
    free(param->weight_label);
    free(param->weight);
}

SVMKIT_API int svm_version(void) { return SVMKIT_VERSION; }

SVMKIT_API void svm_default_parameter(svm_parameter *param) {
    param->svm_type = C_SVC;
    param->kernel_type = RBF;
    param->degree = 3;
    param->gamma = 0;
    param->coef0 = 0;
    param->cache_size = 100;
    param->eps = 1e-3;
    param->C = 1;
    param->nr_weight = 0;
    // Null pointers with a zero count make svm_destroy_param harmless on a struct that was never
    // given weights.
    param->weight_label = nullptr;
    param->weight = nullptr;
    param->nu = 0.5;
    param->p = 0.1;
    param->shrinking = 1;
    param->probability = 0;
}

}  // extern "C"

namespace {

// Fails when nu * (n_i + n_j) / 2 > min(n_i, n_j) for some pair of classes,
// with n the classes' weight totals (their sizes when unweighted).
bool nu_is_feasible(const svm_problem *prob, const double *weights, double nu) {
    svmkit::ClassGroups g = svmkit::group_classes(svmkit::instances_of(prob));
    std::vector<double> total(static_cast<size_t>(g.nr_class), 0.0);
    for (int c = 0; c < g.nr_class; c++) {
        if (weights == nullptr) {
            total[c] = g.count[c];
        } else {
            // perm lists instance numbers grouped by class, from start[c] on, so the weights are
            // looked up by the instance's place in the problem.
            for (int k = 0; k < g.count[c]; k++) total[c] += weights[g.perm[g.start[c] + k]];
        }
    }
    for (int i = 0; i < g.nr_class; i++)
        for (int j = i + 1; j < g.nr_class; j++) {
            double n1 = total[i], n2 = total[j];
            // With totals 10 and 30, nu = 0.5 gives 0.5 * 40 / 2 = 10, which just passes; nu = 0.6
            // gives 12, more than the smaller class can supply.
            if (nu * (n1 + n2) / 2 > (n1 < n2 ? n1 : n2)) return false;
        }
    return true;
}

// Every instance must begin with the node 0:s, s a whole number >= 1, and
// every row must reach the largest serial number of the problem, so that the
// kernel reads stay within the rows. Serial numbers may exceed l: the
// subsets of cross-validation keep the serial numbers of the whole problem.
bool precomputed_rows_are_valid(const svm_problem *prob) {
    double max_serial = 0;
    long shortest_row = LONG_MAX;
    for (int i = 0; i < prob->l; i++) {
        const svm_node *row = prob->x[i];
        // An empty row starts with index -1 and is refused here, before its value is read.
        if (row[0].index != 0) return false;
        double serial = row[0].value;
        if (!svmkit::is_serial_number(serial)) return false;
        if (serial > max_serial) max_serial = serial;
        long length = 0;
        while (row[length].index != -1) ++length;
        if (length < shortest_row) shortest_row = length;
    }
    // The length counts the node at position 0, so the comparison is strict: a largest serial
    // number of 5 needs rows of at least 6 nodes, positions 0 to 5.
    return prob->l <= 0 || shortest_row > max_serial;
}

}  // namespace

namespace svmkit {

// Returns at the first failed check, with the checks that scan the instances last. A message built
// in detail stays valid only while the caller keeps that string alive and unchanged, so callers
// must not hold the pointer longer. prob is read only for instance weights, NU_SVC or a
// precomputed kernel.
const char *check_parameter(const svm_problem *prob, const svm_parameter *param,
                            const double *weights, std::string &detail) {
    detail.clear();
    int svm_type = param->svm_type;
    if (svm_type != C_SVC && svm_type != NU_SVC && svm_type != ONE_CLASS &&
        svm_type != EPSILON_SVR && svm_type != NU_SVR)
        return "unknown svm type";

    int kernel_type = param->kernel_type;
    if (kernel_type != LINEAR && kernel_type != POLYNOMIAL && kernel_type != RBF &&
        kernel_type != SIGMOID && kernel_type != PRECOMPUTED)
        return "unknown kernel type";

    // Checked whatever the kernel, so a negative degree is refused even where the kernel ignores
    // it.
    if (param->degree < 0) return "degree of polynomial kernel < 0";
    if (param->cache_size <= 0) return "cache_size <= 0";
    if (param->eps <= 0) return "eps <= 0";
    // The bounds on C, nu and p apply only to the types listed with them; NU_SVR is held to both C
    // and nu.
    if (svm_type == C_SVC || svm_type == EPSILON_SVR || svm_type == NU_SVR)
        if (param->C <= 0) return "C <= 0";
    if (svm_type == NU_SVC || svm_type == ONE_CLASS || svm_type == NU_SVR)
        if (param->nu <= 0 || param->nu > 1) return "nu <= 0 or nu > 1";
    if (svm_type == EPSILON_SVR)
        if (param->p < 0) return "p < 0";
    if (param->shrinking != 0 && param->shrinking != 1)
        return "shrinking != 0 and shrinking != 1";
    if (param->probability != 0 && param->probability != 1)
        return "probability != 0 and probability != 1";
    if (param->probability == 1 && svm_type == ONE_CLASS)
        return "one-class SVM probability output not supported yet";
    // Classifiers look the class weights up while training.
    if (is_classification(svm_type) && param->nr_weight > 0 &&
        (param->weight_label == nullptr || param->weight == nullptr))
        return "nr_weight > 0 but weight_label or weight is null";
    // A class bound of 0 or below, infinite or NaN leaves the solver without
    // a box: the bias becomes infinite or NaN.
    if (svm_type == C_SVC)
        for (int i = 0; i < param->nr_weight; i++)
            if (!(param->weight[i] > 0 && param->weight[i] < HUGE_VAL))
                return "class weights must be finite and above 0";
    if (weights != nullptr) {
        // The condition is a negated range so that NaN, which fails both comparisons, is refused
        // as well. A weight of 0 passes here; the checks below see to it that enough positive ones
        // remain.
        for (int i = 0; i < prob->l; i++)
            if (!(weights[i] >= 0 && weights[i] < HUGE_VAL)) {
                char text[96];
                snprintf(text, sizeof text, "weight of instance %d (%g) is not a finite number >= 0",
                         i, weights[i]);
                // The text is copied out of the local buffer because the returned pointer must
                // outlive this block.
                detail = text;
                return detail.c_str();
            }
        if (!is_classification(svm_type) && prob->l > 0) {
            // Nothing to train on: the bias would be NaN.
            bool any = false;
            for (int i = 0; i < prob->l && !any; i++) any = weights[i] > 0;
            if (!any) return "no instance has a positive weight";
        }
        if (is_classification(svm_type)) {
            // Each class needs a positive weight of its own: weights 1, 1 in one class and 0, 0 in
            // another are refused, though the problem as a whole has positive weight.
            ClassGroups g = group_classes(instances_of(prob));
            for (int c = 0; c < g.nr_class; c++) {
                bool any = false;
                for (int k = 0; k < g.count[c] && !any; k++)
                    any = weights[g.perm[g.start[c] + k]] > 0;
                if (!any) {
                    char text[96];
                    snprintf(text, sizeof text, "class %d has no instance of positive weight",
                             g.label[c]);
                    detail = text;
                    return detail.c_str();
                }
            }
        }
    }
    // Comes after the weight checks, so the class totals are summed from weights already known to
    // be finite and not negative.
    if (svm_type == NU_SVC && !nu_is_feasible(prob, weights, param->nu))
        return "specified nu is infeasible";
    if (kernel_type == PRECOMPUTED && !precomputed_rows_are_valid(prob))
        return "precomputed kernel needs 0:serial first in each instance and serial numbers "
               "within every row";
    return nullptr;
}

}  // namespace svmkit

extern "C" SVMKIT_API const char *svm_check_parameter(const svm_problem *prob,
                                                      const svm_parameter *param) {
    // Without instance weights every message is a constant, so the returned pointer never refers
    // to this local string.
    std::string unused;
    // Grouping the classes allocates memory and may throw; an exception must not cross the C
    // interface, so whatever is caught becomes a message.
    try {
        return svmkit::check_parameter(prob, param, nullptr, unused);
    } catch (...) {
        return "out of memory";
    }
}
