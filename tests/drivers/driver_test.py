#!/usr/bin/env python3
"""zandrel-cli through real Linux serial drivers, in a QEMU guest.

The guest runs Debian's own kernel (the package linux-image-amd64 stands for, fetched
with apt-get download and unpacked with dpkg-deb -x, never installed; the kernel and the
few modules it needs are kept in a cache keyed by the package's version) from a small
initramfs: busybox, zandrel-cli and zandrel-sim with their shared libraries,
serial-counters (TIOCGICOUNT and the other ioctls' answers), usb-chip (the device side of
the USB chips), line-watch (the serial component's modem-line events) and a generated
image. Its ports:

  ttyS0    the console, through which this script sends commands (guest_init.sh)
  ttyS1    a 16550 UART, driver 8250, on a chardev that starts as null
  ttyUSB0  QEMU's usb-serial (an FTDI FT232) on an xHCI controller, driver ftdi_sio, on
           a socket chardev that stays plugged while nothing is connected
  ttyACM0  g_serial on dummy_hcd's first controller, driver cdc_acm
  ttyUSB*  a PL2303, a CH340 and a CP2102 that usb-chip plays through FunctionFS on
           dummy_hcd's other controllers, drivers pl2303, ch341 and cp210x (numbered as
           they come after the FTDI adapter has gone)
  ttyACM1  a CDC-ACM modem that usb-chip plays the same way, driver cdc_acm

zandrel-sim plays the recorder (or the loop-back plug) on a pty of the host. A recorder
starts its session when its port is first opened, so it is wired only when the program
says "turn on", as a user switches the recorder on: the UART's chardev is changed over
QMP from null to a serial backend on the simulator's pty; the adapter's socket is joined
to the pty by a relay here, which also counts the bytes and can pull the adapter out
(QMP device_del) once a given number of them has been sent. The loop-back plug is wired
before the cable test starts.

What only real drivers show is checked from the guest's /proc and sysfs and from QEMU's
trace of the adapter's control requests: the low-latency flag (8250) and the latency
timer (ftdi_sio) set during the run and given back after, DTR and RTS low while the
program holds the port, the driver that zandrel-cli ports names, and the drivers' byte
counters against the simulator's. For the chips the guest plays, zandrel-sim runs in the
guest, joined to the chip's far end by usb-chip, and the checks are made at the chip: the
line, DTR, RTS and flow control the driver had programmed for every byte, and the byte
counts; on the chips that report modem lines, line-watch sees each change.

  tests/drivers/driver_test.py [--build DIR] [--cache DIR] [--keep DIR] [--compressed-kernel]
                               [--boot-only] [--kvm-device PATH]

Prints one line per check and the figures behind them, then "N passed, N failed"; the
exit code is 0 only when every check passed. One QEMU at a time. The accelerator: KVM
when /dev/kvm can be opened and KVM then runs the guest, else TCG (the line
"accelerator: ..." says which ran and, after a fallback, QEMU's own words);
ZANDREL_QEMU_ACCEL=kvm|tcg forces one.
"""

import argparse
import fcntl
import json
import lzma
import gzip
import os
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# The modules the guest loads (with what they need, from their .modinfo), in this order;
# the 8250 driver is built into Debian's kernel. The USB chips are played by the guest
# itself on dummy_hcd's controllers: g_serial takes the first free one as it is loaded
# (and needs usb_f_acm loaded before it, which it asks for by name), the configfs
# gadgets of usb-chip (FunctionFS) the others.
ROOT_MODULES = ["xhci_pci", "ftdi_sio", "dummy_hcd", "usb_f_fs", "usb_f_acm", "g_serial", "pl2303", "ch341", "cp210x",
                "cdc_acm"]
MODULE_PARAMETERS = {"dummy_hcd": "num=5"}

# The image: 9 full blocks of 4096 bytes and one of 3136.
CONTENT_SIZE = 40000
IMAGE_SEED = 7
# Chunks are counted over the whole upload from 0; the error location of chunk G of a
# full block is 41 per block before it, plus 35, plus its place in the block.
REFUSED_CHUNK = 37
SILENT_CHUNK = 40
# The adapter is pulled out once this many bytes went from the guest to the recorder: in
# the second block, well below location 255.
UNPLUG_AFTER_BYTES = 6000
# From the held-back answer to the unplug: time for the program to finish what it does
# with the adapter and wait for the answer. A control request still in flight when the
# adapter goes (the program asks for the modem lines at every wake-up) is never answered
# by QEMU's xHCI, and the kernel waits out ftdi_sio's 5 s timeout for it; a real
# controller fails it at once.
UNPLUG_SETTLE_SECONDS = 0.3
# How long the program may take to end once the adapter is gone.
UNPLUG_BOUND_SECONDS = 5.0
# The guest tells the program's end in /proc/uptime's hundredths, cut off, and the
# kernel's events in microseconds: an end in the same hundredth can read as earlier.
UPTIME_RESOLUTION = 0.01

# The accelerator. /dev/kvm can be there and writable on a machine whose KVM cannot run
# the guest (a virtual machine itself, whose nested KVM fails at the first instruction it
# has to emulate, or hangs): KVM gets a short time to reach /init, a guest reaches it in a
# second or two there, and TCG (6 to 8 s) takes over when QEMU reports KVM's failure, ends,
# or the time runs out. ZANDREL_QEMU_ACCEL=kvm or tcg forces one, without a fallback.
KVM_BOOT_SECONDS = float(os.environ.get("ZANDREL_QEMU_KVM_SECONDS") or 15)
BOOT_SECONDS = 180
KVM_FAILURE = re.compile(r"KVM internal error|emulation failure|failed to initiali[sz]e KVM|Could not access KVM|"
                         r"KVM: entry failed|kvm run failed|KVM_RUN|KVM_CREATE_VM|kvm_init_vcpu", re.IGNORECASE)
# Queued by the reader of QEMU's standard error when it sees KVM_FAILURE; no console
# line can be this.
KVM_FAILED = "\x00KVM failed"

TURN_ON = "Now turn on the Humax"
ASYNC_LOW_LATENCY = 0x2000

# FTDI control requests as QEMU's trace shows them: bmRequestType << 8 | bRequest.
FTDI_SET_MODEM_CTRL = 0x4001
FTDI_GET_MODEM_STATUS = 0xC005
FTDI_SET_LATENCY = 0x4009


