"""Training one model, or one cross-validation, on a Dask cluster.

    from svmkit import SVC, distributed
    model = distributed.fit(SVC(C=10, random_state=1), X, y, client)

A multi-class model is a set of independent class-pair problems and a
cross-validation a set of independent folds. `fit` and `cross_validate`
run those parts as Dask tasks and assemble the result on the client:

- The client builds the problem as the estimator's own `fit` does, seeds a
  library context with the estimator's seed, takes the state of its random
  stream and plans the call (the plan validates the parameters, so a bad
  parameter is refused before anything is sent, and makes every random
  draw up front).
- The training set goes to every worker once (as a worker plugin, see
  SharedData), and to a worker that joins during the call. A task
  carries only the parameter record's numbers, the random state's words
  and its part's index: the worker plans the same problem from the same
  state, which gives the same plan, and solves its part in a context of
  its own, returning the part's exported bytes.
- Tasks are submitted largest part first, only as many at a time as the
  cluster has worker threads (counted again whenever a part finishes, so
  workers may come and go); each finished part lets the next one in.
- The client imports the parts and assembles them: the model (and its
  messages) or the predictions are exactly those of the local call, so a
  saved model file is byte-identical to a local fit's, whatever the number
  of workers, on workers whose processors are of the client's kind.

When a worker dies, the scheduler runs its tasks again on another worker
(the nanny restarts the dead one, which receives the data as it joins); the
result does not change.

Every estimator is accepted. SVC and NuSVC spread their class pairs;
OneClassSVM, SVR and NuSVR train a single function, which runs as one task
(with probability information for regression inside that task), so they
gain nothing from the cluster beyond running elsewhere.
"""

import pickle
import threading
import uuid
from typing import Any, List, Optional, Sequence

import numpy as np

from . import _data, _lib
from ._lib import DoublePtr, IntPtr, Parameter, lib
from ._parts import Context
from .estimators import BaseSVM, PreparedFit, _Classifier

__all__ = ["fit", "cross_validate", "cross_validations", "TrainingData", "Prepared"]

_SCALARS = ("svm_type", "kernel_type", "degree", "gamma", "coef0", "cache_size", "eps", "C",
            "nu", "p", "shrinking", "probability")


def _portable(param):
    """The parameter record as plain numbers, to rebuild it in another process."""
    n = param.nr_weight
    labels = [int(param.weight_label[i]) for i in range(n)]
    weights = [float(param.weight[i]) for i in range(n)]
    return tuple(getattr(param, name) for name in _SCALARS) + (tuple(labels), tuple(weights))


def _record(portable):
    """The parameter record of _portable's numbers and the arrays it points to."""
    param = Parameter()
    for name, value in zip(_SCALARS, portable):
        setattr(param, name, value)
    labels = np.array(portable[-2], dtype=np.int32)
    factors = np.array(portable[-1], dtype=np.float64)
    param.nr_weight = len(labels)
    param.weight_label = labels.ctypes.data_as(IntPtr)
    param.weight = factors.ctypes.data_as(DoublePtr)
    return param, (labels, factors)


class TrainingData:
    """The training set as it travels to the workers: the rows, targets, weights.

    The rows are the library's node block (kernel rows for the precomputed
    kernel) and the start of each row in it, which a worker uses as they
    are. Each process builds the problem record once, on first use, and
    shares it among its tasks.
    """

    def __init__(self, rows, y, weights=None):
        self.nodes = rows.nodes
        self.starts = rows.starts
        self.y = np.ascontiguousarray(y, dtype=np.float64)
        self.weights = None if weights is None else np.ascontiguousarray(weights, np.float64)
        self._rows = rows
        self._problem = None
        self._lock = threading.Lock()

    @property
    def nbytes(self):
        """Bytes of the arrays that travel."""
        arrays = [self.nodes, self.starts, self.y] + (
            [] if self.weights is None else [self.weights])
        return sum(a.nbytes for a in arrays)

    def problem(self):
        """The library's problem record over this process's copy of the data."""
        with self._lock:
            if self._rows is None:
                self._rows = _data.Rows(self.nodes, self.starts)
            if self._problem is None:
                self._problem = _data.problem(self._rows, self.y)
            return self._problem

    def __getstate__(self):
        return {"nodes": self.nodes, "starts": self.starts, "y": self.y,
                "weights": self.weights}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._rows = None
        self._problem = None
        self._lock = threading.Lock()


class SharedData:
    """The data of one call, held by every worker of the cluster while the call runs.

    Registered as a worker plugin: the scheduler sends it to every worker
    once, and to every worker that joins (one restarted after a death), and
    unregistering it frees it everywhere. Scattered data would be managed
    by Dask's memory manager instead, which drops the replicas on workers
    that have no waiting task for them (between two of our tasks) and sends
    the data again for the next task.
    """

    def __init__(self, name, data):
        self.name = name
        self.data = data


