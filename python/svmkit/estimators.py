"""Estimators over the library: SVC, NuSVC, OneClassSVM, SVR and NuSVR.

Parameters are constructor keywords with the library's defaults; `tol` is
the solver's stopping tolerance (eps) and `epsilon` the width of the
insensitive zone of SVR (p). Fitted attributes end in an underscore.

Classifiers follow the usual conventions of Python estimators:

- `classes_` holds the distinct labels sorted (numpy's `unique` order), in
  the labels' own dtype; labels may be of any numpy kind (ints, floats,
  bools, strings). Integer-valued labels that fit a C int go to the library
  as they are, so the model file is the one `svmkit train` writes; other
  labels go as their positions 0..k-1 in `classes_`, and `save` writes the
  labels beside the model file (PATH.labels.npy) for `load` to restore.
- With two classes `decision_function` has shape (n,) and is positive for
  `classes_[1]`. With more, `decision_function_shape="ovr"` (the default)
  gives a column per class: the class's pairwise wins plus a confidence
  term of absolute value below 1/3 made from the pairwise values, so that
  its argmax is the class with most votes; `"ovo"` gives the pairwise
  values, one column per pair (i, j), i < j, of `classes_` indices in the
  order (0,1), (0,2), ..., (k-2,k-1), positive for class i.
- `predict` is the library's vote (ties go to the class the library saw
  first); with `break_ties=True` it is the argmax of the "ovr" columns.
- `predict_proba` and `predict_log_proba` have a column per class in
  `classes_` order; they exist (as attributes) only when `probability=True`.
- `support_`, `support_vectors_`, `n_support_`, `dual_coef_`,
  `intercept_`, `probA_` and `probB_` follow `classes_` order and the pair
  order above; `dual_coef_[j-1]` holds the coefficients of class i's
  support vectors in pair (i, j) and `dual_coef_[i]` those of class j's.
  With two classes `dual_coef_` and `intercept_` have the sign of
  `decision_function` (positive for `classes_[1]`).
"""

from __future__ import annotations

import inspect
import math
import numbers
import os
import stat
import tempfile
import warnings
from typing import Any, Dict, Optional, Union

import numpy as np
import scipy.sparse
from numpy.typing import ArrayLike

from . import _data, _lib, _model, _parts
from ._lib import lib

_KERNELS = {"linear": _lib.LINEAR, "poly": _lib.POLYNOMIAL, "rbf": _lib.RBF,
            "sigmoid": _lib.SIGMOID, "precomputed": _lib.PRECOMPUTED}
_KERNEL_NAMES = {value: name for name, value in _KERNELS.items()}
_ITERATION_LIMIT = np.iinfo(np.int64).max


def _whole(value):
    return int(value) if float(value).is_integer() else float(value)


# The library's defaults, the one table of them (svm_default_parameter).
_D = _lib.default_parameter()
_C, _DEGREE, _COEF0, _TOL = float(_D.C), int(_D.degree), float(_D.coef0), float(_D.eps)
_CACHE, _NU, _EPSILON = _whole(_D.cache_size), float(_D.nu), float(_D.p)
_SHRINKING, _PROBABILITY = bool(_D.shrinking), bool(_D.probability)

PathLike = Union[str, bytes, "os.PathLike[str]"]
LABELS_SUFFIX = ".labels.npy"


class PreparedFit:
    """An estimator's training call up to the library, and what follows it.

    The rows, library targets, instance weights, parameter record and seed
    that `fit` gives the library, made in the order fit makes them (the
    classifiers learn their classes from y here), and `finish`, which gives
    the estimator the trained model. The local fit and the cluster fit
    (svmkit.distributed) share it.
    """

    def __init__(self, estimator: "BaseSVM", X: ArrayLike, y: Optional[ArrayLike],
                 sample_weight: Optional[ArrayLike]):
        self.estimator = estimator
        self.names = _data.feature_names(X)
        self.rows, self.n_features, self.sparse, matrix = estimator._training_rows(X)
        n = len(self.rows)
        self.y = estimator._training_targets(y, n)
        self.weights = estimator._sample_weight(sample_weight, n)
        # A precomputed kernel has no X (and no use for gamma): its variance
        # counts as 0, as in svmkit.search.
        self.param, self._keep = estimator._parameter(
            self.n_features, lambda: 0.0 if matrix is None else _data.variance(matrix),
            estimator._class_weights(self.y, self.weights))
        self.seed = estimator._random_seed()
        self.problem = _data.problem(self.rows, self.y)

    def finish(self, pointer) -> "BaseSVM":
        """Give the estimator the trained model (the library's record is not released)."""
        estimator = self.estimator
        estimator._set_model(_model.from_trained(pointer, self.rows), self.n_features,
                             self.sparse)
        if self.names is not None:
            estimator.feature_names_in_ = self.names
        elif hasattr(estimator, "feature_names_in_"):
            del estimator.feature_names_in_
        return estimator


class NotFittedError(ValueError, AttributeError):
    """An estimator was used before `fit`."""


# -- parameter checks -------------------------------------------------------

