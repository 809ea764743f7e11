"""The module tree, its sys.modules entries, the stand-alone submodule entry points, and that a
module no longer used is freed."""

import gc
import importlib.machinery
import importlib.util
import inspect
import sys
import types
import weakref

import pytest

import vando_declare_service_py as pkg
from vando_declare_service_py import vando_declare_service_py as native

SUBMODULES = [
    "error",
    "service",
    "service.result",
    "storage",
    "storage.impls",
    "storage.impls.stream",
    "storage.record",
    "types",
]


@pytest.mark.parametrize("path", SUBMODULES)
def test_submodule_is_registered_and_reachable(path):
    node = native
    for part in path.split("."):
        node = getattr(node, part)
    full = "vando_declare_service_py." + path
    assert sys.modules[full] is node
    assert node.__name__ == full
    assert importlib.import_module(full) is node


def test_package_reexports_native_module():
    assert native.__name__ == "vando_declare_service_py.vando_declare_service_py"
    assert native.__doc__
    for name in ["error", "service", "storage", "types"]:
        assert getattr(pkg, name) is getattr(native, name)


def test_contents_of_each_submodule():
    def public(module):
        return {n for n in vars(module) if not n.startswith("__")}

    assert public(native.error) == {"VANDOPyError"}
    assert public(native.service) == {"PlatformContext", "result"}
    assert public(native.service.result) == {"ServiceCompletion"}
    assert public(native.storage) == {
        "impls", "record", "StorageProvider", "StorageType", "OwnedStorageType"}
    assert public(native.storage.impls) == {"stream"}
    assert public(native.storage.impls.stream) == {"Stream", "OwnedStream"}
    assert public(native.storage.record) == {"PythonSchema"}
    assert public(native.types) == {
        "FullyQualifiedName", "Name", "ClientName", "ProjectName", "ServiceName",
        "Periodicity", "PortNumber", "Privacy", "ServiceConfiguration", "Storage",
    }


def _load(name):
    """Loads the extension file under the module name `name` (not through the package)."""
    path = native.__file__
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_loading_outside_the_package_fails():
    with pytest.raises(ImportError, match="^STRIP only used at top level$"):
        _load("vando_declare_service_py")


@pytest.mark.parametrize(
    "entry, doc, names",
    [
        ("error_submodule", "Module for working with VANDO errors in Python.", {"VANDOPyError"}),
        ("service_submodule", None, {"PlatformContext", "result"}),
        ("submodule", "Module containing the [ServiceCompletion] type.", {"ServiceCompletion"}),
        ("storage_submodule",
         "Implementations for storage access for services on the VANDO Platform.",
         {"impls", "record", "StorageProvider", "StorageType", "OwnedStorageType"}),
        ("impls_submodule", None, {"stream"}),
        ("stream_submodule", None, {"Stream", "OwnedStream"}),
        ("record_submodule", None, {"PythonSchema"}),
        ("types_submodule", "Types used by the VANDO API and the service library.",
         set(vars(native.types)) - {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}),
    ],
)
def test_stand_alone_entry_points(entry, doc, names):
    module = _load(entry)
    assert module.__name__ == entry
    assert module.__doc__ == doc
    assert {n for n in vars(module) if not n.startswith("__")} == names


def test_stand_alone_types_work_on_their_own():
    types = _load("types_submodule")
    with pytest.raises(BaseException) as info:
        types.Name("Bad")
    assert type(info.value).__name__ == "VANDOPyError"
    assert str(types.FullyQualifiedName("a", "b", "c")) == "a-b-c"
    assert inspect.signature(types.Name) == inspect.signature(native.types.Name)


def test_a_module_no_longer_used_is_freed_with_its_classes():
    # A second copy of the tree; its submodules take the place of ours in sys.modules until put back.
    ours = {name: m for name, m in sys.modules.items() if name.startswith(pkg.__name__ + ".")}
    try:
        copy = _load(native.__name__)
    finally:
        sys.modules.update(ours)
    classes = {}

    def collect(module, path):
        for name, value in vars(module).items():
            if isinstance(value, type):
                classes[f"{path}.{name}"] = weakref.ref(value)
            elif isinstance(value, types.ModuleType) and value.__name__.startswith(pkg.__name__):
                collect(value, f"{path}.{name}")

    collect(copy, "copy")
    assert "copy.types.Privacy" in classes and "copy.service.result.ServiceCompletion" in classes
    module = weakref.ref(copy)
    del copy
    gc.collect()
    assert module() is None
    assert [name for name, cls in classes.items() if cls() is not None] == []
