"""Start-up of `informations`: its namespace, failed and repeated imports,
the `__import__` calls of its body, circular imports and the settings
statement. A single-phase module lives once per process, so each case runs
in a fresh interpreter."""

import shutil

import pytest

from support import write_tree

FUNCTIONS = [
    "getUserAndPass", "change_status", "getSchedulesQueueNext", "getAllSchedules",
    "getVodInfosFull", "getVodInfosMultimedia", "getRankCdns",
]
NAMESPACE = [
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__",
    "__cached__", "json", "logging", "requests", "settings", *FUNCTIONS, "__file__",
]

# Describes a just-imported module `m`, by what it is compared with.
DESCRIBE = """
import builtins, importlib.machinery, sys
FUNCTIONS = %r
def describe(m):
    return dict(
        name=m.__name__,
        package=m.__package__,
        doc=m.__doc__,
        cached=m.__cached__,
        builtins=m.__builtins__ is builtins.__dict__,
        keys=list(vars(m)),
        table=sys.modules.get(m.__name__) is m,
        globals={n: getattr(m, n) is sys.modules[k] for n, k in
                 [("json", "json"), ("logging", "logging"), ("requests", "requests"),
                  ("settings", "kesp.vod.settings")]},
        modules={f: getattr(m, f).__module__ for f in FUNCTIONS},
        loader=type(m.__loader__) is importlib.machinery.ExtensionFileLoader,
        loaded_as=(m.__spec__.name, m.__spec__.origin == m.__file__,
              getattr(m.__spec__, "_initializing", False)),
    )
""" % (FUNCTIONS,)


def expected_description(name, package):
    return dict(
        name=name,
        package=package,
        doc=None,
        cached=None,
        builtins=True,
        keys=NAMESPACE,
        table=True,
        globals={"json": True, "logging": True, "requests": True, "settings": True},
        modules={f: name for f in FUNCTIONS},
        loader=True,
        loaded_as=(name, True, False),
    )


@pytest.fixture
def packaged(tmp_path, installed_library):
    """Makes `dotted` a package under a fresh directory holding a copy of the
    installed library; returns that directory."""
    def make(dotted, link=False):
        root = tmp_path / "pkgs"
        where = root.joinpath(*dotted.split("."))
        for depth in range(1, len(dotted.split(".")) + 1):
            init = root.joinpath(*dotted.split(".")[:depth], "__init__.py")
            init.parent.mkdir(parents=True, exist_ok=True)
            init.touch()
        target = where / installed_library.name
        if link:
            target.symlink_to(installed_library)
        else:
            shutil.copy(installed_library, target)
        return root
    return make


class TestNamespace:
    def test_top_level(self, fresh):
        result = fresh(DESCRIBE + "import informations\nresult = describe(informations)")
        assert result == expected_description("informations", "")

    @pytest.mark.parametrize("package", ["hostpkg", "host.plugins.native"])
    def test_inside_a_package(self, fresh, packaged, package):
        result = fresh(
            DESCRIBE
            + f"import {package}.informations as m\n"
            + "result = describe(m), 'informations' in sys.modules",
            packaged(package),
        )
        assert result == (expected_description(f"{package}.informations", package), False)

    def test_no_package_names_leak_in(self, fresh):
        assert fresh("import informations\nresult = [n for n in ('kesp', 'vod') if n in vars(informations)]") == []

    def test_one_library_under_two_names(self, fresh, packaged):
        # The same loaded library serves a packaged and a top-level import:
        # each module and its functions keep their own name.
        result = fresh(
            """
            import hostpkg.informations as inner
            import informations as outer
            result = [(m.__name__, m.getAllSchedules.__module__) for m in (inner, outer)]
            """,
            packaged("hostpkg", link=True),
        )
        assert result == [("hostpkg.informations", "hostpkg.informations"),
                          ("informations", "informations")]

    def test_reimport_after_removal_reuses_the_functions(self, fresh):
        # The interpreter keeps a copy of a single-phase module's namespace:
        # a second import makes a new module without running the body again.
        result = fresh(
            """
            import builtins, sys
            import informations as first
            calls = []
            original = builtins.__import__
            def hook(*args, **kwargs):
                calls.append(args[0])
                return original(*args, **kwargs)
            del sys.modules["informations"]
            builtins.__import__ = hook
            import informations as second
            builtins.__import__ = original
            result = (second is not first,
                      all(getattr(first, f) is getattr(second, f) for f in %r),
                      [c for c in calls if c != "informations"])
            """ % (FUNCTIONS,)
        )
        assert result == (True, True, [])


