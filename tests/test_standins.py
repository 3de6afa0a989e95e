"""The framework pieces the utilities lean on."""

import importlib
import os
import re
import sys
import textwrap
import warnings

import pytest

import ovark
from ovark import load_configuration
from ovark.datastructures import AttrDict
from ovark.datastructures.logic import And, BaseLogic, Not, Or
from ovark.topology.bases import TopologyObject
from ovark.utils.import_utils import import_from_name, on_import
from ovark.utils.strings import wrap_split
from ovark.utils.utils import chainget
from ovark.utils.xferkit.exceptions import TimeLimitExceededOnFileTransfer
from ovark.utils.xferkit.plugins import __available_plugins__
from ovark.utils.xferkit.plugins.localhost import XferKit
from ovark.utils.yaml.exceptions import MarkupError


def test_configuration_reads_dotted_options(tmp_path, monkeypatch):
    conf = tmp_path / "ovark.conf"
    conf.write_text(
        textwrap.dedent(
            """
            [secrets]
            string.representer = ovark.utils.veiled_texts.ObscureSecretStringRepresenter
            string.key = s3cr3t
            other.Key = K
            [plain]
            name = value
            """
        )
    )
    monkeypatch.setenv("OVARK_CONF", str(conf))
    cfg = load_configuration()
    assert cfg.get("secrets", {}).get("string", {}).get("key") == "s3cr3t"
    assert cfg["secrets"]["other"] == {"Key": "K"}
    assert cfg.get("plain") == {"name": "value"}
    assert cfg.get("missing") is None and cfg.get("missing", 1) == 1


def test_configuration_default_places(tmp_path, monkeypatch):
    monkeypatch.delenv("OVARK_CONF", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert load_configuration() == {}
    (tmp_path / ".ovark").mkdir()
    (tmp_path / ".ovark" / "ovark.conf").write_text("[secrets]\nstring.key = k\n")
    assert load_configuration() == {"secrets": {"string": {"key": "k"}}}
    assert hasattr(ovark.configuration, "get")


def test_attrdict():
    d = AttrDict(a=1)
    d.b = 2
    assert d.a == 1 and d["b"] == 2 and isinstance(d, dict)
    del d.a
    with pytest.raises(AttributeError):
        d.a


@pytest.mark.parametrize(
    "logic, value, expected",
    [
        (Or(1, 2), 2, True),
        (Or(1, 2), 3, False),
        (Or("(Gig.*)"), "GigabitEthernet0/1", True),
        (Or("(Gig.*)"), "TenGig", False),
        (Or("(1.*)"), 100, True),
        (And("(.*up)", "(line.*)"), "line is up", True),
        (And("(.*up)", "(line.*)"), "line is down", False),
        (Not("down", "(admin.*)"), "up", True),
        (Not("down", "(admin.*)"), "administratively down", False),
    ],
)
def test_logic(logic, value, expected):
    assert isinstance(logic, BaseLogic)
    assert logic(value) is expected


def test_topology_object_is_a_plain_class():
    assert isinstance(type("Device", (TopologyObject,), {})(), TopologyObject)


@pytest.mark.parametrize(
    "tree, path, expected",
    [
        ({"a": {"b": [10, {"c": 3}]}}, "a.b.1.c", 3),
        ({"a": {"b": [10, {"c": 3}]}}, ["a", "b", 0], 10),
        ({"a": {"0": "x"}}, "a.0", "x"),
        ({"a": None}, "a", None),
        ({"a": 1}, "", {"a": 1}),
        ({"a": 1}, [], {"a": 1}),
    ],
)
def test_chainget(tree, path, expected):
    assert chainget(tree, path) == expected


@pytest.mark.parametrize(
    "tree, path",
    [({"a": 1}, "b"), ({"a": [1]}, "a.3"), ({"a": 1}, "a.b"), (None, "a"), ({"a": None}, "a.b"), ({"a": [1]}, "a.x")],
)
def test_chainget_missing_raises_key_error(tree, path):
    with pytest.raises(KeyError):
        chainget(tree, path)


def test_wrap_split():
    assert wrap_split("word " * 30, width=20) == ["word word word word"] * 7 + ["word word"]
    assert wrap_split("short") == ["short"]


def test_exceptions():
    assert str(MarkupError("bad markup")) == "bad markup" and issubclass(MarkupError, Exception)
    assert isinstance(TimeLimitExceededOnFileTransfer(), Exception)
    assert __available_plugins__ == {"localhost": ["ftp"]}
    import ovark.log

    assert ovark.log.warnings is warnings


def test_import_from_name():
    assert import_from_name("os.path.join") is os.path.join
    assert import_from_name("ovark.utils.ansi.escape") is importlib.import_module("ovark.utils.ansi").escape
    assert import_from_name("re") is re
    with pytest.raises(ImportError):
        import_from_name("no_such_module_anywhere.thing")
    with pytest.raises(AttributeError):
        import_from_name("os.path.no_such_function")


def test_import_from_name_keeps_errors_of_existing_modules(tmp_path, monkeypatch):
    (tmp_path / "broken_dep_module.py").write_text("import no_such_dependency_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError, match="no_such_dependency_xyz"):
        import_from_name("broken_dep_module.func")
    sys.modules.pop("broken_dep_module", None)


def test_on_import_calls_once_and_returns_the_function():
    calls = []

    def init():
        calls.append(1)

    assert on_import(init) is init
    assert calls == [1]


@pytest.mark.parametrize(
    "url, expected",
    [
        ("ftp://host/dir/file.txt", ("host", None, "/dir/file.txt")),
        ("ftp://user:pw@host:2121/f", ("host", 2121, "/f")),
        ("/tmp/local", ("localhost", None, "/tmp/local")),
        ("file:///tmp/local", ("localhost", None, "/tmp/local")),
    ],
)
def test_xferkit_parse_url(url, expected):
    assert XferKit().validate_and_parse_url(url, "copy") == expected


def test_xferkit_bad_scheme_and_auth(tmp_path, monkeypatch):
    kit = XferKit(credentials={"known": ("u", "p")})
    with pytest.raises(ValueError, match=r"http://x/y.*copy"):
        kit.validate_and_parse_url("http://x/y", "copy")
    kit.validate_and_parse_url("ftp://alice:secret@fromurl/x", "copy")
    # Errors never quote a password, whole or in part.
    for url, shown in [("sftp://carol:s3cr#et@host/a", "sftp://carol:***@host/a"), ("ftp://dave:pa#ss@h/x", None)]:
        with pytest.raises(ValueError) as info:
            kit.validate_and_parse_url(url, "copy")
        assert "s3cr" not in str(info.value) and "pa" not in str(info.value).replace("operation", "")
        assert shown is None or shown in str(info.value)
    monkeypatch.setenv("HOME", str(tmp_path))
    netrc_file = tmp_path / ".netrc"
    netrc_file.write_text("machine fromnetrc login bob password pw2\n")
    netrc_file.chmod(0o600)
    assert kit.get_auth("known") == ("u", "p")
    assert kit.get_auth("fromurl") == ("alice", "secret")
    assert kit.get_auth("fromnetrc") == ("bob", "pw2")
    assert kit.get_auth("elsewhere") == ("anonymous", "")
