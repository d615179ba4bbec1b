"""Estimators over the library: SVC, NuSVC, OneClassSVM, SVR and NuSVR.

Parameters are constructor keywords with the library's defaults; `tol` is
the solver's stopping tolerance (eps) and `epsilon` the width of the
insensitive zone of SVR (p). Fitted attributes end in an underscore.

Classes keep the library's order: `classes_` lists the labels in the order
of their first appearance in the training targets. `decision_function` of a
classifier has one column per class pair in the order (0,1), (0,2), ...,
(0,k-1), (1,2), ..., (k-2,k-1) of `classes_` indices (see `class_pairs_`);
a positive value favours the first class of the pair. With two classes it
is one value per instance, positive for classes_[0]. `predict_proba` has
one column per class in `classes_` order.
"""

import inspect
import os

import numpy as np
import scipy.sparse

from . import _data, _lib, _model
from ._lib import lib

_KERNELS = {"linear": _lib.LINEAR, "poly": _lib.POLYNOMIAL, "rbf": _lib.RBF,
            "sigmoid": _lib.SIGMOID, "precomputed": _lib.PRECOMPUTED}
_KERNEL_NAMES = {value: name for name, value in _KERNELS.items()}


class BaseSVM:
    """Shared machinery; subclasses set _svm_type and list their parameters in __init__."""

    _svm_type = None

    @classmethod
    def _param_names(cls):
        signature = inspect.signature(cls.__init__)
        return [name for name in signature.parameters if name != "self"]

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._param_names()}

    def set_params(self, **params):
        valid = self._param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(f"{type(self).__name__} has no parameter {name!r}")
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = inspect.signature(type(self).__init__).parameters
        changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                   if not _same(value, defaults[name].default)]
        return f"{type(self).__name__}({', '.join(changed)})"

    # -- training --------------------------------------------------------

    def _kernel_type(self):
        if self.kernel not in _KERNELS:
            raise ValueError(f"unknown kernel {self.kernel!r}; use one of {sorted(_KERNELS)}")
        return _KERNELS[self.kernel]

    def _gamma(self, n_features):
        if isinstance(self.gamma, str):
            if self.gamma != "auto":
                raise ValueError(f"gamma must be 'auto' or a number, not {self.gamma!r}")
            return 1.0 / n_features if n_features > 0 else 0.0
        return float(self.gamma)

    def _parameter(self, n_features):
        """The library's parameter record and the weight arrays it points to."""
        get = self.get_params()
        param = _lib.Parameter()
        param.svm_type = self._svm_type
        param.kernel_type = self._kernel_type()
        param.degree = int(get.get("degree", 3))
        param.gamma = self._gamma(n_features)
        param.coef0 = float(get.get("coef0", 0.0))
        param.cache_size = float(self.cache_size)
        param.eps = float(self.tol)
        param.C = float(get.get("C", 1.0))
        param.nu = float(get.get("nu", 0.5))
        param.p = float(get.get("epsilon", 0.1))
        param.shrinking = int(bool(self.shrinking))
        param.probability = int(bool(get.get("probability", False)))
        weights = get.get("class_weight") or {}
        labels = np.array(list(weights.keys()), dtype=np.int32)
        factors = np.array(list(weights.values()), dtype=np.float64)
        param.nr_weight = len(weights)
        param.weight_label = labels.ctypes.data_as(_lib.IntPtr)
        param.weight = factors.ctypes.data_as(_lib.DoublePtr)
        return param, (labels, factors)

    def _training_rows(self, X):
        if self._kernel_type() == _lib.PRECOMPUTED:
            rows, n_columns = _data.kernel_rows(X)
            if n_columns != len(rows):
                raise ValueError("a precomputed training kernel must be square, "
                                 f"not of shape ({len(rows)}, {n_columns})")
            return rows, n_columns, False
        rows, n_features = _data.feature_rows(X)
        return rows, n_features, scipy.sparse.issparse(X)

    def _training_targets(self, y, n):
        return _data.targets(y, n)

    def fit(self, X, y, sample_weight=None):
        """Train on X (dense or sparse; the kernel matrix for kernel='precomputed')."""
        if sample_weight is not None:
            raise ValueError(
                f"{type(self).__name__} does not support sample_weight; "
                "weight whole classes with class_weight where available")
        rows, n_features, sparse = self._training_rows(X)
        y = self._training_targets(y, len(rows))
        param, _weights = self._parameter(n_features)
        problem = _data.problem(rows, y)
        error = lib.svm_check_parameter(problem, param)
        if error is not None:
            raise ValueError(error.decode())
        seed = getattr(self, "random_state", None) if param.probability else None
        with _lib.library_output(self.verbose), _lib.seeded(seed):
            _lib.set_threads(self.n_jobs)
            pointer = lib.svm_train(problem, param)
        try:
            model = _model.from_trained(pointer, rows)
        finally:
            lib.svm_destroy_model(pointer)
        self._set_model(model, n_features, sparse)
        return self

    # -- the fitted model ------------------------------------------------

    def _set_model(self, model, n_features, sparse):
        self._model = model
        self._c_model = None
        self.n_features_in_ = n_features
        self.support_ = model.support
        n_sv = len(model.sv_indptr) - 1
        self.n_support_ = model.n_support if model.n_support is not None else np.array([n_sv])
        self.support_vectors_ = self._support_vectors(model, sparse)
        self.dual_coef_ = model.sv_coef.copy()
        self.intercept_ = -model.rho
        self.probA_ = model.prob_a if model.prob_a is not None else np.empty(0)
        self.probB_ = model.prob_b if model.prob_b is not None else np.empty(0)
        self._sparse = sparse

    def _support_vectors(self, model, sparse):
        n_sv = len(model.sv_indptr) - 1
        if model.kernel_type == _lib.PRECOMPUTED:
            return np.empty((0, 0))
        width = self.n_features_in_ or int(model.sv_indices.max(initial=0))
        matrix = scipy.sparse.csr_matrix(
            (model.sv_values, model.sv_indices - 1, model.sv_indptr), shape=(n_sv, width))
        return matrix if sparse else matrix.toarray()

    def _fitted(self):
        if not hasattr(self, "_model"):
            raise AttributeError(f"this {type(self).__name__} is not fitted yet; call fit first")
        if self._c_model is None:
            self._c_model = self._model.as_c()
        return self._c_model

    def _query_rows(self, X):
        """Rows to predict; a loaded model (n_features_in_ None) takes any width."""
        record = self._fitted()
        if self._model.kernel_type == _lib.PRECOMPUTED:
            rows, width = _data.kernel_rows(X)
            needed = self.n_features_in_ or int(self._model.sv_values.max(initial=0))
            if width < needed or (self.n_features_in_ and width != needed):
                raise ValueError(f"the precomputed kernel needs a column per training "
                                 f"instance ({needed}), not {width}")
        else:
            rows, width = _data.feature_rows(X)
            if self.n_features_in_ is not None and width != self.n_features_in_:
                raise ValueError(
                    f"X has {width} features; the model was fitted with {self.n_features_in_}")
        return record, rows

    def _predict_batch(self, X, probabilities=None, values=None):
        """One svm_predict_batch call over the rows of X; returns the predictions.

        probabilities and values, when given, are called with the number of
        rows and return the C-contiguous float64 array to fill."""
        record, rows = self._query_rows(X)
        n = len(rows)
        out = np.zeros(n)
        prob = probabilities(n) if probabilities else None
        dec = values(n) if values else None
        _lib.set_threads(self.n_jobs)
        lib.svm_predict_batch(record.pointer, rows.addresses.ctypes.data, n, out.ctypes.data,
                              None if prob is None else prob.ctypes.data,
                              None if dec is None else dec.ctypes.data)
        return out, prob, dec

    def _predict_raw(self, X):
        return self._predict_batch(X)[0]

    def predict(self, X):
        return self._predict_raw(X)

    def decision_function(self, X):
        """Decision values, one column per decision function (see the module notes)."""
        self._fitted()  # before self._model is read
        n_values = self._model.n_pairs if self._model.is_classifier else 1
        out = self._predict_batch(X, values=lambda n: np.zeros((n, n_values)))[2]
        return out[:, 0] if n_values == 1 else out

    # -- persistence -----------------------------------------------------

    def save(self, path):
        """Write the model file of the library (numbers rounded as the format says)."""
        self._fitted()
        _model.save(self._model, path)

    @classmethod
    def load(cls, path):
        """Read a model file of this estimator's kind."""
        estimator = load(path)
        if not isinstance(estimator, cls):
            raise ValueError(f"{os.fspath(path)} holds a {type(estimator).__name__} model")
        return estimator

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_c_model"] = None
        return state


