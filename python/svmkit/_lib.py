"""The shared library through ctypes: records, prototypes and the settings of a call.

The library is looked up, in order, at the path in the environment variable
SVMKIT_LIBRARY, as libsvm.so.0 inside this package directory (where
`pip install` puts it), at the path that `cmake --install` recorded beside
an installed package, and by the system loader (LD_LIBRARY_PATH,
ld.so.cache).
"""

from __future__ import annotations

import ctypes
import logging
import os
from pathlib import Path

import numpy as np

# The C interface this package was written for; a library of another
# major.minor release may lay out its records differently.
VERSION = (0, 3, 0)

logger = logging.getLogger("svmkit")
logger.addHandler(logging.NullHandler())


class Node(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int), ("value", ctypes.c_double)]


# The largest value of a C int: the library's feature indices, fold counts
# and other counts.
C_INT_MAX = int(np.iinfo(np.int32).max)

NODE_DTYPE = np.dtype([("index", np.int32), ("value", np.float64)], align=True)
assert NODE_DTYPE.itemsize == ctypes.sizeof(Node)

NodePtr = ctypes.POINTER(Node)
DoublePtr = ctypes.POINTER(ctypes.c_double)
IntPtr = ctypes.POINTER(ctypes.c_int)


class Problem(ctypes.Structure):
    _fields_ = [("l", ctypes.c_int), ("y", DoublePtr), ("x", ctypes.POINTER(NodePtr))]


class Parameter(ctypes.Structure):
    _fields_ = [
        ("svm_type", ctypes.c_int),
        ("kernel_type", ctypes.c_int),
        ("degree", ctypes.c_int),
        ("gamma", ctypes.c_double),
        ("coef0", ctypes.c_double),
        ("cache_size", ctypes.c_double),
        ("eps", ctypes.c_double),
        ("C", ctypes.c_double),
        ("nr_weight", ctypes.c_int),
        ("weight_label", IntPtr),
        ("weight", DoublePtr),
        ("nu", ctypes.c_double),
        ("p", ctypes.c_double),
        ("shrinking", ctypes.c_int),
        ("probability", ctypes.c_int),
    ]


class Model(ctypes.Structure):
    _fields_ = [
        ("param", Parameter),
        ("nr_class", ctypes.c_int),
        ("l", ctypes.c_int),
        ("SV", ctypes.POINTER(NodePtr)),
        ("sv_coef", ctypes.POINTER(DoublePtr)),
        ("rho", DoublePtr),
        ("probA", DoublePtr),
        ("probB", DoublePtr),
        ("label", IntPtr),
        ("nSV", IntPtr),
        ("free_sv", ctypes.c_int),
    ]


ModelPtr = ctypes.POINTER(Model)
C_SVC, NU_SVC, ONE_CLASS, EPSILON_SVR, NU_SVR = range(5)
LINEAR, POLYNOMIAL, RBF, SIGMOID, PRECOMPUTED = range(5)
INFO_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p)

_PROTOTYPES = {
    "svm_train": (ModelPtr, [ctypes.POINTER(Problem), ctypes.POINTER(Parameter)]),
    "svm_cross_validation": (
        None, [ctypes.POINTER(Problem), ctypes.POINTER(Parameter), ctypes.c_int, ctypes.c_void_p]),
    "svm_save_model": (ctypes.c_int, [ctypes.c_char_p, ModelPtr]),
    "svm_load_model": (ModelPtr, [ctypes.c_char_p]),
    "svm_predict_values": (None, [ModelPtr, ctypes.c_void_p, ctypes.c_void_p]),
    "svm_predict": (ctypes.c_double, [ModelPtr, ctypes.c_void_p]),
    "svm_predict_probability": (ctypes.c_double, [ModelPtr, ctypes.c_void_p, ctypes.c_void_p]),
    "svm_predict_batch": (None, [ModelPtr, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                 ctypes.c_void_p, ctypes.c_void_p]),
    "svm_destroy_model": (None, [ModelPtr]),
    "svm_check_parameter": (
        ctypes.c_char_p, [ctypes.POINTER(Problem), ctypes.POINTER(Parameter)]),
    "svm_check_probability_model": (ctypes.c_int, [ModelPtr]),
    "svm_set_info_callback": (None, [INFO_CALLBACK]),
    "svm_set_num_threads": (None, [ctypes.c_int]),
    "svm_get_num_threads": (ctypes.c_int, []),
    "svm_version": (ctypes.c_int, []),
    "svm_default_parameter": (None, [ctypes.POINTER(Parameter)]),
    # Data files, in libraries that have them.
    "svm_read_problem": (ctypes.POINTER(Problem), [ctypes.c_char_p, ctypes.c_int,
                                                   ctypes.c_char_p, ctypes.c_size_t]),
    "svm_write_problem": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(Problem),
                                         ctypes.c_char_p, ctypes.c_size_t]),
    "svm_free_problem": (None, [ctypes.POINTER(Problem)]),
}
_OPTIONAL = {"svm_read_problem", "svm_write_problem", "svm_free_problem"}


