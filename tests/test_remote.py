"""The slots and services over Redis: the same behaviours as on one host
(each run against both back ends where the semantics are the same), and
what only a remote back end meets: a killed server or caller, a Redis
restarted or unreachable, namespaces, separate mount namespaces."""
import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import zelvane
import zelvane.aio

from conftest import CHILD_PRELUDE, TIMEOUT, finish, run_python, spawn_python, wait_until
from redis_util import RedisServer, require_redis, redis_cluster, redis_server  # noqa: F401 (fixtures)

pytestmark = pytest.mark.timeout(180)

NOBODY_SERVES = "Nobody serves the function '{}' any more: its serving process has ended."


class Backend:
    """The module itself, or a Remote under a namespace of its own on one
    Redis server or a Redis Cluster; `target` tells a child process how to
    reach the same one."""

    def __init__(self, kind, shm_name, redis_server):
        self.kind = kind
        self._shm_name = shm_name
        self._server = redis_server
        if kind == "local":
            self.api, self.target = zelvane, "local"
        else:
            self.namespace = f"zt-{uuid.uuid4().hex[:12]}"
            self.api = zelvane.connect(redis_server.url, namespace=self.namespace)
            self.target = f"{redis_server.url} {self.namespace}"

    def name(self, hint):
        return self._shm_name(hint) if self.kind == "local" else f"{hint}-{uuid.uuid4().hex[:8]}"

    def cleanup(self):
        if self.kind == "cluster":
            self.api.close()
            self._server.delete_matching(f"{{{self.namespace}:*")
        elif self.kind == "remote":
            client = self.api._client
            for key in client.scan_iter(match=f"{{{self.namespace}:*"):
                client.delete(key)
            self.api.close()


@pytest.fixture(params=["local", "remote", "cluster"])
def backend(request, shm_name):
    server = {"local": None, "remote": "redis_server", "cluster": "redis_cluster"}[request.param]
    made = Backend(request.param, shm_name, server and request.getfixturevalue(server))
    yield made
    made.cleanup()


@pytest.fixture
def remote(redis_server, shm_name):
    made = Backend("remote", shm_name, redis_server)
    yield made
    made.cleanup()


# A child's view of a back end: `z` is the module or a Remote.
CHILD = CHILD_PRELUDE + """
import os, sys, time, zelvane
target = sys.argv[1].split()
z = zelvane if target == ["local"] else zelvane.connect(target[0], namespace=target[1])
"""

SERVER = CHILD + """
name, how = sys.argv[2], sys.argv[3]
def work(*args, **kwargs):
    if args[:1] == ("sleep",):
        print("busy", flush=True)
        time.sleep(args[1])
        return os.getpid()
    if args[:1] == ("pid",):
        return os.getpid()
    if args[:1] == ("big",):
        return "x" * 2000
    return sum(args) + sum(kwargs.values())
try:
    getattr(z, how)(name, work)
except BaseException as exc:
    print("raised", type(exc).__name__, exc, flush=True)
    sys.exit(3)
print("returned", flush=True)
"""


