/*
 * svmkit: support vector machines with a plain C interface.
 *
 * Records are plain structures; callers fill svm_node, svm_problem and
 * svm_parameter themselves, so their field order is fixed. Everything the
 * library hands out is taken from malloc and released with free.
 *
 * Threads: prediction only reads a model, so any number of threads may
 * predict with one model at once while nobody destroys it. The classic
 * training and cross-validation draw from the C library's rand(), which the
 * library never seeds; the context calls draw from their context's stream.
 *
 * Null pointers: every destroy and free function (svm_destroy_model,
 * svm_destroy_param, svm_context_free, svm_plan_free, svm_part_free,
 * svm_free_problem) accepts null and does nothing. Elsewhere a pointer
 * argument must not be null unless its description says it may be
 * (weights, prob_estimates and dec_values of the batch prediction, a
 * message sink or progress callback); a model, problem, parameter record,
 * context, plan, node vector or output array is always required.
 */
#ifndef SVMKIT_SVM_H
#define SVMKIT_SVM_H

#define SVMKIT_VERSION_MAJOR 0
#define SVMKIT_VERSION_MINOR 3
#define SVMKIT_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch */
#define SVMKIT_VERSION \
    (SVMKIT_VERSION_MAJOR * 10000 + SVMKIT_VERSION_MINOR * 100 + SVMKIT_VERSION_PATCH)

/* SVMKIT_API marks the exported functions: exported while the library
 * itself is built (SVMKIT_BUILDING), imported by its users on Windows. */
#if defined(_WIN32)
#if defined(SVMKIT_BUILDING)
#define SVMKIT_API __declspec(dllexport)
#else
#define SVMKIT_API __declspec(dllimport)
#endif
#else
#define SVMKIT_API __attribute__((visibility("default")))
#endif
/* The earlier name of SVMKIT_API. */
#define SVM_API SVMKIT_API

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One element of a sparse vector. Elements ascend by index; a node with
 * index -1 ends the vector. For the precomputed kernel, node 0 has index 0
 * and holds the instance's serial number (from 1). */
struct svm_node {
    int index;
    double value;
};

/* A training set. The caller owns the record and its arrays. */
struct svm_problem {
    int l;
    double *y;
    struct svm_node **x;
};

enum { C_SVC, NU_SVC, ONE_CLASS, EPSILON_SVR, NU_SVR };        /* svm_type */
enum { LINEAR, POLYNOMIAL, RBF, SIGMOID, PRECOMPUTED };          /* kernel_type */

/* Names of the enumerators, indexed by value, ended by a null pointer. */
SVMKIT_API extern const char *const svm_type_table[];
SVMKIT_API extern const char *const kernel_type_table[];

struct svm_parameter {
    int svm_type;
    int kernel_type;
    int degree;         /* polynomial kernel */
    double gamma;       /* polynomial, rbf, sigmoid */
    double coef0;       /* polynomial, sigmoid */
    double cache_size;  /* kernel cache in MB */
    double eps;         /* stopping tolerance */
    double C;           /* C_SVC, EPSILON_SVR, NU_SVR */
    int nr_weight;      /* C_SVC: entries in weight_label and weight */
    int *weight_label;
    double *weight;
    double nu;          /* NU_SVC, ONE_CLASS, NU_SVR */
    double p;           /* EPSILON_SVR */
    int shrinking;      /* 1 to use the shrinking heuristic */
    int probability;    /* 1 to fit probability information */
};

/* A trained or loaded model. Only the library creates and releases it. */
struct svm_model {
    struct svm_parameter param;
    int nr_class;        /* 2 for one-class and regression models */
    int l;               /* total number of support vectors */
    struct svm_node **SV;
    double **sv_coef;    /* nr_class-1 rows of l coefficients */
    double *rho;         /* one constant per decision function */
    double *probA;       /* pairwise sigmoid slopes, or the SVR noise scale */
    double *probB;       /* pairwise sigmoid offsets */
    int *label;          /* class labels; null for one-class and regression */
    int *nSV;            /* support vectors per class; null likewise */
    int free_sv;         /* 1 when the model owns its support vectors */
};

/* Training. Validate the parameters with svm_check_parameter first. A
 * trained model points at the problem's vectors: keep them alive. */
SVMKIT_API struct svm_model *svm_train(const struct svm_problem *prob,
                                       const struct svm_parameter *param);
SVMKIT_API void svm_cross_validation(const struct svm_problem *prob,
                                     const struct svm_parameter *param,
                                     int nr_fold, double *target);

