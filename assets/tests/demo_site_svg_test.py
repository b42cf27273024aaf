#!/usr/bin/env python3
"""The committed plan of the demo site (assets/demo/demo-site.svg) is what
scripts/draw-site draws from assets/demo today, shows the places the quick
start and the demo's description name, and the packed scene archive draws
the same plan as its sources.

    demo_site_svg_test.py SOURCE_ROOT [SCENE_ARCHIVE]
"""

import copy
import importlib.machinery
import importlib.util
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

SOURCE_ROOT = None
ARCHIVE = None
SVG_NS = "{http://www.w3.org/2000/svg}"


def draw(*args):
    tool = os.path.join(SOURCE_ROOT, "scripts", "draw-site")
    return subprocess.run([sys.executable, tool] + list(args), capture_output=True, text=True, timeout=120)


def load_tool():
    path = os.path.join(SOURCE_ROOT, "scripts", "draw-site")
    loader = importlib.machinery.SourceFileLoader("draw_site", path)
    spec = importlib.util.spec_from_loader("draw_site", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def texts(svg):
    root = ET.fromstring(svg)
    return [t.text or "" for t in root.iter(SVG_NS + "text")]


def camel(value):
    if isinstance(value, dict):
        return {re.sub(r"_([a-z])", lambda m: m.group(1).upper(), k): camel(v) for k, v in value.items()}
    if isinstance(value, list):
        return [camel(v) for v in value]
    return value


class DemoSitePlanTest(unittest.TestCase):
    def setUp(self):
        self.demo = os.path.join(SOURCE_ROOT, "assets", "demo")
        with open(os.path.join(self.demo, "demo-site.svg"), encoding="utf-8") as f:
            self.committed = f.read()

    def test_committed_plan_is_current(self):
        result = draw(self.demo, "-o", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, self.committed,
                         "assets/demo/demo-site.svg is out of date: run scripts/draw-site and commit it")

    def test_plan_names_the_places_of_the_demo(self):
        shown = " ".join(texts(self.committed))
        # The quick start's order and the demo description's places.
        for name in ["A-01", "WS-01", "LM7", "Lift-1", "Door-1", "MR-Packing", "DOCK-IN", "PICK-2",
                     "Floor1", "Floor2", "block group 1"]:
            self.assertIn(name, shown)
        # Every point and bin of the maps, by its own name.
        words = set(re.split(r"[\s(),]+", shown))
        for map_name in ("floor1.smap", "floor2.smap"):
            with open(os.path.join(self.demo, "maps", map_name), encoding="utf-8") as f:
                site_map = json.load(f)
            for point in site_map["advanced_point_list"]:
                self.assertIn(point["instance_name"], words, map_name)
            for bins in site_map["bin_locations_list"]:
                for b in bins["bin_location_list"]:
                    self.assertIn(b["instance_name"], words, map_name)

    def test_packed_archive_and_its_unpacked_folder_draw_the_same_plan(self):
        if not ARCHIVE or not os.path.isfile(ARCHIVE):
            self.skipTest("no built scene archive given")
        packed = draw(ARCHIVE)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        self.assertEqual(packed.stdout, self.committed)
        with tempfile.TemporaryDirectory() as tmp:
            with zipfile.ZipFile(ARCHIVE) as z:
                z.extractall(tmp)
            unpacked = draw(tmp)
            self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
            self.assertEqual(unpacked.stdout, self.committed)

    def test_scene_with_camel_case_field_names_draws_the_same_plan(self):
        # The protobuf JSON mapping lets a scene editor write lowerCamelCase.
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "maps"))
            for map_name in ("floor1.smap", "floor2.smap"):
                with open(os.path.join(self.demo, "maps", map_name), encoding="utf-8") as f:
                    site_map = json.load(f)
                with open(os.path.join(tmp, "maps", map_name), "w", encoding="utf-8") as f:
                    json.dump(camel(site_map), f)
            with open(os.path.join(self.demo, "scene.json"), encoding="utf-8") as f:
                scene = json.load(f)
            with open(os.path.join(tmp, "scene.json"), "w", encoding="utf-8") as f:
                json.dump(camel(scene), f)
            result = draw(tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, self.committed)


