/*
 * Turns SVM decision values into probabilities, and regression residuals into a noise scale. For a
 * pair of classes, cross-validation yields held-out decision values, to which a sigmoid with
 * parameters A and B is fitted. At prediction, svm_predict_probability takes the model's decision
 * values and hands them to probabilities_from_decision_values, which comes back here for one
 * sigmoid per pair and then for the coupling of the pairs into one distribution. Random draws come
 * from the current Call when there is one, otherwise from the C library's rand().
 */
#include "probability.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common.h"
#include "context.h"
#include "info.h"
#include "predict.h"
#include "train.h"

namespace svmkit {
namespace {

// Cross-entropy term of one instance, arranged so that exp cannot overflow.
double sigmoid_loss(double fApB, double t) {
    // Both forms equal -(t log p + (1 - t) log(1 - p)) with p = 1 / (1 + exp(fApB)). At fApB =
    // 1000 this one gives 1000 t, where exp(1000) would be infinite.
    if (fApB >= 0) return t * fApB + log(1 + exp(-fApB));
    return (t - 1) * fApB + log(1 + exp(fApB));
}

double sigmoid_objective(int l, const double *dec_values, const double *t, const double *w,
                         double A, double B) {
    double f = 0;
    for (int i = 0; i < l; i++) {
        double term = sigmoid_loss(dec_values[i] * A + B, t[i]);
        f += w != nullptr ? w[i] * term : term;
    }
    return f;
}

}  // namespace

// n must be positive, since it is the divisor of the remainder.
int random_below(Call *call, int n) { return (call != nullptr ? call->random() : rand()) % n; }

// Fisher-Yates shuffle: position i receives one of the entries still at i..l-1. The last pass can
// only swap an entry with itself but still draws a number, so dropping it would shift every later
// draw.
void draw_permutation(Call *call, int *perm, int l) {
    for (int i = 0; i < l; i++) perm[i] = i;
    for (int i = 0; i < l; i++) {
        int j = i + random_below(call, l - i);
        std::swap(perm[i], perm[j]);
    }
}

// Gives 1 / (1 + exp(fApB)) without a positive exponent. With A = -1, B = 0 and a decision value
// of 2, fApB is -2 and the result about 0.88: a negative A makes larger values more probable.
double sigmoid_predict(double decision_value, double A, double B) {
    double fApB = decision_value * A + B;
    if (fApB >= 0) return exp(-fApB) / (1.0 + exp(-fApB));
    return 1.0 / (1 + exp(fApB));
}

// Finds the p with sum 1 that minimises p'Qp, where r[i][j] is the probability of class i against
// class j; r's diagonal is not read. At the minimum every Qp[t] equals pQp, which is the stopping
// test. For k = 1, Q is zero and that test passes before any division by Q[t][t].
void multiclass_probability(int k, double **r, double *p) {
    int max_iter = std::max(100, k);
    double eps = 0.005 / k;
    double **Q = malloc_array<double *>(k);
    double *Qp = malloc_array<double>(k);

    for (int t = 0; t < k; t++) {
        p[t] = 1.0 / k;
        Q[t] = malloc_array<double>(k);
        Q[t][t] = 0;
        // Q is symmetric: row j < t was allocated and filled in an earlier pass, so its entry can
        // be copied.
        for (int j = 0; j < t; j++) {
            Q[t][t] += r[j][t] * r[j][t];
            Q[t][j] = Q[j][t];
        }
        for (int j = t + 1; j < k; j++) {
            Q[t][t] += r[j][t] * r[j][t];
            Q[t][j] = -r[j][t] * r[t][j];
        }
    }

    int iter;
    for (iter = 0; iter < max_iter; iter++) {
        // Recomputed in full each round, so that rounding in the incremental updates below does
        // not build up.
        double pQp = 0;
        for (int t = 0; t < k; t++) {
            Qp[t] = 0;
            for (int j = 0; j < k; j++) Qp[t] += Q[t][j] * p[j];
            pQp += p[t] * Qp[t];
        }
        double max_error = 0;
        for (int t = 0; t < k; t++) {
            double error = fabs(Qp[t] - pQp);
            if (error > max_error) max_error = error;
        }
        if (max_error < eps) break;

        for (int t = 0; t < k; t++) {
            double diff = (-Qp[t] + pQp) / Q[t][t];
            p[t] += diff;
            // Adding diff to p[t] makes the sum 1 + diff, so everything is rescaled by it. pQp
            // must be updated first, because its formula needs Qp[t] from before the step.
            pQp = (pQp + diff * (diff * Q[t][t] + 2 * Qp[t])) / (1 + diff) / (1 + diff);
            for (int j = 0; j < k; j++) {
                Qp[j] = (Qp[j] + diff * Q[t][j]) / (1 + diff);
                p[j] /= (1 + diff);
            }
        }
    }
    if (iter >= max_iter) info("Exceeds max_iter in multiclass_prob\n");

    for (int t = 0; t < k; t++) free(Q[t]);
    free(Q);
    free(Qp);
}

// Newton's method with a backtracking line search on the cross-entropy. A label above 0 counts as
// positive, and a null w weighs every instance 1.
void sigmoid_train(int l, const double *dec_values, const double *labels, const double *w,
                   double &A, double &B) {
    double prior1 = 0, prior0 = 0;
    for (int i = 0; i < l; i++) {
        double count = w != nullptr ? w[i] : 1;
        if (labels[i] > 0)
            prior1 += count;
        else
            prior0 += count;
    }

    const int max_iter = 100;
    const double min_step = 1e-10;
    const double sigma = 1e-12;  // ridge that keeps the Hessian invertible
    const double eps = 1e-5;
    // Targets are kept off 1 and 0 so that perfectly separated values do not drive A without
    // bound: 8 positives give 9/10, 3 negatives give 1/5.
    double hiTarget = (prior1 + 1.0) / (prior1 + 2.0);
    double loTarget = 1 / (prior0 + 2.0);
    double *t = malloc_array<double>(l);
    for (int i = 0; i < l; i++) t[i] = labels[i] > 0 ? hiTarget : loTarget;

    A = 0.0;
    // With A = 0 every instance starts at the smoothed share of positives: for 8 and 3, exp(B) =
    // 4/9 and p = 9/13.
    B = log((prior0 + 1.0) / (prior1 + 1.0));
    double fval = sigmoid_objective(l, dec_values, t, w, A, B);

    int iter;
    for (iter = 0; iter < max_iter; iter++) {
        double h11 = sigma, h22 = sigma, h21 = 0.0, g1 = 0.0, g2 = 0.0;
        for (int i = 0; i < l; i++) {
            double fApB = dec_values[i] * A + B;
            double p, q;
            // q is 1 - p, computed on its own because the subtraction would lose its digits when p
            // is close to 1.
            if (fApB >= 0) {
                p = exp(-fApB) / (1.0 + exp(-fApB));
                q = 1.0 / (1.0 + exp(-fApB));
            } else {
                p = 1.0 / (1.0 + exp(fApB));
                q = exp(fApB) / (1.0 + exp(fApB));
            }
            double d2 = p * q;
            double d1 = t[i] - p;
            if (w != nullptr) {
                d2 *= w[i];
                d1 *= w[i];
            }
            h11 += dec_values[i] * dec_values[i] * d2;
            h22 += d2;
            h21 += dec_values[i] * d2;
            g1 += dec_values[i] * d1;
            g2 += d1;
        }
        if (fabs(g1) < eps && fabs(g2) < eps) break;

        double det = h11 * h22 - h21 * h21;
        double dA = -(h22 * g1 - h21 * g2) / det;
        double dB = -(h11 * g2 - h21 * g1) / det;
        double gd = g1 * dA + g2 * dB;

        double stepsize = 1;
        while (stepsize >= min_step) {
            double newA = A + stepsize * dA;
            double newB = B + stepsize * dB;
            double newf = sigmoid_objective(l, dec_values, t, w, newA, newB);
            // Accepts a step only if it achieves a small part of the decrease that the slope gd
            // promises. A NaN objective fails the test too, and the step is halved.
            if (newf < fval + 0.0001 * stepsize * gd) {
                A = newA;
                B = newB;
                fval = newf;
                break;
            }
            stepsize = stepsize / 2.0;
        }
        // Reached only when no step was accepted, so A and B keep their last accepted values.
        if (stepsize < min_step) {
            info("Line search fails in two-class probability estimates\n");
            break;
        }
    }
    if (iter >= max_iter) info("Reaching maximal iterations in two-class probability estimates\n");
    free(t);
}

// Fits the sigmoid to values from models that did not train on the instance concerned, since
// values on training data would look too well separated. perm must be a permutation of 0..l-1, so
// that each instance is held out exactly once.
void binary_svc_probability(const Instances &data, const svm_parameter &param, double Cp,
                            double Cn, const int *perm, double &probA, double &probB) {
    const int nr_fold = 5;
    int l = data.l;
    Call *call = current_call();
    std::vector<double> dec_values(static_cast<size_t>(l > 0 ? l : 1));

    for (int f = 0; f < nr_fold; f++) {
        // For l = 12 the folds start at 0, 2, 4, 7 and 9. Below 5 instances some folds are empty.
        // The product is taken in long long because 5 * l can exceed an int.
        int begin = static_cast<int>(static_cast<long long>(f) * l / nr_fold);
        int end = static_cast<int>(static_cast<long long>(f + 1) * l / nr_fold);
        InstanceSet fold = fold_training_set(data, perm, begin, end);
        int p_count = 0, n_count = 0;
        for (double target : fold.y) {
            if (target > 0)
                p_count++;
            else
                n_count++;
        }

        if (p_count == 0 || n_count == 0) {
            // nothing to separate: no solver run
            double value = p_count > 0 ? 1 : n_count > 0 ? -1 : 0;
            for (int j = begin; j < end; j++) dec_values[perm[j]] = value;
            if (call != nullptr) call->part_skipped();
        } else {
            svm_parameter subparam = param;
            subparam.probability = 0;
            // With C at 1 the class weights alone carry the penalties Cp and Cn. The weight arrays
            // are locals of this block, so subparam must not be used beyond it.
            subparam.C = 1.0;
            int weight_label[2] = {+1, -1};
            double weight[2] = {Cp, Cn};
            subparam.nr_weight = 2;
            subparam.weight_label = weight_label;
            subparam.weight = weight;
            // The fold's instances are predicted as a batch, whose decision
            // values are those of the calls one by one.
            int n = end - begin;
            std::vector<svm_node *> queries(static_cast<size_t>(n));
            std::vector<double> answers(static_cast<size_t>(n)), values(static_cast<size_t>(n));
            for (int j = begin; j < end; j++) queries[static_cast<size_t>(j - begin)] = data.x[perm[j]];
            TrainPlan plan(fold.view(), subparam);
            svm_model *submodel = plan.train(subparam);
            svm_predict_batch(submodel, queries.data(), n, answers.data(), nullptr, values.data());
            // Storing through perm[j] lines the values up with data.y for the fit. If label[0] is
            // -1, a raw -0.7 is stored as 0.7.
            for (int j = begin; j < end; j++) {
                // positive on the side of the +1 class, whichever class came first
                dec_values[perm[j]] = values[static_cast<size_t>(j - begin)] * submodel->label[0];
            }
            svm_destroy_model(submodel);
        }
    }
    sigmoid_train(l, dec_values.data(), data.y, data.w, probA, probB);
}

// Estimates the Laplace scale as the mean absolute residual, taken again without outliers.
// Nineteen residuals of 1 and one of 100 give a mean of 5.95 and a cutoff near 42, so the 100 is
// dropped and the result is 1.
double svr_noise_scale(const Instances &data, const double *predicted) {
    int l = data.l;
    const double *w = data.w;
    std::vector<double> ymv(static_cast<size_t>(l > 0 ? l : 1));
    double mae = 0;
    double total = 0;
    for (int i = 0; i < l; i++) {
        ymv[i] = data.y[i] - predicted[i];
        mae += w != nullptr ? w[i] * fabs(ymv[i]) : fabs(ymv[i]);
        total += w != nullptr ? w[i] : 1;
    }
    mae /= w != nullptr ? total : l;
    // A Laplace distribution of scale mae has the standard deviation sqrt(2) * mae.
    double std = sqrt(2 * mae * mae);
    int count = 0;
    double outside = 0;
    mae = 0;
    for (int i = 0; i < l; i++) {
        // The comparison is strict, so when all residuals are 0 none is dropped and the divisor
        // below stays l.
        if (fabs(ymv[i]) > 5 * std) {
            count = count + 1;
            outside += w != nullptr ? w[i] : 1;
        } else {
            mae += w != nullptr ? w[i] * fabs(ymv[i]) : fabs(ymv[i]);
        }
    }
    mae /= w != nullptr ? total - outside : l - count;
    info("Prob. model for test data: target value = predicted value + z,\nz: Laplace "
         "distribution e^(-|z|/sigma)/(2sigma),sigma= %g\n",
         mae);
    return mae;
}

}  // namespace svmkit

// For a model without class probabilities this is svm_predict, and prob_estimates is left
// unwritten.
extern "C" SVMKIT_API double svm_predict_probability(const svm_model *model, const svm_node *x,
                                                     double *prob_estimates) {
    if (!svmkit::has_class_probabilities(model)) return svm_predict(model, x);
    long long nr_dec = svmkit::decision_value_count(model);
    if (nr_dec < 0) return NAN;
    // A model with a single class has no pairs. Asking for one element avoids malloc(0), whose
    // null answer would be mistaken for memory running out.
    double *dec_values = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(nr_dec > 0 ? nr_dec : 1)));
    if (dec_values == nullptr) return NAN;
    svm_predict_values(model, x, dec_values);
    double answer = svmkit::probabilities_from_decision_values(model, dec_values, prob_estimates);
    free(dec_values);
    return answer;
}

// Returns the noise scale stored in probA[0], or 0 when the model is not a regression or holds
// none.
extern "C" SVMKIT_API double svm_get_svr_probability(const svm_model *model) {
    if (svmkit::is_regression(model->param.svm_type) &&
        model->probA != nullptr)
        return model->probA[0];
    svmkit::info("Model doesn't contain information for SVR probability inference\n");
    return 0;
}