def _real(name: str, value: Any, low: float, *, low_open: bool = False,
          high: Optional[float] = None) -> float:
    """value as a float, or a ValueError naming the parameter and its range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number, not {value!r}")
    number = float(value)
    in_range = math.isfinite(number) and (number > low if low_open else number >= low) and (
        high is None or number <= high)
    if not in_range:
        bounds = f"{'>' if low_open else '>='} {low:g}" + (
            f" and <= {high:g}" if high is not None else "")
        raise ValueError(f"{name} must be a finite number {bounds}, not {value!r}")
    return number


def _integer(name: str, value: Any, low: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= int(value) <= _lib.C_INT_MAX:
        raise ValueError(f"{name} must be an integer >= {low}, not {value!r}")
    return int(value)


def _flag(name: str, value: Any) -> bool:
    if isinstance(value, (bool, np.bool_)) or (isinstance(value, numbers.Integral)
                                               and value in (0, 1)):
        return bool(value)
    raise ValueError(f"{name} must be True or False, not {value!r}")


def seed_of(random_state: Any) -> int:
    """A 32-bit seed from random_state, drawn afresh at each call.

    None draws it from numpy's global generator, a RandomState or a
    Generator from itself; an int in [0, 2**32) is the seed.
    """
    if random_state is None:
        return int(np.random.randint(0, 2 ** 32, dtype=np.uint64))
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2 ** 32, dtype=np.uint64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2 ** 32, dtype=np.uint64))
    if isinstance(random_state, numbers.Integral) and not isinstance(
            random_state, (bool, np.bool_)) and 0 <= int(random_state) < 2 ** 32:
        return int(random_state)
    raise ValueError("random_state must be None, an integer in [0, 2**32), a "
                     f"numpy.random.RandomState or a numpy.random.Generator, not {random_state!r}")


def _as_targets(y: Any, n: int, name: str = "y") -> np.ndarray:
    """y as a 1-dimensional array of n entries, or a ValueError saying what is wrong."""
    if y is None:
        raise ValueError(f"{name} is required")
    y = np.asarray(y)
    if y.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional (one entry per sample), "
                         f"not of shape {y.shape}")
    if len(y) != n:
        raise ValueError(f"{name} has {len(y)} entries; X has {n} samples")
    return y


def _same(a: Any, b: Any) -> bool:
    try:
        return bool(a == b) and type(a) is type(b)
    except (TypeError, ValueError):
        return False


class BaseSVM:
    """Shared machinery; subclasses set _svm_type and list their parameters in __init__."""

    _svm_type: int = -1
    _estimator_type: str = ""

    @classmethod
    def _param_names(cls):
        signature = inspect.signature(cls.__init__)
        return [name for name in signature.parameters if name != "self"]

    def get_params(self, deep: bool = True) -> Dict[str, Any]:
        """The constructor parameters and their values.

        Parameters
        ----------
        deep : bool
            Ignored (there are no nested estimators); kept for compatibility.

        Returns
        -------
        dict
            Parameter name to value.
        """
        return {name: getattr(self, name) for name in self._param_names()}

    def set_params(self, **params: Any) -> "BaseSVM":
        """Set constructor parameters; unknown names raise ValueError.

        Returns
        -------
        self
        """
        valid = self._param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(f"{type(self).__name__} has no parameter {name!r}; "
                                 f"valid parameters: {', '.join(valid)}")
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = inspect.signature(type(self).__init__).parameters
        changed = [f"{name}={value!r}" for name, value in self.get_params().items()
                   if not _same(value, defaults[name].default)]
        return f"{type(self).__name__}({', '.join(changed)})"

    def _more_tags(self) -> Dict[str, Any]:
        return {"pairwise": self.get_params().get("kernel") == "precomputed",
                "allow_nan": False, "requires_y": self._estimator_type != "outlier_detector",
                "X_types": ["2darray", "sparse"], "poor_score": True}

    def _get_tags(self) -> Dict[str, Any]:
        tags = {"non_deterministic": False, "requires_positive_X": False,
                "multioutput": False, "no_validation": False, "stateless": False,
                "binary_only": False, "requires_fit": True, "preserves_dtype": [np.float64]}
        tags.update(self._more_tags())
        return tags

    # -- training --------------------------------------------------------

    def _kernel_type(self) -> int:
        if not isinstance(self.kernel, str) or self.kernel not in _KERNELS:
            raise ValueError(f"kernel must be one of {sorted(_KERNELS)}, not {self.kernel!r}")
        return _KERNELS[self.kernel]

    def _gamma(self, variance, n_features: int) -> float:
        if isinstance(self.gamma, str):
            if self.gamma == "auto":
                return 1.0 / n_features if n_features > 0 else 0.0
            if self.gamma == "scale":
                spread = n_features * variance()
                return 1.0 / spread if spread > 0 else 1.0
            raise ValueError(f"gamma must be 'scale', 'auto' or a number > 0, not {self.gamma!r}")
        return _real("gamma", self.gamma, 0.0, low_open=True)

    def _parameter(self, n_features: int, variance=None, class_weights=None):
        """The library's parameter record (checked here) and the arrays it points to.

        variance: a function giving the variance of X's entries, for
        gamma="scale"; class_weights: (library labels, factors) of the
        classes' weights.
        """
        get = self.get_params()
        param = _lib.Parameter()
        param.svm_type = self._svm_type
        param.kernel_type = self._kernel_type()
        param.degree = _integer("degree", get.get("degree", 3), 0)
        param.gamma = self._gamma(variance, n_features)
        param.coef0 = _real("coef0", get.get("coef0", 0.0), -math.inf)
        param.cache_size = _real("cache_size", self.cache_size, 0.0, low_open=True)
        param.eps = _real("tol", self.tol, 0.0, low_open=True)
        param.C = _real("C", get.get("C", 1.0), 0.0, low_open=True)
        param.nu = _real("nu", get.get("nu", 0.5), 0.0, low_open=True, high=1.0)
        param.p = _real("epsilon", get.get("epsilon", 0.1), 0.0)
        param.shrinking = int(_flag("shrinking", self.shrinking))
        param.probability = int(_flag("probability", get.get("probability", False)))
        _flag("verbose", self.verbose)
        _lib.thread_count(self.n_jobs)
        self._max_iter()
        labels, factors = class_weights or (np.empty(0, np.int32), np.empty(0))
        labels = np.ascontiguousarray(labels, dtype=np.int32)
        factors = np.ascontiguousarray(factors, dtype=np.float64)
        param.nr_weight = len(labels)
        param.weight_label = labels.ctypes.data_as(_lib.IntPtr)
        param.weight = factors.ctypes.data_as(_lib.DoublePtr)
        return param, (labels, factors)

    def _training_rows(self, X):
        """The library's rows of X, the number of features, whether X is sparse, and X."""
        if _data.n_samples(X) == 0:
            raise ValueError(f"X has 0 samples; {type(self).__name__} needs at least one")
        if self._kernel_type() == _lib.PRECOMPUTED:
            rows, n_columns = _data.kernel_rows(X)
            if n_columns != len(rows):
                raise ValueError("a precomputed training kernel must be square, "
                                 f"not of shape ({len(rows)}, {n_columns})")
            return rows, n_columns, False, None
        matrix = _data.as_matrix(X)
        rows, n_features = _data.feature_rows(matrix)
        return rows, n_features, scipy.sparse.issparse(X), matrix

    def _training_targets(self, y, n):
        """The library's targets of y; classifiers also learn their classes here."""
        y = _as_targets(y, n).astype(np.float64)
        if not np.isfinite(y).all():
            raise ValueError("y contains NaN or infinity")
        return y

    def _sample_weight(self, sample_weight, n):
        if sample_weight is None:
            return None
        weights = _as_targets(sample_weight, n, "sample_weight").astype(np.float64)
        bad = np.flatnonzero(~np.isfinite(weights) | (weights < 0))
        if len(bad):
            raise ValueError(f"sample_weight must be finite and >= 0; sample {bad[0]} has "
                             f"{weights[bad[0]]!r}")
        if not weights.any():
            raise ValueError("sample_weight is 0 for every sample")
        return weights

    def _class_weights(self, y, sample_weight):
        return None

    def _random_seed(self) -> int:
        """The seed of this fit's random draws (see seed_of)."""
        return seed_of(getattr(self, "random_state", None))

    def _max_iter(self) -> int:
        limit = getattr(self, "max_iter", -1)
        if isinstance(limit, (bool, np.bool_)) or not isinstance(limit, numbers.Integral) or (
                limit != -1 and limit < 1):
            raise ValueError(f"max_iter must be -1 (no limit) or a positive integer, not {limit!r}")
        # The library's limit is a C long long; a larger one is as good as none.
        return max(0, min(int(limit), _ITERATION_LIMIT))

    def _context(self, seed=None):
        """A library context of this estimator's settings, for one call."""
        limit = self._max_iter()
        context = _parts.Context(_lib.thread_count(self.n_jobs),
                                 _parts.Messages(self.verbose, warnings_possible=limit > 0), limit)
        if seed is not None:
            context.seed(seed)
        return context

    def fit(self, X: ArrayLike, y: Optional[ArrayLike] = None,
            sample_weight: Optional[ArrayLike] = None) -> "BaseSVM":
        """Train on X.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
            Training instances (dense, scipy.sparse or a DataFrame); for
            kernel="precomputed" the square kernel matrix of the training set.
        y : array-like of shape (n_samples,)
            Targets: class labels of any numpy kind for classifiers, numbers
            for regression; ignored by OneClassSVM.
        sample_weight : array-like of shape (n_samples,), optional
            A finite factor >= 0 per sample, read as a replication count: a
            sample's bound is its class's bound times its weight. Samples of
            weight 0 take no part in training.

        Returns
        -------
        self
        """
        call = PreparedFit(self, X, y, sample_weight)
        with self._context(call.seed) as context:
            context.check_parameter(call.problem, call.param, call.weights)
            try:
                with context.interruptible():
                    pointer = context.train(call.problem, call.param, call.weights)
            finally:
                context.finish()
        try:
            return call.finish(pointer)
        finally:
            lib.svm_destroy_model(pointer)

    # -- the fitted model ------------------------------------------------

    def _set_model(self, model, n_features, sparse):
        self._model = model
        self._c_model = None
        self._exact_width = True
        self._sparse = sparse
        self.n_features_in_ = n_features
        self.fit_status_ = 0
        self.shape_fit_ = (n_features,)
        self._publish(model, np.arange(len(model.sv_indptr) - 1))
        self.n_support_ = np.array([len(model.sv_indptr) - 1], dtype=np.int32)

    def _publish(self, model, order, dual=None, intercept=None):
        """Support vectors in the given order and the coefficients of the fitted model."""
        self.support_ = None if model.support is None else model.support[order]
        self._sv_order = order
        self.dual_coef_ = model.sv_coef[:, order] if dual is None else dual
        self.intercept_ = -model.rho if intercept is None else intercept
        self.probA_ = model.prob_a if model.prob_a is not None else np.empty(0)
        self.probB_ = model.prob_b if model.prob_b is not None else np.empty(0)

    @property
    def support_vectors_(self):
        """The support vectors, sparse when the model was fitted on sparse X.

        Made from the model at each access (the model keeps them in CSR
        layout), so fitting never holds a dense copy.
        """
        self._fitted()
        model, order = self._model, self._sv_order
        if model.kernel_type == _lib.PRECOMPUTED:
            return np.empty((0, 0))
        width = self.n_features_in_
        indptr, indices, values = _data.Rows.from_csr(
            model.sv_indptr, model.sv_indices, model.sv_values).select(order)
        matrix = scipy.sparse.csr_matrix((values, indices - 1, indptr),
                                         shape=(len(order), width))
        return matrix if self._sparse else matrix.toarray()

    @property
    def coef_(self) -> np.ndarray:
        """Weights of the features in each decision function (linear kernel only).

        Shape (1, n_features) for two classes, regression and one-class
        models; (n_pairs, n_features) in pair order for several classes.
        """
        self._fitted()
        if self._model.kernel_type != _lib.LINEAR:
            raise AttributeError("coef_ exists only for kernel='linear'")
        sv = self.support_vectors_
        sv = sv.toarray() if scipy.sparse.issparse(sv) else sv
        if not isinstance(self, _Classifier) or len(self.classes_) == 2:
            return self.dual_coef_ @ sv
        starts = np.concatenate([[0], np.cumsum(self.n_support_)])
        k = len(self.classes_)
        rows = []
        for i in range(k):
            for j in range(i + 1, k):
                si, sj = slice(starts[i], starts[i + 1]), slice(starts[j], starts[j + 1])
                rows.append(self.dual_coef_[j - 1, si] @ sv[si] + self.dual_coef_[i, sj] @ sv[sj])
        return np.array(rows).reshape(len(rows), sv.shape[1])

    def _fitted(self):
        if not hasattr(self, "_model"):
            raise NotFittedError(f"this {type(self).__name__} is not fitted yet; call fit "
                                 "before using it")
        if self._c_model is None:
            self._c_model = self._model.as_c()
        return self._c_model

    def _check_names(self, X):
        names = _data.feature_names(X)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is None:
            if names is not None and getattr(self, "_exact_width", False):
                warnings.warn(f"X has feature names, but {type(self).__name__} was fitted "
                              "without feature names", UserWarning, stacklevel=4)
            return
        if names is None:
            warnings.warn(f"X has no feature names, but {type(self).__name__} was fitted with "
                          "feature names", UserWarning, stacklevel=4)
        elif len(names) != len(fitted) or np.any(names != fitted):
            missing = [n for n in fitted if n not in set(names)]
            unseen = [n for n in names if n not in set(fitted)]
            detail = (f"; missing: {missing}" if missing else "") + (
                f"; not seen at fit: {unseen}" if unseen else "")
            raise ValueError("the feature names of X must be those seen at fit, in the same "
                             f"order{detail or ' (the order differs)'}")

    def _query_rows(self, X):
        """Rows to predict, checked against the fitted width.

        A model fitted here or unpickled takes exactly n_features_in_
        columns; a model read from a model file knows only its largest
        support-vector index (its n_features_in_) and takes at least that.
        """
        record = self._fitted()
        self._check_names(X)
        if self._model.kernel_type == _lib.PRECOMPUTED:
            rows, width = _data.kernel_rows(X)
            what = "a precomputed kernel with a column per training instance"
        else:
            rows, width = _data.feature_rows(X)
            what = "X"
        needed = self.n_features_in_
        if (width != needed) if self._exact_width else (width < needed):
            relation = "" if self._exact_width else "at least "
            raise ValueError(f"X has {width} features; the model needs {what} "
                             f"({relation}{needed} columns)")
        return record, rows

    def _predict_batch(self, X, probabilities=None, values=None):
        """One batch prediction over the rows of X; returns the predictions.

        probabilities and values, when given, are called with the number of
        rows and return the C-contiguous float64 array to fill."""
        record, rows = self._query_rows(X)
        n = len(rows)
        out = np.zeros(n)
        prob = probabilities(n) if probabilities else None
        dec = values(n) if values else None
        with _parts.Context(_lib.thread_count(self.n_jobs), messages=False) as context:
            context.predict_batch(record.pointer, rows.addresses.ctypes.data, n, out.ctypes.data,
                                  None if prob is None else prob.ctypes.data,
                                  None if dec is None else dec.ctypes.data)
        return out, prob, dec

    def _library_values(self, X):
        """The library's decision values, one column per decision function."""
        self._fitted()  # before self._model is read
        n_values = self._model.n_pairs if self._model.is_classifier else 1
        return self._predict_batch(X, values=lambda n: np.zeros((n, n_values)))[2]

    def predict(self, X: ArrayLike) -> np.ndarray:
        """Predictions for the rows of X.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        return self._predict_batch(X)[0]

    def decision_function(self, X: ArrayLike) -> np.ndarray:
        """The decision value of each row of X (see the module notes for classifiers).

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,), or (n_samples, n_columns) for classifiers
        of more than two classes
        """
        return self._library_values(X)[:, 0]

    # -- persistence -----------------------------------------------------

    def save(self, path: PathLike) -> None:
        """Write the library's model file (numbers rounded as the format says).

        Parameters
        ----------
        path : str or os.PathLike
            The model file; the file is replaced only once it is complete.
        """
        self._fitted()
        _model.save(self._model, path)

    @classmethod
    def load(cls, path: PathLike) -> "BaseSVM":
        """Read a model file of this estimator's kind.

        Parameters
        ----------
        path : str or os.PathLike

        Returns
        -------
        estimator
            Fitted, with the kernel parameters of the file.
        """
        estimator = load(path)
        if not isinstance(estimator, cls):
            raise ValueError(f"{os.fsdecode(path)} holds a {type(estimator).__name__} model")
        return estimator

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_c_model"] = None
        return state


class _Classifier(BaseSVM):
    _estimator_type = "classifier"

    def _training_targets(self, y, n):
        y = _as_targets(y, n)
        if y.dtype.kind == "f" and not np.isfinite(y).all():
            raise ValueError("y contains NaN or infinity")
        if y.dtype.kind == "O" and any(map(_missing, y)):
            # Sorting cannot order NaN among other objects: unique() would
            # make classes of it and of its neighbours.
            raise ValueError("y contains NaN or a missing value")
        if y.dtype.kind not in "biufUSO":
            raise ValueError(f"class labels must be numbers, bools or strings, not {y.dtype}")
        try:
            classes, codes = np.unique(y, return_inverse=True)
        except TypeError as error:
            raise ValueError(f"class labels must be comparable with each other: {error}") from None
        if len(classes) < 2:
            raise ValueError(f"{type(self).__name__} needs at least 2 classes; y has only "
                             f"{classes.tolist()!r}")
        self._fit_classes = classes
        library = _library_labels(classes)
        self._fit_library_labels = library
        return library[codes].astype(np.float64)

    def _class_weights(self, y, sample_weight):
        """The library labels and factors of class_weight, for the classes of this fit."""
        weights = self.class_weight
        classes, library = self._fit_classes, self._fit_library_labels
        if sample_weight is not None and not (
                classes.dtype.kind in "iuf" and np.array_equal(library, classes)):
            # The library refuses such a class with this message, but names it
            # by its own label, which for these classes is a position.
            totals = np.bincount(np.searchsorted(library, y), weights=sample_weight,
                                 minlength=len(classes))
            empty = np.flatnonzero(totals == 0)
            if len(empty):
                raise ValueError(f"class {classes.tolist()[empty[0]]!r} has no instance of "
                                 "positive weight")
        if weights is None:
            self._fit_class_weight = np.ones(len(classes))
            return None
        if isinstance(weights, str):
            if weights != "balanced":
                raise ValueError(f"class_weight must be None, 'balanced' or a dict, not {weights!r}")
            counts = np.array([(y == v).sum() for v in library], dtype=np.float64)
            factors = len(y) / (len(classes) * counts)
            self._fit_class_weight = factors
            return library.astype(np.int32), factors
        if not isinstance(weights, dict):
            raise ValueError(f"class_weight must be None, 'balanced' or a dict, not {weights!r}")
        factors = np.ones(len(classes))
        named = []
        for label, factor in weights.items():
            _real(f"class_weight[{label!r}]", factor, 0.0, low_open=True)
            where = np.flatnonzero(_equal_labels(classes, label))
            if len(where) == 0:
                warnings.warn(f"class_weight names the label {label!r}, which is not a class "
                              "of y; its weight is ignored", UserWarning, stacklevel=4)
                continue
            factors[where[0]] = float(factor)
            named.append(where[0])
        self._fit_class_weight = factors
        named = sorted(set(named))
        return library[named].astype(np.int32), factors[named]

    def _parameter(self, n_features, variance=None, class_weights=None):
        shape = getattr(self, "decision_function_shape", "ovr")
        if shape not in ("ovr", "ovo"):
            raise ValueError(f"decision_function_shape must be 'ovr' or 'ovo', not {shape!r}")
        if _flag("break_ties", getattr(self, "break_ties", False)) and shape == "ovo":
            raise ValueError("break_ties=True needs decision_function_shape='ovr'")
        return super()._parameter(n_features, variance, class_weights)

    def fit(self, X: ArrayLike, y: ArrayLike,
            sample_weight: Optional[ArrayLike] = None) -> "_Classifier":
        return super().fit(X, y, sample_weight)

    fit.__doc__ = BaseSVM.fit.__doc__

    def _set_model(self, model, n_features, sparse, classes=None):
        self._model = model
        self._c_model = None
        self._exact_width = True
        self._sparse = sparse
        self.n_features_in_ = n_features
        self.fit_status_ = 0
        self.shape_fit_ = (n_features,)
        if classes is None:
            classes = getattr(self, "_fit_classes", None)
            if classes is None:
                classes = np.sort(model.labels)
        class_weight = self.__dict__.pop("_fit_class_weight", None)
        for name in ("_fit_classes", "_fit_library_labels"):
            self.__dict__.pop(name, None)
        library = _library_labels(classes)
        where = {int(v): a for a, v in enumerate(model.labels)}
        if sorted(where) != sorted(int(v) for v in library):
            raise ValueError("the labels do not match the model's classes")
        order = np.array([where[int(v)] for v in library], dtype=np.int64)
        self.classes_ = classes
        k = len(classes)
        self.class_pairs_ = np.array([(classes[i], classes[j]) for i in range(k)
                                      for j in range(i + 1, k)], dtype=classes.dtype).reshape(-1, 2)
        self._library_labels = library
        self._order = order
        k = len(classes)
        # Pair (i, j) of sorted classes is the library's pair of order[i] and
        # order[j], flipped when the library saw class j first.
        pairs = {}
        p = 0
        for a in range(k):
            for b in range(a + 1, k):
                pairs[a, b] = p
                p += 1
        self._pair_index = np.array([pairs[min(order[i], order[j]), max(order[i], order[j])]
                                     for i in range(k) for j in range(i + 1, k)], dtype=np.int64)
        self._pair_sign = np.array([1.0 if order[i] < order[j] else -1.0
                                    for i in range(k) for j in range(i + 1, k)])
        starts = np.concatenate([[0], np.cumsum(model.n_support)])
        sv_order = np.concatenate([np.arange(starts[a], starts[a + 1]) for a in order]).astype(
            np.int64)
        dual = np.zeros_like(model.sv_coef)
        new_starts = np.concatenate([[0], np.cumsum(model.n_support[order])])
        for c_new in range(k):
            block = slice(new_starts[c_new], new_starts[c_new + 1])
            old = sv_order[block]
            c = order[c_new]
            for d_new in range(k):
                if d_new == c_new:
                    continue
                d = order[d_new]
                sign = 1.0 if (c < d) == (c_new < d_new) else -1.0
                dual[d_new - 1 if d_new > c_new else d_new, block] = (
                    sign * model.sv_coef[d - 1 if d > c else d, old])
        intercept = -model.rho[self._pair_index] * self._pair_sign
        if k == 2:
            dual, intercept = -dual, -intercept
        self._publish(model, sv_order, dual, intercept)
        self.n_support_ = model.n_support[order].astype(np.int32)
        if model.prob_a is not None:
            self.probA_ = model.prob_a[self._pair_index]
            self.probB_ = model.prob_b[self._pair_index] * self._pair_sign
        self.class_weight_ = np.ones(k) if class_weight is None else class_weight

    def _ovo(self, values):
        """Library decision values as pairwise columns of sorted classes, positive for i."""
        return values[:, self._pair_index] * self._pair_sign

    def _ovr(self, values):
        """A column per class: its votes plus a confidence below 1/3 in absolute value."""
        k = len(self.classes_)
        n = len(values)
        votes = np.zeros((n, k))
        confidence = np.zeros((n, k))
        ovo = self._ovo(values)
        q = 0
        for i in range(k):
            for j in range(i + 1, k):
                # The library's vote: its first class of the pair wins on a positive value.
                library = values[:, self._pair_index[q]]
                first_wins = library > 0
                i_wins = first_wins if self._pair_sign[q] > 0 else ~first_wins
                votes[:, i] += i_wins
                votes[:, j] += ~i_wins
                confidence[:, i] += ovo[:, q]
                confidence[:, j] -= ovo[:, q]
                q += 1
        return votes + confidence / (3 * (np.abs(confidence) + 1))

    def decision_function(self, X: ArrayLike) -> np.ndarray:
        """Decision values of the rows of X.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray
            Shape (n_samples,) with two classes, positive for classes_[1];
            else (n_samples, n_classes) for decision_function_shape="ovr" or
            (n_samples, n_classes * (n_classes - 1) / 2) for "ovo".
        """
        values = self._library_values(X)
        if len(self.classes_) == 2:
            return -self._ovo(values)[:, 0]
        if self.decision_function_shape == "ovo":
            return self._ovo(values)
        return self._ovr(values)

    def predict(self, X: ArrayLike) -> np.ndarray:
        """The class of each row of X, in the dtype of classes_.

        The library's one-against-one vote; with break_ties=True (and more
        than two classes) the argmax of the "ovr" decision columns.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        if self.break_ties and len(getattr(self, "classes_", ())) > 2:
            if self.decision_function_shape == "ovo":
                raise ValueError("break_ties=True needs decision_function_shape='ovr'")
            return self.classes_[np.argmax(self._ovr(self._library_values(X)), axis=1)]
        out = self._predict_batch(X)[0]
        return self.classes_[np.searchsorted(self._library_labels, out)]

    @property
    def predict_proba(self):
        """Class probabilities of the rows of X, a column per class in classes_ order.

        Exists only when probability=True (an AttributeError otherwise).

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
        """
        if not self.probability:
            raise AttributeError("predict_proba is available only when probability=True")
        return self._predict_proba

    @property
    def predict_log_proba(self):
        """The natural logarithm of predict_proba; exists only when probability=True."""
        if not self.probability:
            raise AttributeError("predict_log_proba is available only when probability=True")
        return self._predict_log_proba

    def _predict_proba(self, X: ArrayLike) -> np.ndarray:
        if not lib.svm_check_probability_model(self._fitted().pointer):
            raise AttributeError("this model holds no probability information; fit it "
                                 "with probability=True")
        k = len(self.classes_)
        return self._predict_batch(X, probabilities=lambda n: np.zeros((n, k)))[1][:, self._order]

    def _predict_log_proba(self, X: ArrayLike) -> np.ndarray:
        with np.errstate(divide="ignore"):
            return np.log(self._predict_proba(X))

    def score(self, X: ArrayLike, y: ArrayLike,
              sample_weight: Optional[ArrayLike] = None) -> float:
        """Mean accuracy of predict(X) against y.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), optional

        Returns
        -------
        float
        """
        y = _as_targets(y, _data.n_samples(X))
        correct = self.predict(X) == y
        return float(np.average(correct, weights=_score_weights(sample_weight, len(y))))

    def save(self, path: PathLike) -> None:
        """Write the library's model file, and the labels beside it when needed.

        Labels that the library does not hold as they are (strings,
        non-integer values, a dtype other than int64) go to PATH.labels.npy;
        a stale labels file of an earlier save to PATH is removed.

        Parameters
        ----------
        path : str or os.PathLike
        """
        self._fitted()
        path = os.fsdecode(path)  # str, bytes or path-like; the suffix is a str
        labels_path = path + LABELS_SUFFIX
        as_they_are = np.array_equal(self._library_labels, self.classes_.astype(np.float64)) \
            if self.classes_.dtype.kind in "iu" else False
        if self.classes_.dtype == np.int64 and as_they_are:
            _model.save(self._model, path)
            if os.path.exists(labels_path):
                os.remove(labels_path)
            return
        classes = self.classes_
        if classes.dtype.kind == "O":
            classes = _storable_labels(classes)
        directory = os.path.dirname(os.path.abspath(labels_path))
        handle, temporary = tempfile.mkstemp(prefix=".labels.", dir=directory)
        try:
            with os.fdopen(handle, "wb") as out:
                np.save(out, classes, allow_pickle=False)
            _model.save(self._model, path)
            # mkstemp made it readable by its owner only; whoever may read
            # the model file needs its labels too.
            os.chmod(temporary, stat.S_IMODE(os.stat(path).st_mode))
            os.replace(temporary, labels_path)
        except BaseException:
            if os.path.exists(temporary):
                os.remove(temporary)
            raise