/* Model file: 0 on success, -1 on failure with errno set; null when loading
 * fails. Saving replaces the file as svm_context_save_model does, so that a
 * failed save leaves an existing file as it was. */
SVMKIT_API int svm_save_model(const char *model_file_name,
                              const struct svm_model *model);
SVMKIT_API struct svm_model *svm_load_model(const char *model_file_name);

SVMKIT_API int svm_get_svm_type(const struct svm_model *model);
SVMKIT_API int svm_get_nr_class(const struct svm_model *model);
SVMKIT_API void svm_get_labels(const struct svm_model *model, int *label);
SVMKIT_API double svm_get_svr_probability(const struct svm_model *model);

/* Prediction. dec_values needs nr_class*(nr_class-1)/2 entries for
 * classifiers and one otherwise; prob_estimates needs nr_class entries. */
SVMKIT_API void svm_predict_values(const struct svm_model *model,
                                   const struct svm_node *x, double *dec_values);
SVMKIT_API double svm_predict(const struct svm_model *model,
                              const struct svm_node *x);
SVMKIT_API double svm_predict_probability(const struct svm_model *model,
                                          const struct svm_node *x,
                                          double *prob_estimates);

/* Predicts x[0..n-1] together: out[i] receives what svm_predict(model, x[i])
 * returns, or, when prob_estimates is not null, what
 * svm_predict_probability(model, x[i], prob_estimates + i * nr_class)
 * returns; when dec_values is not null, it receives each instance's
 * svm_predict_values output, one after another. The results are those of
 * the single calls, bit for bit; the instances are shared among the
 * library's threads, and each support vector is read once for a block of
 * instances rather than once for each, which makes large models much faster
 * to apply to many instances. */
SVMKIT_API void svm_predict_batch(const struct svm_model *model,
                                  struct svm_node *const *x, int n, double *out,
                                  double *prob_estimates, double *dec_values);

SVMKIT_API void svm_destroy_model(struct svm_model *model);
SVMKIT_API void svm_destroy_param(struct svm_parameter *param);

/* Null when the parameters are acceptable, else a constant message. */
SVMKIT_API const char *svm_check_parameter(const struct svm_problem *prob,
                                           const struct svm_parameter *param);
SVMKIT_API int svm_check_probability_model(const struct svm_model *model);

/* Informational output (training progress and summaries) goes to standard
 * output unless a callback is set; the callback receives each formatted
 * text. A null callback restores standard output. */
SVMKIT_API void svm_set_info_callback(void (*callback)(const char *text));

/* Number of threads that training and prediction may use in this process.
 * 0 (the default) means all available: OMP_NUM_THREADS when set, else the
 * number of processors. Results do not depend on it. */
SVMKIT_API void svm_set_num_threads(int n);
SVMKIT_API int svm_get_num_threads(void);

/* SVMKIT_VERSION of the library actually loaded; compare it with the
 * header's SVMKIT_VERSION to detect a mismatch. */
SVMKIT_API int svm_version(void);

/* Fills every field with the library's defaults: C_SVC, RBF, degree 3,
 * gamma 0 (callers use 1 / number of features in its place), coef0 0,
 * cache_size 100, eps 1e-3, C 1, no class weights, nu 0.5, p 0.1,
 * shrinking 1, probability 0. */
SVMKIT_API void svm_default_parameter(struct svm_parameter *param);

/* ---------------------------------------------------------------------
 * Contexts
 *
 * A context holds the settings of the calls made with it: threads,
 * messages, random numbers, an iteration limit, a progress callback, and
 * the last error. One context serves one call at a time; any number of
 * contexts may be used at once in one process. No function below prints
 * a failure: it returns 0 (or a pointer) on success and -1 (or null) on
 * failure, and svm_context_error says why in one line. A context argument
 * must not be null; those calls merely fail on one, with no message to
 * read. They fail, naming the argument, where a problem, parameter record,
 * path, model, plan, parts array or output array they need is null, or a
 * problem's arrays or one of its instances or queries, and on a negative
 * number of instances.
 *
 * A new context uses every processor of the caller's affinity mask (or
 * OMP_NUM_THREADS when it is a positive integer), prints information on
 * standard output and warnings on standard error, starts its random
 * stream from seed 1, has no iteration limit and no progress callback.
 *
 * Its random numbers are those of the C library's random() after
 * srandom(seed) on glibc (the additive feedback generator with 31 words of
 * state), on every platform: a context seeded s trains, cross-validates and
 * prints what srand(s) followed by the classic calls gives on glibc.
 * Successive calls continue the stream.
 * ------------------------------------------------------------------- */
