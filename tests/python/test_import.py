import importlib.metadata

import zanthorix


def test_module_imports_with_installed_version():
    assert zanthorix.__name__ == "zanthorix"
    assert importlib.metadata.version("zanthorix")
