"""svmkit: support vector machines over the svmkit C library.

    from svmkit import SVC
    model = SVC(C=10, probability=True, random_state=0).fit(X, y)
    model.predict(X_new), model.predict_proba(X_new)
    model.save("model.txt"); SVC.load("model.txt")

Library messages go to the logger 'svmkit' (DEBUG, or INFO with
verbose=True). svmkit.search.grid_search cross-validates parameter grids
locally or on a Dask cluster.
"""

from ._data import dump_data, load_data
from ._lib import VERSION, library_version, logger
from .estimators import SVC, SVR, NotFittedError, NuSVC, NuSVR, OneClassSVM, load

__version__ = ".".join(map(str, VERSION))
__all__ = ["SVC", "NuSVC", "OneClassSVM", "SVR", "NuSVR", "load", "logger",
           "library_version", "NotFittedError", "load_data", "dump_data"]
