"""The Updater program: command line, plan validation, replace and remove.

The slow cases (the 120 s wait, files locked beyond the 60 s retry window)
are in test_updater_slow.py, so that they run beside these.
"""

import os
import subprocess
import time
from pathlib import Path

import pytest

UPDATER_TIMEOUT = 30


@pytest.fixture(scope="session")
def updater_bin():
    path = os.environ.get("UPDATER_BIN")
    if not path:
        pytest.fail("UPDATER_BIN must name the Updater binary")
    if not os.access(path, os.X_OK):
        pytest.fail(f"UPDATER_BIN {path} is not an executable")
    return path


@pytest.fixture
def updater_env(tmp_path):
    env = dict(os.environ)
    env["TARVO_PENDING_RENAMES"] = str(tmp_path / "pending-renames")
    env.pop("TARVO_SHARING_VIOLATION", None)
    return env


@pytest.fixture
def run_updater(updater_bin, updater_env, tmp_path):
    """Runs the Updater with the given arguments; returns its exit code."""

    def run(*args, env=None, timeout=UPDATER_TIMEOUT):
        proc = subprocess.run(
            [updater_bin, *[str(a) for a in args]],
            cwd=str(tmp_path),
            env=env or updater_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=timeout,
        )
        # The program has no window and no console: it reports nothing.
        assert proc.stdout == b""
        return proc.returncode

    return run


