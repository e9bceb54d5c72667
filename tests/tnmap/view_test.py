#!/usr/bin/python3
"""tnmap view: the server's rules, by request, and its page in a headless
browser.

    view_test.py TNMAP WORK [--browser LOGS] [--windows]

TNMAP is the tnmap to run (a script that starts tnmap.exe under wine with
--windows); WORK a folder for the value files and the screenshots, which
are also kept in LOGS. Without --browser only the request tests run."""
import http.client
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest
import unittest.mock

TNMAP, WORK = sys.argv[1], sys.argv[2]
BROWSER = "--browser" in sys.argv[3:]
LOGS = sys.argv[sys.argv.index("--browser") + 1] if BROWSER else None
WINDOWS = "--windows" in sys.argv[3:]

# ---- value files, byte by byte ----

HEADER = bytes.fromhex("FF3123020300")
END = bytes.fromhex("1A00")


def record(tag, body):
    n = len(body)
    if n < 0xFF:
        length = bytes([n])
    elif n < 0xFFFF:
        length = b"\xFF" + struct.pack("<H", n)
    else:
        length = b"\xFF\xFF\xFF" + struct.pack("<I", n)
    return bytes([tag]) + length + body


def real(rows, cols, elements):
    """elements in storage order (column by column)"""
    return record(4, struct.pack("<II", rows, cols) + struct.pack(f"<{len(elements)}d", *elements))


def complex_(rows, cols, elements):
    flat = [part for z in elements for part in (z.real, z.imag)]
    return record(6, struct.pack("<II", rows, cols) + struct.pack(f"<{len(flat)}d", *flat))


def strings(rows, cols, elements):
    body = struct.pack("<II", rows, cols)
    for e in elements:
        data = b"" if e is None else e if isinstance(e, bytes) else e.encode("utf-16-le")
        body += struct.pack("<I", len(data)) + data
    return record(5, body)


def name(key):
    data = key.encode()
    return record(114, bytes([len(data)]) + data)


def by_columns(rows, cols, f):
    return [f(r, c) for c in range(cols) for r in range(rows)]


# The grid's element (r, c) is 10 r + c: a heat map drawn across (rows for
# columns) differs from it.
GRID = real(3, 4, by_columns(3, 4, lambda r, c: 10 * r + c))
LINE = real(1, 50, [float(k) for k in range(50)])
WORDS = strings(2, 2, ["one", None, "Grüße", b"a\x00b"])  # the last of odd length
WAVES = complex_(2, 2, [3 + 4j, -1j, 2, 0])


def write(path, *records, end=True):
    with open(path, "wb") as out:
        out.write(HEADER + b"".join(records) + (END if end else b""))
    return path


def make_files():
    os.makedirs(WORK, exist_ok=True)
    files = {
        "container": write(os.path.join(WORK, "container.tnv"), GRID, LINE, WORDS, WAVES, real(1, 1, [2.5])),
        "map": write(os.path.join(WORK, "map.tnv"), name("grid"), GRID, name("line"), LINE, name("words"), WORDS),
        # An unknown record that the load skips, a value that replaces
        # another under its key, then a value cut short.
        "damaged": write(os.path.join(WORK, "damaged.tnv"), name("grid"), GRID, record(77, b"xyz"), name("one"),
                         real(1, 1, [1]), name("one"), real(1, 1, [2]), name("cut"), real(1, 4, [1, 2, 3, 4])[:-12],
                         end=False),
        "long": write(os.path.join(WORK, "long.tnv"), *[real(1, 1, [k]) for k in range(450)]),
        # 300 x 200, element (r, c) = r + 1000 c: cells of 100 x 100 have known means.
        "blocks": write(os.path.join(WORK, "blocks.tnv"), real(300, 200, by_columns(300, 200, lambda r, c: r + 1000 * c))),
    }
    return files


