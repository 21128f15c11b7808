"""The filesystem retrieval store under hostile conditions, through the module
and the command: damaged payloads, planted symbolic links, a peer holding the
lock while a signal arrives, read-only stores, running out of memory, and the
store's housekeeping commands.

Every wait here is bounded: child processes run under timeouts, and a test
that would hang fails instead.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from contextlib import contextmanager
from pathlib import Path

import fcntl
import pytest

import peers

zanthorix = pytest.importorskip("zanthorix")
CLI = peers.cli()
needs_cli = pytest.mark.skipif(CLI is None, reason="zanthorix command not built")


def listing(n=24):
    return json.dumps([{"id": i, "text": f"row {i} " + "lorem ipsum " * 12} for i in range(n)], indent=2)


def store_original(root, namespace="default"):
    """Stores a payload through compress (the whole original is kept) and
    returns its bytes and digest."""
    payload = listing()
    policy = zanthorix.PruningPolicy(keep_ratio=0.5, retrieval_store=str(root), retrieval_namespace=namespace)
    zanthorix.compress(payload, format="json", pruning=policy)
    digest = hashlib.sha256(payload.encode()).hexdigest()
    assert zanthorix.retrieve(digest, retrieval_store=str(root), namespace=namespace) == payload.encode()
    return payload.encode(), digest


def write_entry(root, ns, data, stored_at=None, ttl=None):
    digest = hashlib.sha256(data).hexdigest()
    d = Path(root) / ns
    d.mkdir(parents=True, exist_ok=True)
    (d / f"{digest}.bin").write_bytes(data)
    meta = {"stored_at_unix": int(time.time()) if stored_at is None else stored_at, "ttl_seconds": ttl,
            "bytes": len(data)}
    (d / f"{digest}.meta.json").write_text(json.dumps(meta, indent=2))
    return digest


def run_python(code, timeout=60, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=timeout,
                          **kwargs)


# ---- Verified reads ----------------------------------------------------------------


def test_damaged_payloads_are_not_returned_and_the_next_store_repairs_them(tmp_path):
    root = tmp_path / "store"
    payload, digest = store_original(root)
    payload_file = root / "default" / f"{digest}.bin"
    for damaged in (payload[:40], b"", b"x" * len(payload), payload + b"\n"):
        payload_file.write_bytes(damaged)
        with pytest.raises(zanthorix.RetrievalError, match="no stored original found"):
            zanthorix.retrieve(digest, retrieval_store=str(root))
    store_original(root)  # asserts the repaired entry reads back


# ---- Symbolic links below the root ----------------------------------------------------


def test_planted_links_are_neither_read_nor_written_through(tmp_path):
    root = tmp_path / "store"
    payload, digest = store_original(root)
    outside = tmp_path / "outside"
    outside.mkdir()
    private = outside / "private"
    private.write_bytes(payload)  # even bytes that match the hash are not read through a link
    entry = root / "default" / f"{digest}.bin"
    entry.unlink()
    entry.symlink_to(private)
    with pytest.raises(zanthorix.RetrievalError):
        zanthorix.retrieve(digest, retrieval_store=str(root))

    (root / "linked").symlink_to(outside, target_is_directory=True)
    policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=str(root), retrieval_namespace="linked")
    result = zanthorix.compress(listing(), format="json", pruning=policy)
    assert result.report.raw["retrieval"]["marker_count"] == 0
    assert sorted(p.name for p in outside.iterdir()) == ["private"]


def test_the_root_may_be_a_link(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "chosen").symlink_to(tmp_path / "real", target_is_directory=True)
    payload, digest = store_original(tmp_path / "chosen")
    assert (tmp_path / "real" / "default" / f"{digest}.bin").read_bytes() == payload


# ---- A peer holding the lock -----------------------------------------------------------


@contextmanager
def lock_held(root, operation=fcntl.LOCK_EX):
    """Holds the store's lock through a descriptor of this process, as a
    stalled peer would."""
    with open(Path(root) / ".zanthorix.lock", "a+") as f:
        fcntl.flock(f, operation | fcntl.LOCK_NB)
        yield


WAITING_CHILD = """
    import signal, sys, zanthorix
    root, digest, call = sys.argv[1:4]

    class Stop(Exception):
        pass

    def raise_stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGUSR1, raise_stop)
    print("waiting", flush=True)
    try:
        if call == "retrieve":
            zanthorix.retrieve(digest, retrieval_store=root)
        else:
            payload = '[' + ','.join('{"id": %d, "text": "%s"}' % (i, "word " * 40) for i in range(30)) + ']'
            policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=root)
            zanthorix.compress(payload, format="json", pruning=policy)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(0)
    except Stop:
        print("Stop", flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
"""


def signal_while_waiting(argv, signum):
    """Starts argv, waits until it is blocked on the lock, sends `signum`;
    returns (exit status, stdout)."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if argv[0] == sys.executable:
            assert child.stdout.readline() == b"waiting\n"
        time.sleep(0.5)  # into the wait
        child.send_signal(signum)
        out, _ = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out


@pytest.mark.parametrize("call", ["retrieve", "compress"])
@pytest.mark.parametrize("signum,raised", [(signal.SIGINT, b"KeyboardInterrupt"), (signal.SIGUSR1, b"Stop")])
def test_a_signal_handler_exception_ends_a_wait_for_the_lock(tmp_path, call, signum, raised):
    root = tmp_path / "store"
    payload, digest = store_original(root)
    before = sorted(p.name for p in (root / "default").iterdir())
    with lock_held(root):
        status, out = signal_while_waiting(
            [sys.executable, "-c", textwrap.dedent(WAITING_CHILD), str(root), digest, call], signum)
    assert (status, out.split()[-1]) == (0, raised)
    assert sorted(p.name for p in (root / "default").iterdir()) == before  # nothing half-written


def test_lookups_share_the_lock(tmp_path):
    root = tmp_path / "store"
    payload, digest = store_original(root)
    with lock_held(root, fcntl.LOCK_SH):
        result = run_python(f"""
            import zanthorix
            print(zanthorix.retrieve({digest!r}, retrieval_store={str(root)!r}).decode())
        """, timeout=30)
    assert result.stdout == payload + b"\n"


@needs_cli
def test_the_command_exits_130_on_sigint_while_waiting(tmp_path):
    root = tmp_path / "store"
    _, digest = store_original(root)
    with lock_held(root):
        status, out = signal_while_waiting([CLI, "retrieve", digest, "--store", str(root)], signal.SIGINT)
    assert (status, out) == (130, b"")


# ---- Read-only stores --------------------------------------------------------------------


def freeze(path):
    for dirpath, dirnames, filenames in os.walk(path):
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o444)
        os.chmod(dirpath, 0o555)


