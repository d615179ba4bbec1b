"""Cross-validated grid search: pooled scores (grid_search) and a search object (GridSearch).

grid_search scores each grid point by one library cross-validation
(svm_context_cross_validation) of the whole data: the predictions of all
folds pooled into one accuracy (what `svmkit train --folds` prints) or R^2
(1 - the mean squared error it prints / the variance of y; the squared
correlation it prints beside that is another number). Each point runs on
a library context of its own seeded with
`seed`, so each point sees the same folds wherever and in whatever order
it runs: locally on threads (n_jobs of them), or on a Dask cluster; the
scores depend neither on the number of workers nor on the cluster.

GridSearch builds its own folds and fits and scores an estimator per fold,
so that any scoring works; see its documentation.

On a Dask cluster the data goes to each worker process once and tasks
carry only their parameters: grid_search through svmkit.distributed, which
spreads the folds of every point; GridSearch scatters (X, y) to every
worker and submits a task per (point, fold).
"""

import concurrent.futures
import itertools
import threading
import time
from dataclasses import dataclass

import numpy as np
import scipy.sparse

from . import _data, _lib, _parts
from .estimators import SVC, NotFittedError, OneClassSVM, _Classifier, _Regressor

_ACCURACY, _R2 = "accuracy", "r2"


@dataclass
class SearchResult:
    """Scores of the grid points, in the order of `params`.

    The score is the cross-validated accuracy for classifiers and one-class
    models (against y of +1 and -1) and the coefficient of determination R^2
    for regression.
    """

    params: list
    scores: np.ndarray
    scoring: str

    @property
    def best_index(self):
        """Position in `params` of the highest score (the first of equal ones)."""
        return int(np.argmax(self.scores))

    @property
    def best_params(self):
        """The grid point of the highest score."""
        return self.params[self.best_index]

    @property
    def best_score(self):
        """The highest score."""
        return float(self.scores[self.best_index])


class SearchData:
    """The training set as it travels to the workers: the library's rows and targets."""

    def __init__(self, estimator, X, y):
        rows, self.n_features, _, matrix = estimator._training_rows(X)
        self.variance = _data.variance(matrix) if matrix is not None else 0.0
        # One-class training ignores y; the score compares it with the predictions.
        if isinstance(estimator, OneClassSVM):
            self.y = _data_targets(y, len(rows))
        else:
            self.y = estimator._training_targets(y, len(rows))
        self.classes = getattr(estimator, "_fit_classes", None)
        self.library_labels = getattr(estimator, "_fit_library_labels", None)
        self.nodes, self.starts = rows.nodes, rows.starts
        self.weights = None
        self._rows = rows
        self._problem = None
        self._lock = threading.Lock()

    def rows(self):
        """The library's vectors over the node block, made once: a worker's
        threads share them, and a second copy could replace the one a
        running task points into."""
        with self._lock:
            if self._rows is None:
                self._rows = _data.Rows(self.nodes, self.starts)
            return self._rows

    def problem(self):
        """The problem record over the rows, made once (a worker's tasks share it)."""
        rows = self.rows()
        with self._lock:
            if self._problem is None:
                self._problem = _data.problem(rows, self.y)
            return self._problem

    def parameter(self, estimator):
        """The library's parameter record of `estimator` for this data."""
        if self.classes is not None:
            estimator._fit_classes, estimator._fit_library_labels = self.classes, self.library_labels
        return estimator._parameter(self.n_features, lambda: self.variance,
                                    estimator._class_weights(self.y, None))

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_rows"] = state["_problem"] = state["_lock"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()


def _data_targets(y, n):
    y = np.asarray(y, dtype=np.float64)
    if y.shape != (n,):
        raise ValueError(f"y must be 1-dimensional with {n} entries, not of shape {y.shape}")
    return y


def expand_grid(param_grid):
    """The grid points of a dict of lists, or of a list of such dicts.

    The first parameter varies slowest, the last fastest.
    """
    grids = [param_grid] if isinstance(param_grid, dict) else list(param_grid)
    points = []
    for grid in grids:
        names = list(grid)
        for values in itertools.product(*(_grid_values(name, grid[name]) for name in names)):
            points.append(dict(zip(names, values)))
    return points


