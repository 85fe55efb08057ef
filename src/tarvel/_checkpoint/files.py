"""The checkpoint file: one ``.npz`` archive of the state of a run, written atomically.

A checkpoint holds a ``meta`` entry (JSON: the format version, the tarvel
version that wrote it, what ran with which settings, when it was written, and
a description of every value saved) and plain arrays, nothing pickled. Values
are trees of mappings, lists and tuples whose leaves are NumPy arrays, Python
numbers, strings, None and the records the native calls hand back (saved by
their fields); :func:`encode` flattens such a tree into a description and
arrays, :func:`decode` builds it again, every leaf of the same type and dtype.

A content hash over the description and every array's bytes is written
beside them and checked on reading, so that a file changed after it was
written (a damaged disk, a hand edit) is refused rather than resumed from. A
write goes to a temporary file in the same folder, is synced, and replaces
the old checkpoint by a rename, after which the folder is synced: the
checkpoint on disk is always a whole one, the old or the new.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import zipfile
from typing import IO, Any, Optional

import numpy as np
from numpy.lib import format as npy

from tarvel._native import restore_record
from tarvel._results import storage

#: The version of the checkpoint format written; files of another are refused.
FORMAT = 2
#: What the ``kind`` of a checkpoint's meta entry says.
KIND = "checkpoint"
#: The file name of a run's checkpoint inside its folder.
NAME = "checkpoint.npz"

_RECORD_MODULES = ("tarvel._core", "tarvel._testing")


class CheckpointError(ValueError):
    """A checkpoint that cannot be resumed from: damaged, cut short, not a checkpoint,
    written by another version, or of a run with other settings. The message is
    one line and names the file and what is wrong."""


# -- values as arrays --------------------------------------------------------------


def _record_fields(value: Any) -> Optional[tuple[str, str, dict[str, Any]]]:
    """(module, class, fields) of a native record, or None for anything else."""
    if not getattr(type(value), "_pickled_by_fields", False):
        return None
    _restore, (module, name, fields) = value.__reduce__()
    return module, name, fields


#: Float arrays of at least this many elements are looked at for whole numbers.
_NARROW_MIN = 1024
#: The integer types a float array of whole numbers may be held in, smallest first.
_NARROW_TYPES = tuple(
    np.dtype(t) for t in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32)
)


def _whole_numbers(array: np.ndarray) -> Optional[np.ndarray]:
    """``array`` held in the smallest integer type that gives every value back exactly,
    when it is a large float64 array of whole numbers (no NaN, no -0.0), else None.

    A pivot chain's series of squared end-to-end distances and bond-kind counts are
    such arrays: held as integers they take a quarter to an eighth of the bytes, and
    the checkpoint of a long run is written in a fraction of the time."""
    if array.dtype != np.float64 or array.size < _NARROW_MIN:
        return None
    head = array.reshape(-1)[:256]
    if not np.array_equal(head, np.floor(head)):
        return None  # a quick look at the first values: most float arrays end here
    lo, hi = float(array.min()), float(array.max())  # NaN in the array: NaN here
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return None
    dtype = next(
        (t for t in _NARROW_TYPES if np.iinfo(t).min <= lo and hi <= np.iinfo(t).max), None
    )
    if dtype is None:
        return None
    small = array.astype(dtype)
    if not np.array_equal(small, array):
        return None
    if lo <= 0.0 and np.signbit(array[array == 0.0]).any():
        return None  # -0.0 would come back as 0.0
    return small


def encode(value: Any, arrays: dict[str, np.ndarray]) -> Any:
    """The description of ``value`` (JSON), its arrays added to ``arrays`` by name."""
    if value is None:
        return {"n": 0}
    if isinstance(value, (np.ndarray, np.generic)):
        array = np.asarray(value)
        if array.dtype.hasobject:
            raise TypeError("a checkpoint holds no arrays of Python objects")
        name = f"a{len(arrays)}"
        narrow = None if isinstance(value, np.generic) else _whole_numbers(array)
        if narrow is not None:
            arrays[name] = narrow
            return {"a": name, "z": False, "w": array.dtype.str}
        arrays[name] = array
        return {"a": name, "z": isinstance(value, np.generic)}
    if isinstance(value, bool):
        return {"b": value}
    if isinstance(value, int):
        return {"i": value}
    if isinstance(value, float):
        return {"f": value}
    if isinstance(value, str):
        return {"s": value}
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise TypeError("a checkpoint's mappings have string keys")
        return {"d": {k: encode(v, arrays) for k, v in value.items()}}
    if isinstance(value, (list, tuple)):
        return {"l" if isinstance(value, list) else "t": [encode(v, arrays) for v in value]}
    record = _record_fields(value)
    if record is not None:
        module, name, fields = record
        return {"r": [module, name], "d": encode(dict(fields), arrays)}
    raise TypeError(f"a checkpoint cannot hold a {type(value).__name__}")


def decode(entry: Any, arrays: dict[str, np.ndarray]) -> Any:
    """The value :func:`encode` described (ValueError for a malformed description)."""
    if not isinstance(entry, dict) or not entry:
        raise ValueError("a value's description is malformed")
    if "n" in entry:
        return None
    if "b" in entry:
        return bool(entry["b"])
    if "a" in entry:
        array = arrays.get(entry["a"])
        if array is None:
            raise ValueError(f"the array {entry['a']!r} is missing")
        if "w" in entry:
            if array.dtype.kind not in "iu" or entry["w"] != np.dtype(np.float64).str:
                raise ValueError(f"the array {entry['a']!r} is not of whole numbers")
            return array.astype(np.float64)
        return array[()] if entry.get("z") else array
    if "r" in entry:
        module, name = entry["r"]
        if module not in _RECORD_MODULES:
            raise ValueError(f"no native record {module}.{name}")
        return restore_record(module, name, decode(entry["d"], arrays))
    if "i" in entry:
        return int(entry["i"])
    if "f" in entry:
        return float(entry["f"])
    if "s" in entry:
        return str(entry["s"])
    if "d" in entry:
        return {str(k): decode(v, arrays) for k, v in entry["d"].items()}
    if "l" in entry:
        return [decode(v, arrays) for v in entry["l"]]
    if "t" in entry:
        return tuple(decode(v, arrays) for v in entry["t"])
    raise ValueError("a value's description is malformed")


def content_hash(meta: dict[str, Any], arrays: dict[str, np.ndarray]) -> str:
    """SHA-256 of the meta entry (its hash left out) and of every array, by name."""
    h = hashlib.sha256()
    body = {k: v for k, v in meta.items() if k != "hash"}
    h.update(json.dumps(body, sort_keys=True).encode())
    for name in sorted(arrays):
        a = np.ascontiguousarray(arrays[name])
        h.update(f"\0{name}\0{a.dtype.str}\0{a.shape}\0".encode())
        h.update(a.tobytes())
    return h.hexdigest()


# -- writing and reading --------------------------------------------------------------


def write(path: str, meta: dict[str, Any], state: Any) -> int:
    """Write the checkpoint ``meta`` with ``state`` to ``path`` atomically; its size in bytes."""
    from tarvel import __version__

    arrays: dict[str, np.ndarray] = {}
    described = encode(state, arrays)
    meta = {
        "format": FORMAT,
        "kind": KIND,
        "tarvel": __version__,
        **meta,
        "state": described,
    }
    meta["hash"] = content_hash(meta, arrays)
    members = {"meta": np.array(json.dumps(meta)), **arrays}
    storage.write_atomically(path, lambda f: _write_members(f, members))
    return os.path.getsize(path)


#: Deflate level of a checkpoint: the fastest, since a run writes one every few minutes
#: (a tenth of the time of the default level for a tenth more bytes).
_LEVEL = 1


def _write_members(f: IO[bytes], arrays: dict[str, Any]) -> None:
    """The arrays as the members of a compressed ``.npz`` archive, never pickled."""
    with zipfile.ZipFile(
        f, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=_LEVEL, allowZip64=True
    ) as archive:
        for name, array in arrays.items():
            with archive.open(name + ".npy", "w", force_zip64=True) as member:
                npy.write_array(member, np.asanyarray(array), allow_pickle=False)


def remove_leftovers(path: str) -> None:
    """Remove the temporary files a write of the checkpoint ``path`` left when its
    process was killed part-way (the checkpoint itself is whole: the old one)."""
    import glob

    folder, name = os.path.split(os.path.abspath(path))
    for left in glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.*.tmp")):
        try:
            os.unlink(left)
        except OSError:
            pass


def _meta_of(archive: zipfile.ZipFile, shown: str) -> tuple[dict[str, Any], Any]:
    """The archive's members and its decoded metadata (of any kind); CheckpointError
    for an archive without one or whose metadata cannot be read."""
    try:
        members = storage._members(archive)
        if "meta" not in members or members["meta"].dtype.kind != "U":
            raise CheckpointError(f"{shown} is not a tarvel checkpoint")
        return members, json.loads(str(storage._read(archive, "meta")))
    except CheckpointError:
        raise
    except (ValueError, EOFError, OSError, zipfile.BadZipFile, RecursionError) as err:
        raise CheckpointError(f"{shown} is damaged or cut short: {err}") from None


def read(path: str) -> tuple[dict[str, Any], Any]:
    """(meta, state) of the checkpoint at ``path``, every check passed.

    Raises
    ------
    CheckpointError
        For a missing, damaged, truncated or foreign file, one of another
        format or tarvel version, or one whose content hash does not match.
    MemoryError
        When its arrays would not fit in the memory the process can take.
    """
    shown = repr(os.fspath(path))
    if not os.path.exists(path):
        raise CheckpointError(f"no checkpoint at {shown}")
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as err:
        raise CheckpointError(
            f"{shown} is not a checkpoint (damaged, cut short or another kind of file: {err})"
        ) from None
    with archive:
        members, meta = _meta_of(archive, shown)
        if not isinstance(meta, dict) or meta.get("kind") != KIND:
            what = "a saved result" if isinstance(meta, dict) and "kind" in meta else "a file"
            raise CheckpointError(
                f"{shown} is {what}, not a checkpoint of a run (resume= and --resume take "
                "the checkpoint a run wrote)"
            )
        check_version(meta, shown)
        needed = [m for name, m in members.items() if name != "meta"]
        storage._check_memory(archive, needed, shown)
        try:
            arrays = {m.name: storage._read(archive, m.name) for m in needed}
        except (ValueError, EOFError, OSError, zipfile.BadZipFile) as err:
            raise CheckpointError(f"{shown} is damaged or cut short: {err}") from None
    if meta.get("hash") != content_hash(meta, arrays):
        raise CheckpointError(
            f"{shown} is damaged: its content does not match the hash it was written with"
        )
    try:
        state = decode(meta.get("state"), arrays)
    except (ValueError, TypeError, KeyError) as err:
        raise CheckpointError(f"{shown} is damaged: {err}") from None
    return meta, state


def what_is(path: str) -> str:
    """What the file at ``path`` is, from its metadata alone: "a checkpoint",
    "a saved result" or "a file" (anything else, damaged ones included)."""
    try:
        with zipfile.ZipFile(path) as archive:
            meta = _meta_of(archive, repr(path))[1]
    except (CheckpointError, zipfile.BadZipFile, OSError):
        return "a file"
    if not isinstance(meta, dict) or "kind" not in meta:
        return "a file"
    return "a checkpoint" if meta["kind"] == KIND else "a saved result"


def check_version(meta: dict[str, Any], shown: str) -> None:
    """CheckpointError unless ``meta`` was written in this format by this tarvel version."""
    from tarvel import __version__

    version = meta.get("format")
    if version != FORMAT:
        raise CheckpointError(
            f"{shown} is a checkpoint of format {version!r}; this tarvel reads format {FORMAT}"
        )
    if meta.get("tarvel") != __version__:
        raise CheckpointError(
            f"{shown} was written by tarvel {meta.get('tarvel')}, this is tarvel {__version__}: "
            "a run resumes only in the version that began it (its blocks would not be the same)"
        )
