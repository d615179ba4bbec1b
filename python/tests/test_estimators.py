"""Estimators: parameters, inputs, fitted attributes, predictions and persistence."""

import os
import pickle
import re
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

import svmkit

ALL_ESTIMATORS = [svmkit.SVC, svmkit.NuSVC, svmkit.OneClassSVM, svmkit.SVR, svmkit.NuSVR]
HEADER = Path(__file__).parents[2] / "include" / "svm.h"


@pytest.fixture(scope="module")
def sonar(dataset):
    X, y = dataset("sonar")
    return X.toarray(), y


@pytest.fixture(scope="module")
def glass(dataset):
    X, y = dataset("glass")
    return X.toarray(), y


@pytest.fixture(scope="module")
def housing(dataset):
    X, y = dataset("bostonhousing")
    return X.toarray(), y


def test_package_library_and_header_versions_agree():
    text = HEADER.read_text()
    parts = [re.search(rf"#define SVMKIT_VERSION_{part} (\d+)", text).group(1)
             for part in ("MAJOR", "MINOR", "PATCH")]
    assert svmkit.__version__ == ".".join(parts)
    assert svmkit.library_version == tuple(map(int, parts))


def test_defaults_are_those_of_the_tool(tool):
    """Each documented default of `svmkit train` is the estimators' default."""
    help_text = tool("train", "--help").stdout
    defaults = dict(re.findall(r"--([a-z0-9-]+) \S+\s+.*?\(default ([^)]+)\)", help_text, re.S))
    expected = {"C": float(defaults["cost"]), "nu": float(defaults["nu"]),
                "epsilon": float(defaults["epsilon"]), "tol": float(defaults["tolerance"]),
                "cache_size": float(defaults["cache-mb"]), "degree": int(defaults["degree"]),
                "coef0": float(defaults["coef0"]), "kernel": defaults["kernel"],
                "shrinking": defaults["shrinking"] == "on"}
    for estimator in ALL_ESTIMATORS:
        params = estimator().get_params()
        for name, value in expected.items():
            if name in params:
                assert params[name] == value, (estimator.__name__, name)
        assert params["gamma"] == "auto"


def test_get_params_set_params_and_clone():
    estimator = svmkit.SVC(C=3, kernel="linear")
    assert estimator.set_params(C=5, tol=0.01) is estimator
    params = estimator.get_params()
    assert (params["C"], params["tol"], params["kernel"]) == (5, 0.01, "linear")
    clone = svmkit.SVC(**params)
    assert clone.get_params() == params
    assert repr(clone) == "SVC(C=5, kernel='linear', tol=0.01)"
    with pytest.raises(ValueError, match="no parameter 'cost'"):
        estimator.set_params(cost=1)


def same_values(X):
    """X rounded to float32 once, so that every conversion below holds equal numbers."""
    return X.astype(np.float32).astype(np.float64)


@pytest.mark.parametrize("convert", [
    np.ascontiguousarray, np.asfortranarray, lambda X: X.astype(np.float32),
    lambda X: np.asfortranarray(X.astype(np.float32)), scipy.sparse.csr_matrix,
    scipy.sparse.csc_matrix, lambda X: scipy.sparse.csr_matrix(X.astype(np.float32)),
    lambda X: pd.DataFrame(X).astype("Float64"),
    lambda X: pd.DataFrame.sparse.from_spmatrix(scipy.sparse.csr_matrix(X)),
], ids=["C", "F", "float32", "float32-F", "csr", "csc", "csr-float32", "nullable-frame",
        "sparse-frame"])
def test_every_input_layout_gives_the_same_model(glass, convert):
    X, y = glass
    X = same_values(X)
    reference = svmkit.SVC(C=10).fit(X, y)
    model = svmkit.SVC(C=10).fit(convert(X), y)
    assert np.array_equal(model.support_, reference.support_)
    assert np.array_equal(model.dual_coef_, reference.dual_coef_)
    assert np.array_equal(model.decision_function(convert(X)), reference.decision_function(X))


def test_sparse_input_gives_sparse_support_vectors(glass):
    X, y = glass
    model = svmkit.SVC().fit(scipy.sparse.csr_matrix(X), y)
    assert scipy.sparse.issparse(model.support_vectors_)
    assert np.array_equal(model.support_vectors_.toarray(), X[model.support_])


