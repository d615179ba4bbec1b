"""Conversion of numpy, scipy.sparse and DataFrame input to the library's sparse vectors.

Canonical float64 CSR input and C-ordered float64 dense input go straight
into the library's node block, a block of rows at a time, so that what the
conversion allocates beyond X is the node block (16 bytes a non-zero and a
terminator a row), two words a row, and scratch arrays bounded by
CHUNK_BYTES. Other layouts and types are converted to one of those first.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, Optional, Tuple

import numpy as np
import scipy.sparse

from . import _lib
from ._lib import C_INT_MAX, NODE_DTYPE, DoublePtr, NodePtr, Problem

# Scratch memory of one block of rows during conversion: a fortieth of the
# input, between 16 KB and 1 MB.
CHUNK_BYTES = 1 << 20


def _chunk_bytes(input_bytes: int) -> int:
    return max(1 << 14, min(CHUNK_BYTES, input_bytes // 40))


class Rows:
    """Instances as the library's vectors: one node block, a pointer per row.

    `nodes` holds the rows one after another, each ended by a node of index
    -1; `starts[r]` is the position of row r's first node. Feature indices
    count from 1; index 0 is the serial number of a precomputed-kernel row.
    """

    def __init__(self, nodes: np.ndarray, starts: np.ndarray):
        self.nodes = nodes
        self.starts = np.asarray(starts, dtype=np.int64)
        self.addresses = (nodes.ctypes.data + self.starts * NODE_DTYPE.itemsize).astype(np.uintp)

    @classmethod
    def from_csr(cls, indptr, indices, values, index_offset: int = 0) -> "Rows":
        """Rows of CSR arrays; `index_offset` is added to every index."""
        indptr = np.asarray(indptr)
        n = len(indptr) - 1
        nnz = int(indptr[-1]) - int(indptr[0])
        nodes = np.empty(nnz + n, NODE_DTYPE)
        starts = np.asarray(indptr[:-1], dtype=np.int64) - int(indptr[0]) + np.arange(n)
        step = max(1, _chunk_bytes(12 * nnz) // 32)
        row = 0
        while row < n:
            # Rows up to `step` elements (at least one row) per block.
            end = int(np.searchsorted(indptr, indptr[row] + step, side="right")) - 1
            end = min(max(end, row + 1), n)
            first, last = int(indptr[row]), int(indptr[end])
            counts = np.diff(indptr[row:end + 1])
            # Element e of row r lands at e + r: each earlier row adds one terminator.
            base = first - int(indptr[0]) + row
            positions = np.arange(base, base + last - first) + np.repeat(
                np.arange(end - row), counts)
            nodes["index"][positions] = indices[first:last]
            if index_offset:
                nodes["index"][positions] += index_offset
            nodes["value"][positions] = values[first:last]
            row = end
        ends = starts + np.diff(indptr)
        nodes["index"][ends] = -1
        nodes["value"][ends] = 0.0
        return cls(nodes, starts)

    @classmethod
    def from_dense(cls, X: np.ndarray) -> "Rows":
        """Rows of the non-zero entries of a C-ordered float64 matrix."""
        n, d = X.shape
        counts = np.empty(n, np.int64)
        # np.nonzero takes 16 bytes an entry of the block, a dense entry 8.
        step = max(1, _chunk_bytes(X.nbytes) // max(1, 24 * d))
        for row in range(0, n, step):
            counts[row:row + step] = np.count_nonzero(X[row:row + step], axis=1)
        starts = np.empty(n, np.int64)
        if n:
            starts[0] = 0
            np.cumsum(counts[:-1] + 1, out=starts[1:])
        nodes = np.empty(int(counts.sum()) + n, NODE_DTYPE)
        for row in range(0, n, step):
            block = X[row:row + step]
            r, c = np.nonzero(block)  # row-major: a row's entries are together, by column
            block_counts = counts[row:row + step]
            first_of_row = np.concatenate([[0], np.cumsum(block_counts)[:-1]])
            positions = starts[row:row + step][r] + (np.arange(len(r)) - first_of_row[r])
            nodes["index"][positions] = c + 1
            nodes["value"][positions] = block[r, c]
        ends = starts + counts
        nodes["index"][ends] = -1
        nodes["value"][ends] = 0.0
        return cls(nodes, starts)

    def __len__(self) -> int:
        return len(self.starts)

    def lengths(self) -> np.ndarray:
        """Nodes of each row, terminator excluded."""
        ends = np.append(self.starts[1:], len(self.nodes)) - 1
        return ends - self.starts

    def pointer_array(self):
        return self.addresses.ctypes.data_as(ctypes.POINTER(NodePtr))

    def select(self, rows) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The CSR arrays (library indices) of the given rows, in that order."""
        rows = np.asarray(rows, dtype=np.int64)
        counts = self.lengths()[rows]
        new_indptr = np.zeros(len(rows) + 1, np.int64)
        np.cumsum(counts, out=new_indptr[1:])
        indices = np.empty(int(new_indptr[-1]), np.int32)
        values = np.empty(int(new_indptr[-1]), np.float64)
        step = max(1, _chunk_bytes(12 * len(indices)) // 32)
        r = 0
        while r < len(rows):
            # Selected rows of up to `step` elements (at least one row) per block.
            end = int(np.searchsorted(new_indptr, new_indptr[r] + step, side="right")) - 1
            end = min(max(end, r + 1), len(rows))
            first, last = int(new_indptr[r]), int(new_indptr[end])
            block_counts = counts[r:end]
            # Positions of the selected elements: each row's start plus 0..count-1.
            offsets = np.arange(first, last) - np.repeat(new_indptr[r:end], block_counts)
            taken = np.repeat(self.starts[rows[r:end]], block_counts) + offsets
            indices[first:last] = self.nodes["index"][taken]
            values[first:last] = self.nodes["value"][taken]
            r = end
        return new_indptr, indices, values

    def to_csr(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The CSR arrays (library indices) of every row."""
        return self.select(np.arange(len(self)))

    def subset(self, rows) -> "Rows":
        """The given rows as Rows of their own."""
        return Rows.from_csr(*self.select(rows))


def _check_finite(values):
    if not np.isfinite(values).all():
        raise ValueError("X contains NaN or infinity")


def feature_names(X: Any) -> Optional[np.ndarray]:
    """The column names of a DataFrame whose names are all strings, else None."""
    columns = getattr(X, "columns", None)
    if columns is None or not hasattr(X, "iloc"):
        return None
    names = [str(c) if isinstance(c, str) else None for c in columns]
    if any(name is None for name in names):
        return None
    return np.array(names, dtype=object)


def _is_frame(X: Any) -> bool:
    return hasattr(X, "iloc") and hasattr(X, "dtypes")


def _sparse_frame(X: Any) -> Any:
    """A DataFrame of sparse columns of fill value 0 as a COO matrix; anything else as it is."""
    if _is_frame(X) and getattr(X, "ndim", 0) == 2 and len(X.columns) and all(
            hasattr(t, "fill_value") and getattr(t, "kind", "O") in "biuf"
            and t.fill_value == 0 for t in X.dtypes):
        return X.sparse.to_coo()
    return X


def _dense(X: Any) -> np.ndarray:
    if _is_frame(X):  # a DataFrame
        # Numpy dtypes and pandas' own (nullable Int64, boolean, Float64,
        # Sparse) have a kind; pandas.NA becomes NaN, refused below.
        kinds = {getattr(t, "kind", "O") for t in X.dtypes}
        if not kinds <= set("biuf"):
            raise ValueError("X must hold real numbers; the DataFrame has columns of "
                             "other types")
        X = X.to_numpy(dtype=np.float64, na_value=np.nan)
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be 2-dimensional, not of shape {X.shape}")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X must hold real numbers, not {X.dtype}")
    return X


def as_matrix(X: Any):
    """X as a canonical float64 CSR matrix or a C-ordered float64 array, copied only if not so."""
    X = _sparse_frame(X)
    if scipy.sparse.issparse(X):
        if X.ndim != 2:
            raise ValueError(f"X must be 2-dimensional, not of shape {X.shape}")
        if X.dtype.kind not in "biuf":
            raise ValueError(f"X must hold real numbers, not {X.dtype}")
        if not (X.format == "csr" and X.dtype == np.float64 and X.has_canonical_format):
            X = scipy.sparse.csr_matrix(X, dtype=np.float64, copy=True)
            X.sum_duplicates()
        _check_finite(X.data)
        return X
    X = np.ascontiguousarray(_dense(X), dtype=np.float64)
    _check_finite(X)
    return X


def feature_rows(X: Any) -> Tuple[Rows, int]:
    """Rows of features from dense or sparse X; also returns the number of features.

    Explicit zeros of sparse input are kept; dense zeros are left out.
    """
    X = as_matrix(X)
    if scipy.sparse.issparse(X):
        # Column j is the library's index j + 1, a C int: a larger one would
        # wrap around (to the terminator -1, among others).
        if X.nnz and int(X.indices.max()) >= C_INT_MAX:
            raise ValueError(f"X has a value in column {int(X.indices.max())}; the library "
                             f"numbers features by C ints, which take columns up to "
                             f"{C_INT_MAX - 1}")
        return Rows.from_csr(X.indptr, X.indices, X.data, index_offset=1), X.shape[1]
    if X.shape[1] > C_INT_MAX:
        raise ValueError(f"X has {X.shape[1]} columns; the library numbers features by C "
                         f"ints, which take {C_INT_MAX} columns at most")
    return Rows.from_dense(X), X.shape[1]


def n_samples(X: Any) -> int:
    shape = getattr(X, "shape", None)
    return int(shape[0]) if shape is not None and len(shape) else len(X)


def variance(X) -> float:
    """The variance of every entry of X (sparse zeros included)."""
    if scipy.sparse.issparse(X):
        count = X.shape[0] * X.shape[1]
        if count == 0:
            return 0.0
        mean = X.data.sum() / count
        zeros = count - X.nnz
        return float((((X.data - mean) ** 2).sum() + zeros * mean ** 2) / count)
    return float(X.var()) if X.size else 0.0


def kernel_rows(K: Any) -> Tuple[Rows, int]:
    """Rows of a precomputed kernel matrix, and its number of columns.

    Row i is the node 0:(i+1), the serial number, then the kernel values
    against the training instances 1, 2, ... in order. Training takes the
    square matrix of the training set; prediction a row per query.
    """
    K = K.toarray() if scipy.sparse.issparse(K) else _dense(K)
    n, m = K.shape
    K = K.astype(np.float64, copy=False)
    _check_finite(K)
    nodes = np.empty(n * (m + 2), NODE_DTYPE)
    table = nodes.reshape(n, m + 2)
    table["index"][:, 0] = 0
    table["value"][:, 0] = np.arange(1, n + 1)
    table["index"][:, 1:m + 1] = np.arange(1, m + 1)
    table["value"][:, 1:m + 1] = K
    table["index"][:, m + 1] = -1
    table["value"][:, m + 1] = 0.0
    return Rows(nodes, np.arange(n, dtype=np.int64) * (m + 2)), m


def problem(rows: Rows, y: np.ndarray) -> Problem:
    """The library's problem record; the caller keeps `rows` and `y` alive."""
    return Problem(len(rows), y.ctypes.data_as(DoublePtr), rows.pointer_array())


# -- data files ----------------------------------------------------------------

_ERROR_SIZE = 4096


def _file_functions():
    lib = _lib.lib
    if not all(hasattr(lib, name) for name in
               ("svm_read_problem", "svm_write_problem", "svm_free_problem")):
        raise NotImplementedError("this svmkit library cannot read or write data files "
                                  "(it has no svm_read_problem)")
    return lib


def load_data(path, n_features: Optional[int] = None):
    """Read a data file of lines "<target> <index>:<value> ..." (indices from 1).

    The library's reader does the work, with the errors of `svmkit train`.

    Parameters
    ----------
    path : str or os.PathLike
    n_features : int, optional
        The number of columns of X; default the largest index in the file.

    Returns
    -------
    X : scipy.sparse.csr_matrix of float64, shape (n_samples, n_features)
        Column j holds index j + 1; explicit zeros of the file are kept.
    y : ndarray of float64, shape (n_samples,)

    Raises
    ------
    OSError
        When the file cannot be opened.
    ValueError
        On a line the reader refuses ("FILE:LINE:COLUMN: what was wrong"),
        or when n_features is smaller than an index of the file.
    """
    path = os.fspath(path)
    open(path, "rb").close()  # a missing or unreadable file raises the usual OSError
    lib = _file_functions()
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    pointer = lib.svm_read_problem(os.fsencode(path), 0, error, _ERROR_SIZE)
    if not pointer:
        raise ValueError(error.value.decode(errors="replace") or f"cannot read {path}")
    try:
        problem = pointer.contents
        n = problem.l
        y = np.ctypeslib.as_array(problem.y, shape=(n,)).copy() if n else np.empty(0)
        indptr, indices, values = _node_rows(problem.x, n)
    finally:
        lib.svm_free_problem(pointer)
    largest = int(indices.max(initial=-1)) + 1
    if n_features is None:
        n_features = largest
    elif isinstance(n_features, (bool, np.bool_)) or not isinstance(n_features,
                                                                   (int, np.integer)):
        raise ValueError(f"n_features must be an integer, not {n_features!r}")
    elif n_features < largest:
        raise ValueError(f"n_features={n_features!r}, but {path} has index {largest}")
    X = scipy.sparse.csr_matrix((values, indices, indptr), shape=(n, int(n_features)))
    return X, y


def _node_rows(x, n):
    """CSR arrays (columns from 0) of n rows of one node block, in order."""
    if n == 0:
        return np.zeros(1, np.int64), np.empty(0, np.int32), np.empty(0)
    words = ctypes.cast(x, ctypes.POINTER(ctypes.c_uint64))
    addresses = np.ctypeslib.as_array(words, shape=(n,)).astype(np.int64)
    first = int(addresses[0])
    starts = (addresses - first) // NODE_DTYPE.itemsize
    last_length = 0
    while x[n - 1][last_length].index != -1:
        last_length += 1
    total = int(starts[-1]) + last_length + 1
    nodes = np.frombuffer((ctypes.c_char * (total * NODE_DTYPE.itemsize)).from_address(first),
                          NODE_DTYPE)
    ends = np.append(starts[1:], total) - 1
    if np.any(np.diff(starts) <= 0) or np.any(nodes["index"][ends] != -1):
        raise OSError("unexpected node layout in the library's problem")
    kept = nodes["index"] != -1
    indptr = np.append(starts, total) - np.arange(n + 1)
    return indptr, (nodes["index"][kept] - 1).astype(np.int32), nodes["value"][kept].copy()


def dump_data(X, y, path) -> None:
    """Write X and y as a data file that load_data (and svmkit) read back exactly.

    Parameters
    ----------
    X : array-like or sparse matrix of shape (n_samples, n_features)
        Dense zeros are left out; explicit zeros of sparse input are written.
    y : array-like of shape (n_samples,)
        Numbers (targets are written as "%.17g" writes them).
    path : str or os.PathLike

    Raises
    ------
    ValueError
        On input the format cannot hold (non-numeric or non-finite values),
        or when the library refuses the problem.
    OSError
        When the file cannot be written.
    """
    lib = _file_functions()
    rows, _ = feature_rows(X)
    y = np.asarray(y)
    if y.ndim != 1 or len(y) != len(rows):
        raise ValueError(f"y must be 1-dimensional with {len(rows)} entries, not of shape "
                         f"{y.shape}")
    if y.dtype.kind not in "biuf":
        raise ValueError(f"y must hold numbers to be written to a data file, not {y.dtype}")
    y = np.ascontiguousarray(y, dtype=np.float64)
    error = ctypes.create_string_buffer(_ERROR_SIZE)
    if lib.svm_write_problem(os.fsencode(os.fspath(path)), problem(rows, y), error,
                             _ERROR_SIZE) != 0:
        text = error.value.decode(errors="replace")
        raise OSError(f"cannot write {os.fspath(path)}: {text}")
