"""A one-node Slurm cluster of this machine for the tests: Debian's slurmctld,
slurmd and munged, started as root from a scratch folder of the test's own
and stopped again, whatever happens.

Everything lives in the scratch folder and reaches the clients through
SLURM_CONF: the munge key (made with mungekey), munged's socket (in a folder
of mode 755, named to the clients by AuthInfo), the controller's state (fresh
at every start), the node's spool, the logs, and the completion log of the
tasks (jobcomp/filetxt: without an accounting database, sacct has nothing,
and that file keeps one line per finished task). The daemons talk over
127.0.0.1 on ports of their own. The packages come from scripts/setup.sh;
nothing is installed here.

    with SlurmCluster(tmp_path / "slurm") as cluster:
        subprocess.run(["sbatch", ...], env=cluster.env())
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

from e2e_support import free_ports

NODE = "qorvnode"
PROGRAMS = ["munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo"]


def _find(name):
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        path = pathlib.Path(folder) / name
        if path.exists():
            return str(path)
    return None


def unavailable():
    """Why no cluster can be started here, or None."""
    if os.geteuid() != 0:
        return "the cluster's daemons run as root"
    missing = [p for p in PROGRAMS if _find(p) is None]
    if missing:
        return "missing " + ", ".join(missing) + " (scripts/setup.sh installs them)"
    return None


class SlurmCluster:
    def __init__(self, scratch, cpus=None):
        self.scratch = pathlib.Path(scratch)
        self.cpus = cpus or max(2, min(4, os.cpu_count() or 2))
        self.processes = {}

    # ---- start ---------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def env(self, **extra):
        env = dict(os.environ, SLURM_CONF=str(self.conf))
        env.update(extra)
        return env

    def start(self):
        s = self.scratch
        for folder in ("munge", "state", "spool", "log"):
            (s / folder).mkdir(parents=True, exist_ok=True)
        s.chmod(0o755)
        (s / "munge").chmod(0o755)  # the clients reach the socket through it
        self.key = s / "munge.key"
        subprocess.run([_find("mungekey"), "--create", "--force", "--keyfile", str(self.key)], check=True,
                       capture_output=True, timeout=30)
        self.key.chmod(0o600)
        self.socket = s / "munge" / "munge.socket"
        self._spawn("munged", [_find("munged"), "--foreground", "--force", "--key-file", str(self.key),
                               "--socket", str(self.socket), "--pid-file", str(s / "munged.pid"),
                               "--seed-file", str(s / "munge.seed"), "--log-file", str(s / "log" / "munged.log")])
        self._wait(lambda: self.socket.exists(), "munged's socket", s / "log" / "munged.log")

        ctld_port, slurmd_port = free_ports(2)
        self.conf = s / "slurm.conf"
        self.jobcomp = s / "jobcomp.txt"
        # The controller knows itself by the machine's name; the node's name
        # is the test's own (slurmd -N).
        self.conf.write_text(f"""ClusterName=qorvtest
SlurmctldHost={socket.gethostname().split(".")[0]}(127.0.0.1)
MailProg=/bin/true
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
SlurmUser=root
SlurmdUser=root
StateSaveLocation={s / "state"}
SlurmdSpoolDir={s / "spool"}
SlurmctldPidFile={s / "slurmctld.pid"}
SlurmdPidFile={s / "slurmd.pid"}
SlurmctldLogFile={s / "log" / "slurmctld.log"}
SlurmdLogFile={s / "log" / "slurmd.log"}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc={self.jobcomp}
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
MinJobAge=300
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName={NODE} NodeAddr=127.0.0.1 CPUs={self.cpus} State=UNKNOWN
PartitionName=qorv Nodes={NODE} Default=YES MaxTime=INFINITE State=UP
""")
        env = self.env()
        self._spawn("slurmctld", [_find("slurmctld"), "-D", "-c", "-f", str(self.conf)], env)
        self._spawn("slurmd", [_find("slurmd"), "-D", "-N", NODE, "-f", str(self.conf)], env)
        self._wait(self._node_ready, f"node {NODE} idle in sinfo", s / "log" / "slurmd.log")

    def _spawn(self, name, argv, env=None):
        log = open(self.scratch / "log" / f"{name}.out", "ab")
        self.processes[name] = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                                start_new_session=True)
        log.close()

    def _node_ready(self):
        out = subprocess.run([_find("sinfo"), "-h", "-N", "-o", "%N %T"], env=self.env(), capture_output=True,
                             text=True, timeout=30)
        return out.returncode == 0 and f"{NODE} idle" in out.stdout

    def _wait(self, condition, what, log, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for name, proc in self.processes.items():
                if proc.poll() is not None:
                    raise AssertionError(f"{name} ended with status {proc.returncode} while waiting for {what}: "
                                         + self.logs())
            if condition():
                return
            time.sleep(0.1)
        raise AssertionError(f"no {what} after {timeout} s: " + self.logs())

    def logs(self):
        out = []
        for path in sorted((self.scratch / "log").glob("*")):
            text = path.read_text(errors="replace")
            out.append(f"--- {path.name}\n{text[-3000:]}")
        return "\n".join(out)

    # ---- jobs ----------------------------------------------------------------

    def queue(self):
        """The job ids and states squeue shows."""
        out = subprocess.run([_find("squeue"), "-h", "-o", "%i %T"], env=self.env(), capture_output=True, text=True,
                             timeout=30)
        return out.stdout.split("\n") if out.returncode == 0 and out.stdout.strip() else []

    def wait_for_empty_queue(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.queue():
                return True
            time.sleep(0.2)
        return False

    # ---- stop ----------------------------------------------------------------

    def stop(self):
        """Cancels every job, waits for the queue to empty (a task's
        slurmstepd outlives slurmd), then ends the daemons by process id:
        SIGTERM, and SIGKILL after a time limit (a slurmd whose controller is
        gone ignores SIGTERM for about 30 s)."""
        if "slurmctld" in self.processes and self.processes["slurmctld"].poll() is None:
            subprocess.run([_find("scancel"), "--full", "--user", "root"], env=self.env(), capture_output=True,
                           timeout=30)
            self.wait_for_empty_queue(30)
        for name in ("slurmd", "slurmctld", "munged"):
            proc = self.processes.get(name)
            if proc is None:
                continue
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=10)
        self.processes.clear()
