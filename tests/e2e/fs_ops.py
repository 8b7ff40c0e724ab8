#!/usr/bin/env python3
"""Seeded random file operations over a watched folder, for the file-integrity hunter.

One round: usage fs_ops.py SEED DIR OUTSIDE OPS [PIDFILE]
Runs OPS operations chosen by SEED in DIR (create, write, truncate, rename over and away, unlink then
create (also with the same size and times, the inode number often reused), link, chmod, directory moves within DIR and in and out of it through OUTSIDE, and with FS_OPS_MOUNTS mounts and binds over its folders), in bursts and
with gaps around the agent's quiet time (5 s); with a PIDFILE, the process it names may be killed
(SIGKILL) at a random operation, after which the rest run while it is down. Prints one line per
operation ("op T DESCRIPTION") and at the end, from snapshots of the folder taken after every
operation (the file system is the record, not what the operations meant to do):
  kill T                      when the agent was killed
  absent NAME SECONDS         for each file name that exists at the end, its longest absence
  absent_after_kill NAME      for each such name absent at some point after the kill
Names are relative to DIR; a file with more than one link is written only through a name in DIR, and
its other names are in DIR too (unless a folder holding one was moved out). With FS_OPS_LINKS=1 symbolic
links to folders are made, pointed elsewhere and removed in DIR (to folders beside them, to DIR itself
and to folders of OUTSIDE.links), and those outside folders are written, removed and made again,
renamed away and replaced at their own place: the names are then those find -L lists (through the
links, not into a link back to a folder of its own path). With FS_OPS_TARGET_SWAPS=1 besides, the
folder such a link leads to, or a folder above it, is replaced at its own place now and then (see
op_swap_target), a few times in a row and at the round's end too.
"""
import ctypes
import mmap
import os
import random
import select
import signal
import subprocess
import sys
import time

seed, top, outside, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pidfile = sys.argv[5] if len(sys.argv) > 5 else None
rng = random.Random(seed)
# FS_OPS_VIA: another mount of DIR (a bind mount): some changes are made through it. FS_OPS_MOUNTS=1:
# file systems (tmpfs, an overlay of the folder itself, a folder of OUTSIDE.bind or another folder
# below DIR bound there) are mounted over folders below DIR and taken away again, and the folders of
# OUTSIDE.bind are written at their own place.
via = os.environ.get("FS_OPS_VIA")
# A mount has every set scanned again, which mends whatever the monitor missed before it: two rounds
# in five make none (drawn apart from the operations, so that a seed's operations stay its own).
mounts = os.environ.get("FS_OPS_MOUNTS") == "1" and random.Random(seed * 31 + 7).random() < 0.6
links = os.environ.get("FS_OPS_LINKS") == "1"
# FS_OPS_USER=NAME: DIR/NAME is a folder of the local user nobody, who puts there (as nobody) what a
# root-run reader must not take for a file of theirs: links to the root-only files of FS_OPS_SECRET (a
# folder root alone may enter; not where links are followed, whose hashes read through a link are
# what the set asks for), to devices and FIFOs, FIFOs, sparse files of 2 TB, folders swapped for links,
# and names churned between a file and a link.
user_dir = os.environ.get("FS_OPS_USER")
secret = os.environ.get("FS_OPS_SECRET")


def users(rel):
    return bool(user_dir) and (rel == user_dir or rel.startswith(user_dir + "/"))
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
    """The folders below root, not symbolic links to folders (below DIR, not the user's folder: root's
    operations leave it to its owner)."""
    out = []
    for d, subdirs, _ in os.walk(root):
        for s in list(subdirs):
            p = os.path.join(d, s)
            if root == top and users(os.path.relpath(p, root)):
                subdirs.remove(s)
            elif not os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def files_through_links(root):
    """The files below root as find -L names them: through symbolic links to folders, not into a link
    that leads back to a folder of its own path."""
    out = set()

    def walk(d, rel, ancestors):
        try:
            st = os.stat(d)
            names = os.listdir(d)
        except OSError:
            return
        if (st.st_dev, st.st_ino) in ancestors:
            return
        ancestors = ancestors + [(st.st_dev, st.st_ino)]
        for n in names:
            p = os.path.join(d, n)
            r = os.path.join(rel, n) if rel else n
            if os.path.isdir(p):
                walk(p, r, ancestors)
            elif os.path.isfile(p) and not os.path.islink(p):
                out.add(r)
    walk(root, "", [])
    return out


def some_dir():
    return rng.choice([""] + dirs_below(top))


def new_name(prefix="f"):
    return os.path.join(some_dir(), "%s%d" % (prefix, rng.randrange(12)))


