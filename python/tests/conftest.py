"""Shared fixtures: the example data sets and the command-line tool."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse

DATA_DIR = Path(os.environ.get("SVMKIT_DATA_DIR", Path(__file__).parents[2] / "data"))


def read_data(path):
    """A data file of lines '<target> <index>:<value> ...' as CSR (column = index - 1) and y."""
    y, indptr, columns, values = [], [0], [], []
    for line in Path(path).read_text().splitlines():
        target, *elements = line.split()
        y.append(float(target))
        for element in elements:
            index, value = element.split(":")
            columns.append(int(index) - 1)
            values.append(float(value))
        indptr.append(len(columns))
    X = scipy.sparse.csr_matrix((values, columns, indptr), shape=(len(y), max(columns) + 1))
    return X, np.array(y)


def write_data(path, X, y):
    """The inverse of read_data; values written with repr, which reads back exactly."""
    X = scipy.sparse.csr_matrix(X, dtype=np.float64)
    with open(path, "w") as out:
        for i, target in enumerate(y):
            row = X.getrow(i)
            elements = " ".join(f"{j + 1}:{float(v)!r}" for j, v in zip(row.indices, row.data))
            out.write(f"{float(target)!r} {elements}\n")


@pytest.fixture(scope="session")
def dataset():
    """dataset(name, part="train") -> (X as CSR, y) of data/NAME.PART."""
    cache = {}

    def load(name, part="train"):
        if (name, part) not in cache:
            cache[name, part] = read_data(DATA_DIR / f"{name}.{part}")
        return cache[name, part]

    return load


@pytest.fixture(scope="session")
def tool():
    """tool(*arguments) runs the svmkit command and returns its completed process."""
    path = os.environ.get("SVMKIT_TOOL")
    if not path:
        pytest.skip("SVMKIT_TOOL is not set: the svmkit command was not built")

    def run(*arguments):
        return subprocess.run([path, *map(str, arguments)], capture_output=True, text=True,
                              check=True)

    return run
