"""Conversion of numpy and scipy.sparse input to the library's sparse vectors."""

import ctypes

import numpy as np
import scipy.sparse

from ._lib import NODE_DTYPE, DoublePtr, NodePtr, Problem


class Rows:
    """Instances as the library's vectors: one node block, a pointer per row.

    `indptr`, `indices` and `values` describe the rows in CSR layout with the
    library's node indices (features count from 1; 0 is the serial number of
    a precomputed-kernel row). Every row gets its terminating node.
    """

    def __init__(self, indptr, indices, values):
        indptr = np.asarray(indptr, dtype=np.int64)
        n = len(indptr) - 1
        counts = np.diff(indptr)
        nodes = np.empty(int(indptr[-1]) + n, NODE_DTYPE)
        # Element e of row r lands at e + r: each earlier row adds one terminator.
        positions = np.arange(indptr[-1]) + np.repeat(np.arange(n), counts)
        nodes["index"][positions] = indices
        nodes["value"][positions] = values
        self.starts = indptr[:-1] + np.arange(n)
        ends = self.starts + counts
        nodes["index"][ends] = -1
        nodes["value"][ends] = 0.0
        self.nodes = nodes
        self.csr = (indptr, np.asarray(indices, dtype=np.int32), np.asarray(values, np.float64))
        self.addresses = (nodes.ctypes.data + self.starts * NODE_DTYPE.itemsize).astype(np.uintp)

    def __len__(self):
        return len(self.starts)

    def pointer_array(self):
        return self.addresses.ctypes.data_as(ctypes.POINTER(NodePtr))

    def select(self, rows):
        """The CSR arrays of the given rows, in that order."""
        indptr, indices, values = self.csr
        counts = np.diff(indptr)[rows]
        new_indptr = np.concatenate([[0], np.cumsum(counts)])
        # Positions of the selected elements: each row's start plus 0..count-1.
        offsets = np.arange(new_indptr[-1]) - np.repeat(new_indptr[:-1], counts)
        taken = np.repeat(indptr[:-1][rows], counts) + offsets
        return new_indptr, indices[taken], values[taken]


def _check_finite(values):
    if not np.isfinite(values).all():
        raise ValueError("input contains NaN or infinity")


def as_csr(X):
    """X (dense array or scipy.sparse matrix) as float64 CSR with sorted indices.

    Explicit zeros of sparse input are kept; dense zeros are left out.
    """
    if scipy.sparse.issparse(X):
        X = scipy.sparse.csr_matrix(X, dtype=np.float64, copy=True)
        X.sum_duplicates()
    else:
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"X must be 2-dimensional, not of shape {X.shape}")
        if not np.issubdtype(X.dtype, np.number) or np.iscomplexobj(X):
            raise ValueError(f"X must hold real numbers, not {X.dtype}")
        X = scipy.sparse.csr_matrix(X.astype(np.float64, copy=False))
    _check_finite(X.data)
    return X


def feature_rows(X):
    """Rows of features from dense or sparse X; also returns the number of features."""
    X = as_csr(X)
    return Rows(X.indptr, X.indices + 1, X.data), X.shape[1]


def kernel_rows(K):
    """Rows of a precomputed kernel matrix, and its number of columns.

    Row i is the node 0:(i+1), the serial number, then the kernel values
    against the training instances 1, 2, ... in order. Training takes the
    square matrix of the training set; prediction a row per query.
    """
    K = K.toarray() if scipy.sparse.issparse(K) else np.asarray(K)
    if K.ndim != 2:
        raise ValueError(f"a precomputed kernel must be 2-dimensional, not of shape {K.shape}")
    n, m = K.shape
    K = K.astype(np.float64, copy=False)
    _check_finite(K)
    values = np.column_stack([np.arange(1, n + 1, dtype=np.float64), K]).ravel()
    indices = np.tile(np.arange(m + 1, dtype=np.int32), n)
    return Rows(np.arange(n + 1) * (m + 1), indices, values), m


def targets(y, n):
    y = np.asarray(y)
    if y.ndim != 1 or len(y) != n:
        raise ValueError(f"y must be 1-dimensional with {n} entries, not of shape {y.shape}")
    y = y.astype(np.float64)
    _check_finite(y)
    return y


def problem(rows, y):
    """The library's problem record; the caller keeps `rows` and `y` alive."""
    return Problem(len(rows), y.ctypes.data_as(DoublePtr), rows.pointer_array())
