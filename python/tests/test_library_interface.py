"""How the package meets the library: messages, threads, the GIL."""

import ctypes
import logging
import os
import shutil
import subprocess
import sys
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import svmkit
from svmkit import _lib, _parts


@pytest.fixture(scope="module")
def glass(dataset):
    X, y = dataset("glass")
    return X.toarray(), y


def test_messages_go_to_the_logger_at_debug_unless_verbose(glass, caplog, capfd):
    X, y = glass
    with caplog.at_level(logging.DEBUG, logger="svmkit"):
        model = svmkit.SVC().fit(X, y)
        quiet = [(r.levelno, r.getMessage()) for r in caplog.records]
        caplog.clear()
        svmkit.SVC(verbose=True).fit(X, y)
        loud = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert (logging.DEBUG, f"Total nSV = {len(model.support_)}") in quiet
    assert {level for level, _ in quiet} == {logging.DEBUG}
    assert {level for level, _ in loud} == {logging.INFO}
    assert [text for _, text in loud] == [text for _, text in quiet]
    assert all("\n" not in text for _, text in quiet)
    assert capfd.readouterr().out == ""


SCRIPT = """
import numpy as np, svmkit
X = np.array([[0.0], [1.0], [2.0], [3.0]])
svmkit.SVC(verbose={verbose}).fit(X, [1, 1, 2, 2])
"""


@pytest.mark.parametrize("verbose", [False, True])
def test_without_logging_setup_only_verbose_shows_messages(verbose):
    """A program that configures no logging: silent, or messages on standard error."""
    result = subprocess.run([sys.executable, "-c", SCRIPT.format(verbose=verbose)],
                            capture_output=True, text=True, check=True)
    assert result.stdout == ""
    if verbose:
        assert "optimization finished, #iter = " in result.stderr
        assert result.stderr.endswith("Total nSV = 4\n")
    else:
        assert result.stderr == ""


def test_library_calls_release_the_gil():
    """ctypes keeps the GIL only for functions flagged as Python API calls (PyDLL)."""
    assert not _lib.lib._func_flags_ & ctypes._FUNCFLAG_PYTHONAPI
    assert type(_lib.lib) is ctypes.CDLL


