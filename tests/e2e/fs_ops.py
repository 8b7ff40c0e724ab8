#!/usr/bin/env python3
"""Seeded random file operations over a watched folder, for the file-integrity hunter.

One round: usage fs_ops.py SEED DIR OUTSIDE OPS [PIDFILE]
Runs OPS operations chosen by SEED in DIR (create, write, truncate, rename over and away, unlink then
create, link, chmod, directory moves within DIR and in and out of it through OUTSIDE), in bursts and
with gaps around the agent's quiet time (5 s); with a PIDFILE, the process it names may be killed
(SIGKILL) at a random operation, after which the rest run while it is down. Prints one line per
operation ("op T DESCRIPTION") and at the end, from snapshots of the folder taken after every
operation (the file system is the record, not what the operations meant to do):
  kill T                      when the agent was killed
  absent NAME SECONDS         for each file name that exists at the end, its longest absence
  absent_after_kill NAME      for each such name absent at some point after the kill
Names are relative to DIR; no file with more than one link is written, so every change of content is
a change under the name it was made through.
"""
import os
import random
import signal
import sys
import time

seed, top, outside, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pidfile = sys.argv[5] if len(sys.argv) > 5 else None
rng = random.Random(seed)
start = time.monotonic()


def now():
    return time.monotonic() - start


