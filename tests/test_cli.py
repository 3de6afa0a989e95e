"""The ``ovark`` command as a user runs it: ``python -m ovark`` in a subprocess,
on the example testbed, on broken files, and against a local FTP server."""

import json
import os
import pathlib
import pty
import re
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
LAYERS = ["examples/base.yaml", "examples/lab.yaml", "examples/override.yaml"]
PLAINTEXTS = {"default": "Lab-admin_2024", "enable": "enable!secret"}

pytestmark = pytest.mark.skipif(not EXAMPLES.is_dir(), reason="the examples are not in this checkout")


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("OVARK_", "LAB_", "RUN_"))}
    environ.update(
        HOME=str(home),
        OVARK_CONF=str(EXAMPLES / "ovark.conf"),
        LAB_USER="admin",
        RUN_ID="42",
        USER="tester",
        PYTHONWARNINGS="ignore",
    )
    return environ


def run(env, *args, input=None, stdout=subprocess.PIPE, cwd=ROOT, **extra_env):
    stdin = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    result = subprocess.run(
        [sys.executable, "-m", "ovark", *args],
        **stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        cwd=cwd,
        env=dict(env, **extra_env),
        timeout=60,
    )
    assert "Traceback" not in result.stderr or "--debug" in args, result.stderr
    return result


def read_until_closed(fd):
    """The chunks read from a pseudo-terminal until its other side is closed."""
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return chunks


def error_of(result):
    """The command's one error line."""
    assert result.returncode != 0
    lines = [line for line in result.stderr.splitlines() if not line.startswith("ovark: warning:")]
    assert len(lines) == 1 and lines[0].startswith("ovark: error: "), result.stderr
    return lines[0][len("ovark: error: ") :]


EXPECTED = {
    "testbed": {
        "name": "core-lab",
        "management_vrf": "mgmt",
        "logs": "/var/log/ovark/core-lab",
        "credentials": {
            "default": {"username": "admin", "password": "%ENC{woXDhMKXwpLCksOKwp3DisKbwpPClmLClGE=}"},
            "enable": {"password": "%ENC{wp7DkcKWw4fCncOLUcOUwpLCl8OWwpfDlg==}"},
        },
        "contact": "admin@lab",
    },
    "devices": {
        "r1": {
            "os": "iosxr",
            "management": "10.0.0.1",
            "interfaces": {"Gi0/0/0/0": {"peer": "r2", "ip": "192.168.12.1"}},
        },
        "r2": {"os": "nxos", "management": "10.0.0.2", "interfaces": {"Eth1/1": {"peer": "r1", "ip": "192.168.12.2"}}},
    },
    "topology": {"links": ["r1-r2", "r2-r3"], "management_vrf": "mgmt", "summary": "links of core-lab"},
    "tests": {"timeout": 300, "retries": 3, "results": "/var/log/ovark/core-lab/run-42"},
}


# --- yaml -------------------------------------------------------------------


@pytest.mark.parametrize("locations", [False, True], ids=["plain", "locations"])
def test_yaml_layers_and_resolves_the_example_testbed(env, locations):
    result = run(env, "yaml", *LAYERS, "--extend-lists", "--resolve", *(["--locations"] if locations else []))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert yaml.safe_load(result.stdout) == EXPECTED  # key order kept, comments are comments
    assert list(yaml.safe_load(result.stdout)) == list(EXPECTED)
    assert not any(text in result.stdout for text in PLAINTEXTS.values())
    if locations:
        lines = result.stdout.splitlines()
        for expected in [
            "  timeout: 300  # examples/override.yaml:3:12",  # the layer that won
            "  retries: 3  # examples/override.yaml:4:12",
            "    - r1-r2  # examples/base.yaml:15:7",
            "    - r2-r3  # examples/lab.yaml:10:7",  # extended by a later layer
            "    os: iosxr  # examples/devices.yaml:3:7",  # inside the included file
            "      username: admin  # examples/base.yaml:8:17 from %ENV{LAB_USER}",
            "  logs: /var/log/ovark/core-lab  # examples/base.yaml:5:9 from %CALLABLE{os.path.join(/var/log/ovark,core-lab)}",
            "devices:  # examples/base.yaml:11:1",
        ]:
            assert expected in lines
        # every value line names where it came from
        assert all("  # examples/" in line for line in lines)


def test_yaml_shows_secrets_only_when_asked_and_writes_to_a_file(env, tmp_path):
    out = tmp_path / "testbed.yaml"
    result = run(env, "yaml", *LAYERS, "--extend-lists", "--resolve", "--show-secrets", "--output", str(out))
    assert result.returncode == 0 and result.stdout == ""
    credentials = yaml.safe_load(out.read_text())["testbed"]["credentials"]
    assert {name: entry["password"] for name, entry in credentials.items()} == PLAINTEXTS


def test_yaml_without_options_keeps_markup_and_marked_keys(env):
    result = run(env, "yaml", *LAYERS)
    data = yaml.safe_load(result.stdout)
    assert data["devices"] == "%INCLUDE{devices.yaml}"
    assert data["topology"]["%EXTEND_LIST{links}"] == ["r2-r3"] and data["topology"]["links"] == ["r1-r2"]
    assert data["tests"] == {"timeout": 300, "retries": 3, "results": "%{testbed.logs}/run-%ENV{RUN_ID}"}


def test_yaml_layers_over_empty_files(env, tmp_path):
    (tmp_path / "empty.yaml").write_text("# nothing yet\n")
    result = run(env, "yaml", str(tmp_path / "empty.yaml"), "examples/override.yaml", str(tmp_path / "empty.yaml"))
    assert yaml.safe_load(result.stdout) == {
        "tests": {"timeout": 300, "retries": 3, "results": "%{testbed.logs}/run-%ENV{RUN_ID}"}
    }


def test_yaml_reports_a_wrong_key_although_secrets_stay_encoded(env, tmp_path):
    (tmp_path / "t.yaml").write_text("a:\n  b: '%ENC{abc}'\n")
    assert error_of(
        run(env, "yaml", str(tmp_path / "t.yaml"), "--resolve")
    ) == "{}:2:6: %ENC{{abc}}: cannot decode: binascii.Error: Incorrect padding".format(tmp_path / "t.yaml")


