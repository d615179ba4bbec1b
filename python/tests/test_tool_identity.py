"""The package and the svmkit command give the same models and predictions, bit for bit.

Each case trains through Python and through `svmkit train` on the same data
(the data file is written from exactly the numbers Python is given), then
compares the model files byte for byte, and compares Python's predictions
with those of `svmkit predict` on the same model file. The library's
classic calls, given what a fit gives the library, write the same files.
"""

import ctypes

import numpy as np
import pytest
import scipy.sparse

import svmkit
from conftest import write_data
from svmkit import _lib
from svmkit.estimators import PreparedFit


def write_kernel_data(path, K, y):
    """Rows '<target> 0:<serial> 1:<k> 2:<k> ...' of a precomputed kernel."""
    with open(path, "w") as out:
        for i, (target, row) in enumerate(zip(y, K)):
            values = " ".join(f"{j + 1}:{float(v)!r}" for j, v in enumerate(row))
            out.write(f"{float(target)!r} 0:{i + 1} {values}\n")


def dense(X):
    return X.toarray()


def fortran_float32(X):
    return np.asfortranarray(X.toarray().astype(np.float32))


CASES = [
    ("svc-defaults", svmkit.SVC(), [], "sonar", dense),
    ("svc-probability-weights", svmkit.SVC(C=10, probability=True, random_state=7,
                                           class_weight={1: 2.0, 7: 0.5}),
     ["-C", 10, "--probability", "--weight", "1=2", "--weight", "7=0.5", "--seed", 7],
     "glass", scipy.sparse.csr_matrix),
    ("nusvc-poly", svmkit.NuSVC(nu=0.1, kernel="poly", degree=2, gamma=0.5, coef0=1),
     ["--type", "nu-svc", "--nu", 0.1, "--kernel", "poly", "--degree", 2, "--gamma", 0.5,
      "--coef0", 1], "glass", fortran_float32),
    ("one-class-sigmoid", svmkit.OneClassSVM(nu=0.2, kernel="sigmoid", gamma=0.01, coef0=-0.5),
     ["--type", "one-class", "--nu", 0.2, "--kernel", "sigmoid", "--gamma", 0.01,
      "--coef0", -0.5], "sonar", scipy.sparse.csc_matrix),
    ("svr-probability", svmkit.SVR(C=4, epsilon=0.5, probability=True, random_state=3),
     ["--type", "epsilon-svr", "-C", 4, "--epsilon", 0.5, "--probability", "--seed", 3],
     "bostonhousing", dense),
    ("nusvr-linear-no-shrinking", svmkit.NuSVR(nu=0.4, kernel="linear", shrinking=False,
                                               tol=1e-4),
     ["--type", "nu-svr", "--nu", 0.4, "--kernel", "linear", "--shrinking", "off",
      "--tolerance", 1e-4], "bostonhousing", scipy.sparse.csr_matrix),
]


def read_predictions(path):
    """The tool's prediction lines as a float array, and the labels of its header."""
    lines = [line.split() for line in open(path)]
    labels = [int(v) for v in lines[0][1:]] if lines and lines[0][0] == "labels" else None
    rows = [line for line in lines if line[0] != "labels"]
    return np.array(rows, dtype=np.float64), labels


def library_pairs(estimator, X, labels):
    """Python's pairwise values in the tool's layout.

    The tool writes a column per pair (a, b), a < b, of the model file's
    label order, positive for a; Python's "ovo" columns are pairs (i, j),
    i < j, of sorted classes, positive for i, and a two-class decision is
    positive for classes_[1].
    """
    classes = list(estimator.classes_)
    if len(classes) == 2:
        value = estimator.decision_function(X)
        return (value if labels[0] == classes[1] else -value)[:, None]
    ovo = estimator.set_params(decision_function_shape="ovo").decision_function(X)
    pair = {}
    for i in range(len(classes)):
        for j in range(i + 1, len(classes)):
            pair[i, j] = len(pair)
    columns = []
    for a in range(len(labels)):
        for b in range(a + 1, len(labels)):
            i, j = classes.index(labels[a]), classes.index(labels[b])
            columns.append(ovo[:, pair[i, j]] if i < j else -ovo[:, pair[j, i]])
    return np.column_stack(columns)


def python_columns(estimator, X, labels):
    """What `svmkit predict --probability --decision-values` writes, from Python.

    With probabilities the tool's label is the most probable class, not the
    vote; its columns follow the model file's label order.
    """
    columns = [estimator.predict(X).astype(np.float64)]
    if not isinstance(estimator, (svmkit.SVC, svmkit.NuSVC)):
        return np.column_stack(columns + [estimator.decision_function(X)])
    if estimator.probability:
        probabilities = estimator.predict_proba(X)
        columns = [estimator.classes_[np.argmax(probabilities, axis=1)],
                   probabilities[:, [list(estimator.classes_).index(v) for v in labels]]]
    columns.append(library_pairs(estimator, X, labels))
    return np.column_stack(columns)


