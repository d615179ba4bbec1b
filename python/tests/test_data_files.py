"""svmkit.load_data and svmkit.dump_data: the library's reader and writer of data files.

The expected arrays come from conftest.read_data, a plain Python parser of
the same format (float() rounds correctly, as the library's reader does).
"""

import re

import numpy as np
import pytest
import scipy.sparse

import svmkit
from svmkit import _lib
from conftest import DATA_DIR, read_data

pytestmark = pytest.mark.skipif(not hasattr(_lib.lib, "svm_read_problem"),
                                reason="the library has no svm_read_problem yet")


@pytest.mark.parametrize("name", ["glass.train", "sonar.test", "bostonhousing.train"])
def test_load_data_reads_what_a_python_parser_reads(name):
    X, y = svmkit.load_data(DATA_DIR / name)
    expected_X, expected_y = read_data(DATA_DIR / name)
    assert scipy.sparse.isspmatrix_csr(X) and X.dtype == np.float64
    assert X.shape == expected_X.shape
    assert np.array_equal(X.indptr, expected_X.indptr)
    assert np.array_equal(X.indices, expected_X.indices)
    assert np.array_equal(X.data, expected_X.data)
    assert np.array_equal(y, expected_y)


def awkward_values(rng, n):
    """Values whose shortest exact text is long, tiny or huge."""
    return rng.choice([1 / 3, -2.5e-300, 1.7976931348623157e308, 5e-324, 0.1, -7.0,
                       np.nextafter(1.0, 2.0)], n)


def test_round_trip_is_exact_and_keeps_explicit_zeros(tmp_path):
    rng = np.random.default_rng(0)
    X = scipy.sparse.random(40, 12, density=0.3, format="csr", random_state=1)
    X.data = awkward_values(rng, X.nnz)
    X.data[::5] = 0.0
    X[7] = 0  # a row without elements
    X = scipy.sparse.csr_matrix(X)
    X.data[::5] = 0.0
    y = awkward_values(rng, 40)
    svmkit.dump_data(X, y, tmp_path / "data")
    X_read, y_read = svmkit.load_data(tmp_path / "data", n_features=12)
    assert np.array_equal(X_read.indptr, X.indptr) and np.array_equal(X_read.indices, X.indices)
    assert np.array_equal(X_read.data, X.data)  # the explicit zeros included
    assert np.array_equal(y_read, y)
    dense = X.toarray()
    svmkit.dump_data(dense, y, tmp_path / "dense")
    assert np.array_equal(svmkit.load_data(tmp_path / "dense", n_features=12)[0].toarray(), dense)


def test_the_tool_trains_on_a_dumped_file_as_python_does(tool, tmp_path):
    X, y = svmkit.load_data(DATA_DIR / "glass.train")
    svmkit.dump_data(X, y, tmp_path / "copy")
    tool("train", "-q", tmp_path / "copy", tmp_path / "tool.model")
    svmkit.SVC().fit(X, y).save(tmp_path / "python.model")
    assert (tmp_path / "tool.model").read_bytes() == (tmp_path / "python.model").read_bytes()


def test_n_features_widens_and_is_checked(tmp_path):
    (tmp_path / "data").write_text("1 2:0.5\n-1 4:1\n")
    assert svmkit.load_data(tmp_path / "data")[0].shape == (2, 4)
    assert svmkit.load_data(tmp_path / "data", n_features=10)[0].shape == (2, 10)
    with pytest.raises(ValueError, match="has index 4"):
        svmkit.load_data(tmp_path / "data", n_features=3)
    for wrong in (10.0, "10", True):  # wide enough, but not a count
        with pytest.raises(ValueError, match=re.escape(
                f"n_features must be an integer, not {wrong!r}")):
            svmkit.load_data(tmp_path / "data", n_features=wrong)


def test_bad_files_are_refused_with_the_readers_message(tmp_path):
    bad = tmp_path / "bad"
    bad.write_text("1 1:0.5\n2 3:x\n")
    with pytest.raises(ValueError, match=re.escape(f"{bad}:2:")):
        svmkit.load_data(bad)
    with pytest.raises(FileNotFoundError):
        svmkit.load_data(tmp_path / "absent")
    (tmp_path / "empty").write_text("")
    X, y = svmkit.load_data(tmp_path / "empty")
    assert X.shape == (0, 0) and len(y) == 0


def test_dump_refuses_what_the_format_cannot_hold(tmp_path):
    with pytest.raises(ValueError, match="numbers"):
        svmkit.dump_data(np.eye(2), ["a", "b"], tmp_path / "data")
    with pytest.raises(ValueError, match="NaN"):
        svmkit.dump_data([[np.nan]], [1], tmp_path / "data")
    # Column 2**31 - 1 would be index 2**31, beyond the format's C ints.
    wide = scipy.sparse.csr_matrix(([1.0], ([0], [2 ** 31 - 1])), shape=(1, 2 ** 31))
    with pytest.raises(ValueError, match="column 2147483647"):
        svmkit.dump_data(wide, [1], tmp_path / "data")
    with pytest.raises(OSError, match="cannot write"):
        svmkit.dump_data(np.eye(2), [1, 2], tmp_path / "no" / "such" / "dir")
    assert not (tmp_path / "data").exists()