def numpy_kernel(kernel, A, B, gamma, degree=3, coef0=0.0):
    if kernel == "linear":
        return A @ B.T
    if kernel == "poly":
        return (gamma * (A @ B.T) + coef0) ** degree
    squared = (A ** 2).sum(1)[:, None] + (B ** 2).sum(1)[None, :] - 2 * A @ B.T
    return np.exp(-gamma * squared)


def pairwise_decisions(model, K):
    """One-against-one decision values from the fitted attributes (K: queries x SVs)."""
    starts = np.concatenate([[0], np.cumsum(model.n_support_)])
    k = len(model.classes_)
    columns = []
    for i in range(k):
        for j in range(i + 1, k):
            si, sj = slice(starts[i], starts[i + 1]), slice(starts[j], starts[j + 1])
            columns.append(K[:, si] @ model.dual_coef_[j - 1, si]
                           + K[:, sj] @ model.dual_coef_[i, sj])
    return np.column_stack(columns) + model.intercept_


@pytest.mark.parametrize("kernel", ["linear", "rbf", "poly"])
@pytest.mark.parametrize("data", ["sonar", "glass"])
def test_decision_function_follows_the_fitted_attributes(request, kernel, data):
    X, y = request.getfixturevalue(data)
    model = svmkit.SVC(kernel=kernel, C=2, gamma=0.1, coef0=1,
                       decision_function_shape="ovo").fit(X, y)
    assert np.array_equal(model.support_vectors_, X[model.support_])
    K = numpy_kernel(kernel, X, model.support_vectors_, gamma=0.1, coef0=1)
    expected = pairwise_decisions(model, K)
    decisions = model.decision_function(X).reshape(len(X), -1)
    assert np.allclose(decisions, expected, rtol=1e-9, atol=1e-9)
    assert len(model.class_pairs_) == decisions.shape[1]
    # Each pair's vote goes to its first class when positive; with two
    # classes the one value is positive for the second.
    first_positive = decisions if len(model.classes_) > 2 else -decisions
    votes = np.zeros((len(X), len(model.classes_)), dtype=int)
    index = {label: c for c, label in enumerate(model.classes_)}
    for p, (first, second) in enumerate(model.class_pairs_):
        winner = np.where(first_positive[:, p] > 0, index[first], index[second])
        np.add.at(votes, (np.arange(len(X)), winner), 1)
    assert np.array_equal(model.predict(X), model.classes_[np.argmax(votes, axis=1)])


@pytest.mark.parametrize("estimator", [svmkit.SVR(C=3), svmkit.NuSVR(nu=0.3),
                                       svmkit.OneClassSVM(nu=0.2)])
def test_single_decision_function_follows_the_fitted_attributes(housing, estimator):
    X, y = housing
    model = estimator.fit(X, y)
    gamma = 1.0 / X.shape[1]
    K = numpy_kernel("rbf", X, model.support_vectors_, gamma)
    expected = K @ model.dual_coef_[0] + model.intercept_[0]
    assert np.allclose(model.decision_function(X), expected, rtol=1e-9, atol=1e-9)
    assert model.n_support_.tolist() == [len(model.support_)]


def test_one_class_predicts_plus_or_minus_one_by_sign(sonar):
    X, _ = sonar
    model = svmkit.OneClassSVM(nu=0.3).fit(X)
    assert np.array_equal(model.predict(X), np.where(model.decision_function(X) > 0, 1.0, -1.0))


def test_precomputed_kernel_matches_the_linear_kernel(glass):
    X, y = glass
    linear = svmkit.SVC(kernel="linear").fit(X, y)
    precomputed = svmkit.SVC(kernel="precomputed").fit(X @ X.T, y)
    assert np.array_equal(precomputed.support_, linear.support_)
    assert np.allclose(precomputed.decision_function(X @ X.T), linear.decision_function(X),
                       atol=1e-6)
    with pytest.raises(ValueError, match="column per training instance"):
        precomputed.predict(X @ X[:10].T)
    with pytest.raises(ValueError, match="square"):
        svmkit.SVC(kernel="precomputed").fit(X @ X[:10].T, y)


