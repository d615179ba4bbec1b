// Training of decision functions and complete models.
//
// svm_train_one solves one formulation on one problem and returns the signed
// coefficient of every instance (malloc'd, released by the caller with free)
// and the bias; it prints the solver's progress and summary lines.
// svm_group_classes groups instances by integer label in order of first
// appearance (stable within a class); its arrays are malloc'd and belong to
// the caller. Neither keeps state; both expect validated parameters.
#ifndef SVMKIT_TRAIN_H
#define SVMKIT_TRAIN_H

#include "svm.h"

namespace svmkit {

struct decision_function {
    double *alpha;
    double rho;
};

decision_function svm_train_one(const svm_problem *prob, const svm_parameter *param,
                                double Cp, double Cn);

void svm_group_classes(const svm_problem *prob, int *nr_class_ret, int **label_ret,
                       int **start_ret, int **count_ret, int *perm);

// The training set of one fold: the instances at perm[0 .. begin) and then
// perm[end .. l), pointing at the problem's own vectors. Its x and y arrays
// are malloc'd; release them with free.
svm_problem fold_training_set(const svm_problem *prob, const int *perm, int begin, int end);

}  // namespace svmkit

#endif
