// What the model file fuzzer checks for one input, shared with the test
// that replays the corpus and the regression files: the reader must not
// crash, and a model it accepts must predict, save and load again.
#ifndef SVMKIT_FUZZ_MODEL_FILE_CHECK_H
#define SVMKIT_FUZZ_MODEL_FILE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "memory_file.h"
#include "svm.h"

namespace svmkit_fuzz {

// An empty vector, a sparse vector over indices 1 to 16, and a precomputed
// row whose first node is a serial number.
inline std::vector<std::vector<svm_node>> fixed_queries() {
    std::vector<std::vector<svm_node>> queries(3);
    queries[0].push_back({-1, 0});
    for (int i = 1; i <= 16; i++) queries[1].push_back({i, 0.37 * (i % 5 - 2)});
    queries[1].push_back({-1, 0});
    queries[2].push_back({0, 1});
    for (int i = 1; i <= 16; i++) queries[2].push_back({i, 0.1 * i});
    queries[2].push_back({-1, 0});
    return queries;
}

inline bool single_function(const svm_model *model) {
    int type = svm_get_svm_type(model);
    return type == ONE_CLASS || type == EPSILON_SVR || type == NU_SVR;
}

inline void predict_all_ways(const svm_model *model, const svm_node *x) {
    int k = svm_get_nr_class(model);
    size_t values = single_function(model) ? 1 : static_cast<size_t>(k) * (k - 1) / 2;
    std::vector<double> decision(values + 1);
    std::vector<double> probability(static_cast<size_t>(k > 0 ? k : 1));
    svm_predict(model, x);
    svm_predict_values(model, x, decision.data());
    if (svm_check_probability_model(model)) svm_predict_probability(model, x, probability.data());
}

// Predicts the fixed queries and the model's first support vectors.
inline void use(const svm_model *model) {
    int k = svm_get_nr_class(model);
    std::vector<int> labels(static_cast<size_t>(k > 0 ? k : 1));
    svm_get_labels(model, labels.data());
    if (svm_check_probability_model(model) && single_function(model))
        svm_get_svr_probability(model);
    static const std::vector<std::vector<svm_node>> queries = fixed_queries();
    for (const auto &q : queries) predict_all_ways(model, q.data());
    for (int i = 0; i < model->l && i < 32; i++) predict_all_ways(model, model->SV[i]);
}

// Empty when the input passes, else what went wrong.
inline std::string check_model_file(const uint8_t *data, size_t size) {
    MemoryFile file(data, size);
    svm_model *model = svm_load_model(file.path().c_str());
    if (model == nullptr) return "";
    use(model);

    std::string problem;
    MemoryFile saved(nullptr, 0);
    if (svm_save_model(saved.path().c_str(), model) != 0) {
        problem = "a loaded model could not be saved";
    } else if (svm_model *again = svm_load_model(saved.path().c_str())) {
        use(again);
        svm_destroy_model(again);
    } else {
        problem = "a saved model did not load again";
    }
    svm_destroy_model(model);
    return problem;
}

}  // namespace svmkit_fuzz

#endif
