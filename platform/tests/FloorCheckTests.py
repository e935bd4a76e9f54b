#!/usr/bin/env python3
"""The floor check (scripts/check-floors) on small trees of its own: each case
seeds one include into a tree whose floors are kept and reads what the check
says. Usage: FloorCheckTests.py PATH-TO-check-floors"""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = None

# A tree in floors whose includes all run down.
KEPT = {
    "platform/core/include/OstrelPlatform/World.hpp": "#pragma once\n",
    "platform/core/internal/OstrelPlatform/Clock.hpp": "#include <OstrelPlatform/World.hpp>\n",
    "platform/core/src/Clock.cpp": '#include <OstrelPlatform/Clock.hpp>\n#include <vector>\n',
    "platform/ipc/include/OstrelPlatformService/UniqueFd.hpp": "#pragma once\n",
    "platform/ipc/src/Socket.cpp": "#include <OstrelPlatformService/UniqueFd.hpp>\n#include <OstrelPlatform/Clock.hpp>\n",
    "platform/ipc/program/ProgramOptions.hpp": "#pragma once\n",
    "platform/frameworks/include/CoreVideo/CVPixelBuffer.h": "#pragma once\n",
    "platform/frameworks/internal/OstrelPlatform/Surfaces.hpp":
        "#include <CoreVideo/CVPixelBuffer.h>\n#include <OstrelPlatformService/UniqueFd.hpp>\n",
    "platform/frameworks/objc/Foundation/Foundation.h": "#import <CoreVideo/CVPixelBuffer.h>\n",
    "platform/frameworks/src/CodeSignature/include/OstrelCodeSignature/Verifier.hpp": "#pragma once\n",
    "platform/frameworks/src/CoreVideo/PixelBuffer.hpp": "#pragma once\n",
    "platform/frameworks/src/CoreVideo/PixelBuffer.cpp":
        '#include "PixelBuffer.hpp"\n#include <OstrelPlatform/Surfaces.hpp>\n#include <OstrelPlatform/World.hpp>\n',
    "platform/service/PlatformService/Service.hpp": "#include <OstrelCodeSignature/Verifier.hpp>\n",
    "platform/service/PlatformService/Main.cpp": '#include "Service.hpp"\n#include <ProgramOptions.hpp>\n',
    "platform/service/AudioServer/include/OstrelAudioServer/Error.hpp": "#include <CoreVideo/CVPixelBuffer.h>\n",
    "platform/tools/control/Diagnosis.hpp": "#pragma once\n",
    "platform/tools/control/Main.cpp": '#include "Diagnosis.hpp"\n#include <Service.hpp>\n',
    "platform/tests/WorldTests.cpp":
        "#include <Ostrel/Shared.hpp>\n#include <Diagnosis.hpp>\n#include <OstrelPlatform/Surfaces.hpp>\n",
    "shared/include/Ostrel/Shared.hpp": "#pragma once\n",
}

# (what, file, line seeded at its top, what the check must say or None when
# it must pass)
CASES = [
    ("the tree as kept", None, None, None),
    ("core reaches a framework's internal header", "platform/core/src/Clock.cpp",
     "#include <OstrelPlatform/Surfaces.hpp>",
     "platform/core/src/Clock.cpp:1: #include <OstrelPlatform/Surfaces.hpp> runs up a floor: "
     "platform/core/src/Clock.cpp is on core, platform/frameworks/internal/OstrelPlatform/Surfaces.hpp on frameworks"),
    ("ipc reaches an SDK header", "platform/ipc/src/Socket.cpp", "#include <CoreVideo/CVPixelBuffer.h>",
     "platform/ipc/src/Socket.cpp:1: #include <CoreVideo/CVPixelBuffer.h> runs up a floor: "
     "platform/ipc/src/Socket.cpp is on ipc, platform/frameworks/include/CoreVideo/CVPixelBuffer.h on frameworks"),
    ("a framework reaches the service by a relative path", "platform/frameworks/src/CoreVideo/PixelBuffer.cpp",
     '#include "../../../service/PlatformService/Service.hpp"',
     "is on frameworks, platform/service/PlatformService/Service.hpp on service"),
    ("an Objective-C declaration imports from the service", "platform/frameworks/objc/Foundation/Foundation.h",
     "#import <Service.hpp>", "platform/frameworks/objc/Foundation/Foundation.h:1: #import <Service.hpp> runs up"),
    ("the service reaches a tool", "platform/service/PlatformService/Main.cpp", "#include <Diagnosis.hpp>",
     "is on service, platform/tools/control/Diagnosis.hpp on tools"),
    ("a framework includes the product", "platform/frameworks/src/CoreVideo/PixelBuffer.cpp",
     "#include <Ostrel/Shared.hpp>",
     "platform/frameworks/src/CoreVideo/PixelBuffer.cpp:1: #include <Ostrel/Shared.hpp>: the stand-in includes "
     "a header of our product (frameworks floor)"),
    ("the core includes the product, found or not", "platform/core/internal/OstrelPlatform/Clock.hpp",
     "#include <Ostrel/Elsewhere.hpp>", "Clock.hpp:1: #include <Ostrel/Elsewhere.hpp>: the stand-in includes"),
    ("a floor reaches into the tests", "platform/ipc/src/Socket.cpp", '#include "../../tests/Fixture.hpp"',
     "reaches into the tests (platform/tests/Fixture.hpp) from the ipc floor"),
    ("a system header beside a floor's own", "platform/core/src/Clock.cpp", "#include <sys/types.h>", None),
    ("a header of its own floor's other folder", "platform/core/include/OstrelPlatform/World.hpp",
     "#include <OstrelPlatform/Clock.hpp>", None),
]


class FloorCheck(unittest.TestCase):
    def run_check(self, seeded_file=None, seeded_line=None, extra=None, drop=None):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            files = dict(KEPT)
            files["platform/tests/Fixture.hpp"] = "#pragma once\n"
            files.update(extra or {})
            for path, text in files.items():
                if drop and path.startswith(drop):
                    continue
                if path == seeded_file:
                    text = seeded_line + "\n" + text
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text)
            return subprocess.run([sys.executable, CHECK, str(root)], capture_output=True, text=True)

    def test_cases(self):
        for what, seeded_file, seeded_line, said in CASES:
            with self.subTest(what):
                result = self.run_check(seeded_file, seeded_line)
                if said is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("run down its floors (core < ipc < frameworks < service < tools)", result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(said, result.stderr)
                    self.assertIn("check-floors: 1 include(s) break the floors of platform/", result.stderr)

    def test_a_source_outside_every_floor_is_named(self):
        result = self.run_check(extra={"platform/lib/Stray.cpp": "#include <vector>\n"})
        self.assertEqual(result.returncode, 1)
        self.assertIn("platform/lib/Stray.cpp: stands on no floor", result.stderr)

    def test_a_tree_not_in_floors_is_refused(self):
        result = self.run_check(drop="platform/ipc/")
        self.assertEqual(result.returncode, 2)
        self.assertIn("platform/ipc missing", result.stderr)
        self.assertIn("does not stand in floors", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: FloorCheckTests.py PATH-TO-check-floors")
    CHECK = sys.argv.pop(1)
    unittest.main(verbosity=2)
