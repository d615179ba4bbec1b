#include <gtest/gtest.h>

#include "test_util.h"

using namespace svmkit_test;

TEST(Smoke, SonarRbf) {
    Dataset train = load_dataset("sonar.train");
    Dataset test = load_dataset("sonar.test");
    svm_parameter param = default_parameter(C_SVC, RBF);
    param.gamma = 1.0 / train.max_index;
    svm_model *model = svm_train(&train.prob, &param);
    int correct = 0;
    for (int i = 0; i < test.prob.l; i++)
        if (svm_predict(model, test.prob.x[i]) == test.prob.y[i]) correct++;
    printf("accuracy %d/%d\n", correct, test.prob.l);
    EXPECT_GT(correct, 30);
    svm_destroy_model(model);
}
