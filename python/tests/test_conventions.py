"""The conventions that users of Python estimators rely on.

Each expected value is derived independently of the code under test: by
a brute-force computation in numpy (AUC, votes, balanced weights, the
"scale" gamma), by an equivalent problem (a pairwise column against a
two-class model trained on those two classes only, string labels against
their integer codes), or by the model file that the same library input
writes.
"""

import os
import pickle
import re

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

import svmkit
from svmkit import _lib


def blobs(labels, n=30, seed=0, spread=1.2):
    """Groups of n points around the corners of a polygon, one group per label."""
    rng = np.random.default_rng(seed)
    k = len(labels)
    angles = 2 * np.pi * np.arange(k) / k
    centres = 3 * np.column_stack([np.cos(angles), np.sin(angles)])
    X = np.vstack([c + rng.normal(0, spread, (n, 2)) for c in centres])
    y = np.repeat(np.asarray(labels), n)
    order = rng.permutation(len(y))
    return X[order], y[order]


def auc(y_true, scores, positive):
    """Probability that a positive instance outscores a negative one (ties count half)."""
    pos, neg = scores[y_true == positive], scores[y_true != positive]
    wins = (pos[:, None] > neg[None, :]).sum() + 0.5 * (pos[:, None] == neg[None, :]).sum()
    return wins / (len(pos) * len(neg))


# -- classes and labels -------------------------------------------------

LABEL_KINDS = [
    ("int", np.array([7, 2, 5])),
    ("int32", np.array([7, 2, 5], dtype=np.int32)),
    ("integral-float", np.array([7.0, 2.0, 5.0])),
    ("float", np.array([0.5, -1.25, 3.75])),
    ("huge-int", np.array([2 ** 40, 3, -2 ** 40])),
    ("str", np.array(["pear", "apple", "fig"])),
    ("object-str", np.array(["pear", "apple", "fig"], dtype=object)),
    # A pandas column of numbers of object dtype: numbers again after loading.
    ("object-int", np.array([7, 2, 5], dtype=object)),
    ("object-number", np.array([7, 2.5, True], dtype=object)),
]


@pytest.mark.parametrize("name, labels", LABEL_KINDS, ids=[k[0] for k in LABEL_KINDS])
def test_labels_of_every_kind_come_back_sorted_in_their_dtype(tmp_path, name, labels):
    X, y = blobs(labels)
    model = svmkit.SVC(probability=True, random_state=0).fit(X, y)
    assert model.classes_.dtype == y.dtype
    assert model.classes_.tolist() == sorted(labels.tolist())
    predicted = model.predict(X)
    assert predicted.dtype == y.dtype
    assert np.mean(predicted == y) > 0.9
    # Position in classes_ is the code: a model trained on the codes is the same model.
    codes = np.searchsorted(model.classes_, y)
    by_codes = svmkit.SVC(probability=True, random_state=0).fit(X, codes)
    assert np.array_equal(model.classes_[by_codes.predict(X)], predicted)
    assert np.array_equal(by_codes.predict_proba(X), model.predict_proba(X))
    # Saved and loaded (labels file beside the model), and pickled: the same answers.
    model.save(tmp_path / "model")
    loaded = svmkit.load(tmp_path / "model")
    assert loaded.classes_.tolist() == model.classes_.tolist()
    assert np.array_equal(loaded.predict(X), predicted)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.classes_.dtype == y.dtype and np.array_equal(copy.predict(X), predicted)


def test_bool_labels_and_integer_labels_go_to_the_library_as_they_are(tmp_path):
    X, y = blobs([True, False])
    model = svmkit.SVC().fit(X, y)
    assert model.classes_.tolist() == [False, True] and model.predict(X).dtype == bool
    model.save(tmp_path / "bool")
    svmkit.SVC().fit(X, y.astype(int)).save(tmp_path / "int")
    assert (tmp_path / "bool").read_bytes() == (tmp_path / "int").read_bytes()
    assert os.path.exists(str(tmp_path / "bool") + ".labels.npy")
    assert not os.path.exists(str(tmp_path / "int") + ".labels.npy")
    # Saving an int64-labelled model over it drops the stale labels file.
    svmkit.SVC().fit(X, y.astype(int)).save(tmp_path / "bool")
    assert not os.path.exists(str(tmp_path / "bool") + ".labels.npy")
    assert svmkit.load(tmp_path / "bool").classes_.dtype == np.int64


