"""GridSearch: its folds, its per-fold scores, refitting, and the same results on Dask.

Expected scores come from fitting and scoring the estimators by hand on the
same folds; the folds are checked against their definition (a partition,
stratified shares, sizes within one).
"""

import numpy as np
import pytest
import scipy.sparse
from distributed import Client, LocalCluster

import svmkit
from svmkit import search
from svmkit.search import GridSearch, make_folds


def three_classes(n=90, seed=0):
    rng = np.random.default_rng(seed)
    y = np.array(["ash", "elm", "oak"])[rng.integers(0, 3, n)]
    centre = {"ash": (0, 0), "elm": (2, 0), "oak": (1, 2)}
    X = np.array([centre[label] for label in y]) + rng.normal(0, 0.9, (n, 2))
    return X, y


@pytest.mark.parametrize("stratified", [True, False])
def test_folds_partition_the_data_with_balanced_shares(stratified):
    _, y = three_classes(100)
    folds = make_folds(y, 4, stratified, random_state=3)
    tests = np.concatenate([test for _, test in folds])
    assert sorted(tests.tolist()) == list(range(100))
    for train, test in folds:
        assert sorted(np.concatenate([train, test]).tolist()) == list(range(100))
    sizes = [len(test) for _, test in folds]
    assert max(sizes) - min(sizes) <= 1
    if stratified:
        for label in np.unique(y):
            shares = [np.sum(y[test] == label) for _, test in folds]
            assert max(shares) - min(shares) <= 1, label
    again = make_folds(y, 4, stratified, random_state=3)
    other = make_folds(y, 4, stratified, random_state=4)
    assert all(np.array_equal(a[1], b[1]) for a, b in zip(folds, again))
    assert not all(np.array_equal(a[1], b[1]) for a, b in zip(folds, other))


def by_hand(estimator, grid_points, folds, X, y, scorer):
    return np.array([[scorer(type(estimator)(**dict(estimator.get_params(), **point))
                             .fit(X[train], y[train]), X[test], y[test])
                      for train, test in folds] for point in grid_points])


def accuracy(model, X, y):
    return np.mean(model.predict(X) == y)


def log_loss(model, X, y):
    probabilities = model.predict_proba(X)
    columns = np.searchsorted(model.classes_, y)
    return np.mean(np.log(probabilities[np.arange(len(y)), columns]))


@pytest.mark.parametrize("scoring, scorer", [
    ("accuracy", accuracy), ("neg_log_loss", log_loss),
    (lambda m, X, y: -np.mean(m.predict(X) != y), lambda m, X, y: -np.mean(m.predict(X) != y)),
], ids=["accuracy", "neg_log_loss", "callable"])
def test_scores_are_those_of_each_fold_fitted_by_hand(scoring, scorer):
    X, y = three_classes()
    estimator = svmkit.SVC(probability=True, random_state=2)
    grid = {"C": [0.5, 4], "gamma": [0.3, "scale"]}
    folds = make_folds(y, 3, True, random_state=0)
    search = GridSearch(estimator, grid, cv=3, scoring=scoring, n_jobs=4).fit(X, y)
    expected = by_hand(estimator, search.cv_results_["params"], folds, X, y, scorer)
    for k in range(3):
        assert np.allclose(search.cv_results_[f"split{k}_test_score"], expected[:, k],
                           rtol=1e-12, atol=0)
    means = expected.mean(axis=1)
    assert np.allclose(search.cv_results_["mean_test_score"], means, rtol=1e-12)
    assert np.allclose(search.cv_results_["std_test_score"], expected.std(axis=1), atol=1e-12)
    assert search.best_index_ == int(np.argmax(means))
    assert search.best_params_ == search.cv_results_["params"][search.best_index_]
    assert search.cv_results_["rank_test_score"][search.best_index_] == 1
    assert np.all(search.cv_results_["mean_fit_time"] > 0)
    assert search.cv_results_["param_gamma"].tolist() == [0.3, "scale", 0.3, "scale"]


def test_given_folds_regression_and_refit(tmp_path):
    rng = np.random.default_rng(1)
    X = rng.uniform(-2, 2, (60, 2))
    y = np.sin(X[:, 0]) + 0.1 * X[:, 1]
    folds = [(np.arange(20, 60), np.arange(20)), (np.arange(40), np.arange(40, 60))]
    estimator = svmkit.SVR(epsilon=0.05)
    search = GridSearch(estimator, {"C": [0.1, 10]}, cv=folds).fit(scipy.sparse.csr_matrix(X), y)
    expected = by_hand(estimator, search.cv_results_["params"], folds, X, y,
                       lambda m, X, y: m.score(X, y))
    assert np.allclose(search.cv_results_["split0_test_score"], expected[:, 0], rtol=1e-12)
    assert search.n_splits_ == 2 and search.best_params_ == {"C": 10}
    search.best_estimator_.save(tmp_path / "refit")
    svmkit.SVR(epsilon=0.05, C=10).fit(X, y).save(tmp_path / "direct")
    assert (tmp_path / "refit").read_bytes() == (tmp_path / "direct").read_bytes()
    assert np.array_equal(search.predict(X), search.best_estimator_.predict(X))