# Records each __import__ call whose globals are a module named informations.
IMPORT_HOOK = """
import builtins, sys
calls = []
original = builtins.__import__
def hook(*args, **kwargs):
    g = args[1] if len(args) > 1 else kwargs.get("globals")
    if isinstance(g, dict) and g.get("__name__") == "informations":
        calls.append(dict(args=args, kwargs=kwargs, names=sorted(k for k in g if not k.startswith("__"))))
    return original(*args, **kwargs)
builtins.__import__ = hook
"""


class TestImportCalls:
    def test_body_imports_through_builtins_import(self, fresh):
        result = fresh(
            IMPORT_HOOK
            + """
import informations
ns = vars(informations)
result = [(c["args"][0], c["args"][1] is ns, c["args"][2:], c["kwargs"]) for c in calls]
"""
        )
        assert result == [
            ("json", True, (None, None, 0), {}),
            ("logging", True, (None, None, 0), {}),
            ("requests", True, (None, None, 0), {}),
            ("kesp.vod.settings", True, (None, None, 0), {}),
        ]

    def test_a_replaced_import_serves_the_body(self, fresh):
        # Whatever __import__ returns is what the statement binds.
        result = fresh(
            """
            import builtins, sys, types
            stand_in = types.ModuleType("json")
            original = builtins.__import__
            def hook(name, globals=None, *rest):
                if name == "json" and (globals or {}).get("__name__") == "informations":
                    return stand_in
                return original(name, globals, *rest)
            builtins.__import__ = hook
            import informations
            builtins.__import__ = original
            result = informations.json is stand_in
            """
        )
        assert result is True


class TestFailedImport:
    @pytest.mark.parametrize(
        "blocked, bound_before",
        [("json", []), ("logging", ["json"]), ("requests", ["json", "logging"])],
    )
    def test_missing_module(self, fresh, blocked, bound_before):
        # None in sys.modules makes an import fail as for a module that is
        # not installed; the module's import must fail with that very error.
        result = fresh(
            IMPORT_HOOK
            + f"""
sys.modules[{blocked!r}] = None
try:
    import {blocked}
except ModuleNotFoundError as e:
    reference = (type(e).__name__, str(e), e.name)
outcomes = []
for attempt in range(2):
    try:
        import informations
    except BaseException as e:
        outcomes.append((type(e).__name__, str(e), e.name, "informations" in sys.modules))
namespaces = {{id(c["args"][1]) for c in calls}}
result = reference, outcomes, [c["args"][0] for c in calls], [c["names"] for c in calls if c["args"][0] == {blocked!r}], len(namespaces)
"""
        )
        reference, outcomes, imported, names_at_failure, namespaces = result
        assert outcomes == [(*reference, False)] * 2
        # Each attempt ran the body from its first statement, on a new module.
        statements = ["json", "logging", "requests"]
        assert imported == statements[: statements.index(blocked) + 1] * 2
        assert names_at_failure == [bound_before] * 2
        assert namespaces == 2

    def test_import_after_a_failed_one_succeeds(self, fresh):
        result = fresh(
            """
            import sys
            sys.modules["requests"] = None
            try:
                import informations
            except ModuleNotFoundError:
                pass
            del sys.modules["requests"]
            import informations
            result = sorted(vars(informations)) == sorted(%r)
            """ % (NAMESPACE,)
        )
        assert result is True

    def test_settings_error_passes_unchanged(self, fresh, tmp_path):
        hosts = write_tree(tmp_path / "host", {
            "kesp/__init__.py": "",
            "kesp/vod/__init__.py": "",
            "kesp/vod/settings.py": """
                import builtins
                builtins.settings_error = RuntimeError("settings cannot load")
                raise builtins.settings_error
            """,
        })
        result = fresh(
            """
            import builtins, sys
            try:
                import informations
            except BaseException as e:
                result = (e is builtins.settings_error, "informations" in sys.modules,
                          "json" in sys.modules and "requests" in sys.modules)
            """,
            hosts,
        )
        assert result == (True, False, True)