# --- find -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, lines",
    [
        (["--path", "devices", "(.*)", "os"], ["devices.r1.os: iosxr", "devices.r2.os: nxos"]),
        (["--path", "devices", "(r.*)", "os", "--value", "(ios)"], ["devices.r1.os: iosxr"]),
        (
            ["--path", "devices", "(.*)", "interfaces", "(.*)", "ip", "--locations"],
            [
                "devices.r1.interfaces.Gi0/0/0/0.ip: 192.168.12.1  # examples/devices.yaml:6:31",
                "devices.r2.interfaces.Eth1/1.ip: 192.168.12.2  # examples/devices.yaml:11:28",
            ],
        ),
        (["--path", "tests", "timeout", "--value", "300"], ["tests.timeout: 300"]),
        (
            ["--path", "tests", "(.*)"],
            ["tests.timeout: 300", "tests.retries: 3", "tests.results: /var/log/ovark/core-lab/run-42"],
        ),
        (["--path", "topology", "links"], ["topology.links: [r1-r2, r2-r3]"]),
        (
            ["--path", "testbed", "credentials", "(.*)", "password"],
            [
                "testbed.credentials.default.password: '%ENC{woXDhMKXwpLCksOKwp3DisKbwpPClmLClGE=}'",
                "testbed.credentials.enable.password: '%ENC{wp7DkcKWw4fCncOLUcOUwpLCl8OWwpfDlg==}'",
            ],
        ),
        (["--path", "tests", "timeout", "--value", "600"], []),
        (["--path", "nothing", "(.*)"], []),
    ],
)
def test_find_on_the_resolved_testbed(env, args, lines):
    result = run(env, "find", *LAYERS, "--extend-lists", "--resolve", *args)
    assert sorted(result.stdout.splitlines()) == sorted(lines)
    assert result.returncode == (0 if lines else 1)


def test_find_json_and_unresolved_values(env):
    result = run(env, "find", "examples/base.yaml", "--path", "testbed", "(.*)", "--json", "--locations")
    rows = json.loads(result.stdout)
    assert {(tuple(r["path"]), r["value"], r["location"]) for r in rows if not isinstance(r["value"], dict)} == {
        (("testbed", "name"), "core-lab", "examples/base.yaml:3:9"),
        (("testbed", "management_vrf"), "mgmt", "examples/base.yaml:4:19"),
        (("testbed", "logs"), "%CALLABLE{os.path.join(/var/log/ovark,core-lab)}", "examples/base.yaml:5:9"),
    }


# --- errors -----------------------------------------------------------------


@pytest.mark.parametrize(
    "files, args, expected",
    [
        ({"t.yaml": "a: 1\nb: [1, 2\nc: 3\n"}, [], r"t\.yaml:3:2: expected ',' or '\]', but got ':'"),
        ({"t.yaml": "a: 1\n\tb: 2\n"}, [], r"t\.yaml:2:1: found character '\\t' that cannot start any token"),
        ({"t.yaml": "a: 1\nb: '%{x.y}'\n"}, ["--resolve"], r"t\.yaml:2:4: %\{x\.y\}: no value at 'x'$"),
        ({"t.yaml": "a: '%{b}'\nb: '%{a}'\n"}, ["--resolve"], r"t\.yaml:\d+:\d+: %\{[ab]\}: recursive reference$"),
        (
            {"t.yaml": "a:\n  b: '%INCLUDE{inc.yaml}'\n", "inc.yaml": "x: [\n"},
            ["--resolve"],
            r"t\.yaml:2:6: %INCLUDE\{inc\.yaml\}: in included file .*inc\.yaml:2:1: expected the node content",
        ),
        (
            {"t.yaml": "a: '%INCLUDE{missing.yaml}'\n"},
            ["--resolve"],
            r"t\.yaml:1:4: %INCLUDE\{missing\.yaml\}: missing\.yaml: No such file",
        ),
        (
            {"t.yaml": "a: '%CALLABLE{os.nope()}'\n"},
            ["--resolve"],
            r"t\.yaml:1:4: .*AttributeError: module 'os' has no attribute 'nope'",
        ),
        ({"t.yaml": "a: 1\n", "u.yaml": "- 1\n"}, [], r"u\.yaml: cannot layer: the document is not a mapping"),
        ({}, [], r"t\.yaml: No such file or directory"),
        (
            {"t.yaml": "a: '%ASK{the admin password}'\n"},
            ["--resolve"],
            r"t\.yaml:1:4: %ASK\{the admin password\}: no answer on standard input$",
        ),
    ],
)
def test_yaml_errors_are_one_line_with_the_place(env, tmp_path, files, args, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    names = [str(tmp_path / "t.yaml")] + ([str(tmp_path / "u.yaml")] if "u.yaml" in files else [])
    line = error_of(run(env, "yaml", *names, *args))
    assert re.search(expected, line), line


def test_debug_shows_the_traceback(env, tmp_path):
    (tmp_path / "t.yaml").write_text("a: [\n")
    result = run(env, "--debug", "yaml", str(tmp_path / "t.yaml"))
    assert result.returncode == 1 and "Traceback" in result.stderr and "t.yaml:2:1" in result.stderr.splitlines()[-1]


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["secret"],
        ["secret", "keygen"],
        ["secret", "encode"],
        ["secret", "decode"],
        ["yaml"],
        ["find"],
        ["ls"],
        ["copy"],
        ["blame"],
        ["completion"],
    ],
)
def test_help_of_every_command_shows_an_example(env, argv):
    result = run(env, *argv, "--help")
    assert result.returncode == 0 and "\nexample:\n  ovark " in result.stdout


def test_usage_errors_exit_2(env):
    assert run(env, "find", "examples/base.yaml").returncode == 2  # --path is required
    assert run(env).returncode == 2


# --- secret -----------------------------------------------------------------