def content():
    n = rng.choice([0, 1, 7, 100, 4096, 70000])
    return bytes(rng.randrange(256) for _ in range(min(n, 512))) * (n // 512 + 1) if n else b""


def existing():
    return sorted(n for n in files_below(top) if not users(n))


def at(rel):
    """The path of rel, through the other mount now and then: the same file either way."""
    return os.path.join(via if via and rng.random() < 0.3 else top, rel)


def written(min_size=0):
    """A file with one link (see above) and at least min_size bytes, or None."""
    names = [n for n in existing() if single_link(n) and os.path.getsize(os.path.join(top, n)) >= min_size]
    return rng.choice(names) if names else None


def single_link(rel):
    try:
        return os.lstat(os.path.join(top, rel)).st_nlink == 1
    except OSError:
        return False


def write_new(path):
    with open(path, "wb") as f:
        f.write(content()[: rng.choice([0, 1, 7, 100, 4096, 70000])])


def new_folder(parent, prefix, files):
    """A new folder in parent (prefix and a number) holding one to three files (files and a number)."""
    src = os.path.join(parent, "%s%d" % (prefix, rng.randrange(1000000)))
    os.mkdir(src)
    for i in range(rng.randrange(1, 4)):
        write_new(os.path.join(src, "%s%d" % (files, i)))
    return src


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
    with open(at(rel), "r+b" if rng.random() < 0.5 else "ab") as f:
        if f.mode == "r+b":
            f.seek(rng.randrange(8))
        f.write(b"w%d" % rng.randrange(1000))
    return "write " + rel


def op_truncate():
    names = [n for n in existing() if single_link(n)]
    if not names:
        return None
    rel = rng.choice(names)
    os.truncate(at(rel), rng.choice([0, 1, 3, 50]))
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


def op_link_write():
    # a file with two or more names in the folder written, cut or mapped through one of them: the
    # kernel names only that one
    multi = [n for n in existing() if not single_link(n)]
    if not multi or rng.random() < 0.3:
        src = written()
        dst = new_name("l")
        if not src or os.path.lexists(os.path.join(top, dst)):
            return None
        os.link(os.path.join(top, src), os.path.join(top, dst))
        multi = [src, dst]
    rel = rng.choice(multi)
    p = at(rel)
    kind = rng.random()
    if kind < 0.4:
        with open(p, "ab") as f:
            f.write(b"k%d" % rng.randrange(1000))
        return "append through link " + rel
    if kind < 0.6:
        os.truncate(p, rng.choice([0, 2, 30]))
        return "truncate through link " + rel
    if kind < 0.8 and os.path.getsize(p) > 0:
        with open(p, "r+b") as f:
            m = mmap.mmap(f.fileno(), 0)
            m[0] = (m[0] + 1) % 256
            m.close()
        return "mmap through link " + rel
    with open(p, "r+b") as f:
        f.write(b"o%d" % rng.randrange(1000))
    return "overwrite through link " + rel


def op_chmod():
    names = existing()
    if not names:
        return None
    rel = rng.choice(names)
    os.chmod(os.path.join(top, rel), rng.choice([0o600, 0o644, 0o640, 0o755, 0o000]))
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
        src = new_folder(outside, "n", "f")
    dst = os.path.join(some_dir(), "d%d" % rng.randrange(4))
    if os.path.lexists(os.path.join(top, dst)) or dst.count("/") > 2:
        return None
    os.rename(src, os.path.join(top, dst))
    return "move dir in %s" % dst


def op_mmap():
    # a change through a shared mapping: no write() for the kernel to give notice of
    rel = written(1)
    if not rel:
        return None
    with open(at(rel), "r+b") as f:
        m = mmap.mmap(f.fileno(), 0)
        for _ in range(rng.choice([1, 3])):
            i = rng.randrange(len(m))
            m[i] = (m[i] + 1 + rng.randrange(255)) % 256
        if rng.random() < 0.5:
            m.flush()
        m.close()
    return "mmap " + rel


def changed_content():
    """A file of one link and one byte or more, its status, and its content with one byte changed."""
    rel = written(1)
    if not rel:
        return None, None, None
    st = os.lstat(os.path.join(top, rel))
    with open(os.path.join(top, rel), "rb") as f:
        data = bytearray(f.read())
    i = rng.randrange(len(data))
    data[i] = (data[i] + 1 + rng.randrange(255)) % 256
    return rel, st, data


def op_same_stamp():
    # the content changed, the size and times kept (touch -r): saved over it by a rename, or in place
    rel, st, data = changed_content()
    if not rel:
        return None
    p = os.path.join(top, rel)
    if rng.random() < 0.5:
        tmp = p + ".new"
        with open(tmp, "wb") as f:
            f.write(data)
        os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.rename(tmp, p)
        return "same size and time, saved over " + rel
    with open(at(rel), "r+b") as f:
        f.write(data)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    return "same size and time, in place " + rel


def op_replace_same():
    # unlink and create in the same instant, with the same size and times, perhaps the same inode
    # number: only the content tells the new file from the old
    rel, st, data = changed_content()
    if not rel:
        return None
    p = os.path.join(top, rel)
    os.unlink(p)
    fd = os.open(at(rel), os.O_WRONLY | os.O_CREAT | os.O_EXCL, st.st_mode & 0o7777)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    return "unlink and create %s with the same size and times (inode %s)" % (
        rel, "number reused" if os.lstat(p).st_ino == st.st_ino else "new")


def op_mtime_back():
    # written, then its modification time set back (a year, to 2001, to the epoch)
    rel = written()
    if not rel:
        return None
    p = at(rel)
    with open(p, "ab") as f:
        f.write(b"b%d" % rng.randrange(1000))
    t = rng.choice([0, 1000000000, time.time() - 365 * 86400])
    os.utime(p, (t, t))
    return "mtime back " + rel


def op_reuse():
    # deleted and made again many times at once: inode numbers come back
    rel = written() if rng.random() < 0.7 else new_name()
    if not rel or os.path.isdir(os.path.join(top, rel)):
        return None
    times = rng.choice([2, 5, 50])
    for _ in range(times):
        p = at(rel)
        if os.path.lexists(p):
            os.unlink(p)
        write_new(p)
    return "unlink and create %s x%d" % (rel, times)


def op_append_renamed():
    # a writer holds the file with O_APPEND while it is renamed (perhaps over another), and writes on
    rel = written()
    if not rel:
        return None
    names = existing()
    dst = rng.choice(names) if rng.random() < 0.3 else new_name()
    if dst == rel or os.path.isdir(os.path.join(top, dst)):
        return None
    root = via if via and rng.random() < 0.3 else top
    fd = os.open(os.path.join(root, rel), os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, b"before")
        os.rename(os.path.join(root, rel), os.path.join(root, dst))
        for _ in range(rng.choice([1, 3])):
            os.write(fd, b"after%d" % rng.randrange(1000))
            if rng.random() < 0.3:
                time.sleep(rng.choice([0.01, 0.5]))
    finally:
        os.close(fd)
    return "append across rename %s %s" % (rel, dst)


libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]


