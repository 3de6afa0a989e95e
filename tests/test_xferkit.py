"""The FTP plugin against a real FTP server (pyftpdlib, threaded, on 127.0.0.1)."""

import calendar
import errno
import ftplib
import io
import logging
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import types
from urllib.parse import quote

import pytest
from conftest import assert_no_leak

from ovark.utils.xferkit.exceptions import TimeLimitExceededOnFileTransfer
from ovark.utils.xferkit.plugins.localhost import _without_password, without_password
from ovark.utils.xferkit.plugins.localhost.ftp import xferkit

if "libasan" in os.environ.get("LD_PRELOAD", "") and "crypt" not in sys.modules:
    # pyftpdlib tries the system's crypt() for its Unix authorizer, which the
    # sanitizer runtime does not survive; the tests use the dummy authorizer.
    sys.modules["crypt"] = None

pyftpdlib = pytest.importorskip("pyftpdlib")
from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402

USER, PASSWORD = "tester", "pw-Zq8.not-in-logs"
# A second account whose password holds what URLs and masking trip over.
AT_USER, AT_PASSWORD = "at-user", "P@ss:w/rd#9"
AT_NETLOC = "{}:{}@127.0.0.1".format(AT_USER, quote(AT_PASSWORD, safe="@:"))
BLOCK = 8192
TIMEOUT = 10  # every socket operation of a test is bounded by this
LOGGER = "ovark.utils.xferkit.plugins.localhost.ftp.xferkit"


class DTP(ThrottledDTPHandler):
    """Unthrottled unless a test sets a limit; drops the session after
    ``drop_after`` bytes sent when a test asks for it."""

    drop_after = None

    def send(self, data):
        sent = super().send(data)
        if self.drop_after is not None:
            self._sent = getattr(self, "_sent", 0) + sent
            if self._sent >= self.drop_after:
                self.cmd_channel.close()
        return sent


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    home = tmp_path_factory.mktemp("ftp-home")
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, str(home), perm="elradfmwMT")
    authorizer.add_user(AT_USER, AT_PASSWORD, str(home), perm="elradfmwMT")
    handler = type(
        "Handler",
        (FTPHandler,),
        {"authorizer": authorizer, "dtp_handler": DTP, "timeout": 30, "auth_failed_timeout": 0.1},
    )
    srv = FTPServer(("127.0.0.1", 0), handler)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            srv.serve_forever(timeout=0.02, blocking=False, handle_exit=False)
        srv.close_all()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield types.SimpleNamespace(port=srv.address[1], home=home)
    stop.set()
    thread.join(5)


@pytest.fixture
def home(server):
    """A fresh folder on the server: (local path, remote path)."""
    path = server.home / "t{}".format(time.monotonic_ns())
    path.mkdir()
    return path, "/" + path.name


@pytest.fixture
def kit():
    return xferkit.XferKit(credentials={"127.0.0.1": (USER, PASSWORD)})


def url(server, path):
    return "ftp://127.0.0.1:{}{}".format(server.port, path)


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def fds_back_to(before, *paths):
    """No descriptor opened since ``before`` is left (the server thread closes
    its side of a session a moment after the client), and none is open on
    ``paths``."""
    deadline = time.monotonic() + 5
    while set(open_fds()) - set(before) and time.monotonic() < deadline:
        time.sleep(0.01)
    targets = []
    for fd in open_fds():
        try:
            targets.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass
    return not set(open_fds()) - set(before) and not set(map(str, paths)) & set(targets)


class Recording(ftplib.FTP):
    """ftplib.FTP that records the commands it sends and how it connects."""

    commands = []

    def putcmd(self, line):
        Recording.commands.append(line)
        super().putcmd(line)

    def connect(self, **kw):
        Recording.commands.append(kw)
        return super().connect(**kw)


@pytest.fixture
def recording(monkeypatch):
    Recording.commands = []
    monkeypatch.setattr(xferkit, "FTP", Recording)
    return Recording


# ---------------------------------------------------------------- copyfile


@pytest.mark.parametrize("size", [0, 1, BLOCK, 40 * BLOCK + 123])
def test_upload_then_download_is_byte_for_byte(server, home, kit, tmp_path, size):
    data = os.urandom(size)
    src, dst = tmp_path / "src.bin", tmp_path / "dst.bin"
    src.write_bytes(data)
    dst.write_bytes(b"old content that must go")
    fds = open_fds()
    assert kit.copyfile(str(src), url(server, home[1] + "/f.bin"), TIMEOUT, upload=True) is None
    assert (home[0] / "f.bin").read_bytes() == data
    assert kit.copyfile(url(server, home[1] + "/f.bin"), str(dst), TIMEOUT, "extra", upload=False, more=1) is None
    assert dst.read_bytes() == data
    assert fds_back_to(fds, src, dst)