class BadSceneTest(unittest.TestCase):
    def test_bad_scenes_are_refused_with_a_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            def path(name):
                return os.path.join(tmp, name)

            with open(path("not-a-zip.zip"), "wb") as f:
                f.write(b"PK\x03\x04 not really")
            with zipfile.ZipFile(path("no-scene.zip"), "w") as z:
                z.writestr("robots/AMR-01/maps/floor1.smap", "{}")
            with zipfile.ZipFile(path("broken-scene.zip"), "w") as z:
                z.writestr("vyr.scene", "{\"areas\": [")
            with zipfile.ZipFile(path("array-scene.zip"), "w") as z:
                z.writestr("vyr.scene", "[1, 2]")
            os.mkdir(path("empty-folder"))
            cases = [
                ("not-a-zip.zip", "not a readable zip archive"),
                ("no-scene.zip", "neither vyr.scene"),
                ("broken-scene.zip", "not JSON"),
                ("array-scene.zip", "not a JSON object"),
                ("empty-folder", "neither vyr.scene"),
                ("missing", "no such file or folder"),
            ]
            for name, message in cases:
                with self.subTest(name):
                    result = draw(path(name))
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_an_entry_larger_than_the_bound_is_not_read(self):
        tool = load_tool()
        tool.MAX_ENTRY_BYTES = 1000
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "big.zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("vyr.scene", "{\"name\": \"" + "x" * 5000 + "\"}")
            with self.assertRaisesRegex(tool.SceneError, "unpacks to more than 1000 bytes"):
                tool.load_scene(archive)

    def test_values_of_the_wrong_type_anywhere_give_a_plan_or_a_message(self):
        # Generated inputs: the demo scene and maps with one value replaced
        # by a value of another type, at a random place.
        tool = load_tool()
        scene, maps = tool.load_scene(os.path.join(SOURCE_ROOT, "assets", "demo"))
        odd_values = [None, 0, -1e308, 1e308, "x", "", [], {}, [None], {"x": "y"}, True]
        rng = random.Random(71)

        def places(node, path=()):
            yield path
            children = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else []
            for k, v in children:
                yield from places(v, path + (k,))

        all_places = list(places({"scene": scene, "maps": maps}))
        for _ in range(400):
            doc = copy.deepcopy({"scene": scene, "maps": maps})
            where = rng.choice(all_places[1:])
            parent = doc
            for k in where[:-1]:
                parent = parent[k]
            parent[where[-1]] = rng.choice(odd_values)
            if not isinstance(doc["scene"], dict) or not isinstance(doc["maps"], dict):
                continue
            with self.subTest(where=where):
                try:
                    svg = tool.render(doc["scene"], doc["maps"])
                except tool.SceneError:
                    continue
                ET.fromstring(svg)

    def test_a_scene_without_maps_or_with_odd_values_still_draws(self):
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "odd.zip")
            scene = {"name": "odd", "areas": [
                {"name": "A", "maps": [{"robot_id": "R", "map_name": "gone.smap"}],
                 "logical_map": {"advanced_points": [{"instance_name": "P1", "pos": {"x": "NaN", "y": None}},
                                                     {"instance_name": "P2", "pos": {"x": 3, "y": 4}}],
                                 "advanced_curves": [{"class_name": "ArcPath", "instance_name": "P1-P2",
                                                      "start_pos": {"pos": {"x": 0, "y": 0}},
                                                      "end_pos": {"pos": {"x": 3, "y": 4}},
                                                      "control_pos1": {"x": 1.5, "y": 2}}]}},
                "not an area"],
                "block_group": [{"name": "g", "block_name": ["P1-P2", "nowhere"]}],
                "doors": [{"name": "D", "path_name_list": ["P1-P2"]}],
                "lifts": [{"name": "L", "sm_name_list": ["SM9"]}]}
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("vyr.scene", json.dumps(scene))
            result = draw(archive)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("no map robots/R/maps/gone.smap", result.stderr)
            shown = texts(result.stdout)
            self.assertIn("P2", shown)
            self.assertIn("door D (P1-P2)", shown)


if __name__ == "__main__":
    SOURCE_ROOT = os.path.abspath(sys.argv[1])
    ARCHIVE = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], "-v"])