def op_sparse():
    # holes: grown by truncate, written far past the end, or a hole punched (same size, zeros)
    rel = written()
    if not rel:
        return None
    p = at(rel)
    size = os.path.getsize(p)
    kind = rng.random()
    if kind < 0.35:
        os.truncate(p, size + rng.choice([1, 4096, 1 << 20]))
        return "grow by truncate " + rel
    if kind < 0.7 or size == 0:
        with open(p, "r+b") as f:
            f.seek(size + rng.choice([1, 4096, 1 << 20, 1 << 25]))
            f.write(b"far")
        return "write past the end " + rel
    fd = os.open(p, os.O_WRONLY)
    try:
        off = rng.randrange(size)
        # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
        if libc.fallocate(fd, 3, off, rng.choice([1, 100, 4096, 1 << 20])) != 0:
            return "refused: punch hole: %s" % os.strerror(ctypes.get_errno())
    finally:
        os.close(fd)
    return "punch a hole " + rel


def op_swap_dir():
    # a folder renamed away and another renamed into its place at once
    dirs = [d for d in dirs_below(top) if not os.path.ismount(os.path.join(top, d))]
    if not dirs:
        return None
    name = rng.choice(dirs)
    parked = os.path.join(outside, "o%d" % rng.randrange(1000000))
    others = [os.path.join(outside, n) for n in sorted(os.listdir(outside))]
    if others and rng.random() < 0.6:
        src = rng.choice(others)
    else:
        src = new_folder(outside, "n", "f")
    os.rename(os.path.join(top, name), parked)
    os.rename(src, os.path.join(top, name))
    return "swap dir " + name


def op_flood():
    # more changes at once than the kernel's queue of notices holds (16384): it drops the rest and
    # says so; one real change in the middle of them, a few of the files kept
    d = "flood%d" % rng.randrange(4)
    p = os.path.join(top, d)
    if os.path.lexists(p):
        return None
    os.mkdir(p)
    n = 17000
    for i in range(n):
        os.close(os.open(os.path.join(p, "x%d" % i), os.O_WRONLY | os.O_CREAT, 0o644))
        if i == n // 2:
            op_write()
    keep = rng.randrange(3)
    for i in range(keep, n):
        os.unlink(os.path.join(p, "x%d" % i))
    return "flood %s (%d files, %d kept)" % (d, n, keep)


