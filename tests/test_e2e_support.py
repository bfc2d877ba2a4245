"""The end-to-end tests' own port helper: ports reserved across processes."""

import fcntl
import os
import subprocess
import sys
import tempfile

from e2e_support import _ephemeral_low, free_ports

LOCK_DIR = os.path.join(tempfile.gettempdir(), "qorv-test-ports")


def lockable(port):
    fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def test_ports_are_distinct_below_the_ephemeral_range_and_locked_while_their_process_lives():
    ports = free_ports(20) + free_ports(20)
    assert len(set(ports)) == 40
    if _ephemeral_low() > 11000:
        assert all(10000 <= p < _ephemeral_low() for p in ports)
    assert not any(lockable(p) for p in ports), "this process's own ports are locked to every other open"

    # Another process's ports stay locked until it exits: no other test can
    # draw them meanwhile.
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; sys.path.insert(0, 'tests'); from e2e_support import free_ports; "
         "print(*free_ports(5), flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    theirs = [int(p) for p in child.stdout.readline().split()]
    assert len(theirs) == 5 and not set(theirs) & set(ports)
    assert not any(lockable(p) for p in theirs)
    child.stdin.close()
    child.wait(timeout=10)
    assert all(lockable(p) for p in theirs)