def test_string_labels_model_file_is_that_of_their_codes(tmp_path):
    X, y = blobs(["b", "c", "a"])
    svmkit.SVC(C=3).fit(X, y).save(tmp_path / "strings")
    svmkit.SVC(C=3).fit(X, np.searchsorted(["a", "b", "c"], y)).save(tmp_path / "codes")
    assert (tmp_path / "strings").read_bytes() == (tmp_path / "codes").read_bytes()


def test_labels_file_that_does_not_match_is_refused(tmp_path):
    X, y = blobs(["b", "c", "a"])
    svmkit.SVC().fit(X, y).save(tmp_path / "model")
    np.save(str(tmp_path / "model") + ".labels.npy", np.array(["a", "b"]))
    with pytest.raises(ValueError, match="does not hold the 3 labels"):
        svmkit.load(tmp_path / "model")


# -- decision_function ----------------------------------------------------

@pytest.mark.parametrize("first_label", [0, 1])
def test_binary_decision_function_is_positive_for_the_second_class(first_label):
    """The AUC of decision_function must not depend on the label of the first row."""
    X, y = blobs([0, 1], n=100, spread=2.5)
    first = np.flatnonzero(y == first_label)[0]
    order = np.concatenate([[first], np.delete(np.arange(len(y)), first)])
    X, y = X[order], y[order]
    model = svmkit.SVC(probability=True, random_state=0).fit(X, y)
    values = model.decision_function(X)
    assert values.shape == (len(X),)
    assert auc(y, values, positive=1) > 0.8
    assert auc(y, model.predict_proba(X)[:, 1], positive=1) > 0.8
    assert np.array_equal(model.predict(X), np.where(values > 0, 1, 0))


def pairwise_models(X, y, classes, **params):
    """A two-class model for each pair (i, j), i < j, trained on those classes alone."""
    models = {}
    for i in range(len(classes)):
        for j in range(i + 1, len(classes)):
            keep = (y == classes[i]) | (y == classes[j])
            models[i, j] = svmkit.SVC(**params).fit(X[keep], y[keep])
    return models


def test_ovo_columns_are_the_pairwise_models_in_sorted_pair_order():
    X, y = blobs([9, 4, 6, 1])
    model = svmkit.SVC(C=2, gamma=0.5, decision_function_shape="ovo").fit(X, y)
    ovo = model.decision_function(X)
    pairs = pairwise_models(X, y, model.classes_, C=2, gamma=0.5)
    assert ovo.shape == (len(X), len(pairs))
    for column, (i, j) in enumerate(sorted(pairs)):
        # A two-class value is positive for the second class; ovo for the first.
        assert np.allclose(ovo[:, column], -pairs[i, j].decision_function(X), atol=1e-8)


def votes_of(ovo, k):
    votes = np.zeros((len(ovo), k), dtype=int)
    column = 0
    for i in range(k):
        for j in range(i + 1, k):
            votes[:, i] += ovo[:, column] > 0
            votes[:, j] += ovo[:, column] <= 0
            column += 1
    return votes


def test_ovr_columns_are_votes_plus_a_small_confidence():
    X, y = blobs(["x", "w", "z", "y"], spread=2.0)
    grid = np.mgrid[-6:6:0.25, -6:6:0.25].reshape(2, -1).T
    model = svmkit.SVC(C=2).fit(X, y)
    ovr = model.decision_function(grid)
    ovo = model.set_params(decision_function_shape="ovo").decision_function(grid)
    votes = votes_of(ovo, 4)
    assert ovr.shape == (len(grid), 4)
    assert np.all(np.abs(ovr - votes) < 1 / 3)
    # The confidence orders classes of equal votes by their summed pairwise values.
    assert np.array_equal(np.round(ovr), votes)


def test_break_ties_differs_from_the_vote_only_on_tied_votes():
    X, y = blobs([3, 1, 2], spread=2.5)
    grid = np.mgrid[-1.5:1.5:0.02, -1.5:1.5:0.02].reshape(2, -1).T
    vote = svmkit.SVC().fit(X, y)
    tie_breaking = svmkit.SVC(break_ties=True).fit(X, y)
    ovr = vote.decision_function(grid)
    votes = votes_of(vote.set_params(decision_function_shape="ovo").decision_function(grid), 3)
    tied = (votes == votes.max(axis=1, keepdims=True)).sum(axis=1) > 1
    assert tied.sum() > 10, "the grid must hold points of tied votes"
    broken, voted = tie_breaking.predict(grid), vote.predict(grid)
    assert np.array_equal(broken[~tied], voted[~tied])
    assert np.array_equal(broken, vote.classes_[np.argmax(ovr, axis=1)])
    assert np.any(broken[tied] != voted[tied])


