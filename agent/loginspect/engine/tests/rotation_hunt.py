#!/usr/bin/env python3
"""Rotation hunter: lorix_run --follow on a log that a writer fills without pause with numbered
lines while random rotations hit it: rename (the writer reopens), copy then truncate, truncate and
refill past the read position, replace by a copy (or by one made aside a while before, then rotated
away again soon after), several of them within one collector pass.
Judged by the line numbers: every number written is alerted exactly once, except the lines the file
system itself lost (written between a copy and the truncation that followed it, in the file when it
was truncated without a copy, or in a file a copy replaced after the copy was taken); those are
alerted once or not at all, never twice.

  rotation_hunt.py LORIX_RUN RULESET_DIR [--seed N] [--seconds S] [--wait-ms MS] [--runs N]
                   [--duration S] [--append-only] [--symlinks] [--unterminated]
                   [--plain-lines] [--olddir] [--local-user] [--slow-passes]

--olddir adds logrotate's olddir (the log renamed into a folder of its own, numbered with the shift
done there or dated; copytruncate's copy put there) and renamecopy (renamed beside the log while the
writer goes on there, copied in pieces, mostly into olddir, removed, as logrotate does it, passes
falling between), the writer told to reopen at once or late. The olddir is a subfolder of
the log's or a folder elsewhere that only logrotate's configuration names (given to the collector by
--logrotate-conf, its shape drawn from the seed: the stanza in the main file or an included folder,
the log named exactly, quoted or by a glob, olddir absolute, relative or global); copies are put
there alone, so a collector that does not look there loses what only they hold. --local-user (as root) gives
the log's folder to nobody, who renames the log away and puts a link to a root-only file, a link to
/dev/zero or /dev/urandom, a link to a root-only folder or a FIFO at its name (swapping among them)
while the writer goes on late, and such links and FIFOs beside the log: no line of the root-only file
may be alerted, and every line the writer wrote is judged as ever. A line written through a link at
the log's name (--symlinks) is read only from a regular file a copy put it in: once or not at all.

--slow-passes makes the collector's passes as slow as on a loaded machine: lorix_run sleeps at each
point of a pass where the files may change under it (0, 5, 20 or 50 ms, drawn from the seed), so
that several rotations fall within one pass and between its looks as they do when the host is busy.

Besides rotations: the log moved to another folder, unlinked, the collector killed (SIGKILL) and
started again; lines of any bytes (NULs, bytes that are no text, lines of 64 KiB and more). A
collector started again takes the log up at its end: lines it had not alerted when it was killed
(written within the last ten passes) are excused as the host's loss.

--duration runs one seed after another (S seconds in all, each run --seconds long), for long runs.

Each run prints its seed; a failure prints the numbers that failed, the operations around them, the
command that runs the seed again and the file that lists every operation with its time. The seed
fixes the operations and the writer's lines, not when the collector's passes fall between them: the
sequences found so far are replayed at every placement within the passes, deterministically, by
collector_test.cc (HuntedRotationsReplayedAtEveryPoint).
"""
import argparse
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

DECODER = '<decoder name="hunt"><prematch>^hunt </prematch></decoder>\n'
RULES = """
<group name="roots,"><rule id="1" level="0" noalert="1"><category>syslog</category></rule></group>
<group name="hunt,">
  <rule id="100100" level="3"><decoded_as>hunt</decoded_as><match>^hunt </match></rule>
  <rule id="100101" level="3"><match>^lorix: File </match></rule>
</group>
"""
LINE = re.compile(rb" log=hunt (\d+) ")
NOBODY = 65534