def test_keygen_prints_a_key_and_the_configuration_lines(env):
    result = run(env, "secret", "keygen", "--prefix", "lab")
    key, blank, comment, section, representer, key_line = result.stdout.splitlines()
    assert re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", key)
    assert (section, representer, key_line) == (
        "[secrets]",
        "lab.representer = ovark.utils.veiled_texts.ObscuringSecretStringRepresenter",
        "lab.key = " + key,
    )
    plain = run(env, "secret", "keygen", "--representer", "plain")
    assert plain.returncode == 0 and "there is no key to make" in plain.stderr
    assert plain.stdout.splitlines()[-2:] == [
        "[secrets]",
        "string.representer = ovark.utils.veiled_texts.PlainTextSecretStringRepresenter",
    ]


@pytest.mark.parametrize(
    "representer, expected",
    [
        ("os.path", "--representer os.path: not a representer class"),
        ("os.path.join", "--representer os.path.join: not a representer class"),
        ("no_such_module.Cls", "--representer no_such_module.Cls: cannot import it"),
        ("Obscuring", "--representer Obscuring: give a dotted class path"),
    ],
)
@pytest.mark.parametrize("action", ["keygen", "encode", "decode"])
def test_a_wrong_representer_is_refused(env, action, representer, expected):
    line = error_of(run(env, "secret", action, "--representer", representer, input="x"))
    assert line.startswith(expected)


def test_encode_then_decode_round_trip_with_the_example_key(env, tmp_path):
    encoded = run(env, "secret", "encode", input=PLAINTEXTS["default"] + "\n")
    assert encoded.returncode == 0 and encoded.stderr == ""
    assert encoded.stdout == "woXDhMKXwpLCksOKwp3DisKbwpPClmLClGE=\n"  # the value in examples/base.yaml
    for text in [encoded.stdout, "%ENC{" + encoded.stdout.strip() + "}"]:
        decoded = run(env, "secret", "decode", text)
        assert decoded.stdout == PLAINTEXTS["default"] + "\n"
    # a second prefix with its own key and representer
    conf = tmp_path / "ovark.conf"
    conf.write_text("[secrets]\nlab.representer = ovark.utils.veiled_texts.PlainTextSecretStringRepresenter\n")
    lab = run(env, "--conf", str(conf), "secret", "encode", "--prefix", "lab", input="pw")
    assert lab.stdout == "%ENC{pw, prefix=lab}\n"  # the whole markup: the bare text would use the default prefix
    assert run(env, "secret", "encode", "--prefix", "lab", "--raw", "--conf", str(conf), input="pw").stdout == "pw\n"
    # the markup's prefix selects that prefix's representer
    assert run(env, "--conf", str(conf), "secret", "decode", "%ENC{pw, prefix=lab}").stdout == "pw\n"
    assert "has the wrong format" in error_of(run(env, "--conf", str(conf), "secret", "decode", "%ENC{pw}"))


def test_secret_errors_never_show_the_plaintext(env):
    plaintext = "S3cret-\u20ac-value"
    result = run(env, "secret", "encode", input=plaintext)
    assert "above it at position 7" in error_of(result) and "S3cret" not in result.stderr + result.stdout
    line = error_of(run(env, "secret", "decode", "abc"))
    assert line.startswith("cannot decode the text: The secret string 'abc' has the wrong format.")