def _library_labels(classes: np.ndarray) -> np.ndarray:
    """What the library holds for each class: the label itself when it is an
    integer that fits a C int, else the class's position in classes."""
    if classes.dtype.kind in "biuf":
        values = classes.astype(np.float64)
        if np.all(values == np.trunc(values)) and np.all(np.abs(values) <= _lib.C_INT_MAX):
            return values
    return np.arange(len(classes), dtype=np.float64)


def _missing(value: Any) -> bool:
    """Whether a label is NaN or a missing value (one that is not equal to itself)."""
    try:
        return bool(value != value)
    except (TypeError, ValueError):  # pandas.NA and the like have no truth value
        return True


# The one field of the labels file of numbers that were labels of object dtype.
_OBJECT_NUMBERS = "object_number"


def _storable_labels(classes: np.ndarray) -> np.ndarray:
    """Object labels as an array that np.save writes without pickling: numbers
    (a pandas column of object dtype) as numbers in a field that says they
    were objects, anything else as text."""
    values = classes.tolist()
    if all(isinstance(v, (numbers.Real, np.bool_)) for v in values):
        numeric = np.array(values)
        if numeric.dtype.kind in "biuf":
            stored = np.empty(len(numeric), dtype=[(_OBJECT_NUMBERS, numeric.dtype)])
            stored[_OBJECT_NUMBERS] = numeric
            return stored
    return classes.astype(str)