class Writer(threading.Thread):
    """Appends numbered lines through one descriptor, as a logger does; the rotator holds the lock
    only for the single calls that must not split a line's write (truncation, rename with the reopen
    that a logger's HUP brings). Most loggers open with O_APPEND; some only seek to the end when they
    open, and after a truncation they go on at their own offset, so the file begins with a hole."""

    def __init__(self, path, seed, append=True, unterminated=False, plain=False):
        super().__init__(daemon=True)
        self.path = path
        self.rng = random.Random(seed ^ 0x5EED)
        self.lock = threading.Lock()
        self.n = 0
        self.stop = False
        self.append = append
        self.fd = self.open()
        self.born = time.monotonic()  # when the file written now was opened
        self.times = [(time.monotonic(), 0)]  # (time, last number written by then), now and then
        self.unterminated = unterminated
        self.unended = []  # the numbers of the lines left without newline
        self.plain = plain
        # Lines written while the log's name was a symbolic link: the collector does not follow a
        # link at a log's name, so they are read only where a copy of them lands in a regular file.
        self.via_link = os.path.islink(path)
        self.through_link = set()

    def open(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if self.append else 0), 0o644)
        os.lseek(fd, 0, os.SEEK_END)
        return fd

    def line(self, n):
        # Text of any bytes but the newline: NULs, bytes that are no text, and now and then a line
        # longer than the collector reads (64 KiB and more: the rest of it is dropped).
        k = self.rng.random()
        if self.plain and k >= 0.4:
            k = 1
        if k < 0.4:
            pad = b"x" * self.rng.choice([0, 3, 40, 200, 1500])
        elif k < 0.5:
            pad = bytes(self.rng.choice(range(1, 256)) for _ in range(self.rng.randrange(1, 80))).replace(b"\n", b"")
        elif k < 0.55:
            pad = b"a\x00b" + b"\x00" * self.rng.choice([1, 7, 300]) + b"c"
        elif k < 0.56:
            pad = b"y" * self.rng.choice([65536, 70000, 140000])
        else:
            pad = b""
        return b"hunt %08d " % n + pad + b".\n"

    def write_one(self):
        self.n += 1
        if self.via_link:
            self.through_link.add(self.n)
        os.write(self.fd, self.line(self.n))

    def reopen(self):
        # Now and then the file ends with a line without its newline (a writer that stopped mid-line
        # or never ends its last one).
        if self.unterminated and self.rng.random() < 0.25:
            self.n += 1
            if self.via_link:
                self.through_link.add(self.n)
            os.write(self.fd, b"hunt %08d unterminated." % self.n)
            self.unended.append(self.n)
        os.close(self.fd)
        self.via_link = os.path.islink(self.path)
        self.fd = self.open()
        self.born = time.monotonic()

    def written_since(self, t):
        """The first number written at or after time t (roughly: the writer notes its count now and then)."""
        for when, n in reversed(self.times):
            if when < t:
                return n + 1
        return 1

    def inode(self):
        return os.fstat(self.fd).st_ino

    def run(self):
        while not self.stop:
            with self.lock:
                self.times.append((time.monotonic(), self.n))
                for _ in range(self.rng.randint(1, 4)):
                    self.write_one()
            time.sleep(0.002)


def last_whole_number(data):
    """The number of the last whole line of data (0 when none)."""
    end = data.rfind(b"\n")
    if end < 0:
        return 0
    start = data.rfind(b"\n", 0, end) + 1
    m = re.match(rb"\x00*hunt (\d+) ", data[start:end])
    return int(m.group(1)) if m else 0


def numbers_in(data):
    return [int(m.group(1)) for m in re.finditer(rb"(?m)^\x00*hunt (\d+) ", data)]


COMPRESSORS = [(tool, cmd) for tool, cmd in (("gzip", ["gzip", "-f"]), ("bzip2", ["bzip2", "-f"]),
                                              ("xz", ["xz", "-f"]), ("zstd", ["zstd", "-q", "-f", "--rm"]))
               if shutil.which(tool)]


def first_number(data):
    m = re.match(rb"\x00*hunt (\d+) ", data)
    return int(m.group(1)) if m else None


def write_logrotate_conf(rng, conf, log, away):
    """logrotate's configuration naming away as the log's olddir, in one of the shapes it is met in."""
    folder = os.path.dirname(log)
    name = rng.choice([log, '"%s"' % log, "%s/*.log" % folder, "%s/app.l?g" % folder])
    olddir = rng.choice([away, os.path.relpath(away, folder)])
    if rng.random() < 0.3:
        stanza = "olddir %s\n%s /var/log/none.log {\n  copytruncate\n  rotate 3\n}\n" % (olddir, name)
    else:
        stanza = ("# the hunted log\n%s {\n  rotate 3\n  postrotate\n    echo olddir /tmp }\n  endscript\n"
                  "  olddir%s%s\n  copytruncate\n}\n" % (name, rng.choice([" ", " = ", "="]), olddir))
    if rng.random() < 0.5:
        d = os.path.join(os.path.dirname(conf), "lr.d")
        os.mkdir(d)
        with open(os.path.join(d, "app"), "w") as f:
            f.write(stanza)
        stanza = "weekly\ninclude %s\n" % d
    with open(conf, "w") as f:
        f.write(stanza)


