"""Cross-validated grid search, in local processes or on a Dask cluster.

Cross-validation splits the data with the C library's rand(), a
process-global generator. Every grid point therefore runs in a worker
process that seeds it with srand(seed) right before that point's
cross-validation (under a lock, should a worker run several tasks at once),
so each point sees the same folds wherever and in whatever order it runs:
the scores do not depend on the number of workers or on the cluster.

The data goes to each worker process once: locally as the pool's
initializer argument, on Dask scattered to every worker with broadcast=True;
tasks carry only their parameters.
"""

import concurrent.futures
import itertools
import multiprocessing
import os
from dataclasses import dataclass

import numpy as np

from . import _data, _lib
from .estimators import SVC, OneClassSVM, _Regressor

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
        return int(np.argmax(self.scores))

    @property
    def best_params(self):
        return self.params[self.best_index]

    @property
    def best_score(self):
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
        self._rows = rows

    def rows(self):
        """The library's vectors over the node block."""
        if self._rows is None:
            self._rows = _data.Rows(self.nodes, self.starts)
        return self._rows

    def parameter(self, estimator):
        """The library's parameter record of `estimator` for this data."""
        if self.classes is not None:
            estimator._fit_classes, estimator._fit_library_labels = self.classes, self.library_labels
        return estimator._parameter(self.n_features, lambda: self.variance,
                                    estimator._class_weights(self.y, None))

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_rows"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)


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
        for values in itertools.product(*(list(grid[name]) for name in names)):
            points.append(dict(zip(names, values)))
    return points


def cross_validate(data, estimator_class, params, folds, seed, threads=1):
    """Seed rand() and run the library's cross-validation; returns the predictions."""
    estimator = estimator_class(**params)
    param, _weights = data.parameter(estimator)
    rows = data.rows()
    problem = _data.problem(rows, data.y)
    predictions = np.empty(len(rows))
    with _lib.library_output(False), _lib.seeded(seed):
        _lib.set_threads(threads)
        _lib.lib.svm_cross_validation(problem, param, folds, predictions.ctypes.data)
    return predictions


def score(y, predictions, scoring):
    if scoring == _R2:
        total = np.sum((y - y.mean()) ** 2)
        return float(1.0 - np.sum((y - predictions) ** 2) / total)
    return float(np.mean(predictions == y))


def _evaluate(data, estimator_class, params, folds, seed, scoring, threads):
    predictions = cross_validate(data, estimator_class, params, folds, seed, threads)
    return score(data.y, predictions, scoring)


# Local pool: the data a worker process received when it started.
_worker_data = None


def _receive(data):
    global _worker_data
    _worker_data = data


def _evaluate_in_worker(*task):
    return _evaluate(_worker_data, *task)


def _run_locally(data, tasks, n_jobs):
    workers = os.cpu_count() if n_jobs is None or n_jobs == -1 else n_jobs
    workers = max(1, min(workers, len(tasks)))
    if workers == 1:
        return [_evaluate(data, *task) for task in tasks]
    # Spawned, not forked: a fork would copy the state of the parent's threads.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=context, initializer=_receive, initargs=(data,)) as pool:
        return list(pool.map(_evaluate_in_worker, *zip(*tasks)))


def _run_on_cluster(client, data, tasks):
    shared = client.scatter(data, broadcast=True)
    futures = [client.submit(_evaluate, shared, *task, pure=False) for task in tasks]
    try:
        return client.gather(futures)
    finally:
        client.cancel(futures + [shared])


def grid_search(X, y, param_grid, folds=5, client=None, seed=0, estimator=None,
                n_jobs=None, threads_per_point=1):
    """Cross-validate every point of `param_grid` and return a SearchResult.

    X, y: training data as for `estimator.fit` (default an SVC()); the
    grid's parameters override the estimator's. `param_grid` is a dict of
    parameter name -> list of values, or a list of such dicts.
    folds: number of cross-validation folds.
    seed: srand() seed set before each point's cross-validation.
    client: a dask.distributed.Client to evaluate the points on its
    workers; None evaluates them in n_jobs local processes (None: one per
    core; 1: in this process). threads_per_point: the library's thread count
    for each evaluation.
    """
    if folds < 2:
        raise ValueError(f"folds must be at least 2, not {folds}")
    estimator = SVC() if estimator is None else estimator
    estimator_class = type(estimator)
    base = estimator.get_params()
    points = expand_grid(param_grid)
    data = SearchData(estimator, X, y)
    scoring = _R2 if isinstance(estimator, _Regressor) else _ACCURACY
    tasks = []
    for point in points:
        params = dict(base, **point)
        _check(data, estimator_class(**params))
        tasks.append((estimator_class, params, int(folds), seed, scoring, threads_per_point))
    if client is None:
        scores = _run_locally(data, tasks, n_jobs)
    else:
        scores = _run_on_cluster(client, data, tasks)
    return SearchResult(points, np.array(scores, dtype=np.float64), scoring)


def _check(data, estimator):
    """Reject a bad grid point here, with the library's message, before any work."""
    param, _weights = data.parameter(estimator)
    error = _lib.lib.svm_check_parameter(_data.problem(data.rows(), data.y), param)
    if error is not None:
        raise ValueError(f"{estimator!r}: {error.decode()}")