def _grid_values(name, values):
    """The list of a grid's values of `name`; a string or a single value is refused
    (a string would give a point for each of its characters)."""
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise ValueError(f"param_grid[{name!r}] must be a list of values, not {values!r}")
    return list(values)


def cross_validate(data, estimator_class, params, folds, seed, threads=1):
    """The library's cross-validation on a context seeded with seed; the predictions."""
    estimator = estimator_class(**params)
    param, _weights = data.parameter(estimator)
    problem = _data.problem(data.rows(), data.y)
    with _parts.Context(threads, messages=False) as context:
        context.seed(seed)
        return context.cross_validation(problem, param, folds)


def score(y, predictions, scoring):
    """R^2 ("r2") or accuracy of pooled cross-validation predictions against y."""
    if scoring == _R2:
        total = np.sum((y - y.mean()) ** 2)
        return float(1.0 - np.sum((y - predictions) ** 2) / total)
    return float(np.mean(predictions == y))


def _evaluate(data, estimator_class, params, folds, seed, scoring, threads):
    predictions = cross_validate(data, estimator_class, params, folds, seed, threads)
    return score(data.y, predictions, scoring)


def _pool_size(n_jobs, tasks):
    """Local threads for `tasks` tasks: None or -1 one per processor, -2 all but
    one, and so on, as for the estimators; at least one, at most one a task."""
    if n_jobs is None or n_jobs == -1:
        workers = _lib.available_cpus()
    elif int(n_jobs) < -1:
        workers = _lib.available_cpus() + 1 + int(n_jobs)
    else:
        workers = int(n_jobs)
    return max(1, min(workers, tasks))


def _run_locally(data, tasks, n_jobs):
    """The tasks on n_jobs threads (see _pool_size), each on its own context."""
    workers = _pool_size(n_jobs, len(tasks))
    if workers == 1:
        return [_evaluate(data, *task) for task in tasks]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda task: _evaluate(data, *task), tasks))


def _run_on_cluster(client, data, tasks):
    """Every fold of every point as a task of its own (see svmkit.distributed).

    The data is scattered once; the targets of each point are those of its
    local cross-validation, so the scores are the same.
    """
    from . import distributed

    records = [data.parameter(estimator_class(**params))
               for estimator_class, params, *_ in tasks]
    targets = distributed.cross_validations(
        client, data, [param for param, _keep in records], [task[3] for task in tasks],
        tasks[0][2], threads_per_task=tasks[0][5])
    return [score(data.y, predictions, task[4]) for predictions, task in zip(targets, tasks)]


def grid_search(X, y, param_grid, folds=5, client=None, seed=0, estimator=None,
                n_jobs=None, threads_per_point=1):
    """Cross-validate every point of `param_grid` and return a SearchResult.

    X, y: training data as for `estimator.fit` (default an SVC()); the
    grid's parameters override the estimator's. `param_grid` is a dict of
    parameter name -> list of values, or a list of such dicts.
    folds: number of cross-validation folds.
    seed: the seed of each point's cross-validation (that of
    `svmkit train --seed`).
    client: a dask.distributed.Client to evaluate the points on its
    workers, every fold of every point a task of its own (largest first,
    as many at once as the cluster has threads); None evaluates them on
    n_jobs local threads (None or -1: one per processor, -2 all but one, ...;
    1: one after another).
    threads_per_point: the library's thread count for each evaluation (for
    each fold on a cluster).
    """
    folds = _lib.fold_count(folds)
    estimator = SVC() if estimator is None else estimator
    estimator_class = type(estimator)
    base = estimator.get_params()
    points = expand_grid(param_grid)
    if not points:
        raise ValueError("param_grid has no points")
    data = SearchData(estimator, X, y)
    scoring = _R2 if isinstance(estimator, _Regressor) else _ACCURACY
    tasks = []
    for point in points:
        unknown = sorted(set(point) - set(base))
        if unknown:
            raise ValueError(f"{estimator_class.__name__} has no parameter {unknown[0]!r}; "
                             f"valid parameters: {', '.join(base)}")
        params = dict(base, **point)
        _check(data, estimator_class(**params))
        tasks.append((estimator_class, params, folds, seed, scoring, threads_per_point))
    if client is None:
        scores = _run_locally(data, tasks, n_jobs)
    else:
        scores = _run_on_cluster(client, data, tasks)
    return SearchResult(points, np.array(scores, dtype=np.float64), scoring)