class _Classifier(BaseSVM):
    def _training_targets(self, y, n):
        y = _data.targets(y, n)
        if np.any(y != np.trunc(y)) or np.any(np.abs(y) > np.iinfo(np.int32).max):
            raise ValueError("class labels must be whole numbers that fit in 32 bits")
        return y

    def _set_model(self, model, n_features, sparse):
        super()._set_model(model, n_features, sparse)
        self.classes_ = model.labels.copy()
        k = len(self.classes_)
        self.class_pairs_ = np.array(
            [(self.classes_[i], self.classes_[j]) for i in range(k) for j in range(i + 1, k)],
            dtype=self.classes_.dtype).reshape(-1, 2)

    def predict(self, X):
        return self._predict_raw(X).astype(self.classes_.dtype)

    def predict_proba(self, X):
        """Class probabilities, columns in classes_ order; needs probability=True."""
        if not lib.svm_check_probability_model(self._fitted().pointer):
            raise AttributeError("predict_proba needs a model fitted with probability=True")
        k = len(self.classes_)
        return self._predict_batch(X, probabilities=lambda n: np.zeros((n, k)))[1]

    def score(self, X, y):
        """Mean accuracy."""
        return float(np.mean(self.predict(X) == np.asarray(y)))


class _Regressor(BaseSVM):
    def score(self, X, y):
        """Coefficient of determination R^2."""
        y = np.asarray(y, dtype=np.float64)
        residual = np.sum((y - self.predict(X)) ** 2)
        total = np.sum((y - y.mean()) ** 2)
        return float(1.0 - residual / total)


