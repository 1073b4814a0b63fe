"""The states a power loss can leave of a folder. A child process writes into the
folder with tests/power_record.c preloaded, which records every write, change of
size, sync and name made or removed; from that record, the states are built here,
without running the writer again:

- a write or a change of size made before the file's last sync is kept;
- of the writes after it into bytes the file had, any subset is kept, each possibly
  cut at a 512-byte sector;
- of the changes of size after it (writes past the end, truncations), the first
  few are kept, in order, any number of them, the last write kept possibly cut at a
  sector, where the file then ends. This is how a file system that journals sizes
  in order (and writes a file's new bytes before the size that shows them) leaves
  a file: its new bytes are a prefix, never a hole of zeros with bytes after it.
  The harsher "any subset" of the appends is what no DuckDB file survives: DuckDB
  reads an entry of its WAL with bytes missing before its end as a corrupt file,
  not as the torn end of one;
- a name made, moved or removed counts once its folder was synced; of a folder's
  changes after its last sync, the first few are kept, in order, any number of them
  (so a WAL removed after a fold may come back).

The child says what it reported done (a checkpoint returned) with `reported(text)`,
which marks the record: a state built after the mark must hold what it says."""

import hashlib
import os
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

SECTOR = 512
RECORDER = Path(__file__).with_name("power_record.c")

_PREAMBLE = f"""\
import os, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
_marks = os.open(os.environ["POWER_LOG"], os.O_WRONLY | os.O_APPEND)

def reported(text):
    os.write(_marks, f"M\\t{{text}}\\n".encode())
"""


def build_recorder(folder):
    """The recorder compiled into `folder`, as a library to preload."""
    library = Path(folder) / "power_record.so"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", library, RECORDER, "-ldl"], check=True
    )
    return library


@dataclass
class Record:
    """What a child did to the folder at `root`: the folder before (every file's inode
    and bytes), then its calls in order; ("M", text) marks what it reported."""

    root: Path
    before: dict[str, tuple[int, bytes | None]]  # path: (inode, bytes; None: a folder)
    events: list[tuple]

    def marks(self, cut):
        """The texts reported before the loss after `cut` events."""
        return [event[1] for event in self.events[:cut] if event[0] == "M"]


