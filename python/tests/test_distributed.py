"""Training and cross-validating on a Dask cluster: the results of the local calls.

Every model trained on a cluster is compared byte for byte, as a saved model
file, with the model a local fit of the same estimator writes; the local
fit is the estimator's own fit, or for instance weights the library's
one-call svm_context_train, neither of which goes through parts.
"""

import logging
import os
import pickle
import sys
import tempfile

import cloudpickle
import numpy as np
import pytest
import scipy.sparse
from distributed import Client, LocalCluster, WorkerPlugin

import svmkit
from svmkit import _parts, distributed
from svmkit._lib import lib

# The worker plugin below travels by value: workers need not import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def start_cluster(workers, threads=1):
    """A cluster of worker processes that listen on the loopback interface only."""
    # The HTTP servers of the scheduler and the workers (health and metrics
    # routes, served even without a dashboard) are bound to loopback too.
    return LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                        worker_dashboard_address="127.0.0.1:0",
                        scheduler_kwargs={"dashboard": False})


@pytest.fixture(scope="module", params=[2, 4], ids=["2-workers", "4-workers"])
def client(request):
    with start_cluster(request.param) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def glass(dataset):
    """Six classes of unequal sizes (15 pairs)."""
    return dataset("glass")


@pytest.fixture(scope="module")
def housing(dataset):
    X, y = dataset("bostonhousing")
    return X[:120], y[:120]


def blobs(n=90, classes=4, features=6, seed=0):
    """Overlapping classes around random centres, labels not in order."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, classes, n) * 3 - 2
    X = rng.normal(size=(n, features)) + 0.8 * (y[:, None] / 3) * np.eye(features)[0]
    X[rng.random(X.shape) < 0.4] = 0.0
    return X, y


def linear_kernel(X):
    """The square matrix of dot products, for kernel="precomputed"."""
    X = scipy.sparse.csr_matrix(X)
    return (X @ X.T).toarray()


def as_strings(y):
    """Labels renamed to strings whose sorted order is not that of the numbers."""
    names = np.array(["z", "y", "x", "w", "v", "u", "t", "s"])
    return names[np.asarray(y, dtype=np.int64)]


def weights_for(n, seed=1):
    """Weights with zeros (left out), fractions and large factors."""
    rng = np.random.default_rng(seed)
    w = rng.choice([0.0, 0.5, 1.0, 2.0, 7.5], size=n)
    w[:6] = [0.0, 0.0, 3.0, 0.25, 1.0, 2.0]
    return w


def model_bytes(estimator, directory, name):
    path = os.path.join(directory, name)
    estimator.save(path)
    with open(path, "rb") as f:
        return f.read()


def library_fit_file(estimator, X, y, weights, path):
    """The model file of the library's one-call training with instance weights."""
    call = distributed.Prepared(estimator, X, y, weights)
    with _parts.Context() as ctx:
        ctx.seed(call.seed)
        pointer = ctx.train(call.problem, call.param, call.weights)
    try:
        call.finish(pointer)
    finally:
        lib.svm_destroy_model(pointer)
    estimator.save(path)
    with open(path, "rb") as f:
        return f.read()


# (name, estimator, data, weighted)
CASES = [
    ("svc-rbf", lambda: svmkit.SVC(C=4), "glass", False),
    ("svc-probability", lambda: svmkit.SVC(C=2, probability=True, random_state=3), "glass",
     False),
    ("nusvc-probability", lambda: svmkit.NuSVC(nu=0.1, probability=True, random_state=11),
     "glass", False),
    ("svc-class-weights-poly", lambda: svmkit.SVC(kernel="poly", degree=2, gamma=0.5,
                                                  class_weight={1: 3.0, 2: 0.5, 7: 2.0}),
     "glass", False),
    ("svc-sparse-linear", lambda: svmkit.SVC(kernel="linear", C=0.5), "blobs-sparse", False),
    ("svc-instance-weights", lambda: svmkit.SVC(C=3), "blobs", True),
    ("svc-weights-probability",
     lambda: svmkit.SVC(probability=True, random_state=7, class_weight={1: 2.0}), "blobs",
     True),
    ("nusvc-weights", lambda: svmkit.NuSVC(nu=0.2, kernel="sigmoid", gamma=0.1), "blobs", True),
    ("svc-string-labels-probability",
     lambda: svmkit.SVC(C=2, probability=True, random_state=6, class_weight={"w": 2.0}),
     "glass-strings", False),
    ("svc-precomputed-probability",
     lambda: svmkit.SVC(kernel="precomputed", probability=True, random_state=4), "glass-kernel",
     False),
    ("svr-probability", lambda: svmkit.SVR(C=5, epsilon=0.5, probability=True, random_state=2),
     "housing", False),
    ("one-class", lambda: svmkit.OneClassSVM(nu=0.2), "housing", False),
]