class SVC(_Classifier):
    """C-support vector classification (one-against-one for several classes).

    probability=True fits pairwise sigmoids by internal cross-validation,
    which draws from the C library's rand(): random_state (an int) seeds it
    with srand first, None leaves the generator as it is.
    """

    _svm_type = _lib.C_SVC

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma="auto", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=100,
                 class_weight=None, verbose=False, n_jobs=None, random_state=None):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.random_state = random_state


class NuSVC(_Classifier):
    """nu-support vector classification; see SVC for probability and random_state."""

    _svm_type = _lib.NU_SVC

    def __init__(self, *, nu=0.5, kernel="rbf", degree=3, gamma="auto", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=100,
                 class_weight=None, verbose=False, n_jobs=None, random_state=None):
        self.nu = nu
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.random_state = random_state


class OneClassSVM(BaseSVM):
    """One-class distribution estimation: predict gives +1 inside, -1 outside."""

    _svm_type = _lib.ONE_CLASS

    def __init__(self, *, kernel="rbf", degree=3, gamma="auto", coef0=0.0, tol=1e-3,
                 nu=0.5, shrinking=True, cache_size=100, verbose=False, n_jobs=None):
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.tol = tol
        self.nu = nu
        self.shrinking = shrinking
        self.cache_size = cache_size
        self.verbose = verbose
        self.n_jobs = n_jobs

    def fit(self, X, y=None, sample_weight=None):
        """Train on X; y is ignored."""
        return super().fit(X, None, sample_weight)

    def _training_targets(self, y, n):
        return np.zeros(n)


class SVR(_Regressor):
    """epsilon-support vector regression.

    probability=True fits the scale of a Laplace noise model (probA_[0]) by
    internal cross-validation; random_state seeds it as in SVC.
    """

    _svm_type = _lib.EPSILON_SVR

    def __init__(self, *, kernel="rbf", degree=3, gamma="auto", coef0=0.0, tol=1e-3,
                 C=1.0, epsilon=0.1, shrinking=True, probability=False, cache_size=100,
                 verbose=False, n_jobs=None, random_state=None):
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.tol = tol
        self.C = C
        self.epsilon = epsilon
        self.shrinking = shrinking
        self.probability = probability
        self.cache_size = cache_size
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.random_state = random_state


class NuSVR(_Regressor):
    """nu-support vector regression; see SVR for probability and random_state."""

    _svm_type = _lib.NU_SVR

    def __init__(self, *, nu=0.5, C=1.0, kernel="rbf", degree=3, gamma="auto", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=100, verbose=False,
                 n_jobs=None, random_state=None):
        self.nu = nu
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.random_state = random_state


_BY_TYPE = {cls._svm_type: cls for cls in (SVC, NuSVC, OneClassSVM, SVR, NuSVR)}


def load(path):
    """Read a model file into an estimator of the model's kind."""
    model = _model.load(path)
    estimator = _BY_TYPE[model.svm_type]()
    # Only what the file holds: the kernel's own parameters and whether
    # there is probability information.
    params = {"kernel": _KERNEL_NAMES[model.kernel_type]}
    if model.kernel_type == _lib.POLYNOMIAL:
        params["degree"] = model.degree
    if model.kernel_type in (_lib.POLYNOMIAL, _lib.RBF, _lib.SIGMOID):
        params["gamma"] = model.gamma
    if model.kernel_type in (_lib.POLYNOMIAL, _lib.SIGMOID):
        params["coef0"] = model.coef0
    if "probability" in estimator.get_params():
        params["probability"] = model.prob_a is not None
    estimator.set_params(**params)
    estimator._set_model(model, None, sparse=False)
    return estimator


def _same(a, b):
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return False
