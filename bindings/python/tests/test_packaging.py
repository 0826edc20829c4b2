"""The package as users get it: installed with pip into a fresh virtual
environment, and the README's example, run both installed and in place."""

import os
import re
import shutil
import subprocess
import sys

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


def test_pip_installs_into_fresh_venv(tmp_path):
    # Build from a copy, so that setuptools' build files stay out of the
    # source tree.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__", ".pytest_cache"))
    venv = tmp_path / "venv"
    env = child_env()
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path, env)
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
         "--no-cache-dir", "--quiet", str(source)], tmp_path, env)

    work = tmp_path / "work"
    work.mkdir()
    where = run([python, "-c", "import lexora; print(lexora.__file__)"], work, env)
    assert where.startswith(str(venv))
    assert run([python, "-c", readme_example()], work, env) == EXPECTED_OUTPUT