def run_on_terminal(env, *args):
    """Run with standard output on a pseudo-terminal; (exit status, output, errors)."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(
            [sys.executable, "-m", "ovark", *args],
            stdout=follower,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            cwd=ROOT,
            env=env,
            text=True,
        )
        os.close(follower)
        chunks = read_until_closed(leader)
        errors = process.stderr.read()
        process.wait(30)
        return process.returncode, b"".join(chunks).decode(), errors
    finally:
        os.close(leader)


def test_decode_refuses_a_terminal_unless_show(env):
    encoded = "woXDhMKXwpLCksOKwp3DisKbwpPClmLClGE="
    status, output, errors = run_on_terminal(env, "secret", "decode", encoded)
    assert status == 1 and PLAINTEXTS["default"] not in output + errors
    assert "refusing to print a plaintext to a terminal" in errors
    status, output, errors = run_on_terminal(env, "secret", "decode", encoded, "--show")
    assert status == 0 and output.strip() == PLAINTEXTS["default"]


# --- ls / copy against a local FTP server -----------------------------------

USER, PASSWORD = "tester", "pw-7Hq.not-in-output"
AT_USER, AT_PASSWORD = "bob", "Pw-S3cr3t@x!9"  # a password holding "@"


@pytest.fixture(scope="module")
def ftp(tmp_path_factory):
    pytest.importorskip("pyftpdlib")
    import logging

    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)

    class SlowDTP(DTPHandler):
        """Sends small blocks, pausing ``delay`` seconds before each."""

        delay = 0.0
        ac_out_buffer_size = 8192

        def send(self, data):
            if SlowDTP.delay:
                time.sleep(SlowDTP.delay)
            return super().send(data)

    home = tmp_path_factory.mktemp("ftp-home")
    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, str(home), perm="elradfmwMT")
    authorizer.add_user(AT_USER, AT_PASSWORD, str(home), perm="elradfmwMT")
    handler = type(
        "Handler",
        (FTPHandler,),
        {"authorizer": authorizer, "dtp_handler": SlowDTP, "use_sendfile": False, "auth_failed_timeout": 0.1},
    )
    server = FTPServer(("127.0.0.1", 0), handler)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            server.serve_forever(timeout=0.02, blocking=False, handle_exit=False)
        server.close_all()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield types.SimpleNamespace(
        home=home,
        port=server.address[1],
        dtp=SlowDTP,
        url=lambda path, auth=True: "ftp://{}127.0.0.1:{}/{}".format(
            "{}:{}@".format(USER, PASSWORD) if auth else "", server.address[1], path
        ),
    )
    stop.set()
    thread.join(5)


def test_ls_and_copy_both_ways(env, ftp, tmp_path):
    (ftp.home / "pub").mkdir()
    payload = os.urandom(300_000)
    (ftp.home / "pub" / "image.bin").write_bytes(payload)
    listed = run(env, "ls", ftp.url("pub"))
    assert listed.returncode == 0 and listed.stdout.splitlines() == [
        "ftp://{}:***@127.0.0.1:{}/pub/image.bin".format(USER, ftp.port)
    ]
    down = tmp_path / "image.bin"
    assert run(env, "copy", ftp.url("pub/image.bin"), str(down)).returncode == 0
    assert down.read_bytes() == payload
    assert run(env, "copy", str(down), ftp.url("pub/copy.bin"), "--timeout", "20").returncode == 0
    assert (ftp.home / "pub" / "copy.bin").read_bytes() == payload


def test_credentials_from_netrc_and_refused_logins(env, ftp, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (ftp.home / "nrc").mkdir()
    (ftp.home / "nrc" / "n.txt").write_text("netrc")
    netrc = home / ".netrc"
    netrc.write_text("machine 127.0.0.1 login {} password {}\n".format(USER, PASSWORD))
    netrc.chmod(0o600)
    assert run(env, "ls", ftp.url("nrc", auth=False), HOME=str(home)).stdout.splitlines() == [
        "ftp://127.0.0.1:{}/nrc/n.txt".format(ftp.port)
    ]
    bad = ftp.url("").replace(PASSWORD, "wrong-pw")
    line = error_of(run(env, "ls", bad))
    assert line.startswith("ftp://tester:***@127.0.0.1:") and "login refused (530" in line and "wrong-pw" not in line
    assert "login refused" in error_of(run(env, "copy", ftp.url("nrc/n.txt", auth=False), str(tmp_path / "x")))


@pytest.mark.parametrize(
    "args, expected",
    [
        (["ls", "/tmp"], "/tmp: ls lists FTP folders"),
        (["copy", "a.txt", "b.txt"], "copy moves a file between this machine and an FTP server"),
        (["copy", "no-such-file.txt", "ftp://127.0.0.1:9/x"], "no-such-file.txt: no such file"),
        (["ls", "ftp://127.0.0.1:9/"], "ftp://127.0.0.1:9/: Connection refused"),
        (
            ["copy", "ftp://u:p@w@127.0.0.1:99x/a", "a"],
            r"(ftp://u:\*\*\*@127\.0\.0\.1:99x/a: )?Invalid port in (the )?URL"
            r"( 'ftp://u:\*\*\*@127\.0\.0\.1:99x/a')?",
        ),
    ],
)
def test_transfer_errors(env, args, expected):
    assert re.match(expected, error_of(run(env, *args)))


def test_copy_shows_progress_on_a_terminal_when_slow(env, ftp, tmp_path):
    (ftp.home / "slow.bin").write_bytes(os.urandom(8192 * 60))
    leader, follower = pty.openpty()
    ftp.dtp.delay = 0.025  # about 1.5 s for 60 blocks
    try:
        process = subprocess.Popen(
            [sys.executable, "-m", "ovark", "copy", ftp.url("slow.bin"), str(tmp_path / "slow.bin")],
            stdout=subprocess.DEVNULL,
            stderr=follower,
            cwd=ROOT,
            env=env,
        )
        os.close(follower)
        chunks = read_until_closed(leader)
        assert process.wait(30) == 0
    finally:
        ftp.dtp.delay = 0.0
        os.close(leader)
    shown = b"".join(chunks).decode()
    assert re.search(r"\rslow\.bin  480\.0 KiB / 480\.0 KiB  100\.0%  [\d.]+ [KM]i?B/s\x1b\[K\r?\n", shown), shown
    assert (tmp_path / "slow.bin").stat().st_size == 8192 * 60
    # not on a terminal: no progress line
    quiet = run(env, "copy", ftp.url("slow.bin"), str(tmp_path / "again.bin"))
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_the_console_script_is_installed():
    script = shutil.which("ovark", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the package is not installed with its scripts in this interpreter's folder")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0 and result.stdout.startswith("usage: ovark")


def test_copy_stops_at_the_time_limit(env, ftp, tmp_path):
    (ftp.home / "limit.bin").write_bytes(bytes(8192 * 40))
    ftp.dtp.delay = 0.03  # the 31st block arrives after about 0.9 s
    try:
        line = error_of(run(env, "copy", ftp.url("limit.bin"), str(tmp_path / "limit.bin"), "--timeout", "0.5"))
    finally:
        ftp.dtp.delay = 0.0
    assert line == "ftp://tester:***@127.0.0.1:{}/limit.bin: the transfer took longer than 0.5 seconds".format(ftp.port)


# --- files the command writes, passwords, damaged secrets, failed transfers --


@pytest.mark.parametrize("case", ["new", "existing", "secrets", "unwritable value"])
def test_output_file_is_replaced_whole_or_left_alone(env, tmp_path, case):
    (tmp_path / "t.yaml").write_text(
        "".join("k{}: {}\n".format(i, "v" * 50) for i in range(2000))
        + ("z: '%CALLABLE{builtins.object}'\n" if case == "unwritable value" else "")
    )
    out = tmp_path / "out.yaml"
    if case != "new":
        out.write_text("old: contents\n")
        out.chmod(0o640)
    args = ["--resolve"] + (["--show-secrets"] if case == "secrets" else [])
    for extra in ([], ["--locations"]):
        result = subprocess.run(
            [sys.executable, "-m", "ovark", "yaml", "t.yaml", *args, *extra, "-o", "out.yaml"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=60,
            env=env,
            preexec_fn=lambda: os.umask(0o027),
        )
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.yaml", "t.yaml"]  # no temporary file left
        mode = out.stat().st_mode & 0o777
        if case == "unwritable value":
            assert error_of(result) == "cannot write 'object' as YAML"
            assert out.read_text() == "old: contents\n" and mode == 0o640
        else:
            assert result.returncode == 0, result.stderr
            assert yaml.safe_load(out.read_text())["k1999"] == "v" * 50
            assert mode == {"new": 0o640, "existing": 0o640, "secrets": 0o600}[case]


def test_ctrl_c_while_writing_leaves_the_old_file(tmp_path, monkeypatch, capsys):
    from ovark import cli

    def interrupted(data, locations, stream):
        stream.write("partial: result\n" * 10000)
        raise KeyboardInterrupt

    monkeypatch.setattr(cli, "dump_with_locations", interrupted)
    (tmp_path / "t.yaml").write_text("a: 1\n")
    (tmp_path / "out.yaml").write_text("old: contents\n")
    monkeypatch.chdir(tmp_path)
    assert cli.main(["yaml", "t.yaml", "--locations", "-o", "out.yaml"]) == 130
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.yaml", "t.yaml"]
    assert (tmp_path / "out.yaml").read_text() == "old: contents\n"
    assert capsys.readouterr().err == "\novark: interrupted\n"


@pytest.mark.parametrize("dev", ["/dev/stdout", "/dev/full"])
def test_output_to_a_device_is_written_in_place(env, dev):
    result = run(env, "yaml", "examples/override.yaml", "-o", dev)
    if dev == "/dev/full":
        assert error_of(result) == "/dev/full: No space left on device"
    else:
        assert result.returncode == 0 and yaml.safe_load(result.stdout)["tests"]["timeout"] == 300


@pytest.fixture()
def keyed(tmp_path):
    """Two configurations with different obscuring keys, and a secret encoded with the first."""
    right, wrong = tmp_path / "right.conf", tmp_path / "wrong.conf"
    right.write_text("[secrets]\nstring.key = Kk-98765-key\n")
    wrong.write_text("[secrets]\nstring.key = another-key-4321\n")
    return right, wrong


@pytest.mark.parametrize(
    "token, conf, show, expected",
    [
        ("GOOD", "right", True, None),
        ("GOOD", "wrong", False, None),  # nothing is shown: nothing to be misled by
        ("GOOD", "wrong", True, r"%ENC\{GOOD\}: the decoded text holds control characters: the key is wrong"),
        ("GOOD[:-4]@@@@", "right", False, r"%ENC\{GOOD[:-4]@@@@\}: damaged secret text: not Base64"),
        ("!!!!", "right", True, r"%ENC\{!!!!\}: damaged secret text: not Base64"),
        ("GOOD[:-1]", "right", True, r"%ENC\{GOOD[:-1]\}: cannot decode: binascii.Error: Incorrect padding"),
    ],
)
def test_damaged_or_wrongly_keyed_secrets_are_reported(env, tmp_path, keyed, token, conf, show, expected):
    right, wrong = keyed
    good = run(env, "--conf", str(right), "secret", "encode", input="Pl41n-S3cret").stdout.strip()
    text = token.replace("GOOD[:-4]", good[:-4]).replace("GOOD[:-1]", good[:-1]).replace("GOOD", good)
    (tmp_path / "t.yaml").write_text("a: 1\nlab:\n  pw: 'first %ENC{{{0}}} then %ENC{{{1}}}'\n".format(good, text))
    for command in (["yaml"], ["find"]):
        result = run(
            env,
            "--conf",
            str(right if conf == "right" else wrong),
            *command,
            str(tmp_path / "t.yaml"),
            "--resolve",
            *(["--show-secrets"] if show else []),
            *(["--path", "lab", "pw"] if command == ["find"] else []),
        )
        if expected is None:
            assert result.returncode == 0, result.stderr
            if show:
                assert "first Pl41n-S3cret then Pl41n-S3cret" in result.stdout
            continue
        line = error_of(result)
        expected_text = expected.replace("GOOD[:-4]", re.escape(good[:-4])).replace("GOOD[:-1]", re.escape(good[:-1]))
        assert re.fullmatch(r".*t\.yaml:3:7: " + expected_text.replace("GOOD", re.escape(good)) + ".*", line), line
        assert "Pl41n" not in result.stdout + result.stderr


@pytest.mark.parametrize(
    "files, expected",
    [
        (
            {"t.yaml": "a: '%INCLUDE{t.yaml}'\n"},
            "t.yaml:1:4: %INCLUDE{t.yaml}: the file includes itself: t.yaml -> t.yaml",
        ),
        (
            {"t.yaml": "x: 1\nb: '%INCLUDE{u.yaml}'\n", "u.yaml": "c: '%INCLUDE{t.yaml}'\n"},
            "t.yaml:2:4: %INCLUDE{u.yaml}: the file includes itself: u.yaml -> t.yaml -> u.yaml",
        ),
    ],
)
def test_a_file_that_includes_itself_is_named(env, tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert error_of(run(env, "yaml", "t.yaml", "--resolve", cwd=tmp_path)) == expected


def test_included_files_inside_included_files_have_locations(env, tmp_path):
    (tmp_path / "t.yaml").write_text("b: '%INCLUDE{u.yaml}'\n")
    (tmp_path / "u.yaml").write_text("c: '%INCLUDE{v.yaml}'\n")
    (tmp_path / "v.yaml").write_text("d: 5\n")
    assert (
        run(env, "yaml", "t.yaml", "--resolve", "--locations", cwd=tmp_path).stdout.splitlines()[-1]
        == "    d: 5  # v.yaml:1:4"
    )
    (tmp_path / "v.yaml").write_text("d: 5\ne: 'x %ENC{!!!!}'\n")
    for show in ([], ["--show-secrets"]):
        assert error_of(run(env, "yaml", "t.yaml", "--resolve", *show, cwd=tmp_path)).startswith(
            "v.yaml:2:4: %ENC{!!!!}: damaged secret text"
        )


def test_passwords_never_show_in_listings_or_errors(env, ftp, tmp_path):
    (ftp.home / "at").mkdir()
    (ftp.home / "at" / "f.txt").write_text("x")
    at = "ftp://{}:{}@127.0.0.1:{}/".format(AT_USER, AT_PASSWORD, ftp.port)
    masked = "ftp://{}:***@127.0.0.1:{}/".format(AT_USER, ftp.port)
    listed = run(env, "ls", at + "at")
    assert listed.stdout.splitlines() == [masked + "at/f.txt"]
    for args, expected in [
        (["ls", at + "missing"], masked + "missing: the server answered 550"),
        (["ls", at.replace(AT_PASSWORD, "bad@" + AT_PASSWORD)], masked + ": login refused (530"),
        (["copy", at + "missing", str(tmp_path / "out")], masked + "missing: the server answered 550"),
        (["copy", str(tmp_path / "none"), at + "x"], str(tmp_path / "none") + ": no such file"),
        (["ls", "sftp://bob:Hunter2-Secret@host/x"], "sftp://bob:***@host/x: ls lists FTP folders"),
        (["ls", "ftps://bob:Hunter2-Secret@host/x"], "ftps://bob:***@host/x: ls lists FTP folders"),
        (["copy", "sftp://bob:Hunter2-Secret@host/x", at + "x"], "sftp://bob:***@host/x: no such file"),
    ]:
        result = run(env, "--debug", *args)
        assert error_of(run(env, *args)).startswith(expected)
        for text in (AT_PASSWORD, "x!9", "Hunter2"):
            assert text not in result.stdout + result.stderr  # traceback included


@pytest.fixture()
def dying_server():
    """A server that greets, reads one command and hangs up."""
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"220 ready\r\n")
                conn.recv(100)

    threading.Thread(target=serve, daemon=True).start()
    yield server.getsockname()[1]
    server.close()


def test_failed_transfers_name_the_side_that_failed(env, ftp, tmp_path, dying_server):
    (ftp.home / "d.bin").write_bytes(os.urandom(100_000))
    old = tmp_path / "keep.bin"
    old.write_bytes(b"old")
    dead = "ftp://u:p@ss@127.0.0.1:{}/d.bin".format(dying_server)
    for args, expected in [
        (["copy", ftp.url("d.bin"), "/dev/full"], "/dev/full: No space left on device"),
        (["copy", ftp.url("d.bin"), str(tmp_path / "no" / "d.bin")], str(tmp_path / "no" / "d.bin") + ": No such file"),
        (
            ["copy", dead, str(old)],
            "ftp://u:***@127.0.0.1:{}/d.bin: the server closed the connection".format(dying_server),
        ),
        (
            ["copy", str(old), dead],
            "ftp://u:***@127.0.0.1:{}/d.bin: the server closed the connection".format(dying_server),
        ),
        (["ls", dead], "ftp://u:***@127.0.0.1:{}/d.bin: the server closed the connection".format(dying_server)),
    ]:
        assert error_of(run(env, *args)).startswith(expected)
    assert old.read_bytes() == b"old"


# --- the shell: pipes, prompts, options, formats, warnings --------------------


@pytest.mark.parametrize(
    "args, stdin, stdout, stderr",
    [
        (["yaml", "-", "--locations"], "a: 1\n", "a: 1  # <stdin>:1:4\n", ""),
        (["yaml", "examples/devices.yaml", "-", "--json"], "r1: {os: xr}\n", None, ""),
        (["find", "-", "--path", "a", "--locations"], "a: 1\n", "a: 1  # <stdin>:1:4\n", ""),
        (["yaml", "-", "-"], "a: 1\n", "", "ovark: error: -: standard input can be read once only\n"),
        (
            ["yaml", "ASK", "--resolve"],
            "hunter2\nsecond\n",
            "pw: hunter2\nuser: second\n",
            "",
        ),  # answers piped, no prompt
        (
            ["yaml", "-", "--resolve"],
            "pw: '%ASK{the password}'\n",
            "",
            "ovark: error: <stdin>:1:5: %ASK{the password}: no answer on standard input\n",
        ),
    ],
)
def test_pipes(env, tmp_path, args, stdin, stdout, stderr):
    (tmp_path / "ask.yaml").write_text("pw: '%ASK{the password}'\nuser: '%ASK{}'\n")
    result = run(env, *[str(tmp_path / "ask.yaml") if arg == "ASK" else arg for arg in args], input=stdin)
    assert result.stderr == stderr
    if stdout is None:
        assert json.loads(result.stdout) == {
            "r1": dict(EXPECTED["devices"]["r1"], os="xr"),
            "r2": EXPECTED["devices"]["r2"],
        }
    else:
        assert result.stdout == stdout


@pytest.mark.parametrize("terminal", ["controlling terminal", "standard input"])
def test_ask_prompts_never_go_to_the_result(env, tmp_path, terminal):
    import fcntl
    import termios

    (tmp_path / "t.yaml").write_text("dev:\n  r1:\n    pw: 'x-%ASK{the admin password}'\n")
    leader, follower = pty.openpty()

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(follower, termios.TIOCSCTTY, 0)

    if terminal == "controlling terminal":  # the testbed on a pipe, the answer typed on the terminal
        args, extra = (
            ["yaml", "-", "--resolve"],
            dict(stdin=subprocess.PIPE, pass_fds=(follower,), preexec_fn=controlling_terminal),
        )
    else:  # standard input is the terminal; no controlling one
        args, extra = ["yaml", str(tmp_path / "t.yaml"), "--resolve"], dict(stdin=follower, start_new_session=True)
    process = subprocess.Popen(
        [sys.executable, "-m", "ovark", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=ROOT,
        env=env,
        **extra,
    )
    os.close(follower)
    try:
        if process.stdin:
            process.stdin.write((tmp_path / "t.yaml").read_bytes())
            process.stdin.close()
            shown = b""
            while b"password: " not in shown:
                shown += os.read(leader, 1024)
            assert "Enter value for dev.r1.pw\r\nthe admin password: " in shown.decode()
        os.write(leader, b"S3cret\n")
        out, err = process.stdout.read(), process.stderr.read()
        process.wait(30)
    finally:
        os.close(leader)
    assert (process.returncode, out) == (0, b"dev:\n  r1:\n    pw: x-S3cret\n")
    assert err == (b"" if process.stdin else b"\nEnter value for dev.r1.pw\nthe admin password: ")


def test_version_and_global_options_after_the_command(env, tmp_path):
    version = run(env, "--version")
    assert re.fullmatch(
        r"ovark \S+ \(ovark-utils, CPython {}\.{}\.\d+\)\n".format(*sys.version_info[:2]), version.stdout
    )
    conf = tmp_path / "plain.conf"
    conf.write_text("[secrets]\nstring.representer = ovark.utils.veiled_texts.PlainTextSecretStringRepresenter\n")
    assert run(env, "secret", "encode", "--conf", str(conf), input="pw").stdout == "pw\n"
    assert run(env, "--conf", "nowhere.conf", "secret", "encode", "--conf", str(conf), input="pw").stdout == "pw\n"
    debug = run(env, "yaml", "missing.yaml", "--debug")
    assert "Traceback" in debug.stderr and debug.stderr.endswith(
        "ovark: error: missing.yaml: No such file or directory\n"
    )


def test_yaml_json_with_locations(env):
    result = run(env, "yaml", *LAYERS, "--extend-lists", "--resolve", "--json", "--locations")
    tree = json.loads(result.stdout)

    def values(node):
        value = node["value"]
        if isinstance(value, dict):
            return {key: values(child) for key, child in value.items()}
        return [values(child) for child in value] if isinstance(value, list) else value

    assert values(tree) == EXPECTED and tree["location"] is None
    assert json.loads(run(env, "yaml", *LAYERS, "--extend-lists", "--resolve", "--json").stdout) == EXPECTED
    tests, links = tree["value"]["tests"], tree["value"]["topology"]["value"]["links"]
    assert tests["location"] == "examples/base.yaml:18:1"
    assert tests["value"]["timeout"] == {"value": 300, "location": "examples/override.yaml:3:12"}
    assert [link["location"] for link in links["value"]] == ["examples/base.yaml:15:7", "examples/lab.yaml:10:7"]
    assert tree["value"]["testbed"]["value"]["logs"] == {
        "value": "/var/log/ovark/core-lab",
        "location": "examples/base.yaml:5:9",
        "markup": "%CALLABLE{os.path.join(/var/log/ovark,core-lab)}",
    }


@pytest.mark.parametrize(
    "args, status, stderr",
    [
        (
            [],
            0,
            [
                "u.yaml:1:1: %EXTEND_LIST{l}: left as a key: add --extend-lists to extend the list 'l' with it",
                "t.yaml:2:3: %EXTEND_LIST{l}: left as a key: add --extend-lists to extend the list 'l' with it",
            ],
        ),
        (
            ["--extend-lists"],
            0,
            ["t.yaml:2:3: %EXTEND_LIST{l}: left as a key: no earlier file has a list for it to extend"],
        ),
        (
            ["--extend-lists", "--resolve"],
            0,
            [
                "t.yaml:2:3: %EXTEND_LIST{l}: left as a key: no earlier file has a list for it to extend",
                "t.yaml:3:4: %ENV{OVARK_UNSET}: the environment variable OVARK_UNSET is not set: it reads as an empty text "
                "(--strict-env makes this an error)",
            ],
        ),  # once, although used three times
        (
            ["--extend-lists", "--resolve", "--strict-env"],
            1,
            [
                "t.yaml:2:3: %EXTEND_LIST{l}: left as a key: no earlier file has a list for it to extend",
                "error: t.yaml:3:4: %ENV{OVARK_UNSET}: the environment variable OVARK_UNSET is not set (--strict-env)",
            ],
        ),
        (
            ["--extend-lists", "--resolve", "--no-callables"],
            1,
            [
                "t.yaml:2:3: %EXTEND_LIST{l}: left as a key: no earlier file has a list for it to extend",
                "t.yaml:3:4: %ENV{OVARK_UNSET}: the environment variable OVARK_UNSET is not set: it reads as an empty text "
                "(--strict-env makes this an error)",
                "error: t.yaml:5:4: %CALLABLE{os.getcwd}: refused: --no-callables forbids running %CALLABLE code",
            ],
        ),
    ],
)
def test_what_was_silently_odd_is_said_once(env, tmp_path, args, status, stderr):
    (tmp_path / "t.yaml").write_text(
        "a:\n  '%EXTEND_LIST{l}': [1]\nb: '%ENV{OVARK_UNSET}%ENV{OVARK_UNSET}'\n"
        "c: 'x%ENV{OVARK_UNSET}'\nd: '%CALLABLE{os.getcwd}'\n"
    )
    (tmp_path / "u.yaml").write_text("'%EXTEND_LIST{l}': [2]\nl: [1]\n")
    result = run(env, "yaml", "t.yaml", "u.yaml", *args, cwd=tmp_path)
    assert result.returncode == status
    assert result.stderr.splitlines() == [
        ("ovark: " if line.startswith("error") else "ovark: warning: ") + line for line in stderr
    ]


def test_copy_into_folders_and_make_remote_parents(env, ftp, tmp_path):
    (ftp.home / "src").mkdir()
    (ftp.home / "src" / "a.txt").write_text("remote")
    local = tmp_path / "up.txt"
    local.write_text("local")
    (tmp_path / "into").mkdir()
    assert run(env, "copy", ftp.url("src/a.txt"), str(tmp_path / "into")).returncode == 0
    assert (tmp_path / "into" / "a.txt").read_text() == "remote"
    assert run(env, "copy", str(local), ftp.url("src/")).returncode == 0
    assert (ftp.home / "src" / "up.txt").read_text() == "local"
    line = error_of(run(env, "copy", str(local), ftp.url("new/deeper/up.txt")))
    assert line.startswith(ftp.url("new/deeper/up.txt").replace(PASSWORD, "***") + ": the server answered 550")
    assert line.endswith("(--parents creates missing folders)") and not (ftp.home / "new").exists()
    for target in ["new/deeper/up.txt", "new/deeper/again.txt", "src/up2.txt"]:
        assert run(env, "copy", str(local), ftp.url(target), "--parents").returncode == 0
        assert (ftp.home / target).read_text() == "local"
    assert error_of(run(env, "copy", ftp.url("src/"), str(tmp_path))).endswith(
        ": give the path of a file on the server"
    )


def test_a_broken_plugin_does_not_stop_the_builtin_one(env, ftp, tmp_path):
    (ftp.home / "pl").mkdir()
    (ftp.home / "pl" / "p.txt").write_text("p")
    info = tmp_path / "brokenplugin-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: brokenplugin\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text("[ovark.utils.xferkit.plugins]\nwindows = no_such_plugin_module\n")
    result = run(env, "ls", ftp.url("pl"), PYTHONPATH=str(tmp_path))
    assert result.returncode == 0 and result.stdout.splitlines() == [ftp.url("pl/p.txt").replace(PASSWORD, "***")]
    assert result.stderr == (
        "ovark: warning: file transfer plugin 'windows' (no_such_plugin_module) cannot be loaded "
        "and is left out: ModuleNotFoundError: No module named 'no_such_plugin_module'\n"
    )


# --- blame and completion -------------------------------------------------------


@pytest.mark.parametrize(
    "key, args, lines",
    [
        (
            "tests.timeout",
            [],
            [
                "tests.timeout:",
                "  examples/base.yaml:19:12     600",
                "  examples/lab.yaml:14:12      1200",
                "  examples/override.yaml:3:12  300  <- result",
            ],
        ),
        (
            "topology.links",
            ["--extend-lists"],
            [
                "topology.links:",
                "  examples/base.yaml:14:3  [r1-r2]  <- result",
                "  examples/lab.yaml:9:3    %EXTEND_LIST{links}: [r2-r3]  (appends to topology.links: examples/lab.yaml:10:7)"
                "  <- result",
                "items:",
                "  0  examples/base.yaml:15:7  r1-r2",
                "  1  examples/lab.yaml:10:7   r2-r3",
            ],
        ),
        (
            "topology.links.1",
            ["--extend-lists", "--resolve"],
            [
                "topology.links.1:",
                "  examples/base.yaml:14:3  links: [r1-r2]  (sets topology.links as a whole)  <- result",
                "  examples/lab.yaml:9:3    %EXTEND_LIST{links}: [r2-r3]  (appends to topology.links: examples/lab.yaml:10:7)"
                "  <- result",
                "resolved: r2-r3  # examples/lab.yaml:10:7",
            ],
        ),
        (
            "tests.results",
            ["--resolve"],
            [
                "tests.results:",
                "  examples/override.yaml:5:12  '%{testbed.logs}/run-%ENV{RUN_ID}'  <- result",
                "resolved: /var/log/ovark/core-lab/run-42  # examples/override.yaml:5:12",
                "  %{testbed.logs} at examples/override.yaml:5:12 -> examples/base.yaml:5:9 "
                "(%CALLABLE{os.path.join(/var/log/ovark,core-lab)})",
                "    %CALLABLE{os.path.join(/var/log/ovark,core-lab)} at examples/base.yaml:5:9 -> what os.path.join returned",
                "  %ENV{RUN_ID} at examples/override.yaml:5:12 -> the environment: RUN_ID=42",
            ],
        ),
        (
            "devices.r2.os",
            ["--resolve"],
            [
                "devices.r2.os:",
                "  examples/base.yaml:11:10  devices: '%INCLUDE{devices.yaml}'  (sets devices as a whole)  <- result",
                "resolved: nxos  # examples/devices.yaml:8:7",
                "  %INCLUDE{devices.yaml} at examples/base.yaml:11:10 -> the file examples/devices.yaml",
            ],
        ),
        (
            "testbed.credentials.enable.password",
            [],
            [
                "testbed.credentials.enable.password:",
                "  examples/lab.yaml:5:17  '%ENC{wp7DkcKWw4fCncOLUcOUwpLCl8OWwpfDlg==}'  <- result",
            ],
        ),
    ],
)
def test_blame_on_the_example_layers(env, key, args, lines):
    result = run(env, "blame", *LAYERS, key, *args)
    assert (result.returncode, result.stderr, result.stdout.splitlines()) == (0, "", lines)


def test_blame_shows_a_replaced_mapping_and_gives_json(env, tmp_path):
    (tmp_path / "a.yaml").write_text("a:\n  b: 1\n  c: '%ENC{w6U=}'\nl: [1, 2]\n")
    (tmp_path / "b.yaml").write_text("a: 5\n")
    (tmp_path / "c.yaml").write_text("a:\n  b: '%{l.1}'\n")
    replaced = run(env, "blame", "a.yaml", "b.yaml", "a.b", cwd=tmp_path)
    assert replaced.stdout.splitlines() == [
        "a.b:",
        "  a.yaml:2:6  1",
        "  b.yaml:1:4  a: 5  (sets a as a whole)  <- result",
        "  (the layered result has no value there)",
    ]
    report = json.loads(
        run(env, "blame", "a.yaml", "b.yaml", "c.yaml", "a.b", "--resolve", "--json", cwd=tmp_path).stdout
    )
    assert [(layer["location"], layer["action"], layer["written"], layer["taken"]) for layer in report["layers"]] == [
        ("a.yaml:2:6", "set", 1, False),
        ("b.yaml:1:4", "sets-above", 5, False),
        ("c.yaml:2:6", "set", "%{l.1}", True),
    ]
    assert (report["result"], report["resolved"]) == ("%{l.1}", 2)
    assert report["chain"] == [{"markup": "%{l.1}", "at": "c.yaml:2:6", "from": "a.yaml:4:8"}]
    assert error_of(run(env, "blame", "a.yaml", "a.x", cwd=tmp_path)) == "a.x: no layer sets it"


@pytest.mark.parametrize(
    "words, expected",
    [
        (["ovark", ""], "secret yaml find blame completion ls copy"),
        (["ovark", "--conf", "x", "secret", ""], "keygen encode decode"),
        (["ovark", "secret", "keygen", "--representer", ""], "plain obscuring fernet"),
        (["ovark", "copy", "--p"], "--parents"),
        (["ovark", "blame", "--no-"], "--no-callables"),
        (["ovark", "yaml", "-o", "examples/ov"], "examples/ovark.conf examples/override.yaml"),
        (["ovark", "yaml", "examples/base.yaml", "examples/de"], "examples/devices.yaml"),
    ],
)
def test_bash_completion_follows_the_parser(env, words, expected):
    script = run(env, "completion", "bash").stdout
    test = '{}\nCOMP_WORDS=({}); COMP_CWORD={}; _ovark; echo "${{COMPREPLY[*]}}"'.format(
        script, " ".join("'{}'".format(word) for word in words), len(words) - 1
    )
    result = subprocess.run(["bash", "-c", test], capture_output=True, text=True, cwd=ROOT, timeout=30)
    assert (result.stdout.strip(), result.stderr) == (expected, "")


def test_zsh_completion_names_every_command(env):
    script = run(env, "completion", "zsh").stdout
    assert script.startswith("#compdef ovark\n")
    for command in ["secret", "keygen", "yaml", "find", "blame", "ls", "copy", "completion"]:
        assert re.search(r"'{}:[^']*'".format(command), script)
    if shutil.which("zsh"):
        assert subprocess.run(["zsh", "-n"], input=script, text=True, timeout=30).returncode == 0
