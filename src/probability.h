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

class Call;
struct Instances;

double sigmoid_predict(double decision_value, double A, double B);
void multiclass_probability(int k, double **r, double *p);
// weights: null, or each instance's weight, by which its term counts.
void sigmoid_train(int l, const double *dec_values, const double *labels, const double *weights,
                   double &A, double &B);
// Fits the sigmoid of a two-class problem (+1 / -1 targets, class bounds
// Cp and Cn) on decision values from five-fold cross-validation over the
// fold permutation perm drawn beforehand by draw_permutation.
void binary_svc_probability(const Instances &data, const svm_parameter &param, double Cp,
                            double Cn, const int *perm, double &probA, double &probB);
// The scale of the Laplace noise of a regression, from cross-validated
// predictions of its instances; prints it.
double svr_noise_scale(const Instances &data, const double *predicted);

// The next number of the call's random stream below n (rand() outside a
// call), and a random permutation of 0..l-1, one draw per position.
int random_below(Call *call, int n);
void draw_permutation(Call *call, int *perm, int l);

}  // namespace svmkit

#endif