class Servers:
    """Serving processes, killed at teardown."""

    def __init__(self):
        self.procs = []

    def start(self, backend, name, how="serve", count=1):
        for _ in range(count):
            self.procs.append(spawn_python(SERVER, backend.target, name, how))
        backend.api.open_function(name, wait=TIMEOUT).close()
        return self.procs[-count:]

    def kill(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate(timeout=TIMEOUT)


@pytest.fixture
def servers():
    made = Servers()
    yield made
    made.kill()


def run_threads(target, count):
    results = [None] * count

    def run(i):
        try:
            results[i] = target(i)
        except BaseException as exc:  # reported to the test, never lost
            results[i] = exc

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    return results


# --- slots, on both back ends -------------------------------------------------

def test_create_read_write_remove(backend):
    z, name = backend.api, backend.name("slot")
    assert z.create_memory(name) is True
    assert z.create_memory(name) is False
    with pytest.raises(MemoryError, match=f"^The memory address '{name}' already exists.$"):
        z.create_memory(name, error_if_exists=True)
    assert z.read_memory(name) is None
    value = {"a": [1, 2.5, "é", b"\0"], "n": 10**30, "t": (None, frozenset({1}))}
    assert z.write_memory(name, value) is True
    assert z.read_memory(name) == value
    assert z.remove_memory(name) is True
    assert z.remove_memory(name) is False
    with pytest.raises(MemoryError, match="^Failed to unlink the shared memory.$"):
        z.remove_memory(name, throw_error=True)


def test_large_values_every_way(backend):
    z, name = backend.api, backend.name("large")
    first, second = b"\1" * 300_000, "é" * 200_000
    z.write_memory(name, first)
    assert z.read_memory(name) == first
    with z.open_memory(name) as handle:
        assert handle.update(lambda old: [len(old), second]) == [300_000, second]
        assert z.read_memory(name) == [300_000, second]
        with handle.lock():
            blocked = threading.Thread(target=z.write_memory, args=(name, first))
            blocked.start()
            handle.write(second)
            assert handle.read() == second
        blocked.join(TIMEOUT)
        assert handle.read() == first
        assert handle.version == 4
    if backend.kind == "remote":
        assert not list(z._client.scan_iter(match=f"{{{backend.namespace}:{name}}}:stage:*"))


def test_missing_and_reserved_slots(backend):
    z, missing, reserved = backend.api, backend.name("missing"), backend.name("reserved")
    for call in (lambda: z.read_memory(missing), lambda: z.write_memory(missing, 1, create=False)):
        with pytest.raises(MemoryError, match=f"^Failed to open shared memory address '{missing}'.$"):
            call()
    # Beyond the seven functions, a missing name says how to wait for it.
    with pytest.raises(MemoryError) as info:
        z.open_memory(missing, create=False)
    assert str(info.value) == f"No value slot '{missing}' exists; open_memory(name, create=False, wait=seconds) " \
                              "waits for one."
    assert z.create_memory(reserved, 100) is True
    with pytest.raises(ValueError, match="invalid protocol marker"):
        z.read_memory(reserved)
    with z.open_memory(reserved) as handle:
        assert handle.update(lambda old: [old]) == [None]


@pytest.mark.parametrize("call, message", [
    (lambda z: z.read_memory(5), "Expected 1 'str' type."),
    (lambda z: z.write_memory("a", 1, create=1), "Expected at least the 'name' (str) and 'value' (any) arguments."),
    (lambda z: z.create_memory("a", 10.0), "Expected at least the name (str) argument."),
    (lambda z: z.create_memory("a", -1), "The given pre-allocate size is too large."),
    (lambda z: z.call_function("a", [1]), "Expected a 'str' and 'tuple' type."),
    (lambda z: z.create_function("a", 5), "Expected a 'str' and 'callable' type."),
    (lambda z: z.serve("a", 5), "serve() expects a callable to serve."),
])
def test_argument_errors(backend, call, message):
    error = TypeError if message.startswith("serve") else ValueError
    with pytest.raises(error, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        call(backend.api)


def test_an_unencodable_value_leaves_the_slot(backend):
    z, name = backend.api, backend.name("bad")
    with pytest.raises(ValueError, match="unsupported datatype"):
        z.write_memory(name, object())
    with pytest.raises(MemoryError):
        z.read_memory(name)


UPDATER = CHILD + """
name = sys.argv[2]
handle = z.open_memory(name, create=False)
for _ in range(int(sys.argv[3])):
    handle.update(lambda v: v + 1)
"""


def test_no_lost_update_between_processes(backend):
    z, name = backend.api, backend.name("counter")
    z.write_memory(name, 0)
    procs = [spawn_python(UPDATER, backend.target, name, "150") for _ in range(4)]
    for proc in procs:
        finish(proc)
        assert proc.returncode == 0, proc.stderr
    with z.open_memory(name) as handle:
        assert handle.read() == 600
        assert handle.version == 601


def test_lock_keeps_other_threads_out_and_refuses_reentry(backend):
    z, name = backend.api, backend.name("locked")
    z.write_memory(name, 0)
    handle = z.open_memory(name)
    entered = threading.Event()

    def other(_):
        entered.wait(TIMEOUT)
        with z.open_memory(name) as mine:
            with pytest.raises(TimeoutError, match="Timed out waiting for the lock"):
                mine.update(lambda v: v + 1, timeout=0.2)
            return mine.update(lambda v: v + 1, timeout=TIMEOUT)

    thread_result = []
    worker = threading.Thread(target=lambda: thread_result.append(other(0)))
    worker.start()
    with handle.lock() as held:
        assert held is handle
        entered.set()
        held.write(held.read() + 10)
        with pytest.raises(RuntimeError, match="is already held by this thread"):
            z.write_memory(name, 1)
        with pytest.raises(RuntimeError, match="would never end"):
            handle.wait(timeout=1)
        time.sleep(0.5)
        assert handle.read() == 10
    worker.join(TIMEOUT)
    assert thread_result == [11]
    handle.close()
    with pytest.raises(ValueError, match="closed memory handle"):
        handle.read()


HOLDER = CHILD + """
handle = z.open_memory(sys.argv[2], create=False)
with handle.lock():
    handle.write(1)
    print("locked", handle.token, flush=True)
    time.sleep(120)
"""


def test_a_process_killed_holding_the_lock_holds_the_others_up_only_for_a_while(backend):
    z, name = backend.api, backend.name("held")
    z.write_memory(name, 0)
    holder = spawn_python(HOLDER, backend.target, name)
    try:
        said, token = holder.stdout.readline().split()
        assert said == "locked"
        holder.kill()
        holder.communicate(timeout=TIMEOUT)
        with z.open_memory(name) as handle:
            # The lock taken over from the dead holder is a grant of its own.
            with handle.lock(timeout=TIMEOUT) as held:
                assert held.token > int(token)
            assert handle.update(lambda v: v + 1, timeout=TIMEOUT) == 2
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate(timeout=TIMEOUT)


TOKEN_TAKER = CHILD + """
handle = z.open_memory(sys.argv[2], create=False)
for turn in range(int(sys.argv[3])):
    with handle.lock(timeout=60) as held:
        token = held.token
        assert held.token == token
        if turn % 2:  # the other grants write nothing
            held.write(held.read() + [token])
"""
NOT_HELD = r"is not held through this handle by this thread: its token is known inside a lock\(\) block only\."


def test_lock_tokens_grow_with_every_grant_across_processes(backend):
    z, name = backend.api, backend.name("fenced")
    z.write_memory(name, [])
    takers = [spawn_python(TOKEN_TAKER, backend.target, name, "20") for _ in range(3)]
    for taker in takers:
        finish(taker)
        assert taker.returncode == 0, taker.stderr.read()
    tokens = z.read_memory(name)
    assert len(tokens) == 30 and tokens == sorted(set(tokens))
    handle, other = z.open_memory(name), z.open_memory(name)
    with pytest.raises(RuntimeError, match=NOT_HELD):
        handle.token
    seen = []
    for _ in range(2):
        with handle.lock(timeout=TIMEOUT) as held:
            seen.append(held.token)
            with pytest.raises(RuntimeError, match=NOT_HELD):
                other.token
            assert run_threads(lambda _: handle.token, 1)[0].args[0].endswith(
                "is not held through this handle by this thread: its token is known inside a lock() block only.")
    assert tokens[-1] < seen[0] < seen[1]
    with pytest.raises(RuntimeError, match=NOT_HELD):
        handle.token
    handle.close()
    with pytest.raises(ValueError, match="closed memory handle"):
        handle.token


def test_lock_tokens_of_the_asyncio_mirror(backend):
    async def main():
        if backend.kind == "local":
            opened = zelvane.aio.open_memory(name)
        else:
            url, namespace = backend.target.split()
            remote = await zelvane.aio.connect(url, namespace=namespace)
            opened = remote.open_memory(name)
        handle = await opened
        tokens = []
        entered = asyncio.Event()

        async def hold():
            async with handle.lock(timeout=TIMEOUT) as held:
                assert held is handle
                tokens.append(held.token)
                entered.set()
                await asyncio.sleep(0.1)
                assert held.token == tokens[0]
                await held.write("first")

        async def follow():
            await entered.wait()
            with pytest.raises(RuntimeError, match=NOT_HELD.replace("thread", "task")):
                handle.token
            async with handle.lock(timeout=TIMEOUT) as held:
                tokens.append(held.token)
                assert await held.read() == "first"

        try:
            await asyncio.gather(hold(), follow())
            with pytest.raises(RuntimeError, match=NOT_HELD.replace("thread", "task")):
                handle.token
        finally:
            if backend.kind != "local":
                await remote.close()
        return tokens

    name = backend.name("async-fenced")
    backend.api.write_memory(name, None)
    first, second = asyncio.run(main())
    assert first < second
    with backend.api.open_memory(name) as handle, handle.lock(timeout=TIMEOUT) as held:
        assert held.token > second


FORKED_HOLDER = CHILD + """
from zelvane._remote_scripts import LOCK_LEASE
name = sys.argv[2]
handle = z.open_memory(name)
handle.write(0)
with handle.lock():  # the parent's leases are renewed from now on
    pass
pid = os.fork()
if pid == 0:
    try:
        # Longer than a lease: only a renewal in this process keeps the lock.
        handle.update(lambda v: time.sleep(LOCK_LEASE + 2) or v + 1)
        os._exit(0)
    except BaseException as exc:
        print("child:", type(exc).__name__, exc, flush=True)
        os._exit(1)
deadline = time.monotonic() + 60
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        sys.exit(1)
    time.sleep(0.05)
print(handle.read(), flush=True)
"""


def test_a_forked_childs_own_lock_keeps_its_lease(remote):
    name = remote.name("forked-lease")
    child = spawn_python(FORKED_HOLDER, remote.target, name)
    assert finish(child, timeout=2 * TIMEOUT).strip() == "1"


@pytest.fixture
def acl_user(redis_server):
    """A user of the README's commands and of one namespace's keys, with no
    channel (Redis 7's default for a new user); removed afterwards."""
    import redis
    admin = redis.Redis.from_url(redis_server.url)
    user, namespace = f"zt-{uuid.uuid4().hex[:8]}", f"zt-{uuid.uuid4().hex[:12]}"
    admin.execute_command("ACL", "SETUSER", user, "on", ">secret", f"~{{{namespace}:*", "resetchannels", "+@read",
                          "+@write", "+@scripting", "+@transaction", "+@pubsub", "+@connection", "-@dangerous")
    url = f"redis://{user}:secret@127.0.0.1:{redis_server.port}/0"
    try:
        yield admin, user, url, namespace
    finally:
        for key in admin.scan_iter(match=f"{{{namespace}:*"):
            admin.delete(key)
        admin.execute_command("ACL", "DELUSER", user)
        admin.close()


ACL_ATTEMPTS = [
    ("write_memory", lambda z, name: z.write_memory(name, 1)),
    ("write_memory large", lambda z, name: z.write_memory(name, "x" * 100_000)),
    ("update", lambda z, name: z.open_memory(name).update(lambda v: 1)),
    ("write in a lock", lambda z, name: locked_write(z.open_memory(name), 1)),
]


def locked_write(handle, value):
    with handle.lock():
        handle.write(value)


async def async_attempt(url, namespace, name, attempt):
    from zelvane import aio
    async with await aio.connect(url, namespace=namespace) as z:
        handle = await z.open_memory(name)
        if attempt == "update":
            await handle.update(lambda v: 1)
        elif attempt == "write in a lock":
            async with handle.lock():
                await handle.write(1)
        else:
            await z.write_memory(name, 1 if attempt == "write_memory" else "x" * 100_000)


@pytest.mark.parametrize("mirror", ["sync", "aio"])
@pytest.mark.parametrize("attempt", [name for name, _ in ACL_ATTEMPTS])
def test_a_user_who_may_not_publish_changes_nothing_and_holds_no_lock(acl_user, attempt, mirror):
    import redis
    admin, user, url, namespace = acl_user
    z = zelvane.connect(url, namespace=namespace)
    try:
        name = f"acl-{uuid.uuid4().hex[:8]}"
        z.create_memory(name)
        before = sorted(admin.keys(f"{{{namespace}:*"))
        with pytest.raises(redis.ResponseError, match=f"this user has no permissions to publish on the channel "
                                                      f"{{{namespace}:{name}}}:ch"):
            if mirror == "sync":
                dict(ACL_ATTEMPTS)[attempt](z, name)
            else:
                run_async(async_attempt(url, namespace, name, attempt))
        # Nothing landed, no lock is left and no staged value.
        assert sorted(admin.keys(f"{{{namespace}:*")) == before
        assert z.read_memory(name) is None and z.open_memory(name).version == 0
        admin.execute_command("ACL", "SETUSER", user, f"&{{{namespace}:*")
        assert z.open_memory(name).update(lambda v: 5, timeout=0) == 5
    finally:
        z.close()


@pytest.fixture
def scripts_flushed_before_each_transaction(redis_server, monkeypatch):
    """The server forgets its scripts just before each transaction runs,
    after redis-py made sure it knew those the transaction uses."""
    import redis
    import redis.asyncio.client
    admin = redis.Redis.from_url(redis_server.url)
    flushes = []

    def flushing(original):
        def run(self, *args, **kwargs):
            admin.script_flush()
            flushes.append(1)
            return original(self, *args, **kwargs)
        return run

    for pipeline in (redis.client.Pipeline, redis.asyncio.client.Pipeline):
        monkeypatch.setattr(pipeline, "_execute_transaction", flushing(pipeline._execute_transaction))
    yield flushes
    admin.close()


@pytest.mark.parametrize("mirror", ["sync", "aio"])
def test_large_values_survive_a_script_flush_racing_their_transaction(remote, mirror,
                                                                      scripts_flushed_before_each_transaction):
    name, large = remote.name("flushed"), "\u00e9" * 100_000

    async def async_round_trip():
        from zelvane import aio
        async with await aio.connect(remote.api.url, namespace=remote.namespace) as z:
            await z.write_memory(name, large)
            return await z.read_memory(name)

    if mirror == "sync":
        remote.api.write_memory(name, large)
        assert remote.api.read_memory(name) == large
    else:
        assert run_async(async_round_trip()) == large
    assert len(scripts_flushed_before_each_transaction) == 2


def test_a_waiter_that_gives_up_leaves_the_queue(remote):
    z, name = remote.api, remote.name("queue")
    z.write_memory(name, 0)
    with z.open_memory(name) as handle, handle.lock():
        outcome = run_threads(lambda i: z.open_memory(name).update(lambda v: v + 1, timeout=0.3), 2)
        assert all(isinstance(exc, TimeoutError) for exc in outcome), outcome
        assert z._client.llen(f"{{{remote.namespace}:{name}}}:waiters") == 0
    # Queued behind a holder, then handed the lock with the value.
    with z.open_memory(name) as handle, handle.lock():
        later = threading.Thread(target=lambda: z.open_memory(name).update(lambda v: v + 10))
        later.start()
        wait_until(lambda: z._client.llen(f"{{{remote.namespace}:{name}}}:waiters") == 1, what="a queued waiter")
        handle.write(5)
    later.join(TIMEOUT)
    assert z.read_memory(name) == 15


class RoundTrips:
    """Counts this thread's round trips to Redis: every command, every
    pipeline and every exchange of the short path is one send."""

    def __init__(self, monkeypatch, client):
        from zelvane._remote_wire import Wire
        self.count = 0
        self._thread = threading.current_thread()
        connection_class = client.connection_pool.connection_class
        monkeypatch.setattr(connection_class, "send_packed_command",
                            self._counted(connection_class.send_packed_command))
        monkeypatch.setattr(Wire, "exchange", self._counted(Wire.exchange))

    def _counted(self, send):
        def counted(*args, **kwargs):
            if threading.current_thread() is self._thread:
                self.count += 1
            return send(*args, **kwargs)
        return counted

    def of(self, operation):
        before = self.count
        operation()
        return self.count - before


def test_slot_operations_take_the_fewest_round_trips(remote, monkeypatch):
    z, name = remote.api, remote.name("trips")
    z.write_memory(name, 0)
    handle = z.open_memory(name)
    z.read_memory(name)  # the server learns the scripts on their first use
    trips = RoundTrips(monkeypatch, z._client)
    assert trips.of(lambda: z.write_memory(name, {"a": [1, 2.5]})) == 1
    assert trips.of(lambda: z.read_memory(name)) == 1
    assert trips.of(lambda: handle.update(lambda v: v | {"b": 1})) == 2
    assert z.read_memory(name) == {"a": [1, 2.5], "b": 1}


def test_threads_and_a_forked_child_each_talk_on_their_own_connection(remote):
    z, name = remote.api, remote.name("wires")
    pool = z._client.connection_pool
    z.write_memory(name, 0)
    in_use = len(pool._in_use_connections)
    outcome = run_threads(lambda i: [z.write_memory(f"{name}-{i}", (i, j)) and z.read_memory(f"{name}-{i}")
                                     for j in range(50)][-1], 4)
    assert outcome == [(i, 49) for i in range(4)]
    # An ended thread's connection goes back to the pool.
    wait_until(lambda: len(pool._in_use_connections) == in_use, what="the threads' connections back in the pool")
    child = os.fork()
    if child == 0:
        try:
            counted = [z.open_memory(name).update(lambda v: v + 1) for _ in range(50)][-1]
            os._exit(0 if counted >= 50 else 1)
        finally:
            os._exit(2)
    ended = [(0, 0)]
    try:
        for _ in range(50):
            z.open_memory(name).update(lambda v: v + 1)
        wait_until(lambda: ended.append(os.waitpid(child, os.WNOHANG)) or ended[-1][0] == child,
                   what="the forked child")
    finally:
        if ended[-1][0] != child:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(ended[-1][1]) == 0
    assert z.read_memory(name) == 100


def test_a_server_that_forgot_its_scripts_or_dropped_the_connection_serves_on(remote):
    z, name = remote.api, remote.name("forgot")
    z.write_memory(name, 0)
    assert z.open_memory(name).update(lambda v: v + 1) == 1
    z._client.script_flush()
    # Each way a script goes: alone, and with a command after it.
    assert z.read_memory(name) == 1
    assert z.open_memory(name).update(lambda v: v + 1) == 2
    z._client.client_kill_filter(_type="normal", skipme=True)
    assert z.read_memory(name) == 2
    assert z.write_memory(name, 3) and z.read_memory(name) == 3


class Interrupted(Exception):
    pass


def test_an_interrupted_wait_for_the_lock_leaves_a_usable_connection(remote):
    z, name = remote.api, remote.name("interrupted")
    z.write_memory(name, 0)
    held, release = threading.Event(), threading.Event()

    def hold():
        with z.open_memory(name).lock():
            held.set()
            release.wait(TIMEOUT)

    holder = threading.Thread(target=hold)
    holder.start()
    previous = signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Interrupted()))
    try:
        held.wait(TIMEOUT)
        # Fires while the update waits for a hand-over, mid-way through a reply.
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Interrupted):
            z.open_memory(name).update(lambda v: v + 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        release.set()
        holder.join(TIMEOUT)
    assert z._client.llen(f"{{{remote.namespace}:{name}}}:waiters") == 0
    assert z.open_memory(name).update(lambda v: v + 1) == 1
    assert z.read_memory(name) == 1


def test_waits_of_a_thread_share_one_subscription_and_see_each_change(remote):
    z, name = remote.api, remote.name("waits")
    channel = f"{{{remote.namespace}:{name}}}:ch"
    z.write_memory(name, 0)
    handle = z.open_memory(name)
    pool = z._client.connection_pool

    def write_once_subscribed(value):
        wait_until(lambda: z._client.pubsub_numsub(channel)[0][1] == 1, what="a subscribed waiter")
        z.write_memory(name, value)

    since = handle.version
    for value in range(1, 6):
        writer = threading.Thread(target=write_once_subscribed, args=(value,))
        writer.start()
        since = handle.wait(since, timeout=TIMEOUT)
        writer.join(TIMEOUT)
        assert handle.read() == value and since == handle.version
        if value == 1:
            in_use = len(pool._in_use_connections)
        wait_until(lambda: len(pool._in_use_connections) == in_use, what="no connection beyond the first wait's")
    # Timing out before and after the subscription is confirmed leaves the
    # next wait none the worse.
    for timeout in (0, 0.2):
        with pytest.raises(TimeoutError, match=f"^Timed out waiting for a change of slot '{name}'.$"):
            handle.wait(since, timeout=timeout)
    z.write_memory(name, "changed")
    assert handle.wait(since, timeout=TIMEOUT) == since + 1


def test_a_call_interrupted_while_it_posts_never_runs(remote, servers):
    z, name = remote.api, remote.name("interrupted-call")
    (proc,) = servers.start(remote, name)
    busy = threading.Thread(target=z.call_function, args=(name, ("sleep", 1)))
    busy.start()
    assert proc.stdout.readline().strip() == "busy"
    previous = signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Interrupted()))
    try:
        # Fires while the post's round trip waits for the reply.
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            z.call_function(name, ("sleep", 0))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        busy.join(TIMEOUT)
    assert z.call_function(name, (2, 2)) == 4
    assert z.remove_function(name) is True
    assert finish(proc).split() == ["returned"]


