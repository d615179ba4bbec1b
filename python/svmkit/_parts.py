"""Contexts and training in parts through ctypes, for svmkit.distributed.

A Context owns one svm_context: its threads, its random stream and the sink
of its messages (the 'svmkit' logger, as the estimators' own calls use).
The prototypes are set on function objects of our own, taken from the
loaded library with lib[name], so they never clash with those of _lib.
"""

import ctypes

import numpy as np

from . import _lib
from ._lib import DoublePtr, ModelPtr, Parameter, Problem, lib

RANDOM_STATE_WORDS = 33
MESSAGE_INFO, MESSAGE_WARNING = 0, 1

_State = ctypes.c_uint * RANDOM_STATE_WORDS
_SINK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
_ctx = ctypes.c_void_p
_ProblemPtr = ctypes.POINTER(Problem)
_ParameterPtr = ctypes.POINTER(Parameter)

_PROTOTYPES = {
    "svm_context_new": (_ctx, []),
    "svm_context_free": (None, [_ctx]),
    "svm_context_set_threads": (None, [_ctx, ctypes.c_int]),
    "svm_context_get_threads": (ctypes.c_int, [_ctx]),
    "svm_context_set_messages": (None, [_ctx, _SINK, ctypes.c_void_p]),
    "svm_context_set_seed": (None, [_ctx, ctypes.c_uint]),
    "svm_context_get_random_state": (None, [_ctx, _State]),
    "svm_context_set_random_state": (ctypes.c_int, [_ctx, _State]),
    "svm_context_error": (ctypes.c_char_p, [_ctx]),
    "svm_context_check_parameter": (
        ctypes.c_int, [_ctx, _ProblemPtr, _ParameterPtr, DoublePtr]),
    "svm_context_train": (ModelPtr, [_ctx, _ProblemPtr, _ParameterPtr, DoublePtr]),
    "svm_context_cross_validation": (
        ctypes.c_int, [_ctx, _ProblemPtr, _ParameterPtr, ctypes.c_int, DoublePtr, DoublePtr]),
    "svm_context_plan_train": (ctypes.c_void_p, [_ctx, _ProblemPtr, _ParameterPtr, DoublePtr]),
    "svm_context_plan_cross_validation": (
        ctypes.c_void_p, [_ctx, _ProblemPtr, _ParameterPtr, ctypes.c_int, DoublePtr]),
    "svm_plan_free": (None, [ctypes.c_void_p]),
    "svm_plan_parts": (ctypes.c_int, [ctypes.c_void_p]),
    "svm_plan_part_size": (ctypes.c_longlong, [ctypes.c_void_p, ctypes.c_int]),
    "svm_context_solve_part": (ctypes.c_void_p, [_ctx, ctypes.c_void_p, ctypes.c_int]),
    "svm_part_free": (None, [ctypes.c_void_p]),
    "svm_part_export": (ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
    "svm_context_import_part": (ctypes.c_void_p, [_ctx, ctypes.c_char_p, ctypes.c_size_t]),
    "svm_context_assemble_model": (
        ModelPtr, [_ctx, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]),
    "svm_context_assemble_targets": (
        ctypes.c_int, [_ctx, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), DoublePtr]),
}


class _Functions:
    pass


c = _Functions()
for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    _function = lib[_name]
    _function.restype = _restype
    _function.argtypes = _argtypes
    setattr(c, _name[len("svm_"):], _function)


class LibraryError(RuntimeError):
    """A library call on a context failed; the message is the context's."""


def _send(level, text, user):
    if level == MESSAGE_WARNING:
        for line in text.decode(errors="replace").splitlines():
            if line:
                _lib.logger.warning(line)
    else:
        _lib._output.receive(text)


# One sink for every context: it only forwards to the logger.
_sink = _SINK(_send)
_silent = _SINK(0)


def weights_pointer(weights):
    return None if weights is None else weights.ctypes.data_as(DoublePtr)