def _shared(name):
    from distributed import get_worker

    return get_worker().plugins[name].data


def solve_part(name, portable, state, folds, k, threads):
    """A task: plan the call as the client did and solve part k; the part's bytes.

    name: the worker plugin (SharedData) that holds the data. folds is None
    for a training, else the number of folds of a cross-validation.
    """
    data = _shared(name)
    problem = data.problem()
    param, _keep = _record(portable)
    with Context(threads, messages=False) as ctx:
        ctx.set_random_state(state)
        if folds is None:
            plan = ctx.plan_train(problem, param, data.weights)
        else:
            plan = ctx.plan_cross_validation(problem, param, folds, data.weights)
        try:
            return ctx.solve_part(plan, k)
        finally:
            plan.close()


# The estimators' own preparation of a fit: the cluster fit gives the
# library exactly what the local fit gives it.
Prepared = PreparedFit


class _Call:
    """A prepared call and the client's context, seeded and checked."""

    def __init__(self, estimator, X, y, sample_weight, folds=None):
        self.prepared = Prepared(estimator, X, y, sample_weight)
        self.folds = folds
        # The estimator's own context for its messages and warnings, seeded
        # as its fit seeds it; planning and assembling solve nothing.
        self.context = estimator._context(self.prepared.seed)
        self.state = self.context.random_state()
        # Refused here, before anything is sent.
        p = self.prepared
        self.context.check_parameter(p.problem, p.param, p.weights)

    def plan(self):
        p = self.prepared
        if self.folds is None:
            return self.context.plan_train(p.problem, p.param, p.weights)
        return self.context.plan_cross_validation(p.problem, p.param, self.folds, p.weights)

    def data(self):
        p = self.prepared
        return TrainingData(p.rows, p.y, p.weights)

    def close(self):
        self.context.close()


