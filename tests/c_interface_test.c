/* Builds as C against the public header and the shared library: trains a
 * tiny separable problem, predicts it, saves and loads it, and writes and
 * reads it as a data file. */
#include <stdio.h>
#include <string.h>

#include "svm.h"

/* The problem written as a data file reads back the same; a bad line gives
 * the reader's message. */
static int data_file_round_trip(const struct svm_problem *prob) {
    char error[256];
    const char *path = "c_interface_test.data";
    if (svm_write_problem(path, prob, error, sizeof error) != 0) return 1;
    struct svm_problem *back = svm_read_problem(path, 0, error, sizeof error);
    if (back == NULL || back->l != prob->l) return 1;
    for (int i = 0; i < prob->l; i++) {
        if (back->y[i] != prob->y[i]) return 1;
        if (back->x[i][0].index != prob->x[i][0].index || back->x[i][0].value != prob->x[i][0].value ||
            back->x[i][1].index != -1)
            return 1;
    }
    svm_free_problem(back);
    svm_free_problem(NULL);

    FILE *bad = fopen(path, "w");
    if (bad == NULL) return 1;
    fputs("1 1:1\n2 x\n", bad);
    fclose(bad);
    if (svm_read_problem(path, 0, error, sizeof error) != NULL) return 1;
    if (strcmp(error, "c_interface_test.data:2:3: missing colon in \"x\"") != 0) return 1;
    remove(path);
    return 0;
}

int main(void) {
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
    param.C = 10;
    param.shrinking = 1;
    if (svm_check_parameter(&prob, &param) != NULL) return 1;
    if (strcmp(kernel_type_table[RBF], "rbf") != 0) return 1;

    struct svm_model *model = svm_train(&prob, &param);
    for (int i = 0; i < 4; i++)
        if (svm_predict(model, rows[i]) != y[i]) return 1;
    if (svm_save_model("c_interface_test.model", model) != 0) return 1;
    struct svm_model *loaded = svm_load_model("c_interface_test.model");
    if (loaded == NULL || svm_get_nr_class(loaded) != 2) return 1;
    for (int i = 0; i < 4; i++)
        if (svm_predict(loaded, rows[i]) != y[i]) return 1;
    svm_destroy_model(loaded);
    svm_destroy_model(model);
    remove("c_interface_test.model");
    if (data_file_round_trip(&prob) != 0) return 1;
    puts("c interface: ok");
    return 0;
}