class View:
    """A tnmap view --no-browser of one file, ended on leaving."""

    def __init__(self, path):
        self.process = subprocess.Popen([TNMAP, "view", "--no-browser", path], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, errors="surrogateescape")
        self.address = self.process.stdout.readline().strip()
        assert self.address.startswith("http://127.0.0.1:"), (self.address, self.process.stderr.read())
        rest = self.address[len("http://127.0.0.1:"):]
        self.port = int(rest.split("/")[0])
        self.token = rest.split("/")[1]
        self.base = f"/{self.token}/"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def request(self, target, method="GET", host=None, address="127.0.0.1"):
        """(status, headers, body) of one request; host None: the right one."""
        connection = http.client.HTTPConnection(address, self.port, timeout=20)
        try:
            connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            if host != "":
                connection.putheader("Host", host or f"127.0.0.1:{self.port}")
            connection.endheaders()
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def get(self, question):
        status, headers, body = self.request(self.base + question)
        assert status == 200, (question, status, body)
        return headers, body

    def json(self, question):
        import json
        return json.loads(self.get(question)[1])

    def cells(self, question):
        headers, body = self.get("api/cells?" + question)
        rows, cols = map(int, headers["X-Cells"].split("x"))
        values = struct.unpack(f"<{len(body) // 8}d", body)
        return rows, cols, values


class SecurityTests(unittest.TestCase):
    """Each rule of who gets in and what is served, by request."""

    @classmethod
    def setUpClass(cls):
        cls.files = make_files()

    def test_only_the_token_gets_in(self):
        with View(self.files["map"]) as view:
            self.assertEqual(len(view.token), 32)
            self.assertRegex(view.token, "^[0-9a-f]{32}$")
            wrong = ("0" if view.token[0] != "0" else "1") + view.token[1:]
            for target in ["/", "/index.html", "/api/file", f"/{wrong}/", f"/{wrong}/api/file", f"/{view.token}",
                           f"/{view.token[:-1]}/", f"/{view.token}x/", f"//{view.token}/", f"/x{view.token}/api/file"]:
                status, _, _ = view.request(target)
                self.assertEqual(status, 403, target)
            self.assertEqual(view.request(view.base)[0], 200)
            with View(self.files["map"]) as other:
                self.assertNotEqual(other.token, view.token)
                self.assertEqual(view.request(other.base)[0], 403)

    def test_only_the_loopback_names_as_host(self):
        with View(self.files["map"]) as view:
            for host in ["evil.example", f"evil.example:{view.port}", f"127.0.0.1:{view.port + 1}", "127.0.0.1",
                         f"localhost.evil.example:{view.port}", f"127.0.0.1:{view.port}.evil.example", ""]:
                self.assertEqual(view.request(view.base + "api/file", host=host)[0], 403, host)
            for host in [f"127.0.0.1:{view.port}", f"localhost:{view.port}"]:
                self.assertEqual(view.request(view.base + "api/file", host=host)[0], 200, host)

    def test_listens_on_127_0_0_1_only(self):
        with View(self.files["map"]) as view:
            # Another address of the loopback, and any other of the machine's.
            others = ["127.0.0.2"]
            try:
                others += [a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)
                           if not a[4][0].startswith("127.")]
            except OSError:
                pass
            for address in others:
                with self.assertRaises(OSError, msg=address):
                    socket.create_connection((address, view.port), timeout=5).close()

    def test_reads_only(self):
        with View(self.files["map"]) as view:
            for method in ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]:
                status, headers, _ = view.request(view.base + "api/file", method=method)
                self.assertEqual(status, 405, method)
                self.assertEqual(headers.get("Allow"), "GET, HEAD")
            status, _, body = view.request(view.base + "api/file", method="HEAD")
            self.assertEqual((status, body), (200, b""))

    def test_serves_its_page_and_the_file_only(self):
        with View(self.files["map"]) as view:
            for page in ["", "index.html", "view.js", "view.css", "d3.min.js"]:
                headers, body = view.get(page)
                self.assertTrue(body, page)
                self.assertEqual(headers["Cache-Control"], "no-store")
                self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
            for target in ["../map.tnv", "..%2fmap.tnv", "map.tnv", "api/../../map.tnv", "api/", "api/nothing",
                           "index.html/", "view.js?x", "%2e%2e/", "/etc/passwd", "api/file/../values"]:
                status, _, _ = view.request(view.base + target)
                self.assertEqual(status, 404 if not target.startswith("view.js?") else 200, target)

    def test_ends_when_its_last_page_is_closed(self):
        with View(self.files["map"]) as view:
            view.get("api/alive?page=ab12")
            view.get("api/alive?page=cd34")
            view.get("api/closed?page=ab12")
            time.sleep(4)
            self.assertIsNone(view.process.poll(), "one page is still open")
            view.get("api/closed?page=cd34")
            self.assertEqual(view.process.wait(timeout=10), 0)
            self.assertEqual(view.process.stderr.read(), "")

    @unittest.skipIf(WINDOWS, "a signal of POSIX")
    def test_ends_on_ctrl_c(self):
        with View(self.files["map"]) as view:
            view.get("api/file")
            view.process.send_signal(signal.SIGINT)
            self.assertEqual(view.process.wait(timeout=10), 0)
            self.assertEqual(view.process.stderr.read(), "")


