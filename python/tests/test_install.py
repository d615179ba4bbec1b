"""Installing the package as Python users do: pip from the sources, and cmake --install.

Both install into scratch directories and then import the installed
package in a fresh interpreter that is told nothing (no SVMKIT_LIBRARY,
no PYTHONPATH into the sources), so it must find its library on its own.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = os.environ.get("SVMKIT_SOURCE_DIR")
BUILD = os.environ.get("SVMKIT_BUILD_DIR")

USE = """
import numpy as np, svmkit
model = svmkit.SVC(kernel="linear").fit(np.array([[0.0], [1.0], [3.0], [4.0]]), ["a", "a", "b", "b"])
print(svmkit.__file__)
print(svmkit._lib.library_path())
print(" ".join(model.predict(np.array([[0.5], [3.5]]))))
"""


def clean_environment():
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("SVMKIT_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    return environment


def run_installed(python, cwd, **extra):
    result = subprocess.run([str(python), "-c", USE], cwd=cwd, capture_output=True, text=True,
                            env=dict(clean_environment(), **extra))
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.skipif(not SOURCE, reason="SVMKIT_SOURCE_DIR is not set")
def test_pip_install_builds_the_library_into_a_platform_wheel(tmp_path):
    # A copy of the sources, so that the build leaves the checkout as it was.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build*", ".git", ".venv", "*.egg-info", "__pycache__"))
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages",
                    str(tmp_path / "venv")], check=True)
    pip = tmp_path / "venv" / "bin" / "pip"
    result = subprocess.run([str(pip), "install", "--no-build-isolation", "--no-index",
                             "--no-cache-dir", "."],
                            cwd=source, capture_output=True, text=True, env=clean_environment())
    assert result.returncode == 0, result.stdout + result.stderr
    assert "py3-none-linux_" in result.stdout  # the wheel's tag: native, any Python 3
    where, library, predicted = run_installed(tmp_path / "venv" / "bin" / "python", tmp_path)
    package = Path(where).parent
    assert package.parent.name == "site-packages" and str(package).startswith(str(tmp_path))
    assert Path(library) == package / "libsvm.so.0"
    assert (package / "py.typed").exists()
    assert predicted == "a b"


@pytest.mark.skipif(not BUILD, reason="SVMKIT_BUILD_DIR is not set")
def test_cmake_install_installs_the_package_beside_the_library(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    [package] = prefix.glob("lib/python3*/*-packages/svmkit")
    where, library, predicted = run_installed(sys.executable, tmp_path,
                                              PYTHONPATH=str(package.parent))
    assert Path(where).parent == package
    assert Path(library).parent.parent == prefix and Path(library).name == "libsvm.so.0"
    assert predicted == "a b"


def test_import_without_a_library_says_how_to_point_at_one(tmp_path):
    missing = tmp_path / "no" / "libsvm.so.0"
    result = subprocess.run([sys.executable, "-c", "import svmkit"], capture_output=True,
                            text=True, env=dict(os.environ, SVMKIT_LIBRARY=str(missing)))
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: cannot load the svmkit library {missing}")
    assert "pip install ." in last and "SVMKIT_LIBRARY" in last