class Context:
    """An svm_context, released on close (or at the end of a with block).

    threads: the library's thread count for the calls (0: every processor
    of the process's affinity mask). messages: send the library's messages
    to the 'svmkit' logger (else the context is silent).
    """

    def __init__(self, threads=0, messages=True):
        self.handle = c.context_new()
        if not self.handle:
            raise MemoryError("cannot create a library context")
        c.context_set_threads(self.handle, int(threads))
        c.context_set_messages(self.handle, _sink if messages else _silent, None)

    def close(self):
        if self.handle:
            c.context_free(self.handle)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def error(self):
        return c.context_error(self.handle).decode(errors="replace")

    def _check(self, result):
        if not result:
            raise LibraryError(self.error())
        return result

    def seed(self, seed):
        c.context_set_seed(self.handle, int(seed) & 0xFFFFFFFF)

    def random_state(self):
        """The words of the random stream's state, as a tuple of ints."""
        state = _State()
        c.context_get_random_state(self.handle, state)
        return tuple(state)

    def set_random_state(self, words):
        if len(words) != RANDOM_STATE_WORDS or c.context_set_random_state(
                self.handle, _State(*words)) != 0:
            raise LibraryError(self.error() or "not a state of the random stream")

    def check_parameter(self, problem, param, weights=None):
        """Raise ValueError with the library's message if the parameters are refused."""
        if c.context_check_parameter(self.handle, problem, param,
                                     weights_pointer(weights)) != 0:
            raise ValueError(self.error())

    def train(self, problem, param, weights=None):
        return self._check(c.context_train(self.handle, problem, param,
                                           weights_pointer(weights)))

    def cross_validation(self, problem, param, folds, weights=None):
        target = np.empty(problem.l)
        if c.context_cross_validation(self.handle, problem, param, int(folds),
                                      weights_pointer(weights),
                                      target.ctypes.data_as(DoublePtr)) != 0:
            raise LibraryError(self.error())
        return target

    def plan_train(self, problem, param, weights=None):
        handle = c.context_plan_train(self.handle, problem, param, weights_pointer(weights))
        return Plan(self._check(handle), "train")

    def plan_cross_validation(self, problem, param, folds, weights=None):
        handle = c.context_plan_cross_validation(self.handle, problem, param, int(folds),
                                                 weights_pointer(weights))
        return Plan(self._check(handle), "cross-validation")

    def solve_part(self, plan, k):
        """Part k of the plan, exported: bytes that any process can import."""
        part = self._check(c.context_solve_part(self.handle, plan.handle, int(k)))
        try:
            size = c.part_export(part, None, 0)
            buffer = ctypes.create_string_buffer(size)
            if size == 0 or c.part_export(part, buffer, size) != size:
                raise MemoryError("cannot export a part")
            return buffer.raw
        finally:
            c.part_free(part)

    def _imported(self, plan, parts):
        if len(parts) != plan.parts:
            raise ValueError(f"the plan has {plan.parts} parts, not {len(parts)}")
        handles = (ctypes.c_void_p * max(len(parts), 1))()
        try:
            for k, data in enumerate(parts):
                handles[k] = self._check(c.context_import_part(self.handle, data, len(data)))
            return handles
        except BaseException:
            _free_parts(handles)
            raise

    def assemble_model(self, plan, parts):
        """The model of the exported parts (parts[k] solving part k); a ModelPtr."""
        handles = self._imported(plan, parts)
        try:
            return self._check(c.context_assemble_model(self.handle, plan.handle, handles))
        finally:
            _free_parts(handles)

    def assemble_targets(self, plan, parts, n):
        handles = self._imported(plan, parts)
        target = np.empty(n)
        try:
            if c.context_assemble_targets(self.handle, plan.handle, handles,
                                          target.ctypes.data_as(DoublePtr)) != 0:
                raise LibraryError(self.error())
        finally:
            _free_parts(handles)
        return target


def _free_parts(handles):
    for k in range(len(handles)):
        if handles[k]:
            c.part_free(handles[k])
            handles[k] = None


class Plan:
    """An svm_plan; it refers to the problem, parameters and weights it was made from."""

    def __init__(self, handle, kind):
        self.handle = handle
        self.kind = kind
        self.parts = c.plan_parts(handle)
        self.sizes = [int(c.plan_part_size(handle, k)) for k in range(self.parts)]

    def close(self):
        if self.handle:
            c.plan_free(self.handle)
            self.handle = None

    def __del__(self):
        self.close()