def test_refusals_answered_in_the_round_trip_of_a_wait_leave_nothing(remote, servers):
    z, slot, function, missing = remote.api, remote.name("slot"), remote.name("fn"), remote.name("missing")
    z.write_memory(slot, 1)
    handle = z.open_memory(slot)
    z.remove_memory(slot)
    with pytest.raises(MemoryError, match=f"^Failed to open shared memory address '{slot}'.$"):
        handle.update(lambda v: v + 1)
    with pytest.raises(MemoryError, match="^Failed to open the shared memory.$"):
        z.call_function(missing, ())
    servers.start(remote, function, "create_function")
    with z.open_function(function) as served, pytest.raises(TypeError, match="keyword"):
        served(1, b=2)
    left = [key for key in z._client.scan_iter(match=f"{{{remote.namespace}:*")
            if b":r:" in key or b":wake:" in key or b":waiters" in key or b":lock" in key]
    assert left == []
    assert z.call_function(function, (1, 2)) == 3


WAITER = CHILD + """
handle = z.open_memory(sys.argv[2], create=False)
since = handle.version
print("ready", flush=True)
print(handle.wait(since, timeout=60), handle.read(), flush=True)
"""


def test_wait_wakes_waiters_in_other_processes(backend):
    z, name = backend.api, backend.name("watched")
    z.write_memory(name, "old")
    waiters = [spawn_python(WAITER, backend.target, name) for _ in range(2)]
    for proc in waiters:
        assert proc.stdout.readline().strip() == "ready"
    # A waiter that subscribed just now must not miss this write.
    z.write_memory(name, "new")
    for proc in waiters:
        assert finish(proc).split() == ["2", "new"]
    with z.open_memory(name) as handle:
        with pytest.raises(TimeoutError, match="Timed out waiting for a change"):
            handle.wait(timeout=0.2)
        assert handle.wait(since=0, timeout=1) == 2
        with pytest.raises(TypeError, match="since must be an int or None"):
            handle.wait(since="1")


