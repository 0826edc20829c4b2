"""The package as users get it: installed offline with the READMEs' command into
a fresh virtual environment, as a wheel, editable, and the README's example
run both installed and in place."""

import os
import re
import shutil
import subprocess
import sys
import zipfile

import lexora
from conftest import PACKAGE_ROOT

EXPECTED_OUTPUT = "['The Hobbit']\n"


def readme_example():
    text = (PACKAGE_ROOT / "README.md").read_text(encoding="utf-8")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    assert len(code.splitlines()) == 5
    return code


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONNOUSERSITE="1", PIP_CONFIG_FILE=os.devnull,
               PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    # The library this suite tests, also for a child that cannot see the
    # source tree.
    env.setdefault(lexora.LIBRARY_ENV, lexora.load_library()._name)
    return env


def run(args, cwd, env):
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{args} failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_readme_example_runs_in_place(tmp_path):
    env = child_env(PYTHONPATH=str(PACKAGE_ROOT))
    code = readme_example()
    # twice: the second run finds the stored index and the replaced documents
    for _ in range(2):
        assert run([sys.executable, "-c", code], tmp_path, env) == EXPECTED_OUTPUT


INSTALL_COMMAND = "python3 -m pip install bindings/python"


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def fresh_venv(tmp_path, env):
    # No system site packages: nothing of the machine's setuptools or wheel
    # may be needed to build the package.
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)], tmp_path, env)
    return str(venv / "bin" / "python")


def test_readme_command_installs_offline_and_leaves_the_tree_alone(tmp_path):
    # The command both READMEs give, run as they say: from the top of the
    # source tree, with build isolation, and with every package index shut.
    for readme in (PACKAGE_ROOT / "README.md", PACKAGE_ROOT.parent.parent / "README.md"):
        assert INSTALL_COMMAND in readme.read_text(encoding="utf-8"), readme
    env = child_env(PIP_NO_INDEX="1")
    python = fresh_venv(tmp_path, env)
    before = tree(PACKAGE_ROOT)
    args = INSTALL_COMMAND.split()
    run([python] + args[1:], PACKAGE_ROOT.parent.parent, env)
    assert tree(PACKAGE_ROOT) == before  # no build/, no *.egg-info, no caches

    work = tmp_path / "work"
    work.mkdir()
    where = run([python, "-c", "import lexora; print(lexora.__file__)"], work, env)
    assert where.startswith(str(tmp_path / "venv"))
    assert run([python, "-c", readme_example()], work, env) == EXPECTED_OUTPUT


def wheel_names(path):
    with zipfile.ZipFile(path) as wheel:
        return sorted(wheel.namelist()), wheel.read("lexora-0.1.0.dist-info/WHEEL").decode()


def test_wheel_holds_the_package_and_a_library_copied_into_it(tmp_path):
    env = child_env(PIP_NO_INDEX="1")
    python = fresh_venv(tmp_path, env)
    plain = tmp_path / "plain"
    run([python, "-m", "pip", "wheel", "--no-deps", "-w", str(plain), str(PACKAGE_ROOT)],
        tmp_path, env)
    names, wheel = wheel_names(plain / "lexora-0.1.0-py3-none-any.whl")
    assert names == ["lexora-0.1.0.dist-info/METADATA", "lexora-0.1.0.dist-info/RECORD",
                     "lexora-0.1.0.dist-info/WHEEL", "lexora-0.1.0.dist-info/top_level.txt",
                     "lexora/__init__.py", "lexora/_errors.py", "lexora/_native.py",
                     "lexora/_store.py", "lexora/py.typed"]
    assert "Root-Is-Purelib: true" in wheel

    # A library copied into the package before the build ships with it, in
    # a wheel for this platform only.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(lexora.load_library()._name, source / "lexora" / "liblexora.so.0")
    native = tmp_path / "native"
    run([python, "-m", "pip", "wheel", "--no-deps", "-w", str(native), str(source)],
        tmp_path, env)
    (built,) = native.iterdir()
    assert re.fullmatch(r"lexora-0\.1\.0-py3-none-linux_\w+\.whl", built.name), built.name
    names, wheel = wheel_names(built)
    assert "lexora/liblexora.so.0" in names and "Root-Is-Purelib: false" in wheel


def test_editable_install_imports_the_source_tree(tmp_path):
    env = child_env(PIP_NO_INDEX="1")
    python = fresh_venv(tmp_path, env)
    before = tree(PACKAGE_ROOT)
    run([python, "-m", "pip", "install", "--quiet", "-e", str(PACKAGE_ROOT)], tmp_path, env)
    where = run([python, "-c", "import lexora; print(lexora.__file__)"], tmp_path, env)
    assert where.strip() == str(PACKAGE_ROOT / "lexora" / "__init__.py")
    assert tree(PACKAGE_ROOT) == before