def mount_table():
    """(point, device, type) of each mount below DIR, in mounting order."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            path = fields[4].replace("\\040", " ")
            if path.startswith(top + "/"):
                out.append((path, fields[2], fields[fields.index("-") + 1]))
    return out


def mount_target(stacked=True):
    """A folder of the two top levels below DIR to mount over (also one mounted over already, unless
    not stacked), relative to DIR; None when there is none or no mounts are made."""
    if not mounts:
        return None
    dirs = [d for d in dirs_below(top) if d.count("/") < 2 and (stacked or not os.path.ismount(os.path.join(top, d)))]
    return rng.choice(dirs) if dirs else None


def op_mount():
    # a file system mounted over a folder: what was below it is hidden, what it holds appears
    rel = mount_target()
    if not rel:
        return None
    p = os.path.join(top, rel)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", p], check=True)
    for i in range(rng.randrange(3)):
        write_new(os.path.join(p, "m%d" % i))
    return "mount tmpfs on " + os.path.relpath(p, top)


def op_overlay():
    # an overlay mounted over a folder, the folder itself below it: its files stay as they were until
    # written, then the written ones are copies in the upper layer
    rel = mount_target(stacked=False)
    if not rel:
        return None
    p = os.path.join(top, rel)
    layers = os.path.join(outside + ".overlay", "%d" % rng.randrange(1000000))
    os.makedirs(layers + "/upper")
    os.makedirs(layers + "/work")
    r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (p, layers, layers), p],
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return "refused: overlay on %s: %s" % (os.path.relpath(p, top), r.stderr.strip())
    for i in range(rng.randrange(3)):
        write_new(os.path.join(p, "v%d" % i))
    return "mount overlay on " + os.path.relpath(p, top)


def bind_sources():
    root = outside + ".bind"
    os.makedirs(root, exist_ok=True)
    return root, [os.path.join(root, n) for n in sorted(os.listdir(root))]


def op_bind():
    # a folder bound over a watched one: one that lies outside (and is written there), or another
    # watched folder, then seen at two places
    dst = mount_target()
    if not dst:
        return None
    root, sources = bind_sources()
    if rng.random() < 0.5:
        others = [d for d in dirs_below(top) if d != dst and not d.startswith(dst + "/") and
                  not dst.startswith(d + "/")]
        if not others:
            return None
        src = os.path.join(top, rng.choice(others))
    elif sources and rng.random() < 0.6:
        src = rng.choice(sources)
    else:
        src = new_folder(root, "b", "e")
    subprocess.run(["mount", "--bind", src, os.path.join(top, dst)], check=True)
    return "bind %s on %s" % (os.path.relpath(src, top) if src.startswith(top + "/") else src, dst)


def op_write_source():
    # a folder that may be bound below DIR written at its own place: no name below DIR in the notice
    if not mounts:
        return None
    _, sources = bind_sources()
    if not sources:
        return None
    src = rng.choice(sources)
    names = sorted(os.listdir(src))
    kind = rng.random()
    if kind < 0.4 or not names:
        write_new(os.path.join(src, "e%d" % rng.randrange(6)))
        return "write at the source " + src
    p = os.path.join(src, rng.choice(names))
    if os.path.isdir(p):
        return None
    if kind < 0.8:
        with open(p, "ab") as f:
            f.write(b"s%d" % rng.randrange(1000))
        return "append at the source " + p
    os.unlink(p)
    return "unlink at the source " + p


def op_umount():
    # the file system taken away again: the folder's own files are back. An overlay goes from every
    # place it is seen at (bound elsewhere, or a copy propagated to a bind): taken away from one of
    # them, its lower layer would lie bare there while the overlay still shows it at another, and a
    # name made or removed in a lower layer at its own place is undefined in an overlay (Linux may
    # list a name it cannot open, or open one it lists no more)
    table = mount_table()
    if not mounts or not table:
        return None
    p = rng.choice(table)[0]
    _, device, kind = [m for m in table if m[0] == p][-1]  # the topmost at p is the one taken away
    if subprocess.run(["umount", p], stderr=subprocess.DEVNULL).returncode != 0:
        r = subprocess.run(["umount", "-l", p], stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:  # gone with another taken away before it (mounts propagate between binds)
            return "refused: umount %s: %s" % (os.path.relpath(p, top), r.stderr.strip())
    done = [p]
    # (each umount takes the topmost mount at its point, the overlay or what was mounted over it)
    for _ in range(32 if kind == "overlay" else 0):
        left = [q for q, d, k in reversed(mount_table()) if d == device and k == "overlay"]
        if not left:
            break
        subprocess.run(["umount", "-l", left[0]], stderr=subprocess.DEVNULL)
        done.append(left[0])
    return "umount " + " ".join(os.path.relpath(q, top) for q in done)


def link_targets():
    """The folders outside that links may lead to."""
    root = outside + ".links"
    os.makedirs(root, exist_ok=True)
    return root, [os.path.join(root, n) for n in sorted(os.listdir(root))]


def links_below(root):
    out = []
    for d, subdirs, files in os.walk(root):
        for n in subdirs + files:
            p = os.path.join(d, n)
            if os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def op_symlink():
    # a symbolic link to a folder made, pointed elsewhere at once (a new link renamed over it) or
    # removed: to a folder beside it, to DIR itself (a link back), to one outside, or to nothing yet
    if not links:
        return None
    have = links_below(top)
    kind = rng.random()
    if have and kind < 0.25:
        rel = rng.choice(have)
        os.unlink(os.path.join(top, rel))
        return "remove link " + rel
    rel = rng.choice(have) if have and kind < 0.55 else new_name("s")
    p = os.path.join(top, rel)
    if os.path.lexists(p) and not os.path.islink(p):
        return None
    root, targets = link_targets()
    pick = rng.random()
    if pick < 0.3 and dirs_below(top):
        inside = rng.choice(dirs_below(top))
        # relative or absolute, as people write them
        target = os.path.relpath(os.path.join(top, inside), os.path.dirname(p)) if rng.random() < 0.5 else \
            os.path.join(top, inside)
    elif pick < 0.4:
        target = top
    elif pick < 0.5:
        target = os.path.join(root, "t%d" % rng.randrange(1000000))  # made later, perhaps
    else:
        target = rng.choice(targets) if targets and rng.random() < 0.6 else new_folder(root, "t", "g")
    tmp = p + ".ln"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.rename(tmp, p)
    return "link %s -> %s" % (rel, target)


def op_link_target():
    # a folder that links may lead to, changed at its own place: a file written, made or removed; the
    # folder removed and made again (with new files, perhaps the same names); renamed away and another
    # renamed into its place; a link's missing target made
    if not links:
        return None
    root, targets = link_targets()
    kind = rng.random()
    if kind < 0.15 or not targets:
        wanted = []
        for rel in links_below(top):
            t = os.path.join(os.path.dirname(os.path.join(top, rel)), os.readlink(os.path.join(top, rel)))
            if t.startswith(root + "/") and not os.path.lexists(t):
                wanted.append(t)
        if not wanted:
            return None
        t = rng.choice(wanted)
        os.mkdir(t)
        for i in range(rng.randrange(3)):
            write_new(os.path.join(t, "g%d" % i))
        return "make the missing target " + t
    t = rng.choice(targets)
    if kind < 0.45:
        names = sorted(n for n in os.listdir(t) if os.path.isfile(os.path.join(t, n)))
        if names and rng.random() < 0.6:
            p = os.path.join(t, rng.choice(names))
            if rng.random() < 0.7:
                with open(p, "ab") as f:
                    f.write(b"t%d" % rng.randrange(1000))
                return "append at the target " + p
            os.unlink(p)
            return "unlink at the target " + p
        write_new(os.path.join(t, "g%d" % rng.randrange(5)))
        return "write at the target " + t
    if kind < 0.8:
        subprocess.run(["rm", "-rf", t], check=True)
        if rng.random() < 0.3:
            time.sleep(rng.choice([0.01, 0.3]))
        os.mkdir(t)
        for i in range(rng.randrange(4)):
            write_new(os.path.join(t, "g%d" % i))
        return "remove and make again the target " + t
    parked = os.path.join(root, "p%d" % rng.randrange(1000000))
    os.rename(t, parked)
    src = new_folder(root, "n", "g")
    os.rename(src, t)
    return "swap the target " + t


def as_user(fn):
    """fn() in a child process as the local user nobody: its text, or what refused it."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # whatever happens here, the child ends here: it must not go on with the parent's operations
        try:
            os.close(r)
            try:
                os.setgroups([])
                os.setresgid(65534, 65534, 65534)
                os.setresuid(65534, 65534, 65534)
                out = fn() or "refused: nothing to do"
            except OSError as e:
                out = "refused: %s" % e
            except BaseException as e:
                out = "failed: %r" % e
            os.write(w, out.encode(errors="replace"))
        finally:
            os._exit(0)
    os.close(w)
    out = b""
    while True:
        chunk = os.read(r, 4096)
        if not chunk:
            break
        out += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return out.decode(errors="replace")