def default_parameter() -> Parameter:
    """The library's parameter defaults (svm_default_parameter), the one table
    of them that the estimators' signatures and the command-line tool take."""
    param = Parameter()
    lib.svm_default_parameter(ctypes.byref(param))
    return param


def library_path() -> str:
    """The file or name that the shared library is loaded from."""
    configured = os.environ.get("SVMKIT_LIBRARY")
    if configured:
        return configured
    bundled = Path(__file__).with_name("libsvm.so.0")
    if bundled.exists():
        return str(bundled)
    try:  # written by cmake --install beside the installed package
        from ._installed import LIBRARY
    except ImportError:
        return "libsvm.so.0"
    return LIBRARY


def _load():
    path = library_path()
    try:
        # A plain CDLL releases the GIL during every call, training included.
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as error:
        raise ImportError(
            f"cannot load the svmkit library {path}: {error}. Install the package with "
            "'pip install .' from the svmkit sources (it builds the library into the "
            "package), or set SVMKIT_LIBRARY to the path of libsvm.so.0 "
            "(e.g. build/libsvm.so.0 after a CMake build)") from None
    if not hasattr(lib, "svm_version"):
        raise ImportError(f"{path} is not the svmkit library (it has no svm_version)")
    lib.svm_version.restype = ctypes.c_int
    found = lib.svm_version()
    found = (found // 10000, found // 100 % 100, found % 100)
    if found[:2] != VERSION[:2]:
        raise ImportError(
            "svmkit library %s is version %d.%d.%d; this package needs %d.%d.x"
            % ((path,) + found + VERSION[:2]))
    for name, (restype, argtypes) in _PROTOTYPES.items():
        if name in _OPTIONAL and not hasattr(lib, name):
            continue
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib, found


lib, library_version = _load()
def available_cpus() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def thread_count(n_jobs) -> int:
    """The library's thread count for n_jobs (0: all the library may use).

    None and -1 mean all processors (the library's default, which honours
    OMP_NUM_THREADS); -2 all but one, and so on, at least one; a positive
    number is taken as it is.
    """
    if n_jobs is None:
        return 0
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, (int, np.integer)) \
            or n_jobs == 0:
        raise ValueError(f"n_jobs must be None or a non-zero integer, not {n_jobs!r}")
    if n_jobs == -1:
        return 0
    if n_jobs < 0:
        return max(1, available_cpus() + 1 + int(n_jobs))
    return int(n_jobs)


def fold_count(folds) -> int:
    """The library's fold count for folds, an integer of at least 2.

    A count of at least the number of instances is leave-one-out, so a
    count beyond a C int is passed as the largest one; a number that is
    not whole is refused rather than cut.
    """
    whole = isinstance(folds, (int, np.integer)) or (
        isinstance(folds, (float, np.floating)) and float(folds).is_integer())
    if isinstance(folds, (bool, np.bool_)) or not whole or folds < 2:
        raise ValueError(f"folds must be an integer of at least 2, not {folds!r}")
    return min(int(folds), C_INT_MAX)
