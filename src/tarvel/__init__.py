"""tarvel: Monte Carlo sampling of self-avoiding walks on lattices.

Seeded, log-weighted samplers with NumPy results, built on a C++17 core.
Chain lengths are always given as ``monomers``: the number of lattice sites
of a chain (a chain of ``monomers`` sites has ``monomers - 1`` bonds).
"""
from tarvel._lattices import LATTICES, Lattice, lattice
from tarvel._pivot import PivotResult, pivot

__all__ = ["LATTICES", "Lattice", "PivotResult", "lattice", "pivot"]
__version__ = "0.1.0"