def thaw(path):
    for dirpath, dirnames, filenames in os.walk(path):
        os.chmod(dirpath, 0o755)


def as_unprivileged(argv):
    """argv run by a user who cannot write the store: nobody, when we are root
    (root passes every permission check)."""
    if os.geteuid() != 0:
        return argv
    if shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: a read-only store cannot be shown")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]


@pytest.mark.parametrize("lock_file", ["present", "absent"])
def test_a_store_without_write_permission_is_readable(lock_file):
    base = Path(tempfile.mkdtemp(prefix="zx-readonly-"))
    try:
        os.chmod(base, 0o755)
        root = base / "store"
        payload, digest = store_original(root)
        if lock_file == "absent":
            (root / ".zanthorix.lock").unlink()
        freeze(root)
        code = f"""
            import zanthorix
            root = {str(root)!r}
            print(zanthorix.retrieve({digest!r}, retrieval_store=root).hex())
            policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=root)
            result = zanthorix.compress({listing(30)!r}, format="json", pruning=policy)
            print(result.report.raw["retrieval"]["marker_count"])
        """
        result = subprocess.run(as_unprivileged([sys.executable, "-c", textwrap.dedent(code)]),
                                capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr.decode()
        assert result.stdout.decode().split() == [payload.hex(), "0"]  # read, and nothing written
        assert (root / ".zanthorix.lock").exists() == (lock_file == "present")
    finally:
        thaw(base)
        shutil.rmtree(base)


# ---- Out of memory -------------------------------------------------------------------------


LIMITED_CHILD = """
    import resource, sys, zanthorix

    def limit_memory(extra):
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))

    root, digest, call = sys.argv[1:4]
    payload = b"[" + b"1," * (40 << 20) + b"1]" if call == "compress" else None
    limit_memory(24 << 20)
    try:
        if call == "compress":
            zanthorix.compress(payload, format="json")
        else:
            zanthorix.retrieve(digest, retrieval_store=root)
    except MemoryError:
        print("MemoryError", flush=True)
        sys.exit(0)
    print("returned", flush=True)
"""


@pytest.mark.skipif(peers.SANITIZED, reason="an address-space limit cannot be set under AddressSanitizer")
@pytest.mark.parametrize("call", ["compress", "retrieve"])
def test_running_out_of_memory_raises_memory_error(tmp_path, call):
    root = tmp_path / "store"
    digest = write_entry(root, "default", b"z" * (96 << 20))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED_CHILD), str(root), digest, call],
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, b"MemoryError\n"), result.stderr.decode()[-2000:]