# --- services, on both back ends ---------------------------------------------

def test_calls_keywords_and_exceptions(backend, servers):
    z, name = backend.api, backend.name("add")
    servers.start(backend, name)
    assert z.call_function(name, (1, 2)) == 3
    with z.open_function(name) as handle:
        assert handle(1, b=2, c=3) == 6
        assert handle("big") == "x" * 2000
        with pytest.raises(TypeError) as raised:
            handle("a", 1)
        assert isinstance(raised.value.__cause__, zelvane.RemoteTraceback)
        assert "in work" in str(raised.value.__cause__)
    with pytest.raises(ValueError, match="exceeds the maximum accepted return size of 1024 bytes"):
        z.call_function(name, ("big",))
    with pytest.raises(ValueError, match="maximum accepted arg size of 1024 bytes"):
        z.call_function(name, ("x" * 1100,))
    with pytest.raises(MemoryError, match=f"^The memory address '{name}' already exists.$"):
        z.create_function(name, print)
    assert z.remove_function(name) is True
    assert [finish(proc).strip() for proc in servers.procs] == ["returned"]
    with pytest.raises(MemoryError, match="^Failed to open the shared memory.$"):
        z.call_function(name, (1,))
    assert z.remove_function(name) is False


def test_slots_and_functions_refuse_each_others_names(backend, servers):
    z, slot, function = backend.api, backend.name("slot"), backend.name("fn")
    z.write_memory(slot, 1)
    servers.start(backend, function)
    with pytest.raises(MemoryError, match=f"^The shared memory address '{slot}' does not hold a hosted function.$"):
        z.call_function(slot, ())
    for call in (lambda: z.read_memory(function), lambda: z.write_memory(function, 2)):
        with pytest.raises(MemoryError, match=f"^The shared memory address '{function}' does not hold a value slot.$"):
            call()
    with pytest.raises(MemoryError, match=f"^The memory address '{slot}' already exists.$"):
        z.serve(slot, print)
    assert z.create_memory(function) is False
    assert z.read_memory(slot) == 1 and z.call_function(function, (1,)) == 1
    z.remove_function(function)