@pytest.mark.parametrize("estimator", [svmkit.SVC, svmkit.SVR, svmkit.OneClassSVM])
@pytest.mark.parametrize("gamma", ["scale", 0.25])
def test_precomputed_kernel_takes_every_gamma_and_does_not_use_it(tmp_path, glass, estimator,
                                                                 gamma):
    X, y = glass
    K = X @ X.T
    estimator(kernel="precomputed").fit(K, y).save(tmp_path / "auto")
    estimator(kernel="precomputed", gamma=gamma).fit(K, y).save(tmp_path / "other")
    assert (tmp_path / "other").read_bytes() == (tmp_path / "auto").read_bytes()


def blobs():
    """Three separated groups whose labels 7, 2, 5 are not in sorted order."""
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 4.0], [4.0, 0.0], [-4.0, -4.0]])
    X = np.vstack([centre + rng.normal(0, 0.7, (30, 2)) for centre in centres])
    y = np.repeat([7, 2, 5], 30)
    order = rng.permutation(len(y))
    order = np.concatenate([[0, 30, 60], np.setdiff1d(order, [0, 30, 60])])
    return X[order], y[order], centres, np.array([7, 2, 5])


@pytest.mark.parametrize("estimator", [svmkit.SVC, svmkit.NuSVC])
def test_predict_proba_columns_follow_classes(estimator):
    X, y, centres, centre_labels = blobs()
    model = estimator(probability=True, random_state=0).fit(X, y)
    assert model.classes_.tolist() == [2, 5, 7]
    probabilities = model.predict_proba(centres)
    assert np.allclose(probabilities.sum(axis=1), 1.0)
    assert np.array_equal(model.classes_[np.argmax(probabilities, axis=1)], centre_labels)
    assert np.array_equal(model.predict(centres), centre_labels)
    assert model.probA_.shape == model.probB_.shape == (3,)


def test_predict_proba_needs_a_probability_model(glass):
    X, y = glass
    with pytest.raises(AttributeError, match="probability=True"):
        svmkit.SVC().fit(X, y).predict_proba(X)


@pytest.mark.parametrize("seed", [2, 11])
def test_random_state_seeds_probability_fitting(glass, seed):
    X, y = glass
    first = svmkit.SVC(probability=True, random_state=seed).fit(X, y)
    second = svmkit.SVC(probability=True, random_state=seed).fit(X, y)
    other = svmkit.SVC(probability=True, random_state=seed + 1).fit(X, y)
    assert np.array_equal(first.probA_, second.probA_)
    assert not np.array_equal(first.probA_, other.probA_)
    # None draws the seed from numpy's global generator, as a RandomState
    # seeded alike draws it from itself.
    np.random.seed(seed)
    unseeded = svmkit.SVC(probability=True, random_state=None).fit(X, y)
    drawn = svmkit.SVC(probability=True, random_state=np.random.RandomState(seed)).fit(X, y)
    assert np.array_equal(unseeded.probA_, drawn.probA_)
    assert not np.array_equal(unseeded.probA_, first.probA_)


def test_scores(glass, housing):
    X, y = glass
    classifier = svmkit.SVC().fit(X, y)
    assert classifier.score(X, y) == np.mean(classifier.predict(X) == y)
    X, y = housing
    regressor = svmkit.SVR().fit(X, y)
    residual = y - regressor.predict(X)
    assert np.isclose(regressor.score(X, y), 1 - residual @ residual / np.sum((y - y.mean()) ** 2))


