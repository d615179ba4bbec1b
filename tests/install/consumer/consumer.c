/* Uses the installed library: checks that header and library agree, then
 * trains on four points of a line and classifies two more. */
#include <stdio.h>
#include <string.h>

#include <svm.h>

int main(void) {
    if (svm_version() != SVMKIT_VERSION) {
        fprintf(stderr, "header %d, library %d\n", SVMKIT_VERSION, svm_version());
        return 1;
    }
    struct svm_node x[4][2] = {{{1, -2}, {-1, 0}}, {{1, -1}, {-1, 0}},
                               {{1, 1}, {-1, 0}},  {{1, 2}, {-1, 0}}};
    struct svm_node *rows[4] = {x[0], x[1], x[2], x[3]};
    double y[4] = {-1, -1, 1, 1};
    struct svm_problem prob = {4, y, rows};
    struct svm_parameter param;
    memset(&param, 0, sizeof param);
    param.svm_type = C_SVC;
    param.kernel_type = LINEAR;
    param.cache_size = 1;
    param.eps = 1e-3;
    param.C = 1;
    if (svm_check_parameter(&prob, &param) != NULL) return 1;

    struct svm_model *model = svm_train(&prob, &param);
    struct svm_node left[2] = {{1, -3}, {-1, 0}}, right[2] = {{1, 3}, {-1, 0}};
    int ok = svm_predict(model, left) == -1 && svm_predict(model, right) == 1;
    svm_destroy_model(model);
    if (!ok) fprintf(stderr, "wrong predictions\n");
    return ok ? 0 : 1;
}