def _equal_labels(classes: np.ndarray, label: Any) -> np.ndarray:
    try:
        return np.asarray(classes == label, dtype=bool).reshape(len(classes))
    except (TypeError, ValueError):
        return np.zeros(len(classes), dtype=bool)


def _score_weights(sample_weight, n):
    if sample_weight is None:
        return None
    return _as_targets(sample_weight, n, "sample_weight").astype(np.float64)


class _Regressor(BaseSVM):
    _estimator_type = "regressor"

    def score(self, X: ArrayLike, y: ArrayLike,
              sample_weight: Optional[ArrayLike] = None) -> float:
        """Coefficient of determination R^2 of predict(X) against y.

        1 - sum of squared residuals / sum of squared deviations from y's
        mean. With fewer than two samples it is undefined: NaN, with a
        warning. A constant y gives 1.0 when predicted exactly, else 0.0.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
        sample_weight : array-like of shape (n_samples,), optional

        Returns
        -------
        float
        """
        y = _as_targets(y, _data.n_samples(X)).astype(np.float64)
        weights = _score_weights(sample_weight, len(y))
        weights = np.ones(len(y)) if weights is None else weights
        if len(y) < 2:
            warnings.warn("R^2 is not defined for fewer than two samples", UserWarning,
                          stacklevel=2)
            return float("nan")
        predicted = self.predict(X)
        residual = np.sum(weights * (y - predicted) ** 2)
        total = np.sum(weights * (y - np.average(y, weights=weights)) ** 2)
        if total == 0:
            return 1.0 if residual == 0 else 0.0
        return float(1.0 - residual / total)