@pytest.mark.parametrize("estimator, message", [
    (svmkit.SVC(C=0), "C must be a finite number > 0, not 0"),
    (svmkit.SVR(C=-1), "C must be a finite number > 0, not -1"),
    (svmkit.SVC(C="abc"), "C must be a number, not 'abc'"),
    (svmkit.NuSVC(nu=1.5), "nu must be a finite number > 0 and <= 1, not 1.5"),
    (svmkit.OneClassSVM(nu=0), "nu must be a finite number > 0 and <= 1, not 0"),
    (svmkit.NuSVR(nu=float("nan")), "nu must be a finite number > 0 and <= 1, not nan"),
    (svmkit.SVR(epsilon=-0.1), "epsilon must be a finite number >= 0, not -0.1"),
    (svmkit.SVR(epsilon=float("nan")), "epsilon must be a finite number >= 0, not nan"),
    (svmkit.SVC(tol=0), "tol must be a finite number > 0, not 0"),
    (svmkit.SVC(tol=float("nan")), "tol must be a finite number > 0, not nan"),
    (svmkit.SVC(gamma=-1), "gamma must be a finite number > 0, not -1"),
    (svmkit.SVC(gamma=float("nan")), "gamma must be a finite number > 0, not nan"),
    (svmkit.SVC(gamma="large"), "gamma must be 'scale', 'auto' or a number > 0, not 'large'"),
    (svmkit.NuSVR(cache_size=0), "cache_size must be a finite number > 0, not 0"),
    (svmkit.SVC(kernel="poly", degree=-1), "degree must be an integer >= 0, not -1"),
    (svmkit.SVC(kernel="poly", degree=2.7), "degree must be an integer, not 2.7"),
    (svmkit.SVC(kernel="cubic"), "kernel must be one of"),
    (svmkit.SVC(shrinking="yes"), "shrinking must be True or False, not 'yes'"),
    (svmkit.SVC(n_jobs=0), "n_jobs must be None or a non-zero integer, not 0"),
    (svmkit.SVC(random_state=-1), "random_state must be None, an integer in [0, 2**32)"),
    (svmkit.SVC(random_state=2 ** 32), "random_state must be None, an integer in [0, 2**32)"),
    (svmkit.SVC(class_weight={1: -2.0}), "class_weight[1] must be a finite number > 0"),
    (svmkit.SVC(class_weight="even"), "class_weight must be None, 'balanced' or a dict"),
    (svmkit.SVC(decision_function_shape="ova"), "decision_function_shape must be 'ovr' or"),
    (svmkit.SVC(decision_function_shape="ovo", break_ties=True), "break_ties=True needs"),
    # Left to the library: its own check, with its own text.
    (svmkit.NuSVC(nu=0.9), "specified nu is infeasible"),
])
def test_bad_parameters_raise_value_error_naming_them(glass, estimator, message):
    X, y = glass
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        estimator.fit(X, y)


