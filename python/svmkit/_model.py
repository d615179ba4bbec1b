"""A model held in numpy arrays, and the library's model record built over them.

Trained and loaded models are copied out of the library into a ModelData
and the library's record is released at once; prediction and saving use a
record whose arrays belong to Python. Pickling a ModelData therefore keeps
every number exactly, unlike the model file, which rounds some of them.
"""

import ctypes
import os
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _lib
from ._data import Rows
from ._lib import NODE_DTYPE, DoublePtr, IntPtr, Model, Node, lib
from ._parts import Context


@dataclass
class ModelData:
    svm_type: int
    kernel_type: int
    degree: int
    gamma: float
    coef0: float
    nr_class: int
    rho: np.ndarray                  # one per decision function, pairwise order
    sv_coef: np.ndarray              # (nr_class - 1, number of support vectors)
    sv_indptr: np.ndarray            # support vectors in CSR layout with the
    sv_indices: np.ndarray           # library's node indices
    sv_values: np.ndarray
    labels: Optional[np.ndarray]     # classifiers only
    n_support: Optional[np.ndarray]  # classifiers only
    prob_a: Optional[np.ndarray]
    prob_b: Optional[np.ndarray]
    support: Optional[np.ndarray]    # training-set positions, when known

    @property
    def n_pairs(self):
        return pair_count(self.nr_class)

    @property
    def is_classifier(self):
        return self.svm_type in (_lib.C_SVC, _lib.NU_SVC)

    def as_c(self):
        """The library's record over these arrays, valid while the result lives."""
        return _CModel(self)


def pair_count(k):
    """Pairs of k classes: the decision functions of a k-class model."""
    return k * (k - 1) // 2 if k > 1 else 0


def _array(pointer, n, dtype):
    if not pointer:
        return None
    if n == 0:
        return np.empty(0, dtype)
    return np.ctypeslib.as_array(pointer, shape=(n,)).astype(dtype, copy=True)


def _addresses(pointers, n):
    if n == 0:
        return np.empty(0, np.uint64)
    as_words = ctypes.cast(pointers, ctypes.POINTER(ctypes.c_uint64))
    return np.ctypeslib.as_array(as_words, shape=(n,)).copy()


def _copy_numbers(m, support, sv_csr):
    n_pairs = pair_count(m.nr_class)
    rows = max(m.nr_class - 1, 0)
    sv_coef = np.array([_array(m.sv_coef[r], m.l, np.float64) for r in range(rows)],
                       dtype=np.float64).reshape(rows, m.l)
    labels = _array(m.label, m.nr_class, np.int64)
    return ModelData(
        svm_type=m.param.svm_type, kernel_type=m.param.kernel_type, degree=m.param.degree,
        gamma=m.param.gamma, coef0=m.param.coef0, nr_class=m.nr_class,
        rho=_array(m.rho, n_pairs, np.float64), sv_coef=sv_coef,
        sv_indptr=sv_csr[0], sv_indices=sv_csr[1], sv_values=sv_csr[2],
        labels=labels, n_support=_array(m.nSV, m.nr_class, np.int64),
        prob_a=_array(m.probA, n_pairs, np.float64),
        prob_b=_array(m.probB, n_pairs, np.float64), support=support)


def _serial_numbers_csr(serials):
    """Support vectors of a precomputed kernel: prediction reads only node 0:serial."""
    n = len(serials)
    return (np.arange(n + 1, dtype=np.int64), np.zeros(n, np.int32),
            np.asarray(serials, dtype=np.float64))


def from_trained(pointer, rows):
    """Copy a model that svm_train made from `rows`; the record is not released."""
    m = pointer.contents
    positions = (_addresses(m.SV, m.l).astype(np.int64) - rows.nodes.ctypes.data)
    positions //= NODE_DTYPE.itemsize
    support = np.searchsorted(rows.starts, positions)
    if m.param.kernel_type == _lib.PRECOMPUTED:
        sv_csr = _serial_numbers_csr(support + 1)
    else:
        sv_csr = rows.select(support)
    return _copy_numbers(m, support, sv_csr)