typedef struct svm_context svm_context;

enum { SVM_MESSAGE_INFO, SVM_MESSAGE_WARNING };

/* What a training or cross-validation has done so far. A sub-problem is
 * one solver run: a class pair, a fold, a fold of probability fitting. */
struct svm_progress {
    int parts_done;        /* sub-problems finished */
    int parts_running;     /* sub-problems being solved now */
    int parts_total;       /* sub-problems of the whole call */
    long long iterations;  /* solver iterations of all runs so far */
    double seconds;        /* wall-clock time since the call began */
};

SVMKIT_API svm_context *svm_context_new(void);
SVMKIT_API void svm_context_free(svm_context *ctx);           /* null is a no-op */

/* 0: OMP_NUM_THREADS if a positive integer, else the CPUs of the caller's
 * affinity mask. svm_context_get_threads tells the count in effect. */
SVMKIT_API void svm_context_set_threads(svm_context *ctx, int n);
SVMKIT_API int svm_context_get_threads(const svm_context *ctx);

/* Every message goes to sink with its level and the caller's pointer; a
 * null sink makes the context silent. Texts are what the classic calls
 * print, piece by piece (a progress mark is a text of its own). */
SVMKIT_API void svm_context_set_messages(svm_context *ctx,
                                         void (*sink)(int level, const char *text, void *user),
                                         void *user);

/* Restarts the context's random stream. */
SVMKIT_API void svm_context_set_seed(svm_context *ctx, unsigned int seed);

/* The whole state of the random stream, to continue it in another
 * context or process: set_random_state fails (-1) on a state that no
 * stream can be in. */
#define SVM_RANDOM_STATE_WORDS 33
SVMKIT_API void svm_context_get_random_state(const svm_context *ctx,
                                             unsigned int state[SVM_RANDOM_STATE_WORDS]);
SVMKIT_API int svm_context_set_random_state(svm_context *ctx,
                                            const unsigned int state[SVM_RANDOM_STATE_WORDS]);

/* Iterations of one solver run at most; 0: no limit. A run that reaches
 * the limit stops there with a warning, and the call succeeds. */
SVMKIT_API void svm_context_set_max_iter(svm_context *ctx, long long max_iter);

/* Called on the calling thread only, never concurrently with itself: at
 * the end of every sub-problem and at least every 0.1 s of wall time. A
 * non-zero return cancels the call, which then fails with "cancelled". */
SVMKIT_API void svm_context_set_progress(svm_context *ctx,
                                         int (*progress)(const struct svm_progress *p, void *user),
                                         void *user);

/* The last failure of a call on ctx; "" when it succeeded. */
SVMKIT_API const char *svm_context_error(const svm_context *ctx);

/* weights: null, or one finite factor >= 0 per instance, read as a
 * replication count (the instance's bound is its class's bound times its
 * weight). Instances of weight 0 take no part in training, yet receive
 * their prediction in cross-validation. Training and cross-validation
 * validate with svm_context_check_parameter first, which, beyond
 * svm_check_parameter's rules, refuses classification targets that are
 * NaN or beyond an int and regression targets that are not finite. */
SVMKIT_API int svm_context_check_parameter(svm_context *ctx, const struct svm_problem *prob,
                                           const struct svm_parameter *param,
                                           const double *weights);
SVMKIT_API struct svm_model *svm_context_train(svm_context *ctx, const struct svm_problem *prob,
                                               const struct svm_parameter *param,
                                               const double *weights);
/* nr_fold: at least 2 (one fold would train on nothing); folds beyond the
 * number of instances stay empty. */
SVMKIT_API int svm_context_cross_validation(svm_context *ctx, const struct svm_problem *prob,
                                            const struct svm_parameter *param, int nr_fold,
                                            const double *weights, double *target);

/* Model files. Saving writes a temporary file beside the destination and
 * renames it into place, so a failure leaves the old file as it was. */
SVMKIT_API struct svm_model *svm_context_load_model(svm_context *ctx, const char *path);
SVMKIT_API int svm_context_save_model(svm_context *ctx, const char *path,
                                      const struct svm_model *model);

/* svm_predict_batch on the context's threads. */
SVMKIT_API int svm_context_predict_batch(svm_context *ctx, const struct svm_model *model,
                                         struct svm_node *const *x, int n, double *out,
                                         double *prob_estimates, double *dec_values);