@pytest.mark.parametrize("layout", [np.asarray, scipy.sparse.csr_matrix])
def test_precomputed_kernel_folds_take_the_training_folds_columns(layout):
    """Each fold's kernels are its rows against the training fold's rows: the
    scores of the linear kernel, on X whose products are exact."""
    X, y = three_classes()
    X = np.round(3 * X)
    y = y == "oak"
    grid = {"C": [0.01, 0.5]}
    margin = lambda m, X, y: float(np.mean(m.decision_function(X) * np.where(y, 1, -1)))
    linear = GridSearch(svmkit.SVC(kernel="linear"), grid, cv=3, scoring=margin).fit(X, y)
    kernel = GridSearch(svmkit.SVC(kernel="precomputed"), grid, cv=3, scoring=margin).fit(
        layout(X @ X.T), y)
    for k in range(3):
        assert np.array_equal(kernel.cv_results_[f"split{k}_test_score"],
                              linear.cv_results_[f"split{k}_test_score"])
    assert np.array_equal(kernel.predict(X @ X.T), linear.predict(X))


@pytest.mark.parametrize("n_jobs, threads", [(None, 6), (-1, 6), (-2, 5), (-6, 1), (-9, 1),
                                             (4, 4), (1, 1)])
def test_n_jobs_counts_local_threads_as_the_estimators_do(monkeypatch, n_jobs, threads):
    """-2 is all processors but one, as for an estimator's n_jobs."""
    monkeypatch.setattr(search._lib, "available_cpus", lambda: 6)
    pools = []

    class Pool(search.concurrent.futures.ThreadPoolExecutor):
        def __init__(self, workers):
            pools.append(workers)
            super().__init__(workers)

    monkeypatch.setattr(search.concurrent.futures, "ThreadPoolExecutor", Pool)
    X, y = three_classes()
    grid = {"C": [0.25, 0.5, 1, 2, 4, 8, 16, 32]}  # more tasks than threads
    GridSearch(svmkit.SVC(), grid, cv=3, n_jobs=n_jobs, refit=False).fit(X, y)
    search.grid_search(X, y, grid, folds=3, n_jobs=n_jobs)
    assert pools == ([threads, threads] if threads > 1 else [])


def test_ranks_share_the_best_rank_on_ties():
    X, y = three_classes()
    search = GridSearch(svmkit.SVC(), {"C": [1, 1, 1e-3]}, cv=3, refit=False).fit(X, y)
    ranks = search.cv_results_["rank_test_score"].tolist()
    assert ranks[0] == ranks[1] and sorted(ranks)[0] == 1
    assert not hasattr(search, "best_estimator_")


@pytest.mark.parametrize("search, message", [
    (GridSearch(svmkit.SVC(), {"cost": [1]}), "SVC has no parameter 'cost'"),
    (GridSearch(svmkit.SVC(), [{"C": [1]}, {"nu": [0.5]}]), "SVC has no parameter 'nu'"),
    (GridSearch(svmkit.SVC(), {"C": [1, -1]}), "C must be a finite number > 0, not -1"),
    (GridSearch(svmkit.SVC(), {"C": [1]}, scoring="f1"), "scoring must be one of"),
    (GridSearch(svmkit.SVC(), {"C": [1]}, scoring="neg_log_loss"), "probability=True"),
    (GridSearch(svmkit.SVC(), {"C": [1]}, cv=1), "cv must be at least 2"),
    (GridSearch(svmkit.SVC(), {"kernel": "linear"}),
     r"param_grid\['kernel'\] must be a list of values, not 'linear'"),
    (GridSearch(svmkit.SVC(), [{"C": [1]}, {"C": 2}]), r"param_grid\['C'\] must be a list"),
    (GridSearch(svmkit.OneClassSVM(), {"nu": [0.5]}), "y is needed"),
    (GridSearch(svmkit.SVC(), {"C": [1]}, cv=[(np.arange(5), np.array([900]))]), "cv: each fold"),
])
def test_bad_searches_are_refused_before_any_fit(monkeypatch, search, message):
    X, y = three_classes()
    monkeypatch.setattr(svmkit.SVC, "fit", lambda *a, **k: pytest.fail("fitted"))
    monkeypatch.setattr(svmkit.OneClassSVM, "fit", lambda *a, **k: pytest.fail("fitted"))
    with pytest.raises(ValueError, match=message):
        search.fit(X, None if isinstance(search.estimator, svmkit.OneClassSVM) else y)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0") \
            as cluster, Client(cluster) as client:
        yield client


def test_cluster_gives_the_local_results(client):
    X, y = three_classes()
    # random_state None: the search seeds the probability fits itself, the same everywhere.
    estimator = svmkit.SVC(probability=True)
    grid = {"C": [0.5, 4], "gamma": [0.3, 1.0]}
    local = GridSearch(estimator, grid, cv=3, scoring="neg_log_loss").fit(X, y)
    remote = GridSearch(estimator, grid, cv=3, scoring="neg_log_loss", client=client).fit(X, y)
    for key in ["mean_test_score", "rank_test_score"] + [f"split{k}_test_score" for k in range(3)]:
        assert np.array_equal(remote.cv_results_[key], local.cv_results_[key]), key
    assert remote.best_params_ == local.best_params_
