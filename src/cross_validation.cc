/*
 * Deals the instances into folds with a shuffled permutation, then trains on the rest of the data
 * for each fold and stores its predictions under the instances' original positions. Fold f
 * occupies perm from fold_start[f] up to fold_start[f + 1]. Both arrays are complete before the
 * first fold runs and only read afterwards, and folds write disjoint elements of target, so they
 * may run side by side. The shuffles draw from rand(), so the split depends on its state.
 */
#include <cstdlib>
#include <utility>
#include <vector>

#include "svm.h"
#include "tasks.h"
#include "train.h"

namespace {

template <class T>
T *malloc_array(long n) {
    return static_cast<T *>(malloc(sizeof(T) * static_cast<size_t>(n > 0 ? n : 1)));
}

// i * n / nr_fold without int overflow (leave-one-out on large problems).
int share(int i, int n, int nr_fold) {
    // Consecutive shares meet without gap or overlap: 10 instances in 3 folds give the bounds 0,
    // 3, 6, 10.
    return static_cast<int>(static_cast<long long>(i) * n / nr_fold);
}

// Folds hold each class's share of instances, each share shuffled by rand().
void stratified_split(const svm_problem *prob, int nr_fold, int *fold_start, int *perm) {
    int nr_class;
    int *label = nullptr;
    int *start = nullptr;
    int *count = nullptr;
    svmkit::svm_group_classes(prob, &nr_class, &label, &start, &count, perm);

    int l = prob->l;
    int *index = malloc_array<int>(l);
    // Shuffled in a copy, because perm is overwritten with the fold order below.
    for (int i = 0; i < l; i++) index[i] = perm[i];
    for (int c = 0; c < nr_class; c++)
        for (int i = 0; i < count[c]; i++) {
            // Swaps stay inside the class's range. The last draw is modulo 1 and moves nothing,
            // but dropping it would shift the random numbers that follow.
            int j = i + rand() % (count[c] - i);
            std::swap(index[start[c] + j], index[start[c] + i]);
        }

    int *fold_count = malloc_array<int>(nr_fold);
    for (int i = 0; i < nr_fold; i++) {
        fold_count[i] = 0;
        // Classes of 5 and 4 instances in 2 folds contribute 2 + 2 and 3 + 2, so the folds hold 4
        // and 5.
        for (int c = 0; c < nr_class; c++)
            fold_count[i] += share(i + 1, count[c], nr_fold) - share(i, count[c], nr_fold);
    }
    fold_start[0] = 0;
    for (int i = 1; i <= nr_fold; i++) fold_start[i] = fold_start[i - 1] + fold_count[i - 1];
    for (int c = 0; c < nr_class; c++)
        for (int i = 0; i < nr_fold; i++) {
            int begin = start[c] + share(i, count[c], nr_fold);
            int end = start[c] + share(i + 1, count[c], nr_fold);
            for (int j = begin; j < end; j++) {
                // fold_start[i] serves as fold i's write position here, so each class continues
                // where the previous one stopped.
                perm[fold_start[i]] = index[j];
                fold_start[i]++;
            }
        }
    // The write positions have moved to the fold ends (0, 4, 9 became 4, 9, 9), so the starts are
    // rebuilt.
    fold_start[0] = 0;
    for (int i = 1; i <= nr_fold; i++) fold_start[i] = fold_start[i - 1] + fold_count[i - 1];

    free(start);
    free(label);
    free(count);
    free(index);
    free(fold_count);
}

void plain_split(int l, int nr_fold, int *fold_start, int *perm) {
    for (int i = 0; i < l; i++) perm[i] = i;
    for (int i = 0; i < l; i++) {
        int j = i + rand() % (l - i);
        std::swap(perm[i], perm[j]);
    }
    // More folds than instances leave some empty: 3 instances in 5 folds give 0, 0, 1, 1, 2, 3.
    if (nr_fold > 0)
        for (int i = 0; i <= nr_fold; i++) fold_start[i] = share(i, l, nr_fold);
}

// Trains on every instance outside positions [begin, end) of perm and
// predicts those inside.
void train_and_predict_fold(const svm_problem *prob, const svm_parameter *param, const int *perm,
                            int begin, int end, double *target) {
    svm_problem subprob = svmkit::fold_training_set(prob, perm, begin, end);
    svm_model *submodel = svm_train(&subprob, param);
    bool classification = param->svm_type == C_SVC || param->svm_type == NU_SVC;
    // The estimates are discarded; what counts is the label chosen from the probabilities, which
    // can differ from the one svm_predict gives.
    if (param->probability && classification) {
        double *prob_estimates = malloc_array<double>(svm_get_nr_class(submodel));
        for (int j = begin; j < end; j++)
            target[perm[j]] = svm_predict_probability(submodel, prob->x[perm[j]], prob_estimates);
        free(prob_estimates);
    } else {
        for (int j = begin; j < end; j++) target[perm[j]] = svm_predict(submodel, prob->x[perm[j]]);
    }
    svm_destroy_model(submodel);
    free(subprob.x);
    free(subprob.y);
}

}  // namespace

extern "C" SVM_API void svm_cross_validation(const svm_problem *prob, const svm_parameter *param,
                                             int nr_fold, double *target) {
    int l = prob->l;
    int *perm = malloc_array<int>(l);
    int *fold_start = malloc_array<int>(nr_fold > 0 ? nr_fold + 1 : 1);
    bool classification = param->svm_type == C_SVC || param->svm_type == NU_SVC;

    if (classification && nr_fold < l)
        stratified_split(prob, nr_fold > 0 ? nr_fold : 0, fold_start, perm);
    else
        plain_split(l, nr_fold > 0 ? nr_fold : 0, fold_start, perm);

    // Borrows perm and fold_start by reference, so they are freed only after the last fold has
    // run.
    auto run_fold = [&](size_t fold, const svm_parameter *fold_param) {
        train_and_predict_fold(prob, fold_param, perm, fold_start[fold], fold_start[fold + 1],
                               target);
    };
    size_t folds = nr_fold > 0 ? static_cast<size_t>(nr_fold) : 0;
    if (param->probability) {
        // training with probability draws random numbers: keep the serial order
        for (size_t fold = 0; fold < folds; fold++) run_fold(fold, param);
    } else {
        std::vector<int> size;
        // The size of a task is its training set: 10 instances with a fold of 3 give 7.
        for (size_t fold = 0; fold < folds; fold++)
            size.push_back(l - (fold_start[fold + 1] - fold_start[fold]));
        svmkit::run_tasks(folds, param, size, run_fold);
    }
    free(fold_start);
    free(perm);
}