def user_name():
    """A name in the user's folder (some in a folder of theirs), relative to DIR."""
    sub = rng.choice(["", "", "k%d/" % rng.randrange(2)])
    return "%s/%s%s%d" % (user_dir, sub, rng.choice("abc"), rng.randrange(5))


def put_at(p, make):
    """make(tmp) a new entry beside p, then rename it over p (as tools save), or make it at p at once
    when p is free; a folder at p is left alone."""
    os.makedirs(os.path.dirname(p), exist_ok=True)
    if os.path.isdir(p) and not os.path.islink(p):
        return False
    if not os.path.lexists(p) and rng.random() < 0.5:
        make(p)
        return True
    tmp = p + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    make(tmp)
    os.rename(tmp, p)
    return True


def link_targets_of_user():
    targets = ["/dev/zero", "/dev/urandom", "/dev/null", os.path.join(top, user_dir, "a0")]
    if secret and not links:
        targets += [os.path.join(secret, "f")] * 4
    return targets


def op_user_link():
    rel, target = user_name(), rng.choice(link_targets_of_user())
    p = os.path.join(top, rel)
    return as_user(lambda: put_at(p, lambda q: os.symlink(target, q)) and "user link %s -> %s" % (rel, target))


def op_user_fifo():
    rel = user_name()
    p = os.path.join(top, rel)
    return as_user(lambda: put_at(p, os.mkfifo) and "user fifo " + rel)