# -- probabilities ----------------------------------------------------------

def test_predict_proba_exists_only_with_probability():
    assert not hasattr(svmkit.SVC(), "predict_proba")
    assert not hasattr(svmkit.NuSVC(), "predict_log_proba")
    assert hasattr(svmkit.SVC(probability=True), "predict_proba")
    X, y = blobs(["b", "a", "c"])
    model = svmkit.SVC(probability=True, random_state=1).fit(X, y)
    probabilities = model.predict_proba(X)
    assert np.allclose(probabilities.sum(axis=1), 1)
    assert np.array_equal(model.predict_log_proba(X), np.log(probabilities))
    # Columns in classes_ order: each group's own class is its most probable.
    assert np.mean(model.classes_[np.argmax(probabilities, axis=1)] == y) > 0.9


# -- weights ---------------------------------------------------------------

def test_balanced_class_weight_is_n_over_classes_times_count(tmp_path):
    X, y = blobs(["a", "b", "c"], n=40)
    keep = np.concatenate([np.flatnonzero(y == "a"), np.flatnonzero(y == "b")[:25],
                           np.flatnonzero(y == "c")[:10]])
    X, y = X[keep], y[keep]
    balanced = svmkit.SVC(class_weight="balanced").fit(X, y)
    by_hand = {label: len(y) / (3 * np.sum(y == label)) for label in ["a", "b", "c"]}
    explicit = svmkit.SVC(class_weight=by_hand).fit(X, y)
    assert np.allclose(balanced.class_weight_, [75 / 120, 75 / 75, 75 / 30])
    balanced.save(tmp_path / "balanced")
    explicit.save(tmp_path / "explicit")
    assert (tmp_path / "balanced").read_bytes() == (tmp_path / "explicit").read_bytes()
    plain = svmkit.SVC().fit(X, y)
    assert not np.array_equal(plain.dual_coef_, balanced.dual_coef_)


def test_class_weight_keys_are_labels_and_unknown_ones_warn(capfd):
    X, y = blobs([1, 2])
    with pytest.warns(UserWarning, match="1.5, which is not a class"):
        model = svmkit.SVC(class_weight={1.5: 3.0}).fit(X, y)
    assert np.array_equal(model.dual_coef_, svmkit.SVC().fit(X, y).dual_coef_)
    assert capfd.readouterr().err == ""
    weighted = svmkit.SVC(class_weight={2: 3.0}).fit(X, y)
    assert weighted.class_weight_.tolist() == [1.0, 3.0]


@pytest.mark.parametrize("estimator", [svmkit.SVC(), svmkit.NuSVC(nu=0.2)])
@pytest.mark.parametrize("labels", [["cat", "dog", "emu"], [0.5, 1.5, 2.5], [-4, 9, 30],
                                    [True, False]])
def test_a_class_without_sample_weight_is_named_by_its_label(estimator, labels):
    X, y = blobs(labels)
    weights = np.where(y == labels[1], 0.0, 1.0)
    with pytest.raises(ValueError, match=re.escape(
            f"class {labels[1]!r} has no instance of positive weight")):
        estimator.fit(X, y, sample_weight=weights)


# -- errors ------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda m, X, path: m.predict(X), lambda m, X, path: m.decision_function(X),
    lambda m, X, path: m.predict_proba(X), lambda m, X, path: m.score(X, np.ones(len(X))),
    lambda m, X, path: m.save(path), lambda m, X, path: m.coef_,
])
def test_not_fitted_error_is_both_value_and_attribute_error(tmp_path, call):
    model = svmkit.SVC(kernel="linear", probability=True)
    with pytest.raises(svmkit.NotFittedError, match="not fitted"):
        call(model, np.ones((2, 2)), tmp_path / "never-written")
    assert issubclass(svmkit.NotFittedError, ValueError)
    assert issubclass(svmkit.NotFittedError, AttributeError)
    assert not (tmp_path / "never-written").exists()


