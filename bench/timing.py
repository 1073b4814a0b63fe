"""The timing machinery of the bench: contenders timed in interleaved rounds, checked
to compute what quorvel computes, and a case's lineup run and judged against its
peers' and its floors' targets."""

import gc
import math
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import floors

SAMPLE_NS = 20_000_000  # each timed sample runs at least this long (many calls if short)


class Unavailable(Exception):
    """The case cannot run here (an op that is not registered)."""


@dataclass
class Contender:
    label: str
    call: Callable[[], object]
    times_ns: list[float] = field(default_factory=list)
    calls_per_sample: int = 1

    @property
    def median_ns(self):
        return statistics.median(self.times_ns)


@dataclass(frozen=True)
class PeerTarget:
    """The least ratio peer / quorvel (with `strict`, more than `bound`)."""

    bound: float
    strict: bool = False

    def met(self, ratio):
        return ratio > self.bound if self.strict else ratio >= self.bound

    def text(self):
        return f"{'>' if self.strict else '≥'} {self.bound:g}"


@dataclass(frozen=True)
class FloorTarget:
    """The greatest ratio quorvel / floor."""

    bound: float

    def met(self, ratio):
        return ratio <= self.bound

    def text(self):
        return f"≤ {self.bound:g}"


# Where a peer's target asks for more than the floor allows.
NEAR_THE_FLOOR = FloorTarget(1.3)


@dataclass
class Peer:
    contender: Contender
    target: PeerTarget | None = None


@dataclass
class Lineup:
    """A case's contenders: quorvel's call, its peers each with its own target, and the
    floors, which together bound quorvel's call, with their target."""

    ours: Contender
    peers: list[Peer]
    floors: list[Contender]
    floor_target: FloorTarget | None = None


@dataclass(frozen=True)
class Place:
    """What the cases share in a run: the floors' C++ loops, DuckDB's calls (None without
    the library) and a folder for files."""

    loops: floors.Loops
    duckdb: floors.DuckdbCalls | None
    scratch: str


@dataclass(frozen=True)
class Case:
    case: str
    work: str
    setup: Callable[[Place], Lineup]
    rounds: int | None = None
    sample_ns: int = SAMPLE_NS


# ---- timing ----------------------------------------------------------------------------


def time_calls(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def calibrate(contender, sample_ns):
    """Warm up, then pick the number of calls that makes one sample last `sample_ns`."""
    contender.call()
    once = max(time_calls(contender.call, 1), 1.0)
    contender.calls_per_sample = max(1, math.ceil(sample_ns / once))


def turns(variants, rounds):
    """The variants in each of `rounds` rounds, each one going first in every other."""
    order = list(variants)
    for _ in range(rounds):
        order.reverse()
        yield list(order)


def run_rounds(contenders, rounds, sample_ns=SAMPLE_NS):
    """Interleaved: every round times each contender once, in a rotating order."""
    for contender in contenders:
        calibrate(contender, sample_ns)
    gc.collect()
    gc.disable()
    try:
        for round_index in range(rounds):
            shift = round_index % len(contenders)
            for contender in contenders[shift:] + contenders[:shift]:
                contender.times_ns.append(time_calls(contender.call, contender.calls_per_sample))
    finally:
        gc.enable()


# ---- checks that the peers compute what quorvel computes --------------------------------


def same_numbers(ours, theirs, label):
    for a, b in zip(ours, theirs, strict=True):
        if not math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12):
            raise AssertionError(f"{label} computes {theirs}, quorvel {ours}")


def checked(label, ours, call, target=None):
    """`call` as a peer, after checking that it gives `ours`' numbers."""
    same_numbers(ours, call(), label)
    return Peer(Contender(label, call), target)


def checked_floor(label, ours, call):
    """`call` as a floor, after checking that it gives `ours`' numbers to the last bit:
    the same work, with nothing around it."""
    if tuple(call()) != tuple(ours):
        raise AssertionError(f"{label} computes {call()}, quorvel {ours}")
    return Contender(label, call)


# ---- a case's run ----------------------------------------------------------------------


def timing_row(contender):
    return {
        "label": contender.label,
        "median_ns": contender.median_ns,
        "calls_per_sample": contender.calls_per_sample,
    }


def floors_together(floors_of_case):
    """The floors as one: their sum when there are several (the parts of one step)."""
    if len(floors_of_case) == 1:
        return floors_of_case[0].median_ns, floors_of_case[0].label
    return sum(floor.median_ns for floor in floors_of_case), "the floors above together"


def peer_row(peer, ours, floor_ns):
    """peer / quorvel, judged against the peer's target, unless even quorvel at its floor
    would miss that target: then the target is the floor's, and `beyond_floor` says why."""
    ratio = peer.contender.median_ns / ours.median_ns
    row = timing_row(peer.contender) | {"peer_ratio": ratio}
    target = peer.target
    if target is None:
        return row
    row["target"] = target.text()
    at_the_floor = None if floor_ns is None else peer.contender.median_ns / floor_ns
    if at_the_floor is not None and not target.met(at_the_floor):
        return row | {"met": None, "beyond_floor": at_the_floor, "judged_by": "floor"}
    return row | {"met": target.met(ratio)}


def run_case(case, place, rounds):
    result = {"case": case.case, "work": case.work}
    try:
        lineup = case.setup(place)
    except Unavailable as reason:
        return result | {"status": str(reason)}
    peers_of_case = [peer.contender for peer in lineup.peers]
    run_rounds([lineup.ours, *peers_of_case, *lineup.floors], case.rounds or rounds, case.sample_ns)
    ours = lineup.ours
    floor_ns, floor_label = floors_together(lineup.floors) if lineup.floors else (None, None)
    peer_rows = [peer_row(peer, ours, floor_ns) for peer in lineup.peers]
    floor_rows = [
        timing_row(floor) | {"floor_ratio": ours.median_ns / floor.median_ns}
        for floor in lineup.floors
    ]
    floor_target = lineup.floor_target
    if any("beyond_floor" in row for row in peer_rows):
        floor_target = floor_target or NEAR_THE_FLOOR
    judged = None
    if floor_ns is not None:
        judged = {"against": floor_label, "floor_ratio": ours.median_ns / floor_ns}
        if len(lineup.floors) > 1:
            judged["median_ns"] = floor_ns
        if floor_target is not None:
            judged |= {
                "target": floor_target.text(),
                "met": floor_target.met(judged["floor_ratio"]),
            }
    return result | {
        "status": "ok",
        "rounds": case.rounds or rounds,
        "ours": timing_row(ours),
        "peers": peer_rows,
        "floors": floor_rows,
        "floor": judged,
    }
