"""Builds the two native extensions with the project's CMake; the metadata lives in pyproject.toml."""
import os
import pathlib
import subprocess

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    """An extension that CMake builds; setuptools only needs its name."""

    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project once and builds only the Python modules (not the C++ test suites).

    CMake writes the modules straight into the package folders under `build_lib`, the tree the wheel is
    made from, through the TARVEL_PY_OUTPUT_ROOT cache variable.
    """

    def run(self):
        output_root = pathlib.Path(self.build_lib).resolve()
        cmake_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        cmake_dir.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(cmake_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", f"-DTARVEL_PY_OUTPUT_ROOT={output_root}"], check=True)
        subprocess.run(["cmake", "--build", str(cmake_dir), "-j", jobs, "--target", "_core", "pyLattira"],
                       check=True)
        for ext in self.extensions:
            built = pathlib.Path(self.get_ext_fullpath(ext.name))
            if not built.is_file():
                raise RuntimeError(f"CMake did not produce {built}")


setup(
    packages=find_packages(include=["pytarvel", "pytarvel.*", "pylattira", "pylattira.*"]),
    ext_modules=[CMakeExtension("pytarvel._core"), CMakeExtension("pylattira.pyLattira")],
    cmdclass={"build_ext": CMakeBuild},
    # `build/` is the CMake tree of `make build`; keep the wheel's staging and its own CMake tree apart.
    options={"build": {"build_base": "build-pip"}},
)