@pytest.mark.parametrize("estimator, X, y, message", [
    (svmkit.SVC(), np.ones((3, 2)), [1, 2], "y has 2 entries; X has 3 samples"),
    (svmkit.SVR(), np.ones((3, 2)), [[1], [2], [3]], "y must be 1-dimensional"),
    (svmkit.SVC(), [[0.0, np.nan], [1.0, 1.0]], [1, 2], "NaN"),
    (svmkit.SVC(), np.eye(2), [1.0, np.nan], "y contains NaN"),
    (svmkit.SVC(), np.ones(4), [1, 2, 1, 2], "2-dimensional"),
    (svmkit.SVC(), np.ones((3, 2)), [4, 4, 4], "needs at least 2 classes; y has only [4]"),
    (svmkit.SVC(), np.empty((0, 2)), [], "X has 0 samples"),
    (svmkit.SVR(), np.empty((0, 2)), [], "X has 0 samples"),
    (svmkit.OneClassSVM(), scipy.sparse.csr_matrix((0, 3)), None, "X has 0 samples"),
    (svmkit.SVC(), np.array([["a", "b"], ["c", "d"]]), [1, 2], "real numbers"),
    (svmkit.SVC(), pd.DataFrame({"a": pd.array([1, None], dtype="Int64")}), [1, 2], "NaN"),
    # The library's index of column j is j + 1, a C int: 2**31 would wrap around.
    (svmkit.SVC(), scipy.sparse.csr_matrix(([1.0, 2.0], ([0, 1], [0, 2 ** 31 - 1])),
                                           shape=(2, 2 ** 31)), [1, 2], "column 2147483647"),
    (svmkit.SVC(), pd.DataFrame({"a": pd.Categorical([1, 2])}), [1, 2], "real numbers"),
    # Object labels (a pandas column with gaps): NaN sorts nowhere, and
    # unique() would make classes of it and of the labels beside it.
    (svmkit.SVC(), np.eye(6), np.array([1, 2, np.nan] * 2, dtype=object), "y contains NaN"),
    (svmkit.SVC(), np.eye(6), np.array(["a", "b", float("nan")] * 2, dtype=object),
     "y contains NaN"),
])
def test_bad_input_is_rejected(estimator, X, y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        estimator.fit(X, y)


def overlapping(n=80, seed=5):
    """Two overlapping classes: many instances sit at their bound."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = np.where(X[:, 0] + 0.8 * rng.normal(size=n) > 0, 1, -1)
    return X, y, rng.normal(size=(200, 3))


WEIGHTED = [svmkit.SVC(tol=1e-10), svmkit.NuSVC(nu=0.4, tol=1e-10),
            svmkit.SVR(tol=1e-10, epsilon=0.2), svmkit.NuSVR(nu=0.4, tol=1e-10),
            svmkit.OneClassSVM(nu=0.3, tol=1e-10)]


@pytest.mark.parametrize("estimator", WEIGHTED, ids=lambda e: type(e).__name__)
def test_integer_sample_weight_is_that_many_copies(estimator):
    """Weight k on an instance gives the decision values of k copies of it."""
    X, y, grid = overlapping()
    plain = clone(estimator).fit(X, y)
    # Weight instances at their bound, where a weight changes the solution.
    bound = np.abs(plain.dual_coef_).max()
    at_bound = plain.support_[np.isclose(np.abs(plain.dual_coef_).max(axis=0), bound)]
    chosen = at_bound[:6]
    assert len(chosen) >= 3
    weights = np.ones(len(y))
    weights[chosen] = 3
    weighted = clone(estimator).fit(X, y, sample_weight=weights)
    copies = np.concatenate([np.arange(len(y)), np.repeat(chosen, 2)])
    duplicated = clone(estimator).fit(X[copies], y[copies])
    expected = duplicated.decision_function(grid)
    scale = np.abs(expected).max()
    assert np.allclose(weighted.decision_function(grid), expected, rtol=1e-6, atol=1e-6 * scale)
    assert not np.allclose(weighted.decision_function(grid), plain.decision_function(grid),
                           rtol=1e-3, atol=1e-3 * scale)


@pytest.mark.parametrize("estimator", WEIGHTED, ids=lambda e: type(e).__name__)
def test_zero_sample_weight_leaves_the_instance_out(estimator):
    X, y, grid = overlapping()
    weights = np.ones(len(y))
    weights[[3, 10, 11]] = 0
    weighted = clone(estimator).fit(X, y, sample_weight=weights)
    kept = np.flatnonzero(weights)
    without = clone(estimator).fit(X[kept], y[kept])
    expected = without.decision_function(grid)
    assert np.allclose(weighted.decision_function(grid), expected, rtol=1e-6,
                       atol=1e-6 * np.abs(expected).max())


@pytest.mark.parametrize("weights, message", [
    (np.ones(79), "sample_weight has 79 entries; X has 80 samples"),
    (np.r_[np.ones(79), -1.0], "sample_weight must be finite and >= 0; sample 79 has -1.0"),
    (np.r_[np.nan, np.ones(79)], "sample 0 has nan"),
    (np.zeros(80), "sample_weight is 0 for every sample"),
])
def test_bad_sample_weight_is_refused(weights, message):
    X, y, _ = overlapping()
    with pytest.raises(ValueError, match=re.escape(message)):
        svmkit.SVC().fit(X, y, sample_weight=weights)


def clone(estimator):
    return type(estimator)(**estimator.get_params())


def test_prediction_checks_the_number_of_features(glass):
    X, y = glass
    model = svmkit.SVC().fit(X, y)
    with pytest.raises(ValueError, match=re.escape("X has 8 features; the model needs X (9 columns)")):
        model.predict(X[:, :8])
    with pytest.raises(svmkit.NotFittedError, match="not fitted"):
        svmkit.SVC().predict(X)


FITTED = [
    (svmkit.SVC(probability=True, random_state=1), "glass"),
    (svmkit.NuSVC(nu=0.1, kernel="poly", degree=2), "glass"),
    (svmkit.OneClassSVM(kernel="sigmoid", gamma=0.01), "sonar"),
    (svmkit.SVR(probability=True, random_state=1), "housing"),
    (svmkit.NuSVR(kernel="linear"), "housing"),
]


@pytest.mark.parametrize("estimator, data", FITTED, ids=lambda v: getattr(v, "__name__", None))
def test_pickling_keeps_every_number(request, estimator, data):
    X, y = request.getfixturevalue(data)
    model = estimator.fit(X, y)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.get_params() == model.get_params()
    for name in ("support_", "dual_coef_", "intercept_", "probA_", "probB_", "n_support_"):
        assert np.array_equal(getattr(copy, name), getattr(model, name)), name
    assert np.array_equal(copy.decision_function(X), model.decision_function(X))
    assert np.array_equal(copy.predict(X), model.predict(X))


@pytest.mark.parametrize("estimator, data", FITTED, ids=lambda v: getattr(v, "__name__", None))
def test_save_and_load(request, tmp_path, estimator, data):
    X, y = request.getfixturevalue(data)
    model = estimator.fit(X, y)
    model.save(tmp_path / "first")
    loaded = type(model).load(tmp_path / "first")
    loaded.save(tmp_path / "second")
    assert (tmp_path / "first").read_bytes() == (tmp_path / "second").read_bytes()
    assert loaded.get_params()["kernel"] == model.get_params()["kernel"]
    assert np.array_equal(loaded.n_support_, model.n_support_)
    # The file rounds rho and the kernel parameters to six digits.
    assert np.allclose(loaded.decision_function(X), model.decision_function(X), atol=1e-4)
    assert type(svmkit.load(tmp_path / "first")) is type(model)
    other = svmkit.SVR if not isinstance(model, svmkit.SVR) else svmkit.SVC
    with pytest.raises(ValueError, match="holds a"):
        other.load(tmp_path / "first")


@pytest.mark.parametrize("kind", [str, Path, os.fsencode])
@pytest.mark.parametrize("labels", [[3, 8], ["cat", "dog"]], ids=["int", "str"])
def test_save_and_load_take_every_kind_of_path(tmp_path, kind, labels):
    """str, pathlib and bytes paths, with a space and letters beyond ASCII in them."""
    X, y, _ = overlapping()
    y = np.where(y > 0, labels[1], labels[0])
    model = svmkit.SVC().fit(X, y)
    model.save(tmp_path / "reference")
    path = tmp_path / "dossier à part" / "modèle svm"
    path.parent.mkdir()
    model.save(kind(str(path)))
    assert path.read_bytes() == (tmp_path / "reference").read_bytes()
    loaded = svmkit.load(kind(str(path)))
    assert loaded.classes_.tolist() == labels
    assert np.array_equal(loaded.predict(X), model.predict(X))


def test_labels_file_takes_the_model_files_permissions(tmp_path):
    X, y, _ = overlapping()
    model = svmkit.SVC().fit(X, np.where(y > 0, "yes", "no"))
    path = tmp_path / "model"
    labels = tmp_path / "model.labels.npy"
    mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
    model.save(path)  # new files: what the umask leaves
    assert mode(labels) == mode(path)
    os.chmod(path, 0o640)
    model.save(path)  # replaced: the model file keeps its mode
    assert mode(path) == 0o640 and mode(labels) == 0o640


def test_a_failed_save_names_the_file_once_and_keeps_the_old_one(tmp_path):
    # A save that fails while writing (a file size limit, in a child with
    # SIGXFSZ ignored) says why, naming the file once, and leaves the
    # earlier file as it was.
    path = tmp_path / "model"
    path.write_text("an older model\n")
    script = (
        "import resource, signal, sys, numpy as np, svmkit\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "X = np.random.default_rng(0).normal(size=(400, 30))\n"
        "model = svmkit.SVC(C=1e6).fit(X, np.arange(400) % 2)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "try:\n"
        "    model.save(sys.argv[1])\n"
        "except OSError as error:\n"
        "    print(error)\n")
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                            text=True, env=dict(os.environ), check=True)
    assert result.stdout == f"cannot write {path}: File too large\n"
    assert path.read_text() == "an older model\n"


@pytest.mark.parametrize("text, message", [
    ("svm_type c_svc\nbias 1\n", "unknown text in model file: [bias]"),
    ("svm_type one_class2\n", "unknown svm type."),
    ("svm_type c_svc\nkernel_type cubic\n", "unknown kernel function."),
])
def test_load_failures_raise_os_error_with_the_library_text(tmp_path, text, message):
    (tmp_path / "model").write_text(text)
    with pytest.raises(OSError, match=re.escape(message)):
        svmkit.load(tmp_path / "model")


def test_missing_and_unwritable_files(tmp_path, glass):
    with pytest.raises(FileNotFoundError):
        svmkit.load(tmp_path / "absent")
    X, y = glass
    with pytest.raises(FileNotFoundError):
        svmkit.SVC().fit(X, y).save(tmp_path / "no" / "such" / "dir")