def exited_pid():
    """The id of a process that has already ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def plan_text(**fields):
    lines = [f"{k}={v}" for k, v in fields.items() if v is not None]
    # "surrogateescape" lets a test put a byte that is not UTF-8 in a value.
    return ("\r\n".join(lines) + "\r\n").encode("utf-8", "surrogateescape")


def write_plan(path: Path, data: bytes):
    path.write_bytes(data)
    # Only the owner may write a plan (the reader refuses anything else).
    path.chmod(0o600)
    return path


def windows_form(path: Path) -> str:
    return "C:" + str(path).replace("/", "\\")


def snapshot(root: Path):
    """Every file and folder below root, with file contents."""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        out[rel] = p.read_bytes() if p.is_file() else None
    return out


def app_script(record: Path, tag: str) -> str:
    """A program that records its tag, folder and arguments, atomically."""
    return (
        "#!/bin/sh\n"
        f"{{ echo {tag}; pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }}"
        f" > '{record}.part'\n"
        f"mv '{record}.part' '{record}'\n"
    )


def wait_for(path: Path, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists():
            return path.read_text()
        time.sleep(0.05)
    return None


class ReplaceSetup:
    """An installed program, its staged update and a plan to apply it."""

    def __init__(self, root: Path, form=str, autostart=1, pid=None,
                 backup_dir=None):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self.app_dir = root / "app dir"
        self.stage_dir = root / "staging"
        self.app_dir.mkdir()
        self.stage_dir.mkdir()
        self.target = self.app_dir / "app.sh"
        self.new = self.stage_dir / "app.sh.new"
        self.backup = (backup_dir or self.app_dir) / "app.sh.bak"
        self.record = root / "record"
        self.old_text = app_script(self.record, "old")
        self.new_text = app_script(self.record, "new")
        self.target.write_text(self.old_text)
        self.new.write_text(self.new_text)
        self.target.chmod(0o755)
        self.new.chmod(0o755)
        self.fields = dict(
            format=1,
            op="replace",
            target=form(self.target),
            new=form(self.new),
            backup=form(self.backup),
            pid=pid if pid is not None else exited_pid(),
            autostart=autostart,
        )
        self.plan = root / "plan-replace.tmp"
        self.write_plan()

    def write_plan(self, **fields):
        """(Re)writes the plan, with the given fields changed."""
        self.fields.update(fields)
        write_plan(self.plan, plan_text(**self.fields))


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--apply-plan"],
        ["--apply-plan", "{plan}", "--apply-plan", "{plan}"],
        ["--apply-plan", "{plan}", "--verbose"],
        ["--bogus", "{plan}"],
        ["--apply-plan={plan}"],
        ["--APPLY-PLAN", "{plan}"],
        ["--apply-plan", ""],
    ],
)
def test_bad_command_line_exits_2_and_touches_nothing(run_updater, tmp_path,
                                                      args):
    setup = ReplaceSetup(tmp_path / "files")
    before = snapshot(tmp_path / "files")
    args = [a.format(plan=setup.plan) for a in args]
    assert run_updater(*args) == 2
    assert snapshot(tmp_path / "files") == before
    assert not setup.record.exists()


def _replace_plan(target="/x/t", **extra):
    fields = dict(
        format=1,
        op="replace",
        target=target,
        new="/x/n",
        backup="/x/b",
        pid=exited_pid(),
        autostart=0,
    )
    fields.update(extra)
    return fields


@pytest.mark.parametrize(
    "data,mode",
    [
        pytest.param(plan_text(**_replace_plan(pid=0)), 0o600, id="pid zero"),
        pytest.param(plan_text(**_replace_plan(pid="12x")), 0o600,
                     id="pid not a number"),
        pytest.param(plan_text(**_replace_plan()) + b"autostart=0\r\n", 0o600,
                     id="repeated key"),
        pytest.param(plan_text(**_replace_plan()) + b"color=red\r\n", 0o600,
                     id="unknown key"),
        pytest.param(plan_text(**_replace_plan(format=2)), 0o600,
                     id="format 2"),
        pytest.param(plan_text(**_replace_plan(target="/x/\udcff")), 0o600,
                     id="invalid UTF-8"),
        pytest.param(plan_text(**_replace_plan(target="")), 0o600,
                     id="empty target"),
        pytest.param(plan_text(**_replace_plan(backup="")), 0o600,
                     id="empty backup"),
        pytest.param(plan_text(**_replace_plan(autostart=None)), 0o600,
                     id="no autostart"),
        pytest.param(b"format=1\r\n\r\r\n", 0o600, id="not key=value"),
        pytest.param(b"", 0o600, id="empty file"),
        pytest.param(plan_text(**_replace_plan()), 0o666,
                     id="writable by others"),
    ],
)
def test_invalid_plan_exits_3_and_is_kept(run_updater, tmp_path, data, mode):
    # Real files at the named paths would show any action taken.
    files = tmp_path / "files"
    setup = ReplaceSetup(files)
    data = data.replace(b"/x/t", str(setup.target).encode())
    data = data.replace(b"/x/n", str(setup.new).encode())
    data = data.replace(b"/x/b", str(setup.backup).encode())
    plan = tmp_path / "plan-invalid.tmp"
    plan.write_bytes(data)
    plan.chmod(mode)
    before = snapshot(files)

    assert run_updater("--apply-plan", plan) == 3
    assert plan.read_bytes() == data
    assert snapshot(files) == before


def test_missing_plan_exits_3_and_is_not_created(run_updater, tmp_path):
    plan = tmp_path / "plan-missing.tmp"
    assert run_updater("--apply-plan", plan) == 3
    assert not plan.exists()
    assert run_updater("--apply-plan", tmp_path) == 3


@pytest.mark.parametrize("form", [str, windows_form], ids=["posix", "windows"])
@pytest.mark.parametrize("autostart", [1, 0])
def test_replace_installs_backs_up_and_restarts(run_updater, tmp_path, form,
                                                autostart):
    setup = ReplaceSetup(tmp_path / "files", form=form, autostart=autostart)
    # A backup left over from an earlier run is replaced.
    setup.backup.write_text("leftover")

    assert run_updater("--apply-plan", setup.plan) == 0

    assert setup.target.read_text() == setup.new_text
    assert not setup.new.exists()
    assert not setup.backup.exists()
    assert not setup.plan.exists()

    # The new program runs in its own folder, not in the Updater's.
    record = wait_for(setup.record)
    assert record is not None, "the replaced program was not started"
    lines = record.splitlines()
    assert lines[0] == "new"
    assert lines[1] == str(setup.app_dir)
    assert lines[2:] == (["-autostart"] if autostart else [])


def test_replace_of_a_missing_target_exits_4(run_updater, tmp_path):
    setup = ReplaceSetup(tmp_path / "files")
    setup.target.unlink()
    assert run_updater("--apply-plan", setup.plan) == 4
    assert setup.new.read_text() == setup.new_text
    assert not setup.target.exists()
    assert not setup.plan.exists()


def test_replace_of_a_link_exits_4(run_updater, tmp_path):
    setup = ReplaceSetup(tmp_path / "files")
    real = tmp_path / "files" / "real.sh"
    setup.target.rename(real)
    setup.target.symlink_to(real)
    assert run_updater("--apply-plan", setup.plan) == 4
    assert setup.target.is_symlink()
    assert real.read_text() == setup.old_text
    assert setup.new.read_text() == setup.new_text
    assert not setup.plan.exists()


def test_replace_with_a_missing_staged_file_rolls_back(run_updater, tmp_path):
    setup = ReplaceSetup(tmp_path / "files")
    setup.new.unlink()
    assert run_updater("--apply-plan", setup.plan) == 4
    assert setup.target.read_text() == setup.old_text
    assert not setup.backup.exists()
    assert not setup.plan.exists()
    assert not setup.record.exists()


def _linked(setup, folder, name):
    """name in folder, reached through a link to that folder."""
    link = setup.root.parent / "linked"
    link.symlink_to(folder)
    return str(link / name)


@pytest.mark.parametrize(
    "backup",
    [
        pytest.param(lambda s: str(s.target), id="target"),
        pytest.param(lambda s: windows_form(s.target), id="target windows"),
        pytest.param(lambda s: str(s.app_dir / ".." / "app dir" / "app.sh"),
                     id="target dotdot"),
        pytest.param(lambda s: _linked(s, s.app_dir, "app.sh"),
                     id="target linked folder"),
        pytest.param(lambda s: str(s.new), id="staged"),
        pytest.param(lambda s: windows_form(s.new), id="staged windows"),
        pytest.param(lambda s: _linked(s, s.stage_dir, "app.sh.new"),
                     id="staged linked folder"),
    ],
)
def test_replace_whose_backup_names_a_file_it_keeps_exits_4(run_updater,
                                                             tmp_path, backup):
    # Deleting the leftover backup would delete the target or the update.
    setup = ReplaceSetup(tmp_path / "files")
    setup.write_plan(backup=backup(setup))
    before = snapshot(setup.root)
    del before[setup.plan.name]

    assert run_updater("--apply-plan", setup.plan) == 4
    assert snapshot(setup.root) == before
    assert not setup.record.exists()


def remove_plan(root: Path, target, folder, form=str, pid=None):
    return write_plan(
        root / "plan-remove.tmp",
        plan_text(
            format=1,
            op="remove",
            target=form(target),
            dir=form(folder),
            pid=pid if pid is not None else exited_pid(),
            autostart=0,
        ),
    )


@pytest.mark.parametrize("form", [str, windows_form], ids=["posix", "windows"])
def test_remove_deletes_file_and_empty_folder(run_updater, tmp_path, form):
    folder = tmp_path / "Veskwarden"
    folder.mkdir()
    target = folder / "tool.exe"
    target.write_text("x")
    plan = remove_plan(tmp_path, target, folder, form)

    assert run_updater("--apply-plan", plan) == 0
    assert not target.exists()
    assert not folder.exists()
    assert not plan.exists()


def test_remove_of_a_missing_target_still_removes_the_folder(run_updater,
                                                             tmp_path):
    folder = tmp_path / "Veskwarden"
    folder.mkdir()
    plan = remove_plan(tmp_path, folder / "tool.exe", folder)

    assert run_updater("--apply-plan", plan) == 0
    assert not folder.exists()
    assert not plan.exists()


def test_remove_keeps_a_folder_that_is_not_empty(run_updater, tmp_path):
    folder = tmp_path / "Veskwarden"
    folder.mkdir()
    target = folder / "tool.exe"
    target.write_text("x")
    (folder / "user.dat").write_text("keep")
    plan = remove_plan(tmp_path, target, folder)

    assert run_updater("--apply-plan", plan) == 0
    assert not target.exists()
    assert (folder / "user.dat").read_text() == "keep"
    assert not plan.exists()


@pytest.mark.parametrize(
    "pid,rc",
    [
        ("{pid}", 0),
        (" {pid}", 0),
        ("\t {pid}", 0),
        ("+{pid}", 0),
        ("000{pid}", 0),
        # Beyond 32 bits: the largest id, which names no process.
        ("99999999999", 0),
        ("-1", 0),
        ("{pid} ", 3),
        ("{pid}x", 3),
        ("+", 3),
        (" ", 3),
        ("-0", 3),
        ("+-{pid}", 3),
    ],
)
def test_remove_takes_the_pid_as_an_unsigned_number(run_updater, tmp_path,
                                                    pid, rc):
    folder = tmp_path / "Veskwarden"
    folder.mkdir()
    target = folder / "tool.exe"
    target.write_text("x")
    pid = pid.format(pid=exited_pid())
    plan = remove_plan(tmp_path, target, folder, pid=pid)
    data = plan.read_bytes()

    assert run_updater("--apply-plan", plan) == rc
    if rc == 0:
        assert not folder.exists()
        assert not plan.exists()
    else:
        assert target.read_text() == "x"
        assert plan.read_bytes() == data


def test_remove_waits_for_a_pid_written_with_blank_and_sign(run_updater,
                                                            tmp_path):
    folder = tmp_path / "Veskwarden"
    folder.mkdir()
    target = folder / "tool.exe"
    target.write_text("x")
    tool = subprocess.Popen(["sleep", "1"])
    try:
        plan = remove_plan(tmp_path, target, folder, pid=f" +{tool.pid}")
        assert run_updater("--apply-plan", plan) == 0
        # The Updater came back only once the tool had ended.
        assert tool.poll() is not None
        assert not folder.exists()
    finally:
        tool.kill()
        tool.wait()