class SVC(_Classifier):
    """C-support vector classification (one-against-one for several classes).

    Parameters
    ----------
    C : float, default 1.0
        Penalty of the margin violations, > 0.
    kernel : {"linear", "poly", "rbf", "sigmoid", "precomputed"}, default "rbf"
    degree : int, default 3
        Degree of the polynomial kernel, >= 0.
    gamma : "scale", "auto" or float, default "auto"
        Kernel coefficient: "auto" is 1 / n_features, "scale"
        1 / (n_features * X.var()), with n_features the width of X.
    coef0 : float, default 0.0
        Constant of the polynomial and sigmoid kernels.
    shrinking : bool, default True
    probability : bool, default False
        Fit pairwise sigmoids by internal cross-validation (random), for
        predict_proba and predict_log_proba.
    tol : float, default 1e-3
        Stopping tolerance of the solver, > 0.
    cache_size : float, default 100
        Kernel cache in MB.
    class_weight : dict, "balanced" or None
        Factor of C per class label; "balanced" gives each class
        n_samples / (n_classes * its count).
    verbose : bool, default False
        Log the library's messages at INFO (else DEBUG) on the 'svmkit' logger.
    decision_function_shape : {"ovr", "ovo"}, default "ovr"
    break_ties : bool, default False
        predict by the argmax of the "ovr" decision columns instead of the vote.
    max_iter : int, default -1
        Solver iterations of each sub-problem at most (-1: no limit); a
        solver run that reaches it stops there with a RuntimeWarning, and
        the model is usable.
    n_jobs : int or None
        Library threads: None or -1 all processors, -2 all but one, ...
    random_state : None, int, RandomState or Generator
        Seed of the probability fitting's folds, drawn afresh at each fit
        (None draws it from numpy's global generator).
    """

    _svm_type = _lib.C_SVC

    def __init__(self, *, C=_C, kernel="rbf", degree=_DEGREE, gamma="auto", coef0=_COEF0,
                 shrinking=_SHRINKING, probability=_PROBABILITY, tol=_TOL, cache_size=_CACHE,
                 class_weight=None, verbose=False, decision_function_shape="ovr",
                 break_ties=False, max_iter=-1, n_jobs=None, random_state=None):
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
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.max_iter = max_iter
        self.n_jobs = n_jobs
        self.random_state = random_state