def chunk_location(chunk):
    """The error location of chunk `chunk` (from 0 over the upload) of a full block."""
    return 41 * (chunk // 32) + 35 + chunk % 32


def stamp():
    return time.strftime("%H:%M:%S")


# ----------------------------------------------------------------------------------------
# The kernel: Debian's package, unpacked once into the cache.


def run_quiet(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def apt_kernel():
    """(package, version) that linux-image-amd64 stands for, or None without apt's lists."""
    show = run_quiet(["apt-cache", "show", "--no-all-versions", "linux-image-amd64"])
    found = re.search(r"^Depends:.*?\b(linux-image-\d[^\s,(]*)", show.stdout, re.M)
    if show.returncode != 0 or not found:
        return None
    package = found.group(1)
    policy = run_quiet(["apt-cache", "policy", package])
    version = re.search(r"Candidate:\s*(\S+)", policy.stdout)
    if not version or version.group(1) == "(none)":
        return None
    return package, version.group(1)


def elf_sections(data):
    """{name: bytes} of a 64-bit little-endian ELF file's sections."""
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = []
    for i in range(shnum):
        name, _type, _flags, _addr, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        headers.append((name, offset, size))
    names = headers[shstrndx]
    sections = {}
    for name, offset, size in headers:
        start = names[1] + name
        label = data[start : data.index(b"\0", start)].decode()
        sections[label] = data[offset : offset + size]
    return sections


def module_depends(path):
    """The modules a .ko needs, from its .modinfo."""
    info = elf_sections(path.read_bytes()).get(".modinfo", b"")
    for entry in info.split(b"\0"):
        if entry.startswith(b"depends="):
            return [name for name in entry[8:].decode().split(",") if name]
    return []


def has_pvh_note(elf):
    """Whether an ELF kernel carries the PVH entry note that QEMU boots it through."""
    phoff = struct.unpack_from("<Q", elf, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        p_type, _flags, offset, _vaddr, _paddr, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        at, end = offset, offset + filesz
        while at + 12 <= end:
            namesz, descsz, note_type = struct.unpack_from("<III", elf, at)
            name = elf[at + 12 : at + 12 + namesz]
            if name == b"Xen\0" and note_type == 18:  # XEN_ELFNOTE_PHYS32_ENTRY
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def uncompressed_kernel(bzimage):
    """The ELF kernel inside a bzImage, when it is xz or gzip and has the PVH note.

    Under TCG the kernel's own decompression of itself takes most of the boot; QEMU
    starts the plain ELF kernel through its PVH entry instead."""
    for magic, decompress in ((b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
                              (b"\x1f\x8b\x08", lambda d: gzip.decompress(d))):
        at = bzimage.find(magic)
        while at >= 0:
            try:
                elf = decompress(bzimage[at:])
            except (lzma.LZMAError, OSError, EOFError):
                elf = b""
            if elf.startswith(b"\x7fELF") and has_pvh_note(elf):
                return elf
            at = bzimage.find(magic, at + 1)
    return None


class Kernel:
    def __init__(self, folder):
        self.folder = folder
        info = json.loads((folder / "kernel.json").read_text())
        self.package = info["package"]
        self.version = info["version"]
        self.release = info["release"]
        self.modules = info["modules"]
        vmlinux = folder / "vmlinux"
        self.boot_file = vmlinux if vmlinux.exists() else folder / "vmlinuz"
        self.uncompressed = vmlinux.exists()


def prepare_kernel(cache):
    """The cached kernel for the version apt offers now, fetched and unpacked if new."""
    cache.mkdir(parents=True, exist_ok=True)
    cached = sorted((p for p in cache.iterdir() if (p / "kernel.json").exists()), key=lambda p: p.stat().st_mtime)
    found = apt_kernel()
    if found is None and not cached:
        # No package lists yet (a fresh machine): fetch them once.
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "update", "-q"], check=False, stdout=subprocess.DEVNULL)
        found = apt_kernel()
    if found is None:
        if not cached:
            raise RuntimeError("apt knows no linux-image-amd64, and no kernel is cached in " + str(cache))
        return Kernel(cached[-1])
    package, version = found
    folder = cache / f"{package}_{version.replace(':', '%3a')}"
    if (folder / "kernel.json").exists():
        # Unpacked for another set of modules: unpacked again.
        if json.loads((folder / "kernel.json").read_text()).get("roots") == ROOT_MODULES:
            return Kernel(folder)

    print(f"{stamp()} fetching {package} {version} into {folder}", flush=True)
    with tempfile.TemporaryDirectory(dir=cache, prefix="fetch-") as tmp:
        tmp = Path(tmp)
        os.chmod(tmp, 0o755)
        subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", f"{package}={version}"],
                       cwd=tmp, check=True, stdout=subprocess.DEVNULL)
        deb = next(tmp.glob("*.deb"))
        unpacked = tmp / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        vmlinuz = next((unpacked / "boot").glob("vmlinuz-*"))
        release = vmlinuz.name[len("vmlinuz-"):]
        staging = tmp / "kernel"
        (staging / "modules").mkdir(parents=True)
        shutil.copyfile(vmlinuz, staging / "vmlinuz")
        elf = uncompressed_kernel(vmlinuz.read_bytes())
        if elf is not None:
            (staging / "vmlinux").write_bytes(elf)

        # The modules' closure, those needed first.
        tree = unpacked / "lib" / "modules" / release / "kernel"
        by_name = {p.name[:-3].replace("-", "_"): p for p in tree.rglob("*.ko")}
        order = []

        def add(name):
            name = name.replace("-", "_")
            if name in order:
                return
            for needed in module_depends(by_name[name]):
                add(needed)
            order.append(name)

        for name in ROOT_MODULES:
            add(name)
        for name in order:
            shutil.copyfile(by_name[name], staging / "modules" / f"{name}.ko")
        (staging / "kernel.json").write_text(json.dumps(
            {"package": package, "version": version, "release": release, "modules": order, "roots": ROOT_MODULES},
            indent=1) + "\n")
        if folder.exists():
            shutil.rmtree(folder)
        staging.rename(folder)
    # The kernels of earlier versions are not booted again.
    for old in cached:
        if old != folder:
            shutil.rmtree(old, ignore_errors=True)
    return Kernel(folder)


# ----------------------------------------------------------------------------------------
# The initramfs: a newc cpio archive, written here.


class Cpio:
    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.made = set()

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        self.inode += 1
        self.data += ("070701" + "".join(f"{v:08x}" for v in fields)).encode() + name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def folder(self, path):
        path = path.strip("/")
        if not path or path in self.made:
            return
        self.folder(os.path.dirname(path))
        self.made.add(path)
        self._entry(path, 0o040755)

    def file(self, path, body, mode=0o755):
        self.folder(os.path.dirname(path.strip("/")))
        self._entry(path.strip("/"), 0o100000 | mode, body)

    def char_device(self, path, major, minor):
        self.folder(os.path.dirname(path.strip("/")))
        self._entry(path.strip("/"), 0o020600, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def shared_libraries(binary):
    """The paths the dynamic loader finds a program's libraries (and itself) at."""
    out = run_quiet(["ldd", str(binary)])
    if out.returncode != 0:
        raise RuntimeError(f"ldd {binary}: {out.stderr}")
    paths = []
    for line in out.stdout.splitlines():
        found = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if found:
            paths.append(found.group(1))
    return paths


def build_initramfs(kernel, programs, image, target):
    """programs: {name in /bin: path}; the shared libraries of those that have any come too."""
    cpio = Cpio()
    for folder in ("bin", "dev", "proc", "sys", "tmp", "modules"):
        cpio.folder(folder)
    # The kernel opens the console before anything is mounted.
    cpio.char_device("dev/console", 5, 1)
    cpio.file("init", (HERE / "guest_init.sh").read_bytes())
    cpio.file("bin/busybox", Path("/bin/busybox").read_bytes())
    libraries = []
    for name, path in programs.items():
        cpio.file(f"bin/{name}", path.read_bytes())
        if run_quiet(["ldd", str(path)]).returncode == 0:
            libraries += [library for library in shared_libraries(path) if library not in libraries]
    for library in libraries:
        cpio.file(library, Path(os.path.realpath(library)).read_bytes())
    for name in kernel.modules:
        cpio.file(f"modules/{name}.ko", (kernel.folder / "modules" / f"{name}.ko").read_bytes(), 0o644)
    order = [f"{name} {MODULE_PARAMETERS.get(name, '')}".strip() for name in kernel.modules]
    cpio.file("modules/order", ("\n".join(order) + "\n").encode(), 0o644)
    cpio.file("image.hdf", image.read_bytes(), 0o644)
    target.write_bytes(cpio.finish())


# ----------------------------------------------------------------------------------------
# QEMU: the console, QMP, the trace.


class QmpError(RuntimeError):
    pass


class Qmp:
    """QEMU's machine protocol on a unix socket: commands and the events between them."""

    def __init__(self, path, timeout=60):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("rb")
        self.lock = threading.Lock()
        self.events = []
        json.loads(self.reader.readline())  # the greeting
        self.execute("qmp_capabilities")

    def _message(self):
        line = self.reader.readline()
        if not line:
            raise QmpError("QEMU closed its QMP socket")
        return json.loads(line)

    def execute(self, command, **arguments):
        with self.lock:
            request = {"execute": command}
            if arguments:
                request["arguments"] = arguments
            self.sock.sendall(json.dumps(request).encode() + b"\n")
            while True:
                message = self._message()
                if "event" in message:
                    self.events.append(message)
                elif "error" in message:
                    raise QmpError(f"{command}: {message['error']}")
                elif "return" in message:
                    return message["return"]

    def wait_event(self, name, timeout):
        deadline = time.time() + timeout
        with self.lock:
            while not any(e["event"] == name for e in self.events):
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.sock.settimeout(left)
                try:
                    message = self._message()
                except (socket.timeout, TimeoutError):
                    return None
                finally:
                    self.sock.settimeout(60)
                if "event" in message:
                    self.events.append(message)
            return next(e for e in self.events if e["event"] == name)

    def close(self):
        self.sock.close()


class Answer:
    """What the guest answered to one command: its lines with the host's time of each."""

    def __init__(self, verb):
        self.verb = verb
        self.rc = None
        self.lines = []
        self.started = time.time()
        self.ended = None

    def tagged(self, tag):
        prefix = "@@" + tag + " "
        return [line[len(prefix):] for _, line in self.lines if line.startswith(prefix)]

    def first(self, tag):
        found = self.tagged(tag)
        return found[0] if found else None

    def time_of(self, tag):
        for when, line in self.lines:
            if line.startswith("@@" + tag):
                return when
        return None


class Guest:
    """qemu-system-x86_64 with the console on its standard input and output.

    QEMU runs in a process group of its own but never leads a session: a session leader
    without a terminal would take the first pty it opens as its controlling terminal and
    be sent SIGHUP when the simulator closes the far end."""

    def __init__(self, command, work, suffix=""):
        self.console_log = open(work / f"console{suffix}.log", "w", encoding="utf-8", errors="replace")
        self.stderr_log = open(work / f"qemu-stderr{suffix}.log", "w", encoding="utf-8", errors="replace")
        self.started = time.time()
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     bufsize=0, process_group=0)
        self.lines = queue.Queue()
        # What QEMU wrote on its standard error, and whether any of it was KVM's own failure.
        self.stderr_lines = []
        self.kvm_failed = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.stderr_reader.start()

    def _read_stderr(self):
        for raw in iter(self.proc.stderr.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.stderr_log.write(line + "\n")
            self.stderr_log.flush()
            self.stderr_lines.append(line)
            if KVM_FAILURE.search(line):
                self.kvm_failed.set()
                # A failing KVM guest stops without a word on the console; wake wait_ready.
                self.lines.put((time.time(), KVM_FAILED))

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").replace("\r", "")
                now = time.time()
                self.console_log.write(f"{now - self.started:9.3f} {line}\n")
                self.console_log.flush()
                self.lines.put((now, line))
        self.lines.put((time.time(), None))

    def next_line(self, deadline):
        try:
            return self.lines.get(timeout=max(0.0, deadline - time.time()))
        except queue.Empty:
            return None

    def wait_for(self, prefix, timeout):
        deadline = time.time() + timeout
        while True:
            got = self.next_line(deadline)
            if got is None or got[1] is None:
                return None
            if got[1] is KVM_FAILED:
                continue
            if got[1].startswith(prefix):
                return got

    def wait_ready(self, timeout, give_up_on_kvm_failure):
        """(the ready line or None, why not): waits for /init's "@@ready" until QEMU
        ends, the time is up or, when asked to, QEMU reports that KVM failed."""
        deadline = time.time() + timeout
        while True:
            got = self.next_line(deadline)
            if got is not None and got[1] is KVM_FAILED:
                if give_up_on_kvm_failure:
                    time.sleep(0.2)  # the rest of QEMU's message
                    return None, "QEMU said: " + self.qemu_said()
                continue
            if got is not None and got[1] is not None:
                if got[1].startswith("@@ready"):
                    return got, ""
                continue
            if got is None:
                said = self.qemu_said()
                return None, f"the guest was not ready after {timeout:.0f} s" + (
                    f"; QEMU said: {said}" if said else " and QEMU said nothing")
            # The console closed: QEMU ended.
            code = self.wait_exit(5)
            said = self.qemu_said()
            return None, f"QEMU ended with exit code {code}" + (f"; it said: {said}" if said else "")

    def qemu_said(self, most=6):
        """QEMU's standard error so far, its first lines on one line."""
        time.sleep(0.05)
        words = [l.strip() for l in self.stderr_lines if l.strip()]
        return " | ".join(words[:most]) + (" | ..." if len(words) > most else "")

    def command(self, text, timeout, react=None):
        """Sends one command; returns the Answer (rc None when it did not end in time)."""
        answer = Answer(text.split()[0])
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.time() + timeout
        while True:
            got = self.next_line(deadline)
            if got is None or got[1] is None:
                answer.ended = time.time()
                return answer
            when, line = got
            if not line.startswith("@@"):
                continue
            answer.lines.append(got)
            if react:
                react(when, line)
            ended = re.match(r"@@end (\S+) (-?\d+)$", line)
            if ended and ended.group(1) == answer.verb:
                answer.rc = int(ended.group(2))
                answer.ended = when
                return answer

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.stderr_reader.join(5)
        self.console_log.close()
        self.stderr_log.close()


TRACE_LINE = re.compile(r"^\d+@(\d+)\.(\d+):usb_serial_handle_control dev \d+:\d+ \w+ control 0x([0-9a-f]+), "
                        r"value 0x([0-9a-f]+)")


def read_trace(path):
    """The adapter's control requests: (host time, request, value), in order."""
    requests = []
    if not path.exists():
        return requests
    for line in path.read_text(errors="replace").splitlines():
        found = TRACE_LINE.match(line)
        if found:
            when = int(found.group(1)) + int(found.group(2)) / 1e6
            requests.append((when, int(found.group(3), 16), int(found.group(4), 16)))
    return requests


# ----------------------------------------------------------------------------------------
# The simulated recorder, and the two ways of wiring it.


class Sim:
    """zandrel-sim on a pty of its own, its report in a file."""

    def __init__(self, binary, work, name, options):
        self.report_path = work / f"{name}.report.json"
        self.trace_path = work / f"{name}.trace"
        self.log = open(work / f"{name}.sim.log", "w")
        self.proc = subprocess.Popen([str(binary), *options, "--report", str(self.report_path)],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.slave = self.proc.stdout.readline().strip()
        if not self.slave.startswith("/dev/"):
            raise RuntimeError(f"zandrel-sim said {self.slave!r} in place of its pty")

    def finish(self, timeout=30):
        """The report once the simulator has ended (ended here when it does not)."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()
        try:
            return json.loads(self.report_path.read_text())
        except (OSError, ValueError):
            return {}


def session(report):
    sessions = report.get("sessions") or [{}]
    return sessions[-1]


class UartLine:
    """The 16550's chardev: null until wired, then a serial backend on the pty."""

    port = "ttyS1"
    name = "8250"

    def __init__(self, qmp):
        self.qmp = qmp
        self.wired = False

    def wire(self, slave):
        self.qmp.execute("chardev-change", id="uart", backend={"type": "serial", "data": {"device": slave}})
        self.wired = True

    def unwire(self):
        if self.wired:
            self.qmp.execute("chardev-change", id="uart", backend={"type": "null", "data": {}})
            self.wired = False


class AdapterLine:
    """The USB adapter's socket chardev, joined to the pty by a relay thread.

    With `unplug_after` bytes from the guest the relay holds the recorder's answers back,
    so that the program waits for the answer to the chunk in flight, and pulls the
    adapter out (QMP device_del) while it waits."""

    port = "ttyUSB0"
    name = "ftdi_sio"

    def __init__(self, qmp, socket_path):
        self.qmp = qmp
        self.socket_path = socket_path
        self.thread = None
        self.unplug_after = None
        self.unplugged_at = None
        self.unplug_error = None
        self.from_guest = 0

    @property
    def wired(self):
        return self.thread is not None

    def wire(self, slave):
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(str(self.socket_path))
        self.pty = os.open(slave, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.pty)
        self.stop_read, self.stop_write = os.pipe()
        self.from_guest = 0
        self.unplugged_at = None
        self.thread = threading.Thread(target=self._relay, daemon=True)
        self.thread.start()

    def _relay(self):
        sock = self.conn.fileno()
        holding = False
        while True:
            ready, _, _ = select.select([sock, self.pty, self.stop_read], [], [])
            if self.stop_read in ready:
                return
            if sock in ready:
                data = self.conn.recv(4096)
                if not data:
                    return
                self.from_guest += len(data)
                while data:
                    data = data[os.write(self.pty, data):]
                if self.unplug_after is not None and not holding and self.from_guest >= self.unplug_after:
                    holding = True
                    threading.Thread(target=self._unplug, daemon=True).start()
            if self.pty in ready:
                try:
                    data = os.read(self.pty, 4096)
                except OSError:
                    return
                if not data:
                    return
                if not holding:
                    self.conn.sendall(data)

    def _unplug(self):
        time.sleep(UNPLUG_SETTLE_SECONDS)
        try:
            self.qmp.execute("device_del", id="adapter")
            self.unplugged_at = time.time()
        except QmpError as error:
            self.unplug_error = str(error)

    def unwire(self):
        if self.thread is None:
            return
        os.write(self.stop_write, b"x")
        self.thread.join(10)
        self.thread = None
        self.conn.close()
        os.close(self.pty)
        os.close(self.stop_read)
        os.close(self.stop_write)


class ChipLine:
    """A USB serial chip the guest plays itself, on one of dummy_hcd's controllers: the
    host driver `name` binds to it as to the real chip. usb-chip answers the driver's
    vendor requests as the chip would and logs what the driver programmed; its far end
    is a zandrel-sim in the guest (chip-run), so that nothing of the line crosses QEMU."""

    def __init__(self, name, kind, udc, vendor, product, chip_side=True, driver=None, listed=None, xonxoff=True,
                 lines=("cts", "dsr", "dcd")):
        self.name = name  # in the checks' names: the host driver, or what plays it
        self.driver = driver or name  # the host driver
        self.listed = listed or self.driver  # the driver of the tty, as sysfs and zandrel-cli ports name it
        # The modem-status lines the chip can tell of (ACM has no CTS), when it tells any.
        self.lines = lines
        self.kind = kind  # what usb-chip plays
        self.udc = udc
        self.vendor = vendor
        self.product = product
        # Whether the chip sees the line, DTR, RTS and XON/XOFF: usb-chip's own chips do;
        # g_serial keeps them to itself.
        self.chip_side = chip_side
        # Whether the driver hands XON/XOFF to the chip (ch341 and cdc_acm leave it to the
        # tty layer).
        self.xonxoff = xonxoff
        self.port = None


# The chips, each on a controller of its own (g_serial took dummy_udc.0 as it loaded).
CHIPS = [
    ChipLine("cdc_acm g_serial", "acm", "dummy_udc.0", "0525", "a4a7", chip_side=False, driver="cdc_acm", lines=()),
    ChipLine("pl2303", "pl2303", "dummy_udc.1", "067b", "2303"),
    ChipLine("ch341", "ch341", "dummy_udc.2", "1a86", "7523", listed="ch341-uart", xonxoff=False),
    ChipLine("cp210x", "cp210x", "dummy_udc.3", "10c4", "ea60"),
    ChipLine("cdc_acm", "modem", "dummy_udc.4", "1d6b", "0104", xonxoff=False, lines=("dsr", "dcd")),
]
# The nominal rate within this much: a CH341 makes 115384 of 115200 (prescaler 0x83,
# divisor 0xcc).
RATE_TOLERANCE = 0.015
# The lines a chip reports, step by step, while line-watch watches: each line goes up
# and down once, two of them at the same time at the third step.
LINE_STEPS = ["CTS", "CTS,DSR", "DSR,DCD", "none"]
LINE_WATCH_SECONDS = 4


def chip_states(lines):
    """The chip's state lines: [(uptime, {out, in, baud, frame, dtr, ...})]."""
    states = []
    for line in lines:
        found = re.match(r"(\d+\.\d+) state (.*)$", line)
        if found:
            states.append((float(found.group(1)), fields(found.group(2))))
    return states


def chip_segments(states):
    """(state, bytes from the host while it held, bytes to the host) for each state line
    but the last."""
    return [(state, int(nxt["out"]) - int(state["out"]), int(nxt["in"]) - int(state["in"]))
            for (_, state), (_, nxt) in zip(states, states[1:])]


# A chip run's bound: the guest's own for the program (300 s) and for the simulator after
# it (30 s), and some.
CHIP_RUN_SECONDS = 360


def run_chip_case(guest, chip, work, name, sim_args, cli_args, wire_first, unplug_after=0, timeout=CHIP_RUN_SECONDS):
    """One run of zandrel-cli on the chip's port, against zandrel-sim in the guest."""
    started = time.time()
    answer = guest.command(f"chip-run {chip.kind} {chip.port} {'first' if wire_first else 'turn-on'} {unplug_after} "
                           + " ".join(sim_args) + " -- " + " ".join(cli_args), timeout)
    try:
        report = json.loads("\n".join(answer.tagged("report")))
    except ValueError:
        report = {}
    tag = f"{chip.name.replace('_', '-').replace(' ', '-')}-{name.replace(' ', '-')}"
    (work / f"{tag}.report.json").write_text(json.dumps(report, indent=1) + "\n")
    (work / f"{tag}.sim.log").write_text("\n".join(answer.tagged("simlog")) + "\n")
    (work / f"{tag}.chip.log").write_text("\n".join(answer.tagged("chip")) + "\n")
    trace_lines = answer.tagged("trace")
    if trace_lines:
        (work / f"{tag}.trace").write_text("\n".join(trace_lines) + "\n")
    run = CaseRun(name, chip, answer, report, started, time.time())
    run.chip_log = answer.tagged("chip")
    return run


def check_chip(results, run, xon_left_on=False):
    """What the chip saw while the program had the port: the line it was given, DTR and
    RTS, XON/XOFF, and as many bytes as the simulator counted."""
    chip = run.line
    label = f"{chip.name} {run.name}"
    states = chip_states(run.chip_log)
    segments = chip_segments(states)
    carried = [(state, out, into) for state, out, into in segments if out or into]
    out_total = sum(out for _, out, _ in segments)
    in_total = sum(into for _, _, into in segments)
    s = session(run.report)
    results.check(f"{label}: chip: {out_total} bytes from the host and {in_total} to it, as the simulator got "
                  f"{s.get('bytes_from_host')} and sent {s.get('bytes_to_host')}",
                  out_total == s.get("bytes_from_host") and in_total == s.get("bytes_to_host") and out_total > 0,
                  "\n".join(run.chip_log[-5:]))
    if not chip.chip_side:
        return
    wrong_line = sorted({f"{state.get('baud')} {state.get('frame')}" for state, _, _ in carried
                         if not state.get("baud", "0").isdigit()
                         or abs(int(state["baud"]) - 115200) > 115200 * RATE_TOLERANCE or state.get("frame") != "8N1"})
    rates = sorted({state.get("baud") for state, _, _ in carried})
    results.check(f"{label}: chip: every byte went at 115200 8N1 as the driver programmed it (rate {', '.join(rates)})",
                  bool(carried) and not wrong_line, f"other lines: {wrong_line}")
    raised = [(state.get("dtr"), state.get("rts"), out) for state, out, _ in carried
              if state.get("dtr") != "0" or state.get("rts") != "0"]
    # The control: the opening raises both (the kernel does), and the chip sees it.
    results.check(f"{label}: chip: the opening raised DTR and RTS, as every opening does",
                  any(state.get("dtr") == "1" and state.get("rts") == "1" for _, state in states),
                  "\n".join(run.chip_log[:8]))
    results.check(f"{label}: chip: DTR and RTS low for every byte from the host",
                  bool(carried) and not raised, f"(dtr, rts, bytes) while raised: {raised}")
    flow = [(state.get("xon"), state.get("xoff"), state.get("rtscts"), out) for state, out, _ in carried
            if state.get("xon") != "0" or state.get("xoff") != "0" or state.get("rtscts") != "0"]
    results.check(f"{label}: chip: no flow control (XON/XOFF, RTS/CTS) for any byte", bool(carried) and not flow,
                  f"(xon, xoff, rtscts, bytes) with flow control: {flow}")
    if chip.name == "cp210x" and run.name == "upload":
        # No TIOCMIWAIT: the program asks for the lines (GET_MDMSTS, a control request)
        # every 50 ms while it waits, not at every byte it receives.
        times = [float(line.split()[0]) for line in run.chip_log if re.match(r"\S+ req c1 08 ", line)]
        span = float(run.chip_log[-1].split()[0]) - float(run.chip_log[0].split()[0]) if run.chip_log else 0
        results.check(f"{label}: chip: the modem status asked {len(times)} times in {span:.1f} s, at most every "
                      f"50 ms, not once per byte received ({in_total})",
                      0 < len(times) <= span / 0.05 + 10 and len(times) < in_total)
    if xon_left_on:
        # The control: the driver passed on the XON/XOFF an earlier program left, as the
        # port opened, before the program turned it off.
        results.check(f"{label}: chip: XON/XOFF that stty left on reached the chip as the port opened",
                      any(state.get("xon") == "1" for _, state in states), "\n".join(run.chip_log[:8]))


def check_chip_unplug(results, run):
    label = f"{run.line.name} unplugged"
    s = session(run.report)
    last_step = s.get("last_step", "")
    found = re.fullmatch(r"chunk(\d+)", last_step)
    location = chunk_location(int(found.group(1))) if found else None
    check_common(results, run, counters_expected=False)
    pulled = [float(found.group(1)) for found in (re.match(r"\S+ unplugged at (\d+\.\d+) after out=\d+: ok", l)
                                                  for l in run.chip_log) if found]
    ended = (run.answer.first("exit") or "").split()
    ended = float(ended[1]) if len(ended) > 1 else None
    if pulled and ended is not None:
        results.check(f"{label}: the run ended {ended - pulled[0]:.2f} s after the chip left the bus "
                      f"(bound {UNPLUG_BOUND_SECONDS} s)", -UPTIME_RESOLUTION <= ended - pulled[0] <= UNPLUG_BOUND_SECONDS)
    else:
        results.check(f"{label}: the chip left the bus, then the run ended", False,
                      f"pulled at {pulled}, ended at {ended}\n" + "\n".join(run.chip_log[-5:]))
    results.check(f"{label}: exit code {run.exit_code}, the location {location} of {last_step}, the chunk in flight",
                  location is not None and location < 255 and run.exit_code == location
                  and f"Error location {location}." in cli_text(run), cli_text(run))
    results.check(f"{label}: the port is gone from the guest after the run", run.answer.first("after") == "gone",
                  str(run.answer.first("after")))
    check_unplug_message(results, run)


def check_line_watch(results, chip, answer):
    """line-watch's reports against the steps the chip's lines went through."""
    expected = {name: [] for name in chip.lines}
    was = set()
    for step in LINE_STEPS:
        now = set() if step == "none" else {name.lower() for name in step.split(",")}
        for name in expected:
            if (name in now) != (name in was):
                expected[name].append("on" if name in now else "off")
        was = now
    seen = {name: [] for name in ("cts", "dsr", "dcd")}
    for line in answer.tagged("watch"):
        parts = line.split()
        if len(parts) == 3 and parts[1] in seen:
            seen[parts[1]].append(parts[2])
    results.check(f"{chip.name}: the program reports every change of {', '.join(chip.lines).upper()} the chip made "
                  f"({sum(len(v) for v in seen.values())} of {sum(len(v) for v in expected.values())})",
                  answer.first("watch-exit") == "0" and seen == {name: expected.get(name, []) for name in seen},
                  f"expected {expected}, reported {seen}; exit {answer.first('watch-exit')}")


def check_chip_ports(results, answer, chips):
    try:
        listing = json.loads("\n".join(answer.tagged("json")))
    except ValueError:
        listing = []
    by_path = {entry.get("path"): entry for entry in listing if isinstance(entry, dict)}
    for chip in chips:
        entry = by_path.get(f"/dev/{chip.port}", {})
        results.check(f"ports: /dev/{chip.port} usable, driver {entry.get('driver')}, USB "
                      f"{entry.get('usb_vendor')}:{entry.get('usb_product')}",
                      entry.get("usable") is True and entry.get("driver") == chip.listed
                      and entry.get("usb_vendor") == chip.vendor and entry.get("usb_product") == chip.product,
                      json.dumps(entry))


# What each driver answers to the ioctls the program uses, as Linux 6.1 has it: pl2303
# and ch341 have no TIOCGICOUNT (the modem-status word read after TIOCMIWAIT shows which
# line changed), cp210x keeps the counters but has no TIOCMIWAIT and its line counters
# never move (the program looks at its lines every 50 ms), and only the UART and
# ftdi_sio keep the low-latency flag the program sets (the others accept it and forget).
DRIVER_ANSWERS = {
    "8250": "icount=ok miwait=waits lowlat=kept",
    "ftdi_sio": "icount=ok miwait=waits lowlat=kept",
    "cdc_acm": "icount=ok miwait=waits lowlat=dropped",
    "pl2303": "icount=ENOTTY miwait=waits lowlat=dropped",
    "ch341": "icount=ENOTTY miwait=waits lowlat=dropped",
    "cp210x": "icount=ok miwait=ENOTTY lowlat=dropped",
}


def check_probe(results, guest, driver, port):
    seen = guest.command(f"probe {port}", 30).first("probe")
    results.check(f"{driver} on {port}: the driver answers {seen} (TIOCGICOUNT, TIOCMIWAIT, the low-latency flag)",
                  seen == DRIVER_ANSWERS[driver], f"expected {DRIVER_ANSWERS[driver]}")


def run_chips(results, guest, work, image_size):
    """The cases on each chip the guest plays, and the line changes where the chip tells
    of them. A command the guest does not end within its bound ends the chips' part: the
    guest is still busy with it, and every command after would wait out its bound too."""

    def answered(answer, what):
        return answer.rc is not None or results.check(f"guest: {what} ended within its bound", False)

    started = []
    for chip in CHIPS:
        answer = guest.command(f"chip-start {chip.kind} {chip.udc}", 60)
        if not answered(answer, f"chip-start {chip.kind}"):
            return
        chip.port = answer.first("port")
        if results.check(f"{chip.name}: the chip enumerated as /dev/{chip.port}", answer.rc == 0 and chip.port is not None,
                         " | ".join(line for _, line in answer.lines[-8:])):
            started.append(chip)
    check_chip_ports(results, guest.command("ports", 120), started)
    for chip in started:
        check_probe(results, guest, chip.driver, chip.port)
    recorder = ["--image", "/image.hdf"]
    for chip in started:
        dev = f"/dev/{chip.port}"
        upload = ["upload", "--port", dev, "/image.hdf"]
        # An earlier program left XON/XOFF on, as the driver keeps it for the next opening.
        if not answered(guest.command(f"stty {chip.port} ixon ixoff", 30), f"stty on {chip.port}"):
            return
        cases = [
            ("upload", recorder + ["--refuse-chunk", str(REFUSED_CHUNK)], upload, False,
             lambda run: (check_upload(results, run, image_size),
                          check_chip(results, run, xon_left_on=chip.chip_side and chip.xonxoff))),
            ("cable test", ["--loopback"], ["cable-test", "--yes", "--port", dev], True,
             lambda run: (check_cable(results, run), check_chip(results, run))),
            ("silent recorder", recorder + ["--silent-at", f"chunk{SILENT_CHUNK}"], upload, False,
             lambda run: (check_silent(results, run), check_chip(results, run))),
        ]
        for name, sim_args, cli_args, wire_first, check in cases:
            run = run_chip_case(guest, chip, work, name, sim_args, cli_args, wire_first)
            if not answered(run.answer, f"{chip.name} {name}"):
                return
            check(run)
        if chip.lines:
            answer = guest.command(f"line-watch {chip.port} {LINE_WATCH_SECONDS} {' '.join(LINE_STEPS)}", 60)
            if not answered(answer, f"line-watch on {chip.port}"):
                return
            check_line_watch(results, chip, answer)
        # Last: the chip stays off the bus.
        run = run_chip_case(guest, chip, work, "unplugged", recorder, upload, wire_first=False,
                            unplug_after=UNPLUG_AFTER_BYTES)
        if not answered(run.answer, f"{chip.name} unplugged"):
            return
        check_chip_unplug(results, run)


# ----------------------------------------------------------------------------------------
# The checks.


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok    {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL  {name}" + (f"\n        {detail}" if detail else ""), flush=True)
        return ok

    @staticmethod
    def figure(text):
        print(f"      {text}", flush=True)


def fields(text):
    """key=value words of a state line, as a dict."""
    return dict(re.findall(r"(\w+)=(\S*)", text or ""))


def uart_state(text):
    """(flags, the modem lines /proc names, all key=value words) of an 8250 state line."""
    values = fields(text)
    flags = int(values["flags"], 16) if values.get("flags") else None
    proc = values.get("proc", "")
    lines = {token for part in proc.split(",") for token in part.split("|")} & {"RTS", "DTR", "CTS", "DSR", "CD", "RI"}
    return flags, lines, values


def counter_values(text):
    values = fields(text)
    if "tx" in values and "rx" in values:
        return int(values["tx"]), int(values["rx"])
    return None


class CaseRun:
    def __init__(self, name, line, answer, report, started, ended):
        self.name = name
        self.line = line
        self.answer = answer
        self.report = report
        self.started = started
        self.ended = ended
        self.cli = answer.tagged("cli")
        exit_line = (answer.first("exit") or "").split()  # the code, then the guest's uptime
        self.exit_code = int(exit_line[0]) if exit_line and exit_line[0].isdigit() else None
        self.samples = answer.tagged("sample")


def run_case(guest, line, sim, name, cli_args, wire_first, timeout=600):
    """One run of zandrel-cli on the line's port, the recorder wired at "turn on" (or before
    the run when `wire_first`); the line is unwired after it, which ends the session."""
    started = time.time()
    if wire_first:
        line.wire(sim.slave)

    def react(_when, text):
        if not line.wired and text.startswith("@@cli ") and TURN_ON in text:
            line.wire(sim.slave)

    answer = guest.command(f"run {line.port} " + " ".join(cli_args), timeout, react)
    line.unwire()
    report = sim.finish()
    # The run's trace beside the simulator's log and report: zandrel-cli decode reads it.
    trace_lines = answer.tagged("trace")
    if trace_lines:
        sim.trace_path.write_text("\n".join(trace_lines) + "\n")
    return CaseRun(name, line, answer, report, started, time.time())


def check_common(results, run, counters_expected=True):
    """What holds for every run: the program ended by itself, none is left, the driver's
    settings given back, DTR and RTS low while the program had the port, and the driver's
    byte counters as the simulator counted."""
    label = f"{run.line.name} {run.name}"
    results.check(f"{label}: the run ended by itself", run.answer.rc == 0 and run.exit_code not in (None, 124),
                  f"command rc {run.answer.rc}, program exit {run.exit_code}")
    results.check(f"{label}: no zandrel-cli left running", not run.answer.tagged("left"), str(run.answer.tagged("left")))
    before, after = run.answer.first("before"), run.answer.first("after")
    if isinstance(run.line, UartLine):
        flags_before, _, _ = uart_state(before)
        flags_after, _, _ = uart_state(after)
        low_latency = []
        raised = []
        for sample in run.samples:
            flags, lines, _ = uart_state(sample)
            if flags is not None and flags & ASYNC_LOW_LATENCY:
                low_latency.append(sample)
                if lines & {"RTS", "DTR"}:
                    raised.append(sample)
        results.check(f"{label}: low-latency flag clear before, set during the run ({len(low_latency)} of "
                      f"{len(run.samples)} samples), given back after",
                      flags_before is not None and not flags_before & ASYNC_LOW_LATENCY and low_latency
                      and flags_after == flags_before,
                      f"before {before!r}, after {after!r}")
        results.check(f"{label}: DTR and RTS low in /proc/tty/driver/serial while the port was held",
                      low_latency and not raised, f"raised in: {raised[:3]}")
    elif isinstance(run.line, ChipLine):
        counters_expected = False  # what the chip saw is checked instead (check_chip)
    else:
        latency_before = fields(before).get("latency")
        latency_after = fields(after).get("latency")
        during = [fields(s).get("latency") for s in run.samples]
        gone = after == "gone"
        # The driver starts from what the adapter says (QEMU's says 0, a real FT232 16).
        results.check(f"{label}: latency_timer {latency_before} before, 1 during the run ({during.count('1')} of "
                      f"{len(during)} samples), " + ("the adapter gone after" if gone else f"{latency_after} after"),
                      latency_before not in (None, "1", "gone") and "1" in during
                      and (gone or latency_after == latency_before),
                      f"before {before!r}, after {after!r}")
    if counters_expected:
        counted_before, counted_after = counter_values(before), counter_values(after)
        sent = session(run.report).get("bytes_from_host")
        received = session(run.report).get("bytes_to_host")
        if counted_before and counted_after:
            tx = counted_after[0] - counted_before[0]
            rx = counted_after[1] - counted_before[1]
            results.check(f"{label}: driver counted tx {tx} rx {rx}; the simulator got {sent} and sent {received}",
                          tx == sent and rx == received)
        else:
            results.check(f"{label}: driver's byte counters read", False, f"before {before!r}, after {after!r}")


def cli_text(run):
    return "\n".join(run.cli)


def check_upload(results, run, image_size):
    label = f"{run.line.name} upload"
    s = session(run.report)
    check_common(results, run)
    results.check(f"{label}: exit code 0", run.exit_code == 0, cli_text(run))
    results.check(f"{label}: the recorder got the image byte for byte ({s.get('received_size')} bytes, "
                  f"first difference {s.get('first_difference')})",
                  s.get("outcome") == "ok" and s.get("image_match") is True and s.get("first_difference") == -1
                  and s.get("received_size") == image_size and s.get("last_step") == "done.etx",
                  json.dumps(s)[:600])
    results.check(f"{label}: chunk {REFUSED_CHUNK} refused once and sent again, the same bytes",
                  s.get("resends") == 1 and s.get("resends_identical") is True
                  and f"chunk{REFUSED_CHUNK}" in " ".join(s.get("faults_fired", []))
                  and "1 chunk sent again." in cli_text(run),
                  f"resends {s.get('resends')}, faults {s.get('faults_fired')}\n{cli_text(run)}")


def check_cable(results, run):
    label = f"{run.line.name} cable test"
    s = session(run.report)
    check_common(results, run)
    results.check(f"{label}: passes through the loop-back plug ({s.get('echoed')} bytes echoed)",
                  run.exit_code == 0 and "The serial port and cable appear to be working." in cli_text(run)
                  and s.get("outcome") == "ok" and (s.get("echoed") or 0) > 0,
                  f"exit {run.exit_code}\n{cli_text(run)}\n{json.dumps(s)[:400]}")


def check_silent(results, run):
    label = f"{run.line.name} silent recorder"
    location = chunk_location(SILENT_CHUNK)
    s = session(run.report)
    check_common(results, run)
    results.check(f"{label}: falls silent at chunk {SILENT_CHUNK}; exit code {run.exit_code}, its location {location}",
                  run.exit_code == location and f"Error location {location}." in cli_text(run)
                  and s.get("last_step") == f"chunk{SILENT_CHUNK}",
                  f"last step {s.get('last_step')}\n{cli_text(run)}")


def check_unplug_message(results, run):
    """The words the program says when the adapter goes away: the error at the location
    it was at, saying the port was disconnected and the system's words for it."""
    said = [line for line in run.cli if "was disconnected (" in line]
    results.check(f"{run.line.name} unplugged: the program says the port was disconnected, at its location",
                  any(f"Error location {run.exit_code}.  " in line for line in said),
                  " | ".join(run.cli[-3:]))
    results.figure(f"{run.line.name} unplugged: the program's last words: " + " | ".join(run.cli[-3:]))


def check_unplug(results, run, line, qmp, dmesg):
    label = f"{run.line.name} unplugged"
    s = session(run.report)
    last_step = s.get("last_step", "")
    found = re.fullmatch(r"chunk(\d+)", last_step)
    location = chunk_location(int(found.group(1))) if found else None
    exit_at = run.answer.time_of("exit")
    check_common(results, run, counters_expected=False)
    results.check(f"{label}: device_del after {line.from_guest} bytes from the guest",
                  line.unplugged_at is not None and line.from_guest >= UNPLUG_AFTER_BYTES, str(line.unplug_error))
    results.check(f"{label}: QEMU reports the adapter deleted", qmp.wait_event("DEVICE_DELETED", 10) is not None)
    if line.unplugged_at is not None and exit_at is not None:
        took = exit_at - line.unplugged_at
        results.check(f"{label}: the run ended {took:.2f} s after the adapter went (bound {UNPLUG_BOUND_SECONDS} s)",
                      0 <= took <= UNPLUG_BOUND_SECONDS)
    else:
        results.check(f"{label}: the run ended after the adapter went", False,
                      f"unplugged at {line.unplugged_at}, exit seen at {exit_at}")
    results.check(f"{label}: exit code {run.exit_code}, the location {location} of {last_step}, the chunk in flight",
                  location is not None and location < 255 and run.exit_code == location
                  and f"Error location {location}." in cli_text(run),
                  cli_text(run))
    results.check(f"{label}: the port is gone from the guest after the run", run.answer.first("after") == "gone",
                  str(run.answer.first("after")))
    # In the guest's own time: the kernel saw the adapter leave, then the program ended.
    left = [float(found.group(1)) for found in (re.match(r"\[\s*(\d+\.\d+)\] usb \S+: USB disconnect", l)
                                                for l in dmesg) if found]
    ended = (run.answer.first("exit") or "").split()
    ended = float(ended[1]) if len(ended) > 1 else None
    if left and ended is not None:
        results.check(f"{label}: in the guest, the program ended {ended - left[-1]:.2f} s after the kernel saw the "
                      f"adapter go", -UPTIME_RESOLUTION <= ended - left[-1] <= UNPLUG_BOUND_SECONDS)
    else:
        results.check(f"{label}: the kernel saw the adapter go, then the program ended", False,
                      f"disconnected at {left}, ended at {ended}")
    results.check(f"{label}: the kernel let the port go (ttyUSB0 disconnected)",
                  any("now disconnected from ttyUSB0" in l for l in dmesg))
    check_unplug_message(results, run)


def trace_window(requests, run):
    return [r for r in requests if run.started <= r[0] <= run.ended]


def check_adapter_trace(results, run, requests, expect_given_back=True):
    """From QEMU's trace of the adapter's control requests: the latency timer set to 1 and
    given back, DTR and RTS low all the while. Returns how often the modem status was
    asked while the program held the port, or None."""
    label = f"{run.line.name} {run.name}"
    window = trace_window(requests, run)
    latency = [(i, value) for i, (_, request, value) in enumerate(window) if request == FTDI_SET_LATENCY]
    set_at = next((i for i, value in latency if value == 1), None)
    back_at = next((i for i, value in latency if set_at is not None and i > set_at and value != 1), None)
    before = fields(run.answer.first("before")).get("latency")
    given_back = back_at is not None and str(window[back_at][2]) == before
    results.check(f"{label}: trace: latency timer set to 1" +
                  (f", given back as {before}" if expect_given_back else ""),
                  set_at is not None and (given_back or not expect_given_back),
                  f"SET_LATENCY values {[value for _, value in latency]}, {before} before")
    if set_at is None:
        return None
    end = back_at if back_at is not None else len(window)
    # DTR and RTS as the modem-control requests up to the hold leave them; the opening
    # raises both (the kernel does, before the program can lower them).
    dtr = rts = None
    raised_at = lowered_at = None
    for when, request, value in window[:set_at]:
        if request == FTDI_SET_MODEM_CTRL:
            if value & 0x100:
                dtr = bool(value & 1)
            if value & 0x200:
                rts = bool(value & 2)
            if dtr or rts:
                raised_at, lowered_at = when, None
            elif lowered_at is None:
                lowered_at = when
    raised = [f"0x{value:04x}" for _, request, value in window[set_at:end]
              if request == FTDI_SET_MODEM_CTRL and ((value & 0x101) == 0x101 or (value & 0x202) == 0x202)]
    results.check(f"{label}: trace: DTR and RTS low from before the latency was set until it was given back",
                  dtr is False and rts is False and not raised,
                  f"DTR {dtr}, RTS {rts} at the start; raising requests {raised}")
    if raised_at is not None and lowered_at is not None:
        results.figure(f"{label}: DTR and RTS high for {(lowered_at - raised_at) * 1000:.0f} ms from the opening "
                       f"until the program lowered them")
    return sum(1 for _, request, _ in window[set_at:end] if request == FTDI_GET_MODEM_STATUS)


def check_ports(results, answer):
    try:
        listing = json.loads("\n".join(answer.tagged("json")))
    except ValueError:
        listing = []
    by_path = {entry.get("path"): entry for entry in listing if isinstance(entry, dict)}
    sysfs = dict(line.split(" ", 1) for line in answer.tagged("sysfs-driver"))
    text = answer.tagged("text")
    uart = by_path.get("/dev/ttyS1", {})
    adapter = by_path.get("/dev/ttyUSB0", {})
    console = by_path.get("/dev/ttyS0", {})
    results.check(f"ports: /dev/ttyS1 usable, driver {uart.get('driver')} as sysfs names it ({sysfs.get('ttyS1')})",
                  uart.get("usable") is True and uart.get("driver") in ("serial", "serial8250")
                  and uart.get("driver") == sysfs.get("ttyS1"), json.dumps(uart))
    results.check(f"ports: /dev/ttyUSB0 usable, driver {adapter.get('driver')}, USB "
                  f"{adapter.get('usb_vendor')}:{adapter.get('usb_product')} {adapter.get('product')}",
                  adapter.get("usable") is True and adapter.get("driver") == "ftdi_sio" == sysfs.get("ttyUSB0")
                  and adapter.get("usb_vendor") == "0403" and adapter.get("usb_product") == "6001",
                  json.dumps(adapter))
    results.check("ports: /dev/ttyS0, the console, not offered", console.get("usable") is False
                  and console.get("reason") == "console", json.dumps(console))
    results.check("ports: the text list names each port's driver",
                  any(l.startswith(f"/dev/ttyS1  driver {uart.get('driver')}") for l in text)
                  and any(l.startswith("/dev/ttyUSB0  driver ftdi_sio") for l in text), "\n".join(text))


# ----------------------------------------------------------------------------------------


def boot(command, work, kvm_device):
    """Starts the guest and waits for /init: (guest, ready line or None, accelerator, why
    not). KVM first when it may work, then TCG, each attempt's console and QEMU's words
    kept (console-kvm.log, qemu-stderr-kvm.log for a KVM attempt that failed)."""
    forced = os.environ.get("ZANDREL_QEMU_ACCEL", "")
    if forced not in ("", "kvm", "tcg"):
        raise RuntimeError(f"ZANDREL_QEMU_ACCEL is {forced!r}; it takes kvm or tcg")
    if forced:
        attempts = [forced]
        print(f"{stamp()} accelerator: {forced}, as ZANDREL_QEMU_ACCEL says", flush=True)
    elif os.access(kvm_device, os.R_OK | os.W_OK):
        attempts = ["kvm", "tcg"]
    else:
        attempts = ["tcg"]
        print(f"{stamp()} accelerator: tcg ({kvm_device} cannot be opened for reading and writing)", flush=True)
    for accel in attempts:
        fallback = accel == "kvm" and len(attempts) > 1
        guest = Guest(command(accel), work)
        ready, why = guest.wait_ready(KVM_BOOT_SECONDS if fallback else BOOT_SECONDS, give_up_on_kvm_failure=accel == "kvm")
        if ready is not None:
            print(f"{stamp()} accelerator: {accel} ran the guest", flush=True)
            return guest, ready, accel, ""
        guest.kill()
        if not fallback:
            return None, None, accel, why
        print(f"{stamp()} accelerator: KVM did not run the guest, falling back to TCG: {why}", flush=True)
        for name in ("console", "qemu-stderr"):
            os.replace(work / f"{name}.log", work / f"{name}-kvm.log")
        for left in ("qmp.sock", "adapter.sock", "qemu-trace.log"):
            (work / left).unlink(missing_ok=True)
    raise AssertionError("unreachable")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build with cli/zandrel-cli and sim/zandrel-sim")
    parser.add_argument("--cache", default=os.environ.get("ZANDREL_DRIVERS_CACHE")
                        or str(Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "zandrel-drivers"),
                        help="where the unpacked kernels are kept")
    parser.add_argument("--keep", help="keep the run's files (console, trace, reports) in this folder")
    parser.add_argument("--compressed-kernel", action="store_true",
                        help="boot the kernel as Debian ships it (bzImage), to compare the boot's time")
    parser.add_argument("--boot-only", action="store_true", help="boot the guest, power it off and end there")
    parser.add_argument("--kvm-device", default="/dev/kvm",
                        help="KVM is tried when this can be read and written (the fallback's test names another)")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    cli = build / "cli" / "zandrel-cli"
    sim_binary = build / "sim" / "zandrel-sim"
    line_watch = build / "tests" / "drivers" / "line-watch"
    for program in (cli, sim_binary, line_watch):
        if not program.exists():
            print(f"driver_test: {program} is missing; build it first", file=sys.stderr)
            return 2
    if args.keep:
        work = Path(args.keep).resolve()
        if work.exists():
            shutil.rmtree(work)
        work.mkdir(parents=True)
    else:
        work = Path(tempfile.mkdtemp(prefix="zandrel-drivers-"))
    began = time.time()
    results = Results()
    guest = None
    sims = []
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    # One run at a time on this machine: one QEMU, and one fetch into the cache.
    lock = open(cache / "lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        if run_quiet(["ldd", "/bin/busybox"]).returncode == 0:
            raise RuntimeError("/bin/busybox is linked dynamically; the guest needs busybox-static")
        kernel = prepare_kernel(cache)
        if args.compressed_kernel:
            kernel.boot_file, kernel.uncompressed = kernel.folder / "vmlinuz", False
        kind = "uncompressed ELF kernel" if kernel.uncompressed else "compressed kernel"
        print(f"{stamp()} kernel {kernel.package} {kernel.version} ({kernel.release}), {kind}; "
              f"modules {' '.join(kernel.modules)}", flush=True)

        counters = work / "serial-counters"
        subprocess.run(["cc", "-static", "-Os", "-s", "-o", str(counters), str(HERE / "serial_counters.c")], check=True)
        chip = work / "usb-chip"
        subprocess.run(["cc", "-static", "-Os", "-s", "-o", str(chip), str(HERE / "usb_chip.c"), "-lpthread"], check=True)
        image = work / "image.hdf"
        subprocess.run([str(sim_binary), "--content-size", str(CONTENT_SIZE), "--seed", str(IMAGE_SEED),
                        "--write-image", str(image), "--write-only"], check=True, stdout=subprocess.DEVNULL)
        image_size = image.stat().st_size
        # Without its debug information the program is a tenth of its size, and so is
        # the initramfs the guest loads.
        programs = {"serial-counters": counters, "usb-chip": chip}
        for name, binary in (("zandrel-cli", cli), ("zandrel-sim", sim_binary), ("line-watch", line_watch)):
            programs[name] = work / name
            subprocess.run(["strip", "-o", str(programs[name]), str(binary)], check=True)
        initramfs = work / "initramfs.cpio"
        build_initramfs(kernel, programs, image, initramfs)

        trace = work / "qemu-trace.log"
        command = lambda accel: [
            "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-machine", "pc", "-accel", accel, "-m", "256", "-smp", "1",
            "-kernel", str(kernel.boot_file), "-initrd", str(initramfs),
            "-append", "console=ttyS0 quiet panic=-1",
            "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
            "-chardev", "null,id=uart", "-serial", "chardev:uart",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=usbline,path={work / 'adapter.sock'},server=on,wait=off",
            "-device", "usb-serial,id=adapter,bus=xhci.0,chardev=usbline,always-plugged=on",
            "-qmp", f"unix:{work / 'qmp.sock'},server=on,wait=off",
            "-msg", "timestamp=on",
            "-trace", f"enable=usb_serial_handle_control,file={trace}",
        ]
        guest, ready, accel, why = boot(command, work, args.kvm_device)
        if not results.check(f"guest booted ({accel})", ready is not None, f"{why}; see {work / 'console.log'}"):
            return 1
        results.figure(f"boot: /init after {ready[0] - guest.started:.1f} s (guest uptime {ready[1].split()[1]} s)")
        if args.boot_only:
            guest.command("poweroff", 30)
            results.check("guest: powered off", guest.wait_exit(60) is not None)
            return 0 if results.failed == 0 else 1
        qmp = Qmp(work / "qmp.sock")
        uart = UartLine(qmp)
        adapter = AdapterLine(qmp, work / "adapter.sock")

        answer = guest.command("wait-port ttyUSB0", 90)
        results.check("guest: ttyUSB0 appeared", answer.rc == 0)
        check_ports(results, guest.command("ports", 120))
        check_probe(results, guest, "8250", "ttyS1")
        check_probe(results, guest, "ftdi_sio", "ttyUSB0")
        # The control for the checks of DTR and RTS below: a plain opening raises both, and
        # /proc shows it.
        _, held, _ = uart_state(guest.command("held ttyS1", 60).first("state"))
        results.check(f"8250: /proc/tty/driver/serial shows DTR and RTS up while a plain opening holds the port "
                      f"({'|'.join(sorted(held))})", {"DTR", "RTS"} <= held)
        # A port in use is not opened to look at it: an open raises DTR and RTS, which would
        # stay up under the running run.
        looks = guest.command("looks ttyS1", 60)
        _, during, _ = uart_state(looks.first("during"))
        _, looked, _ = uart_state(looks.first("looked"))
        results.check(f"8250: the port list and a refused second run, while a run holds the port, leave DTR and "
                      f"RTS low (during {'|'.join(sorted(during)) or '-'}, after the looks "
                      f"{'|'.join(sorted(looked)) or '-'}; refused: {looks.first('refused')})",
                      looks.first("looked") is not None and not {"DTR", "RTS"} & (during | looked)
                      and (looks.first("refused") or "").split() == ["255", "1"])
        # A run killed while it holds the port cannot give back the low-latency flag; the
        # next run does.
        killed = guest.command("killed ttyS1", 60)
        before, killed_during, killed_after, after_next = (
            uart_state(killed.first(tag))[0] for tag in ("before", "during", "killed", "next"))
        results.check(f"8250: the low-latency flag a killed run left set is given back by the next run (flags "
                      f"{before and hex(before)} before, {killed_during and hex(killed_during)} during, "
                      f"{killed_after and hex(killed_after)} after the kill, {after_next and hex(after_next)} after "
                      f"the next run)",
                      None not in (before, killed_during, killed_after, after_next)
                      and not before & ASYNC_LOW_LATENCY and killed_during & ASYNC_LOW_LATENCY
                      and killed_after & ASYNC_LOW_LATENCY and after_next == before)

        def sim(name, *options):
            sims.append(Sim(sim_binary, work, name, list(options)))
            return sims[-1]

        recorder = ["--image", str(image)]
        upload = ["upload", "--port"]
        runs = []
        for line in (uart, adapter):
            dev = f"/dev/{line.port}"
            tag = line.name.replace("_", "-")
            run = run_case(guest, line, sim(f"{tag}-upload", *recorder, "--refuse-chunk", str(REFUSED_CHUNK)),
                           "upload", upload + [dev, "/image.hdf"], wire_first=False)
            check_upload(results, run, image_size)
            runs.append(run)
            run = run_case(guest, line, sim(f"{tag}-cable", "--loopback"), "cable test",
                           ["cable-test", "--yes", "--port", dev], wire_first=True)
            check_cable(results, run)
            runs.append(run)
            run = run_case(guest, line, sim(f"{tag}-silent", *recorder, "--silent-at", f"chunk{SILENT_CHUNK}"),
                           "silent recorder", upload + [dev, "/image.hdf"], wire_first=False)
            check_silent(results, run)
            runs.append(run)

        adapter.unplug_after = UNPLUG_AFTER_BYTES
        run = run_case(guest, adapter, sim("ftdi-unplug", *recorder), "unplugged", upload + ["/dev/ttyUSB0", "/image.hdf"],
                       wire_first=False)
        dmesg = guest.command("dmesg", 60).tagged("dmesg")
        check_unplug(results, run, adapter, qmp, dmesg)
        runs.append(run)
        run_chips(results, guest, work, image_size)
        dmesg = guest.command("dmesg", 60).tagged("dmesg")
        (work / "dmesg.txt").write_text("\n".join(dmesg) + "\n")
        troubles = [l for l in dmesg if re.search(r"\b(BUG|WARNING|Oops|hung_task|blocked for more than)\b", l)]
        results.check("guest: the kernel logged no oops, warning or hung task", not troubles, "\n".join(troubles[:5]))
        guest.command("poweroff", 30)
        results.check("guest: powered off", guest.wait_exit(60) is not None)
        qmp.close()

        requests = read_trace(trace)
        results.check(f"trace: the adapter's control requests read ({len(requests)})", len(requests) > 0)
        for run in runs:
            if isinstance(run.line, AdapterLine):
                status = check_adapter_trace(results, run, requests, expect_given_back=run.name != "unplugged")
                if status is not None:
                    # TIOCMGET is a control request on a USB adapter: the lines are read
                    # again only after the driver tells of a change, not at every byte.
                    if run.name == "upload":
                        results.check(f"{run.line.name} upload: a handful of modem-status requests, not one per "
                                      f"byte received", status <= 20, f"{status} requests")
                    s = session(run.report)
                    chunks = f", {s['chunk_attempts']} chunks sent" if "chunk_attempts" in s else ""
                    results.figure(f"{run.line.name} {run.name}: {status} modem-status requests (GET_MODEM_STATUS) "
                                   f"while the program held the port; {s.get('bytes_from_host')} bytes sent, "
                                   f"{s.get('bytes_to_host')} received{chunks}")
        for run in runs:
            s = session(run.report)
            results.figure(f"{run.line.name} {run.name}: {run.ended - run.started:.1f} s, exit {run.exit_code}, "
                           f"to the recorder {s.get('bytes_from_host')} bytes, from it {s.get('bytes_to_host')}")
    finally:
        if guest is not None:
            guest.kill()
        for left in sims:
            if left.proc.poll() is None:
                left.proc.kill()
                left.proc.wait()
        lock.close()
        keep = args.keep or results.failed > 0 or sys.exc_info()[0] is not None
        print(f"{stamp()} driver tests took {time.time() - began:.0f} s" + (f"; files in {work}" if keep else ""),
              flush=True)
        if not keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{results.passed} passed, {results.failed} failed", flush=True)
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    # A step's time limit ends the run with SIGTERM: unwind, so that QEMU (in a process
    # group of its own) and the simulators are ended and the files kept.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    sys.exit(main())
