"""The package's own build backend (PEP 517, with PEP 660 editable installs).

The package is a few pure Python files, so building it needs nothing but the
standard library: pip finds this backend in the source tree and has nothing
to fetch, which is what lets ``python3 -m pip install bindings/python`` work
on a machine without network. The backend writes only into the directories
pip hands it, never into the source tree, so an install leaves no build/ or
*.egg-info behind.

What goes into a wheel: the files of the lexora/ directory (no bytecode
caches) and, when a liblexora.so* was copied there before the build, that
library too; the wheel is then tagged for this platform instead of being
pure Python. Archive members are sorted and dated 1980-01-01, so the same
sources give the same wheel.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import zipfile
from typing import Dict, List, Optional, Tuple

NAME = "lexora"
SUMMARY = "Python bindings for lexora, an embedded full-text search engine"
REQUIRES_PYTHON = ">=3.8"
CLASSIFIERS = [
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Topic :: Text Processing :: Indexing",
    "Typing :: Typed",
]
EXTRAS = {"test": ["pytest"]}

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.join(ROOT, NAME)
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def _version() -> str:
    """The one place the version is written: lexora/__init__.py."""
    with open(os.path.join(PACKAGE_DIR, "__init__.py"), encoding="utf-8") as f:
        match = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if match is None:
        raise RuntimeError("lexora/__init__.py does not set __version__")
    return match.group(1)


def _dist_info() -> str:
    return f"{NAME}-{_version()}.dist-info"


def _metadata() -> bytes:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        f"Summary: {SUMMARY}",
        f"Requires-Python: {REQUIRES_PYTHON}",
    ]
    lines += [f"Classifier: {c}" for c in CLASSIFIERS]
    for extra, requirements in EXTRAS.items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _package_files() -> Tuple[List[str], bool]:
    """The files of the package directory, relative to ROOT, and whether a
    shared library is among them."""
    files, native = [], False
    for directory, subdirs, names in os.walk(PACKAGE_DIR):
        subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            native = native or name.startswith("liblexora.so")
            files.append(os.path.relpath(os.path.join(directory, name), ROOT))
    return files, native


def _tag(native: bool) -> str:
    if not native:
        return "py3-none-any"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory: str, members: Dict[str, bytes], native: bool) -> str:
    tag = _tag(native)
    info = _dist_info()
    members = dict(members)
    members[f"{info}/METADATA"] = _metadata()
    members[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\n"
        "Generator: lexora_build\n"
        f"Root-Is-Purelib: {'false' if native else 'true'}\n"
        f"Tag: {tag}\n"
    ).encode()
    members[f"{info}/top_level.txt"] = f"{NAME}\n".encode()
    record = [_record_line(path, data) for path, data in sorted(members.items())]
    record.append(f"{info}/RECORD,,")
    members[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    filename = f"{NAME}-{_version()}-{tag}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in sorted(members.items()):
            entry = zipfile.ZipInfo(path, ZIP_DATE)
            library = os.path.basename(path).startswith("liblexora.so")
            entry.external_attr = (0o755 if library else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _read(relative: str) -> bytes:
    with open(os.path.join(ROOT, relative), "rb") as f:
        return f.read()


# ---- the PEP 517 hooks ------------------------------------------------------------


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "wb") as f:
        f.write(_metadata())
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    files, native = _package_files()
    return _write_wheel(wheel_directory, {path: _read(path) for path in files}, native)


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path file that puts this source tree on sys.path: the package is
    # imported from here, and edits take effect without reinstalling.
    return _write_wheel(wheel_directory, {f"_{NAME}_editable.pth": (ROOT + "\n").encode()},
                        native=False)


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = f"{NAME}-{_version()}"
    files, _ = _package_files()
    files = [f for f in files if not os.path.basename(f).startswith("liblexora.so")]
    files += ["pyproject.toml", "README.md", os.path.join("_backend", "lexora_build.py")]
    tests = os.path.join(ROOT, "tests")
    files += sorted(os.path.relpath(os.path.join(tests, n), ROOT) for n in os.listdir(tests)
                    if n.endswith(".py"))
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz",
                      format=tarfile.PAX_FORMAT) as sdist:
        members = {path: _read(path) for path in files}
        members["PKG-INFO"] = _metadata()
        for path, data in sorted(members.items()):
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size = len(data)
            entry.mode = 0o644
            entry.mtime = 315532800  # 1980-01-01, as in the wheel
            sdist.addfile(entry, io.BytesIO(data))
    return filename