class NuSVC(_Classifier):
    """nu-support vector classification.

    Parameters
    ----------
    nu : float, default 0.5
        Upper bound on the fraction of margin errors and lower bound on the
        fraction of support vectors, in (0, 1].

    The other parameters are those of SVC (class_weight scales each class's
    share of the weighted totals).
    """

    _svm_type = _lib.NU_SVC

    def __init__(self, *, nu=_NU, kernel="rbf", degree=_DEGREE, gamma="auto", coef0=_COEF0,
                 shrinking=_SHRINKING, probability=_PROBABILITY, tol=_TOL, cache_size=_CACHE,
                 class_weight=None, verbose=False, decision_function_shape="ovr",
                 break_ties=False, max_iter=-1, n_jobs=None, random_state=None):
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
        self.decision_function_shape = decision_function_shape
        self.break_ties = break_ties
        self.max_iter = max_iter
        self.n_jobs = n_jobs
        self.random_state = random_state


class OneClassSVM(BaseSVM):
    """One-class distribution estimation: predict gives +1 inside, -1 outside.

    Parameters
    ----------
    nu : float, default 0.5
        Upper bound on the fraction of outliers, in (0, 1].

    The kernel, tolerance, cache, verbose and n_jobs parameters are those of SVC.
    """

    _svm_type = _lib.ONE_CLASS
    _estimator_type = "outlier_detector"

    def __init__(self, *, kernel="rbf", degree=_DEGREE, gamma="auto", coef0=_COEF0, tol=_TOL,
                 nu=_NU, shrinking=_SHRINKING, cache_size=_CACHE, verbose=False, max_iter=-1,
                 n_jobs=None):
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.tol = tol
        self.nu = nu
        self.shrinking = shrinking
        self.cache_size = cache_size
        self.verbose = verbose
        self.max_iter = max_iter
        self.n_jobs = n_jobs

    def fit(self, X: ArrayLike, y: Any = None,
            sample_weight: Optional[ArrayLike] = None) -> "OneClassSVM":
        """Train on X; y is ignored. See BaseSVM.fit for the parameters."""
        return super().fit(X, None, sample_weight)

    def _training_targets(self, y, n):
        return np.zeros(n)

    def predict(self, X: ArrayLike) -> np.ndarray:
        """+1 (int) for the rows of X inside the estimated support, -1 outside.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of int64, shape (n_samples,)
        """
        return super().predict(X).astype(np.int64)

    @property
    def offset_(self) -> float:
        """decision_function(X) = score_samples(X) - offset_."""
        self._fitted()
        return float(-self.intercept_[0])

    def score_samples(self, X: ArrayLike) -> np.ndarray:
        """The kernel expansion of each row of X without the offset.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        return self.decision_function(X) + self.offset_

    def fit_predict(self, X: ArrayLike, y: Any = None) -> np.ndarray:
        """fit(X) followed by predict(X)."""
        return self.fit(X).predict(X)


class SVR(_Regressor):
    """epsilon-support vector regression.

    Parameters
    ----------
    epsilon : float, default 0.1
        Width of the insensitive zone, >= 0.
    probability : bool, default False
        Fit the scale of a Laplace noise model (probA_[0]) by internal
        cross-validation, seeded from random_state.

    The other parameters are those of SVC.
    """

    _svm_type = _lib.EPSILON_SVR

    def __init__(self, *, kernel="rbf", degree=_DEGREE, gamma="auto", coef0=_COEF0, tol=_TOL,
                 C=_C, epsilon=_EPSILON, shrinking=_SHRINKING, probability=_PROBABILITY,
                 cache_size=_CACHE, verbose=False, max_iter=-1, n_jobs=None, random_state=None):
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
        self.max_iter = max_iter
        self.n_jobs = n_jobs
        self.random_state = random_state


class NuSVR(_Regressor):
    """nu-support vector regression.

    Parameters
    ----------
    nu : float, default 0.5
        Bound on the fraction of support vectors, in (0, 1].

    The other parameters are those of SVR.
    """

    _svm_type = _lib.NU_SVR

    def __init__(self, *, nu=_NU, C=_C, kernel="rbf", degree=_DEGREE, gamma="auto",
                 coef0=_COEF0, shrinking=_SHRINKING, probability=_PROBABILITY, tol=_TOL,
                 cache_size=_CACHE, verbose=False, max_iter=-1, n_jobs=None, random_state=None):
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
        self.max_iter = max_iter
        self.n_jobs = n_jobs
        self.random_state = random_state


_BY_TYPE = {cls._svm_type: cls for cls in (SVC, NuSVC, OneClassSVM, SVR, NuSVR)}


def load(path: PathLike) -> BaseSVM:
    """Read a model file into a fitted estimator of the model's kind.

    The labels file that `save` writes beside it (PATH.labels.npy) restores
    the classes of labels the file cannot hold. n_features_in_ is the
    largest support-vector index (the rows of X must have at least that
    many columns), feature_names_in_ is unknown.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    SVC, NuSVC, OneClassSVM, SVR or NuSVR
    """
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
    if model.kernel_type == _lib.PRECOMPUTED:
        width = int(model.sv_values.max(initial=0))
    else:
        width = int(model.sv_indices.max(initial=0))
    if isinstance(estimator, _Classifier):
        labels_path = os.fsdecode(path) + LABELS_SUFFIX
        classes = None
        if os.path.exists(labels_path):
            classes = np.load(labels_path, allow_pickle=False)
            if classes.ndim != 1 or len(classes) != model.nr_class:
                raise ValueError(f"{labels_path} does not hold the {model.nr_class} labels "
                                 f"of {os.fsdecode(path)}")
            if classes.dtype.names == (_OBJECT_NUMBERS,):
                classes = classes[_OBJECT_NUMBERS].astype(object)
        try:
            estimator._set_model(model, width, False, classes)
        except ValueError:
            raise ValueError(f"{labels_path} does not hold the labels of {os.fsdecode(path)}") \
                from None
    else:
        estimator._set_model(model, width, False)
    estimator._exact_width = False
    return estimator