@pytest.fixture(scope="module")
def data_sets(glass, housing):
    X, y = blobs()
    return {"glass": glass, "glass-strings": (glass[0], as_strings(glass[1])),
            "glass-kernel": (linear_kernel(glass[0]), glass[1]),
            "housing": housing, "blobs": (X, y),
            "blobs-sparse": (scipy.sparse.csr_matrix(X), y)}


@pytest.mark.parametrize("name,make,data,weighted", CASES, ids=[c[0] for c in CASES])
def test_model_files_equal_local_fits(client, data_sets, name, make, data, weighted):
    X, y = data_sets[data]
    weights = weights_for(len(y)) if weighted else None
    with tempfile.TemporaryDirectory() as directory:
        if weighted:
            local = library_fit_file(make(), X, y, weights, os.path.join(directory, "local"))
        else:
            local = model_bytes(make().fit(X, y), directory, "local")
        remote = distributed.fit(make(), X, y, client, sample_weight=weights)
        assert model_bytes(remote, directory, "remote") == local
    assert remote.n_features_in_ == X.shape[1]


def test_fitted_estimator_predicts_as_a_local_one(client, glass):
    X, y = glass
    local = svmkit.SVC(probability=True, random_state=5).fit(X, y)
    remote = distributed.fit(svmkit.SVC(probability=True, random_state=5), X, y, client)
    np.testing.assert_array_equal(remote.predict(X), local.predict(X))
    np.testing.assert_array_equal(remote.predict_proba(X), local.predict_proba(X))
    np.testing.assert_array_equal(remote.support_, local.support_)
    # Every number of the model, not only the rounded ones of the file.
    for key, value in local._model.__dict__.items():
        np.testing.assert_array_equal(getattr(remote._model, key), value)


def test_messages_are_those_of_a_local_fit(client, glass, caplog):
    """The parts' messages reach the 'svmkit' logger in the serial order of a local fit."""
    X, y = glass
    make = lambda: svmkit.NuSVC(nu=0.2, probability=True, random_state=2,  # noqa: E731
                                verbose=True)
    with caplog.at_level(logging.DEBUG, logger="svmkit"):
        make().fit(X, y)
        local = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "svmkit"]
        caplog.clear()
        distributed.fit(make(), X, y, client)
        remote = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "svmkit"]
    assert len(local) > 15  # a line per pair at least
    assert remote == local


def test_threads_per_task_change_nothing(client, glass):
    X, y = glass
    make = lambda: svmkit.NuSVC(nu=0.15, probability=True, random_state=4)  # noqa: E731
    with tempfile.TemporaryDirectory() as directory:
        local = model_bytes(make().fit(X, y), directory, "local")
        for threads in (1, 3):
            remote = distributed.fit(make(), X, y, client, threads_per_task=threads)
            assert model_bytes(remote, directory, f"t{threads}") == local


