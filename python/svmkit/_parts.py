"""Library contexts through ctypes: the estimators' calls and training in parts.

A Context owns one svm_context: its threads, its random stream, its
iteration limit and the sink of its messages. Every fit, predict, load and
save of an estimator makes one, so that no call changes a process-wide
setting; svmkit.distributed plans and solves parts with them.
The prototypes are set on function objects of our own, taken from the
loaded library with lib[name], so they never clash with those of _lib.
"""

import ctypes
import logging
import os
import signal
import sys
import threading
import warnings

import numpy as np

from . import _lib
from ._lib import DoublePtr, ModelPtr, Parameter, Problem, lib

RANDOM_STATE_WORDS = 33
MESSAGE_INFO, MESSAGE_WARNING = 0, 1

_State = ctypes.c_uint * RANDOM_STATE_WORDS
_SINK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


class Progress(ctypes.Structure):
    _fields_ = [("parts_done", ctypes.c_int), ("parts_running", ctypes.c_int),
                ("parts_total", ctypes.c_int), ("iterations", ctypes.c_longlong),
                ("seconds", ctypes.c_double)]


_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Progress), ctypes.c_void_p)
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
    "svm_context_set_max_iter": (None, [_ctx, ctypes.c_longlong]),
    "svm_context_set_progress": (None, [_ctx, _PROGRESS, ctypes.c_void_p]),
    "svm_context_load_model": (ModelPtr, [_ctx, ctypes.c_char_p]),
    "svm_context_save_model": (ctypes.c_int, [_ctx, ctypes.c_char_p, ModelPtr]),
    "svm_context_predict_batch": (ctypes.c_int, [_ctx, ModelPtr, ctypes.c_void_p, ctypes.c_int,
                                                 ctypes.c_void_p, ctypes.c_void_p,
                                                 ctypes.c_void_p]),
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


_silent = _SINK(0)
_no_progress = _PROGRESS(0)


def _handled(level):
    """Whether a record of `level` on the 'svmkit' logger reaches a real handler."""
    logger = _lib.logger
    if not logger.isEnabledFor(level):
        return False
    current = logger
    while current is not None:
        if any(not isinstance(h, logging.NullHandler) and level >= h.level
               for h in current.handlers):
            return True
        if not current.propagate:
            return False
        current = current.parent
    return logging.lastResort is not None and level >= logging.lastResort.level


class Messages:
    """Where the library's messages of one call go.

    Information goes to the 'svmkit' logger at INFO when verbose, else at
    DEBUG, one record a line, and only when the logger would emit it; a
    verbose call whose logger shows nothing writes it to standard error
    instead. Warnings are logged at WARNING and, after the call, raised
    through `warnings` on the calling thread. When neither can show
    anything and no warning can arise, the context is silent and the
    library never calls into Python.
    """

    def __init__(self, verbose=False, warnings_possible=False):
        self.level = logging.INFO if verbose else logging.DEBUG
        if _handled(self.level):
            self.info = "log"
        elif verbose:
            self.info = "stderr"
        else:
            self.info = None
        self.warnings_possible = warnings_possible
        self.pending = ""
        self.warnings = []
        self.lock = threading.Lock()

    @property
    def silent(self):
        return self.info is None and not self.warnings_possible

    def receive(self, level, text):
        text = text.decode(errors="replace")
        if level == MESSAGE_WARNING:
            for line in text.splitlines():
                line = line[len("warning: "):] if line.startswith("warning: ") else line
                if line:
                    self.warnings.append(line)
                    _lib.logger.warning(line)
            return
        if self.info is None:
            return
        with self.lock:
            lines = (self.pending + text).split("\n")
            self.pending = lines.pop()
        for line in lines:
            self._show(line)

    def _show(self, line):
        if not line:
            return
        if self.info == "log":
            _lib.logger.log(self.level, line)
        else:
            sys.stderr.write(line + "\n")

    def finish(self):
        """Show a last unfinished line, then raise the call's warnings."""
        with self.lock:
            line, self.pending = self.pending, ""
        self._show(line)
        if self.info == "stderr":
            sys.stderr.flush()
        found, self.warnings = self.warnings, []
        for text in found:
            warnings.warn(text, RuntimeWarning, stacklevel=_caller_level())