def recorded(recorder, root, body, env):
    """Runs `body` (Python, with `reported(text)` at hand) in a child that writes into
    `root` with the recorder preloaded; the record of what it did. The child must end
    well."""
    root = Path(os.path.realpath(root))
    log = root.with_name(root.name + ".log")
    log.unlink(missing_ok=True)
    before = snapshot(root)
    child_env = env | {
        "LD_PRELOAD": f"{env.get('LD_PRELOAD', '')} {recorder}".strip(),
        "POWER_LOG": str(log),
        "POWER_ROOT": str(root),
    }
    code = _PREAMBLE + textwrap.dedent(body)
    result = subprocess.run(
        [sys.executable, "-c", code], env=child_env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    events = parse(log.read_bytes())
    log.unlink()
    return Record(root, before, events)


def snapshot(root):
    found = {str(root): (os.lstat(root).st_ino, None)}
    for folder, folders, files in os.walk(root):
        for name in folders:
            path = os.path.join(folder, name)
            found[path] = (os.lstat(path).st_ino, None)
        for name in files:
            path = os.path.join(folder, name)
            found[path] = (os.lstat(path).st_ino, Path(path).read_bytes())
    return found


def parse(log):
    events, at = [], 0
    while at < len(log):
        end = log.index(b"\n", at)
        fields = log[at:end].decode().split("\t")
        at = end + 1
        kind = fields[0]
        if kind == "W":
            inode, offset, length = map(int, fields[1:])
            events.append(("W", inode, offset, log[at : at + length]))
            at += length
        elif kind in "TS":
            events.append((kind, *map(int, fields[1:])))
        elif kind in "CD":
            events.append((kind, int(fields[1]), os.path.normpath(fields[2])))
        elif kind == "M":
            events.append(("M", fields[1]))
        else:
            events.append((kind, *map(os.path.normpath, fields[1:])))
    return events


# ---- the file system as the record leaves it, and as a loss may -------------------


@dataclass
class Node:
    """A file (data) or a folder (entries): what is synced, and the changes since."""

    folder: bool
    data: bytearray = field(default_factory=bytearray)
    size: int = 0  # the file's size now
    entries: dict[str, int] = field(default_factory=dict)  # name: node, as synced
    names: dict[str, int] = field(default_factory=dict)  # name: node, as now
    changes: list[tuple] = field(default_factory=list)  # since the last sync

    def change(self, change):
        """("W", offset, bytes) or ("T", size), kept with whether it changed the size."""
        if change[0] == "W":
            end = change[1] + len(change[2])
            self.changes.append((*change, end > self.size))
            self.size = max(self.size, end)
        else:
            self.changes.append((*change, True))
            self.size = change[1]

    def sync(self):
        if self.folder:
            self.entries = dict(self.names)
        else:
            self.data = kept_data(
                self.data, self.changes, len(self.changes), lambda _: (True, None)
            )
        self.changes = []


def kept_data(data, changes, sized, keep):
    """`data` after the first `sized` changes of size, and the writes into its bytes
    that keep(change) keeps: it gives (kept, cut), a cut write keeping its bytes up to
    the file offset `cut` (the last change of size kept too, where the file ends)."""
    data = bytearray(data)
    end = len(data)
    for change in changes:
        if change[-1]:  # a change of size
            if sized == 0:
                continue
            sized -= 1
            kept, cut = (True, None) if sized else keep(change)
        else:
            kept, cut = keep(change)
        if not kept:
            continue
        if change[0] == "T":
            end = change[1]
            data[end:] = b""
            data.extend(bytes(end - len(data)))
            continue
        _, offset, written, grows = change
        if cut is not None:
            written = written[: cut - offset]
        data.extend(bytes(max(0, offset - len(data))))
        data[offset : offset + len(written)] = written
        if grows:
            end = offset + len(written)
    # Bytes written past the size that was kept do not show.
    del data[end:]
    return data


class FileSystem:
    """The folder `root` as a record's calls change it, call by call."""

    def __init__(self, record):
        self.root = str(record.root)
        self.nodes: list[Node] = []
        self.inodes: dict[int, int] = {}  # the system's inode number: node
        self.placing: set[int] = set()  # the nodes being placed: a loop of names is cut
        for path, (inode, data) in record.before.items():
            node = self.add_node(inode, data is None)
            if data is not None:
                self.nodes[node].data = bytearray(data)
                self.nodes[node].size = len(data)
            if path != self.root:
                parent, name = os.path.split(path)
                folder = self.nodes[self.find(parent)]
                folder.names[name] = folder.entries[name] = node

    def add_node(self, inode, folder):
        self.nodes.append(Node(folder))
        self.inodes[inode] = len(self.nodes) - 1
        return len(self.nodes) - 1

    def find(self, path):
        """The node at `path`, or None."""
        if path == self.root:
            return 0
        if not path.startswith(self.root + "/"):
            return None
        node = 0
        for name in path[len(self.root) + 1 :].split("/"):
            node = self.nodes[node].names.get(name)
            if node is None:
                return None
        return node

    def name_change(self, path, node):
        """Gives `path` to `node` (None: removes the name), in the folder's changes."""
        parent, name = os.path.split(path)
        folder_node = self.find(parent)
        if folder_node is None:
            return
        folder = self.nodes[folder_node]
        if node is None:
            folder.names.pop(name, None)
        else:
            folder.names[name] = node
        folder.changes.append(("name", name, node))

    def apply(self, event):
        kind = event[0]
        if kind == "W" or kind == "T":
            node = self.inodes.get(event[1])
            if node is not None:
                self.nodes[node].change(("W", *event[2:]) if kind == "W" else event[::2])
        elif kind == "S":
            node = self.inodes.get(event[1])
            if node is not None:
                self.nodes[node].sync()
        elif kind == "A":
            for node in self.nodes:
                node.sync()
        elif kind in "CD":
            self.name_change(event[2], self.add_node(event[1], kind == "D"))
        elif kind in "NL":
            node = self.find(event[1])
            if node is not None:
                # A move within a folder is one change of it: all or nothing.
                same = os.path.dirname(event[1]) == os.path.dirname(event[2])
                if kind == "N" and same:
                    self.rename_in_folder(event[1], event[2], node)
                else:
                    self.name_change(event[2], node)
                    if kind == "N":
                        self.name_change(event[1], None)
        elif kind in "UX":
            self.name_change(event[1], None)

    def rename_in_folder(self, source, target, node):
        folder = self.nodes[self.find(os.path.dirname(source))]
        old, new = os.path.basename(source), os.path.basename(target)
        folder.names.pop(old)
        folder.names[new] = node
        folder.changes.append(("move", old, new, node))

    def lost_power(self, rng, keep, cut):
        """One state a loss now can leave: {path: bytes, or None for a folder}. Each
        write into a file's bytes since its sync is kept with the chance `keep`, and
        cut at a sector with the chance `cut`; each file keeps a random number of its
        first changes of size, and each folder of its first changes of names (all of
        them when `keep` is 1, none at 0)."""

        def keep_change(change):
            kept = rng.random() < keep
            if not kept or change[0] != "W" or rng.random() >= cut:
                return kept, None
            _, offset, written, _ = change
            sectors = range(offset // SECTOR + 1, (offset + len(written) - 1) // SECTOR + 1)
            return (True, rng.choice(sectors) * SECTOR) if sectors else (True, None)

        def first_of(changes):
            """How many of the first changes are kept."""
            return len(changes) if keep == 1 else 0 if keep == 0 else rng.randint(0, len(changes))

        state = {}
        self.place(0, self.root, state, keep_change, first_of)
        return state

    def place(self, node_index, path, state, keep_change, first_of):
        node = self.nodes[node_index]
        if not node.folder:
            sized = first_of([change for change in node.changes if change[-1]])
            state[path] = bytes(kept_data(node.data, node.changes, sized, keep_change))
            return
        state[path] = None
        entries = dict(node.entries)
        for change in node.changes[: first_of(node.changes)]:
            if change[0] == "move":
                entries.pop(change[1], None)
                entries[change[2]] = change[3]
            elif change[2] is None:
                entries.pop(change[1], None)
            else:
                entries[change[1]] = change[2]
        for name, child in sorted(entries.items()):
            if child not in self.placing:
                self.placing.add(child)
                self.place(child, os.path.join(path, name), state, keep_change, first_of)
                self.placing.discard(child)


def states(record, rng, cuts, per_cut):
    """(cut, state) for `cuts` moments of the record spread over it, `per_cut` states
    each, and more where more changes wait for a sync (up to four times as many): the
    first keeps nothing unsynced, the second all of it (as a kill would), the others a
    random part. States equal to one given before are left out."""
    count = len(record.events) + 1
    chosen = set(rng.sample(range(count), min(cuts, count))) | {count - 1}
    system = FileSystem(record)
    seen = set()
    for cut in range(count):
        if cut in chosen:
            waiting = sum(len(node.changes) for node in system.nodes)
            for variant in range(per_cut * min(1 + waiting, 4)):
                keep = [0.0, 1.0][variant] if variant < 2 else rng.random()
                state = system.lost_power(rng, keep, cut=0.0 if variant < 2 else 0.3)
                digest = state_digest(state)
                if digest not in seen:
                    seen.add(digest)
                    yield cut, state
        if cut < len(record.events):
            system.apply(record.events[cut])


def state_digest(state):
    digest = hashlib.sha256()
    for path, data in sorted(state.items()):
        digest.update(path.encode() + b"\0" + (b"/" if data is None else data) + b"\0")
    return digest.digest()


def put(root, state):
    """The state made real at its own paths, in place of what `root` holds."""
    shutil.rmtree(root, ignore_errors=True)
    for path, data in sorted(state.items()):
        if data is None:
            os.mkdir(path)
        else:
            Path(path).write_bytes(data)
