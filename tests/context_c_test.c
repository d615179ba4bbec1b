/* Builds as C against the public header and the shared library: two
 * threads cross-validate at once on contexts with different seeds and
 * thread counts, and get what the same calls give one after the other;
 * a sink with its pointer, a failure told through the context, a
 * cancellation from the progress callback, and instance weights. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "svm.h"

/* Even, so that the halves compared at the end of main have equal size and, with alternating
   labels, equally many instances of each class. */
#define N 240

static struct svm_node nodes[N][3];
static struct svm_node *rows[N];
static double labels[N];
static struct svm_problem prob = {N, labels, rows};

/* A generator written out here, with a fixed start, gives the same data on each run without the C
   library's rand. Its unsigned arithmetic wraps by definition. */
static void make_problem(void) {
    unsigned int state = 7;
    for (int i = 0; i < N; i++) {
        for (int f = 0; f < 2; f++) {
            state = state * 1103515245u + 12345u;
            nodes[i][f].index = f + 1;
            /* With a 32-bit state the shift leaves 24 bits, and dividing by 2^24 gives a value in
               [0, 1). Odd instances are moved by 0.4 in the first feature and 0.8 in the second,
               so the classes overlap and the problem is not trivial. */
            nodes[i][f].value = (state >> 8) / 16777216.0 + (i % 2) * 0.4 * (f + 1);
        }
        nodes[i][2].index = -1;
        rows[i] = nodes[i];
        labels[i] = i % 2 ? 1 : -1;
    }
}

/* Probability fitting makes random draws of its own, so the seed matters beyond the choice of
   folds. */
static struct svm_parameter parameters(void) {
    struct svm_parameter param;
    svm_default_parameter(&param);
    param.gamma = 2;
    param.probability = 1;
    return param;
}

/* The text is not terminated by sink, so it is compared by its used length. */
struct text {
    char data[1 << 16];
    size_t used;
    int warnings;
};

static void sink(int level, const char *piece, void *user) {
    struct text *t = user;
    size_t n = strlen(piece);
    /* A piece that does not fit is dropped whole, but a warning is still counted below. */
    if (t->used + n < sizeof t->data) {
        memcpy(t->data + t->used, piece, n);
        t->used += n;
    }
    if (level == SVM_MESSAGE_WARNING) t->warnings++;
}

struct job {
    unsigned int seed;
    int threads;
    double target[N];
    struct text messages;
    int status;
};

/* Has the signature of a thread's start routine, and main also calls it directly, so serial and
   concurrent runs share the same code. Each run has a context and a job of its own and only reads
   the shared problem. */
static void *run(void *arg) {
    struct job *job = arg;
    struct svm_parameter param = parameters();
    svm_context *ctx = svm_context_new();
    svm_context_set_messages(ctx, sink, &job->messages);
    svm_context_set_seed(ctx, job->seed);
    svm_context_set_threads(ctx, job->threads);
    job->status = svm_context_cross_validation(ctx, &prob, &param, 4, NULL, job->target);
    svm_context_free(ctx);
    return NULL;
}

/* The nonzero return asks for cancellation; the counter lets main check that no further report
   follows. */
static int cancel_at_once(const struct svm_progress *p, void *user) {
    (void)p;
    ++*(int *)user;
    return 1;
}

static int fail(const char *what) {
    fprintf(stderr, "context c interface: %s\n", what);
    return 1;
}

int main(void) {
    make_problem();
    /* Static storage starts zeroed, which the used and warnings counts rely on, and keeps four
       text buffers of 64 KiB off the stack. */
    static struct job serial[2], concurrent[2];
    /* The second seed is larger than a signed 32-bit int can hold. */
    unsigned int seeds[2] = {3, 4000000000u};
    int threads[2] = {1, 4};
    for (int k = 0; k < 2; k++) {
        serial[k].seed = concurrent[k].seed = seeds[k];
        serial[k].threads = concurrent[k].threads = threads[k];
        run(&serial[k]);
        if (serial[k].status != 0 || serial[k].messages.used == 0) return fail("serial run");
    }
    /* If the seed were ignored, the comparisons below could not notice two contexts mixing up
       their random numbers. */
    if (memcmp(serial[0].target, serial[1].target, sizeof serial[0].target) == 0)
        return fail("two seeds gave the same folds");

    pthread_t t[2];
    for (int k = 0; k < 2; k++) pthread_create(&t[k], NULL, run, &concurrent[k]);
    /* Both threads are joined before any result is read. */
    for (int k = 0; k < 2; k++) pthread_join(t[k], NULL);
    for (int k = 0; k < 2; k++) {
        if (concurrent[k].status != 0) return fail("concurrent run failed");
        /* Compares bytes, so the targets must agree to the last bit, also for the job with 4
           threads. */
        if (memcmp(concurrent[k].target, serial[k].target, sizeof serial[k].target) != 0)
            return fail("concurrent targets differ from the serial ones");
        if (concurrent[k].messages.used != serial[k].messages.used ||
            memcmp(concurrent[k].messages.data, serial[k].messages.data, serial[k].messages.used) != 0)
            return fail("concurrent messages differ from the serial ones");
    }

    /* A failure is told through the context. */
    svm_context *ctx = svm_context_new();
    struct text quiet = {{0}, 0, 0};
    svm_context_set_messages(ctx, sink, &quiet);
    struct svm_parameter param = parameters();
    param.C = 0;
    if (svm_context_train(ctx, &prob, &param, NULL) != NULL) return fail("C 0 trained");
    if (strcmp(svm_context_error(ctx), "C <= 0") != 0) return fail(svm_context_error(ctx));

    /* Cancelled at the first report. */
    param = parameters();
    int reports = 0;
    svm_context_set_progress(ctx, cancel_at_once, &reports);
    if (svm_context_train(ctx, &prob, &param, NULL) != NULL) return fail("cancelled call trained");
    if (strcmp(svm_context_error(ctx), "cancelled") != 0 || reports != 1) {
        fprintf(stderr, "%s %d\n", svm_context_error(ctx), reports);
        return fail("not cancelled");
    }
    /* Without this the callback would cancel the trainings below as well. */
    svm_context_set_progress(ctx, NULL, NULL);

    /* Weights of 0 on the first half leave the second half alone: its
     * model's predictions. */
    double weights[N];
    for (int i = 0; i < N; i++) weights[i] = i < N / 2 ? 0 : 1;
    /* Leaves out the random draws of probability fitting, so that the two models depend on their
       instances alone. */
    param.probability = 0;
    struct svm_model *half = svm_context_train(ctx, &prob, &param, weights);
    /* Shares the arrays from element 120 on; nothing is copied. */
    struct svm_problem second = {N / 2, labels + N / 2, rows + N / 2};
    struct svm_model *reference = svm_context_train(ctx, &second, &param, NULL);
    if (half == NULL || reference == NULL) return fail(svm_context_error(ctx));
    /* Covers the first half too, which neither model was trained on. */
    for (int i = 0; i < N; i++)
        if (svm_predict(half, rows[i]) != svm_predict(reference, rows[i]))
            return fail("weight 0 is not the instance left out");
    svm_destroy_model(half);
    svm_destroy_model(reference);
    /* The successful trainings must have cleared the text of the cancelled one. */
    if (strcmp(svm_context_error(ctx), "") != 0) return fail("error not cleared");
    if (quiet.warnings != 0) return fail("unexpected warning");
    svm_context_free(ctx);
    puts("context c interface: ok");
    return 0;
}
