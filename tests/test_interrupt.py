"""Long calls notice Ctrl-C, raise KeyboardInterrupt and leave the caller's objects intact."""
import signal
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import sys
    import _tarvel as tv

    record = tv.parameters_in_t(200)
    record.lattice = tv.lattice.d3_n26
    record.max_tries = 10**15
    table = tv.lattice.d2_n4
    before = (repr(record), [tuple(table[k]) for k in range(4)])
    calls = {
        "simple": lambda: tv.mc_saw_simple_sampling(2000, 10**15, table),
        "rosenbluth": lambda: tv.mc_saw_rosenbluth_sampling(10**4, 10**15, table),
        "perm": lambda: tv.mc_saw_perm(50, 10**15, table, tv.energy_grow_zero,
                                       tv.boundary.is_inside_hyper_cube(0)),
        "batch": lambda: tv.generate_chains(10**7, record, "rosenbluth"),
        "walk": lambda: tv.random_walk_lattice(3 * 10**8, 3, 26),
    }
    print("ready", flush=True)
    try:
        calls[sys.argv[1]]()
    except KeyboardInterrupt:
        after = (repr(record), [tuple(table[k]) for k in range(4)])
        print("interrupted", "intact" if after == before else "changed", flush=True)
        sys.exit(0)
    print("finished", flush=True)
    """
)


@pytest.mark.parametrize("call", ["simple", "rosenbluth", "perm", "batch", "walk"])
def test_sigint_interrupts_a_long_call(call):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        # Give the call time to enter its loop, then press Ctrl-C.
        try:
            child.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)  # a guard against a hang, not a timing check
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted intact"