def fitted_attributes(model):
    return {name: value for name, value in vars(model).items() if name.endswith("_")}


@pytest.mark.parametrize("make, params, message", [
    (svmkit.SVC, {"C": -1}, "C must be"),                                   # the package's check
    (svmkit.NuSVC, {"nu": 0.9, "class_weight": "balanced"}, "infeasible"),  # the library's
    (svmkit.SVC, {"class_weight": {"b": 2.0}, "tol": 0}, "tol must be"),
], ids=["package", "library", "class-weight-dict"])
def test_a_failed_fit_leaves_the_fitted_attributes_as_they_were(make, params, message):
    X, y = blobs(["a", "b"])
    keep = np.flatnonzero((y == "a") | (np.cumsum(y == "b") <= 10))
    X, y = X[keep], y[keep]  # 30 and 10: nu = 0.9 asks for 18 of each class
    fresh = make(**params)
    with pytest.raises(ValueError, match=message):
        fresh.fit(X, y)
    assert fitted_attributes(fresh) == {}
    # A model of three classes keeps its own attributes, not some of the two-class fit's.
    model = make().fit(*blobs(["a", "b", "c"]))
    before = fitted_attributes(model)
    with pytest.raises(ValueError, match=message):
        model.set_params(**params).fit(X, y)
    after = fitted_attributes(model)
    assert after.keys() == before.keys()
    for name, value in before.items():
        assert np.array_equal(after[name], value), name


@pytest.mark.parametrize("estimator", [svmkit.SVC(), svmkit.SVR()])
@pytest.mark.parametrize("y_shape, message", [
    ("column", "y must be 1-dimensional"), ("short", "y has 59 entries; X has 60 samples"),
])
def test_score_rejects_misshapen_y(estimator, y_shape, message):
    X, y = blobs([0, 1])
    model = estimator.fit(X, y)
    bad = y[:, None] if y_shape == "column" else y[:-1]
    with pytest.raises(ValueError, match=message):
        model.score(X, bad)


def test_regression_score_is_r2_and_undefined_on_one_sample():
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, (80, 1))
    y = np.sin(X[:, 0])
    model = svmkit.SVR(C=10, epsilon=0.01).fit(X, y)
    residual = y - model.predict(X)
    assert np.isclose(model.score(X, y), 1 - residual @ residual / ((y - y.mean()) ** 2).sum())
    with pytest.warns(UserWarning, match="fewer than two samples"):
        assert np.isnan(model.score(X[:1], y[:1]))


# -- parameters --------------------------------------------------------------

@pytest.mark.parametrize("sparse", [False, True])
def test_gamma_scale_is_one_over_features_times_variance(sparse):
    X, y = blobs([0, 1, 2])
    X = np.column_stack([X, np.zeros(len(X)), X[:, 0] * 3])
    by_hand = 1.0 / (X.shape[1] * X.var())
    data = scipy.sparse.csr_matrix(X) if sparse else X
    scaled = svmkit.SVC(gamma="scale").fit(data, y)
    explicit = svmkit.SVC(gamma=by_hand).fit(data, y)
    # Sparse variance sums in another order than numpy's: equal to rounding.
    assert np.allclose(scaled.decision_function(X), explicit.decision_function(X),
                       rtol=0 if not sparse else 1e-9, atol=0 if not sparse else 1e-12)
    auto = svmkit.SVC().fit(data, y)
    assert np.array_equal(auto.decision_function(X),
                          svmkit.SVC(gamma=1 / 4).fit(data, y).decision_function(X))


def test_negative_n_jobs_counts_back_from_all_processors():
    cpus = _lib.available_cpus()
    assert _lib.thread_count(None) == _lib.thread_count(-1) == 0
    assert _lib.thread_count(-2) == max(1, cpus - 1)
    assert _lib.thread_count(-cpus - 5) == 1
    assert _lib.thread_count(3) == 3
    X, y = blobs([0, 1, 2])
    values = [svmkit.SVC(n_jobs=n).fit(X, y).decision_function(X) for n in (1, -2, None)]
    assert np.array_equal(values[0], values[1]) and np.array_equal(values[0], values[2])