@pytest.mark.skipif(peers.SANITIZED, reason="an address-space limit cannot be set under AddressSanitizer")
@needs_cli
def test_the_command_reports_running_out_of_memory(tmp_path):
    import resource

    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: reads as a gigabyte of zeros

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, resource.RLIM_INFINITY))

    result = subprocess.run([CLI, "count", str(big)], capture_output=True, timeout=120, preexec_fn=limit)
    assert (result.returncode, result.stderr) == (1, b"zanthorix: out of memory\n")


# ---- Housekeeping ---------------------------------------------------------------------------


@needs_cli
def test_store_stats_and_gc(tmp_path):
    root = tmp_path / "store"
    kept = write_entry(root, "a", b'{"kept":1}')
    gone = write_entry(root, "a", b'{"gone":1}', stored_at=100, ttl=5)
    other = write_entry(root, "b", b'{"other":1}', ttl=3600)
    old_tmp = root / "a" / f".{kept}.bin.99.1.tmp"
    old_tmp.write_bytes(b"staged")
    os.utime(old_tmp, (time.time() - 7200, time.time() - 7200))
    new_tmp = root / "b" / f".{other}.bin.99.2.tmp"
    new_tmp.write_bytes(b"fresh")

    def cli(*args):
        return subprocess.run([CLI, "store", *args, "--store", str(root)], capture_output=True, timeout=60)

    stats = cli("stats")
    assert stats.returncode == 0, stats.stderr
    assert stats.stdout.decode().splitlines() == [
        "namespace\tentries\tbytes\texpired\tdebris\tdebris_bytes",
        "a\t2\t20\t1\t1\t6",
        "b\t1\t11\t0\t1\t5",
    ]
    assert cli("stats", "--namespace", "b").stdout.decode().splitlines()[1:] == ["b\t1\t11\t0\t1\t5"]

    gone_meta = (root / "a" / f"{gone}.meta.json").stat().st_size
    freed = gone_meta + 10 + 6
    dry = cli("gc", "--dry-run")
    assert dry.returncode == 0
    assert dry.stdout.decode().splitlines()[-1] == f"would remove 3 files, freeing {freed} bytes"
    assert old_tmp.exists() and (root / "a" / f"{gone}.bin").exists()

    gc = cli("gc")
    assert gc.returncode == 0, gc.stderr
    lines = gc.stdout.decode().splitlines()
    assert sorted(lines[:-1]) == sorted([
        f"removed a/{gone}.meta.json ({gone_meta} bytes, expired)",
        f"removed a/{gone}.bin (10 bytes, expired)",
        f"removed a/{old_tmp.name} (6 bytes, debris)",
    ])
    assert lines[-1] == f"removed 3 files, freed {freed} bytes"
    assert sorted(p.name for p in (root / "a").iterdir()) == [f"{kept}.bin", f"{kept}.meta.json"]
    assert new_tmp.exists()  # younger than an hour
    assert zanthorix.retrieve(other, retrieval_store=str(root), namespace="b") == b'{"other":1}'

    usage = subprocess.run([CLI, "store", "prune"], capture_output=True, timeout=60)
    assert usage.returncode == 2 and b"usage: zanthorix store" in usage.stderr
