/* Trains a C-SVC with an RBF kernel on a sparse-format training file,
 * reports the accuracy on a test file, and round-trips the model through
 * a model file. Usage: train_example TRAIN TEST MODEL */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svm.h"

/* prob.x points into the single nodes block, so the rows live only as long as nodes does.
   max_index is the largest feature index read, or 0 when none was above it. */
struct dataset {
    struct svm_problem prob;
    struct svm_node *nodes;
    int max_index;
};

/* Reads "<label> <index>:<value> ..." lines; returns 0 on success. */
static int read_dataset(const char *name, struct dataset *d) {
    FILE *fp = fopen(name, "r");
    if (fp == NULL) {
        fprintf(stderr, "cannot open %s\n", name);
        return -1;
    }
    size_t cap_lines = 64, cap_nodes = 1024, lines = 0, used = 0;
    double *y = malloc(cap_lines * sizeof *y);
    size_t *start = malloc(cap_lines * sizeof *start);
    struct svm_node *nodes = malloc(cap_nodes * sizeof *nodes);
    char line[65536];
    d->max_index = 0;
    while (fgets(line, sizeof line, fp) != NULL) {
        char *p = line, *end;
        double label = strtod(p, &end);
        /* A line that does not begin with a number, a blank one for instance, is skipped and adds
           no row. */
        if (end == p) continue;
        if (lines == cap_lines) {
            cap_lines *= 2;
            y = realloc(y, cap_lines * sizeof *y);
            start = realloc(start, cap_lines * sizeof *start);
        }
        y[lines] = label;
        /* The row is kept as an offset because growing nodes can move the block; the offsets
           become pointers once reading is done. */
        start[lines] = used;
        p = end;
        for (;;) {
            /* The check comes before each attempt to read a pair, so the terminator has a slot
               too: with 1024 slots and 1023 used, the array grows to 2048 even if the line ends
               here. */
            if (used + 1 >= cap_nodes) {
                cap_nodes *= 2;
                nodes = realloc(nodes, cap_nodes * sizeof *nodes);
            }
            long index = strtol(p, &end, 10);
            /* At the end of the line strtol consumes nothing and end stays at p, which closes the
               row. */
            if (end == p || *end != ':') break;
            p = end + 1;
            nodes[used].index = (int)index;
            nodes[used].value = strtod(p, &end);
            p = end;
            if (index > d->max_index) d->max_index = (int)index;
            used++;
        }
        nodes[used++].index = -1;
        lines++;
    }
    fclose(fp);
    d->nodes = nodes;
    d->prob.l = (int)lines;
    d->prob.y = y;
    /* An empty file still asks for one element, since malloc(0) may return null. */
    d->prob.x = malloc((lines ? lines : 1) * sizeof *d->prob.x);
    for (size_t i = 0; i < lines; i++) d->prob.x[i] = nodes + start[i];
    free(start);
    return 0;
}

static void free_dataset(struct dataset *d) {
    free(d->prob.y);
    free(d->prob.x);
    free(d->nodes);
}

static double accuracy(const struct svm_model *model, const struct dataset *test) {
    int correct = 0;
    for (int i = 0; i < test->prob.l; i++)
        if (svm_predict(model, test->prob.x[i]) == test->prob.y[i]) correct++;
    /* The factor 100.0 comes first so that the division is done in doubles: 3 correct out of 4
       gives 75. */
    return 100.0 * correct / test->prob.l;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TRAIN TEST MODEL\n", argv[0]);
        return 2;
    }
    struct dataset train, test;
    if (read_dataset(argv[1], &train) != 0 || read_dataset(argv[2], &test) != 0) return 1;

    struct svm_parameter param;
    memset(&param, 0, sizeof param);
    param.svm_type = C_SVC;
    param.kernel_type = RBF;
    /* Depends on the training file alone: a largest index of 4 gives gamma 0.25. */
    param.gamma = 1.0 / train.max_index;
    param.cache_size = 100;
    param.eps = 1e-3;
    param.C = 1;
    param.nu = 0.5;
    param.shrinking = 1;

    const char *error = svm_check_parameter(&train.prob, &param);
    if (error != NULL) {
        fprintf(stderr, "bad parameters: %s\n", error);
        return 1;
    }
    struct svm_model *model = svm_train(&train.prob, &param);
    printf("test accuracy: %.2f%% (%d instances)\n", accuracy(model, &test), test.prob.l);

    if (svm_save_model(argv[3], model) != 0) {
        fprintf(stderr, "cannot save the model to %s\n", argv[3]);
        return 1;
    }
    struct svm_model *loaded = svm_load_model(argv[3]);
    if (loaded == NULL) return 1;
    printf("reloaded model accuracy: %.2f%%\n", accuracy(loaded, &test));

    /* The trained model points at train's vectors, so the models go before the datasets. */
    svm_destroy_model(loaded);
    svm_destroy_model(model);
    free_dataset(&train);
    free_dataset(&test);
    return 0;
}