def test_create_function_refuses_keywords_and_stops_on_a_failure(backend, servers):
    z, name = backend.api, backend.name("single")
    (proc,) = servers.start(backend, name, how="create_function")
    with z.open_function(name) as handle:
        with pytest.raises(TypeError, match="hosted by create_function"):
            handle(1, b=2)
        assert handle(1, 2) == 3
        with pytest.raises(RuntimeError, match="Received a NULL message from the function"):
            handle("a", 1)
    assert finish(proc).startswith("raised TypeError")


def test_a_pool_answers_every_call_once(backend, servers):
    z, name = backend.api, backend.name("pool")
    pids = {proc.pid for proc in servers.start(backend, name, count=2)}
    answers = run_threads(lambda i: [z.call_function(name, ("pid",)) for _ in range(15)], 4)
    assert all(set(found) <= pids for found in answers), answers
    # A server that joins after a stop starts the pool anew: stop until both ended.
    wait_until(lambda: z.remove_function(name) is not None and all(p.poll() is not None for p in servers.procs),
               what="both servers to stop")
    assert [finish(proc).strip() for proc in servers.procs] == ["returned", "returned"]


def test_a_server_killed_mid_call_fails_its_caller(backend, servers):
    z, name = backend.api, backend.name("dies")
    (proc,) = servers.start(backend, name)

    def kill_when_busy():
        assert proc.stdout.readline().strip() == "busy"
        proc.kill()

    killer = threading.Thread(target=kill_when_busy)
    killer.start()
    with pytest.raises(RuntimeError, match=NOBODY_SERVES.format(name)):
        z.call_function(name, ("sleep", 60))
    killer.join(TIMEOUT)
    with pytest.raises(RuntimeError, match=NOBODY_SERVES.format(name)):
        z.call_function(name, (1,))
    # The dead server's name is taken over by the next server.
    servers.start(backend, name)
    assert z.call_function(name, (2, 3)) == 5