def op_user_sparse():
    rel = user_name()
    size = rng.choice([2 << 40, 2 << 40, 64 << 20, 200 << 20])
    pieces = [(rng.randrange(size), b"data %d" % rng.randrange(1000)) for _ in range(rng.randrange(3))]
    p = os.path.join(top, rel)

    def make(q):
        with open(q, "wb") as f:
            f.truncate(size)
            for at, data in pieces:
                f.seek(min(at, size - len(data)))
                f.write(data)
    return as_user(lambda: put_at(p, make) and "user sparse %s (%d bytes, %d pieces of data)" % (rel, size, len(pieces)))


def op_user_write():
    rel = user_name()
    p = os.path.join(top, rel)
    data = content()[:4096]

    def make(q):
        with open(q, "wb") as f:
            f.write(data)
    return as_user(lambda: put_at(p, make) and "user write " + rel)


def op_user_swap_dir():
    # a folder of the user's swapped for a link (to the root-only folder, or where links are followed
    # to another folder of theirs): where it was, or where a rename just took it before it went on
    d = os.path.join(top, user_dir, "k%d" % rng.randrange(2))
    target = secret if secret and not links else os.path.join(top, user_dir, "t")
    away = d + ".%d" % rng.randrange(1000)
    second = rng.random() < 0.5

    def do():
        if not os.path.isdir(d) or os.path.islink(d):
            if os.path.lexists(d):
                os.unlink(d)
            os.mkdir(d)
            with open(os.path.join(d, "f"), "w") as f:
                f.write("the user's own\n")
            return "user folder " + os.path.relpath(d, top)
        with open(os.path.join(d, "f"), "a") as f:
            f.write("more\n")
        if target != secret:
            os.makedirs(target, exist_ok=True)
        os.rename(d, away)
        at = d
        if second:
            at = away
            os.rename(away, away + "x")
        os.symlink(target, at)
        return "user folder %s swapped for a link at %s -> %s" % (os.path.relpath(d, top), os.path.relpath(at, top), target)
    return as_user(do)


def op_user_churn():
    # names by turns a file and a link: renamed over (as tools save), or removed and made again (rm,
    # then a write or ln -s), in a burst or paced
    names = [user_name() for _ in range(rng.randrange(1, 6))]
    times = rng.choice([10, 50, 200])
    target = rng.choice(link_targets_of_user())
    remake = rng.random() < 0.5
    pause = rng.choice([0, 0, 0.02, 0.05])

    def remade(p, make):
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if os.path.isdir(p) and not os.path.islink(p):
            return
        if os.path.lexists(p):
            os.unlink(p)
        make(p)

    def do():
        place = remade if remake else put_at
        for i in range(times):
            for rel in names:
                p = os.path.join(top, rel)
                if i % 2:
                    place(p, lambda q: open(q, "w").write("churn %d\n" % i))
                else:
                    place(p, lambda q: os.symlink(target, q))
            if pause:
                time.sleep(pause)
        return "user churn %s x%d (%s, links to %s, %.2f s apart)" % (
            " ".join(names), times, "removed and made again" if remake else "renamed over", target, pause)
    return as_user(do)


ops = [(op_create, 4), (op_write, 5), (op_truncate, 2), (op_rename, 3), (op_save, 2), (op_replace, 3),
       (op_unlink, 2), (op_link, 1), (op_chmod, 1), (op_mkdir, 1), (op_move_dir, 1), (op_mmap, 2),
       (op_same_stamp, 2), (op_mtime_back, 1), (op_reuse, 1), (op_append_renamed, 2), (op_sparse, 1),
       (op_swap_dir, 1), (op_mount, 1), (op_umount, 2), (op_replace_same, 2), (op_link_write, 2),
       (op_overlay, 1), (op_bind, 1), (op_write_source, 1), (op_symlink, 2), (op_link_target, 3)]
# The flood is left out of the hunter's rounds: the monitor reads its queue fast enough that it does
# not overflow, and 17,000 names made and removed take it longer to apply than a round waits.
if os.environ.get("FS_OPS_FLOOD") == "1":
    ops.append((op_flood, 1))
if user_dir:
    ops += [(op_user_link, 2), (op_user_fifo, 1), (op_user_sparse, 2), (op_user_write, 2), (op_user_swap_dir, 2),
            (op_user_churn, 1)]