def _caller_level():
    """The stacklevel, for warnings.warn in our caller, of the first frame outside this package."""
    package = os.path.dirname(os.path.abspath(__file__))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) \
            == package:
        frame, level = frame.f_back, level + 1
    return level


_receivers = {}
_receivers_lock = threading.Lock()


def _deliver(level, text, user):
    receiver = _receivers.get(user or 0)
    if receiver is not None:
        receiver.receive(level, text)


_call_sink = _SINK(_deliver)


class _Interrupt:
    """Ctrl-C during a library call made on the main thread.

    For the call, SIGINT sets a flag instead of raising; the context's
    progress callback, which the library calls on the calling thread at
    least every 0.1 s, runs Python's pending signal handlers by running at
    all, and answers the flag, so the library stops and the call fails
    with "cancelled". KeyboardInterrupt is raised once the call has
    returned. Elsewhere (other threads, a handler of the program's own)
    nothing changes.
    """

    def __init__(self, context):
        self.context = context
        self.pressed = False
        self.previous = None
        self.callback = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self.callback = _PROGRESS(lambda progress, user: int(self.pressed))
            c.context_set_progress(self.context.handle, self.callback, None)
            self.previous = signal.signal(signal.SIGINT, self._press)
        return self

    def _press(self, signum, frame):
        self.pressed = True

    def __exit__(self, kind, value, traceback):
        if self.callback is None:
            return False
        signal.signal(signal.SIGINT, self.previous)
        c.context_set_progress(self.context.handle, _no_progress, None)
        if self.pressed:
            if kind is not None:  # the call was cancelled
                raise KeyboardInterrupt from None
            # The call finished first: the program's own handler gets the signal.
            signal.raise_signal(signal.SIGINT)
        return False


def weights_pointer(weights):
    return None if weights is None else weights.ctypes.data_as(DoublePtr)


class Context:
    """An svm_context, released on close (or at the end of a with block).

    threads: the library's thread count for the calls (0: every processor
    of the process's affinity mask). messages: a Messages object that
    receives the library's messages; None makes the context silent.
    """

    def __init__(self, threads=0, messages=None, max_iter=0):
        self.handle = c.context_new()
        if not self.handle:
            raise MemoryError("cannot create a library context")
        self.key = None
        c.context_set_threads(self.handle, int(threads))
        if isinstance(messages, Messages):
            self.messages = messages
            if messages.silent:
                c.context_set_messages(self.handle, _silent, None)
            else:
                with _receivers_lock:
                    self.key = id(self)
                    _receivers[self.key] = messages
                c.context_set_messages(self.handle, _call_sink, self.key)
        else:
            self.messages = None
            c.context_set_messages(self.handle, _silent, None)
        c.context_set_max_iter(self.handle, int(max_iter))

    def close(self):
        if self.handle:
            c.context_free(self.handle)
            self.handle = None
        if self.key is not None:
            with _receivers_lock:
                _receivers.pop(self.key, None)
            self.key = None

    def interruptible(self):
        """A with block in which Ctrl-C cancels this context's call (see _Interrupt)."""
        return _Interrupt(self)

    def finish(self):
        """After a call: its last message line and its warnings."""
        if self.messages is not None:
            self.messages.finish()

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

    def load_model(self, path):
        """A ModelPtr read from the model file; OSError with the library's message."""
        pointer = c.context_load_model(self.handle, os.fsencode(path))
        if not pointer:
            raise OSError(f"cannot load the model file {os.fsdecode(path)}: {self.error()}")
        return pointer

    def save_model(self, path, model):
        """Writes the model file; OSError with the library's message, which
        names the file ("cannot write PATH: REASON")."""
        if c.context_save_model(self.handle, os.fsencode(path), model) != 0:
            raise OSError(self.error())

    def predict_batch(self, model, addresses, n, out, prob, dec):
        if c.context_predict_batch(self.handle, model, addresses, n, out, prob, dec) != 0:
            raise LibraryError(self.error())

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
