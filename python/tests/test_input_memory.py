"""What the binding allocates to hand X to the library.

numpy reports its array buffers to tracemalloc, so the peak of traced
memory during a call is what the binding allocated (the library's own
allocations are not traced). The node block the library reads is 16 bytes
a non-zero plus a terminator a row; rows cost two more words (their start
and address). Everything beyond that must stay under a tenth of X.
"""

import tracemalloc

import numpy as np
import pytest
import scipy.sparse

import svmkit
from svmkit import _data


def sparse_problem(n=3000, d=400, density=0.05, seed=0):
    rng = np.random.default_rng(seed)
    X = scipy.sparse.random(n, d, density=density, format="csr", random_state=seed,
                            data_rvs=lambda k: rng.uniform(0.5, 1.5, k))
    X.sort_indices()
    y = np.where(X[:, :d // 2].sum(axis=1).A1 > X[:, d // 2:].sum(axis=1).A1, 1, -1)
    return X, y


def x_bytes(X):
    if scipy.sparse.issparse(X):
        return X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    return X.nbytes


def peak_of(call):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = call()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return result, peak - before, current - before


def node_block_bytes(X):
    n = X.shape[0]
    nnz = X.nnz if scipy.sparse.issparse(X) else np.count_nonzero(X)
    return 16 * (nnz + n) + 16 * n, nnz


@pytest.mark.parametrize("layout", ["csr", "dense"])
def test_canonical_input_is_not_copied(layout):
    X, _ = sparse_problem(200, 30)
    X = X if layout == "csr" else X.toarray()
    assert _data.as_matrix(X) is X


@pytest.mark.parametrize("layout", ["csr", "dense"])
def test_conversion_allocates_the_node_block_and_a_tenth_of_x_at_most(layout):
    X, _ = sparse_problem()
    X = X if layout == "csr" else X.toarray()
    (rows, _width), peak, _ = peak_of(lambda: _data.feature_rows(X))
    block, nnz = node_block_bytes(X)
    assert rows.nodes.nbytes + rows.starts.nbytes + rows.addresses.nbytes == block
    assert peak <= block + 0.1 * x_bytes(X), (peak - block) / nnz


@pytest.mark.parametrize("layout", ["csr", "dense"])
def test_fit_allocates_the_node_block_the_model_and_a_tenth_of_x_at_most(layout):
    X, y = sparse_problem()
    X = X if layout == "csr" else X.toarray()
    model, peak, kept = peak_of(lambda: svmkit.SVC(kernel="linear").fit(X, y))
    block, nnz = node_block_bytes(X)
    # kept: what the fitted model holds (its support vectors and coefficients).
    assert peak <= block + kept + 0.1 * x_bytes(X), (peak - kept - block) / nnz


def test_rows_hold_the_values_of_x_in_order():
    X, _ = sparse_problem(500, 50, density=0.2)
    X.data[::7] = 0.0  # explicit zeros of sparse input are kept
    rows, _ = _data.feature_rows(X)
    indptr, indices, values = rows.select(np.arange(X.shape[0]))
    assert np.array_equal(indptr, X.indptr)
    assert np.array_equal(indices, X.indices + 1)
    assert np.array_equal(values, X.data)
    dense = X.toarray()
    rows, _ = _data.feature_rows(dense)
    indptr, indices, values = rows.select(np.arange(X.shape[0]))
    X.eliminate_zeros()
    assert np.array_equal(indptr, X.indptr) and np.array_equal(values, X.data)
    assert np.array_equal(indices, X.indices + 1)
    # A chosen subset in another order.
    chosen = np.array([7, 3, 3, 499, 0])
    indptr, indices, values = rows.select(chosen)
    expected = scipy.sparse.csr_matrix(dense[chosen])
    assert np.array_equal(indptr, expected.indptr) and np.array_equal(values, expected.data)
