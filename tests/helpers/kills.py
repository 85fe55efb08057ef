"""Commands killed at a moment and resumed: the kill-and-resume trials of the checkpoints.

A trial runs ``tarvel ARGS`` in a subprocess, sends it SIGKILL some time after its first
line (the header: the run has started), looks at what the kill left in the output folder
(the checkpoint must be a whole one; a write the kill cut short may leave a temporary
file, never a half checkpoint), resumes the command with ``--resume`` and compares its
results with those of the same command never killed.
"""

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import tarvel

#: Keys of summary.json that differ between any two runs (times, the checkpoint's own).
UNTIMED = (
    "elapsed_seconds",
    "elapsed",
    "cpu_seconds",
    "checkpoint",
    "resumed_from",
    "seconds",
    "first_seconds",
    "history",
)


def environment() -> dict:
    """The environment of a subprocess that imports this tarvel, from any folder."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(tarvel.__file__)))
    paths = [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in paths)}


def command(argv, cwd, timeout=600) -> subprocess.CompletedProcess:
    """``tarvel argv`` run to its end in ``cwd``."""
    return subprocess.run(
        [sys.executable, "-m", "tarvel", *map(str, argv)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment(),
    )


@dataclass
class Trial:
    """What one kill hit and left."""

    command: str
    after: float  # seconds after the header when the kill came
    checkpoint: bool  # a checkpoint was there
    progress: float  # the fraction of the run it held
    age: Optional[float]  # seconds between its last write and the kill
    cut_write: bool  # the kill came while a checkpoint was being written
    same: Optional[bool] = None  # the resumed run's results are the uninterrupted run's
    resumed_in: Optional[float] = None  # seconds the resumed run took


def kill(
    argv, cwd, after: float, folder: Path, name: str = "checkpoint.npz", header: bool = True
) -> Trial:
    """Run ``tarvel argv`` and SIGKILL it ``after`` seconds past its header line (past the
    moment its first checkpoint is there, for a command that prints its header at the end)."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarvel", *map(str, argv)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=environment(),
    )
    if header:
        proc.stdout.readline()  # the header: the run has started
    else:
        while not (folder / name).exists() and proc.poll() is None:
            time.sleep(0.01)
    time.sleep(after)
    proc.send_signal(signal.SIGKILL)
    killed = time.time()
    proc.wait(timeout=60)
    proc.stdout.close()
    file = folder / name
    leftovers = list(folder.glob(f".{name}.*.tmp")) if folder.exists() else []
    trial = Trial(str(argv[0]), after, file.exists(), 0.0, None, bool(leftovers))
    if file.exists():
        info = tarvel.Checkpoint(file).info()  # a whole checkpoint, or this raises
        trial.progress = 1.0 if info.finished else info.progress
        trial.age = killed - file.stat().st_mtime
    return trial


def results(folder: Path, files) -> dict:
    """The results a command wrote, as comparable values (summary.json without times)."""
    out = {}
    for name in files:
        path = folder / name
        if name == "summary.json":
            summary = json.loads(path.read_text())
            out[name] = {k: v for k, v in summary.items() if k not in UNTIMED}
        elif name.endswith((".csv", ".txt")):
            out[name] = path.read_text()
        else:
            out[name] = path.exists()
    return out


def no_leftovers(folder: Path) -> bool:
    """No temporary file of a write (of the checkpoint or of the results) is left in
    ``folder``: the resumed run removed those of the writes the kill cut short."""
    return not [p for p in folder.iterdir() if p.name.startswith(".")]
