#!/usr/bin/python3
"""A file system in memory that keeps what was written apart from what was flushed, and
on a "cut" throws away everything not flushed, as a power cut does to a disk.

Usage: power_cut_fs.py MODEL MOUNTPOINT

MODEL is what a flush makes durable:
  strict   the POSIX minimum: a file's data and attributes after the file's fsync, a
           folder's entries after the folder's fsync (a file named by a flushed entry but
           never flushed itself comes back empty);
  ordered  as ext4 and XFS journal it: any fsync makes everything done before it durable.

Driven through extended attributes of the mount's root, answered before the call returns:
  setxattr user.power-cut.cut   throws away every unflushed change;
  setxattr user.power-cut.sync  makes everything durable (a sync(1) of the whole disk).

It runs in the foreground until unmounted. Only one request is served at a time, so every
operation is atomic against the others.
"""
import copy
import errno
import os
import stat
import sys
import time

import fusepy

ROOT = 1


class Node:
    """An inode: a file's bytes, or a folder's entries (name -> inode number)."""

    def __init__(self, mode, now):
        self.mode = mode
        self.uid = 0
        self.gid = 0
        self.atime = self.mtime = self.ctime = now
        self.data = bytearray() if stat.S_ISREG(mode) else None
        self.entries = {} if stat.S_ISDIR(mode) else None

    def durable_copy(self):
        """What the disk holds of this inode once it is flushed: an own copy."""
        return copy.deepcopy(self)


class State:
    def __init__(self):
        self.nodes = {ROOT: Node(stat.S_IFDIR | 0o755, time.time_ns())}
        self.next_ino = ROOT + 1


# utimensat's "leave it" and "now", as libfuse hands them on in a time's nanoseconds.
UTIME_NOW = (1 << 30) - 1
UTIME_OMIT = (1 << 30) - 2


