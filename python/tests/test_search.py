"""Grid search: the same scores in this process, in a local pool and on a Dask cluster."""

import re

import numpy as np
import pytest
from distributed import Client, LocalCluster

import search_helpers
import svmkit
from conftest import DATA_DIR, write_data
from svmkit import search

GRID = {"C": [0.5, 8], "gamma": [0.02, 0.2, "auto"]}


@pytest.fixture(scope="module")
def sonar(dataset):
    return dataset("sonar")


@pytest.fixture(scope="module")
def housing(dataset):
    X, y = dataset("bostonhousing")
    return X[:150], y[:150]


@pytest.fixture(scope="module")
def local_scores(sonar, housing):
    return {"classification": search.grid_search(*sonar, GRID, seed=5, n_jobs=1),
            "regression": search.grid_search(*housing, GRID, seed=5, n_jobs=1,
                                             estimator=svmkit.SVR(epsilon=0.5))}


@pytest.fixture(scope="module", params=[(3, 1), (1, 2)], ids=["3-workers", "1-worker-2-threads"])
def client(request):
    """A cluster of worker processes that listen on the loopback interface only."""
    workers, threads = request.param
    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      worker_dashboard_address="127.0.0.1:0") as cluster:
        with Client(cluster) as client:
            yield client


def test_grid_points_in_order():
    assert search.expand_grid({"C": [1, 2], "gamma": [3, 4]}) == [
        {"C": 1, "gamma": 3}, {"C": 1, "gamma": 4}, {"C": 2, "gamma": 3}, {"C": 2, "gamma": 4}]
    assert search.expand_grid([{"C": [1]}, {"nu": [0.1, 0.2]}]) == [
        {"C": 1}, {"nu": 0.1}, {"nu": 0.2}]


def cross_validation_count(tool, C, gamma, seed):
    """(correct, total) of `svmkit train --folds 5` on sonar."""
    options = ["-C", C, "--seed", seed] + ([] if gamma == "auto" else ["--gamma", gamma])
    output = tool("train", "-q", "--folds", 5, *options, DATA_DIR / "sonar.train").stdout
    correct, total = re.search(r"\((\d+)/(\d+)\)", output).groups()
    return int(correct), int(total)


def test_scores_are_those_of_the_tool(tool, local_scores):
    result = local_scores["classification"]
    for params, score in zip(result.params, result.scores):
        correct, total = cross_validation_count(tool, params["C"], params["gamma"], seed=5)
        assert score == correct / total, params
    assert result.best_score == result.scores.max()
    assert result.scoring == "accuracy"


def test_regression_scores_are_r2_of_the_tools_mean_squared_error(tool, housing,
                                                                  local_scores, tmp_path):
    X, y = housing
    write_data(tmp_path / "train", X, y)
    result = local_scores["regression"]
    for params, score in zip(result.params, result.scores):
        options = ["--type", "epsilon-svr", "--epsilon", 0.5, "-C", params["C"], "--seed", 5]
        options += [] if params["gamma"] == "auto" else ["--gamma", params["gamma"]]
        output = tool("train", "-q", "--folds", 5, *options, tmp_path / "train").stdout
        mse = float(re.search(r"mean squared error: (\S+)", output).group(1))
        # The tool prints six digits: mse / var(y) is known to 5e-6 of itself.
        assert score == pytest.approx(1 - mse / y.var(), rel=0, abs=5e-6 * mse / y.var()), params


def test_seed_decides_the_folds(sonar, local_scores):
    again = search.grid_search(*sonar, GRID, seed=5, n_jobs=1)
    other = search.grid_search(*sonar, GRID, seed=6, n_jobs=1)
    assert np.array_equal(again.scores, local_scores["classification"].scores)
    assert not np.array_equal(other.scores, again.scores)


def test_local_pool_matches_this_process(sonar, housing, local_scores):
    pooled = search.grid_search(*sonar, GRID, seed=5, n_jobs=3)
    assert np.array_equal(pooled.scores, local_scores["classification"].scores)
    pooled = search.grid_search(*housing, GRID, seed=5, n_jobs=2,
                                estimator=svmkit.SVR(epsilon=0.5))
    assert np.array_equal(pooled.scores, local_scores["regression"].scores)
    assert pooled.scoring == "r2"


def test_cluster_matches_local(client, sonar, housing, local_scores):
    remote = search.grid_search(*sonar, GRID, seed=5, client=client)
    assert remote.params == local_scores["classification"].params
    assert np.array_equal(remote.scores, local_scores["classification"].scores)
    remote = search.grid_search(*housing, GRID, seed=5, client=client,
                                estimator=svmkit.SVR(epsilon=0.5))
    assert np.array_equal(remote.scores, local_scores["regression"].scores)


def test_each_worker_receives_the_data_once(client, sonar, monkeypatch):
    monkeypatch.setattr(search, "SearchData", search_helpers.CountingSearchData)
    grid = {"C": [0.5, 1, 2, 4, 8, 16], "gamma": [0.02, 0.2]}
    before = client.run(search_helpers.received_count)
    search.grid_search(*sonar, grid, seed=5, client=client)
    after = client.run(search_helpers.received_count)
    assert {worker: after[worker] - before[worker] for worker in after} == {
        worker: 1 for worker in after}


@pytest.mark.parametrize("folds", [2 ** 31, 2 ** 32 + 1, 2 ** 32 + 3])
def test_a_fold_count_beyond_a_c_int_is_leave_one_out(sonar, folds):
    """Any count of at least the number of instances is leave-one-out (the tool's
    --folds 208 on sonar), however large."""
    X, y = sonar
    leave_one_out = search.grid_search(X, y, {"C": [2]}, folds=len(y), seed=5, n_jobs=1)
    large = search.grid_search(X, y, {"C": [2]}, folds=folds, seed=5, n_jobs=1)
    assert np.array_equal(large.scores, leave_one_out.scores)


@pytest.mark.parametrize("folds", [2.5, True, "5"])
def test_a_fold_count_that_is_not_a_whole_number_is_refused(sonar, folds):
    with pytest.raises(ValueError, match=re.escape(f"folds must be an integer of at least 2, "
                                                   f"not {folds!r}")):
        search.grid_search(*sonar, {"C": [1]}, folds=folds, n_jobs=1)


def test_bad_grid_point_is_refused_before_any_work(sonar):
    with pytest.raises(ValueError, match="C must be a finite number > 0, not -1"):
        search.grid_search(*sonar, {"C": [1, -1]}, n_jobs=1)
    with pytest.raises(ValueError, match="folds"):
        search.grid_search(*sonar, {"C": [1]}, folds=1)
    with pytest.raises(ValueError, match="SVC has no parameter 'cost'"):
        search.grid_search(*sonar, {"cost": [1]}, n_jobs=1)
    # A string is one value, not the list of its characters.
    with pytest.raises(ValueError, match=re.escape(
            "param_grid['gamma'] must be a list of values, not 'scale'")):
        search.grid_search(*sonar, {"gamma": "scale"}, n_jobs=1)
    with pytest.raises(ValueError, match="param_grid has no points"):
        search.grid_search(*sonar, {"C": []}, n_jobs=1)
