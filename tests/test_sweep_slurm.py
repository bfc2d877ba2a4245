"""qorv-sweep submit against a real Slurm: a one-node cluster of this machine
(slurm_cluster.py) that the test starts and stops itself. The same small
sweep submitted as a job array and run locally gives the same rows."""
# ctest: slow

import pathlib
import re
import shutil
import subprocess
import time

import pytest

from slurm_cluster import SlurmCluster, unavailable
from sweep_support import query, run_folders, run_sweep, small_sweep, standin_program, summaries, sweep_program

FOLDERS = sorted(f"agents={a}/lambda_b={b}/seed={s}" for a in (200, 300) for b in (120, 240) for s in (1, 2))

pytestmark = pytest.mark.skipif(unavailable() is not None, reason=str(unavailable()))


def rows_without_wall_clock(out):
    """The summary rows, but for wall_seconds, which no two runs share."""
    _, rows = summaries(out)
    return sorted(({k: v for k, v in r.items() if k != "wall_seconds"} for r in rows),
                  key=lambda r: (int(r["agents"]), int(r["lambda_b"]), int(r["seed"])))


def trades(out):
    _, rows = query(f"""SELECT * FROM read_parquet('{out}/**/trade_records/*.parquet', hive_partitioning = true)
        ORDER BY ALL""")
    return rows


def test_a_job_array_collects_its_failed_run_and_a_resubmission_runs_it_alone(tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    done = run_sweep(["run", str(small_sweep(local)), "-j", "4"], local, standin=True)
    assert done.returncode == 0, done.stderr

    cluster_dir = tmp_path / "cluster"
    cluster_dir.mkdir()
    sweep = small_sweep(cluster_dir)
    out = cluster_dir / "out"
    with SlurmCluster(tmp_path / "slurm") as cluster:
        env = cluster.env(NO_COLOR="1")
        # One run fails the first time round: the job collects it, and a
        # resubmission runs it alone.
        first = subprocess.run([standin_program(), "submit", str(sweep), "-j", "4", "--wait"], cwd=cluster_dir,
                               env=dict(env, QORV_STANDIN_FAIL="5"), stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=600)
        assert first.returncode == 1, first.stderr + cluster.logs()
        assert "submitted job" in first.stderr and "8 runs in 8 tasks, at most 4 at once" in first.stderr
        assert "run 5 (agents=200 lambda_b=240 seed=2) failed: exit status 1; " in first.stderr, first.stderr
        assert "7 of 8 runs done, 1 failed, 0 not run" in first.stderr, first.stderr
        assert len(run_folders(out)) == 7

        second = subprocess.run([standin_program(), "submit", str(sweep), "--wait"], cwd=cluster_dir, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert second.returncode == 0, second.stderr + cluster.logs()
        assert "1 run in 1 task; 7 done already" in second.stderr, second.stderr
        assert "All 8 runs are done" in second.stderr

        third = subprocess.run([standin_program(), "submit", str(sweep)], cwd=cluster_dir, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert third.returncode == 0 and "All 8 runs are done" in third.stderr, third.stderr
        assert "submitted job" not in third.stderr
        # Every task's run went through the job array, each in a task of its own.
        outputs = sorted(p.name for p in (out / ".sweep" / "slurm").glob("job-*.out"))
        assert len(outputs) == 9, outputs

    assert run_folders(out) == FOLDERS
    assert rows_without_wall_clock(out) == rows_without_wall_clock(local / "out")
    assert trades(out) == trades(local / "out")


def test_a_job_cancelled_half_way_leaves_no_run_looking_done_and_a_resubmission_completes_it(tmp_path):
    sweep = small_sweep(tmp_path)
    out = tmp_path / "out"
    with SlurmCluster(tmp_path / "slurm") as cluster:
        env = cluster.env(NO_COLOR="1")
        # Runs of 5 s, two at a time: the job is still in the queue well
        # after its first two runs are done, however busy the machine.
        submitted = subprocess.run([standin_program(), "submit", str(sweep), "-j", "2"], cwd=tmp_path,
                                   env=dict(env, QORV_STANDIN_SECONDS="5"), stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=120)
        assert submitted.returncode == 0, submitted.stderr + cluster.logs()
        job = submitted.stderr.split("submitted job ")[1].split(":")[0]
        deadline = time.monotonic() + 120
        while len(run_folders(out)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(run_folders(out)) >= 2, "no two runs done in 120 s: " + cluster.logs()

        # While the job is in the queue, the same command shows its progress.
        shown = subprocess.run([standin_program(), "submit", str(sweep)], cwd=tmp_path, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert shown.returncode == 0 and f"job {job} is in the queue: " in shown.stderr, shown.stderr

        # Nor does this machine run the sweep beside the cluster.
        local = subprocess.run([standin_program(), "run", str(sweep)], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=120)
        assert local.returncode == 2 and f"job {job} of this sweep is in Slurm's queue" in local.stderr, local.stderr

        subprocess.run(["scancel", job], env=env, check=True, timeout=30)
        assert cluster.wait_for_empty_queue(60), cluster.queue()
        present = run_folders(out)
        assert len(present) < 8, present
        for folder in present:
            assert (out / folder / "summary.parquet").exists(), folder
        assert not [p for p in (out / ".sweep" / "work").iterdir()], "a stopped run left its work"

        again = subprocess.run([standin_program(), "submit", str(sweep), "--wait"], cwd=tmp_path, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert again.returncode == 0, again.stderr + cluster.logs()
        missing = 8 - len(present)
        assert re.search(rf"submitted job \d+: {missing} runs? in ", again.stderr), again.stderr
    assert run_folders(out) == FOLDERS
    for folder in FOLDERS:
        assert (out / folder / "run.log").read_text().count(" starts") == 1, folder


def test_the_same_sweep_of_qorv_sim_runs_on_the_cluster_gives_the_rows_it_gives_here(tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    done = run_sweep(["run", str(small_sweep(local)), "-j", "4"], local)
    assert done.returncode == 0, done.stderr
    cluster_dir = tmp_path / "cluster"
    cluster_dir.mkdir()
    sweep = small_sweep(cluster_dir)
    with SlurmCluster(tmp_path / "slurm") as cluster:
        submitted = subprocess.run([sweep_program(), "submit", str(sweep), "--wait"], cwd=cluster_dir,
                                   env=cluster.env(NO_COLOR="1"), stdin=subprocess.DEVNULL, capture_output=True,
                                   text=True, timeout=600)
        assert submitted.returncode == 0, submitted.stderr + cluster.logs()
        assert "All 8 runs are done" in submitted.stderr
    out = cluster_dir / "out"
    assert run_folders(out) == FOLDERS
    assert rows_without_wall_clock(out) == rows_without_wall_clock(local / "out")
    assert trades(out) == trades(local / "out")