class PowerCutFs:
    use_ns = True
    # Without it libfuse 2 drops a time change that sets only one of the two times (a
    # futimens that leaves the access time alone).
    flag_utime_omit_ok = 1

    def __init__(self, model):
        self.model = model
        self.now = State()  # what every process sees
        self.disk = copy.deepcopy(self.now)  # what survives a cut
        self.handles = {}  # fh -> inode number
        self.next_fh = 1

    # ---- paths and inodes -------------------------------------------------------------

    def _lookup(self, path):
        ino = ROOT
        for part in path.split("/"):
            if not part:
                continue
            node = self.now.nodes[ino]
            if node.entries is None:
                raise fusepy.FuseOSError(errno.ENOTDIR)
            if part not in node.entries:
                raise fusepy.FuseOSError(errno.ENOENT)
            ino = node.entries[part]
        return ino

    def _parent(self, path):
        folder, _, name = path.rstrip("/").rpartition("/")
        ino = self._lookup(folder or "/")
        node = self.now.nodes[ino]
        if node.entries is None:
            raise fusepy.FuseOSError(errno.ENOTDIR)
        return node, name

    def _node(self, path, fh=None):
        if fh is not None and fh in self.handles:
            return self.handles[fh], self.now.nodes[self.handles[fh]]
        ino = self._lookup(path)
        return ino, self.now.nodes[ino]

    def _links(self, state, ino):
        return sum(1 for n in state.nodes.values() if n.entries for e in n.entries.values()
                   if e == ino)

    def _new(self, parent, name, mode):
        if name in parent.entries:
            raise fusepy.FuseOSError(errno.EEXIST)
        now = time.time_ns()
        ino = self.now.next_ino
        self.now.next_ino += 1
        self.now.nodes[ino] = Node(mode, now)
        parent.entries[name] = ino
        parent.mtime = parent.ctime = now
        return ino

    def _forget_unreferenced(self, state, keep=()):
        referenced = {ROOT} | set(keep)
        for node in state.nodes.values():
            if node.entries:
                referenced.update(node.entries.values())
        for ino in list(state.nodes):
            if ino not in referenced:
                del state.nodes[ino]

    # ---- flushes and cuts -------------------------------------------------------------

    def _flush(self, ino):
        if self.model == "ordered":
            self.disk = copy.deepcopy(self.now)
            return
        node = self.now.nodes[ino]
        durable = node.durable_copy()
        kept = self.disk.nodes.get(ino)
        if node.entries is not None:
            # A folder: its entries, and an empty inode for each new name it holds.
            for child in node.entries.values():
                if child not in self.disk.nodes:
                    fresh = self.now.nodes[child].durable_copy()
                    if fresh.data is not None:
                        fresh.data = bytearray()
                    if fresh.entries is not None:
                        fresh.entries = {}
                    self.disk.nodes[child] = fresh
        elif kept is not None and kept.entries is not None:
            durable.entries = kept.entries
        self.disk.nodes[ino] = durable
        self.disk.next_ino = max(self.disk.next_ino, self.now.next_ino)

    def _cut(self):
        self.disk.next_ino = max(self.disk.next_ino, self.now.next_ino)
        self._forget_unreferenced(self.disk)
        self.now = copy.deepcopy(self.disk)
        self.handles.clear()

    # ---- operations -------------------------------------------------------------------

    def __call__(self, op, *args):
        method = getattr(self, op, None)
        if method is None:
            raise fusepy.FuseOSError(errno.ENOSYS)
        return method(*args)

    def getattr(self, path, fh=None):
        ino, node = self._node(path, fh)
        size = len(node.data) if node.data is not None else 4096
        return {"st_ino": ino, "st_mode": node.mode, "st_nlink": max(1, self._links(self.now, ino)),
                "st_uid": node.uid, "st_gid": node.gid, "st_size": size,
                "st_blocks": (size + 511) // 512, "st_atime": node.atime,
                "st_mtime": node.mtime, "st_ctime": node.ctime}

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 24, "f_bfree": 1 << 23,
                "f_bavail": 1 << 23, "f_files": 1 << 20, "f_ffree": 1 << 19,
                "f_favail": 1 << 19, "f_namemax": 255}

    def access(self, path, amode):
        self._lookup(path)
        return 0

    def readdir(self, path, fh):
        _, node = self._node(path)
        return [".", ".."] + list(node.entries)

    def opendir(self, path):
        return self._open_handle(self._lookup(path))

    def releasedir(self, path, fh):
        self.handles.pop(fh, None)
        return 0

    def fsyncdir(self, path, datasync, fh):
        self._flush(self.handles.get(fh) or self._lookup(path))
        return 0

    def mkdir(self, path, mode):
        parent, name = self._parent(path)
        self._new(parent, name, stat.S_IFDIR | (mode & 0o7777))
        return 0

    def rmdir(self, path):
        parent, name = self._parent(path)
        ino = self._lookup(path)
        if self.now.nodes[ino].entries:
            raise fusepy.FuseOSError(errno.ENOTEMPTY)
        del parent.entries[name]
        parent.mtime = parent.ctime = time.time_ns()
        return 0

    def _open_handle(self, ino):
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = ino
        return fh

    def create(self, path, mode, fi=None):
        parent, name = self._parent(path)
        return self._open_handle(self._new(parent, name, stat.S_IFREG | (mode & 0o7777)))

    def open(self, path, flags):
        ino = self._lookup(path)
        if flags & os.O_TRUNC:
            self._truncate(self.now.nodes[ino], 0)
        return self._open_handle(ino)

    def release(self, path, fh):
        self.handles.pop(fh, None)
        return 0

    def flush(self, path, fh):
        return 0

    def read(self, path, size, offset, fh):
        _, node = self._node(path, fh)
        if node.data is None:
            raise fusepy.FuseOSError(errno.EISDIR)
        node.atime = time.time_ns()
        return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        _, node = self._node(path, fh)
        if len(node.data) < offset:
            node.data.extend(bytes(offset - len(node.data)))
        node.data[offset:offset + len(data)] = data
        node.mtime = node.ctime = time.time_ns()
        return len(data)

    def _truncate(self, node, length):
        if node.data is None:
            raise fusepy.FuseOSError(errno.EISDIR)
        if length < len(node.data):
            del node.data[length:]
        else:
            node.data.extend(bytes(length - len(node.data)))
        node.mtime = node.ctime = time.time_ns()

    def truncate(self, path, length, fh=None):
        self._truncate(self._node(path, fh)[1], length)
        return 0

    def fsync(self, path, datasync, fh):
        self._flush(self._node(path, fh)[0])
        return 0

    def chmod(self, path, mode):
        _, node = self._node(path)
        node.mode = (node.mode & ~0o7777) | (mode & 0o7777)
        node.ctime = time.time_ns()
        return 0

    def chown(self, path, uid, gid):
        _, node = self._node(path)
        if uid != -1 and uid != 0xFFFFFFFF:
            node.uid = uid
        if gid != -1 and gid != 0xFFFFFFFF:
            node.gid = gid
        node.ctime = time.time_ns()
        return 0

    def utimens(self, path, times=None):
        _, node = self._node(path)
        now = time.time_ns()

        def chosen(asked, kept):
            # The special values come with a second count of 0.
            if asked == UTIME_OMIT:
                return kept
            return now if asked == UTIME_NOW else asked

        atime, mtime = times if times else (now, now)
        node.atime = chosen(atime, node.atime)
        node.mtime = chosen(mtime, node.mtime)
        node.ctime = now
        return 0

    def unlink(self, path):
        parent, name = self._parent(path)
        ino = self._lookup(path)
        if self.now.nodes[ino].entries is not None:
            raise fusepy.FuseOSError(errno.EISDIR)
        del parent.entries[name]
        now = time.time_ns()
        parent.mtime = parent.ctime = now
        self.now.nodes[ino].ctime = now
        self._forget_unreferenced(self.now, keep=self.handles.values())
        return 0

    def link(self, target, source):
        ino = self._lookup(source)
        if self.now.nodes[ino].entries is not None:
            raise fusepy.FuseOSError(errno.EPERM)
        parent, name = self._parent(target)
        if name in parent.entries:
            raise fusepy.FuseOSError(errno.EEXIST)
        parent.entries[name] = ino
        now = time.time_ns()
        parent.mtime = parent.ctime = self.now.nodes[ino].ctime = now
        return 0

    def rename(self, old, new):
        old_parent, old_name = self._parent(old)
        ino = self._lookup(old)
        new_parent, new_name = self._parent(new)
        replaced = new_parent.entries.get(new_name)
        if replaced is not None and self.now.nodes[replaced].entries:
            raise fusepy.FuseOSError(errno.ENOTEMPTY)
        del old_parent.entries[old_name]
        new_parent.entries[new_name] = ino
        now = time.time_ns()
        old_parent.mtime = old_parent.ctime = new_parent.mtime = new_parent.ctime = now
        self.now.nodes[ino].ctime = now
        self._forget_unreferenced(self.now, keep=self.handles.values())
        return 0

    def setxattr(self, path, name, value, options, position=0):
        if path == "/" and name == "user.power-cut.cut":
            self._cut()
            return 0
        if path == "/" and name == "user.power-cut.sync":
            self.disk = copy.deepcopy(self.now)
            return 0
        raise fusepy.FuseOSError(errno.ENOTSUP)

    def getxattr(self, path, name, position=0):
        raise fusepy.FuseOSError(errno.ENODATA)

    def listxattr(self, path):
        return []


def main():
    model, mountpoint = sys.argv[1], sys.argv[2]
    if model not in ("strict", "ordered"):
        sys.exit(f"power_cut_fs.py: unknown model {model}")
    fusepy.FUSE(PowerCutFs(model), mountpoint, foreground=True, nothreads=True, use_ino=True,
                hard_remove=True, big_writes=True, max_write=1 << 17, entry_timeout=0,
                attr_timeout=0, negative_timeout=0, fsname="power-cut-fs")


if __name__ == "__main__":
    main()