@pytest.mark.parametrize(
    "remote, strip, sent", [("/D/f", True, "D/f"), ("/D/f", False, "/D/f"), ("//D/f", True, "/D/f")]
)
def test_session_steps_and_the_leading_slash_of_the_remote_path(
    server, home, kit, tmp_path, recording, remote, strip, sent
):
    (home[0] / "D").mkdir()
    src = tmp_path / "up.bin"
    src.write_bytes(b"x" * 10)
    remote = remote.replace("/D", home[1] + "/D", 1)
    kit.copyfile(str(src), url(server, remote), TIMEOUT, upload=True, strip_leading_slash=strip)
    kit.copyfile(url(server, remote), str(tmp_path / "down.bin"), TIMEOUT, upload=False, strip_leading_slash=strip)
    sent = sent.replace("D/f", home[1].lstrip("/") + "/D/f")
    connect = {"host": "127.0.0.1", "port": server.port, "timeout": TIMEOUT}
    steps = [c for c in recording.commands if c == connect or c.startswith(("USER", "STOR", "RETR", "QUIT"))]
    assert steps == [connect, "USER " + USER, "STOR " + sent, "QUIT", connect, "USER " + USER, "RETR " + sent, "QUIT"]
    assert (tmp_path / "down.bin").read_bytes() == b"x" * 10


def test_a_url_without_port_connects_with_port_zero(kit, monkeypatch, tmp_path):
    class Refused(ftplib.FTP):
        def connect(self, **kw):
            raise ConnectionRefusedError(kw)

    monkeypatch.setattr(xferkit, "FTP", Refused)
    with pytest.raises(ConnectionRefusedError) as info:
        kit.copyfile("ftp://127.0.0.1/x", str(tmp_path / "x"), 3, upload=False)
    assert info.value.args == ({"host": "127.0.0.1", "port": 0, "timeout": 3},)
    assert not (tmp_path / "x").exists()  # nothing opened before the session connected


def test_upload_is_required_before_any_parsing(kit, monkeypatch):
    monkeypatch.setattr(kit, "validate_and_parse_url", lambda *a: pytest.fail("parsed"), raising=False)
    with pytest.raises(TypeError, match="upload"):
        kit.copyfile("a", "b", 1)


# ---------------------------------------------------------------- the time limit


def frames(exc):
    names, tb = [], exc.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class Clock:
    """A stand-in for the module's `time`: login at 0, then far past any limit."""

    def __init__(self):
        self.calls = 0

    def time(self):
        self.calls += 1
        return 0.0 if self.calls == 1 else 1000.0


@pytest.mark.parametrize("blocks, ignore, fires", [(30, None, False), (31, None, True), (1, 0, True), (5, 5, False)])
def test_the_clock_is_read_past_progress_ignore_count_blocks(
    server, home, kit, tmp_path, monkeypatch, blocks, ignore, fires
):
    clock = Clock()
    monkeypatch.setattr(xferkit, "time", clock)
    if ignore is not None:
        kit.PROGRESS_IGNORE_COUNT = ignore
    src = tmp_path / "src.bin"
    src.write_bytes(b"\1" * (blocks * BLOCK))
    fds = open_fds()
    target = url(server, home[1] + "/t.bin")
    if fires:
        with pytest.raises(TimeLimitExceededOnFileTransfer) as info:
            kit.copyfile(str(src), target, TIMEOUT, upload=True)
        assert frames(info.value)[1] == "copyfile" and frames(info.value)[-2:] == ["upload_cb", "check_for_timeout"]
    else:
        kit.copyfile(str(src), target, TIMEOUT, upload=True)
    assert clock.calls == (2 if fires else 1)
    assert fds_back_to(fds, src)


def test_throttled_download_hits_the_time_limit(server, home, kit, tmp_path, monkeypatch):
    monkeypatch.setattr(DTP, "write_limit", 512 * 1024)
    data = os.urandom(8 << 20)
    (home[0] / "big.bin").write_bytes(data)
    dst = tmp_path / "big.bin"
    dst.write_bytes(b"the previous download")
    fds = open_fds()
    start = time.monotonic()
    with pytest.raises(TimeLimitExceededOnFileTransfer) as info:
        kit.copyfile(url(server, home[1] + "/big.bin"), str(dst), 3, upload=False)
    assert frames(info.value)[-2:] == ["download_cb", "check_for_timeout"]
    assert time.monotonic() - start > 3
    assert dst.read_bytes() == b"the previous download" and os.listdir(tmp_path) == ["big.bin"]
    assert fds_back_to(fds, dst)


def test_an_error_while_closing_never_hides_the_time_limit(server, home, kit, tmp_path, monkeypatch):
    class AbortedQuit(ftplib.FTP):
        def quit(self):
            super().quit()
            raise ftplib.error_temp("426 Connection closed; transfer aborted.")

    monkeypatch.setattr(xferkit, "FTP", AbortedQuit)
    monkeypatch.setattr(xferkit, "time", Clock())
    kit.PROGRESS_IGNORE_COUNT = 0
    (home[0] / "s.bin").write_bytes(b"s" * 100)
    with pytest.raises(TimeLimitExceededOnFileTransfer):
        kit.copyfile(url(server, home[1] + "/s.bin"), str(tmp_path / "s.bin"), TIMEOUT, upload=False)


# ---------------------------------------------------------------- failures of the server