def hunt(args, seed):
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="lorix_hunt.")
    log = os.path.join(work, "app.log")
    for name, text in (("dec.xml", DECODER), ("rules.xml", RULES)):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    open(log, "w").close()
    # Files moved out of the log's folder, and the files a symlink named the log points to.
    elsewhere = os.path.join(work, "elsewhere")
    os.mkdir(elsewhere)
    # logrotate's olddir: rotated files moved into a folder of their own, below the log's folder or
    # elsewhere (root's, named only by logrotate's configuration).
    old = os.path.join(work, "old")
    os.mkdir(old)
    outside = tempfile.mkdtemp(prefix="lorix_hunt_lr.")
    away = os.path.join(outside, "old")
    os.mkdir(away)
    lr_conf = os.path.join(outside, "lr.conf")
    write_logrotate_conf(random.Random(seed ^ 0x10D), lr_conf, log, away)
    # The local user (nobody) owns the log's folder, as an application's user often does, and puts
    # links to a root-only file, FIFOs and links to devices at the log's name and beside it. The
    # root-only file's lines must never be alerted.
    secret_dir = secret = None
    if args.local_user:
        os.chmod(work, 0o755)
        for d in (work, old):
            os.chown(d, NOBODY, NOBODY)
        secret_dir = tempfile.mkdtemp(prefix="lorix_hunt_secret.")
        secret = os.path.join(secret_dir, "shadow")
        with open(secret, "w") as f:
            f.write("hunt secret 1 root:$6$saltsalt$hashhashhash:19000:0:99999:7:::\n")
        os.chmod(secret, 0o600)
    out = open(os.path.join(work, "out"), "w")
    err = open(os.path.join(work, "err"), "w")

    # the collector's passes slowed as on a loaded machine (--slow-passes)
    point_delay = random.Random(seed ^ 0x510).choice([0, 5, 20, 50]) if args.slow_passes else 0

    def collector():
        # a collector started again after a kill writes on in the same output (the descriptor's
        # offset is shared)
        return subprocess.Popen([args.lorix_run, "--follow", "--wait-ms", str(args.wait_ms),
                                 "--point-delay-ms", str(point_delay),
                                 "--logrotate-conf", lr_conf, os.path.join(args.ruleset, "LAconf.xml"), os.path.join(work, "dec.xml"),
                                 os.path.join(work, "rules.xml"), log], stdout=out, stderr=err)

    proc = collector()
    ops = []            # (time, text) of every operation
    maybe_lost = set()  # numbers the file system itself lost
    seq = [0]

    def note(text):
        ops.append((time.monotonic(), text))

    def rotated_name():
        # Unique names in the shapes rotation tools give: numbered (from 100 up, apart from the
        # numbered shifts' 1-6), dateext, and the underscore some scripts use.
        seq[0] += 1
        shape = rng.random()
        if shape < 0.55:
            return "%s.%d" % (log, 100 + seq[0])
        if shape < 0.8:
            return "%s-%06d" % (log, seq[0])
        if shape < 0.9:
            return "%s-20261215%02d%04d" % (log, seq[0] % 24, seq[0])
        return "%s_%d" % (log, seq[0])

    # Operations other than those on the followed name: the rotated files themselves. A file whose
    # last line was written less than `young` ago may not have been read yet when it is compressed or
    # removed: its lines are then the host's loss (alerted once or not at all); an older one must have
    # been read, and each of its lines is judged as any other.
    def rotated_files(regular_only=False):
        out = []
        for folder in (work, old, away):
            for name in os.listdir(folder):
                if name.startswith("app.log") and (name != "app.log" or folder != work) and name[7:8] in "._-":
                    p = os.path.join(folder, name)
                    try:
                        if regular_only and not stat.S_ISREG(os.lstat(p).st_mode):
                            continue
                    except OSError:
                        continue
                    out.append(p)
        return sorted(out)

    def where(p):
        # a rotated file's name as the operations tell it: away/ for the olddir elsewhere
        return os.path.relpath(p, work) if p.startswith(work + "/") else "away/" + os.path.basename(p)

    def mtime(p):
        try:
            return os.lstat(p).st_mtime
        except OSError:
            return 0

    def is_young(path):
        return time.time() - mtime(path) < young

    # The numbers alerted so far, read on from where the last look stopped.
    alerted_so_far = set()
    out_pos = [0]

    def refresh_alerted():
        with open(os.path.join(work, "out"), "rb") as f:
            f.seek(out_pos[0])
            data = f.read()
        data = data[:data.rfind(b"\n") + 1]
        out_pos[0] += len(data)
        alerted_so_far.update(int(m.group(1)) for m in re.finditer(rb" log=hunt (\d+) ", data))

    def give_up(path, why):
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                note("%s %s (the user's)" % (why, os.path.basename(path)))
                return
            with open(path, "rb") as f:
                data = f.read()
            age = time.time() - os.stat(path).st_mtime
        except OSError:
            return
        if age < young:
            # what was alerted already was read; the rest may not have been
            refresh_alerted()
            maybe_lost.update(n for n in numbers_in(data) if n not in alerted_so_far)
        note("%s %s (%d lines, last written %.2f s before)" % (why, os.path.basename(path),
                                                              len(numbers_in(data)), age))

    try:
        # The collector opens the file at its end when it starts: wait until it reads.
        t0 = time.monotonic()
        started = False
        while time.monotonic() - t0 < 60 and not started:
            with open(log, "a") as f:
                f.write("hunt 00000000 probe.\n")
            time.sleep(0.2)
            with open(os.path.join(work, "out"), "rb") as f:
                started = b"log=hunt 00000000 " in f.read()
        if not started:
            return False, "lorix_run never alerted the probe line"
        open(log, "w").close()
        time.sleep(args.wait_ms / 1000.0 * 2.5)
        # Three runs in ten have a writer without O_APPEND: a truncation then leaves a hole before
        # its next line.
        w = Writer(log, seed, append=rng.random() < 0.7 or args.append_only, unterminated=args.unterminated,
                   plain=args.plain_lines)
        w.start()
        note("writer %s%s" % ("O_APPEND" if w.append else "at its own offset",
                             ", the collector's passes slowed by %d ms at each point" % point_delay if point_delay else ""))
        # A stream the collector has read nothing of yet has nothing to know it by: begin once it has.
        time.sleep(args.wait_ms / 1000.0 * 2.5)
        # The file's content begins with this number (for truncation without copy).
        file_first = [1]
        pass_s = args.wait_ms / 1000.0
        # Operations come at the pace of the passes' wait; a slowed pass (a dozen points where it may
        # be slowed) takes longer to read what it must.
        young = (args.wait_ms + 12 * point_delay) / 1000.0 * 10
        # A logger told to reopen late (its HUP comes after the rename, perhaps after logrotate's
        # create): until then it writes on into the renamed file. The time it reopens, or None.
        late = [None]
        # A late writer whose file no name leads to (renamecopy removed it) and that the collector may
        # never have opened: the number written last before, whose followers are then the host's loss.
        late_unreached = [None]
        # What the local user put at the log's name while the writer goes on late: removed before the
        # writer reopens (a logger would otherwise write through the user's link).
        user_at_name = [False]

        def reopen():
            late[0] = None
            w.reopen()
            file_first[0] = w.n + 1

        def finish_late():
            if late[0] is not None:
                with w.lock:
                    if user_at_name[0]:
                        as_user("rm -f %s" % log)
                        user_at_name[0] = False
                        note("the user takes away what was at the name")
                    reopen()
                    # (what reopen leaves in the old file, a last line without newline, is included)
                    if late_unreached[0] is not None:
                        maybe_lost.update(range(late_unreached[0] + 1, w.n + 1))
                        late_unreached[0] = None
                    note("writer reopens after %d" % w.n)

        def as_user(script):
            # as nobody, through the shell: what a local user can do in the folder they own
            subprocess.run(["sh", "-c", script], user=NOBODY, group=NOBODY, extra_groups=[], check=True,
                           cwd=work)

        def writer_goes_on_late(what, unreached=False):
            # the writer reopens at once, or later (its signal comes late), with or without a new log
            # made for it meanwhile
            if rng.random() < 0.5:
                n = w.n
                reopen()
                if unreached and time.monotonic() - w.born < young:
                    # a last line without newline left in the removed file the collector never had
                    maybe_lost.update(range(n + 1, w.n + 1))
                note("%s after %d" % (what, n))
                return
            if rng.random() < 0.6 and not os.path.lexists(log):
                os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
            late[0] = time.monotonic() + rng.uniform(0, pass_s * 3)
            if unreached and time.monotonic() - w.born < young:
                late_unreached[0] = w.n
            note("%s after %d, writer goes on there" % (what, w.n))

        def shift_old(folder):
            # logrotate's numbered shift inside olddir: .3 removed, .2 -> .3, .1 -> .2
            for k in (3, 2, 1):
                for p in rotated_files():
                    m = re.match(re.escape(folder) + r"/app\.log\.%d(\.(gz|bz2|xz|zst))?$" % k, p)
                    if not m:
                        continue
                    if k == 3:
                        give_up(p, "remove")
                        os.unlink(p)
                    else:
                        os.rename(p, "%s/app.log.%d%s" % (folder, k + 1, m.group(1) or ""))

        def olddir_name(folder):
            # in olddir: logrotate's numbered name (the shift done there first) or another shape
            if folder == away:
                counts["away"] += 1
            if rng.random() < 0.5:
                shift_old(folder)
                return os.path.join(folder, "app.log.1")
            return os.path.join(folder, os.path.basename(rotated_name()))

        end = time.monotonic() + args.seconds
        counts = {k: 0 for k in ("rename", "late", "link", "shift", "copytruncate", "truncate", "replace",
                                 "compress", "remove", "move", "unlink", "symlink", "kill", "olddir", "renamecopy",
                                 "user", "user-beside", "away", "aside")}

        # The file the writer leaves goes where the collector may not have opened it (another folder,
        # or nowhere): if it was opened lately, the lines it holds not alerted yet are the host's loss.
        def leave(what, act):
            with w.lock:
                with open(log, "rb") as f:
                    data = f.read()
                act()
                if time.monotonic() - w.born < young:
                    refresh_alerted()
                    maybe_lost.update(n for n in numbers_in(data) if n not in alerted_so_far)
                note("%s after %d (the file was opened %.2f s before)" % (what, w.n, time.monotonic() - w.born))
                n = w.n
                reopen()
                # a last line without newline the writer leaves in a file no name leads to: the
                # collector reads it only if it still had that file open
                maybe_lost.update(range(n + 1, w.n + 1))

        def started_on_link(out_at):
            with open(os.path.join(work, "out"), "rb") as f:
                f.seek(out_at)
                return b"lorix: File not read, a symbolic link at its name" in f.read()

        # Whether the process has the log open at its end (the writer waits meanwhile).
        def opened_by(pid):
            st = os.stat(log)
            try:
                for fd in os.listdir("/proc/%d/fd" % pid):
                    try:
                        if os.stat("/proc/%d/fd/%s" % (pid, fd)).st_ino != st.st_ino:
                            continue
                        with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                            if re.search(r"(?m)^pos:\s+%d$" % st.st_size, f.read()):
                                return True
                    except OSError:
                        pass
            except OSError:
                pass
            return False
        while time.monotonic() < end:
            # Gaps: a burst of operations within one pass, or a few passes apart.
            gap = rng.uniform(0, pass_s * 0.4) if rng.random() < 0.45 else rng.uniform(pass_s * 0.5, pass_s * 3)
            time.sleep(gap)
            if late[0] is not None and time.monotonic() >= late[0]:
                finish_late()
            op = rng.choice(["rename", "rename", "late", "link", "shift", "copytruncate", "truncate", "replace",
                             "aside", "compress", "remove", "move", "unlink", "kill"] + (["symlink"] if args.symlinks else []) +
                            (["olddir", "olddir", "renamecopy", "renamecopy"] if args.olddir else []) +
                            (["user", "user", "user-beside"] if args.local_user else []))
            if op == "compress":
                # a rotated file compressed, the plain one removed (gzip and the rest do that)
                writing = w.inode()
                plain = [p for p in rotated_files(regular_only=True) if not re.search(r"\.(gz|bz2|xz|zst)$", p) and
                         os.stat(p).st_ino != writing]
                # mostly files the collector has had time to read (their lines are judged); now and
                # then one just rotated (its lines are excused)
                if rng.random() < 0.8:
                    plain = [p for p in plain if not is_young(p)]
                if not plain or not COMPRESSORS:
                    continue
                victim = rng.choice(plain)
                tool, cmd = rng.choice(COMPRESSORS)
                give_up(victim, "compress (%s)" % tool)
                subprocess.run(cmd + [victim], check=True)
                counts[op] += 1
                continue
            if op == "remove":
                # the oldest rotated files removed (rotate N), compressed or not
                writing = w.inode()
                rotated = [p for p in rotated_files() if os.lstat(p).st_ino != writing]
                if len(rotated) < 4 or (rng.random() < 0.8 and is_young(min(rotated, key=mtime))):
                    continue
                victim = min(rotated, key=mtime)
                give_up(victim, "remove")
                os.unlink(victim)
                counts[op] += 1
                continue
            # Every other operation rotates the followed name: a late reopen is done first.
            finish_late()
            counts[op] += 1
            if op == "user-beside":
                # the user's link to the root-only file, to a device, or a FIFO, beside the log under a
                # rotated file's name
                name = os.path.basename(rotated_name())
                kind = rng.choice(["ln -s %s %s" % (secret, name), "ln -s /dev/zero %s" % name,
                                   "mkfifo %s" % name, "ln -s /dev/urandom %s" % name])
                as_user(kind)
                note("the user: %s" % kind)
                continue
            if op == "kill":
                # the collector killed at once and started again: it takes the log up at its end, so
                # what it had not alerted of the last passes is the host's loss (a line alerted before
                # is never alerted again); the writer waits until the new collector has the log open
                # at its end
                with w.lock:
                    t_kill = time.monotonic()
                    proc.kill()
                    proc.wait()
                    refresh_alerted()
                    maybe_lost.update(n for n in range(w.written_since(t_kill - young), w.n + 1)
                                      if n not in alerted_so_far)
                    with open(os.path.join(work, "out"), "rb") as f:
                        out_at = len(f.read())
                    proc = collector()
                    # (a link at the log's name is not opened: the collector's notice of it says that
                    # it has started; a regular file made at the name before it started would be
                    # taken up at its end)
                    t_open = time.monotonic() + 60
                    on_link = os.path.islink(log)
                    while time.monotonic() < t_open and not (started_on_link(out_at) if on_link else
                                                             w.via_link or opened_by(proc.pid)):
                        time.sleep(0.02)
                    # An empty log shows no sign of the new collector's seek to its end (its position is
                    # 0 before and after): the line written next may come between its open and that
                    # seek, before its start. That one line is the host's loss.
                    try:
                        if not on_link and not w.via_link and os.path.getsize(log) == 0:
                            maybe_lost.add(w.n + 1)
                    except OSError:
                        pass
                    note("collector killed after %d and started again (%.2f s)" % (w.n, time.monotonic() - t_kill))
                # as at the start, the new collector reads something before the next rotation
                time.sleep(pass_s * 2.5)
            elif op == "move":
                # the log moved into another folder, a new one made
                dst = os.path.join(elsewhere, "app.log.%d" % rng.randrange(1 << 30))
                leave("move to elsewhere/%s" % os.path.basename(dst), lambda: os.rename(log, dst))
            elif op == "unlink":
                # the log removed, a new one made (the old one's lines live while a reader holds it)
                leave("unlink the log", lambda: os.unlink(log))
            elif op == "symlink":
                # the log's name made a symlink to a new file elsewhere, swapped in by a rename (the
                # writer creates the file through it); what the name was goes (or stays elsewhere)
                target = os.path.join(elsewhere, "t%d.log" % rng.randrange(1 << 30))
                tmp = os.path.join(work, "link.tmp")
                os.symlink(target, tmp)
                leave("symlink swapped in for the log, to elsewhere/%s," % os.path.basename(target),
                      lambda: os.rename(tmp, log))
            elif op == "olddir":
                # logrotate's olddir: the log moved into its own folder, numbered (the shift done there)
                # or dated
                with w.lock:
                    dst = olddir_name(rng.choice([old, away]))
                    os.rename(log, dst)
                    writer_goes_on_late("olddir, rename to %s" % where(dst))
            elif op == "renamecopy":
                # logrotate's renamecopy as it goes: the numbered files in olddir shifted, the log
                # renamed beside itself to app.log.tmp (a new one created, mostly), postrotate (the
                # writer told to reopen, at once or late) while the writer goes on in the .tmp, the
                # .tmp copied in pieces (into olddir mostly), then removed. The collector's passes
                # fall anywhere between: the .tmp growing beside the new log, the copy half made.
                folder = rng.choice([old, old, away, away, work])
                tmp = log + ".tmp"
                with w.lock:
                    dst = olddir_name(folder) if folder != work else os.path.join(work, os.path.basename(rotated_name()))
                    os.rename(log, tmp)
                    if rng.random() < 0.8:
                        os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
                    note("renamecopy: rename to app.log.tmp after %d" % w.n)
                time.sleep(rng.uniform(0, pass_s * 0.3))
                signalled = rng.random() < 0.6
                if signalled:
                    with w.lock:
                        reopen()
                        note("renamecopy: postrotate, the writer reopens after %d" % w.n)
                # (at most two pauses, whatever the size: a copy of megabytes is made in moments)
                pauses = rng.randint(0, 2)
                with open(tmp, "rb") as src, open(dst, "wb") as copy:
                    while True:
                        piece = src.read(8192)
                        if not piece:
                            break
                        copy.write(piece)
                        copy.flush()
                        if pauses and rng.random() < 0.3:
                            pauses -= 1
                            time.sleep(rng.uniform(0, pass_s * 0.3))
                    with w.lock:
                        # what the writer added while the copy was made, then the .tmp removed
                        copy.write(src.read())
                        copy.flush()
                        os.unlink(tmp)
                        what = "renamecopy: copied to %s, app.log.tmp removed" % where(dst)
                        if signalled:
                            note("%s after %d" % (what, w.n))
                        else:
                            writer_goes_on_late(what, unreached=True)
            elif op == "user":
                # the local user renames the log away and puts a link to the root-only file, a link to a
                # device or a FIFO at its name, swapping among them; the writer goes on in the renamed
                # file until the user takes the thing away and the writer is told to reopen
                kinds = ["ln -s %s NAME" % secret, "ln -s /dev/zero NAME", "mkfifo NAME",
                         "ln -s /dev/urandom NAME", "ln -s %s NAME" % secret_dir]
                dst = os.path.basename(rotated_name())
                steps = ["mv app.log %s" % dst]
                for k in range(rng.randint(1, 3)):
                    steps.append(rng.choice(kinds).replace("NAME", "app.log.new") + " && mv -T app.log.new app.log")
                with w.lock:
                    as_user(" && ".join(steps))
                    user_at_name[0] = True
                    late[0] = time.monotonic() + rng.uniform(0, pass_s * 3)
                    note("the user: %s, after %d; the writer goes on there" % ("; ".join(steps), w.n))
                # and now and then the secret grows, for a collector that reads through the link
                with open(secret, "a") as f:
                    f.write("hunt secret %d root:$6$saltsalt$hashhashhash:19000:0:99999:7:::\n" % w.n)
            elif op == "rename":
                dst = rotated_name()
                with w.lock:
                    os.rename(log, dst)
                    reopen()
                    note("rename to %s after %d" % (os.path.basename(dst), w.n))
            elif op == "late":
                dst = rotated_name()
                with w.lock:
                    os.rename(log, dst)
                    create = rng.random() < 0.6
                    if create:
                        os.close(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
                    late[0] = time.monotonic() + rng.uniform(0, pass_s * 3)
                    note("rename to %s after %d%s, writer goes on there" % (os.path.basename(dst), w.n,
                                                                            ", new log created" if create else ""))
            elif op == "link":
                # rotation by a second name, then the first removed: one file with two names meanwhile
                dst = rotated_name()
                os.link(log, dst)
                note("link as %s after %d" % (os.path.basename(dst), w.n))
                time.sleep(rng.uniform(0, pass_s))
                with w.lock:
                    os.unlink(log)
                    reopen()
                    note("unlink the log after %d" % w.n)
            elif op == "shift":
                # logrotate's numbered names: .3 removed, .2 -> .3, .1 -> .2, then the log -> .1
                writing = w.inode()
                for k in (3, 2, 1):
                    for p in rotated_files():
                        m = re.match(re.escape(log) + r"\.%d(\.(gz|bz2|xz|zst))?$" % k, p)
                        if not m:
                            continue
                        if k == 3 and os.stat(p).st_ino != writing:
                            give_up(p, "remove")
                            os.unlink(p)
                        else:
                            os.rename(p, "%s.%d%s" % (log, k + 1, m.group(1) or ""))
                with w.lock:
                    os.rename(log, log + ".1")
                    if rng.random() < 0.5:
                        reopen()
                        note("shift, rename to app.log.1 after %d" % w.n)
                    else:
                        late[0] = time.monotonic() + rng.uniform(0, pass_s * 3)
                        note("shift, rename to app.log.1 after %d, writer goes on there" % w.n)
            elif op == "copytruncate":
                dst = rotated_name()
                if args.olddir and rng.random() < 0.6:
                    dst = olddir_name(rng.choice([old, away, away]))
                shutil.copyfile(log, dst)
                with open(dst, "rb") as f:
                    c = last_whole_number(f.read())
                with w.lock:
                    os.truncate(log, 0)
                    # a copy with no whole line held nothing since the file began
                    lost = range(max(c, file_first[0] - 1) + 1, w.n + 1)
                    maybe_lost.update(lost)
                    file_first[0] = w.n + 1
                    note("copy to %s (through %d), truncate after %d" % (where(dst), c, w.n))
            elif op == "truncate":
                with w.lock:
                    size = os.path.getsize(log)
                    os.truncate(log, 0)
                    lost = range(file_first[0], w.n + 1)
                    refresh_alerted()  # those alerted already were read: they are judged
                    maybe_lost.update(n for n in lost if n not in alerted_so_far)
                    first = w.n + 1
                    # Refill past the old size most of the time: the read position is then inside it.
                    target = size + rng.randint(1, 4000) if rng.random() < 0.8 else rng.randint(0, size + 1)
                    while os.path.getsize(log) < target:
                        w.write_one()
                    file_first[0] = first
                    note("truncate after %d (lost %d-%d), refill %d-%d" % (first - 1, lost.start, lost.stop - 1,
                                                                             first, w.n))
            else:
                tmp = os.path.join(work, "copy.tmp")
                with open(log, "rb") as f:
                    data = f.read()
                data = data[:data.rfind(b"\n") + 1]
                c = last_whole_number(data)
                with open(tmp, "wb") as f:
                    f.write(data)
                # aside: the copy waits up to a pass before it is renamed over the log (a pass begins
                # meanwhile: the copy is older than that pass's look) and is mostly rotated away again
                # within half a pass, before a look may have seen it at the log's name.
                aside = op == "aside"
                if aside:
                    time.sleep(rng.uniform(0, pass_s))
                with w.lock:
                    os.rename(tmp, log)
                    w.reopen()
                    maybe_lost.update(range(max(c, file_first[0] - 1) + 1, w.n + 1))
                    fn = first_number(data)
                    file_first[0] = fn if fn else w.n + 1
                    note("replace by a copy%s through %d after %d" % (" made aside" if aside else "", c, w.n))
                if aside and rng.random() < 0.7:
                    time.sleep(rng.uniform(0, pass_s * 0.5))
                    dst = rotated_name()
                    with w.lock:
                        os.rename(log, dst)
                        reopen()
                        note("rename the copy to %s after %d" % (os.path.basename(dst), w.n))
        finish_late()
        w.stop = True
        w.join()
        written = w.n
        note("writer stopped after %d" % written)
        # Wait until the collector has caught up: the last line alerted, and every line left without
        # newline (read once its file stayed as it was for two passes, however long a pass takes on
        # a loaded machine), then one quiet pass more.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with open(os.path.join(work, "out"), "rb") as f:
                text = f.read()
            if all(b"log=hunt %08d " % n in text or n in maybe_lost or n in w.through_link
                   for n in [written] + w.unended):
                break
            time.sleep(0.2)
        time.sleep(args.wait_ms / 1000.0 * 3)
    finally:
        t_term = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
            note("collector ended %.2f s after SIGTERM" % (time.monotonic() - t_term))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()
        err.close()

    alerted = {}
    with open(os.path.join(work, "out"), "rb") as f:
        # every alert in the output, also one that follows the part of a line a killed collector
        # wrote last, on the same line
        for m in LINE.finditer(f.read()):
            n = int(m.group(1))
            alerted[n] = alerted.get(n, 0) + 1
    alerted.pop(0, None)
    bad = []
    for n in range(1, written + 1):
        c = alerted.get(n, 0)
        if c > 1 or (c == 0 and n not in maybe_lost):
            bad.append((n, c))
    strays = [n for n in alerted if n > written]
    # Lines written through a link at the log's name are read only from a regular file a copy put
    # them in: once or not at all.
    for n in w.through_link:
        if alerted.get(n, 0) <= 1:
            bad[:] = [b for b in bad if b[0] != n]
    with open(os.path.join(work, "out"), "rb") as f:
        secrets = len(re.findall(rb" log=hunt secret ", f.read()))
    if secrets:
        bad.append((0, secrets))
    lost_ok = sum(1 for n in maybe_lost if n <= written and alerted.get(n, 0) == 0)
    summary = ("seed=%d lines=%d ops=%s maybe_lost=%d lost_by_host=%d through_link=%d secret_lines=%d failures=%d" %
               (seed, written, counts, len(maybe_lost), lost_ok, len(w.through_link), secrets, len(bad) + len(strays)))
    with open(os.path.join(work, "ops"), "w") as f:
        for t, text in ops:
            f.write("%.3f %s\n" % (t - ops[0][0], text))
    if secret_dir:
        shutil.rmtree(secret_dir, ignore_errors=True)
    if not bad and not strays and proc.returncode == 0:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
        return True, summary
    lines = [summary, "lorix_run exit %s; kept %s and %s (every operation in %s)" % (
                 proc.returncode, work, outside, os.path.join(work, "ops")),
             "again: %s %s %s %s --seed %d --seconds %g --wait-ms %d%s" % (
                 sys.executable, os.path.abspath(__file__), args.lorix_run, args.ruleset, seed, args.seconds,
                 args.wait_ms, "".join(" --" + o.replace("_", "-") for o in (
                     "symlinks", "unterminated", "olddir", "local_user", "slow_passes", "plain_lines", "append_only")
                     if getattr(args, o))),
             "(the timing of a run is not replayed: a finding is kept as a placement in "
             "collector_test.cc's HuntedRotationsReplayedAtEveryPoint)"]
    # Failures as ranges of numbers alerted the same wrong number of times, each with the
    # operations around it.
    ranges = []
    for n, c in bad:
        if ranges and ranges[-1][1] + 1 == n and ranges[-1][2] == c:
            ranges[-1][1] = n
        else:
            ranges.append([n, n, c])
    for lo, hi, c in ranges[:6]:
        if lo == 0:
            lines.append("%d lines of the root-only file alerted (read through the user's link)" % c)
            continue
        lines.append("lines %d-%d alerted %d times" % (lo, hi, c))
        before = [k for k, (t, text) in enumerate(ops) if any(int(x) < lo for x in re.findall(r"after (\d+)", text))]
        k0 = max(0, (before[-1] if before else 0) - 2)
        for t, text in ops[k0:k0 + 5]:
            lines.append("    %.3f %s" % (t - ops[0][0], text))
    for n in strays[:5]:
        lines.append("line %d alerted but never written" % n)
    return False, "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lorix_run")
    ap.add_argument("ruleset")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--wait-ms", type=int, default=500)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--duration", type=float, default=0)
    # Writers with O_APPEND only (three runs in ten have a writer at its own offset otherwise).
    ap.add_argument("--append-only", action="store_true")
    # The log's name made a symlink to a file elsewhere (then renamed, late reopens and the rest), and
    # writers that leave a file with a last line that has no newline (make test and make hunt-logs
    # ask for both).
    ap.add_argument("--symlinks", action="store_true")
    ap.add_argument("--unterminated", action="store_true")
    # Lines of x's only: no NULs, no bytes that are no text, nothing past 64 KiB.
    ap.add_argument("--plain-lines", action="store_true")
    # logrotate's olddir (the log renamed into a folder of its own, copies put there) and renamecopy,
    # with the writer told to reopen at once or late.
    ap.add_argument("--olddir", action="store_true")
    # A local user (nobody, as root only) who owns the log's folder and puts links to a root-only
    # file, links to devices and FIFOs at the log's name and beside it, and swaps them.
    ap.add_argument("--local-user", action="store_true")
    # The collector's passes slowed at each point, a delay drawn from the seed.
    ap.add_argument("--slow-passes", action="store_true")
    args = ap.parse_args()
    if args.local_user and os.geteuid() != 0:
        print("rotation_hunt: no local user without root (it acts as nobody)")
        args.local_user = False
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    ok_all = True
    total = 0
    until = time.monotonic() + args.duration
    r = 0
    while r < args.runs or (args.duration and time.monotonic() + args.seconds < until):
        ok, text = hunt(args, seed + r)
        r += 1
        print(("ok: " if ok else "FAIL: ") + text, flush=True)
        m = re.search(r"lines=(\d+)", text)
        total += int(m.group(1)) if m else 0
        ok_all = ok_all and ok
    print("rotation_hunt: %d run(s) from seed %d, %d lines judged, %s" % (r, seed, total, "all held" if ok_all else "FAILED"))
    return 0 if ok_all else 1


if __name__ == "__main__":
    sys.exit(main())