class TestCircularImport:
    def test_settings_module_sees_the_partial_module(self, fresh, tmp_path):
        hosts = write_tree(tmp_path / "host", {
            "kesp/__init__.py": "",
            "kesp/vod/__init__.py": "",
            "kesp/vod/settings.py": """
                import sys
                import informations
                seen = [n for n in vars(informations) if not n.startswith("__")]
                same = informations is sys.modules["informations"]
            """,
        })
        result = fresh(
            """
            import informations, kesp.vod.settings as s
            result = s.seen, s.same, informations.settings is s
            """,
            hosts,
        )
        assert result == (["json", "logging", "requests"], True, True)

    def test_another_thread_waits_for_the_whole_module(self, fresh, tmp_path):
        hosts = write_tree(tmp_path / "host", {
            "kesp/__init__.py": "",
            "kesp/vod/__init__.py": "",
            "kesp/vod/settings.py": """
                import threading, time
                got = []
                def other():
                    import informations
                    got.append(sorted(n for n in vars(informations) if not n.startswith("__")))
                thread = threading.Thread(target=other)
                thread.start()
                time.sleep(0.3)
                waited = not got
            """,
        })
        result = fresh(
            """
            import informations, kesp.vod.settings as s
            s.thread.join(10)
            result = s.waited, s.got
            """,
            hosts,
        )
        names = sorted(n for n in NAMESPACE if not n.startswith("__"))
        assert result == (True, [names])


def settings_statement(fresh, tmp_path, vod_init="", settings_tail=""):
    """Imports informations with a host package shaped by the given code and
    returns how the import went."""
    hosts = write_tree(tmp_path / "host", {
        "kesp/__init__.py": "",
        "kesp/vod/__init__.py": vod_init,
        "kesp/vod/settings.py": "import sys, types\nmarker = 'the settings module'\n" + settings_tail,
    })
    return fresh(
        IMPORT_HOOK
        + """
try:
    import informations
except BaseException as e:
    result = ("raised", type(e).__name__, str(e), "informations" in sys.modules)
else:
    s = informations.settings
    ns = vars(informations)
    result = ("bound", s is sys.modules.get("kesp.vod.settings"), getattr(s, "marker", None),
              [(c["args"][0], c["args"][1] is ns, c["args"][2] is ns, c["args"][3:]) for c in calls])
""",
        hosts,
    )