def test_open_function_waits_and_times_out(backend, servers):
    z, name = backend.api, backend.name("later")
    with pytest.raises(TimeoutError, match=f"Nobody served the function '{name}' within the time given."):
        z.open_function(name, wait=0.2)
    starter = threading.Timer(0.3, servers.start, (backend, name))
    starter.start()
    with z.open_function(name, wait=TIMEOUT) as handle:
        assert handle(4, 5) == 9
    starter.join(TIMEOUT)
    with pytest.raises(TimeoutError, match="did not end within its time limit"):
        handle = z.open_function(name)
        handle("sleep", 2, timeout=0.3)


# --- what only the remote back end meets --------------------------------------

def test_connect_is_lazy_and_typed():
    code = ("import sys, zelvane\n"
            "assert 'redis' not in sys.modules and 'zelvane._remote' not in sys.modules\n"
            "print(zelvane.connect.__text_signature__)")
    run = run_python(code)
    assert run.stdout.strip() == "($module, url, /, *, namespace='zelvane', replicas=0)", run.stderr
    with pytest.raises(AttributeError, match="has no attribute 'Remot'"):
        zelvane.Remot
    without_redis = run_python("import sys, zelvane\nsys.modules['redis'] = None\nzelvane.connect('redis://x')")
    assert "ModuleNotFoundError: zelvane.connect needs redis-py: pip install 'zelvane[redis]'" in without_redis.stderr


def test_an_unreachable_redis_names_the_url_without_credentials(redis_server):
    import redis
    url = f"redis://someone:s3cret@127.0.0.1:{redis_server.port + 1 if redis_server.port < 65535 else 1}/0"
    with pytest.raises(redis.ConnectionError) as raised:
        zelvane.connect(url)
    assert f"127.0.0.1:{url.split(':')[-1]}" in str(raised.value)
    assert "s3cret" not in str(raised.value) and "someone" not in str(raised.value)


def test_a_name_used_locally_remotely_and_in_two_namespaces(remote, redis_server, shm_name):
    name = shm_name("shared")
    other = zelvane.connect(redis_server.url, namespace=remote.namespace + "-b")
    try:
        zelvane.write_memory(name, "local")
        remote.api.write_memory(name, "remote")
        other.write_memory(name, "other")
        assert [zelvane.read_memory(name), remote.api.read_memory(name), other.read_memory(name)] == [
            "local", "remote", "other"]
        remote.api.remove_memory(name)
        assert [zelvane.read_memory(name), other.read_memory(name)] == ["local", "other"]
    finally:
        other.remove_memory(name)
        other.close()


def test_keys_of_one_object_share_a_hash_tag(remote, servers):
    slot, function = remote.name("slot"), remote.name("function")
    with remote.api.open_memory(slot) as handle:
        handle.update(lambda v: 1)
    servers.start(remote, function)
    keys = [key.decode() for key in remote.api._client.scan_iter(match=f"{{{remote.namespace}:*")]
    tags = [f"{{{remote.namespace}:{name}}}:" for name in (slot, function)]
    assert len(keys) >= 4
    assert all(any(key.startswith(tag) for tag in tags) for key in keys), keys