def train_both(tool, tmp_path, estimator, X, y, options):
    """Fit in Python and with the tool on tmp_path/train; the model files must be equal."""
    estimator.fit(X, y)
    estimator.save(tmp_path / "python.model")
    tool("train", "-q", *options, tmp_path / "train", tmp_path / "tool.model")
    assert (tmp_path / "python.model").read_bytes() == (tmp_path / "tool.model").read_bytes()


def predict_both(tool, tmp_path, estimator, X_test):
    """Predict tmp_path/test with the tool and in Python, both from the tool's model file."""
    columns = ["--decision-values"]
    if estimator.get_params().get("probability") and not isinstance(estimator, svmkit.SVR):
        columns.append("--probability")
    tool("predict", *columns, tmp_path / "test", tmp_path / "tool.model", tmp_path / "out")
    loaded = type(estimator).load(tmp_path / "tool.model")
    output, labels = read_predictions(tmp_path / "out")
    if labels is None:  # the tool prints no header without probabilities
        labels = model_labels(tmp_path / "tool.model")
    assert np.array_equal(python_columns(loaded, X_test, labels), output)


def model_labels(path):
    for line in open(path):
        if line.startswith("label "):
            return [int(v) for v in line.split()[1:]]
    return None


@pytest.mark.parametrize("name, estimator, options, data, convert", CASES,
                         ids=[case[0] for case in CASES])
def test_same_model_and_predictions_as_tool(tool, dataset, tmp_path, name, estimator,
                                            options, data, convert):
    (X, y), (X_test, y_test) = dataset(data, "train"), dataset(data, "test")
    X, X_test = convert(X), convert(X_test)
    write_data(tmp_path / "train", X, y)
    write_data(tmp_path / "test", X_test, y_test)
    train_both(tool, tmp_path, estimator, X, y, options)
    predict_both(tool, tmp_path, estimator, X_test)


def test_precomputed_kernel_same_as_tool(tool, dataset, tmp_path):
    (X, y), (X_test, y_test) = dataset("sonar", "train"), dataset("sonar", "test")
    X, y = X[:80].toarray(), y[:80]
    K, K_test = X @ X.T, X_test.toarray() @ X.T
    write_kernel_data(tmp_path / "train", K, y)
    write_kernel_data(tmp_path / "test", K_test, y_test)
    estimator = svmkit.SVC(kernel="precomputed", C=0.5)
    train_both(tool, tmp_path, estimator, K, y, ["--kernel", "precomputed", "-C", 0.5])
    predict_both(tool, tmp_path, estimator, K_test)


@pytest.mark.parametrize("estimator, options", [
    (svmkit.SVC(C=3, probability=True, random_state=5), ["-C", 3, "--probability", "--seed", 5]),
    (svmkit.NuSVR(nu=0.3), ["--type", "nu-svr", "--nu", 0.3]),
], ids=["svc-probability", "nusvr"])
def test_sample_weight_gives_the_model_of_instance_weights(tool, dataset, tmp_path, estimator,
                                                           options):
    """fit(sample_weight=w) and `svmkit train --instance-weights` write the same file."""
    X, y = dataset("glass" if isinstance(estimator, svmkit.SVC) else "bostonhousing")
    weights = np.random.default_rng(2).choice([0.0, 0.5, 1.0, 3.0], size=len(y))
    write_data(tmp_path / "train", X, y)
    (tmp_path / "weights").write_text("".join(f"{w!r}\n" for w in weights))
    estimator.fit(X, y, sample_weight=weights).save(tmp_path / "python.model")
    tool("train", "-q", *options, "--instance-weights", tmp_path / "weights",
         tmp_path / "train", tmp_path / "tool.model")
    assert (tmp_path / "python.model").read_bytes() == (tmp_path / "tool.model").read_bytes()


@pytest.mark.parametrize("estimator, data", [
    (svmkit.SVC(C=4, class_weight={1: 2.0}), "glass"),
    (svmkit.NuSVR(nu=0.3, kernel="poly", degree=2), "bostonhousing"),
    (svmkit.OneClassSVM(nu=0.2), "sonar"),
], ids=["svc-class-weight", "nusvr-poly", "one-class"])
def test_classic_calls_write_the_estimators_model_file(dataset, tmp_path, capfd, estimator,
                                                       data):
    """svm_train and svm_save_model, given the problem and parameters fit gives
    the library, write the file the estimator saves."""
    X, y = dataset(data)
    call = PreparedFit(estimator, X, y, None)
    lib = _lib.lib
    assert lib.svm_check_parameter(ctypes.byref(call.problem), ctypes.byref(call.param)) is None
    model = lib.svm_train(ctypes.byref(call.problem), ctypes.byref(call.param))
    try:
        assert lib.svm_save_model(str(tmp_path / "classic").encode(), model) == 0
    finally:
        lib.svm_destroy_model(model)
    capfd.readouterr()  # the classic calls print their progress on standard output
    estimator.fit(X, y).save(tmp_path / "python")
    assert (tmp_path / "python").read_bytes() == (tmp_path / "classic").read_bytes()
