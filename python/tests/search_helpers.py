"""Importable by Dask workers: counts how often a worker process receives the search data."""

from svmkit import search

received = 0


class CountingSearchData(search.SearchData):
    def __setstate__(self, state):
        global received
        received += 1
        super().__setstate__(state)


def received_count():
    return received