def _check(data, estimator):
    """Reject a bad grid point here, with the library's message, before any work."""
    param, _weights = data.parameter(estimator)
    with _parts.Context(1, messages=False) as context:
        try:
            context.check_parameter(_data.problem(data.rows(), data.y), param)
        except ValueError as error:
            raise ValueError(f"{estimator!r}: {error}") from None


# -- GridSearch ---------------------------------------------------------------

def _take(X, rows):
    """The given rows of X (array, scipy.sparse matrix or DataFrame)."""
    if hasattr(X, "iloc"):
        return X.iloc[rows]
    if scipy.sparse.issparse(X):
        return X.tocsr()[rows] if X.format != "csr" else X[rows]
    return np.asarray(X)[rows]


def make_folds(y, cv, stratified, random_state):
    """(train, test) index pairs of cv folds: shuffled, and stratified when asked.

    The instances are shuffled with numpy.random.RandomState(random_state).
    Stratified: each class's instances, in shuffled order, are dealt to the
    folds in turn (the deal continues from one class to the next), so every
    fold holds each class's share to within one instance and the folds'
    sizes differ by at most one. Otherwise the shuffled instances are cut
    into cv consecutive pieces of sizes differing by at most one.
    """
    n = len(y)
    if cv > n:
        raise ValueError(f"cv={cv} folds need at least {cv} samples, not {n}")
    order = np.random.RandomState(random_state).permutation(n)
    fold_of = np.empty(n, dtype=np.int64)
    if stratified:
        shuffled = np.asarray(y)[order]
        _, codes = np.unique(shuffled, return_inverse=True)
        dealt = 0
        for code in range(codes.max() + 1):
            members = order[codes == code]
            fold_of[members] = (dealt + np.arange(len(members))) % cv
            dealt += len(members)
    else:
        for k, piece in enumerate(np.array_split(order, cv)):
            fold_of[piece] = k
    everything = np.arange(n)
    return [(everything[fold_of != k], everything[fold_of == k]) for k in range(cv)]


def _neg_log_loss(estimator, X, y):
    """Minus the mean log of the probability given to each instance's class."""
    probabilities = estimator.predict_proba(X)
    classes = list(estimator.classes_)
    try:
        columns = np.array([classes.index(label) for label in np.asarray(y).tolist()])
    except ValueError:
        raise ValueError("neg_log_loss: a test label is not among the fold's training "
                         "classes") from None
    chosen = probabilities[np.arange(len(columns)), columns]
    return float(np.mean(np.log(np.clip(chosen, 1e-15, 1.0))))


def _accuracy(estimator, X, y):
    return float(np.mean(estimator.predict(X) == np.asarray(y)))


def _r2(estimator, X, y):
    return estimator.score(X, y)


_SCORERS = {"accuracy": _accuracy, "neg_log_loss": _neg_log_loss, "r2": _r2}


def _take_columns(X, columns):
    """The given columns of X (array, scipy.sparse matrix or DataFrame)."""
    if hasattr(X, "iloc"):
        return X.iloc[:, columns]
    if scipy.sparse.issparse(X):
        return X.tocsc()[:, columns]
    return np.asarray(X)[:, columns]


def _fit_and_score(data, estimator_class, params, train, test, scorer):
    """Fit a fresh estimator on the train rows, score it on the test rows; (score, seconds).

    With kernel="precomputed", X is the kernel matrix of all the instances:
    the fit takes the train rows' kernel against the train rows, the score
    the test rows' kernel against the train rows.
    """
    X, y = data
    X_train, X_test = _take(X, train), _take(X, test)
    if params.get("kernel") == "precomputed":
        X_train, X_test = _take_columns(X_train, train), _take_columns(X_test, train)
    estimator = estimator_class(**params)
    start = time.perf_counter()
    estimator.fit(X_train, None if y is None else y[train])
    seconds = time.perf_counter() - start
    return float(scorer(estimator, X_test, None if y is None else y[test])), seconds


def _rank(scores):
    """1 for the best score; equal scores share the smallest rank; NaN ranks last."""
    keyed = np.where(np.isnan(scores), -np.inf, scores)
    return np.array([1 + int(np.sum(keyed > s)) for s in keyed], dtype=np.int32)