CALLER = CHILD + """
print(z.call_function(sys.argv[2], ("sleep", 1)), flush=True)
"""


def test_a_killed_caller_leaves_only_an_expiring_reply(remote, servers):
    name = remote.name("orphan")
    (server,) = servers.start(remote, name)
    caller = spawn_python(CALLER, remote.target, name)
    assert server.stdout.readline().strip() == "busy"
    caller.kill()
    caller.communicate(timeout=TIMEOUT)
    client = remote.api._client
    pattern = f"{{{remote.namespace}:{name}}}:r:*"
    wait_until(lambda: list(client.scan_iter(match=pattern)), what="the orphaned reply")
    (reply,) = client.scan_iter(match=pattern)
    assert 0 < client.pttl(reply) <= 60_000
    assert remote.api.call_function(name, (1, 2)) == 3


RESTART_WAITER = CHILD + """
import redis
handle = z.open_memory(sys.argv[2], create=False)
print("ready", flush=True)
try:
    handle.wait(timeout=60)
except redis.ConnectionError as exc:
    print("lost", flush=True)
    sys.stderr.write(str(exc))
sys.stdin.readline()
handle.write("after")
print(handle.read(), flush=True)
"""


def test_a_restarted_redis_fails_waiters_clearly_then_serves_again(shm_name, servers):
    require_redis()
    import redis
    server = RedisServer().start()
    made = Backend("remote", shm_name, server)
    try:
        name, function = made.name("restart"), made.name("restart-fn")
        made.api.write_memory(name, "before")
        waiter = spawn_python(RESTART_WAITER, made.target, name)
        assert waiter.stdout.readline().strip() == "ready"
        (serving,) = servers.start(made, function)
        caller = threading.Thread(target=lambda: outcome.extend(run_threads(
            lambda i: made.api.call_function(function, ("sleep", 30)), 1)))
        outcome = []
        caller.start()
        assert serving.stdout.readline().strip() == "busy"
        server.stop()
        assert waiter.stdout.readline().strip() == "lost"
        caller.join(TIMEOUT)
        assert isinstance(outcome[0], redis.ConnectionError), outcome
        with pytest.raises(redis.ConnectionError, match=f"Cannot reach Redis at {server.url}"):
            made.api.read_memory(name)
        server.start()
        waiter.stdin.write("go\n")
        waiter.stdin.flush()
        assert finish(waiter).strip() == "after"
        assert made.api.read_memory(name) == "after"
        # The pool's registration went with the data: a new server serves
        # the name anew (the old one stops at its next heartbeat).
        servers.start(made, function)
        assert made.api.call_function(function, (1, 2)) == 3
    finally:
        made.cleanup()
        server.close()


# A server of either mirror: ("sleep", seconds) or ("long", characters).
MIRRORED_SERVER = CHILD_PRELUDE + """
import asyncio, sys, time, zelvane
from zelvane import aio
url, namespace, name, mirror = sys.argv[1:]

def work(action, size):
    if action == "long":
        return "x" * size
    print("busy", flush=True)
    time.sleep(size)

async def async_work(action, size):
    if action == "long":
        return "x" * size
    print("busy", flush=True)
    await asyncio.sleep(size)

async def serve_async():
    async with await aio.connect(url, namespace=namespace) as z:
        await z.serve(name, async_work)

try:
    if mirror == "sync":
        zelvane.connect(url, namespace=namespace).serve(name, work)
    else:
        asyncio.run(serve_async())
except Exception as exc:
    print("raised", type(exc).__name__, exc, flush=True)
    sys.exit(3)
print("returned", flush=True)
"""


@pytest.mark.parametrize("mirror", ["sync", "aio"])
def test_a_redis_restarted_while_a_call_runs_ends_serving_with_the_connection_error(shm_name, mirror):
    require_redis()
    server = RedisServer().start()
    made = Backend("remote", shm_name, server)
    name = made.name("restarted-mid-call")
    proc = spawn_python(MIRRORED_SERVER, server.url, made.namespace, name, mirror)
    try:
        made.api.open_function(name, wait=TIMEOUT).close()
        caller = threading.Thread(target=lambda: outcome.extend(run_threads(
            lambda i: made.api.call_function(name, ("sleep", 3)), 1)))
        outcome = []
        caller.start()
        assert proc.stdout.readline().strip() == "busy"
        server.stop()
        server.start()
        caller.join(TIMEOUT)
        # As an idle server's: the error of an unreachable server (or, when the
        # restart took longer than the call, of the reply that found none).
        ended = finish(proc).strip()
        assert ended.startswith(f"raised ConnectionError Cannot reach Redis at {server.url}: "), ended
        assert proc.returncode == 3
    finally:
        finish(proc)
        made.cleanup()
        server.close()


@pytest.mark.parametrize("mirror", ["sync", "aio"])
def test_a_result_over_the_redis_bulk_limit_fails_its_call_and_serving_goes_on(shm_name, mirror):
    require_redis()
    import redis
    server = RedisServer().start()
    made = Backend("remote", shm_name, server)
    name = made.name("over-bulk-limit")
    proc = spawn_python(MIRRORED_SERVER, server.url, made.namespace, name, mirror)
    try:
        redis.Redis.from_url(server.url).config_set("proto-max-bulk-len", "1mb")
        with made.api.open_function(name, wait=TIMEOUT) as function:
            with pytest.raises(ValueError, match=f"^The result of '{name}' is 2000006 bytes encoded, more than the "
                                                 r"Redis server takes in one value \(its proto-max-bulk-len\).$"):
                function("long", 2_000_000, timeout=TIMEOUT)
            assert function("long", 5, timeout=TIMEOUT) == "xxxxx"
        assert made.api.remove_function(name) is True
        assert finish(proc).strip() == "returned"
    finally:
        finish(proc)
        made.cleanup()
        server.close()


