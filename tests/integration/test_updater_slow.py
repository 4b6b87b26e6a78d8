"""The Updater's waits: the process that outlives 120 s, and files that stay
locked beyond the 60 s retry window.

Every case starts at module set-up and runs at the same time as the others,
so the whole file takes about 120 s; each test then checks its own case.
Locks come from the layer's test hook TARVO_SHARING_VIOLATION, which makes
every open, delete and move of one path fail with a sharing violation.
"""

import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from test_updater import ReplaceSetup, exited_pid, plan_text, write_plan

WAIT_S = 120
RETRY_S = 60


class Run:
    def __init__(self, proc, folder: Path):
        self.proc = proc
        self.folder = folder
        self.started = time.monotonic()
        self.elapsed = None

    def finish(self):
        """The exit code, once the Updater has ended."""
        rc = self.proc.wait(timeout=WAIT_S + 80)
        if self.elapsed is None:
            self.elapsed = time.monotonic() - self.started
        return rc


def _start(folder: Path, plan: Path, hook=None):
    updater = os.environ.get("UPDATER_BIN")
    if not updater:
        pytest.fail("UPDATER_BIN must name the Updater binary")
    env = dict(os.environ)
    env["TARVO_PENDING_RENAMES"] = str(folder / "pending-renames")
    env.pop("TARVO_SHARING_VIOLATION", None)
    if hook is not None:
        env["TARVO_SHARING_VIOLATION"] = str(hook)
    proc = subprocess.Popen(
        [updater, "--apply-plan", str(plan)],
        cwd=str(folder),
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
    )
    return Run(proc, folder)


def _break_target_folder(setup: ReplaceSetup, stop: threading.Event):
    """Once the old program sits at its backup path, puts a file where the
    program's folder was, so that moving it back must fail."""
    deadline = time.monotonic() + RETRY_S / 2
    while not stop.is_set() and time.monotonic() < deadline:
        if setup.backup.exists() and not setup.target.exists():
            setup.app_dir.rename(setup.app_dir.with_name("app moved"))
            setup.app_dir.write_text("not a folder")
            return
        time.sleep(0.02)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    root = tmp_path_factory.mktemp("updater-slow")
    runs = {}
    setups = {}
    stop = threading.Event()
    sleeper = subprocess.Popen(["sleep", "200"])
    breaker = None
    try:
        # The process named in the plan runs on.
        d = root / "wait"
        setups["wait"] = ReplaceSetup(d, pid=sleeper.pid)
        runs["wait"] = _start(d, setups["wait"].plan)

        # The target stays locked: nothing can be moved.
        d = root / "locked-target"
        setups["locked-target"] = s = ReplaceSetup(d)
        runs["locked-target"] = _start(d, s.plan, hook=s.target)

        # The staged file stays locked: the old program is moved back.
        d = root / "locked-staged"
        setups["locked-staged"] = s = ReplaceSetup(d)
        runs["locked-staged"] = _start(d, s.plan, hook=s.new)

        # As above, but moving the old program back fails as well.
        d = root / "rollback-fails"
        (d / "backups").mkdir(parents=True)
        setups["rollback-fails"] = s = ReplaceSetup(d, backup_dir=d / "backups")
        runs["rollback-fails"] = _start(d, s.plan, hook=s.new)
        breaker = threading.Thread(target=_break_target_folder, args=(s, stop))
        breaker.start()

        # A file to remove stays locked.
        d = root / "locked-remove"
        folder = d / "Veskwarden"
        folder.mkdir(parents=True)
        target = folder / "tool.exe"
        target.write_text("in use")
        plan = write_plan(
            d / "plan-remove.tmp",
            plan_text(format=1, op="remove", target=target, dir=folder,
                      pid=exited_pid(), autostart=0),
        )
        setups["locked-remove"] = (target, folder, plan)
        runs["locked-remove"] = _start(d, plan, hook=target)

        yield runs, setups
    finally:
        stop.set()
        for run in runs.values():
            if run.proc.poll() is None:
                run.proc.kill()
            run.proc.wait()
        sleeper.kill()
        sleeper.wait()
        if breaker is not None:
            breaker.join()


def test_process_that_outlives_the_wait_exits_4_and_keeps_the_plan(cases):
    runs, setups = cases
    s = setups["wait"]
    plan_before = s.plan.read_bytes()

    assert runs["wait"].finish() == 4
    assert runs["wait"].elapsed >= WAIT_S - 0.5
    assert runs["wait"].elapsed < WAIT_S + 60
    assert s.plan.read_bytes() == plan_before
    assert s.target.read_text() == s.old_text
    assert s.new.read_text() == s.new_text
    assert not s.backup.exists()


def test_locked_target_exits_4_after_the_retry_window(cases):
    runs, setups = cases
    s = setups["locked-target"]

    assert runs["locked-target"].finish() == 4
    assert runs["locked-target"].elapsed >= RETRY_S - 0.5
    assert s.target.read_text() == s.old_text
    assert s.new.read_text() == s.new_text
    assert not s.backup.exists()
    # The action was tried and failed: the plan is done with.
    assert not s.plan.exists()
    assert not s.record.exists()


def test_locked_staged_file_puts_the_old_program_back(cases):
    runs, setups = cases
    s = setups["locked-staged"]

    assert runs["locked-staged"].finish() == 4
    assert runs["locked-staged"].elapsed >= RETRY_S - 0.5
    assert s.target.read_text() == s.old_text
    assert s.new.read_text() == s.new_text
    assert not s.backup.exists()
    assert not s.plan.exists()
    assert not s.record.exists()


def test_failed_rollback_keeps_the_plan_and_the_backup(cases):
    runs, setups = cases
    s = setups["rollback-fails"]

    assert runs["rollback-fails"].finish() == 4
    assert s.app_dir.is_file(), "the target folder was not replaced in time"
    # The old program survives at its backup path, and the plan that names
    # that path stays for a later run.
    assert s.backup.read_text() == s.old_text
    assert s.plan.exists()
    assert s.new.read_text() == s.new_text


def test_locked_remove_is_scheduled_for_the_next_restart(cases):
    runs, setups = cases
    target, folder, plan = setups["locked-remove"]

    assert runs["locked-remove"].finish() == 4
    assert runs["locked-remove"].elapsed >= RETRY_S - 0.5
    assert target.read_text() == "in use"
    assert folder.is_dir()
    assert not plan.exists()
    pending = runs["locked-remove"].folder / "pending-renames"
    assert pending.read_text().splitlines() == [f"{target}\t"]