@pytest.mark.parametrize("make,data,weighted", [
    (lambda: svmkit.SVC(C=2, random_state=9), "glass", False),
    (lambda: svmkit.SVC(probability=True, random_state=1), "blobs", True),
    (lambda: svmkit.SVR(epsilon=0.3, random_state=4), "housing", False),
], ids=["svc", "svc-probability-weights", "svr"])
def test_cross_validation_targets_equal_the_local_call(client, data_sets, make, data, weighted):
    X, y = data_sets[data]
    weights = weights_for(len(y)) if weighted else None
    estimator = make()
    call = distributed.Prepared(estimator, X, y, weights)
    with _parts.Context() as ctx:
        ctx.seed(call.seed)
        local = ctx.cross_validation(call.problem, call.param, 5, call.weights)
    remote = distributed.cross_validate(make(), X, y, client, folds=5, sample_weight=weights)
    np.testing.assert_array_equal(remote, local)
    # Another seed gives other folds: the seed reaches the workers.
    other = make().set_params(random_state=estimator.random_state + 1)
    assert not np.array_equal(
        distributed.cross_validate(other, X, y, client, folds=5, sample_weight=weights), local)


def test_cross_validation_returns_the_classes(client, glass):
    """String labels go to the library as codes; the predictions come back as the labels.

    The library sees the classes in the same order of first appearance
    under either naming, so the folds and the solutions are the same and
    the string predictions are the renamed number predictions.
    """
    X, y = glass
    numbers = distributed.cross_validate(svmkit.SVC(random_state=3), X, y, client, folds=4)
    strings = distributed.cross_validate(svmkit.SVC(random_state=3), X, as_strings(y), client,
                                         folds=4)
    assert strings.dtype == as_strings(y).dtype
    np.testing.assert_array_equal(strings, as_strings(numbers))
    assert 0.4 < np.mean(numbers == y) < 1.0


class CountingData(distributed.TrainingData):
    """Training data that notes, in a file, each process that unpickles it."""

    def __init__(self, rows, y, log):
        super().__init__(rows, y)
        self.log = log

    def __getstate__(self):
        return dict(super().__getstate__(), log=self.log)

    def __setstate__(self, state):
        super().__setstate__(state)
        with open(state["log"], "a") as f:
            f.write(f"{os.getpid()}\n")


def test_each_worker_receives_the_data_once_for_many_calls(client, glass):
    """Three cross-validations of five folds each: 15 tasks, the data sent once a worker.

    Their targets are those of the local calls with the same seeds.
    """
    X, y = glass
    estimators = [svmkit.SVC(C=c, random_state=seed) for c, seed in ((1, 3), (4, 3), (16, 9))]
    prepared = [distributed.Prepared(e, X, y, None) for e in estimators]
    with tempfile.TemporaryDirectory() as directory:
        log = os.path.join(directory, "received")
        data = CountingData(prepared[0].rows, prepared[0].y, log)
        targets = distributed.cross_validations(
            client, data, [p.param for p in prepared], [p.seed for p in prepared], 5)
        with open(log) as f:
            receivers = f.read().split()
    assert sorted(receivers) == sorted(str(pid) for pid in client.run(os.getpid).values())
    for p, remote in zip(prepared, targets):
        with _parts.Context() as ctx:
            ctx.seed(p.seed)
            np.testing.assert_array_equal(remote, ctx.cross_validation(p.problem, p.param, 5))


class RecordingClient:
    """A client that records what is sent before handing it on."""

    def __init__(self, client):
        self.client = client
        self.registered = []
        self.unregistered = []
        self.submitted = []
        self.outstanding = []

    def nthreads(self):
        return self.client.nthreads()

    def register_worker_plugin(self, plugin, name):
        self.registered.append((name, len(pickle.dumps(plugin))))
        return self.client.register_worker_plugin(plugin, name=name)

    def unregister_worker_plugin(self, name):
        self.unregistered.append(name)
        return self.client.unregister_worker_plugin(name)

    def submit(self, function, shared, *arguments, **options):
        self.outstanding.append(sum(not f.done() for _, f in self.submitted))
        future = self.client.submit(function, shared, *arguments, **options)
        self.submitted.append(((shared,) + arguments, future))
        return future



def plugins_held(dask_worker):
    return [name for name in dask_worker.plugins if name.startswith("svmkit-data")]