def _loaded_support_vectors(m):
    """The CSR arrays of a loaded model, whose vectors lie in one node block in order."""
    if m.l == 0:
        return np.zeros(1, np.int64), np.empty(0, np.int32), np.empty(0, np.float64)
    first = ctypes.cast(m.SV[0], ctypes.c_void_p).value
    starts = (_addresses(m.SV, m.l).astype(np.int64) - first) // NODE_DTYPE.itemsize
    last_length = 0
    while m.SV[m.l - 1][last_length].index != -1:
        last_length += 1
    total = int(starts[-1]) + last_length + 1
    nodes = np.frombuffer((Node * total).from_address(first), NODE_DTYPE).copy()
    ends = np.append(starts[1:], total) - 1
    if np.any(nodes["index"][ends] != -1) or np.any(np.diff(starts) <= 0):
        raise OSError("unexpected node layout in a loaded model")
    kept = nodes["index"] != -1
    return (np.append(starts, total) - np.arange(m.l + 1), nodes["index"][kept].astype(np.int32),
            nodes["value"][kept].astype(np.float64))


def load(path):
    """Read a model file; OSError with the library's message when that fails."""
    path = os.fspath(path)
    open(path, "rb").close()  # an unreadable file raises the usual OSError here
    with Context(1, messages=False) as context:
        pointer = context.load_model(path)
    try:
        m = pointer.contents
        sv_csr = _loaded_support_vectors(m)
        support = None
        if m.param.kernel_type == _lib.PRECOMPUTED:
            support = sv_csr[2].astype(np.int64) - 1
        return _copy_numbers(m, support, sv_csr)
    finally:
        lib.svm_destroy_model(pointer)


def save(model, path):
    """Write the model file: a temporary file beside it, renamed into place."""
    path = os.fspath(path)
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        raise FileNotFoundError(2, "no such directory", directory)
    record = model.as_c()
    with Context(1, messages=False) as context:
        context.save_model(path, record.pointer)


def _pointer(array, kind):
    return None if array is None else array.ctypes.data_as(kind)


class _CModel:
    """An svm_model record over a ModelData's arrays (free_sv = 0: never destroyed)."""

    def __init__(self, data):
        self.rows = Rows.from_csr(data.sv_indptr, data.sv_indices, data.sv_values)
        self.sv_coef = np.ascontiguousarray(data.sv_coef, dtype=np.float64)
        n_rows, l = self.sv_coef.shape
        self.coef_rows = (self.sv_coef.ctypes.data + 8 * l * np.arange(max(n_rows, 1))).astype(
            np.uintp)
        self.arrays = [None if a is None else np.ascontiguousarray(a, dtype)
                       for a, dtype in ((data.rho, np.float64), (data.prob_a, np.float64),
                                        (data.prob_b, np.float64), (data.labels, np.int32),
                                        (data.n_support, np.int32))]
        rho, prob_a, prob_b, labels, n_support = self.arrays
        m = Model()
        m.param.svm_type = data.svm_type
        m.param.kernel_type = data.kernel_type
        m.param.degree = data.degree
        m.param.gamma = data.gamma
        m.param.coef0 = data.coef0
        m.nr_class = data.nr_class
        m.l = l
        m.SV = self.rows.pointer_array()
        m.sv_coef = self.coef_rows.ctypes.data_as(ctypes.POINTER(DoublePtr))
        m.rho = _pointer(rho, DoublePtr)
        m.probA = _pointer(prob_a, DoublePtr)
        m.probB = _pointer(prob_b, DoublePtr)
        m.label = _pointer(labels, IntPtr)
        m.nSV = _pointer(n_support, IntPtr)
        m.free_sv = 0
        self.record = m
        self.pointer = ctypes.pointer(m)