def test_failures_propagate_close_everything_and_never_show_the_password(server, home, kit, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    remote = home[1]
    (home[0] / "here.bin").write_bytes(b"h")
    (tmp_path / "o").write_bytes(b"o")
    bad = xferkit.XferKit(credentials={"127.0.0.1": (USER, "wrong-" + PASSWORD)})
    in_url = xferkit.XferKit()
    cases = [
        (
            bad,
            "copyfile",
            (url(server, remote + "/here.bin"), str(tmp_path / "o"), TIMEOUT),
            {"upload": False},
            ftplib.error_perm,
        ),
        (
            kit,
            "copyfile",
            (url(server, remote + "/missing"), str(tmp_path / "o"), TIMEOUT),
            {"upload": False},
            ftplib.error_perm,
        ),
        (
            kit,
            "copyfile",
            (str(tmp_path / "missing"), url(server, remote + "/x"), TIMEOUT),
            {"upload": True},
            FileNotFoundError,
        ),
        (
            kit,
            "copyfile",
            (str(tmp_path / "o"), url(server, remote + "/no/such/dir/x"), TIMEOUT),
            {"upload": True},
            ftplib.error_perm,
        ),
        (kit, "stat", (url(server, remote + "/missing"), TIMEOUT), {}, ftplib.error_perm),
        (kit, "chmod", (url(server, remote + "/missing"), 0o600, TIMEOUT), {}, ftplib.error_perm),
        (kit, "deletefile", (url(server, remote + "/missing"), TIMEOUT), {}, ftplib.error_perm),
        (
            kit,
            "renamefile",
            (url(server, remote + "/missing"), url(server, remote + "/m2"), TIMEOUT),
            {},
            ftplib.error_perm,
        ),
        (
            in_url,
            "stat",
            ("ftp://{}:{}@127.0.0.1:{}{}/missing".format(USER, PASSWORD, server.port, remote), TIMEOUT),
            {},
            ftplib.error_perm,
        ),
    ]
    fds = open_fds()
    for plugin, name, args, kwargs, error in cases:
        with pytest.raises(error) as info:
            getattr(plugin, name)(*args, **kwargs)
        exc = info.value
        while exc is not None:
            assert PASSWORD not in str(exc) and PASSWORD not in repr(exc.args)
            exc = exc.__context__
    assert fds_back_to(fds, tmp_path / "o")
    assert caplog.records and not any(PASSWORD in r.getMessage() for r in caplog.records)


def test_a_connection_dropped_mid_download_is_an_error(server, home, kit, tmp_path, monkeypatch):
    data = os.urandom(64 * BLOCK)
    (home[0] / "drop.bin").write_bytes(data)
    monkeypatch.setattr(DTP, "drop_after", 16 * BLOCK)
    dst = tmp_path / "drop.bin"
    fds = open_fds()
    with pytest.raises((EOFError, OSError, ftplib.Error)):
        kit.copyfile(url(server, home[1] + "/drop.bin"), str(dst), TIMEOUT, upload=False)
    assert fds_back_to(fds, dst)
    assert not dst.exists() and os.listdir(tmp_path) == []


# ---------------------------------------------------------------- the local side of a download


class FailingFile(io.FileIO):
    """A local file that fails as a full disk does: on a write past ``room``
    bytes, or on close."""

    room, on_close = None, False

    def write(self, data):
        if self.room is not None and self.tell() + len(data) > self.room:
            raise OSError(errno.ENOSPC, "No space left on device")
        return super().write(data)

    def close(self):
        closed = self.closed
        super().close()
        if self.on_close and not closed:
            raise OSError(errno.ENOSPC, "No space left on device")


def interrupt_soon():
    """Ctrl-C in half a second, delivered to this (the main) thread."""
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("Ctrl-C does not raise KeyboardInterrupt here")
    timer = threading.Timer(0.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    return timer


def throttled_then_ctrl_c(monkeypatch):
    monkeypatch.setattr(DTP, "write_limit", 256 * 1024)
    return interrupt_soon()


FAILURES = {
    # name: (remote file, set-up, expected error, whether the error names the local file)
    "missing remote file": ("missing.bin", None, ftplib.error_perm, False),
    "server gone mid-transfer": (
        "big.bin",
        lambda mp: mp.setattr(DTP, "drop_after", 16 * BLOCK),
        (EOFError, OSError, ftplib.Error),
        False,
    ),
    "time limit": ("big.bin", lambda mp: mp.setattr(xferkit, "time", Clock()), TimeLimitExceededOnFileTransfer, False),
    "ctrl-c": ("big.bin", throttled_then_ctrl_c, KeyboardInterrupt, False),
    "disk full": ("big.bin", lambda mp: mp.setattr(FailingFile, "room", 4 * BLOCK), OSError, True),
    "full at close": ("big.bin", lambda mp: mp.setattr(FailingFile, "on_close", True), OSError, True),
}


@pytest.mark.parametrize("existing", [b"the only copy of last week's results\n" * 50, None], ids=["existing", "new"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failed_download_leaves_the_local_file_as_it_was(server, home, kit, tmp_path, monkeypatch, failure, existing):
    remote, setup, error, names_local = FAILURES[failure]
    (home[0] / "big.bin").write_bytes(os.urandom(64 * BLOCK))
    folder = tmp_path / "results"
    folder.mkdir()
    dst = folder / "results.bin"
    if existing is not None:
        dst.write_bytes(existing)
        dst.chmod(0o640)
    monkeypatch.setattr(xferkit, "open", lambda path, mode: FailingFile(path, mode.replace("b", "")), raising=False)
    kit.PROGRESS_IGNORE_COUNT = 0
    timer = setup(monkeypatch) if setup else None  # a set-up that signals later hands its timer back
    fds = open_fds()
    try:
        with pytest.raises(error) as info:
            kit.copyfile(url(server, home[1] + "/" + remote), str(dst), TIMEOUT, upload=False)
    finally:
        if timer is not None:
            timer.cancel()
    if isinstance(info.value, OSError):
        # The command tells the two sides apart by the file an error names.
        assert info.value.filename == (str(dst) if names_local else None)
    assert os.listdir(folder) == (["results.bin"] if existing else [])
    if existing:
        assert dst.read_bytes() == existing and stat.S_IMODE(dst.stat().st_mode) == 0o640
    assert fds_back_to(fds, dst)


@pytest.mark.parametrize("target", ["new", "existing", "symlink", "/dev/null"])
def test_a_download_replaces_the_local_file_whole(server, home, kit, tmp_path, monkeypatch, target):
    data = os.urandom(5 * BLOCK + 7)
    (home[0] / "new.bin").write_bytes(data)
    folder = tmp_path / "local"
    folder.mkdir()
    dst = folder / "file.bin"
    real = folder / "real.bin"
    if target == "existing":
        dst.write_bytes(b"old")
        dst.chmod(0o604)
    elif target == "symlink":
        real.write_bytes(b"old")
        real.chmod(0o604)
        dst.symlink_to("real.bin")
    elif target == "/dev/null":
        dst = "/dev/null"
    before = os.listdir(folder)
    mask = os.umask(0o007)
    try:
        kit.copyfile(url(server, home[1] + "/new.bin"), str(dst), TIMEOUT, upload=False)
    finally:
        os.umask(mask)
    assert sorted(os.listdir(folder)) == sorted(before + ["file.bin"] if target == "new" else before)
    if target == "/dev/null":
        assert os.path.exists("/dev/null") and stat.S_ISCHR(os.stat("/dev/null").st_mode)
        return
    assert dst.read_bytes() == data
    # As a file created by open(): 0666 less the umask; a replaced file keeps its mode.
    assert stat.S_IMODE(dst.stat().st_mode) == (0o660 if target == "new" else 0o604)
    assert dst.is_symlink() == (target == "symlink")


@pytest.mark.parametrize(
    "local, error",
    [
        ("/dev/full", errno.ENOSPC),
        ("{tmp}", errno.EISDIR),
        ("{tmp}/no/such/folder/f.bin", errno.ENOENT),
        ("{tmp}/not-a-folder-yet/", errno.EISDIR),
    ],
)
def test_local_failures_of_a_download_name_the_local_file(server, home, kit, tmp_path, local, error):
    (home[0] / "f.bin").write_bytes(b"f" * (3 * BLOCK))
    local = local.format(tmp=tmp_path)
    before = os.listdir(tmp_path)
    with pytest.raises(OSError) as info:
        kit.copyfile(url(server, home[1] + "/f.bin"), local, TIMEOUT, upload=False)
    assert (info.value.errno, info.value.filename) == (error, local)
    assert os.listdir(tmp_path) == before


# ---------------------------------------------------------------- remote names in URLs, passwords


@pytest.mark.parametrize("name", ["report?v2.txt", "a#b.txt", "100% sure.txt", "%3F.txt", "été ü.txt", "x@y:z.txt"])
def test_remote_names_travel_percent_encoded_and_dir_urls_come_back(server, home, tmp_path, name):
    kit = xferkit.XferKit()  # the account comes from the URL
    base = "ftp://{}:{}".format(AT_NETLOC, server.port)
    data = os.urandom(BLOCK + 1)
    src, dst = tmp_path / "src.bin", tmp_path / "dst.bin"
    src.write_bytes(data)
    kit.copyfile(str(src), base + home[1] + "/" + quote(name), TIMEOUT, upload=True)
    assert os.listdir(home[0]) == [name]
    listed = kit.dir(base + home[1], TIMEOUT)
    masked = "ftp://{}:***@127.0.0.1:{}".format(AT_USER, server.port)
    assert listed == [masked + home[1] + "/" + quote(name)]
    # What dir() lists is what the other operations take, its masked password
    # standing for the one the kit already has.
    kit.copyfile(listed[0], str(dst), TIMEOUT, upload=False)
    assert dst.read_bytes() == data
    if " " not in name:  # a listing line's name is one run of non-blanks
        assert kit.stat(listed[0], TIMEOUT).st_size == len(data)
    kit.deletefile(listed[0], TIMEOUT)
    assert os.listdir(home[0]) == []


@pytest.mark.parametrize("tail", ["/report?v2.txt", "/a#b.txt", "/x?", "/x#", "/a\nb.txt", "/trailing ", "/%FF.txt"])
@pytest.mark.parametrize("operation", ["upload", "download", "dir", "stat", "chmod", "deletefile", "renamefile"])
def test_urls_that_would_name_another_file_are_refused_before_connecting(monkeypatch, tmp_path, operation, tail):
    monkeypatch.setattr(xferkit, "FTP", lambda: pytest.fail("connected"))
    kit = xferkit.XferKit()
    remote = "ftp://bob:{}@h".format(quote(AT_PASSWORD, safe="@:")) + tail
    local = str(tmp_path / "local.bin")
    calls = {  # what to call, and the operation the message names
        "upload": (lambda: kit.copyfile(local, remote, 1, upload=True), "copyfile"),
        "download": (lambda: kit.copyfile(remote, local, 1, upload=False), "copyfile"),
        "dir": (lambda: kit.dir(remote, 1), "dir"),
        "stat": (lambda: kit.stat(remote, 1), "stat"),
        "chmod": (lambda: kit.chmod(remote, 0o644, 1), "chmod"),
        "deletefile": (lambda: kit.deletefile(remote, 1), "deletefile"),
        "renamefile": (lambda: kit.renamefile("ftp://h/a", remote, 1), "renamefile"),
    }
    call, named = calls[operation]
    with pytest.raises(ValueError) as info:
        call()
    message = str(info.value)
    assert repr("ftp://bob:***@h" + tail) in message and repr(named) in message
    assert "P@ss" not in message and "rd" not in message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "url, shown",
    [
        ("ftp://bob:Pw-S3cr3t@x!9@host:2121/d/f", "ftp://bob:***@host:2121/d/f"),
        ("sftp://bob:PW@host/x", "sftp://bob:***@host/x"),
        ("ftps://bob:a/b#c:d?e@host/x", "ftps://bob:***@host/x"),
        ("FTP://bob:@host", "FTP://bob:***@host"),
        ("//bob:pw@host/x", "//bob:***@host/x"),
        (b"ftp://bob:pw@h/x", b"ftp://bob:***@h/x"),
        ("ftp://bob@host/x", None),
        ("ftp://host/a:b@c", None),
        ("/local/a:b@c.txt", None),
    ],
)
def test_one_masking_for_every_url_the_package_shows(url, shown):
    assert without_password(url) == (url if shown is None else shown)
    assert _without_password is without_password


def test_messages_and_logs_never_show_a_password(server, home, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    kit = xferkit.XferKit()
    wrong = "ftp://{}:{}@127.0.0.1:{}".format(AT_USER, "Wr0ng@pass:x", server.port)
    good = "ftp://{}:{}".format(AT_NETLOC, server.port)
    attempts = [
        lambda: kit.copyfile(good + home[1] + "/missing", str(tmp_path / "x"), TIMEOUT, upload=False),
        lambda: kit.stat(good + home[1] + "/missing", TIMEOUT),
        lambda: kit.copyfile(wrong + home[1] + "/missing", str(tmp_path / "x"), TIMEOUT, upload=False),
        lambda: kit.dir(good.replace("127.0.0.1:", "127.0.0.1:x") + "/", TIMEOUT),
        lambda: kit.dir(good.replace("ftp:", "sftp:") + "/", TIMEOUT),
    ]
    for attempt in attempts:
        with pytest.raises(Exception) as info:
            attempt()
        for exc in (info.value, info.value.__context__, info.value.__cause__):
            assert exc is None or not any(secret in str(exc) for secret in ("P@ss", "rd%23", "Wr0ng", "pass:x"))
    assert not any("P@ss" in r.getMessage() or "Wr0ng" in r.getMessage() for r in caplog.records)


# ---------------------------------------------------------------- listings and remote operations


def test_dir_lists_urls_under_the_listed_path(server, home, kit):
    local_dir, remote_dir = home
    for name in ("b.txt", "a.txt"):
        (local_dir / name).write_text(name)
    (local_dir / "empty").mkdir()
    listed = kit.dir(url(server, remote_dir), TIMEOUT)
    assert sorted(listed) == [url(server, "{}/{}".format(remote_dir, n)) for n in ("a.txt", "b.txt", "empty")]
    assert kit.dir(url(server, remote_dir + "/empty"), TIMEOUT) == []
    (local_dir / "one").mkdir()
    (local_dir / "one" / "one").write_text("a folder holding its namesake")
    assert kit.dir(url(server, remote_dir + "/one"), TIMEOUT, strip_leading_slash=False) == [
        url(server, remote_dir + "/one/one")
    ]


@pytest.mark.parametrize("age_days", [0, 3 * 365])
def test_stat_of_recent_and_old_entries(server, home, kit, age_days):
    local_dir, remote_dir = home
    path = local_dir / "s.txt"
    path.write_bytes(b"12345")
    os.chmod(path, 0o640)
    if age_days:
        then = time.time() - age_days * 86400
        os.utime(path, (then, then))
    result = kit.stat(url(server, remote_dir + "/s.txt"), TIMEOUT)
    assert list(result) == ["st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_mtime"]
    info = os.stat(path)
    assert stat.filemode(result.st_mode) == stat.filemode(info.st_mode) == "-rw-r-----"
    assert (result.st_nlink, result.st_size) == (1, 5)
    listed = time.gmtime(info.st_mtime)
    if age_days:
        expected = calendar.timegm(listed[:3] + (0, 0, 0))
    else:
        expected = calendar.timegm(listed[:5] + (0,))
    assert result.st_mtime == expected and type(result.st_mtime) is int
    # A folder holding one entry lists that entry's line: not the folder's status.
    with pytest.raises(Exception) as info:
        kit.stat(url(server, remote_dir), TIMEOUT)
    assert str(info.value) == "File {} was not found on remote server 127.0.0.1.".format(remote_dir.lstrip("/"))
    with pytest.raises(Exception, match=r"^More than one result was found, did you request a stat of a directory \?$"):
        (local_dir / "t.txt").write_text("t")
        kit.stat(url(server, remote_dir), TIMEOUT)


def test_chmod_delete_and_rename(server, home, kit, recording):
    local_dir, remote_dir = home
    (local_dir / "f").write_text("f")
    assert kit.chmod(url(server, remote_dir + "/f"), 0o600, TIMEOUT) is None
    assert stat.S_IMODE(os.stat(local_dir / "f").st_mode) == 0o600
    assert "SITE CHMOD 600 {}/f".format(remote_dir.lstrip("/")) in recording.commands
    assert kit.renamefile(url(server, remote_dir + "/f"), url(server, remote_dir + "/g"), TIMEOUT) is None
    assert sorted(os.listdir(local_dir)) == ["g"]
    assert kit.deletefile(url(server, remote_dir + "/g"), TIMEOUT, strip_leading_slash=False) is None
    assert os.listdir(local_dir) == []
    assert "DELE {}/g".format(remote_dir) in recording.commands


@pytest.mark.parametrize(
    "source, destination, word",
    [
        ("ftp://127.0.0.1:2121/a", "ftp://localhost:2121/b", "server"),
        ("ftp://127.0.0.1/a", "ftp://127.0.0.1:21/b", "port"),
    ],
)
def test_rename_across_servers_or_ports_is_refused_before_connecting(kit, monkeypatch, source, destination, word):
    monkeypatch.setattr(xferkit, "FTP", lambda: pytest.fail("connected"))
    message = "xferkit module ovark.utils.xferkit.plugins.localhost.ftp.xferkit requires from/to files to be renamed to have the same {}.".format(
        word
    )
    with pytest.raises(Exception, match="^{}$".format(message.replace(".", r"\."))):
        kit.renamefile(source, destination, 1)


# ---------------------------------------------------------------- listing lines, without a server


class Listing:
    """An FTP session whose LIST answers with the given lines."""

    lines = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def connect(self, host, port, timeout):
        pass

    def login(self, user, passwd):
        pass

    def dir(self, path, callback):
        for line in Listing.lines:
            callback(line)

    def storbinary(self, cmd, fp, callback):
        Listing.lines.append(callback)

    def retrbinary(self, cmd, callback):
        callback(b"data")
        Listing.lines.append(callback)


def stat_of(monkeypatch, *lines):
    monkeypatch.setattr(xferkit, "FTP", Listing)
    monkeypatch.setattr(Listing, "lines", list(lines))
    return xferkit.XferKit().stat("ftp://srv/d/name.txt", 1)


def listed_recent(*fields):
    """A year-less listing time: this year, or last year when that lies ahead."""
    year = time.gmtime().tm_year
    stamp = calendar.timegm((year,) + fields + (0,))
    return stamp if stamp <= time.time() else calendar.timegm((year - 1,) + fields + (0,))


def test_stat_survives_a_log_handler_that_empties_the_listing(monkeypatch):
    class Emptying(logging.Handler):
        def emit(self, record):
            if isinstance(record.msg, list):
                record.msg.clear()

    handler = Emptying()
    logger = logging.getLogger(LOGGER)
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    try:
        assert stat_of(monkeypatch, "-rw-r--r-- 1 o g 7 Jan 05 2020 name.txt").st_size == 7
    finally:
        logger.removeHandler(handler)


def test_stat_reads_listing_lines(monkeypatch):
    year = time.gmtime().tm_year
    recent = stat_of(monkeypatch, "-rw-r--r-- 1 owner group 1234 Jan 05 10:30 name.txt")
    assert dict(recent) == {
        "st_mode": stat.S_IFREG | 0o644,
        "st_nlink": 1,
        "st_uid": "owner",
        "st_gid": "group",
        "st_size": 1234,
        "st_mtime": listed_recent(1, 5, 10, 30),
    }
    old = stat_of(monkeypatch, "drwxr-xr-x+ 2 0 0 4096 Mar 3 2019 name.txt")
    assert (old.st_mode, old.st_uid, old.st_gid) == (stat.S_IFDIR | 0o755, 0, 0)
    assert old.st_mtime == calendar.timegm((2019, 3, 3, 0, 0, 0))
    if time.time() < calendar.timegm((year, 12, 31, 23, 59, 0)):
        future = stat_of(monkeypatch, "-rw-r--r-- 1 o g 1 Dec 31 23:59 name.txt")
        assert future.st_mtime == calendar.timegm((year - 1, 12, 31, 23, 59, 0))
    assert stat_of(monkeypatch, "-rw-r--r-- 1 owner 7 Jan 05 10:30 name.txt").st_gid is None
    assert stat_of(monkeypatch, "-rw-r--r-- 1 o g 7 Jan 05 10:30 d/name.txt").st_size == 7  # the path echoed


@pytest.mark.parametrize(
    "lines, message",
    [
        ([], "File d/name.txt not found on server srv."),
        (["-rw-r--r-- 1 o g 1 Jan 05 10:30 my name.txt"], "File d/name.txt was not found on remote server srv."),
        (["-rw-r--r-- 1 o g 1 Jan 05 10:30 only.txt"], "File d/name.txt was not found on remote server srv."),
    ],
)
def test_stat_failures_name_path_and_server(monkeypatch, lines, message):
    with pytest.raises(Exception) as info:
        stat_of(monkeypatch, *lines)
    assert type(info.value) is Exception and str(info.value) == message


@pytest.mark.parametrize(
    "mode", ["-rw-r--r--", "drwxrwxrwt", "lrwxrwxrwx", "-rwsr-sr-x", "crw--w----", "p---------", "-"]
)
def test_filemode_to_mode_inverts_stat_filemode(mode):
    result = xferkit.filemode_to_mode(mode)
    if len(mode) == 10:
        assert stat.filemode(result) == mode
    assert xferkit.filemode_to_mode(list(mode)) == result  # any sequence of characters
    with pytest.raises(IndexError):
        xferkit.filemode_to_mode(mode.ljust(10, "-") + "+")


def test_callbacks_are_closures_of_copyfile(monkeypatch, tmp_path):
    monkeypatch.setattr(xferkit, "FTP", Listing)
    monkeypatch.setattr(Listing, "lines", [])
    (tmp_path / "x").write_bytes(b"")
    xferkit.XferKit().copyfile(str(tmp_path / "x"), "ftp://srv/x", 1, upload=True)
    xferkit.XferKit().copyfile("ftp://srv/x", str(tmp_path / "x"), 1, upload=False)
    assert [cb.__qualname__ for cb in Listing.lines] == [
        "XferKit.copyfile.<locals>.upload_cb",
        "XferKit.copyfile.<locals>.download_cb",
    ]


def test_a_download_whose_file_fails_to_close_is_an_error(monkeypatch, tmp_path):
    class Full(io.FileIO):
        def close(self):
            super().close()
            raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(xferkit, "FTP", Listing)
    monkeypatch.setattr(Listing, "lines", [])
    monkeypatch.setattr(xferkit, "open", lambda path, mode: Full(path, mode.replace("b", "")), raising=False)
    with pytest.raises(OSError, match="No space left") as info:
        xferkit.XferKit().copyfile("ftp://srv/x", str(tmp_path / "x"), 1, upload=False)
    assert info.value.filename == str(tmp_path / "x") and os.listdir(tmp_path) == []


def test_normalize_filename_and_getspace(kit):
    assert kit._normalize_filename("a/b.txt", "x") == "/x/b.txt"
    assert kit._normalize_filename(filename="b", parent_path="/abs") == "/abs/b"
    assert kit._normalize_filename("dir/", "x") == "dir/"
    with pytest.raises(
        NotImplementedError,
        match="^The xferkit module ovark.utils.xferkit.plugins.localhost.ftp.xferkit does not implement getspace.$",
    ):
        kit.getspace("ftp://h/x", 1, 2, k=3)


# ---------------------------------------------------------------- what other servers answer


class Canned(Listing):
    """An FTP session answering NLST from ``answers``; only ``folders`` can be entered."""

    answers, folders = {}, ()

    def nlst(self, path):
        return list(Canned.answers[path])

    def cwd(self, path):
        if path not in Canned.folders:
            raise ftplib.error_perm("550 Failed to change directory.")
        return "250 Directory successfully changed."


@pytest.mark.parametrize(
    "target, strip, answers, folders, listed",
    [
        # vsftpd answers NLST of a file with the path, of a folder with paths under it.
        ("/st/old.txt", True, {"st/old.txt": ["st/old.txt"]}, (), ["/st/old.txt"]),
        ("/st/old.txt", False, {"/st/old.txt": ["/st/old.txt"]}, (), ["/st/old.txt"]),
        ("/st", True, {"st": ["st/old.txt"]}, ("st",), ["/st/old.txt"]),
        ("/old.txt", True, {"old.txt": ["old.txt"]}, (), ["/old.txt"]),
        # Servers that answer with bare names.
        ("/d", True, {"d": ["d"]}, ("d",), ["/d/d"]),
        ("/d", True, {"d": ["b", "a b"]}, ("d",), ["/d/b", "/d/a%20b"]),
    ],
)
def test_dir_of_what_other_servers_answer(monkeypatch, target, strip, answers, folders, listed):
    monkeypatch.setattr(xferkit, "FTP", Canned)
    monkeypatch.setattr(Canned, "answers", answers)
    monkeypatch.setattr(Canned, "folders", folders)
    kit = xferkit.XferKit()
    assert kit.dir("ftp://u:pw@srv" + target, 1, strip_leading_slash=strip) == ["ftp://u:***@srv" + p for p in listed]


VSFTPD_CONF = """\
listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
local_enable=NO
anon_root={root}
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
allow_writeable_chroot=YES
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
"""


@pytest.fixture
def vsftpd(tmp_path):
    """vsftpd on a loopback port, anonymous, serving tmp_path/root: (port, root).
    Skipped where there is no vsftpd or no root to run it."""
    binary = shutil.which("vsftpd") or next((p for p in ("/usr/sbin/vsftpd",) if os.path.exists(p)), None)
    if binary is None or os.geteuid() != 0:
        pytest.skip("needs the vsftpd binary, run as root")
    root, empty = tmp_path / "root", tmp_path / "empty"
    root.mkdir()
    empty.mkdir()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    conf = tmp_path / "vsftpd.conf"
    conf.write_text(VSFTPD_CONF.format(port=port, root=root, empty=empty))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime for the server
    proc = subprocess.Popen([binary, str(conf)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.skip(
                        "vsftpd did not start: {}".format(
                            proc.stdout.read(500) if proc.poll() is not None else "time-out"
                        )
                    )
                time.sleep(0.05)
        yield port, root
    finally:
        proc.terminate()
        proc.wait(5)


def test_against_vsftpd(vsftpd, tmp_path):
    port, root = vsftpd
    (root / "st").mkdir()
    (root / "st" / "old.txt").write_bytes(b"old")
    ftp_user = pwd.getpwnam("ftp")  # anonymous sessions write as this account
    os.chown(root / "st", ftp_user.pw_uid, ftp_user.pw_gid)
    kit = xferkit.XferKit(credentials={"127.0.0.1": ("anonymous", "")})
    base = "ftp://127.0.0.1:{}".format(port)
    assert kit.dir(base + "/st", TIMEOUT) == [base + "/st/old.txt"]
    assert kit.dir(base + "/st/old.txt", TIMEOUT) == [base + "/st/old.txt"]
    info = kit.stat(base + "/st/old.txt", TIMEOUT)
    assert (info.st_size, stat.filemode(info.st_mode)) == (3, "-rw-r--r--")
    with pytest.raises(Exception) as failed:
        kit.stat(base + "/st", TIMEOUT)
    assert str(failed.value) == "File st was not found on remote server 127.0.0.1."
    local = tmp_path / "local.txt"
    local.write_bytes(b"keep")
    with pytest.raises(ftplib.error_perm):
        kit.copyfile(base + "/st/missing.txt", str(local), TIMEOUT, upload=False)
    assert local.read_bytes() == b"keep" and sorted(os.listdir(tmp_path)) == [
        "empty",
        "local.txt",
        "root",
        "vsftpd.conf",
    ]
    kit.copyfile(str(local), base + "/st/" + quote("new?.txt"), TIMEOUT, upload=True)
    assert sorted(os.listdir(root / "st")) == ["new?.txt", "old.txt"]
    assert kit.dir(base + "/st", TIMEOUT) == [base + "/st/new%3F.txt", base + "/st/old.txt"]
    kit.copyfile(base + "/st/old.txt", str(local), TIMEOUT, upload=False)
    assert local.read_bytes() == b"old"


@pytest.mark.slow
def test_no_leaks(server, home, kit, tmp_path):
    assert_no_leak(lambda: xferkit.filemode_to_mode("drwxr-xr-x"))
    assert_no_leak(lambda: kit._normalize_filename("a/b", "c"))
    src = tmp_path / "leak.bin"
    src.write_bytes(b"L" * (3 * BLOCK))
    target = url(server, home[1] + "/leak.bin")
    fds = open_fds()
    assert_no_leak(lambda: kit.copyfile(str(src), target, TIMEOUT, upload=True), calls=200, rounds=3)
    assert_no_leak(lambda: kit.copyfile(target, str(tmp_path / "back.bin"), TIMEOUT, upload=False), calls=200, rounds=3)

    def failed_download():
        with pytest.raises(ftplib.error_perm):
            kit.copyfile(target + "-missing", str(tmp_path / "back.bin"), TIMEOUT, upload=False)

    assert_no_leak(failed_download, calls=200, rounds=3)
    (home[0] / "a?b").write_bytes(b"")
    assert_no_leak(lambda: kit.dir(url(server, home[1]), TIMEOUT), calls=200, rounds=3)
    assert fds_back_to(fds) and sorted(os.listdir(tmp_path)) == ["back.bin", "leak.bin"]


def test_module_surface():
    from ovark.utils.xferkit.plugins.localhost import XferKit as Base

    assert [n for n in vars(xferkit) if not n.startswith("__")] == [
        "os",
        "re",
        "time",
        "datetime",
        "logging",
        "libstat",
        "FTP",
        "urlsplit",
        "urlunsplit",
        "AttrDict",
        "TimeLimitExceededOnFileTransfer",
        "XferKitLinuxBase",
        "logger",
        "DATETIME_PAT_RECENT",
        "STAT_DIR_FORMAT_SCAN_PATTERN_RECENT",
        "DATETIME_PAT_NOT_RECENT",
        "STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT",
        "filemode_to_mode",
        "XferKit",
    ]
    assert (xferkit.FTP, xferkit.libstat, xferkit.XferKitLinuxBase) == (ftplib.FTP, stat, Base)
    assert xferkit.XferKit.__bases__ == (Base,) and xferkit.XferKit.PROGRESS_IGNORE_COUNT == 30
    assert [n for n in vars(xferkit.XferKit) if not n.startswith("__")] == [
        "PROGRESS_IGNORE_COUNT",
        "copyfile",
        "_normalize_filename",
        "dir",
        "stat",
        "chmod",
        "deletefile",
        "renamefile",
        "getspace",
    ]
    assert xferkit.filemode_to_mode.__doc__.startswith("Convert a filemode string to an os.stat.st_mode style number.")