class AnswerTests(unittest.TestCase):
    """What the page is told of the file and its values."""

    @classmethod
    def setUpClass(cls):
        cls.files = make_files()

    def test_file_and_list(self):
        with View(self.files["map"]) as view:
            file = view.json("api/file")
            self.assertEqual((file["as"], file["values"], file["version"], file["complete"]), ("Map", 3, 3, True))
            values = view.json("api/values?from=2&count=5")["values"]
            self.assertEqual([(v["index"], v["key"], v["type"], v["rows"], v["cols"]) for v in values],
                             [(2, "line", "real", 1, 50), (3, "words", "string", 2, 2)])
            self.assertEqual(values[0]["bytes"], 8 + 50 * 8)
        with View(self.files["container"]) as view:
            file = view.json("api/file")
            self.assertEqual((file["as"], file["values"]), ("Container", 5))
            self.assertNotIn("key", view.json("api/values")["values"][0])

    def test_damage_and_events(self):
        with View(self.files["damaged"]) as view:
            file = view.json("api/file")
            self.assertFalse(file["complete"])
            self.assertRegex(file["problem"], r"^offset \d+: the file ends inside a real matrix record")
            self.assertEqual(file["values"], 3)
            self.assertEqual(len(file["events"]), 1)
            self.assertIn("tag 77", file["events"][0]["text"])
            values = view.json("api/values")["values"]
            self.assertEqual([len(v["events"]) for v in values], [0, 0, 1])
            self.assertRegex(values[2]["events"][0], f"replaces .*offset {values[1]['offset']}")

    def test_cells_are_means_of_their_blocks(self):
        with View(self.files["blocks"]) as view:
            rows, cols, cells = view.cells("value=1&w=2&h=3")
            self.assertEqual((rows, cols), (3, 2))
            # Cell (i, j): rows 100 i .. 100 i + 99, columns 100 j .. 100 j + 99.
            expected = [100 * i + 49.5 + 1000 * (100 * j + 49.5) for i in range(3) for j in range(2)]
            self.assertEqual(list(cells), expected)
            # A region, one cell an element: the elements themselves.
            rows, cols, cells = view.cells("value=1&row=298&col=5&rows=2&cols=3")
            self.assertEqual((rows, cols, list(cells)), (2, 3, [5298, 6298, 7298, 5299, 6299, 7299]))
        with View(self.files["container"]) as view:
            rows, cols, cells = view.cells("value=2&w=5&h=1&stat=minmax")
            self.assertEqual((rows, cols), (1, 5))
            self.assertEqual(list(cells), [v for k in range(5) for v in (10 * k, 10 * k + 9)])
            for part, expected in [("abs", [5, 1, 2, 0]), ("re", [3, 0, 2, 0]), ("im", [4, -1, 0, 0])]:
                _, _, cells = view.cells(f"value=4&w=2&h=2&part={part}")
                self.assertEqual(list(cells), [expected[0], expected[2], expected[1], expected[3]], part)

    def test_elements_exact(self):
        with View(self.files["container"]) as view:
            self.assertEqual(view.json("api/elements?value=1&row=1&col=2&rows=2&cols=2")["cells"],
                             [["12", "13"], ["22", "23"]])
            self.assertEqual(view.json("api/elements?value=3")["cells"], [['"one"', '"Grüße"'], ['""', "<61 00 62>"]])
            self.assertEqual(view.json("api/elements?value=4&rows=1")["cells"], [["3+4i", "2+0i"]])
            self.assertEqual(view.json("api/elements?value=3&rows=1&cols=1&text=2")["cells"], [['"on"…']])

    def test_every_shape_is_listed_as_read(self):
        # Values on both sides of each bound of the list's small form: rows
        # and columns up to 255, string bytes up to 1023 beyond their lengths,
        # short and long heads; each listed as its record holds it and read
        # from its own place.
        cases = [
            ("real", 255, 1, real(255, 1, range(255))), ("real", 256, 1, real(256, 1, range(256))),
            ("real", 1, 255, real(1, 255, range(255))), ("real", 1, 256, real(1, 256, range(256))),
            ("complex", 1, 1, complex_(1, 1, [3 + 4j])), ("real", 0, 0, real(0, 0, [])),
            ("string", 1, 1, strings(1, 1, [b"ab" * 511 + b"c"])), ("string", 1, 1, strings(1, 1, [b"ab" * 512])),
            ("string", 1, 1, strings(1, 1, [b"ab" * 40000])), ("string", 1, 1, record(161, strings(1, 1, ["z"])[2:])),
        ]
        path = write(os.path.join(WORK, "shapes.tnv"), *[r for *_, r in cases])
        with View(path) as view:
            values = view.json(f"api/values?count={len(cases)}")["values"]
            offset = len(HEADER)
            for value, (kind, rows, cols, r) in zip(values, cases):
                self.assertEqual((value["type"], value["rows"], value["cols"], value["offset"]),
                                 (kind, rows, cols, offset), value)
                body = struct.unpack("<II", r[len(r) - value["bytes"]:][:8])
                self.assertEqual(body, (rows, cols), value)
                offset += len(r)
            self.assertEqual(view.json("api/elements?value=2&row=255")["cells"], [["255"]])
            self.assertEqual(view.json("api/elements?value=4&col=255")["cells"], [["255"]])
            self.assertEqual(view.json("api/elements?value=5")["cells"], [["3+4i"]])
            self.assertEqual(view.json("api/elements?value=10")["cells"], [['"z"']])

    @unittest.skipIf(WINDOWS, "a name of bytes is POSIX's")
    def test_a_name_that_is_not_utf8_reaches_its_own_file(self):
        # Each value is read by opening the file again: the one named, never
        # the one with U+FFFD in place of the byte E9. The name that stands
        # for it in the temporary folder is gone when the view ends.
        work = os.fsencode(WORK)
        temporary = os.path.join(WORK, "temporary")
        os.makedirs(temporary, exist_ok=True)
        write(os.path.join(work, "m\uFFFD.tnv".encode()), real(1, 1, [8]))
        path = write(os.path.join(work, b"m\xE9.tnv"), real(1, 1, [7]))
        with unittest.mock.patch.dict(os.environ, {"TMPDIR": temporary}), View(path) as view:
            self.assertEqual(view.json("api/elements?value=1")["cells"], [["7"]])
            view.process.send_signal(signal.SIGINT)
            self.assertEqual(view.process.wait(timeout=10), 0)
        self.assertEqual(os.listdir(temporary), [])

    def test_bad_questions(self):
        with View(self.files["container"]) as view:
            for question in ["api/cells?value=0", "api/cells?value=6", "api/cells?value=3", "api/cells?value=1&row=3",
                             "api/cells?value=1&rows=4", "api/cells?value=1&w=0", "api/cells?value=1&w=4096",
                             "api/cells?value=1&part=phase", "api/cells?value=1&stat=median", "api/cells",
                             "api/elements?value=1&row=-1", "api/elements?value=2&cols=20000&rows=1",
                             "api/values?count=5000", "api/values?from=x", "api/alive?page=XYZ", "api/alive"]:
                status, _, body = view.request(view.base + question)
                self.assertEqual(status, 400, question)
                self.assertTrue(body.strip(), question)


