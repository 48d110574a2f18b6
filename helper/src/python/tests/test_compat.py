import ast
import os
import sys
import unittest

from .support import PACKAGE_ROOT


class CompatibilityTest(unittest.TestCase):
    # Content-creation applications still ship Python 3.7: the package must parse there.
    # On 3.7 itself the whole suite is the check, and ast cannot parse for another version.
    @unittest.skipIf(sys.version_info < (3, 8), "running on the oldest version itself")
    def test_the_package_parses_as_python_3_7(self):
        folder = os.path.join(PACKAGE_ROOT, "vesparol")
        names = sorted(name for name in os.listdir(folder) if name.endswith(".py"))
        self.assertEqual(names, ["__init__.py", "__main__.py", "actions.py", "client.py"])
        for name in names:
            with self.subTest(file=name):
                with open(os.path.join(folder, name), encoding="utf-8") as source:
                    ast.parse(source.read(), filename=name, feature_version=(3, 7))


if __name__ == "__main__":
    unittest.main()