def test_concurrent_training_in_threads_matches_sequential(glass):
    X, y = glass
    settings = [dict(C=c, gamma=g) for c in (1, 10) for g in (0.05, 0.5)]
    sequential = [svmkit.SVC(**s).fit(X, y).decision_function(X) for s in settings]
    results = [None] * len(settings)

    def train(i):
        results[i] = svmkit.SVC(**settings[i]).fit(X, y).decision_function(X)

    threads = [threading.Thread(target=train, args=(i,)) for i in range(len(settings))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got, expected in zip(results, sequential):
        assert np.array_equal(got, expected)


@pytest.fixture
def context_threads(monkeypatch):
    """The thread counts of the contexts that trained, in order."""
    seen = []
    train = _parts.Context.train

    def recording(self, *args):
        seen.append(_parts.c.context_get_threads(self.handle))
        return train(self, *args)

    monkeypatch.setattr(_parts.Context, "train", recording)
    return seen


@pytest.mark.parametrize("n_jobs, omp, expected", [
    (None, "3", 3), (-1, "5", 5), (2, "7", 2), (1, None, 1),
])
def test_n_jobs_sets_the_thread_count_of_the_fit_alone(glass, monkeypatch, context_threads,
                                                       n_jobs, omp, expected):
    if omp is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", omp)
    X, y = glass
    before = _lib.lib.svm_get_num_threads()
    svmkit.SVC(n_jobs=n_jobs).fit(X, y)
    assert context_threads == [expected]
    assert _lib.lib.svm_get_num_threads() == before  # nothing process-wide changed


def test_n_jobs_none_without_omp_num_threads_uses_the_affinity_mask(glass, monkeypatch,
                                                                     context_threads):
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    X, y = glass
    svmkit.SVC(n_jobs=None).fit(X, y)
    assert context_threads == [len(os.sched_getaffinity(0))]


def test_concurrent_fits_keep_their_own_verbosity(glass, caplog):
    """A verbose fit logs exactly its own messages while quiet fits run beside it."""
    X, y = glass
    with caplog.at_level(logging.INFO, logger="svmkit"):
        svmkit.SVC(verbose=True, C=3).fit(X, y)
        alone = [r.getMessage() for r in caplog.records]
        caplog.clear()
        start = threading.Barrier(4)

        def fit(verbose, C):
            start.wait()
            for _ in range(3):
                svmkit.SVC(verbose=verbose, C=C, n_jobs=1 + int(verbose)).fit(X, y)

        threads = [threading.Thread(target=fit, args=(True, 3), name="loud")] + [
            threading.Thread(target=fit, args=(False, c)) for c in (1, 10, 30)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert {r.levelno for r in caplog.records} == {logging.INFO}
    assert {r.threadName for r in caplog.records} == {"loud"}
    assert [r.getMessage() for r in caplog.records] == alone * 3


def test_quiet_fit_never_calls_into_python(glass, monkeypatch):
    X, y = glass
    calls = []
    monkeypatch.setattr(_parts.Messages, "receive", lambda self, *a: calls.append(a))
    svmkit.SVC().fit(X, y)
    assert calls == []
    svmkit.SVC(verbose=True).fit(X, y)  # shown (here, by pytest's handler): called
    assert calls


def test_iteration_limit_warns_through_warnings_and_logging(glass, caplog, capfd):
    X, y = glass
    with caplog.at_level(logging.WARNING, logger="svmkit"):
        with pytest.warns(RuntimeWarning, match="iteration limit \\(5 iterations\\)") as caught:
            model = svmkit.SVC(max_iter=5).fit(X, y)
    assert caught[0].filename == __file__  # attributed to the caller of fit
    assert any("iteration limit" in r.getMessage() for r in caplog.records)
    assert capfd.readouterr().err == ""
    assert len(model.predict(X)) == len(y)
    with pytest.raises(ValueError, match="max_iter must be -1"):
        svmkit.SVC(max_iter=0).fit(X, y)


@pytest.mark.parametrize("limit", [2 ** 63, 2 ** 64 + 5])
def test_an_iteration_limit_beyond_a_long_long_is_no_limit(glass, tmp_path, limit):
    X, y = glass
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no limit reached
        svmkit.SVC(max_iter=limit).fit(X, y).save(tmp_path / "large")
    svmkit.SVC().fit(X, y).save(tmp_path / "none")
    assert (tmp_path / "large").read_bytes() == (tmp_path / "none").read_bytes()


INTERRUPTED = """
import time, numpy as np, svmkit
rng = np.random.default_rng(0)
X = rng.normal(size=(6000, 20))
y = np.where(X[:, 0] + rng.normal(size=6000) > 0, 1, 2)
print("training", flush=True)
start = time.monotonic()
try:
    svmkit.SVC(C=1000, tol=1e-12, shrinking=False, n_jobs=2).fit(X, y)
    print("finished")
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - start, flush=True)
"""


def test_ctrl_c_stops_a_fit_on_the_main_thread():
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "training\n"
        time.sleep(1.0)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        stopped = time.monotonic() - sent
    finally:
        process.kill()
    assert out.startswith("interrupted after"), (out, err)
    assert stopped < 5, stopped  # stops promptly rather than finishing the fit
    assert err == ""


def test_library_path_comes_from_the_environment():
    assert _lib.library_path() == os.environ["SVMKIT_LIBRARY"]


def import_error_with(library):
    """The error text of importing svmkit over another library, in a fresh interpreter."""
    environment = dict(os.environ, SVMKIT_LIBRARY=str(library))
    result = subprocess.run([sys.executable, "-c", "import svmkit"], env=environment,
                            capture_output=True, text=True)
    assert result.returncode != 0
    return result.stderr.strip().splitlines()[-1]


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
@pytest.mark.parametrize("source, message", [
    ("int svm_version(void) { return 90102; }",
     "ImportError: svmkit library {path} is version 9.1.2; this package needs {release}.x"),
    ("int other(void) { return 0; }",
     "ImportError: {path} is not the svmkit library (it has no svm_version)"),
])
def test_import_refuses_a_library_of_another_release(tmp_path, source, message):
    (tmp_path / "fake.c").write_text(source + "\n")
    library = tmp_path / "libfake.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, tmp_path / "fake.c"], check=True)
    release = ".".join(svmkit.__version__.split(".")[:2])
    assert import_error_with(library) == message.format(path=library, release=release)


def test_load_errors_come_from_the_context_while_another_thread_writes(tmp_path, capfd):
    """Each failing load reports its own error, whatever another thread writes to fd 2."""
    bad = tmp_path / "model"
    bad.write_text("svm_type c_svc\nbias 1\n")
    stop = threading.Event()

    def noise():
        while not stop.is_set():
            os.write(2, b"noise from another thread\n")

    writer = threading.Thread(target=noise)
    writer.start()
    messages = []
    try:
        for _ in range(200):
            with pytest.raises(OSError) as caught:
                svmkit.load(bad)
            messages.append(str(caught.value))
    finally:
        stop.set()
        writer.join()
    assert len(set(messages)) == 1
    assert messages[0].startswith(f"cannot load the model file {bad}: ")
    assert "bias" in messages[0] and "noise" not in messages[0]
    # Every line the other thread wrote is still there: nothing captured fd 2.
    lines = capfd.readouterr().err.splitlines()
    assert set(lines) == {"noise from another thread"}