@unittest.skipUnless(BROWSER, "with --browser")
class BrowserTests(unittest.TestCase):
    """The page in headless Chromium: what a person sees, sampled."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.files = make_files()
        options = webdriver.ChromeOptions()
        for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                         "--force-device-scale-factor=1", "--disable-dev-shm-usage"]:
            options.add_argument(argument)
        options.binary_location = shutil.which("chromium")
        cls.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        cls.driver.set_script_timeout(20)
        cls.shots = [WORK, LOGS]

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def open(self, view):
        self.driver.get(view.address)
        self.wait_for("#values tbody tr")

    def wait_for(self, selector, drawn=None):
        deadline = time.time() + 20
        while time.time() < deadline:
            found = self.driver.execute_script(
                "const e = document.querySelector(arguments[0]); return e && (!arguments[1] || "
                "document.getElementById('view').dataset.drawn === arguments[1]);", selector, drawn)
            if found:
                return
            time.sleep(0.05)
        trouble = self.driver.execute_script("return document.getElementById('trouble').textContent")
        self.fail(f"{selector} {drawn} not shown; the page says: {trouble}")

    def screenshot(self, name):
        for folder in self.shots:
            os.makedirs(folder, exist_ok=True)
            self.driver.save_screenshot(os.path.join(folder, f"view-{name}.png"))

    def click_value(self, index):
        self.driver.find_element("css selector", f'#values tr[data-index="{index}"]').click()

    def plot_pixels(self):
        """The plot canvas's width, height and RGBA bytes."""
        return self.driver.execute_script(
            "const c = document.getElementById('plot');"
            "return [c.width, c.height, Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data)];")

    def listed(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#values tr.value'), r => Array.from(r.cells, c => c.textContent));")

    def check_heat_map(self):
        width, height, data = self.plot_pixels()
        self.assertEqual((width, height), (4, 3))  # one pixel an element
        # Viridis grows greener from its low end to its high: the green of
        # each pixel follows its element, 10 r + c at row r, column c.
        green = {(r, c): data[4 * (r * width + c) + 1] for r in range(3) for c in range(4)}
        order = sorted(green, key=lambda rc: 10 * rc[0] + rc[1])
        self.assertEqual([green[rc] for rc in order], sorted(green.values()))
        self.assertEqual(len(set(green.values())), 12)
        self.assertEqual(data[0:3], [68, 1, 84])  # the low end, at element (1, 1)

    def test_map_list_heat_map_zoom_and_pointer(self):
        with View(self.files["map"]) as view:
            self.open(view)
            self.wait_for("#plot", "heat:1")  # the first value, at once
            self.assertEqual([row[:3] for row in self.listed()],
                             [["1", '"grid"', "real"], ["2", '"line"', "real"], ["3", '"words"', "string"]])
            self.check_heat_map()
            self.screenshot("map-heat")
            # The pointer over element (2, 3): its exact value.
            from selenium.webdriver.common.action_chains import ActionChains
            overlay = self.driver.find_element("css selector", "#axes .brush .overlay")
            box = overlay.rect
            ActionChains(self.driver).move_to_element_with_offset(
                overlay, int(box["width"] * (2.5 / 4) - box["width"] / 2), int(box["height"] * (1.5 / 3) - box["height"] / 2)).perform()
            deadline = time.time() + 10
            while "(2, 3): 12" not in self.driver.find_element("id", "pointer").text and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.driver.find_element("id", "pointer").text, "(2, 3): 12")
            # A drag over the upper left of the map: rows 1-2, columns 1-2 alone.
            ActionChains(self.driver).move_to_element_with_offset(overlay, int(-box["width"] / 2 + 5), int(-box["height"] / 2 + 5)) \
                .click_and_hold().move_by_offset(int(box["width"] * 0.45), int(box["height"] * 0.6)).release().perform()
            deadline = time.time() + 10
            while self.plot_pixels()[:2] != [2, 2] and time.time() < deadline:
                time.sleep(0.05)
            width, height, data = self.plot_pixels()
            self.assertEqual((width, height), (2, 2))
            self.assertIn("rows 1–2, columns 1–2", self.driver.find_element("id", "region").text)
            self.screenshot("map-zoomed")
            # A value by its index: the strings, as a table.
            self.driver.find_element("id", "list-go").send_keys("3\n")
            self.wait_for("#elements td", "table:3")
            self.assertEqual(self.driver.find_element("css selector", "#values tr.chosen").get_attribute("data-index"), "3")

    def test_container_line_table_and_complex(self):
        with View(self.files["container"]) as view:
            self.open(view)
            self.wait_for("#plot", "heat:1")
            self.assertEqual([row[0] for row in self.listed()], ["1", "2", "3", "4", "5"])
            self.check_heat_map()
            self.click_value(2)
            self.wait_for("#plot", "line:2")
            width, height, data = self.plot_pixels()
            # Where the line is in each column of pixels: lower on the left
            # than on the right, as the elements 0 ... 49 rise.
            def line_at(x):
                ys = [y for y in range(height) if data[4 * (y * width + x) + 3] > 0]
                self.assertTrue(ys, f"no line at x = {x}")
                return sum(ys) / len(ys)
            xs = [2, width // 4, width // 2, 3 * width // 4, width - 3]
            heights = [line_at(x) for x in xs]
            self.assertEqual(heights, sorted(heights, reverse=True))
            self.assertGreater(heights[0] - heights[-1], height * 0.8)
            self.screenshot("container-line")
            self.click_value(3)
            self.wait_for("#elements td", "table:3")
            cells = self.driver.execute_script(
                "return Array.from(document.querySelectorAll('#elements td'), c => c.textContent);")
            self.assertEqual(cells, ['"one"', '"Grüße"', '""', "<61 00 62>"])
            self.screenshot("container-strings")
            self.click_value(4)
            self.wait_for("#plot", "heat:4")
            self.assertFalse(self.driver.find_element("id", "part-choice").get_attribute("hidden"))

    def test_a_long_list_is_shown_a_page_at_a_time(self):
        with View(self.files["long"]) as view:
            self.open(view)
            self.wait_for("#elements td", "table:1")
            self.assertEqual([row[0] for row in self.listed()], [str(k) for k in range(1, 201)])
            self.assertEqual(self.driver.find_element("id", "list-range").text, "values 1–200 of 450")
            self.driver.find_element("id", "list-next").click()
            self.wait_for('#values tr[data-index="201"]')
            self.assertEqual([row[0] for row in self.listed()], [str(k) for k in range(201, 401)])
            self.driver.find_element("id", "list-go").send_keys("450\n")
            self.wait_for("#elements td", "table:450")
            self.assertEqual([row[0] for row in self.listed()], [str(k) for k in range(251, 451)])
            self.assertEqual(self.driver.find_element("css selector", "#elements td").text, "449")

    def test_damaged_file_shows_its_events(self):
        with View(self.files["damaged"]) as view:
            self.open(view)
            self.wait_for("#plot", "heat:1")
            damage = self.driver.find_element("id", "damage")
            self.assertTrue(damage.is_displayed())
            self.assertIn("the file ends inside a real matrix record", damage.text)
            self.assertIn("tag 77", self.driver.find_element("id", "file-events").text)
            marked = self.driver.find_elements("css selector", "#values tr.marked")
            self.assertEqual([row.get_attribute("data-index") for row in marked], ["3"])
            self.assertIn("replaces", self.driver.find_element("css selector", "#values tr.event").text)
            self.screenshot("damaged")


if __name__ == "__main__":
    shutil.rmtree(WORK, ignore_errors=True)
    unittest.main(argv=[sys.argv[0], "-v"])
