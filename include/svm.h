/*
 * svmkit: support vector machines with a plain C interface.
 *
 * Records are plain structures; callers fill svm_node, svm_problem and
 * svm_parameter themselves, so their field order is fixed. Everything the
 * library hands out is taken from malloc and released with free.
 *
 * Threads: prediction only reads a model, so any number of threads may
 * predict with one model at once while nobody destroys it. Training and
 * cross-validation draw from the C library's rand(), which the library
 * never seeds.
 */
#ifndef SVMKIT_SVM_H
#define SVMKIT_SVM_H

#define SVMKIT_VERSION_MAJOR 0
#define SVMKIT_VERSION_MINOR 2
#define SVMKIT_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch */
#define SVMKIT_VERSION \
    (SVMKIT_VERSION_MAJOR * 10000 + SVMKIT_VERSION_MINOR * 100 + SVMKIT_VERSION_PATCH)

#if defined(_WIN32)
#define SVM_API __declspec(dllexport)
#else
#define SVM_API __attribute__((visibility("default")))
#endif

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
SVM_API extern const char *const svm_type_table[];
SVM_API extern const char *const kernel_type_table[];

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
SVM_API struct svm_model *svm_train(const struct svm_problem *prob,
                                    const struct svm_parameter *param);
SVM_API void svm_cross_validation(const struct svm_problem *prob,
                                  const struct svm_parameter *param,
                                  int nr_fold, double *target);

/* Model file: 0 on success, -1 on failure; null when loading fails. */
SVM_API int svm_save_model(const char *model_file_name,
                           const struct svm_model *model);
SVM_API struct svm_model *svm_load_model(const char *model_file_name);

SVM_API int svm_get_svm_type(const struct svm_model *model);
SVM_API int svm_get_nr_class(const struct svm_model *model);
SVM_API void svm_get_labels(const struct svm_model *model, int *label);
SVM_API double svm_get_svr_probability(const struct svm_model *model);

/* Prediction. dec_values needs nr_class*(nr_class-1)/2 entries for
 * classifiers and one otherwise; prob_estimates needs nr_class entries. */
SVM_API void svm_predict_values(const struct svm_model *model,
                                const struct svm_node *x, double *dec_values);
SVM_API double svm_predict(const struct svm_model *model,
                           const struct svm_node *x);
SVM_API double svm_predict_probability(const struct svm_model *model,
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
SVM_API void svm_predict_batch(const struct svm_model *model,
                               struct svm_node *const *x, int n, double *out,
                               double *prob_estimates, double *dec_values);

SVM_API void svm_destroy_model(struct svm_model *model);
SVM_API void svm_destroy_param(struct svm_parameter *param);

/* Null when the parameters are acceptable, else a constant message. */
SVM_API const char *svm_check_parameter(const struct svm_problem *prob,
                                        const struct svm_parameter *param);
SVM_API int svm_check_probability_model(const struct svm_model *model);

/* Informational output (training progress and summaries) goes to standard
 * output unless a callback is set; the callback receives each formatted
 * text. A null callback restores standard output. */
SVM_API void svm_set_info_callback(void (*callback)(const char *text));

/* Number of threads that training and prediction may use in this process.
 * 0 (the default) means all available: OMP_NUM_THREADS when set, else the
 * number of processors. Results do not depend on it. */
SVM_API void svm_set_num_threads(int n);
SVM_API int svm_get_num_threads(void);

/* SVMKIT_VERSION of the library actually loaded; compare it with the
 * header's SVMKIT_VERSION to detect a mismatch. */
SVM_API int svm_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SVMKIT_SVM_H */