/* ---------------------------------------------------------------------
 * Training in parts
 *
 * A training or cross-validation is a set of independent parts (the class
 * pairs of a classifier, the single function of a regression or one-class
 * model, the folds of a cross-validation) that can be solved one at a
 * time, in any order, in any process, and then assembled into exactly the
 * model, messages and targets that svm_context_train and
 * svm_context_cross_validation give; those two are written on these
 * functions.
 *
 * A plan validates the parameters and makes every random draw of the call
 * up front, advancing the context's stream as the whole call would. It
 * refers to prob, param and weights, which must stay alive and unchanged
 * while it is used. Planning the same problem, parameters and weights
 * from the same random state (svm_context_set_random_state) gives the same
 * plan anywhere, so a process that holds the data can solve any part.
 * ------------------------------------------------------------------- */
typedef struct svm_plan svm_plan;
typedef struct svm_part svm_part;

SVMKIT_API svm_plan *svm_context_plan_train(svm_context *ctx, const struct svm_problem *prob,
                                            const struct svm_parameter *param,
                                            const double *weights);
SVMKIT_API svm_plan *svm_context_plan_cross_validation(svm_context *ctx,
                                                       const struct svm_problem *prob,
                                                       const struct svm_parameter *param,
                                                       int nr_fold, const double *weights);
SVMKIT_API void svm_plan_free(svm_plan *plan);                /* null is a no-op */

SVMKIT_API int svm_plan_parts(const svm_plan *plan);
/* Instances part k trains on: solve the largest first. */
SVMKIT_API long long svm_plan_part_size(const svm_plan *plan, int k);

/* Solves part k of the plan with ctx's threads, limit and progress; its
 * messages are kept in the part, not printed. */
SVMKIT_API svm_part *svm_context_solve_part(svm_context *ctx, const svm_plan *plan, int k);
SVMKIT_API void svm_part_free(svm_part *part);                /* null is a no-op */

/* A part as bytes, to move it between processes: export returns the
 * number of bytes the part needs and writes them when capacity allows;
 * import returns null (and says why in ctx) on bytes that no export of
 * this library version wrote. */
SVMKIT_API size_t svm_part_export(const svm_part *part, void *buffer, size_t capacity);
SVMKIT_API svm_part *svm_context_import_part(svm_context *ctx, const void *buffer, size_t size);

/* Assembles a training plan's parts (parts[k] solving part k, for every k)
 * into the model, and sends the parts' messages to ctx's sink in part
 * order, as a serial training prints them. The model points at prob's
 * vectors, as a trained model does. */
SVMKIT_API struct svm_model *svm_context_assemble_model(svm_context *ctx, const svm_plan *plan,
                                                        svm_part *const *parts);
/* The same for a cross-validation plan: target receives prob->l values. */
SVMKIT_API int svm_context_assemble_targets(svm_context *ctx, const svm_plan *plan,
                                            svm_part *const *parts, double *target);

/* Data files: one instance per line, "<target> <index>:<value> ...".
 *
 * svm_read_problem reads one into a problem that owns its memory (one
 * block of nodes, x[i] pointing into it), for svm_free_problem to release.
 * Indices ascend from 1, or, when precomputed is non-zero, each row is a
 * precomputed kernel row: 0:<serial number> followed by every index from
 * 1 on. An input that is not a regular file (a pipe, a device) is read up
 * to 1024 MB, with lines of at most 64 MB. On failure it returns null and
 * copies the reason, "FILE:LINE:COLUMN: what was wrong" for a bad line,
 * into error (cut to error_size - 1 bytes and always NUL-terminated when
 * error_size > 0; error may be null).
 *
 * svm_write_problem writes prob to path, so that svm_read_problem gives
 * back the same doubles bit for bit (a NaN as a NaN of the same sign):
 * targets as "%.17g" writes them, values in the fewest digits that read
 * back exactly, in the "C" locale. A problem whose rows no read would give
 * back (indices not ascending from 1, or a precomputed row without its
 * serial number or with an index skipped) is refused before the file is
 * opened. The file is written as the tool writes its outputs: beside the
 * destination, then renamed over it, so that a failure leaves an existing
 * file as it was (a device or FIFO is written in place). 0 on success; -1
 * with the reason in error on failure. */
SVMKIT_API struct svm_problem *svm_read_problem(const char *path, int precomputed, char *error,
                                                size_t error_size);
SVMKIT_API int svm_write_problem(const char *path, const struct svm_problem *prob, char *error,
                                 size_t error_size);
SVMKIT_API void svm_free_problem(struct svm_problem *prob);   /* null is a no-op */

#ifdef __cplusplus
}
#endif

#endif /* SVMKIT_SVM_H */