def _schedule(client, data, jobs, threads_per_task):
    """Run every part of every job as a task; for each job, its parts' bytes in part order.

    jobs: (portable parameters, random state, folds, part sizes) of each
    planned call on `data`, which goes to every worker once for all of them.
    """
    from distributed import as_completed

    tasks = [(j, k) for j, job in enumerate(jobs) for k in range(len(job[3]))]
    size = {(j, k): int(jobs[j][3][k]) for j, k in tasks}
    nthreads = list(client.nthreads().values()) or [1]
    if threads_per_task is None:
        # One thread a task when there are parts for every worker thread;
        # fewer parts get more threads each, at most a worker's own count.
        threads_per_task = max(1, min(min(nthreads), sum(nthreads) // max(len(tasks), 1)))

    def capacity():
        """Tasks the cluster runs at once now (workers may come and go)."""
        return max(1, sum(client.nthreads().values()) // threads_per_task)
    order = sorted(tasks, key=lambda task: (-size[task], task))
    token = uuid.uuid4().hex
    shared = f"svmkit-data-{token}"
    keys = {}

    def submit(task):
        j, k = task
        portable, state, folds, _sizes = jobs[j]
        future = client.submit(solve_part, shared, portable, state, folds, k, threads_per_task,
                               key=f"svmkit-part-{token}-{j}-{k}", priority=size[task],
                               pure=False)
        keys[future.key] = task
        return future

    waiting = list(reversed(order))  # the next task at the end
    running = as_completed()
    results = [[None] * len(job[3]) for job in jobs]
    in_flight = 0

    def top_up():
        nonlocal in_flight
        free = capacity() - in_flight
        while waiting and free > 0:
            running.add(submit(waiting.pop()))
            in_flight += 1
            free -= 1

    try:
        client.register_worker_plugin(SharedData(shared, data), name=shared)
        top_up()
        for future in running:
            j, k = keys[future.key]
            results[j][k] = future.result()
            future.release()
            in_flight -= 1
            top_up()
    finally:
        running.clear()
        try:
            client.unregister_worker_plugin(shared)
        except Exception as error:  # a worker that never got it; not the call's failure
            _lib.logger.debug("unregistering %s: %s", shared, error)
    return results


def fit(estimator: BaseSVM, X: Any, y: Any, client: Any, sample_weight: Any = None,
        threads_per_task: Optional[int] = None) -> BaseSVM:
    """Fit `estimator` with its class pairs solved on the Dask cluster of `client`.

    Parameters
    ----------
    estimator : SVC, NuSVC, OneClassSVM, SVR or NuSVR
        Fitted in place, as its own ``fit`` would fit it.
    X, y, sample_weight
        As for ``estimator.fit``; sample_weight is one factor >= 0 per
        sample (the library's instance weights).
    client : distributed.Client
        The cluster that solves the parts.
    threads_per_task : int, optional
        Library threads of each task. Default: 1 when there are at least as
        many parts as worker threads, else more, up to the smallest
        worker's thread count.

    Returns
    -------
    estimator
        Fitted: its model is the one its local ``fit`` gives (the saved
        model file byte-identical) on workers of the client's processor
        kind.

    Raises
    ------
    ValueError
        For a bad parameter or input, before anything is sent.
    """
    call = _Call(estimator, X, y, sample_weight)
    try:
        try:
            plan = call.plan()
            try:
                job = (_portable(call.prepared.param), call.state, None, plan.sizes)
                [parts] = _schedule(client, call.data(), [job], threads_per_task)
                pointer = call.context.assemble_model(plan, parts)
            finally:
                plan.close()
        finally:
            call.context.finish()
        try:
            return call.prepared.finish(pointer)
        finally:
            lib.svm_destroy_model(pointer)
    finally:
        call.close()


def cross_validate(estimator: BaseSVM, X: Any, y: Any, client: Any, folds: int = 5,
                   sample_weight: Any = None,
                   threads_per_task: Optional[int] = None) -> np.ndarray:
    """Cross-validated predictions of every sample, the folds solved on the cluster.

    Parameters
    ----------
    estimator : SVC, NuSVC, OneClassSVM, SVR or NuSVR
        Its parameters and random_state (the seed of the folds) are used;
        it is not fitted.
    X, y, sample_weight
        As for ``estimator.fit``.
    client : distributed.Client
    folds : int, default 5
    threads_per_task : int, optional
        As for `fit`.

    Returns
    -------
    ndarray of shape (n_samples,)
        The values of the library's local cross-validation seeded with the
        estimator's random_state (svm_context_cross_validation): classes
        (in y's kind) for classifiers, values for regression, +1/-1 for
        one-class models.
    """
    folds = _lib.fold_count(folds)
    call = _Call(estimator, X, y, sample_weight, folds=folds)
    try:
        try:
            plan = call.plan()
            try:
                job = (_portable(call.prepared.param), call.state, folds, plan.sizes)
                [parts] = _schedule(client, call.data(), [job], threads_per_task)
                target = call.context.assemble_targets(plan, parts, len(call.prepared.rows))
            finally:
                plan.close()
        finally:
            call.context.finish()
    finally:
        call.close()
    if isinstance(estimator, _Classifier):
        return _classes_of(estimator, target)
    return target


def cross_validations(client: Any, data: Any, params: Sequence[Parameter],
                      seeds: Sequence[int], folds: int,
                      threads_per_task: Optional[int] = None) -> List[np.ndarray]:
    """Several library cross-validations of one data set, every fold of each a task.

    Parameters
    ----------
    client : distributed.Client
    data : TrainingData or similar
        What the tasks share, sent to each worker once: any picklable
        object with a ``problem()`` method giving its problem record and a
        ``weights`` attribute (None or an array of instance weights).
    params : sequence of the library's parameter records
    seeds : sequence of int
        The seed of each cross-validation.
    folds : int
    threads_per_task : int, optional
        As for `fit`.

    Returns
    -------
    list of ndarray
        The targets of each call: those of a local
        svm_context_cross_validation on a context with that seed. The
        parameters are checked, and every plan made, before anything is
        sent.
    """
    folds = _lib.fold_count(folds)
    problem = data.problem()
    calls = []
    try:
        for param, seed in zip(params, seeds):
            context = Context(1, messages=False)
            calls.append([context, None])
            context.seed(seed)
            state = context.random_state()
            context.check_parameter(problem, param, data.weights)
            plan = context.plan_cross_validation(problem, param, folds, data.weights)
            calls[-1][1] = plan
            calls[-1].append((_portable(param), state, folds, plan.sizes))
        results = _schedule(client, data, [call[2] for call in calls], threads_per_task)
        return [context.assemble_targets(plan, parts, problem.l)
                for (context, plan, _job), parts in zip(calls, results)]
    finally:
        for context, plan, *_ in calls:
            if plan is not None:
                plan.close()
            context.close()


def _classes_of(estimator, target):
    """The classes (in y's own kind) of the library labels that a classifier's fit chose."""
    classes = estimator.__dict__.pop("_fit_classes")
    library = estimator.__dict__.pop("_fit_library_labels")
    estimator.__dict__.pop("_fit_class_weight", None)
    order = np.argsort(library)
    return classes[order[np.searchsorted(library[order], target)]]


def task_bytes(data, portable, state, folds=None):
    """Pickled sizes: the data sent to each worker, and the arguments of one task."""
    return len(pickle.dumps(data, protocol=5)), len(
        pickle.dumps((portable, state, folds, 0, 1), protocol=5))
