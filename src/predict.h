// Prediction from kernel values computed beforehand.
//
// The single-instance calls (svm_predict_values, svm_predict,
// svm_predict_probability) and the batch prediction compute the kernel
// values between a query and the support vectors in their own ways; from
// there on they share these functions, so that their answers are the same
// bit for bit. kvalue[i] is the kernel value of the query and model->SV[i].
#ifndef SVMKIT_PREDICT_H
#define SVMKIT_PREDICT_H

#include "svm.h"

namespace svmkit {

// Values svm_predict_values writes for one instance of `model`: 1 for a
// single decision function, the number of class pairs for a classifier, or
// -1 when that number of doubles cannot be addressed (a model claiming over
// about 1.5e9 classes), which prediction refuses.
long long decision_value_count(const svm_model *model);

// dec_values[0 .. decision_value_count) from the kernel values, in the
// pair order (0,1), (0,2), ..., (1,2), ... for a classifier. Returns false,
// writing nothing, when the count is refused or memory runs out.
bool decision_values_from_kernel(const svm_model *model, const double *kvalue,
                                 double *dec_values);

// The answer of svm_predict from the decision values: the label with the
// most pairwise votes (the earliest on ties; a value > 0 votes for the
// pair's first class), the sign for one-class, the value for regression.
// NaN for a classifier without classes or when memory runs out.
double answer_from_decision_values(const svm_model *model, const double *dec_values);

// Whether svm_predict_probability gives estimates for this model (a
// classifier with classes and pairwise sigmoid parameters).
bool has_class_probabilities(const svm_model *model);

// The answer of svm_predict_probability from the decision values of a
// model with has_class_probabilities: writes the nr_class estimates and
// returns the most probable label (the earliest on ties); NaN, writing
// nothing, when memory runs out.
double probabilities_from_decision_values(const svm_model *model, const double *dec_values,
                                          double *prob_estimates);

}  // namespace svmkit

#endif
