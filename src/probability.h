// Probability estimates: fitting at training time and outputs at prediction.
//
// sigmoid_train fits P(+1 | f) = 1 / (1 + exp(A f + B)) to decision values by
// Newton's method on the regularised cross-entropy. multiclass_probability
// couples pairwise probabilities r[i][j] (class i beats class j) into one
// distribution. svm_binary_svc_probability and svm_svr_probability estimate
// out-of-sample behaviour by five-fold cross-validation and draw from the C
// library's rand(). All are stateless apart from rand() and print through
// info.
#ifndef SVMKIT_PROBABILITY_H
#define SVMKIT_PROBABILITY_H

#include "svm.h"

namespace svmkit {

double sigmoid_predict(double decision_value, double A, double B);
void multiclass_probability(int k, double **r, double *p);
void sigmoid_train(int l, const double *dec_values, const double *labels, double &A,
                   double &B);
void svm_binary_svc_probability(const svm_problem *prob, const svm_parameter *param,
                                double Cp, double Cn, double &probA, double &probB);
// The same with the fold permutation drawn beforehand by draw_permutation,
// so that pairs can be fitted in parallel with the draws of a serial run.
void svm_binary_svc_probability(const svm_problem *prob, const svm_parameter *param,
                                double Cp, double Cn, const int *perm, double &probA,
                                double &probB);
// A random permutation of 0..l-1, one rand() draw per position.
void draw_permutation(int *perm, int l);
double svm_svr_probability(const svm_problem *prob, const svm_parameter *param);

}  // namespace svmkit

#endif