def unshare_permitted():
    try:
        return subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=TIMEOUT).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def in_own_mount_namespace(code, *args):
    """Starts `code` in a mount namespace with a private, empty /dev/shm."""
    shell = 'mount -t tmpfs tmpfs /dev/shm && exec "$0" "$@"'
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", shell, sys.executable,
                             "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


ISOLATED_SERVER = SERVER.replace("name, how =", "assert not os.listdir('/dev/shm')\nname, how =")
ISOLATED_UPDATER = UPDATER.replace("name = sys.argv[2]", "assert not os.listdir('/dev/shm')\nname = sys.argv[2]")


def test_separate_mount_namespaces_share_values_and_calls(remote):
    if not unshare_permitted():
        pytest.skip("unshare --mount is not permitted here (it needs root or user namespaces)")
    name, counter = remote.name("isolated"), remote.name("count")
    remote.api.write_memory(counter, 0)
    server = in_own_mount_namespace(ISOLATED_SERVER, remote.target, name, "serve")
    try:
        remote.api.open_function(name, wait=TIMEOUT).close()
        updaters = [in_own_mount_namespace(ISOLATED_UPDATER, remote.target, counter, "100") for _ in range(3)]
        for proc in updaters:
            finish(proc)
            assert proc.returncode == 0, proc.stderr.read() if proc.stderr else ""
        assert remote.api.read_memory(counter) == 300
        assert remote.api.call_function(name, (20, 22)) == 42
        remote.api.remove_function(name)
        assert finish(server).strip() == "returned"
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGKILL)
        server.communicate(timeout=TIMEOUT)


# --- the coroutine mirror --------------------------------------------------------

def run_async(coroutine):
    import asyncio
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


def test_the_async_mirror_has_the_same_slots(remote):
    from zelvane import aio

    async def scenario():
        z = await aio.connect(remote.api.url, namespace=remote.namespace)
        async with z:
            name = remote.name("async")
            assert await z.create_memory(name) is True
            assert await z.read_memory(name) is None
            with pytest.raises(MemoryError, match=f"^The memory address '{name}' already exists.$"):
                await z.create_memory(name, error_if_exists=True)
            async with await z.open_memory(name) as handle:
                await handle.write(0)
                increments = [handle.update(lambda v: v + 1) for _ in range(30)]
                await __import__("asyncio").gather(*increments)
                assert await handle.read() == 30
                waiter = __import__("asyncio").ensure_future(handle.wait(timeout=TIMEOUT))
                remote.api.write_memory(name, "from a thread's view")
                assert await waiter == handle.version
                async with handle.lock() as held:
                    await held.write("locked")
                    with pytest.raises(RuntimeError, match="is already held by this thread"):
                        await z.write_memory(name, 1)
            assert remote.api.read_memory(name) == "locked"
            await z._client.script_flush()
            assert await z.read_memory(name) == "locked"
            large = b"\2" * 300_000
            await z.write_memory(name, large)
            assert await z.read_memory(name) == large == remote.api.read_memory(name)
            with pytest.raises(MemoryError, match="^Failed to open shared memory address"):
                await z.read_memory(remote.name("missing"))

    run_async(scenario())


def test_the_async_mirror_serves_and_calls(remote, servers):
    import asyncio
    from zelvane import aio
    name, served = remote.name("sync-served"), remote.name("async-served")
    (proc,) = servers.start(remote, name)

    async def scaled(x, *, by=1):
        await asyncio.sleep(0)
        return x * by

    async def scenario():
        z = await aio.connect(remote.api.url, namespace=remote.namespace)
        async with z:
            server = asyncio.ensure_future(z.serve(served, scaled))
            handle = await z.open_function(served, wait=TIMEOUT)
            assert await handle(4, by=3) == 12
            assert await asyncio.to_thread(remote.api.call_function, served, (5,)) == 5
            with pytest.raises(TypeError):
                await handle("x", by=None)
            assert await z.call_function(name, (1, 2)) == 3
            # A call given up while queued behind a busy server never runs.
            busy = asyncio.ensure_future(z.call_function(name, ("sleep", 1)))
            await asyncio.sleep(0.3)
            queued = asyncio.ensure_future(z.call_function(name, ("sleep", 0)))
            await asyncio.sleep(0.3)
            queued.cancel()
            with pytest.raises(asyncio.CancelledError):
                await queued
            await busy
            assert await z.call_function(name, (2, 2)) == 4
            assert await z.remove_function(served) is True
            await asyncio.wait_for(server, TIMEOUT)

    run_async(scenario())
    remote.api.remove_function(name)
    assert finish(proc).split() == ["busy", "returned"]


def test_the_extras_on_redis_speak_of_slots_and_say_how_to_wait(remote):
    z, slot, missing = remote.api, remote.name("slot"), remote.name("missing")
    handle = z.open_memory(slot)
    messages = []
    with handle.lock():
        holder_done = threading.Event()

        def try_lock():
            try:
                with z.open_memory(slot).lock(timeout=0.05):
                    pass
            except TimeoutError as error:
                messages.append(str(error))
            holder_done.set()
        thread = threading.Thread(target=try_lock)
        thread.start()
        assert holder_done.wait(TIMEOUT)
        thread.join(TIMEOUT)
        with pytest.raises(RuntimeError) as info:
            handle.lock().__enter__()
        messages.append(str(info.value))
    with pytest.raises(TimeoutError) as info:
        handle.wait(timeout=0)
    messages.append(str(info.value))
    assert messages == [f"Timed out waiting for the lock of slot '{slot}'.",
                        f"The lock of slot '{slot}' is already held by this thread.",
                        f"Timed out waiting for a change of slot '{slot}'."]
    with pytest.raises(MemoryError) as info:
        z.open_function(missing)
    assert str(info.value) == f"No function '{missing}' is served; open_function(name, wait=seconds) waits for a server"
