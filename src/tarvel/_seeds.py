"""Seeds: one NumPy SeedSequence per run, one child stream per block of work.

Block i of a run always gets the child with spawn key ``(..., i)``, however
many blocks were made before and in whatever order they run, so the same
seed gives the same sample bit for bit.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, replace
from typing import Any, Union

import numpy as np

# NumPy imports numpy.random on its first use, inside whatever call first
# touches it, and the start-up of its compiled modules swallows a
# KeyboardInterrupt raised meanwhile: a Ctrl-C at that moment was lost. It is
# imported with the package instead.
import numpy.random  # noqa: F401

#: 32-bit words handed to each native engine.
STATE_WORDS = 8


def seed_sequence(seed: Any = None) -> np.random.SeedSequence:
    """A SeedSequence from anything ``numpy.random.SeedSequence`` accepts.

    ``None`` draws fresh entropy from the operating system; a SeedSequence is
    used as it is.
    """
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if isinstance(seed, np.random.Generator):
        raise TypeError(
            "seed must be an int, a sequence of ints, a SeedSequence or None, not a Generator"
        )
    try:
        return np.random.SeedSequence(seed)
    except (TypeError, ValueError) as err:
        raise type(err)(f"invalid seed {seed!r}: {err}") from None


#: Seeds drawn for a run given none lie below this: short enough to read and
#: type again (at most 12 digits), and many enough that two of a thousand runs
#: share one with a chance of about 5 in 10^7.
DRAWN_BELOW = 10**12


def drawn_seed() -> int:
    """A fresh root seed from the operating system's entropy, below DRAWN_BELOW."""
    import secrets

    return secrets.randbelow(DRAWN_BELOW)


def study_seed(seed: Any) -> tuple[int, bool]:
    """A study's root seed and whether it was drawn: ``seed``, a whole number >= 0, or
    one drawn by :func:`drawn_seed` when it is None (so the study can say how to repeat
    itself)."""
    if seed is None:
        return drawn_seed(), True
    if not isinstance(seed, (int, np.integer)) or isinstance(seed, bool) or seed < 0:
        raise TypeError(f"seed must be a whole number >= 0 or None, not {seed!r}")
    return int(seed), False


def block_sequence(root: np.random.SeedSequence, index: int) -> np.random.SeedSequence:
    """The child stream of block ``index``: fixed by the root and the index alone."""
    return np.random.SeedSequence(
        entropy=root.entropy,
        spawn_key=tuple(root.spawn_key) + (int(index),),
        pool_size=root.pool_size,
    )


def block_words(root: np.random.SeedSequence, index: int) -> np.ndarray:
    """The seed words of block ``index``'s native engine."""
    return block_sequence(root, index).generate_state(STATE_WORDS, np.uint32)


# -- the seeds a result holds -----------------------------------------------------


@dataclass(frozen=True)
class SeedBlocks:
    """The blocks of one root seed that a result holds.

    Block ``i`` of a run ran on the child stream with spawn key
    ``spawn_key + (i,)`` of the root ``SeedSequence(entropy, spawn_key=spawn_key,
    pool_size=pool_size)``; two results that hold the same block of the same
    root hold the same tours (or chains), so they must not be merged.

    Attributes
    ----------
    entropy : int or tuple of int
        The root's entropy (what ``seed=`` was, or what was drawn for ``None``).
    spawn_key : tuple of int
        The root's spawn key (empty unless the seed was a spawned SeedSequence).
    pool_size : int
        The root's pool size.
    blocks : tuple of range
        The block indices held, as sorted ranges that neither touch nor overlap.
    """

    entropy: Union[int, tuple[int, ...]]
    spawn_key: tuple[int, ...]
    pool_size: int
    blocks: tuple[range, ...]

    @classmethod
    def of(cls, root: np.random.SeedSequence, stop: int, start: int = 0) -> SeedBlocks:
        """Blocks ``start .. stop - 1`` of ``root``."""
        given = root.entropy  # an int, or a sequence of ints when several were given
        entropy: Union[int, tuple[int, ...]]
        if isinstance(given, (int, np.integer)):
            entropy = int(given)
        else:
            entropy = tuple(int(e) for e in given or ())
        blocks = (range(start, stop),) if stop > start else ()
        return cls(
            entropy, tuple(int(k) for k in root.spawn_key or ()), int(root.pool_size), blocks
        )

    @property
    def root(self) -> np.random.SeedSequence:
        """The root SeedSequence itself."""
        return np.random.SeedSequence(
            self.entropy, spawn_key=self.spawn_key, pool_size=self.pool_size
        )

    @property
    def count(self) -> int:
        """Number of blocks held."""
        return sum(len(r) for r in self.blocks)

    def _key(self) -> tuple[Any, ...]:
        return (self.entropy, self.spawn_key, self.pool_size)

    def __str__(self) -> str:
        text = f"seed {self.entropy}"
        if self.spawn_key:
            text += f" (spawn key {self.spawn_key})"
        return text


def _union(a: tuple[range, ...], b: tuple[range, ...]) -> tuple[range, ...]:
    out: list[range] = []
    for r in sorted(a + b, key=lambda r: r.start):
        if out and r.start <= out[-1].stop:
            out[-1] = range(out[-1].start, max(out[-1].stop, r.stop))
        else:
            out.append(r)
    return tuple(out)


def _common(a: tuple[range, ...], b: tuple[range, ...]) -> list[range]:
    out = []
    for r in a:
        for s in b:
            lo, hi = max(r.start, s.start), min(r.stop, s.stop)
            if lo < hi:
                out.append(range(lo, hi))
    return out


def _describe(ranges: list[range]) -> str:
    parts = [str(r.start) if len(r) == 1 else f"{r.start}-{r.stop - 1}" for r in ranges]
    return ", ".join(parts[:5]) + (", ..." if len(parts) > 5 else "")


def merge_seeds(parts: Iterable[tuple[SeedBlocks, ...]], what: str) -> tuple[SeedBlocks, ...]:
    """The seeds of a merge of results holding ``parts``; ValueError when two of
    them hold a block of the same root (``what`` names the results)."""
    held: dict[tuple[Any, ...], SeedBlocks] = {}
    for seeds in parts:
        for s in seeds:
            before = held.get(s._key())
            if before is None:
                held[s._key()] = s
                continue
            common = _common(before.blocks, s.blocks)
            if common:
                raise ValueError(
                    f"these {what} both hold block(s) {_describe(common)} of {s}: those "
                    "blocks ran on the same random streams, and merging would count their "
                    "work twice (grow more with another seed)"
                )
            held[s._key()] = replace(before, blocks=_union(before.blocks, s.blocks))
    return tuple(held.values())