class GridSearch:
    """Search a parameter grid by fitting and scoring an estimator per fold.

    Parameters
    ----------
    estimator : SVC, NuSVC, OneClassSVM, SVR or NuSVR
        The template; each grid point overrides its parameters.
    param_grid : dict or list of dicts
        Parameter name -> list of values (see expand_grid); unknown names
        are refused with a ValueError before any work.
    cv : int or list of (train, test) index arrays, default 5
        An int k makes k folds (make_folds): stratified by class for
        classifiers, shuffled with random_state.
    scoring : "accuracy", "neg_log_loss", "r2" or callable, optional
        A callable is called as scoring(estimator, X_test, y_test) and
        returns a float, greater being better. Default: "accuracy" for
        classifiers and one-class models (against y of +1 and -1), "r2"
        for regression. "neg_log_loss" needs probability=True.
    refit : bool, default True
        Fit best_estimator_ on all of X with the best parameters.
    random_state : int, default 0
        Seeds the folds, and the estimator's random_state when it is None
        (one seed for every fit), so that the search gives the same result
        wherever it runs.
    client : dask.distributed.Client, optional
        Fit the (point, fold) tasks on the cluster's workers (the data is
        scattered to each worker once); else on n_jobs local threads.
    n_jobs : int, optional
        Local threads for the tasks (None or -1: one per processor, -2 all but
        one, ...). Each fold's fit uses the estimator's n_jobs library
        threads, one when that is None; the refit uses the estimator's own
        setting.

    Attributes
    ----------
    cv_results_ : dict
        "params" (the grid points), "param_<name>" (object arrays, None
        where a point does not set the name), "split<k>_test_score",
        "mean_test_score", "std_test_score", "rank_test_score" (1 is best),
        "mean_fit_time" and "std_fit_time" (seconds of each fold's fit).
    best_index_, best_params_, best_score_ : the point of highest mean score
        (the first of equal ones).
    best_estimator_ : the refitted estimator (refit=True).
    n_splits_ : the number of folds.

    The score of a point is the mean over its folds of the fold's score;
    grid_search instead pools the predictions of one library
    cross-validation into a single score.
    """

    def __init__(self, estimator, param_grid, *, cv=5, scoring=None, refit=True,
                 random_state=0, client=None, n_jobs=None):
        self.estimator = estimator
        self.param_grid = param_grid
        self.cv = cv
        self.scoring = scoring
        self.refit = refit
        self.random_state = random_state
        self.client = client
        self.n_jobs = n_jobs

    def _scorer(self):
        scoring = self.scoring
        if scoring is None:
            scoring = "r2" if isinstance(self.estimator, _Regressor) else "accuracy"
        if callable(scoring):
            return scoring
        if scoring not in _SCORERS:
            raise ValueError(f"scoring must be one of {sorted(_SCORERS)} or a callable, "
                             f"not {scoring!r}")
        if scoring == "neg_log_loss" and not self.estimator.get_params().get("probability"):
            raise ValueError("scoring='neg_log_loss' needs an estimator with probability=True")
        return _SCORERS[scoring]

    def _points(self):
        points = expand_grid(self.param_grid)
        valid = self.estimator.get_params()
        for point in points:
            unknown = sorted(set(point) - set(valid))
            if unknown:
                raise ValueError(f"{type(self.estimator).__name__} has no parameter "
                                 f"{unknown[0]!r}; valid parameters: {', '.join(valid)}")
        if not points:
            raise ValueError("param_grid has no points")
        return points

    def _folds(self, X, y):
        n = _data.n_samples(X)
        if isinstance(self.cv, (int, np.integer)) and not isinstance(self.cv, bool):
            if self.cv < 2:
                raise ValueError(f"cv must be at least 2, not {self.cv}")
            stratified = isinstance(self.estimator, _Classifier)
            labels = np.zeros(n) if y is None else np.asarray(y)
            return make_folds(labels, int(self.cv), stratified, self.random_state)
        folds = []
        for pair in self.cv:
            train, test = (np.asarray(part, dtype=np.int64) for part in pair)
            if len(train) == 0 or len(test) == 0 or train.min(initial=0) < 0 or \
                    max(train.max(initial=0), test.max(initial=0)) >= n:
                raise ValueError(f"cv: each fold needs non-empty train and test indices "
                                 f"in [0, {n})")
            folds.append((train, test))
        if not folds:
            raise ValueError("cv has no folds")
        return folds

    def fit(self, X, y=None) -> "GridSearch":
        """Score every grid point on every fold, then refit the best.

        Parameters
        ----------
        X : array-like, sparse matrix or DataFrame of shape (n_samples, n_features)
            For kernel="precomputed", the square kernel matrix of all the
            samples: each fold takes its rows' columns of the training fold.
        y : array-like of shape (n_samples,), optional for OneClassSVM

        Returns
        -------
        self
        """
        points = self._points()
        scorer = self._scorer()
        if y is None and not callable(self.scoring):
            raise ValueError("y is needed to score the folds (for OneClassSVM, +1 for "
                             "inliers and -1 for outliers), unless scoring is a callable")
        if y is not None:
            y = np.asarray(y)
            if y.ndim != 1 or len(y) != _data.n_samples(X):
                raise ValueError(f"y must be 1-dimensional with one entry per sample of X, "
                                 f"not of shape {y.shape}")
        folds = self._folds(X, y)
        base = self.estimator.get_params()
        if "random_state" in base and base["random_state"] is None:
            base["random_state"] = int(np.random.RandomState(self.random_state).randint(
                0, 2 ** 32, dtype=np.uint64))
        estimator_class = type(self.estimator)
        settings = [dict(base, **point) for point in points]
        for params in settings:  # refuse a bad point before any work
            estimator_class(**params)._parameter(1, lambda: 1.0)
        # The fold fits share the processors: unless the estimator says
        # otherwise, each runs on one library thread (results do not depend
        # on thread counts).
        fold_settings = [dict(params, n_jobs=1) if params.get("n_jobs") is None else params
                         for params in settings]
        tasks = [(estimator_class, params, train, test, scorer)
                 for params in fold_settings for train, test in folds]
        if self.client is None:
            results = self._run_locally((X, y), tasks)
        else:
            shared = self.client.scatter((X, y), broadcast=True, hash=False)
            futures = [self.client.submit(_fit_and_score, shared, *task, pure=False)
                       for task in tasks]
            try:
                results = self.client.gather(futures)
            finally:
                self.client.cancel(futures + [shared])
        k = len(folds)
        scores = np.array([r[0] for r in results], dtype=np.float64).reshape(len(points), k)
        seconds = np.array([r[1] for r in results], dtype=np.float64).reshape(len(points), k)
        results = {"params": points}
        for name in sorted({name for point in points for name in point}):
            results[f"param_{name}"] = np.array([point.get(name) for point in points],
                                                dtype=object)
        for fold in range(k):
            results[f"split{fold}_test_score"] = scores[:, fold]
        results["mean_test_score"] = scores.mean(axis=1)
        results["std_test_score"] = scores.std(axis=1)
        results["rank_test_score"] = _rank(results["mean_test_score"])
        results["mean_fit_time"] = seconds.mean(axis=1)
        results["std_fit_time"] = seconds.std(axis=1)
        self.cv_results_ = results
        self.n_splits_ = k
        means = np.where(np.isnan(results["mean_test_score"]), -np.inf,
                         results["mean_test_score"])
        self.best_index_ = int(np.argmax(means))
        self.best_params_ = points[self.best_index_]
        self.best_score_ = float(results["mean_test_score"][self.best_index_])
        if self.refit:
            self.best_estimator_ = estimator_class(**settings[self.best_index_]).fit(X, y)
        return self

    def _run_locally(self, data, tasks):
        workers = _pool_size(self.n_jobs, len(tasks))
        if workers == 1:
            return [_fit_and_score(data, *task) for task in tasks]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            return list(pool.map(lambda task: _fit_and_score(data, *task), tasks))

    def _best(self):
        if not hasattr(self, "best_estimator_"):
            raise NotFittedError("this GridSearch has no best_estimator_: call fit with "
                                 "refit=True first")
        return self.best_estimator_

    def predict(self, X):
        """best_estimator_.predict(X)."""
        return self._best().predict(X)

    def score(self, X, y):
        """The search's scoring of best_estimator_ on X, y."""
        return self._scorer()(self._best(), X, y)
