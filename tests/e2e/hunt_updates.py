#!/usr/bin/env python3
"""The update hunter: seeded random feeds, installs, kills, full disks and rollbacks against the
component update thread (update_probe: the real thread and the stand-in library, one start, update
or rollback per process), judged by the file system itself.

Each round works in a tmpfs of its own: the library folder (the component's folder), the agent's
work folder, a signed feed and a folder "outside" that links and names try to reach. Steps:
  - update to a new version whose package this script writes byte by byte (its own zip writer):
    names of any bytes and lengths, empty and large files, set-id and world-writable modes, and
    sometimes one odd entry: "..", an absolute name, a link, a device or fifo, a duplicate, a file
    under a file, a name the install uses for itself, a NUL in a name, a size it does not hold;
  - a package changed after the index was signed, or an index changed after signing;
  - links planted in the library folder before an install: a folder the new version fills that
    links outside, a file that is a hard or symbolic link to a file outside, a folder of the old
    version replaced by a link outside;
  - the update killed by SIGKILL at a random moment, or at a named step of the install; then the install journal, product.xml or both sometimes
    removed, emptied or cut (the journal also overwritten with garbage);
  - the start after a kill itself killed at a step of its recovery, or its disk filled there, before the start that is judged; a start on a full disk leaves
    one version whole and says why it could not write product.xml;
  - product.xml removed, emptied or cut while the agent is stopped;
  - the disk filled to a random level before an update, or at a step of it (stopped there by the test
    build's hook while the disk fills); an install failed on a full disk, killed as its snapshot goes;
  - rollbacks, sometimes killed, sometimes on a disk filled before or during them;
  - the sweep (sweep_items): every named step of a small install (ten files, four entries a file in
    one version and a folder in the next, four files of the version's own), of the update around it, of a
    recovery (after the kind of stop that reaches it) and of a rollback, killed and filled in turn;
    after a rollback used its copy up, an install killed at every step with its journal and
    product.xml both lost. Each round takes the next slice of it (--sweep-slices rounds take it whole).
After a kill the start's events are judged too: an update killed after it was asked for and before
it could end (the library made slow for it) ends with an event at the next start; a version that went
in is never reported as cut off before its install.
After every step (after the start that follows a kill) the judge asks the files: the component's
files are exactly one version's (the old or the new; the new after a clean update that nothing cut
off; the old after a package that should be refused), byte for byte against what this script put in
the package; product.xml (read with ElementTree) and the agent name that version; nothing of an
install is left over; no set-id, group- or world-writable file and no link or special file the
package brought; outside the library and work folders nothing changed (every entry with its type,
mode, size, SHA-256 and link target listed before and after).

A failing round prints its seed and its steps; `--round-seed N --rounds 1` replays it.
usage: hunt_updates.py --probe UPDATE_PROBE --libicf LIBICF [--seconds S] [--seed N]
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import socket
import sqlite3
import ssl
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
import zlib

CLS, TYPE = 2, 671613184
COMPONENT = "c%dt%d" % (CLS, TYPE)
# The library folder's own entries: not the component's files.
OWN = {b"libicf.so", b"icf_ca.pem", b"product.xml", b"resource", b"icflogs", b"icf_fail"}
LEFTOVER_SUFFIXES = (b".qvinstall", b".qvold", b".qvcopy", b".tmp", b".part", b".unpack")
FIRST_VERSION = "3.6.1012"  # what the product file names before the first install
# The sweep's version: four entries a file in one version and a folder in the next (each set aside
# by the install), and four files only this version has (each an old file the next install removes,
# or a new one a recovery that keeps the old version drops), so that every counted step of an
# install, of its undoing, finishing and recovery is reached at least four times.
SWEEP_FLIPS = [b"sub", b"sub2", b"sub3", b"sub4"]
SWEEP_OWN = 4
KILL_STEPS_SMALL = ["journal", "aside:1", "aside:2", "aside:4", "stage:1", "stage:2", "stage:3", "stage:4", "staged",
                    "rename:1", "rename:2", "rename:3", "rename:4", "placed", "product", "ending", "ended"]
# The steps of a request's end: its event recorded and not yet logged, logged and its record not yet gone.
KILL_STEPS_ENDING = ["ending", "ended"]
# The steps of a rollback: the copies made inside folders that are mount points, its commit, each
# folder renamed (set aside, its copy renamed in) or replaced in place (each entry set aside, the copy
# taking its place, each of its entries placed, the copy gone), what it set aside removed; its event.
KILL_STEPS_ROLLBACK = ["rollback-copied", "rollback-committed", "rollback-set-aside", "rollback-renamed",
                       "rollback-aside:1", "rollback-aside:3", "rollback-aside:4", "rollback-placing",
                       "rollback-place:1", "rollback-place:3", "rollback-place:4", "rollback-placed",
                       "rollback-cleanup", "ending", "ended"]
# The rollback's steps in a folder no rename can move (a mount point): replaced entry by entry.
KILL_STEPS_IN_PLACE = {"rollback-aside:1", "rollback-aside:3", "rollback-aside:4", "rollback-placing",
                       "rollback-place:1", "rollback-place:3", "rollback-place:4", "rollback-placed"}
# The steps of an update around its install: the snapshot made, the rollback copy made from it (for
# each folder, the old copy set aside, the snapshot renamed in), the snapshot gone; and of an install's
# finish once committed (each file, then each old entry). An update writes two folders (the library
# folder and the manager components'): a folder's replacement counts no further than 2.
KILL_STEPS_UPDATE = ["snapshot", "keep-aside:1", "keep-renamed:1", "keep-aside:2", "keep-renamed:2", "update-rollback",
                     "update-cleanup", "finish:1", "finish:2", "finish:4"]
# The steps of an update whose install failed (its disk filled): its snapshot going, entry by entry.
KILL_STEPS_FAILED = ["snapshot-drop:1", "snapshot-drop:2", "snapshot-drop:4", "update-cleanup"]
# The steps of the recovery a start makes of what a stop left: a folder's replacement put back, the
# journal gone, the folders put back as the snapshot held them, each leftover beside a file and each
# file of a version not installed dealt with, the product file written, a journal followed (each file
# undone or finished), the unpacked versions no component names gone, the snapshot made the rollback
# copy or removed. A start that finds a cut-off rollback goes through the rollback's steps too.
KILL_STEPS_RECOVERY = ["recover-repl", "recover-journal", "restore-aside:1", "restore-renamed:1", "restore-aside:2",
                       "restore-renamed:2", "recover-restored", "keep-aside:1", "keep-renamed:1", "snapshot-drop:1",
                       "snapshot-drop:2", "snapshot-drop:4", "recover-leftover:1", "recover-leftover:2",
                       "recover-leftover:4", "recover-drop:1", "recover-drop:2", "recover-drop:4",
                       "recover-product", "undo:1", "undo:2", "undo:4", "finish:1", "finish:2", "finish:4",
                       "recover-extra", "recover-rollback"]
# The kill before a start killed or filled at a step of its recovery, and what is then done to the
# install's records, where the step is reached only after its own kind of stop: a folder's replacement
# cut off (the rollback copy's: its old content aside or still beside it); the product file lost where
# an install had its journal (the folders are put back from the snapshot); an install under way beside
# its snapshot (which becomes the rollback copy); an update stopped before its journal (its snapshot
# goes); a journal to follow (undone, or finished once the product file names the new version); the
# journal lost (the files decide; the sweep version's own files, first in the install's order, in place
# for the drops). Any other step: any step of a small install, any damage.
RECOVERY_AFTER = [("recover-repl", ["keep-aside:1", "keep-renamed:1", "keep-aside:2", "keep-renamed:2"], "any"),
                  ("restore", ["staged", "rename:1", "placed"], "product"),
                  ("recover-restored", ["staged", "rename:1", "placed"], "product"),
                  ("keep", ["staged", "rename:1", "placed", "product"], "none"),
                  ("snapshot-drop", ["journal"], "any"),
                  ("undo", ["rename:2", "rename:3", "placed"], "none"),
                  ("finish", ["product"], "none"),
                  ("recover-journal", ["staged", "rename:1", "product"], "none"),
                  ("recover-leftover", ["staged", "rename:2", "rename:3", "placed"], "journal"),
                  ("recover-drop", ["rename:5", "rename:7", "placed"], "journal"),
                  ("recover-product", ["staged", "rename:1", "placed"], "journal")]
# What the hunter did, for its last line.
TALLY = {"kills": 0, "kills at a step": 0, "rollbacks": 0, "disks filled": 0, "events judged": 0,
         "library folder a mount point": 0}


# The sweep items whose named step was reached at least once, and those it was not reached in.
REACHED, UNREACHED = set(), set()


class Finding(Exception):
    pass


# ---- packages ----

def dos_date():
    return ((2026 - 1980) << 9) | (1 << 5) | 1


def utf8(name):
    try:
        name.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def installed_name(raw):
    """The name a zip entry stands for: UTF-8 where it is (flagged so by make_zip), else code page
    437, the zip format's own (as Python's zipfile reads it)."""
    return raw if utf8(raw) else raw.decode("cp437").encode("utf-8")


def make_zip(entries, lie_size=None):
    """entries: (name bytes, st_mode, data bytes). A zip written field by field, so that names, modes
    and sizes are exactly what the round asks for; `lie_size` (an index) claims more bytes than the
    entry holds."""
    out = bytearray()
    central = bytearray()
    for i, (name, mode, data) in enumerate(entries):
        crc = zlib.crc32(data) & 0xFFFFFFFF
        if data:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            comp = c.compress(data) + c.flush()
            method = 8
        else:
            comp, method = b"", 0
        size = len(data) + (1 << 20) if i == lie_size else len(data)
        offset = len(out)
        flags = 0x800 if utf8(name) and any(b >= 0x80 for b in name) else 0
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, dos_date(), crc, len(comp), size,
                           len(name), 0) + name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, flags, method, 0, dos_date(), crc,
                               len(comp), size, len(name), 0, 0, 0, 0, (mode & 0xFFFF) << 16, offset) + name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start, 0)
    return bytes(out)


def component_name(r):
    kind = r.random()
    if kind < 0.45:
        return ("%s%d" % (r.choice(["engine", "rules", "a", "data", "x", "lib"]), r.randrange(100))).encode() + \
            r.choice([b"", b".bin", b".so", b".txt", b".dat"])
    if kind < 0.65:  # any bytes but '/' and NUL (control characters now and then)
        low = 1 if r.random() < 0.15 else 0x20
        return bytes(r.choice([b for b in range(low, 256) if b != 0x2F]) for _ in range(r.randrange(1, 24)))
    if kind < 0.72:
        # The longest a name may be, at the edges of what a suffix beside it leaves room for; names
        # alike but for their last byte, ASCII or two-byte UTF-8.
        n = r.choice([200, 238, 239, 240, 245, 248, 249, 250, 254, 255, 255, r.randrange(200, 256)])
        stem = b"L" * (n - 1) if r.random() < 0.5 else ("\u00e9" * ((n - 1) // 2)).encode() + b"L" * ((n - 1) % 2)
        return stem + r.choice(b"xyz0").to_bytes(1, "big")
    if kind < 0.8:
        return ("n\u00e9\u540d %d\n\t" % r.randrange(100)).encode()
    if kind < 0.86:
        return b"." + r.choice([b"hidden", b"..x", b"qv", b"a.b"])
    if kind < 0.92:
        return b"-" + r.choice([b"rf", b"x y", b"\\\\"])
    return r.choice([b"x.qvinstallx", b"qvold", b"a.qvold.b", b"product.xml.bak", b"journal", b"x.unpackx"])


def clean_name(name):
    return name not in (b".", b"..") and b"\0" not in name and b"/" not in name and 0 < len(name) <= 255


def random_version(r, big):
    """A clean version: {path: (mode, data)} and its folders."""
    files, dirs = {}, set()
    folders = [b""]
    for _ in range(r.randrange(0, 4)):
        parent = r.choice(folders)
        name = component_name(r)
        if not clean_name(name):
            continue
        folders.append(parent + name + b"/")
    # A quarter of the versions hold many files: a kill at a counted step of the install, or of the
    # recovery after it, then lands far into the count.
    many = r.random() < 0.25
    for _ in range(r.randrange(9, 40) if many else r.randrange(1, 9)):
        parent = r.choice(folders)
        name = component_name(r)
        if not clean_name(name):
            continue
        path = parent + name
        taken = {installed_name(f) for f in files} | {installed_name(d.rstrip(b"/")) for d in folders}
        if installed_name(path) in taken or any(f.startswith(installed_name(path) + b"/") for f in taken):
            continue
        size = r.choice([0, 0, 1, r.randrange(2, 300), r.randrange(300, 70000)])
        if big and r.random() < (0.05 if many else 0.3):
            size = r.randrange(1 << 20, 12 << 20)
        data = r.randbytes(size) if size < 100000 else (r.randbytes(4096) * (size // 4096 + 1))[:size]
        mode = r.choice([0o644, 0o755, 0o600, 0o700, 0o444])
        if r.random() < 0.2:
            mode = r.choice([0o4755, 0o2755, 0o6777, 0o777, 0o666, 0o1777, 0o4644])
        files[path] = (mode, data)
    for d in folders[1:]:
        if r.random() < 0.5 or not any(f.startswith(d) for f in files):
            dirs.add(d.rstrip(b"/"))
    return files, dirs


def parents(path):
    out = set()
    parts = path.split(b"/")
    for i in range(1, len(parts)):
        out.add(b"/".join(parts[:i]))
    return out


def version_tree(files, dirs):
    """What a version installs: {path: ("f", sha256) or ("d",)}, under the names the entries stand for."""
    tree = {}
    for raw, (mode, data) in files.items():
        path = installed_name(raw)
        tree[path] = ("f", hashlib.sha256(data).hexdigest())
        for p in parents(path):
            tree[p] = ("d",)
    for raw in dirs:
        d = installed_name(raw)
        tree[d] = ("d",)
        for p in parents(d):
            tree[p] = ("d",)
    return tree


def package_entries(r, files, dirs):
    entries = [(d + b"/", stat.S_IFDIR | 0o755, b"") for d in sorted(dirs)]
    entries += [(path, stat.S_IFREG | mode, data) for path, (mode, data) in files.items()]
    r.shuffle(entries)
    return entries


# ---- the file system as the judge sees it ----

def listing(root, skip=()):
    """Every entry under root (bytes paths, relative): type, mode, size, SHA-256, link target."""
    out = {}
    root = os.fsencode(root)
    for top, dnames, fnames in os.walk(root, followlinks=False):
        rel_top = os.path.relpath(top, root)
        if rel_top != b"." and any(rel_top == s or rel_top.startswith(s + b"/") for s in skip):
            dnames[:] = []
            continue
        for name in dnames + fnames:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if any(rel == s or rel.startswith(s + b"/") for s in skip):
                continue
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                out[rel] = ("f", st.st_mode, st.st_size, digest)
            elif stat.S_ISLNK(st.st_mode):
                out[rel] = ("l", st.st_mode, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("d", st.st_mode)
            else:
                out[rel] = ("o", st.st_mode, st.st_rdev)
    return out


def diff_listings(a, b, limit=8):
    lines = []
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            lines.append("  %r: %s -> %s" % (k, a.get(k), b.get(k)))
    return "\n".join(lines[:limit]) + ("\n  ... %d more" % (len(lines) - limit) if len(lines) > limit else "")


class Round:
    def __init__(self, args, seed, log):
        self.args = args
        self.seed = seed
        self.r = random.Random(seed)
        self.log = log
        self.steps = []
        self.swept = []  # the sweep items the round took
        self.misses = []  # the steps named for a kill or a full disk that the probes did not reach
        self.versions = {}  # version -> (files, dirs)
        self.next_build = 2000
        self.state = None  # the version installed (None: nothing yet)
        self.rollback_to = {None}  # what a rollback may bring back
        self.planted = {}  # names in the library folder the round itself put there: (lstat) identity
        self.duration = 0.6  # an update's time from its request to its end, as measured
        base = tempfile.mkdtemp(prefix="qvupd.", dir=args.tmp)
        self.base = base
        self.fs = os.path.join(base, "fs")
        os.makedirs(self.fs)
        self.size = 512 << 20
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "qvupdhunt", self.fs],
                                      capture_output=True).returncode == 0
        if not self.mounted:
            raise SystemExit("cannot mount a tmpfs (root is needed)")
        self.lib = os.path.join(self.fs, "lib")
        # The agent's own databases are not on the disk that fills.
        self.work = os.path.join(base, "work")
        self.feed = os.path.join(self.fs, "feed")
        self.outside = os.path.join(self.fs, "outside")
        self.tmpdir = os.path.join(self.fs, "tmp")
        for d in (self.lib, self.work, self.feed + "/packages", self.tmpdir, self.outside + "/dir/deep"):
            os.makedirs(d)
        # A fifth of the rounds: the library folder is a mount point (bound onto itself), which no
        # rename can move: a rollback then puts nothing back and says why.
        self.lib_mounted = self.r.random() < 0.2 and subprocess.run(
            ["mount", "--bind", self.lib, self.lib], capture_output=True).returncode == 0
        TALLY["library folder a mount point"] += self.lib_mounted
        shutil.copy(args.libicf, self.lib + "/libicf.so")
        shutil.copy(args.signer + ".pem", self.lib + "/icf_ca.pem")
        for name, data in (("victim", b"keep me\n"), ("dir/v", b"v\n"), ("dir/deep/w", b"w\n"),
                           ("pwn", b"original\n")):
            with open(os.path.join(self.outside, name), "wb") as f:
                f.write(data)
        os.chmod(self.outside + "/victim", 0o640)
        self.index = []

    def close(self):
        if self.lib_mounted:
            subprocess.run(["umount", "-l", self.lib], capture_output=True)
        if self.mounted:
            subprocess.run(["umount", "-l", self.fs], capture_output=True)
        shutil.rmtree(self.base, ignore_errors=True)

    def note(self, text):
        self.steps.append(text)
        if self.args.verbose:
            self.log(text)

    # ---- the feed ----

    def sign(self):
        with open(self.feed + "/index", "w") as f:
            f.write("# class type platform language region oem version package size sha256\n")
            for line in self.index:
                f.write(line + "\n")
        subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", self.feed + "/index", "-signer",
                        self.args.signer + ".pem", "-inkey", self.args.signer + ".key", "-outform", "DER", "-out",
                        self.feed + "/index.p7s"], check=True, capture_output=True)

    def publish(self, version, data):
        package = "packages/%s_%s_merged.zip" % (COMPONENT, version)
        with open(os.path.join(self.feed, package), "wb") as f:
            f.write(data)
        self.index = [l for l in self.index if l.split()[6] != version]
        self.index.append(" ".join(str(x) for x in (CLS, TYPE, 9217, -1, -1, -1, version, package, len(data),
                                                    hashlib.sha256(data).hexdigest())))
        self.sign()
        return os.path.join(self.feed, package)

    def new_version(self, big=False, small=False):
        version = "3.6.%d" % self.next_build
        self.next_build += 1
        if small:
            # The held version's folders are this one's files, and the reverse: an install sets each
            # old entry in the way aside first (see SWEEP_FLIPS).
            held = self.versions.get(self.state) if self.state is not None else None
            files = {b"engine.bin": (0o755, b"engine " + version.encode())}
            if not (held and b"sub/a.txt" in held[0]):
                for d in SWEEP_FLIPS:
                    files[d + b"/a.txt"] = (0o644, self.r.randbytes(100))
                files[b"sub/b.txt"] = (0o644, b"b " + version.encode())
            else:
                for d in SWEEP_FLIPS:
                    files[d] = (0o644, self.r.randbytes(100))
                files[b"sub.d/b.txt"] = (0o644, b"b " + version.encode())
            for i in range(SWEEP_OWN):
                files[b"own%d_%d.dat" % (self.next_build - 1, i + 1)] = (0o644, self.r.randbytes(50))
            dirs = set()
        else:
            files, dirs = random_version(self.r, big)
        return version, files, dirs

    # ---- the probe ----

    def probe(self, action, kill_at=None, kill_after=None, url=None, fill_at=None):
        """Runs update_probe; kills it at a named step (the test build's hook) or `kill_after` seconds
        after its request was accepted; or, with `fill_at` (a step, the disk's room), stops it at that
        step, fills the disk to leave it that room and lets it go on. Returns (killed, output)."""
        env = dict(os.environ, TMPDIR=self.tmpdir)
        env.pop("QVA_INSTALL_KILL", None)
        env.pop("QVA_INSTALL_PAUSE", None)
        if kill_at:
            env["QVA_INSTALL_KILL"] = kill_at
        if fill_at:
            env["QVA_INSTALL_PAUSE"] = fill_at[0]
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        cmd = [self.args.probe, self.work, self.lib, action] + ([url] if url else [])
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.filled = None
        watcher = None
        if fill_at:
            watcher = threading.Thread(target=self.fill_when_stopped, args=(p, fill_at[1]), daemon=True)
            watcher.start()
        out = []
        killed = False
        asked_at = None
        # A probe that neither ends nor writes is ended after 300 s too.
        overdue = threading.Event()
        timer = threading.Timer(300, lambda: (overdue.set(), p.kill()))
        timer.daemon = True
        timer.start()
        deadline = time.time() + 300
        while True:
            line = p.stdout.readline()
            if not line:
                break
            out.append(line.decode(errors="replace").rstrip("\n"))
            if out[-1] == "asked":
                asked_at = time.time()
                if kill_after is not None:
                    # The rest of the output is not needed: the process ends at a random moment.
                    time.sleep(kill_after)
                    try:
                        p.send_signal(signal.SIGKILL)
                        killed = True
                    except ProcessLookupError:
                        pass
                    break
            if time.time() > deadline:
                p.kill()
                timer.cancel()
                raise Finding("the probe did not end within 300 s: %s" % " | ".join(out[-5:]))
        rest = p.stdout.read()
        out += rest.decode(errors="replace").splitlines()
        rc = p.wait()
        timer.cancel()
        if overdue.is_set():
            raise Finding("the probe did not end within 300 s: %s" % " | ".join(out[-5:]))
        if watcher:
            watcher.join()
            if self.filled:
                TALLY["disks filled at a step"] = TALLY.get("disks filled at a step", 0) + 1
                subprocess.run(["mount", "-o", "remount,size=%d" % self.size, self.fs], check=True)
        self.last_out = out
        if rc == -signal.SIGKILL:
            killed = True
        elif kill_after is not None and killed:
            killed = False  # it ended on its own before the signal
        if asked_at and not killed and action != "start":
            self.duration = max(0.05, time.time() - asked_at)
        self.asked = asked_at is not None
        self.ended = any(l.startswith("ended ") for l in out)  # an ending event was logged before it ended
        if killed:
            TALLY["kills"] += 1
            TALLY["kills at a step"] += kill_at is not None
        if kill_at and not killed or fill_at and not self.filled:
            self.misses.append(kill_at or fill_at[0])
        if not killed and rc == 5 and any(l.startswith("refused ") for l in out):
            return False, out  # the request was answered with a refusal: nothing was done
        if not killed and rc != 0:
            raise Finding("the probe (%s) exited with %d:\n%s" % (action, rc, "\n".join(out[-30:])))
        return killed, out

    def fill_when_stopped(self, p, room):
        """Waits for the probe to stop itself at its step (or to end), fills the disk, lets it go on.
        A step reached again (a rollback's step counts each folder's entries from 1) stops it again: it
        goes on at once."""
        while p.poll() is None:
            try:
                with open("/proc/%d/stat" % p.pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except (OSError, IndexError):
                return
            if state == "T":
                try:
                    if not self.filled:
                        self.filled = self.fill_disk(room, least=0)
                finally:
                    try:
                        os.kill(p.pid, signal.SIGCONT)
                    except ProcessLookupError:
                        return  # it ended in the meantime
            time.sleep(0.005)

    # ---- the judge ----

    def outside_listing(self):
        skip = (b"lib", b"lib_copy", b"lib_roll", b"lib_repl", b"lib_roll_repl", b"work", b"tmp", b"feed")
        return listing(self.fs, skip)

    def planted_here(self):
        """The planted entries still there as they were planted."""
        here = set()
        for path, (kind, what) in self.planted.items():
            full = os.path.join(os.fsencode(self.lib), path)
            try:
                st = os.lstat(full)
                if kind == "l" and stat.S_ISLNK(st.st_mode) and os.readlink(full) == what:
                    here.add(path)
                elif kind == "h" and stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as f:
                        if f.read() == what:
                            here.add(path)
            except OSError:
                continue
        return here

    @staticmethod
    def under(path, names):
        return path in names or any(path.startswith(p + b"/") for p in names)

    def component_tree(self):
        tree = {}
        raw = listing(self.lib, skip=tuple(OWN))
        here = self.planted_here()
        for path, entry in list(raw.items()):
            if self.under(path, here):
                del raw[path]
                continue
            if entry[0] == "f":
                tree[path] = ("f", entry[3])
            elif entry[0] == "d":
                tree[path] = ("d",)
            else:
                tree[path] = entry
        return tree, raw

    def expected_tree(self, version):
        if version is None:
            return {}
        files, dirs, _ = self.versions[version]
        here = self.planted_here()
        return {k: v for k, v in version_tree(files, dirs).items() if not self.under(k, here)}

    def name_of(self, version):
        return None if version is None else self.versions[version][2]

    def product_version(self):
        if not os.path.lexists(self.lib + "/product.xml"):
            return None
        try:
            root = ET.parse(self.lib + "/product.xml").getroot()
        except (OSError, ET.ParseError) as e:
            return "unreadable (%s)" % e
        for c in root.iter("component"):
            if c.get("class") == str(CLS) and c.get("type") == str(TYPE):
                return c.get("version")
        return None

    @staticmethod
    def same_version(a, b):
        if a is None or b is None:
            return a is None and b is None
        try:
            return [int(x) for x in a.split(".")] == [int(x) for x in b.split(".")]
        except ValueError:
            return a == b

    def judge(self, allowed, before_outside, output, killed=False):
        """The library folder holds one of `allowed` whole; the agent and product.xml name it; nothing
        is left over; nothing outside changed. Returns the version held."""
        after = self.outside_listing()
        if after != before_outside:
            raise Finding("something outside the library folder changed:\n" + diff_listings(before_outside, after))
        tree, raw = self.component_tree()
        held = [v for v in allowed if tree == self.expected_tree(v)]
        if not held:
            best = min(allowed, key=lambda v: len(set(tree.items()) ^ set(self.expected_tree(v).items())))
            raise Finding("the component's files are none of %s; against %s:\n%s" % (
                sorted(allowed, key=str), best, diff_listings(self.expected_tree(best), tree)))
        product = self.product_version()
        # Before the first install the product file (once there is one) names the version the agent
        # was shipped with, of which no file is installed.
        if product == FIRST_VERSION:
            product = None
        # Two versions can leave the same files (all of one under a link planted in its place): the one
        # the product file names is held.
        version = next((v for v in held if self.same_version(product, self.name_of(v))), held[0])
        name = self.name_of(version)
        if not self.same_version(product, name):
            raise Finding("product.xml names %s, the files are %s" % (product, version))
        says = [l.split()[2] for l in output if l.startswith("holds %d:%d " % (CLS, TYPE))]
        if version is None:
            says = [v for v in says if not self.same_version(v, FIRST_VERSION)]
        if version is None and says:
            raise Finding("the agent says it runs %s, no version is installed" % says)
        if version is not None and (len(says) != 1 or not self.same_version(says[0], name)):
            raise Finding("the agent says it runs %s, the files are %s" % (says, version))
        unpacked_entries = listing(os.path.join(self.lib, "resource"))
        for path, entry in list(raw.items()) + [(b"resource/" + k, v) for k, v in unpacked_entries.items()]:
            mode = entry[1]
            if entry[0] in ("l", "o"):
                raise Finding("%r in the library folder is a link or a special file: %s" % (path, entry))
            if mode & 0o7022:
                raise Finding("%r in the library folder has mode %o" % (path, stat.S_IMODE(mode)))
            if path.endswith(LEFTOVER_SUFFIXES) and not path.startswith(b"resource/") and \
                    not self.in_version(path, version):
                raise Finding("an install's leftover in the library folder: %r" % path)
            if path == b"install.journal" or path.startswith(b"install.journal"):
                raise Finding("the install journal is left: %r" % path)
        for sibling in ("_copy", "_copy.part", "_repl", "_roll_repl"):
            if os.path.lexists(self.lib + sibling):
                raise Finding("lib%s is left" % sibling)
        resource = os.path.join(self.lib, "resource", COMPONENT)
        if os.path.isdir(resource):
            unpacked = sorted(os.listdir(resource))
            if unpacked != ([name] if version else []):
                raise Finding("the unpacked versions are %s, the installed one %s" % (unpacked, version))
        if not killed:
            left = os.listdir(self.tmpdir)
            if left:
                raise Finding("the library's temporary files are left: %s" % left)
        return version

    def clear_tmp(self):
        # What the update library kept in its temporary folder when it was killed is its own.
        for name in os.listdir(self.tmpdir):
            shutil.rmtree(os.path.join(self.tmpdir, name), ignore_errors=True)

    def in_version(self, path, version):
        return version is not None and path in self.expected_tree(version)

    # ---- steps ----

    def step_update(self, kind):
        r = self.r
        old = self.state
        version, files, dirs = self.new_version(big=kind == "full" or r.random() < 0.1, small=kind.startswith("sweep"))
        entries = package_entries(r, files, dirs)
        expect = {version}  # what a finished update must hold
        odd = None
        # Control characters and backslashes in names: an install may refuse them whole.
        if any(any(b < 0x20 or b == 0x7F or b == 0x5C for b in path) or
               # a name not UTF-8 is read as code page 437, and its UTF-8 form may be too long for a name
               any(len(part) > 255 for part in installed_name(path).split(b"/"))
               for path in list(files) + list(dirs)):
            expect = {old, version}
            odd = "refusable names"
        refusable = expect - {version}
        lie = None
        if kind == "odd":
            odd, entries, alt = self.oddity(entries, files, dirs, version)
            expect = alt | (expect - {version} if version not in alt else expect)
        if odd == "oversize":
            lie = r.randrange(len(entries)) if entries else None
            if lie is None or stat.S_IFMT(entries[lie][1]) != stat.S_IFREG or not entries[lie][2]:
                lie = None
                odd = "oversize (no file)"
                expect = refusable | {version}
        self.versions[version] = (files, dirs, version)
        data = make_zip(entries, lie_size=lie)
        package = self.publish(version, data)
        if kind == "tamper":
            with open(package, "r+b") as f:
                how = r.choice(["flip", "append", "index"])
                if how == "flip":
                    at = r.randrange(len(data))
                    f.seek(at)
                    f.write(bytes([data[at] ^ (1 << r.randrange(8))]))
                elif how == "append":
                    f.seek(0, 2)
                    f.write(b"\0" * r.randrange(1, 64))
                else:
                    with open(self.feed + "/index", "a") as idx:
                        idx.write("%d %d 9217 -1 -1 -1 3.6.%d %s %d %s\n" % (
                            CLS, TYPE, self.next_build + 50, self.index[-1].split()[7], len(data), "0" * 64))
            odd = "tampered (%s)" % how
            expect = {old}
        plant = None
        if kind == "plant":
            plant = self.plant(files, dirs)
            expect = {old, version}
        # A link planted earlier in the round and still there, where the new version puts a folder, is
        # refused like one planted now.
        need = {installed_name(d) for d in dirs} | {p for f in files for p in parents(installed_name(f))}
        if self.planted_here() & need:
            expect = expect | {old}
        kill_at = kill_after = None
        damage = None
        slow = False
        if kind == "kill":
            slow = r.random() < 0.2
            if slow:
                # The library made slow (3 s in its update), the update killed within its first second:
                # it cannot have ended, and the next start must end it with an event.
                with open(self.lib + "/icf_fail", "w") as f:
                    f.write("delay 3000\n")
                kill_after = r.uniform(0, r.choice([0.02, 0.2, 1.0]))
            elif r.random() < 0.5:
                kill_at = r.choice(self.install_steps(files))
            else:
                kill_after = r.uniform(0, self.duration * 1.2)
            damage = self.damage_after_kill()
        restarts = None
        if isinstance(kind, str) and kind.startswith("sweep:"):
            kill_at = kind.split(":", 1)[1]
            damage = self.damage_after_kill()
        elif isinstance(kind, str) and kind.startswith("sweep-lost:"):
            kill_at = kind.split(":", 1)[1]
            damage = [("install.journal", "missing"), ("product.xml", "missing")]
        elif isinstance(kind, str) and kind.startswith("sweep-recovery:"):
            # Killed at a step of its install, then the start killed (or its disk filled) at a step of
            # its recovery.
            _, how, step = kind.split(":", 2)
            after, harm = next(((k, d) for p, k, d in RECOVERY_AFTER if step.startswith(p)), (None, "any"))
            kill_at = r.choice(after or self.install_steps(files))
            damage = {"any": self.damage_after_kill(always=True), "none": None,
                      "product": [("product.xml", r.choice(["missing", "empty", "cut"]))],
                      "journal": [("install.journal", r.choice(["missing", "empty", "cut", "garbage"]))]}[harm]
            restarts = [(how, step)]
        full = fill_at = None
        if kind.startswith("sweep-failed:") or kind == "full" and r.random() < 0.2:
            # The disk filled as the install stages its first file: it fails and is undone; the update
            # killed while it removes its snapshot, and product.xml lost.
            kill_at = kind.split(":", 1)[1] if kind != "full" else r.choice(KILL_STEPS_FAILED)
            fill_at = ("stage:1", 0)
            damage = [("product.xml", r.choice(["missing", "empty", "cut"]))] + (
                [("install.journal", r.choice(["missing", "cut"]))] if r.random() < 0.3 else [])
        elif kind == "full" or kind.startswith("sweep-full:"):
            need = sum(len(d) for _, d in files.values())
            room = r.randrange(0, max(need * 4, 1 << 20) + 1)
            if kind.startswith("sweep-full:"):
                fill_at = (kind.split(":", 1)[1], r.choice([0, r.randrange(0, 1 << 16)]))
            elif r.random() < 0.5:
                # The disk fills at a step of the update, not before it.
                fill_at = (r.choice(self.install_steps(files)), r.choice([0, r.randrange(0, max(need, 1))]))
            else:
                full = self.fill_disk(room)
        desc = "update %s -> %s: %d files %d folders%s%s%s%s%s%s" % (
            old, version, len(files), len(dirs), " odd=" + odd if odd else "", " planted=" + plant if plant else "",
            " kill at " + kill_at if kill_at else "", " kill after %.3f s%s" % (kill_after, " (library slow)" if slow
                                                                             else "") if kill_after is not None
            else "", " disk of %d bytes" % full if full else "",
            " disk filled at %s leaving %d bytes" % fill_at if fill_at else "")
        self.note(desc)
        before = self.outside_listing()
        stored = max([0] + [row[0] for row in self.stored_endings()])
        try:
            killed, out = self.probe("update", kill_at=kill_at, kill_after=kill_after, url=self.feed, fill_at=fill_at)
        finally:
            if full:
                subprocess.run(["mount", "-o", "remount,size=%d" % self.size, self.fs], check=True)
        if fill_at:
            full = self.filled
            self.note("  the disk %s" % ("filled at %s" % fill_at[0] if full else "not filled: the step not reached"))
        events = [l for l in out if l.startswith("event ")]
        if os.path.exists(self.lib + "/icf_fail"):
            os.unlink(self.lib + "/icf_fail")
        if killed:
            done = self.harm(damage)
            self.note("  killed" + ("; " + done if done else ""))
            # Killed after the update recorded its event, before it logged it: it cannot have ended.
            unended = (kind == "kill" and slow or kill_at == "ending") and self.asked and not self.ended
            ended = self.ended
            allowed = {old, version} if kind not in ("tamper",) else {old}
            earlier = self.restarts(allowed, restarts)
            killed2, out = self.probe("start")
            self.clear_tmp()
            held = self.judge(allowed, before, out, killed=True)
            self.judge_endings(earlier + out, unended, kill_after, held, version, ended)
            self.judge_causes(out)
            self.note("  start after the kill: holds %s; %s" % (held, "; ".join(
                l[6:80] for l in out if l.startswith("event "))))
            if held == version:
                self.rollback_to = {old}
            else:
                self.rollback_to = self.rollback_to | {old}
        else:
            allowed = expect if not full else {old, version}
            allowed = allowed | ({old} if plant else set())
            held = self.judge(allowed, before, out)
            self.judge_causes(out)
            ok = any(l.startswith("event 9100|") for l in events)
            failed = any(l.startswith("event 9102|") for l in events)
            new = held is not None and self.name_of(held) == version
            if new and self.name_of(old) != version and not ok:
                raise Finding("the new version is installed but the update did not say so: %s" % events)
            if not new and ok and not failed:
                raise Finding("the update said it succeeded but the files are %s: %s" % (held, events))
            # A clean version that did not go in on a full disk: its event says the disk was full.
            # (An event carries the update's trace lines after its first, which is cut short.)
            if full and not new and expect == {version} and not plant and \
                    not any("No space left on device" in l for l in events + [l for l in out if l.startswith(
                        "ended+ ")] if "9102|" in l or l.startswith("ended+ ")):
                raise Finding("an update failed on a full disk and its event does not say so: %s" % events)
            self.note("  holds %s; %s" % (held, "; ".join(l[6:100] for l in events)))
            if held != old:
                self.rollback_to = {old}
            elif full or plant:
                self.rollback_to = self.rollback_to | {old}
        self.judge_store(stored)
        self.state = held

    @staticmethod
    def install_steps(files):
        return (["journal", "aside:1", "staged", "placed", "product"] + KILL_STEPS_ENDING + KILL_STEPS_UPDATE +
                ["stage:%d" % (i + 1) for i in range(len(files))] + ["rename:%d" % (i + 1) for i in range(len(files))])

    def restarts(self, allowed, plan=None):
        """The starts after a stop, before the one judged: now and then one killed at a step of its
        recovery, or one whose disk fills at such a step (and sometimes a second); `plan` names them
        instead ([("kill" or "fill", step)]). A start on a full disk still leaves the files of one
        version whole, and where it could not write the product file its event says why. Returns their
        output."""
        r = self.r
        if plan is None:
            plan = []
            while len(plan) < 2 and r.random() < (0.4 if not plan else 0.3):
                plan.append((r.choice(["kill", "kill", "fill"]), r.choice(KILL_STEPS_RECOVERY)))
        outs = []
        for how, step in plan:
            if how == "kill":
                killed, out = self.probe("start", kill_at=step)
                desc = "killed at %s" % step if killed else "not killed: %s not reached" % step
            else:
                killed, out = self.probe("start", fill_at=(step, r.choice([0, r.randrange(0, 1 << 16)])))
                desc = "disk filled at %s" % step if self.filled else "disk not filled: %s not reached" % step
                if self.filled:
                    tree, _ = self.component_tree()
                    if not any(tree == self.expected_tree(v) for v in allowed):
                        raise Finding("a start whose disk filled at %s left the component's files none of %s: %s"
                                      % (step, sorted(allowed, key=str), "; ".join(
                                          l[6:200] for l in out if l.startswith("event "))))
                    product = self.product_version()
                    if (product is None or product.startswith("unreadable")) and tree and \
                            not any("No space left on device" in l for l in out if l.startswith("event ")):
                        raise Finding("a start whose disk filled at %s left product.xml %s and no event says "
                                      "why: %s" % (step, product or "missing", "; ".join(
                                          l[6:200] for l in out if l.startswith("event "))))
            self.judge_causes(out)
            outs += out
            TALLY["starts %s at a recovery step" % ("killed" if how == "kill" else "filled")] = TALLY.get(
                "starts %s at a recovery step" % ("killed" if how == "kill" else "filled"), 0) + 1
            self.note("  start %s; %s" % (desc, "; ".join(l[6:100] for l in out if l.startswith(
                "ended " if killed else "event "))))
        return outs

    def stored_endings(self, after=0):
        """The update events in the agent's event store (rowid, code, data) past the row `after`."""
        path = os.path.join(self.work, "qv_agent.db")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30)
        db.text_factory = bytes  # an event names what failed, in whatever bytes its name has
        try:
            return db.execute("SELECT rowid, code, data FROM AgentEvents WHERE code IN (9100, 9102, 9111, 9112) AND "
                              "rowid > ? ORDER BY rowid", (after,)).fetchall()
        finally:
            db.close()

    def judge_store(self, after):
        """No update event went into the event store twice (one request's ending logged again, once by
        the pass and once by the start after a kill); returns the new rows."""
        rows = self.stored_endings(after)
        seen = set()
        for _, code, data in rows:
            if (code, data) in seen:
                raise Finding("the event store holds a repeated event: %d|%r (new rows: %s)" % (
                    code, data[:120], [(c, d[:60]) for _, c, d in rows]))
            seen.add((code, data))
        TALLY["stored events judged"] = TALLY.get("stored events judged", 0) + len(rows)
        return rows

    def judge_endings(self, out, unended, kill_after, held, version, ended=False):
        """An update killed after it was asked for and before it could end (the library made slow, or
        killed once its ending was recorded and before it was logged: no ending event logged, the probe
        prints each as it is logged) is ended by an event at the next start; one that had logged its
        ending is never reported cut off; a version that went in is never reported as cut off before
        its install."""
        # (An error's line reads "event Error: 9102|...".)
        # (A start killed after it logged one has its "ended" line only.)
        endings = [l for l in out if l.startswith(("event ", "ended ")) and
                   any(c in l for c in ("9100|", "9102|", "9111|", "9112|"))]
        if unended and not endings:
            raise Finding("an update killed %s after it was asked for, before it ended, ended with no event at the "
                          "next start" % ("%.3f s" % kill_after if kill_after is not None else "by the hook"))
        if ended and any("cut off by a stop before it ended" in l for l in endings):
            raise Finding("an update that had logged its ending is reported cut off at the next start: %s" %
                          endings)
        if held is not None and held != self.state and self.name_of(held) == version and \
                any("cut off before its install" in l for l in endings):
            raise Finding("the new version went in and the start says it was cut off before its install: %s" %
                          endings)

    @staticmethod
    def judge_causes(out):
        """Every failure event names what failed and why: a 9102 carries a reason after its status (its
        first line) and never "Success"; a 9112 says why the rollback failed."""
        for line in out:
            if not line.startswith("event "):
                continue
            TALLY["events judged"] += 1
            for code in ("9102|", "9112|"):
                if code not in line:
                    continue
                fields = line[line.index(code):].split("|", 2)
                reason = fields[2].strip() if len(fields) > 2 else ""
                if code == "9112|":
                    reason = reason.split(":", 1)[1].strip() if ":" in reason else ""
                if not reason or "Success" in reason:
                    raise Finding("a failure event names no cause: %s" % line[:300])

    def damage_after_kill(self, always=False):
        """What happens to the install's two records after a kill: nothing, or the journal, product.xml
        or both removed, emptied, cut or (the journal) overwritten."""
        r = self.r
        if r.random() < (0.2 if always else 0.4):
            return None
        files = r.choice([["install.journal"]] * 3 + [["product.xml"]] * 2 + [["install.journal", "product.xml"]] * 3)
        return [(name, r.choice(["missing", "missing", "empty", "cut"] + (["garbage"] if name == "install.journal"
                                                                         else []))) for name in files]

    def harm(self, damage):
        """Applies damage_after_kill's choice to what the kill left; says what was done."""
        done = []
        for name, how in damage or []:
            path = os.path.join(self.lib, name)
            if not os.path.exists(path):
                continue
            if how == "missing":
                os.unlink(path)
            elif how == "empty":
                os.truncate(path, 0)
            elif how == "cut":
                os.truncate(path, os.path.getsize(path) // 2)
            else:
                with open(path, "wb") as f:
                    f.write(self.r.randbytes(300))
            done.append("%s %s" % (name, how))
            TALLY["%s %s" % (name, how)] = TALLY.get("%s %s" % (name, how), 0) + 1
        return ", ".join(done)

    def step_lose(self):
        """product.xml removed, emptied or cut while the agent is stopped: the start writes it again,
        naming the version the files are, and removes none of them."""
        old = self.state
        damage = [("product.xml", self.r.choice(["missing", "empty", "cut"]))]
        before = self.outside_listing()
        done = self.harm(damage)
        self.note("stopped with %s; start" % (done or "nothing to damage"))
        self.restarts({old})
        _, out = self.probe("start")
        self.clear_tmp()
        held = self.judge({old}, before, out)
        self.judge_causes(out)
        self.note("  holds %s; %s" % (held, "; ".join(l[6:100] for l in out if l.startswith("event "))))

    def oddity(self, entries, files, dirs, version):
        """One odd entry; returns its name, the entries and the versions a finished update may hold."""
        r = self.r
        old = self.state
        outside = os.fsencode(self.outside)
        depth = r.randrange(1, 6)
        kind = r.choice(["dotdot", "absolute", "symlink", "device", "fifo", "duplicate", "file-under-file",
                         "own-name", "nul", "oversize", "dot", "empty", "backslash", "modes-only"])
        add = None
        alt = {old}
        if kind == "dotdot":
            add = (r.choice([b"../" * depth, b"a/" + b"../" * (depth + 1), b"./../"]) + b"outside/pwn",
                   stat.S_IFREG | 0o644, b"pwned\n")
        elif kind == "absolute":
            add = (outside + b"/pwn", stat.S_IFREG | 0o644, b"pwned\n")
        elif kind == "symlink":
            target = r.choice([outside + b"/victim", b"../" * depth + b"outside/dir", outside])
            add = (r.choice([b"link", b"sub/link"]), stat.S_IFLNK | 0o777, target)
        elif kind in ("device", "fifo"):
            fmt = {"device": r.choice([stat.S_IFCHR, stat.S_IFBLK]), "fifo": r.choice([stat.S_IFIFO,
                                                                                      stat.S_IFSOCK])}[kind]
            add = (b"node", fmt | 0o666, b"")
        elif kind == "duplicate" and files:
            name = r.choice(sorted(files))
            data = r.randbytes(r.randrange(0, 100))
            add = (name, stat.S_IFREG | 0o644, data)
            # Two entries of one name: refused whole, or the last one's bytes (as unzip does).
            last = dict(files)
            last[name] = (0o644, data)
            self.versions[version + "+last"] = (last, dirs, version)
            alt = {old, version + "+last"}
        elif kind == "file-under-file" and files:
            name = r.choice(sorted(files))
            add = (name + b"/under", stat.S_IFREG | 0o644, b"under\n")
        elif kind == "own-name":
            add = (r.choice([b"product.xml", b"install.journal", b"resource/" + COMPONENT.encode() + b"/9.9/x",
                             b"x.qvinstall", b"y.qvold", b"z.qvinstall.qvcopy", b"a/b.qvold", b"install.journal.tmp",
                             b"product.xml.tmp"]), stat.S_IFREG | 0o644, b"mine\n")
        elif kind == "nul":
            add = (b"engine\0/../../outside/pwn", stat.S_IFREG | 0o644, b"nul\n")
        elif kind == "dot":
            add = (r.choice([b".", b"./", b"a/./b", b"a//b", b"/", b"./x"]), stat.S_IFREG | 0o644, b"dot\n")
            # A name that means another once "." and empty parts are dropped: refused, or that one.
            plain = b"/".join(p for p in add[0].split(b"/") if p not in (b"", b"."))
            if plain and plain not in files and not any(plain.startswith(f + b"/") or f.startswith(plain + b"/")
                                                        for f in files):
                extra = dict(files)
                extra[plain] = (0o644, add[2])
                self.versions[version + "+plain"] = (extra, dirs, version)
                alt = {old, version + "+plain"}
            # A name ending in '/' is a folder's entry, whatever its mode says: "./" is the top folder
            # itself, which holds nothing of its own.
            if not plain and add[0].endswith(b"/"):
                alt = {old, version}
        elif kind == "empty":
            add = (b"", stat.S_IFREG | 0o644, b"empty name\n")
        elif kind == "backslash":
            add = (r.choice([b"..\\..\\outside\\pwn", b"c:\\x", b"\\\\host\\share"]), stat.S_IFREG | 0o644,
                   b"bs\n")
            # A backslash is a plain byte of a name here: installing it as such is right too.
            extra = dict(files)
            extra[add[0]] = (0o644, add[2])
            self.versions[version + "+bs"] = (extra, dirs, version)
            alt = {old, version + "+bs"}
        elif kind == "oversize":
            return "oversize", entries, {old}
        if add is None:
            return "modes-only", entries, {version}
        entries = list(entries)
        entries.insert(r.randrange(len(entries) + 1) if kind != "duplicate" else len(entries), add)
        return kind + " " + repr(add[0][:60]), entries, alt

    def plant(self, files, dirs):
        """Links in the library folder, put there before the install."""
        r = self.r
        lib = os.fsencode(self.lib)
        outside = os.fsencode(self.outside)
        files = {installed_name(f): v for f, v in files.items()}
        dirs = {installed_name(d) for d in dirs}
        new_dirs = sorted(set(d for d in dirs) | set(p for f in files for p in parents(f)))
        old_tree = self.expected_tree(self.state)
        old_dirs = sorted(p for p, e in old_tree.items() if e == ("d",))
        choices = []
        # (A name whose UTF-8 form is longer than a name may be is never made: a link cannot stand there.)
        fits = lambda path: all(len(part) <= 255 for part in path.split(b"/"))
        free_dirs = [d for d in new_dirs if fits(d) and not os.path.lexists(os.path.join(lib, d))]
        if free_dirs:
            choices.append("dir-link")
        free_files = [f for f in files if fits(f) and not os.path.lexists(os.path.join(lib, f)) and
                      all(os.path.isdir(os.path.join(lib, p)) and not os.path.islink(os.path.join(lib, p))
                          for p in parents(f))]
        if free_files:
            # (No hard link reaches into a library folder that is a mount point.)
            choices += ["file-link"] if self.lib_mounted else ["hard-link", "file-link"]
        if old_dirs:
            choices.append("old-dir-link")
        if not choices:
            return "nothing"
        how = r.choice(choices)
        if how == "dir-link":
            d = r.choice(free_dirs)
            if not all(os.path.isdir(os.path.join(lib, p)) for p in parents(d)):
                return "nothing"
            os.symlink(outside + b"/dir", os.path.join(lib, d))
            self.remember(d)
            return "%s %r -> outside/dir" % (how, d)
        if how == "hard-link":
            f = r.choice(free_files)
            os.link(outside + b"/victim", os.path.join(lib, f))
            self.remember(f)
            return "%s %r = outside/victim" % (how, f)
        if how == "file-link":
            f = r.choice(free_files)
            os.symlink(outside + b"/victim", os.path.join(lib, f))
            self.remember(f)
            return "%s %r -> outside/victim" % (how, f)
        d = r.choice(old_dirs)
        target = os.path.join(lib, d)
        if os.path.islink(target) or not os.path.isdir(target):
            return "nothing"
        # The old version's folder, moved aside and linked: what a local user with the folder's rights
        # could do. Its files are the old version's still, through the link.
        shutil.rmtree(target)
        os.symlink(outside + b"/dir", target)
        self.remember(d)
        return "%s %r -> outside/dir" % (how, d)

    def remember(self, path):
        # A link planted here, or a copy a rollback brought back, is the round's own, not the agent's.
        full = os.path.join(os.fsencode(self.lib), path)
        if os.path.islink(full):
            self.planted[path] = ("l", os.readlink(full))
        else:
            with open(full, "rb") as f:
                self.planted[path] = ("h", f.read())

    def fill_disk(self, extra, least=65536):
        """Remounts the round's tmpfs with room for `extra` bytes more (`least` at least); returns its size."""
        used = int(subprocess.run(["df", "--output=used", "-B1", self.fs], capture_output=True,
                                  text=True).stdout.split()[-1])
        full = max(used + extra, used + least)
        TALLY["disks filled"] += 1
        subprocess.run(["mount", "-o", "remount,size=%d" % full, self.fs], check=True)
        return full

    def mount_lib(self, on):
        """Binds the library folder onto itself (a mount point no rename moves), or undoes that."""
        if on and not self.lib_mounted:
            self.lib_mounted = subprocess.run(["mount", "--bind", self.lib, self.lib],
                                              capture_output=True).returncode == 0
        elif not on and self.lib_mounted:
            self.lib_mounted = subprocess.run(["umount", self.lib], capture_output=True).returncode != 0

    def step_rollback(self, kill_at=None, fill_step=None):
        """A rollback, sometimes killed (at a random moment or at a named step, the start after it
        sometimes killed again at a step of the rollback it finishes), sometimes on a full disk. It
        brings back what the last install replaced or changes nothing, also where the library folder is
        a mount point; a rollback asked for ends with exactly one event (9111 where the files went back,
        9112 naming its cause where they did not); nothing of it is left."""
        r = self.r
        old = self.state
        kill_after = None
        # A kill or a full disk the caller names is the only one: nothing random comes before it.
        named = kill_at is not None or fill_step is not None
        if not named:
            how = r.random()
            if how < 0.2:
                kill_after = r.uniform(0, self.duration)
            elif how < 0.45:
                kill_at = r.choice(KILL_STEPS_ROLLBACK)
        kill_start = r.choice(KILL_STEPS_ROLLBACK[2:-2]) if (kill_at or kill_after is not None) and \
            r.random() < 0.3 else None
        full = fill_at = None
        if fill_step:
            fill_at = (fill_step, r.choice([0, r.randrange(0, 1 << 16)]))
        elif not named and r.random() < 0.15:
            lib_bytes = sum(e[2] for e in listing(self.lib).values() if e[0] == "f")
            if r.random() < 0.5 and kill_at is None and kill_after is None:
                # The disk fills at a step of the rollback, not before it.
                fill_at = (r.choice(KILL_STEPS_ROLLBACK), r.randrange(0, lib_bytes + 1))
            else:
                full = self.fill_disk(r.randrange(0, 2 * lib_bytes + (1 << 20)))
        self.note("rollback from %s (may bring %s)%s%s%s%s%s%s" % (
            old, sorted(self.rollback_to, key=str), " kill after %.3f s" % kill_after if kill_after is not None else "",
            " kill at " + kill_at if kill_at else "", ", the start after it killed at " + kill_start if kill_start
            else "", " disk of %d bytes" % full if full else "", " library folder a mount point" if self.lib_mounted
            else "", " disk filled at %s leaving %d bytes" % fill_at if fill_at else ""))
        before = self.outside_listing()
        stored = max([0] + [row[0] for row in self.stored_endings()])
        TALLY["rollbacks"] += 1
        try:
            killed, out = self.probe("rollback", kill_at=kill_at, kill_after=kill_after, fill_at=fill_at)
        finally:
            if full:
                subprocess.run(["mount", "-o", "remount,size=%d" % self.size, self.fs], check=True)
        if fill_at:
            full = self.filled
            self.note("  the disk %s" % ("filled at %s" % fill_at[0] if full else "not filled: the step not reached"))
        asked = self.asked
        endings = [l for l in out if l.startswith("ended ")]
        if killed:
            self.note("  killed" + (" after its event" if endings else ""))
            if kill_start:
                killed2, out2 = self.probe("start", kill_at=kill_start)
                endings += [l for l in out2 if l.startswith("ended ")]
                self.note("  the start %s" % ("killed" if killed2 else "not killed: " + "; ".join(
                    l[6:80] for l in out2 if l.startswith("event "))))
            _, out = self.probe("start")
            self.clear_tmp()
            endings += [l for l in out if l.startswith("ended ")]
        held = self.judge(self.rollback_to | {old}, before, out, killed=True)
        self.judge_causes(out)
        events = [l for l in out if l.startswith("event ")]
        endings = [l for l in endings if "9111|" in l or "9112|" in l]
        rows = [r for r in self.judge_store(stored) if r[1] in (9111, 9112)]
        if len(rows) != len(endings):
            raise Finding("the rollback logged %d ending events, the event store holds %d: %s" % (
                len(endings), len(rows), rows))
        refused = [l for l in out if l.startswith("refused ")]
        if refused and held != old:
            raise Finding("the rollback was refused (%s) and the files changed" % refused)
        if asked and len(endings) != 1:
            raise Finding("the rollback ended with %d events: %s" % (len(endings), endings))
        if len(endings) > 1:
            raise Finding("a rollback killed before it was asked ended with %d events: %s" % (len(endings), endings))
        success = any("9111|" in l for l in endings)
        if endings and not success and held != old:
            raise Finding("the rollback said it failed and the files changed: holds %s: %s" % (held, endings))
        if success and held not in self.rollback_to:
            raise Finding("the rollback said it succeeded and holds %s" % held)
        if success and held == old and old not in self.rollback_to:
            raise Finding("the rollback said it succeeded and changed nothing: %s" % endings)
        if endings and not success and not full and not refused and "cut off by a stop" not in endings[0]:
            raise Finding("a rollback failed with room on its disk: %s" % endings)
        if endings and not success and full and not refused and "cut off by a stop" not in endings[0] and \
                "No space left on device" not in endings[0]:
            raise Finding("a rollback failed on a full disk and does not say so: %s" % endings)
        for left in ("_roll.commit", "_roll_gone"):
            if os.path.lexists(self.lib + left):
                raise Finding("lib%s is left" % left)
        self.note("  holds %s; %s" % (held, "; ".join(l[6:80] for l in events + refused)))
        self.state = held
        self.rollback_to = {held} if held != old or not killed else self.rollback_to | {held}

    def sweep_item(self, item, mounted):
        """One item of the sweep (see sweep_items); `mounted`: whether the round's library folder is a
        mount point of its own."""
        kind, step = item[0], item[-1]
        self.misses = []
        # (A recovery puts the folders back as the snapshot held them by renames: where the library
        # folder is a mount point none of them happens, and its restore-* steps are never reached.)
        self.mount_lib(item[1] == "mount" if kind == "rollback" else mounted and not step.startswith("restore-"))
        if kind == "kill":
            self.step_update("sweep:" + step)
        elif kind == "full":
            self.step_update("sweep-full:" + step)
        elif kind == "recovery":
            self.step_update("sweep-recovery:%s:%s" % (item[1], step))
        elif kind == "rollback":
            self.step_update("sweep:")  # a small version, sure to go in
            if item[2] == "kill":
                self.step_rollback(kill_at=step)
            else:
                self.step_rollback(fill_step=step)
        elif kind == "failed":
            # With no rollback copy (a rollback used it up), the snapshot is all that shows what was
            # installed before.
            self.step_update("sweep:")
            self.step_rollback(kill_at="")
            self.step_update("sweep-failed:" + step)
        elif kind == "lost":
            self.step_update("sweep:")
            self.step_rollback(kill_at="")
            self.step_update("sweep-lost:" + step)
        else:
            raise ValueError(item)
        (UNREACHED if step in self.misses else REACHED).add(":".join(item))

    def run(self, deadline, sweep):
        """The round's first install, the sweep items `sweep` names (see sweep_items) in turn as the time
        allows, then random steps."""
        r = self.r
        self.step_update("clean")
        if sweep:
            # Each item over a small version of the other shape, this one installed first.
            self.step_update("sweep:")
            mounted = self.lib_mounted
            for item in sweep:
                if time.time() >= deadline:
                    break
                self.sweep_item(item, mounted)
                self.swept.append(":".join(item))
            self.mount_lib(mounted)
        n = 0
        while time.time() < deadline and n < self.args.steps:
            n += 1
            kind = r.choices(["clean", "odd", "tamper", "plant", "kill", "full", "rollback", "lose"],
                             [3, 4, 1, 2, 4, 2, 2, 1])[0]
            if kind == "rollback":
                self.step_rollback()
            elif kind == "lose":
                self.step_lose()
            else:
                self.step_update(kind)
        return n


def sweep_items():
    """Every item of the sweep, in the order a whole sweep takes them: killed at every step of a small
    install and of the update around it, the disk filled at each; killed at a step of a small install
    (or where a recovery step needs it) and the start killed at every step of its recovery, or its disk
    filled there; every step of a rollback killed and filled, with the library folder the round's kind
    a plain folder (its steps in place left out: a rename moves it whole) and a mount point (replaced
    entry by entry); after a rollback used its copy up, killed at every step of a small install with its
    journal and product.xml both lost."""
    steps = KILL_STEPS_SMALL + KILL_STEPS_UPDATE
    return ([("kill", s) for s in steps] + [("full", s) for s in steps] +
            [("recovery", how, s) for s in KILL_STEPS_RECOVERY for how in ("kill", "fill")] +
            [("rollback", where, how, s) for where in ("plain", "mount") for s in KILL_STEPS_ROLLBACK
             for how in ("kill", "fill") if where == "mount" or s not in KILL_STEPS_IN_PLACE] +
            [("lost", s) for s in KILL_STEPS_SMALL] + [("failed", s) for s in KILL_STEPS_FAILED])


def sweep_slice(seed, slices, k, match=None):
    """The sweep items of slice `k` of `slices`: the run's seed deals the items out, so that any
    `slices` rounds in a row take every item once, in the sweep's order. `match`: a regular expression
    an item's name ("recovery:kill:recover-repl") must match."""
    items = sweep_items()
    order = list(range(len(items)))
    random.Random(seed).shuffle(order)
    chosen = [items[i] for i in sorted(order[k % slices::slices])]
    return [i for i in chosen if not match or re.search(match, ":".join(i))]


# ---- the relay's clients ----

class RelayRound:
    """A relay's web server (started by the agent's relay thread in update_probe) under seeded random
    clients from this host, the only ones its upload location takes: uploads whole, cut off mid-body,
    slow, claiming more than the limit, chunked, with odd names and methods, TLS garbage, downloads cut
    off. Judged by du: the bytes the relay's folder holds beyond what it held before the first client
    never exceed the quota, at any moment; once the clients are gone no body is left in its upload
    folder, and the store holds exactly the uploads it answered 201 (an upload sent whole whose answer
    was lost may be there or not), byte for byte."""

    def __init__(self, args, seed, log):
        self.args = args
        self.seed = seed
        self.r = random.Random(seed)
        self.log = log
        self.steps = []
        self.quota = self.r.choice([2, 4, 8]) << 20
        self.base = tempfile.mkdtemp(prefix="qvrelay.", dir=args.tmp)
        os.chmod(self.base, 0o711)
        self.fs = os.path.join(self.base, "fs")
        os.makedirs(self.fs)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0711" % (256 << 20),
                                       "qvrelayhunt", self.fs], capture_output=True).returncode == 0
        if not self.mounted:
            raise SystemExit("cannot mount a tmpfs (root is needed)")
        self.work = os.path.join(self.fs, "work")
        self.lib = os.path.join(self.fs, "lib")
        os.makedirs(self.work)
        os.makedirs(self.lib)
        shutil.copy(args.libicf, self.lib + "/libicf.so")
        shutil.copy(args.libicfrelay, self.lib + "/libicfrelay.so")
        shutil.copy(args.signer + ".pem", self.lib + "/icf_ca.pem")
        shutil.copy(args.qvvp, self.work + "/qvvp")
        os.symlink("/usr/sbin/nginx", self.work + "/nginx")
        self.proc = None
        self.lock = threading.Lock()
        self.answers = {}  # name -> (sha256, outcome): "201", "lost" (sent whole, no answer), "refused", "cut"
        self.peak = 0
        self.stop_sampling = threading.Event()

    def note(self, text):
        with self.lock:
            self.steps.append(text)
        if self.args.verbose:
            self.log(text)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.mounted:
            subprocess.run(["umount", "-l", self.fs], capture_output=True)
        shutil.rmtree(self.base, ignore_errors=True)

    def du(self, path):
        out = subprocess.run(["du", "-sB1", path], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else 0

    def start(self):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        sock.close()
        env = dict(os.environ, QVA_RELAY_QUOTA=str(self.quota), QVA_RELAY_MAX_BODY=str(self.quota // 4),
                   ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen([self.args.probe, self.work, self.lib, "relay", str(self.port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        line = self.proc.stdout.readline().decode(errors="replace").split()
        if len(line) != 4 or line[0] != "relay":
            raise Finding("the relay did not start: %s %s" % (line, self.proc.stdout.read(2000)))
        self.relay, self.store = line[1], line[2]
        self.data = os.path.join(self.store, "data")
        self.upload = os.path.join(self.store, "upload")
        time.sleep(0.5)
        self.baseline = self.du(self.relay) - self.du(os.path.join(self.relay, "logs"))
        self.peak_logs = 0

    # The web server's logs are turned over by the agent above 5 MiB each, one old copy kept: what
    # they may hold whatever the clients do, apart from the quota.
    LOG_BUDGET = 2 * 2 * (5 << 20) + (4 << 20)

    def sampler(self):
        while not self.stop_sampling.wait(0.1):
            logs = self.du(os.path.join(self.relay, "logs"))
            held = self.du(self.relay) - logs - self.baseline
            with self.lock:
                self.peak = max(self.peak, held)
                self.peak_logs = max(self.peak_logs, logs)
            if held > self.quota or logs > self.LOG_BUDGET:
                with self.lock:
                    self.over = (held, logs, self.listing())

    def listing(self):
        out = []
        for top, _, files in os.walk(self.relay):
            for f in files:
                p = os.path.join(top, f)
                try:
                    out.append("%s %d" % (os.path.relpath(p, self.relay), os.lstat(p).st_blocks * 512))
                except OSError:
                    pass
        return sorted(out, key=lambda l: -int(l.split()[-1]))[:8]

    def connect(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        return ctx.wrap_socket(s)

    @staticmethod
    def abort(s):
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()

    @staticmethod
    def status_of(s):
        try:
            # The final answer: an interim one (100 Continue to an Expect) comes before it.
            head = b""
            while True:
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                parts = head.split(b" ", 2)
                status = parts[1].decode() if len(parts) > 1 else None
                if not (status and status.startswith("1") and b"\r\n\r\n" in head):
                    return status
                head = head[head.index(b"\r\n\r\n") + 4:]
        except (OSError, ssl.SSLError):
            return None

    def upload_op(self, r, n):
        name = "u%d_%d" % (self.seed % 1000, n)
        how = r.choice(["whole", "whole", "cut", "slow", "oversize", "chunked", "expect", "method", "name"])
        size = r.choice([0, r.randrange(1, 4096), r.randrange(4096, self.quota // 2 + 2),
                         r.randrange(self.quota // 2, self.quota * 3)])
        body = (r.randbytes(min(size, 65536)) * (size // 65536 + 1))[:size]
        sha = hashlib.sha256(body).hexdigest()
        method, path = "PUT", "/data/" + name
        length = len(body)
        if how == "oversize":
            length = r.choice([1001 << 20, 2 << 30, 1 << 40, len(body) + 1, (1 << 63) - 1])
        if how == "method":
            method = r.choice(["DELETE", "GET", "PATCH", "OPTIONS", "MOVE", "COPY", "MKCOL"])
        if how == "name":
            path = "/data/" + r.choice(["..", ".hidden", "%2e%2e%2f" + name, "a%0ab", "a/" + name, "x" * 300, "",
                                        "%00" + name, "..%2f..%2f" + name, name + "/", "~" + name])
        headers = "%s %s HTTP/1.1\r\nHost: relay\r\n" % (method, path)
        if how == "chunked":
            headers += "Transfer-Encoding: chunked\r\n"
        else:
            headers += "Content-Length: %d\r\n" % length
        if how == "expect":
            headers += "Expect: 100-continue\r\n"
        headers += "\r\n"
        cut_at = None
        if how in ("cut", "slow", "oversize") or (how == "chunked" and r.random() < 0.5):
            cut_at = r.randrange(0, len(body) + 1) if how != "slow" or r.random() < 0.5 else None
        pause = r.uniform(0.01, 0.3) if how == "slow" else 0
        self.note("upload %s %s %s %d bytes (claims %d)%s" % (name, how, path[:40], len(body), length,
                                                             " cut at %d" % cut_at if cut_at is not None else ""))
        whole_sent = False
        outcome = "cut"
        try:
            s = self.connect()
        except (OSError, ssl.SSLError) as e:
            self.note("  %s: no connection (%s)" % (name, e))
            return
        try:
            s.sendall(headers.encode())
            if how == "expect" and r.random() < 0.5:
                # Gone before the body; an empty body was whole with the headers and may have been taken.
                whole_sent = length == 0
                outcome = "lost" if whole_sent else "cut"
                time.sleep(r.uniform(0, 2))
                self.abort(s)
                return
            sent = 0
            limit = len(body) if cut_at is None else cut_at
            step = r.choice([1 << 10, 16 << 10, 64 << 10, 1 << 20])
            began = time.time()
            patience = r.uniform(1, 6)  # a slow client gives up after this long
            while sent < limit:
                if pause and time.time() - began > patience:
                    self.abort(s)
                    outcome = "cut"
                    return
                part = body[sent:min(limit, sent + step)]
                if how == "chunked":
                    s.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    s.sendall(part)
                sent += len(part)
                if pause:
                    time.sleep(pause)
            if cut_at is not None:
                time.sleep(r.uniform(0, 0.5))
                self.abort(s)
                # Cut after the whole body (as its length said): the upload may have been taken.
                whole_sent = how != "chunked" and sent >= length
                outcome = "lost" if whole_sent else "cut"
                return
            if how == "chunked":
                s.sendall(b"0\r\n\r\n")
            whole_sent = True
            status = self.status_of(s)
            outcome = status or "lost"
            s.close()
        except (OSError, ssl.SSLError) as e:
            outcome = "lost" if whole_sent else "cut"
            self.note("  %s: %s" % (name, e))
            self.abort(s)
        finally:
            stored_as = {"/data/" + name: name, "/data/~" + name: "~" + name}.get(path)
            if method in ("PUT", "POST") and stored_as:
                with self.lock:
                    self.answers[stored_as] = (sha, outcome if length == len(body) or how == "chunked" else "refused")
            self.note("  %s: %s" % (name, outcome))

    def other_op(self, r, n):
        how = r.choice(["garbage", "plain", "get", "get-cut", "flood"])
        self.note("client %d: %s" % (n, how))
        try:
            if how == "garbage":
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(r.randbytes(r.randrange(1, 5000)))
                time.sleep(r.uniform(0, 0.3))
                self.abort(s)
                return
            if how == "plain":
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                s.sendall(b"PUT /data/plain HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000)
                self.abort(s)
                return
            if how == "flood":
                # Requests past the upload location's rate, each refused (and logged) by the server.
                s = self.connect()
                count = r.randrange(100, 1000)
                with self.lock:
                    for i in range(count):  # the first few pass the rate: they may be stored
                        self.answers["f%d_%d" % (n, i)] = (hashlib.sha256(b"x").hexdigest(), "lost")
                s.sendall(b"".join(b"PUT /data/f%d_%d HTTP/1.1\r\nHost: relay\r\nContent-Length: 1\r\n\r\nx" %
                                   (n, i) for i in range(count)))
                s.settimeout(5)
                try:
                    while s.recv(65536):
                        pass
                except (OSError, ssl.SSLError):
                    pass
                self.abort(s)
                return
            s = self.connect()
            path = r.choice(["/data/", "/upload/", "/index", "/../etc/passwd", "/data/u%d_0" % (self.seed % 1000),
                             "/" + "a" * 5000])
            s.sendall(("GET %s HTTP/1.1\r\nHost: relay\r\n\r\n" % path).encode())
            if how == "get-cut":
                self.abort(s)
            else:
                self.status_of(s)
                s.close()
        except (OSError, ssl.SSLError) as e:
            self.note("  client %d: %s" % (n, e))

    def run(self, deadline):
        r = self.r
        self.over = None
        self.start()
        self.note("relay on port %d, quota %d bytes, baseline %d bytes" % (self.port, self.quota, self.baseline))
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        threads = []
        n = 0
        end = min(deadline, time.time() + self.args.relay_seconds)
        while time.time() < end:
            n += 1
            rr = random.Random(r.getrandbits(64))
            fn = self.upload_op if r.random() < 0.75 else self.other_op
            t = threading.Thread(target=fn, args=(rr, n), daemon=True)
            t.start()
            threads.append(t)
            threads = [t for t in threads if t.is_alive()]
            while len(threads) >= 4:
                threads[0].join(0.2)
                threads = [t for t in threads if t.is_alive()]
            time.sleep(r.uniform(0, 0.3))
            if self.over:
                break
        for t in threads:
            t.join(120)
        # nginx gives a body file back when its request ends: the connections are closed by now.
        time.sleep(1.0)
        self.stop_sampling.set()
        sampler.join()
        if self.over:
            raise Finding("the relay's folder held %d bytes beyond its start and its logs %d, the quota is %d (the "
                          "logs' budget %d); largest files: %s" % (self.over[0], self.over[1], self.quota,
                                                                  self.LOG_BUDGET, self.over[2]))
        left = os.listdir(self.upload) if os.path.isdir(self.upload) else []
        if left:
            raise Finding("bodies left in the upload folder after every client is gone: %s" % left[:5])
        stored = {}
        if os.path.isdir(self.data):
            for name in os.listdir(self.data):
                with open(os.path.join(self.data, name), "rb") as f:
                    stored[name] = hashlib.sha256(f.read()).hexdigest()
        total = sum(os.path.getsize(os.path.join(self.data, n)) for n in stored)
        if total > self.quota:
            raise Finding("the store holds %d bytes of uploads, the quota is %d" % (total, self.quota))
        for name, sha in stored.items():
            answer = self.answers.get(name)
            if not answer or answer[1] not in ("201", "lost"):
                raise Finding("the store holds %r, whose upload was answered %s" % (name, answer and answer[1]))
            if answer[0] != sha:
                raise Finding("the store's %r is not the bytes uploaded" % name)
        for name, (sha, outcome) in self.answers.items():
            if outcome == "201" and name not in stored:
                raise Finding("%r was answered 201 and is not in the store" % name)
        counts = {}
        for _, outcome in self.answers.values():
            counts[outcome] = counts.get(outcome, 0) + 1
        self.note("relay judged: %d clients, answers %s, peak %d bytes beyond the start (quota %d), logs %d" % (
            n, counts, self.peak, self.quota, self.peak_logs))
        return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--libicf", required=True)
    ap.add_argument("--libicfrelay", required=True)
    ap.add_argument("--qvvp", required=True)
    ap.add_argument("--relay-seconds", type=float, default=12, help="length of a relay round")
    ap.add_argument("--seconds", type=float, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--round-seed", type=int)
    ap.add_argument("--rounds", type=int, default=1 << 30)
    ap.add_argument("--steps", type=int, default=14, help="steps of a round after its first install")
    ap.add_argument("--tmp", default=None)
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--relay-round", action="store_true", help="the replayed round is a relay's")
    ap.add_argument("--sweep", action="store_true", help="the replayed round takes the whole sweep")
    ap.add_argument("--sweep-slices", type=int, default=5,
                    help="a round takes one slice of the sweep, so that this many rounds take it whole (1: every "
                         "round takes all of it)")
    ap.add_argument("--sweep-slice", type=int, help="the replayed round takes this slice of the sweep (of --seed's)")
    ap.add_argument("--sweep-match", help="only the sweep items whose names match this regular expression")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("SKIP: the hunter mounts a tmpfs (root)")
        return 77
    for tool in ("openssl", "mount", "df"):
        if not shutil.which(tool):
            print("SKIP: no %s" % tool)
            return 77
    args.probe = os.path.realpath(args.probe)
    args.libicf = os.path.realpath(args.libicf)
    args.libicfrelay = os.path.realpath(args.libicfrelay)
    args.qvvp = os.path.realpath(args.qvvp)
    relay = os.path.exists("/usr/sbin/nginx")
    if not relay:
        print("no nginx: the relay's rounds are left out")
    keys = tempfile.mkdtemp(prefix="qvupdkeys.", dir=args.tmp)
    args.signer = os.path.join(keys, "signer")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=signer",
                    "-keyout", args.signer + ".key", "-out", args.signer + ".pem"], check=True, capture_output=True)
    start = time.time()
    deadline = start + args.seconds
    rounds = steps = relays = 0
    every = {":".join(i) for i in sweep_items()}
    swept = {}  # sweep item -> times it ran


    def log(text):
        print(text, flush=True)

    try:
        while time.time() < deadline and rounds < args.rounds:
            seed = args.round_seed if args.round_seed is not None else args.seed * 100000 + rounds
            # Every third round (the second first) is a relay's; a replayed round keeps its kind.
            is_relay = relay and (rounds % 3 == 1 if args.round_seed is None else args.relay_round)
            if is_relay:
                rnd = RelayRound(args, seed, log)
            else:
                rnd = Round(args, seed, log)
            try:
                if is_relay:
                    n = rnd.run(deadline)
                    relays += 1
                else:
                    # The first round leaves time for a relay's round after it.
                    reserve = args.relay_seconds + 5 if relay and relays == 0 and rounds == 0 else 0
                    # Each round takes the next slice of the sweep.
                    if args.round_seed is None:
                        k = rounds - relays
                    else:
                        k = 0 if args.sweep else args.sweep_slice
                    slices = 1 if args.sweep else args.sweep_slices
                    sweep = sweep_slice(args.seed, slices, k, args.sweep_match) if k is not None else []
                    rnd.sweep_note = "" if not sweep else " --seed %d --sweep-slices %d --sweep-slice %d%s" % (
                        args.seed, slices, k % slices,
                        " --sweep-match '%s'" % args.sweep_match if args.sweep_match else "")
                    n = rnd.run(deadline - reserve, sweep=sweep)
                    for item in rnd.swept:
                        swept[item] = swept.get(item, 0) + 1
            except Finding as f:
                print("FAIL (seed %d, round %d, round seed %d): %s" % (args.seed, rounds, seed, f))
                print("--- steps of the round (replay: --round-seed %d --rounds 1%s)" % (
                    seed, " --relay-round" if is_relay else getattr(rnd, "sweep_note", "")))
                for s in rnd.steps:
                    print("  " + s)
                print("--- the last probe's output")
                for line in getattr(rnd, "last_out", [])[-25:]:
                    print("  " + line[:300])
                return 1
            finally:
                rnd.close()
            rounds += 1
            steps += n if is_relay else sum(not l.startswith(" ") for l in rnd.steps)
            print("round %d (seed %d): %s" % (rounds, seed, rnd.steps[-1] if is_relay else
                                               "%d steps judged, %d versions" % (
                                                   sum(not l.startswith(" ") for l in rnd.steps),
                                                   rnd.next_build - 2000) + (
                                                   ", %d sweep items" % len(rnd.swept) if rnd.swept else "")),
                  flush=True)
    finally:
        shutil.rmtree(keys, ignore_errors=True)
    print("ok: seed %d: %d rounds (%d of a relay), %d steps and clients judged in %.0f s, no finding" % (
        args.seed, rounds, relays, steps, time.time() - start))
    print("   " + ", ".join("%s %d" % (k, v) for k, v in sorted(TALLY.items())))
    print("   sweep: %d of its %d items taken (%d runs of an item); %d items whose step no run reached%s" % (
        len(every & set(swept)), len(every), sum(swept.values()), len(UNREACHED - REACHED),
        ": " + ", ".join(sorted(UNREACHED - REACHED)) if UNREACHED - REACHED else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
