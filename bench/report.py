"""The bench's one table: a section per case, a line per figure, each with what was
measured beside it and its target's verdict."""

import statistics
from dataclasses import dataclass

import database_bench
from memory import MiB


@dataclass(frozen=True)
class Line:
    """A row of the report: what was timed or measured, its figure, what else was
    measured beside it, and a target with its verdict (met None: judged otherwise)."""

    label: str
    figure: str = ""
    detail: str = ""
    target: str = ""
    met: bool | None = None


@dataclass(frozen=True)
class Section:
    case: str
    work: str
    lines: list[Line]


def duration(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def verdict(line):
    if not line.target:
        return ""
    return {True: "met", False: "MISSED", None: "see the floor"}[line.met]


def report(header, sections):
    """The one format of every case: a heading, then a row per figure in fixed columns."""
    lines = [*header, "", f"{'':59} {'figure':>10}  {'beside it':<30}  target"]
    for section in sections:
        lines.append(f"{section.case:<4} {section.work}")
        for line in section.lines:
            row = f"{'':5}{line.label:<54} {line.figure:>10}  {line.detail:<30}"
            lines.append(f"{row}  {line.target:<13} {verdict(line)}".rstrip())
    return "\n".join(lines)


def missed(sections):
    return [f"{s.case} {line.label}" for s in sections for line in s.lines if line.met is False]


def targeted(label, figure, detail, row):
    """A line judged by the target and verdict in `row`, if any."""
    return Line(label, figure, detail, row.get("target", ""), row.get("met"))


def speed_section(row):
    if row["status"] != "ok":
        return Section(row["case"], row["work"], [Line(row["status"])])
    ours, judged, floors_of_case = row["ours"], row["floor"] or {}, row["floors"]
    lines = [Line(ours["label"], duration(ours["median_ns"]))]
    for peer in row["peers"]:
        ratio = f"peer/ours {peer['peer_ratio']:.2f}"
        lines.append(targeted(peer["label"], duration(peer["median_ns"]), ratio, peer))
    for floor in floors_of_case:
        ratio = f"ours/floor {floor['floor_ratio']:.2f}"
        alone = judged if len(floors_of_case) == 1 else {}
        lines.append(
            targeted(f"floor: {floor['label']}", duration(floor["median_ns"]), ratio, alone)
        )
    if len(floors_of_case) > 1:
        ratio = f"ours/floor {judged['floor_ratio']:.2f}"
        lines.append(
            targeted(f"floor: {judged['against']}", duration(judged["median_ns"]), ratio, judged)
        )
    for peer in row["peers"]:
        if "beyond_floor" in peer:
            lines.append(
                Line(
                    f"{peer['target']} against {peer['label']} needs quorvel below its floor"
                    f" (peer/floor {peer['beyond_floor']:.2f}): judged by the floor instead"
                )
            )
    return Section(row["case"], row["work"], lines)


def m1_section(m1):
    per_sample = f"{m1['bytes_per_sample']:.2f} B"
    lines = [targeted("resident bytes per stored sample", per_sample, f"floor {m1['floor']} B", m1)]
    if m1["peak_bytes_per_sample"] is not None:
        label = "peak while filling (with each returned list)"
        lines.append(Line(label, f"{m1['peak_bytes_per_sample']:.2f} B"))
    return Section("M1", m1["work"], lines)


def m2_section(m2):
    work = (
        "resident growth over calls of each op and function on good payloads and bad:"
        " the median of the last third of the readings less that of the first"
    )
    growth = [(row, f"{row['growth_bytes'] / 1024:.0f} KiB") for row in m2]
    lines = [targeted(row["work"], kib, f"{row['calls']:,} calls", row) for row, kib in growth]
    return Section("M2", work, lines)


def m3_section(m3):
    lines = [
        Line(
            f"{job['job']}, {job['samples']:,} samples",
            f"{job['peak_bytes'] / MiB:.0f} MiB",
            f"in {job['seconds']:.1f} s",
        )
        for job in m3["jobs"]
    ]
    growth, against = m3["growth"], m3["against_pandas"]
    small, large = growth["samples"]
    lines.append(
        targeted(
            f"main job's growth from {small:,} to {large:,} samples",
            f"{growth['bytes'] / MiB:+.0f} MiB",
            "",
            growth,
        )
    )
    ours, theirs = against["samples"]
    lines.append(
        targeted(
            f"main job on {ours:,} / pandas way on {theirs:,}",
            f"{against['ratio']:.2f}",
            "ours/pandas, of the peaks",
            against,
        )
    )
    return Section("M3", m3["work"], lines)


def b6_section(b6):
    work = (
        f"processes × {b6[0]['calls_per_process']:,} checkpoints of"
        f" {database_bench.CONTENTION_VALUES:,} values each"
    )
    lines = [
        Line(
            f"{row['processes']} × {row['file']}",
            f"{row['checkpoints_per_second']:.1f}/s",
            f"{duration(row['mean_call_ns'])}/call, waiting {row['waiting_share']:.0%},"
            f" on CPU {row['running_share']:.0%}, queued {row['queued_share']:.0%},"
            f" failed {row['failed']:,}",
        )
        for row in b6
    ]
    lines.append(
        Line(
            "waiting: 1 - one process's mean call / this mean call; on CPU, queued: shares"
            " of the call's wall time running, and waiting for a core"
        )
    )
    failures = [row for row in b6 if row["failed"]]
    if failures:
        lines.append(Line(f"first failure: {failures[0]['first_failure']}"))
    return Section("B6", work, lines)


def b7_section(b7):
    rates, seconds = b7["streams_per_second"], b7["seconds"]
    lines = []
    for label in ("1 worker", "2 workers", "no Dask"):
        start = seconds.get(f"start {label[0]}")
        started = f", cluster start {start:.2f} s" if start is not None else ""
        rate = f"{rates[label]:.2f} streams/s{started}"
        lines.append(Line(label, f"{seconds[label]:.2f} s", rate))
    lines.append(targeted("speed-up, 2 workers against 1", f"{b7['speed_up']:.2f}", "", b7))
    return Section("B7", f"{b7['work']}; medians of {b7['rounds']} rounds", lines)


def b9_section(b9):
    seconds = b9["seconds_per_chunk"]
    lines = [Line(label, duration(value * 1e9)) for label, value in seconds.items()]
    lines.append(
        Line("check of the CSV rows at the start", f"{b9['csv_rows_check_seconds']:.2f} s")
    )
    lines.append(targeted("bookkeeping, share of a chunk", f"{b9['overhead']:+.1%}", "", b9))
    return Section("B9", f"{b9['work']}; medians of {b9['rounds']} rounds", lines)


def b8_sections(b8):
    wal = Section(
        "B8",
        f"attach and detach of a file of {database_bench.WAL_TABLES:,} tables, WAL left in it",
        [
            Line(f"WAL of {row['wal_bytes'] / 1024:,.0f} KiB", duration(row["median_ns"]))
            for row in b8["wal"]
        ],
    )
    figure = b8["bytes_per_table"]
    fold = Section(
        "B8",
        "CHECKPOINT folding one checkpoint's commit into the file; the WAL bytes whose replay"
        " costs as much as a table's share of it",
        [
            Line(
                f"{row['tables']:,} tables, {row['used_blocks']:,} blocks in use",
                duration(row["median_ns"]),
                f"{row['wal_bytes_per_table']:,.0f} B",
            )
            for row in b8["fold"]
        ]
        + [
            Line("replay of the WAL at attach, per byte", f"{figure['replay_ns_per_byte']:.3g} ns"),
            Line("fold, per table (slope)", duration(figure["fold_ns_per_table"])),
            Line(
                "WAL bytes replayed for one table of a fold (slopes)",
                f"{figure['measured']:,.0f} B",
                f"assumed {figure['assumed']:,} B",
            ),
        ],
    )
    return [wal, fold]


def sections_of(results):
    sections = [speed_section(row) for row in results["speed"]]
    if results["m1"]:
        sections.append(m1_section(results["m1"]))
    if results["m2"]:
        sections.append(m2_section(results["m2"]))
    if results["m3"]:
        sections.append(m3_section(results["m3"]))
    if results["b6"]:
        sections.append(b6_section(results["b6"]))
    if results["b7"]:
        sections.append(b7_section(results["b7"]))
    if results["b8"]:
        sections += b8_sections(results["b8"])
    if results["b9"]:
        sections.append(b9_section(results["b9"]))
    return sections


def header(speed):
    """The rounds as the cases ran them: the most common count, and the cases apart."""
    rounds = {row["case"]: row["rounds"] for row in speed if "rounds" in row}
    usual = statistics.mode(rounds.values()) if rounds else 0
    apart = ", ".join(f"{case}: {count}" for case, count in rounds.items() if count != usual)
    rounds_text = f"medians of {usual} interleaved rounds per case" + (
        f" ({apart})" if apart else ""
    )
    return [
        f"quorvel bench: {rounds_text if rounds else 'no speed case'};",
        "peer/ours = peer / quorvel (above 1: quorvel is faster);"
        " ours/floor = quorvel / floor (1: quorvel does only the required work)",
    ]