choices = [f for f, w in ops for _ in range(w)]
# FS_OPS_ASK_SCAN: a command that asks the agent for a scan and ends when it ended (not run with
# FS_OPS_FAST, where the folder is flipped once). Meanwhile the user flips a folder of theirs (with a
# subfolder s) with a link to a tree that has an s too (the root-only folder, or where links are
# followed a folder of theirs), back and forth as fast as they can: the walk lists the folder, then
# enters s through the link. Drawn apart from the operations, so that a seed's operations stay its own.
ask_scan = os.environ.get("FS_OPS_ASK_SCAN")
flips = random.Random(seed * 37 + 11)


def op_user_flip():
    d = os.path.join(top, user_dir, "m")
    target = secret if secret and not links else os.path.join(top, user_dir, "t")
    seconds = flips.choice([1, 3, 6])
    leave_link = flips.random() < 0.5
    away = d + ".%d" % flips.randrange(1000000)  # (where the folder is while the link is at its name)
    # Now and then the churn outlasts the scan by minutes: what it asked for (the scans of its sets,
    # and the one asked for with it) must still start, and end, within a bound after it stops.
    long_churn = flips.random() < 0.15
    # (the command's output ends when it ends: the user's process sees that, not its status)
    asked = subprocess.Popen(["sh", "-c", ask_scan], stdout=subprocess.PIPE) if ask_scan and not fast else None

    def do():
        n = 0
        if os.path.islink(d) or (os.path.lexists(d) and not os.path.isdir(d)):
            os.unlink(d)
        if not os.path.isdir(os.path.join(d, "s")):
            os.makedirs(os.path.join(d, "s"), exist_ok=True)
            with open(os.path.join(d, "s", "f"), "w") as f:
                f.write("the user's own\n")
        if target != secret:
            os.makedirs(os.path.join(target, "s"), exist_ok=True)
        # (30 s at most: a scan that waits for the flips to end is not waited for; a long churn goes on
        # for two minutes whatever the scan does)
        began = time.monotonic()
        end, last = began + (0 if fast else 120 if long_churn else seconds), began + 30
        ended = lambda: time.monotonic() >= end and (
            not asked or time.monotonic() >= last or select.select([asked.stdout], [], [], 0)[0])
        while True:
            os.rename(d, away)
            os.symlink(target, d)
            n += 1
            if ended() and leave_link:
                break
            os.unlink(d)
            os.rename(away, d)
            if ended():
                break
        return "user folder %s flipped %d times with a link -> %s%s in %.0f s, left a %s" % (
            os.path.relpath(d, top), n, target, " during a scan" if asked else "", time.monotonic() - began,
            "link" if leave_link else "folder")
    done = as_user(do)
    if asked:
        asked.communicate()
    return done


# FS_OPS_TARGET_SWAPS=1 (with FS_OPS_LINKS): now and then, after an operation, the folder a followed link
# leads to, or a folder above it, is replaced at its own place: renamed away (beside it, or into another
# folder) and another made at its name down to where the link leads (with files or none, at once or a
# moment later), swapped with a folder made ready, or exchanged with one in a single rename; then files
# are written in both, the new one and the one renamed away. Now and then a link to a folder two levels
# below OUTSIDE.links is made first, so that there are folders above a target. Drawn apart from the
# operations, so that a seed's operations stay its own.
target_swaps = links and os.environ.get("FS_OPS_TARGET_SWAPS") == "1"
swaps = random.Random(seed * 43 + 17)


def swap_write(path, prefix):
    with open(os.path.join(path, "%s%d" % (prefix, swaps.randrange(4))), "ab") as f:
        f.write(b"w%d\n" % swaps.randrange(1000) * swaps.choice([1, 50, 3000]))


def swap_folder(path, deeper, files):
    """path made, with the folders of `deeper` below it, and in the deepest one `files` files."""
    d = os.path.join(path, deeper) if deeper else path
    os.makedirs(d)
    for i in range(files):
        swap_write(d, "h")