def test_data_is_sent_once_and_tasks_carry_only_their_part(client, glass):
    X, y = glass
    recording = RecordingClient(client)
    make = lambda: svmkit.SVC(probability=True, random_state=2)  # noqa: E731
    with tempfile.TemporaryDirectory() as directory:
        remote = distributed.fit(make(), X, y, recording)
        assert model_bytes(remote, directory, "r") == model_bytes(make().fit(X, y), directory, "l")
    # The data goes out once, as a worker plugin, and is dropped at the end.
    [(name, data_size)] = recording.registered
    assert recording.unregistered == [name]
    assert all(held == [] for held in client.run(plugins_held).values())
    assert data_size > X.nnz * 16  # the node block itself
    k = len(np.unique(y))
    assert len(recording.submitted) == k * (k - 1) // 2
    parts = [arguments[4] for arguments, _ in recording.submitted]
    assert sorted(parts) == list(range(k * (k - 1) // 2))
    for arguments, _ in recording.submitted:
        assert arguments[0] == name
        assert len(pickle.dumps(arguments)) < 1024
    # Largest pairs first: the class sizes give each pair's size.
    counts = dict(zip(*np.unique(y, return_counts=True)))
    labels = list(dict.fromkeys(y))  # the library's class order: first appearance
    pairs = [(labels[i], labels[j]) for i in range(k) for j in range(i + 1, k)]
    sizes = [counts[pairs[p][0]] + counts[pairs[p][1]] for p in parts]
    assert sizes == sorted(sizes, reverse=True)
    # Never more tasks at once than worker threads.
    assert max(recording.outstanding) < sum(client.nthreads().values())


class RefusingClient:
    """Any use of this client fails the test."""

    def __getattr__(self, name):
        raise AssertionError(f"the client was used ({name}) before the parameters were checked")


@pytest.mark.parametrize("estimator,message", [
    (svmkit.SVC(C=-1.0), "C must be a finite number > 0"),
    (svmkit.SVC(tol=0.0), "tol must be a finite number > 0"),
    (svmkit.NuSVC(nu=0.9), "specified nu is infeasible"),  # the library's check
], ids=["C", "tol", "nu-infeasible"])
def test_bad_parameter_is_refused_before_anything_is_sent(glass, estimator, message):
    X, y = glass
    with pytest.raises(ValueError, match=message):
        distributed.fit(estimator, X, y, RefusingClient())
    with pytest.raises(ValueError, match=message):
        distributed.cross_validate(estimator, X, y, RefusingClient(), folds=3)


def test_bad_instance_weights_are_refused_before_anything_is_sent(glass):
    X, y = glass
    with pytest.raises(ValueError, match="sample_weight has 3 entries"):
        distributed.fit(svmkit.SVC(), X, y, RefusingClient(), sample_weight=np.ones(3))
    weights = np.ones(len(y))
    weights[4] = -1.0
    with pytest.raises(ValueError, match="sample 4 has -1.0"):
        distributed.fit(svmkit.SVC(), X, y, RefusingClient(), sample_weight=weights)
    # The library's check: a class left without weight.
    weights = np.where(y == 7, 0.0, 1.0)
    with pytest.raises(ValueError, match="class 7 has no instance of positive weight"):
        distributed.fit(svmkit.SVC(), X, y, RefusingClient(), sample_weight=weights)


class KillFirstPart(WorkerPlugin):
    """Ends its worker process as the first part task of the cluster starts.

    The marker file, created atomically, makes it happen once whatever the
    number of workers; the nanny then starts a new worker process.
    """

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith("svmkit-part-"):
            return
        try:
            fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return
        os.write(fd, str(key).encode())
        os.close(fd)
        os._exit(1)


@pytest.mark.parametrize("workers", [2, 4])
def test_worker_killed_during_a_fit(glass, workers):
    X, y = glass
    make = lambda: svmkit.SVC(C=2, probability=True, random_state=8)  # noqa: E731
    with tempfile.TemporaryDirectory() as directory:
        marker = os.path.join(directory, "killed")
        local = model_bytes(make().fit(X, y), directory, "local")
        with start_cluster(workers) as cluster, Client(cluster) as client:
            client.register_worker_plugin(KillFirstPart(marker), name="kill-first-part")
            remote = distributed.fit(make(), X, y, client)
        with open(marker) as f:
            assert f.read().startswith("svmkit-part-")  # a worker died running a part
        assert model_bytes(remote, directory, "remote") == local