class TestSettingsStatement:
    def test_package_attribute_wins(self, fresh, tmp_path):
        # kesp.vod's own code rebound `settings` after loading the submodule.
        result = settings_statement(fresh, tmp_path, vod_init="""
            import types, importlib
            importlib.import_module("kesp.vod.settings")
            settings = types.SimpleNamespace(marker="rebound by kesp.vod")
        """)
        assert result[:3] == ("bound", False, "rebound by kesp.vod")

    def test_only_the_settings_module_is_kept(self, fresh):
        # The statement walks kesp -> kesp.vod -> settings; no package
        # passed on the way may keep a reference.
        deltas, bound = fresh("""
            import gc, sys
            import kesp.vod.settings as s

            def counts():
                return [sys.getrefcount(sys.modules[n]) for n in ("kesp", "kesp.vod", "kesp.vod.settings")]

            def binding():
                return sum(1 for r in gc.get_referrers(s) if type(r) is dict and r.get("settings") is s)

            before, bound_before = counts(), binding()
            import informations, download_window
            result = [a - b for a, b in zip(counts(), before)], binding() - bound_before
        """)
        # Each module's namespace binds it, and so does the copy of that
        # namespace the interpreter keeps for a single-phase module.
        assert (deltas, bound) == ([0, 0, 4], 4)

    def test_module_table_serves_a_missing_attribute(self, fresh, tmp_path):
        # kesp.vod dropped its attribute; the module table still holds the
        # submodule, which a second __import__ of the full name finds.
        result = settings_statement(fresh, tmp_path, vod_init="""
            import importlib
            importlib.import_module("kesp.vod.settings")
            del settings
        """)
        status, is_module, marker, extra_calls = result
        assert (status, is_module, marker) == ("bound", True, "the settings module")
        assert extra_calls[-1] == ("kesp.vod.settings", True, True, ((), 0))

    # settings.py replaces `kesp` in the module table as it finishes loading,
    # so __import__ hands the statement this object to take "vod" from.
    @pytest.mark.parametrize(
        "fake, message",
        [
            ("types.ModuleType('stray')",
             "cannot import name 'vod' from 'stray' (unknown location)"),
            ("types.ModuleType('stray'); fake.__file__ = '/nowhere/stray.py'",
             "cannot import name 'vod' from 'stray' (/nowhere/stray.py)"),
            ("types.ModuleType('stray'); fake.__file__ = 42",
             "cannot import name 'vod' from 'stray' (42)"),
            ("types.SimpleNamespace()",
             "cannot import name 'vod' from '<unknown module name>' (unknown location)"),
            ("types.SimpleNamespace(__name__='thing', __file__='/x/thing.py')",
             "cannot import name 'vod' from 'thing' (/x/thing.py)"),
            ("types.SimpleNamespace(__name__=7)",
             "cannot import name 'vod' from 7 (unknown location)"),
            ("types.SimpleNamespace(vod=types.SimpleNamespace(__name__='kesp.vod'))",
             "cannot import name 'settings' from 'kesp.vod' (unknown location)"),
        ],
    )
    def test_name_that_cannot_be_taken(self, fresh, tmp_path, fake, message):
        result = settings_statement(
            fresh, tmp_path, settings_tail=f"fake = {fake}\nsys.modules['kesp'] = fake\n"
        )
        assert result == ("raised", "ImportError", message, False)

    def test_fallback_import_of_a_module_without_the_attribute(self, fresh, tmp_path):
        # A module named kesp.odd lacks "vod", but its package name is kesp,
        # so the statement imports kesp.vod and takes it from the module table.
        result = settings_statement(
            fresh, tmp_path,
            settings_tail="sys.modules['kesp'] = types.ModuleType('kesp.odd')\n",
        )
        assert result[:3] == ("bound", True, "the settings module")
        assert ("kesp.vod", True, True, ((), 0)) in result[3]

    @pytest.mark.parametrize(
        "fake, error",
        [
            # A read that fails otherwise than with AttributeError ends the statement.
            ("type('P', (), {'vod': property(lambda self: 1 / 0)})()",
             ("ZeroDivisionError", "division by zero")),
            ("types.ModuleType('stray'); fake.__package__ = 5", ("TypeError", None)),
        ],
    )
    def test_other_errors_end_the_statement(self, fresh, tmp_path, fake, error):
        result = settings_statement(
            fresh, tmp_path, settings_tail=f"fake = {fake}\nsys.modules['kesp'] = fake\n"
        )
        kind, text = error
        assert result[0] == "raised" and result[1] == kind and result[3] is False
        if text is not None:
            assert result[2] == text
