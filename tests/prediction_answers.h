// Every number a model gives for a set of queries, for comparing models
// and runs exactly.
#ifndef SVMKIT_PREDICTION_ANSWERS_H
#define SVMKIT_PREDICTION_ANSWERS_H

#include <vector>

#include "svm.h"

namespace svmkit_test {

// For each query in order: the prediction, the decision values and, when
// the model has probability information, the probability prediction and
// the class probabilities.
inline std::vector<double> prediction_answers(const svm_model *model,
                                              const std::vector<svm_node *> &queries) {
    int k = svm_get_nr_class(model);
    std::vector<double> values(static_cast<size_t>(k * (k - 1) / 2 + 1));
    std::vector<double> probabilities(static_cast<size_t>(k));
    std::vector<double> all;
    for (const svm_node *x : queries) {
        all.push_back(svm_predict(model, x));
        svm_predict_values(model, x, values.data());
        all.insert(all.end(), values.begin(), values.end());
        if (svm_check_probability_model(model)) {
            all.push_back(svm_predict_probability(model, x, probabilities.data()));
            all.insert(all.end(), probabilities.begin(), probabilities.end());
        }
    }
    return all;
}

}  // namespace svmkit_test

#endif