def op_swap_target(after=None):
    """One replacement; after (the target and the folder replaced the time before): a folder from
    that target up to the one made at the replaced one's name, where the link still leads there."""
    root, _ = link_targets()
    if after is None and swaps.random() < 0.25:
        t = os.path.join(root, "a%d" % swaps.randrange(1000000), "b%d" % swaps.randrange(100))
        swap_folder(t, "", swaps.randrange(1, 3))
        p = os.path.join(top, "s%d" % swaps.randrange(12))
        if not os.path.lexists(p) or os.path.islink(p):
            os.symlink(t, p + ".ln")
            os.rename(p + ".ln", p)
    wanted = []
    for rel in links_below(top):
        t = os.path.normpath(os.path.join(os.path.dirname(os.path.join(top, rel)), os.readlink(os.path.join(top, rel))))
        if t.startswith(root + "/") and os.path.isdir(t) and not os.path.islink(t):
            wanted.append(t)
    if not wanted:
        return None, None
    t = swaps.choice(sorted(set(wanted)))
    # the target itself or a folder above it (OUTSIDE.links itself now and then)
    ups = [t]
    while os.path.dirname(ups[-1]) != os.path.dirname(root):
        ups.append(os.path.dirname(ups[-1]))
    d = swaps.choice(ups[:-1]) if len(ups) > 1 and swaps.random() < 0.9 else ups[-1] if swaps.random() < 0.2 else t
    if after and after[0] in wanted:
        t, below = after[0], [after[0]]
        while below[-1] != after[1] and below[-1].startswith(after[1] + "/"):
            below.append(os.path.dirname(below[-1]))
        d = swaps.choice(below)
    deeper = os.path.relpath(t, d) if d != t else ""
    files = swaps.choice([0, 1, 2])
    kind = swaps.random()
    if kind < 0.35:
        where = os.path.dirname(d) if swaps.random() < 0.7 else root if d != root else outside
        parked = os.path.join(where, "q%d" % swaps.randrange(1000000))
        os.rename(d, parked)
        pause = swaps.choice([0, 0, 0.01, 0.3])
        if pause:
            time.sleep(pause)
        swap_folder(d, deeper, files)
        how = "renamed away to %s and made again%s" % (parked, " after %.2f s" % pause if pause else "")
    elif kind < 0.75:
        ready = os.path.join(os.path.dirname(d), "r%d" % swaps.randrange(1000000))
        swap_folder(ready, deeper, files)
        parked = os.path.join(os.path.dirname(d), "q%d" % swaps.randrange(1000000))
        os.rename(d, parked)
        os.rename(ready, d)
        how = "swapped with a folder made ready, the old one at " + parked
    else:
        parked = os.path.join(os.path.dirname(d), "x%d" % swaps.randrange(1000000))
        swap_folder(parked, deeper, files)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.renameat2(-100, parked.encode(), -100, d.encode(), 2) != 0:  # RENAME_EXCHANGE
            return "refused: exchange " + os.strerror(ctypes.get_errno()), None
        how = "exchanged with a folder made ready, the old one at " + parked
    # files written in both: the new one, and the old one where it went
    if swaps.random() < 0.7:
        swap_write(t, "w")
        old = os.path.join(parked, deeper) if deeper else parked
        if os.path.isdir(old):
            swap_write(old, "w")
        how += ", written in both"
    return ("replace %s (above the target %s): %s" % (d, t, how) if d != t else
            "replace the target %s: %s" % (t, how)), (t, d)

def swap_targets(times):
    """Folders links lead to replaced, `times` in a row: a folder made at the name of one replaced is
    replaced in turn, at once or once the change before has been taken and applied (the quiet time and
    a pass: the sets it had scanned again do not stand in for the next)."""
    replaced = None
    for i in range(times):
        if i:
            pace(swaps.choice([0, 0.05, 0.5, 8, 12]))
        try:
            swapped, replaced = op_swap_target(replaced)
        except OSError as e:
            swapped, replaced = "refused: %s" % e, None
        if swapped:
            snapshot()
            print("op %.3f %s" % (now(), swapped), flush=True)


kill_at = rng.randrange(count) if pidfile and rng.random() < 0.35 else -1
killed = None
history = {}  # name -> list of (time, present)
seen = set()


def snapshot():
    t = now()
    present = files_through_links(top) if links else files_below(top)
    for n in present | seen:
        history.setdefault(n, []).append((t, n in present))
    seen.update(present)


# FS_OPS_FAST=1: the gaps between operations are left out (drawn all the same, so that the seed's
# operations stay its own): a round played only for the state it leaves.
fast = os.environ.get("FS_OPS_FAST") == "1"


def pace(seconds):
    if not fast:
        time.sleep(seconds)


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
    if target_swaps and swaps.random() < 0.15:
        swap_targets(swaps.choice([1, 1, 2, 3]))
    if user_dir and ask_scan and flips.random() < 0.08:
        print("op %.3f %s" % (now(), op_user_flip()), flush=True)
        snapshot()
    gap = rng.random()
    if gap < 0.55:
        pass  # a burst
    elif gap < 0.75:
        pace(rng.choice([0.005, 0.05, 0.3]))
    else:
        pace(rng.choice([1.5, 2.5, 4.5, 5.5, 7]))

# The round ends now and then with such replacements: no later change of the round has the sets
# scanned again over what the monitor may have missed in them.
if target_swaps and swaps.random() < 0.35:
    swap_targets(swaps.choice([2, 3]))

end = now()
for n in sorted(files_through_links(top) if links else files_below(top)):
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
