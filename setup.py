"""Builds the shared library with CMake and puts it inside the package.

The metadata is in pyproject.toml; this file adds what setuptools cannot
declare: the version (from include/svm.h, the one source of truth), the
CMake build of libsvm.so.0 into the package directory, and a wheel tagged
for this platform (the library is native code; the Python code calls it
through ctypes, so the wheel works with any Python 3 of the platform).
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: pip falls back to a plain install
    bdist_wheel = None

ROOT = Path(__file__).resolve().parent


def version():
    text = (ROOT / "include" / "svm.h").read_text()
    return ".".join(re.search(rf"#define SVMKIT_VERSION_{part} (\d+)", text).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class BuildWithLibrary(build_py):
    """build_py, then the library built by CMake copied in as svmkit/libsvm.so.0."""

    def run(self):
        super().run()
        build_dir = Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        jobs = str(min(8, os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", "-DSVMKIT_BUILD_TESTS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "svm", "-j", jobs],
                       check=True)
        target = Path(self.build_lib) / "svmkit" / "libsvm.so.0"
        target.parent.mkdir(parents=True, exist_ok=True)
        # The real file, not the symbolic link, goes into the wheel.
        shutil.copyfile(os.path.realpath(build_dir / "libsvm.so.0"), target)


class NativeDistribution(Distribution):
    def has_ext_modules(self):
        return True


commands = {"build_py": BuildWithLibrary}
if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """Tagged py3-none-<platform>: native code, but no Python extension module."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return ("py3", "none", super().get_tag()[2])

    commands["bdist_wheel"] = PlatformWheel

setup(version=version(), cmdclass=commands, distclass=NativeDistribution)