def files_below(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.add(os.path.relpath(p, root))
    return out


def dirs_below(root):
    out = []
    for d, subdirs, _ in os.walk(root):
        for s in subdirs:
            out.append(os.path.relpath(os.path.join(d, s), root))
    return sorted(out)


def some_dir():
    return rng.choice([""] + dirs_below(top))


def new_name(prefix="f"):
    return os.path.join(some_dir(), "%s%d" % (prefix, rng.randrange(12)))


def content():
    n = rng.choice([0, 1, 7, 100, 4096, 70000])
    return bytes(rng.randrange(256) for _ in range(min(n, 512))) * (n // 512 + 1) if n else b""


def existing():
    return sorted(files_below(top))


def single_link(rel):
    try:
        return os.lstat(os.path.join(top, rel)).st_nlink == 1
    except OSError:
        return False


def write_new(path):
    with open(path, "wb") as f:
        f.write(content()[: rng.choice([0, 1, 7, 100, 4096, 70000])])


def op_create():
    rel = new_name()
    p = os.path.join(top, rel)
    if os.path.isdir(p) or (os.path.exists(p) and not single_link(rel)):
        return None
    write_new(p)
    return "create " + rel


def op_write():
    names = [n for n in existing() if single_link(n)]
    if not names:
        return None
    rel = rng.choice(names)
    with open(os.path.join(top, rel), "r+b" if rng.random() < 0.5 else "ab") as f:
        if f.mode == "r+b":
            f.seek(rng.randrange(8))
        f.write(b"w%d" % rng.randrange(1000))
    return "write " + rel


def op_truncate():
    names = [n for n in existing() if single_link(n)]
    if not names:
        return None
    rel = rng.choice(names)
    os.truncate(os.path.join(top, rel), rng.choice([0, 1, 3, 50]))
    return "truncate " + rel


def op_rename():
    names = existing()
    if not names:
        return None
    src = rng.choice(names)
    dst = rng.choice(names) if rng.random() < 0.5 else new_name()
    if src == dst or os.path.isdir(os.path.join(top, dst)):
        return None
    os.rename(os.path.join(top, src), os.path.join(top, dst))
    return "rename %s %s" % (src, dst)


def op_save():
    # a save by write-then-rename, repeated: the temporary name's notices are left behind
    names = [n for n in existing() if single_link(n)]
    rel = rng.choice(names) if names else new_name()
    p = os.path.join(top, rel)
    if os.path.isdir(p):
        return None
    times = rng.choice([1, 2, 20, 100])
    for _ in range(times):
        write_new(p + ".tmp")
        os.rename(p + ".tmp", p)
    return "save %s x%d" % (rel, times)


def op_replace():
    # unlink then create at once: the kernel merges the two notices
    names = existing()
    if not names:
        return None
    rel = rng.choice(names)
    p = os.path.join(top, rel)
    os.unlink(p)
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, content()[:100])
    os.close(fd)
    return "replace " + rel


def op_unlink():
    names = existing()
    if not names:
        return None
    rel = rng.choice(names)
    os.unlink(os.path.join(top, rel))
    return "unlink " + rel


def op_link():
    names = existing()
    if not names:
        return None
    src = rng.choice(names)
    dst = new_name("l")
    if os.path.lexists(os.path.join(top, dst)):
        return None
    os.link(os.path.join(top, src), os.path.join(top, dst))
    if rng.random() < 0.7:  # a save through a link: the old name goes
        os.unlink(os.path.join(top, src))
        return "link %s %s and unlink %s" % (src, dst, src)
    return "link %s %s" % (src, dst)


def op_chmod():
    names = existing()
    if not names:
        return None
    rel = rng.choice(names)
    os.chmod(os.path.join(top, rel), rng.choice([0o600, 0o644, 0o640, 0o755]))
    return "chmod " + rel


def op_mkdir():
    d = os.path.join(some_dir(), "d%d" % rng.randrange(4))
    p = os.path.join(top, d)
    if os.path.lexists(p) or d.count("/") > 2:
        return None
    os.mkdir(p)
    for i in range(rng.randrange(3)):
        write_new(os.path.join(p, "f%d" % i))
    return "mkdir " + d


def op_move_dir():
    dirs = dirs_below(top)
    kind = rng.random()
    if kind < 0.4 and dirs:  # within the folder
        src = rng.choice(dirs)
        dst = os.path.join(some_dir(), "d%d" % rng.randrange(4))
        if dst == src or dst.startswith(src + "/") or os.path.lexists(os.path.join(top, dst)):
            return None
        os.rename(os.path.join(top, src), os.path.join(top, dst))
        return "move dir %s %s" % (src, dst)
    if kind < 0.7 and dirs:  # out of it
        src = rng.choice(dirs)
        dst = os.path.join(outside, "o%d" % rng.randrange(1000000))
        os.rename(os.path.join(top, src), dst)
        return "move dir %s out" % src
    parked = sorted(os.listdir(outside))
    if parked and rng.random() < 0.7:  # back in
        src = os.path.join(outside, rng.choice(parked))
    else:
        src = os.path.join(outside, "n%d" % rng.randrange(1000000))
        os.mkdir(src)
        for i in range(rng.randrange(1, 4)):
            write_new(os.path.join(src, "f%d" % i))
    dst = os.path.join(some_dir(), "d%d" % rng.randrange(4))
    if os.path.lexists(os.path.join(top, dst)) or dst.count("/") > 2:
        return None
    os.rename(src, os.path.join(top, dst))
    return "move dir in %s" % dst


ops = [(op_create, 4), (op_write, 5), (op_truncate, 2), (op_rename, 3), (op_save, 2), (op_replace, 3),
       (op_unlink, 2), (op_link, 1), (op_chmod, 1), (op_mkdir, 1), (op_move_dir, 1)]
choices = [f for f, w in ops for _ in range(w)]
kill_at = rng.randrange(count) if pidfile and rng.random() < 0.35 else -1
killed = None
history = {}  # name -> list of (time, present)
seen = set()


def snapshot():
    t = now()
    present = files_below(top)
    for n in present | seen:
        history.setdefault(n, []).append((t, n in present))
    seen.update(present)


snapshot()
for i in range(count):
    if i == kill_at:
        try:
            pid = int(open(pidfile).read().strip())
            os.kill(pid, signal.SIGKILL)
            killed = now()
            print("kill %.3f" % killed, flush=True)
        except (OSError, ValueError) as e:
            print("kill failed: %s" % e, flush=True)
    done = None
    for _ in range(5):
        try:
            done = rng.choice(choices)()
        except OSError as e:  # a name that went meanwhile, a rename the kernel refuses
            done = "refused: %s" % e
        if done:
            break
    snapshot()
    print("op %.3f %s" % (now(), done), flush=True)
    gap = rng.random()
    if gap < 0.55:
        pass  # a burst
    elif gap < 0.75:
        time.sleep(rng.choice([0.005, 0.05, 0.3]))
    else:
        time.sleep(rng.choice([1.5, 2.5, 4.5, 5.5, 7]))

end = now()
for n in sorted(files_below(top)):
    longest, since, after_kill = 0.0, None, False
    for t, present in history.get(n, []):
        if not present and since is None:
            since = t
        if not present and killed is not None and t >= killed:
            after_kill = True
        if present and since is not None:
            longest = max(longest, t - since)
            since = None
    print("absent %s %.3f" % (n, longest))
    if after_kill:
        print("absent_after_kill %s" % n)
