#!/usr/bin/env python3
"""A Fashion-MNIST fit on a local Dask cluster against the same fit in this process.

    SVMKIT_LIBRARY=build/libsvm.so.0 PYTHONPATH=python \\
        /usr/bin/python3 bench/distributed_bench.py [--train 60000] [--workers 3] \\
        [--threads 5] [--local-threads 15] [--repeat 1] [--probability] \\
        [--cache 100] [--local-cache MB]

Reads the images of Debian's dataset-fashion-mnist as the C++ benchmark does
(pixels / 255, zeros left out), fits SVC(C=10, gamma=0.05) locally with
--local-threads library threads, then on a LocalCluster of --workers worker
processes with --threads threads each (loopback only), and prints the
seconds of both, their ratio, whether the model files are byte-identical,
and the bytes each worker process received during the distributed fit
(every message its TCP connections read, counted inside the worker)
against the size of the training data. With --repeat N each fit runs N times, in
turns, and the fastest of each is kept.

Each task on the cluster has a kernel cache of its own (--cache MB) and a
task runs on every worker thread, so the local fit gets the same memory
for its cache by default: --cache times the cluster's threads
(--local-cache sets it; the cache changes no result, only the time).
"""

import argparse
import gzip
import hashlib
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse

DATA_DIR = "/usr/share/datasets/fashion-mnist"


def read_idx(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    dims = data[3]
    shape = tuple(int.from_bytes(data[4 + 4 * i:8 + 4 * i], "big") for i in range(dims))
    return np.frombuffer(data, np.uint8, offset=4 + 4 * dims).reshape(shape)


def fashion_mnist(split, count):
    images = read_idx(os.path.join(DATA_DIR, f"{split}-images-idx3-ubyte.gz"))[:count]
    labels = read_idx(os.path.join(DATA_DIR, f"{split}-labels-idx1-ubyte.gz"))[:count]
    X = scipy.sparse.csr_matrix(images.reshape(len(images), -1).astype(np.float64) / 255.0)
    return X, labels.astype(np.int64)


def count_received_bytes():
    """Run on a worker: count the bytes of every message its TCP connections read."""
    import distributed.comm.tcp as tcp

    if not hasattr(tcp, "received_bytes"):
        tcp.received_bytes = 0
        unpack = tcp.unpack_frames

        def counting(frames, *args, **kwargs):
            tcp.received_bytes += memoryview(frames).nbytes
            return unpack(frames, *args, **kwargs)

        tcp.unpack_frames = counting
    return tcp.received_bytes


def transfers(dask_worker):
    """Run on a worker: the data it fetched from other workers, (source, bytes) each time."""
    return [(entry["who"], entry["total"]) for entry in dask_worker.transfer_incoming_log]


def model_digest(estimator):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "model")
        estimator.save(path)
        with open(path, "rb") as f:
            data = f.read()
    return hashlib.sha256(data).hexdigest()[:16], len(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--train", type=int, default=60000)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--threads", type=int, default=5)
    parser.add_argument("--local-threads", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--probability", action="store_true")
    parser.add_argument("--cache", type=float, default=100,
                        help="kernel cache MB of each task on the cluster")
    parser.add_argument("--local-cache", type=float, default=None,
                        help="kernel cache MB of the local fit (default: the cluster's "
                        "total, --cache times the worker threads, which run a task each)")
    args = parser.parse_args()
    if args.local_cache is None:
        args.local_cache = args.cache * args.workers * args.threads

    import svmkit
    from distributed import Client, LocalCluster
    from svmkit import distributed

    X, y = fashion_mnist("train", args.train)
    print(f"Fashion-MNIST: {X.shape[0]} images, {len(np.unique(y))} classes, "
          f"{X.nnz} non-zeros; SVC(C=10, gamma=0.05, kernel cache {args.local_cache:g} MB "
          f"locally, {args.cache:g} MB a task on the cluster"
          f"{', probability' if args.probability else ''})", flush=True)

    def make(threads, cache):
        return svmkit.SVC(C=10, gamma=0.05, cache_size=cache, n_jobs=threads,
                          probability=args.probability, random_state=1)

    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                      processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      worker_dashboard_address="127.0.0.1:0",
                      scheduler_kwargs={"dashboard": False}) as cluster, \
            Client(cluster) as client:
        client.run(lambda: __import__("svmkit.distributed"))  # imports not timed
        client.run(count_received_bytes)
        local_times, cluster_times, received = [], [], None
        for _ in range(args.repeat):
            start = time.perf_counter()
            local = make(args.local_threads, args.local_cache).fit(X, y)
            local_times.append(time.perf_counter() - start)
            print(f"local fit: {local_times[-1]:.2f} s", flush=True)
            before = client.run(count_received_bytes)
            fetched_before = client.run(transfers)
            start = time.perf_counter()
            remote = distributed.fit(make(1, args.cache), X, y, client)
            cluster_times.append(time.perf_counter() - start)
            print(f"cluster fit: {cluster_times[-1]:.2f} s", flush=True)
            after = client.run(count_received_bytes)
            received = {w: after[w] - before[w] for w in after if w in before}
            fetched = {w: f[len(fetched_before.get(w, [])):]
                       for w, f in client.run(transfers).items()}
            if set(after) != set(before):
                print(f"workers changed during the fit: {sorted(before)} -> {sorted(after)}")

    prepared = distributed.Prepared(make(1, args.cache), X, y, None)
    data = distributed.TrainingData(prepared.rows, prepared.y)
    data_bytes, task_bytes = distributed.task_bytes(
        data, distributed._portable(prepared.param), tuple(range(33)))
    k = len(np.unique(y))
    local_digest, cluster_digest = model_digest(local), model_digest(remote)
    best_local, best_cluster = min(local_times), min(cluster_times)
    print()
    print(f"local, {args.local_threads} threads: {best_local:.2f} s "
          f"(runs: {', '.join(f'{t:.2f}' for t in local_times)})")
    print(f"cluster, {args.workers} workers x {args.threads} threads: {best_cluster:.2f} s "
          f"(runs: {', '.join(f'{t:.2f}' for t in cluster_times)})")
    print(f"ratio cluster / local: {best_cluster / best_local:.3f}")
    print(f"model files identical: {local_digest == cluster_digest} "
          f"(sha256 {local_digest[0]}, {local_digest[1]} bytes)")
    print(f"training data: X {X.data.nbytes + X.indices.nbytes + X.indptr.nbytes} bytes as CSR; "
          f"sent to each worker: {data.nbytes} bytes of arrays (node block, row starts, targets), "
          f"{data_bytes} pickled")
    print(f"a task's arguments: {task_bytes} bytes pickled; {k * (k - 1) // 2} tasks")
    for worker, count in sorted(received.items()):
        print(f"worker {worker}: received {count} bytes during the fit "
              f"({count / data_bytes:.3f} x the data sent); fetched from other "
              f"workers: {fetched.get(worker) or 'nothing'}")
    return 0 if local_digest == cluster_digest else 1


if __name__ == "__main__":
    sys.exit(main())