def test_random_state_kinds_give_a_seed_drawn_afresh_at_each_fit():
    X, y = blobs([0, 1, 2])

    def fit(state):
        return svmkit.SVC(probability=True, random_state=state).fit(X, y).probA_

    drawn = int(np.random.default_rng(4).integers(0, 2 ** 32, dtype=np.uint64))
    assert np.array_equal(fit(np.random.default_rng(4)), fit(drawn))
    legacy = int(np.random.RandomState(4).randint(0, 2 ** 32, dtype=np.uint64))
    assert np.array_equal(fit(np.random.RandomState(4)), fit(legacy))
    # One generator used twice gives two seeds: the two fits differ.
    shared = np.random.RandomState(4)
    assert not np.array_equal(fit(shared), fit(shared))
    with pytest.raises(ValueError, match="random_state"):
        fit(1.5)


# -- features ----------------------------------------------------------------

def test_dataframe_feature_names_are_checked_at_predict():
    X, y = blobs(["a", "b"])
    frame = pd.DataFrame({"width": X[:, 0], "height": X[:, 1], "noise": X[:, 0] * 0})
    model = svmkit.SVC().fit(frame, pd.Series(y))
    assert model.feature_names_in_.tolist() == ["width", "height", "noise"]
    assert model.n_features_in_ == 3
    plain = svmkit.SVC().fit(frame.to_numpy(), y)
    assert not hasattr(plain, "feature_names_in_")
    assert np.array_equal(model.decision_function(frame), plain.decision_function(frame.to_numpy()))
    with pytest.raises(ValueError, match="same order"):
        model.predict(frame[["height", "width", "noise"]])
    with pytest.raises(ValueError, match="missing: \\['noise'\\]"):
        model.predict(frame[["width", "height"]].assign(other=0.0))
    with pytest.warns(UserWarning, match="X has no feature names"):
        model.predict(frame.to_numpy())
    with pytest.warns(UserWarning, match="X has feature names"):
        plain.predict(frame)


def test_loaded_model_checks_its_largest_feature_index(tmp_path):
    X, y = blobs([0, 1])
    X = np.column_stack([X, np.zeros((len(X), 2))])  # columns 3 and 4 are never non-zero
    model = svmkit.SVC().fit(X, y)
    model.save(tmp_path / "model")
    loaded = svmkit.load(tmp_path / "model")
    assert loaded.n_features_in_ == 2
    assert np.allclose(loaded.decision_function(X), model.decision_function(X), atol=1e-4)
    assert np.allclose(loaded.decision_function(X[:, :2]), model.decision_function(X), atol=1e-4)
    with pytest.raises(ValueError, match="at least 2 columns"):
        loaded.predict(X[:, :1])
    # A pickled model keeps the exact width.
    with pytest.raises(ValueError, match="\\(4 columns\\)"):
        pickle.loads(pickle.dumps(model)).predict(X[:, :2])


@pytest.mark.parametrize("labels", [[0, 1], [5, 3, 8]])
def test_linear_coef_reproduces_the_decision_function(labels):
    X, y = blobs(labels)
    model = svmkit.SVC(kernel="linear", decision_function_shape="ovo").fit(X, y)
    values = model.decision_function(X).reshape(len(X), -1)
    assert np.allclose(X @ model.coef_.T + model.intercept_, values, atol=1e-9)
    regression = svmkit.SVR(kernel="linear").fit(X, X[:, 0] * 2 - X[:, 1])
    assert np.allclose(X @ regression.coef_[0] + regression.intercept_[0],
                       regression.decision_function(X), atol=1e-9)
    assert not hasattr(svmkit.SVC().fit(X, y), "coef_")


def test_one_class_predicts_int_plus_or_minus_one():
    X, _ = blobs([0], n=100)
    model = svmkit.OneClassSVM(nu=0.2).fit(X)
    predicted = model.predict(X)
    assert predicted.dtype == np.int64 and set(predicted.tolist()) == {-1, 1}
    assert np.array_equal(model.score_samples(X) - model.offset_, model.decision_function(X))


def test_estimator_types_and_tags():
    assert svmkit.SVC._estimator_type == svmkit.NuSVC._estimator_type == "classifier"
    assert svmkit.SVR._estimator_type == svmkit.NuSVR._estimator_type == "regressor"
    assert svmkit.OneClassSVM._estimator_type == "outlier_detector"
    assert svmkit.SVC(kernel="precomputed")._get_tags()["pairwise"]
    assert not svmkit.SVC()._get_tags()["pairwise"]
    assert not svmkit.OneClassSVM()._get_tags()["requires_y"]
