#!/usr/bin/python3
"""The commissioning page in a real browser: headless Chromium, driven by
Selenium, against vornhost and kr40-sim on loopback.

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) only
when Chromium cannot start on this machine.
"""

import argparse
import json
import os
import queue
import shlex
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
PATIENCE = 15  # seconds for anything the page should show
ROUND_S = 0.3  # the online unit's interval
TEMPERATURE = "回风温度当前值"
FIRE_ALARM = "火警故障"  # discrete input 1

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as error:
    print(f"page test: Selenium is missing ({error}); scripts/bootstrap installs python3-selenium",
          file=sys.stderr)
    sys.exit(1)


class Failure(Exception):
    pass


class Child:
    """A program of the test, its output lines read by a thread of their own."""

    def __init__(self, name, command, stdin=None):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.process = subprocess.Popen(
            command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, encoding="utf-8", errors="replace", bufsize=1)
        for stream, tag in ((self.process.stdout, "out"), (self.process.stderr, "err")):
            threading.Thread(target=self._read, args=(stream, tag), daemon=True).start()

    def _read(self, stream, tag):
        for line in stream:
            self.lines.put((tag, line.rstrip("\n")))

    def wait_for(self, tag, test, patience=PATIENCE):
        """The first line on `tag` for which `test` holds."""
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            try:
                got_tag, line = self.lines.get(timeout=0.1)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            self.seen.append(f"{got_tag}: {line}")
            if got_tag == tag and test(line):
                return line
        raise Failure(f"{self.name}: no such line in time; it said:\n" + "\n".join(self.seen[-30:]))

    def stop(self):
        """Stops it and returns its exit status; what it said is kept in `seen`."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        time.sleep(0.1)  # the readers take the last lines
        while not self.lines.empty():
            tag, line = self.lines.get()
            self.seen.append(f"{tag}: {line}")
        return self.process.returncode


class Sim(Child):
    """kr40-sim with its console on a pipe."""

    def __init__(self, command):
        super().__init__("kr40-sim", command + ["--listen", "tcp:127.0.0.1:0"],
                         stdin=subprocess.PIPE)
        self.link = self.wait_for("out", lambda l: l.startswith("listening ")).split(" ", 1)[1]

    def console(self, words):
        self.process.stdin.write(words + "\n")
        self.process.stdin.flush()
        return self.wait_for("out", lambda l: True)


def until(what, check, patience=PATIENCE):
    """Waits for `check` to give something true and returns it."""
    deadline = time.monotonic() + patience
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except WebDriverException as error:
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.2)
    raise Failure(f"{what}: not within {patience} s (last: {last!r})")


def api(url, path):
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=10) as answer:
        return json.load(answer)


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def start_browser(work):
    # Named, never looked for: Selenium would otherwise try to fetch a driver.
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            raise OSError(f"{program} is not installed (scripts/bootstrap installs it)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1400,1500",
                 "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    service = Service(executable_path=CHROMEDRIVER,
                      log_path=os.path.join(work, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def text_of(driver, selector):
    """The text of the first element the selector finds, read in the page itself so
    that a list redrawn between finding and reading cannot go stale."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", selector)


def exists(driver, selector):
    return driver.execute_script("return document.querySelector(arguments[0]) !== null;", selector)


def click(driver, selector):
    """Clicks the element in the page; False if there is none."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
        selector)


def set_input(driver, selector, value):
    driver.execute_script(
        "const e = document.querySelector(arguments[0]); e.value = arguments[1];", selector, value)


def overflow(driver):
    """How far the page reaches past the window's width, in CSS pixels."""
    return driver.execute_script(
        "return document.documentElement.scrollWidth - window.innerWidth;")


def card(data_id, part=""):
    return f'#unit-list li[data-id="{data_id}"] {part}'.rstrip()


def check_sizes(driver, out, names):
    """At a phone's size and at a wide screen's: nothing reaches past the window,
    the summary shows both units, and a screenshot of each is kept."""
    for width, height, name in ((390, 844, "page-390x844.png"), (1400, 1000, "page-1400x1000.png")):
        driver.set_window_size(width, height)
        until(f"the window at {width} px", lambda: driver.execute_script(
            "return window.innerWidth;") <= width)
        until(f"no horizontal overflow at {width} px", lambda: overflow(driver) <= 0)
        for data_id in (1, 2):
            if not text_of(driver, card(data_id, ".label")):
                raise Failure(f"unit {data_id} missing from the summary at {width} px")
        if not text_of(driver, "#control-table"):
            raise Failure(f"the unit's power and setpoints missing at {width} px")
        driver.save_screenshot(os.path.join(out, name))
        names.append(name)


def english_names(plugin):
    """The English names the page must show, from the device profile beside the plug-in."""
    with open(os.path.join(os.path.dirname(plugin), "kr40.profile.json"), encoding="utf-8") as f:
        profile = json.load(f)
    values = {row["key"]: row["name"] for row in profile["values"]}
    alarms = {row["key"]: row["name"] for row in profile["alarms"]}
    return {"temperature": values[TEMPERATURE], "fire": alarms[FIRE_ALARM]}


def free_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_page(driver, url, sim, token, db, english):
    driver.get(url)
    fire = english["fire"]

    # The summary shows each unit's state, the online one's values, the other stale.
    until("unit 1 online in the summary",
          lambda: text_of(driver, card(1, ".state")) == "online")
    sim.console("set ir 3 231")
    until("23.1 °C as unit 1's return-air temperature in the summary",
          lambda: "23.1 °C" in text_of(driver, card(1, ".temperature")))
    until("unit 2 marked as never answered and stale",
          lambda: text_of(driver, card(2, ".state")) in ("no answer yet", "offline")
          and exists(driver, card(2) + ".stale"))
    if "(set 24.0 °C)" not in text_of(driver, card(1, ".temperature")):
        raise Failure(f"the summary shows {text_of(driver, card(1, '.temperature'))!r}")

    # Unit 1's page: the values in English with the Chinese key beside.
    until("23.1 among unit 1's values",
          lambda: text_of(driver, f'#values-table tr[data-key="{TEMPERATURE}"] .value') == "23.1")
    row = text_of(driver, f'#values-table tr[data-key="{TEMPERATURE}"]')
    if english["temperature"] not in row or TEMPERATURE not in row:
        raise Failure(f"the temperature's row reads {row!r}")

    # An alarm raised in the unit shows in English within two rounds.
    alarm_row = f'#alarm-table tr[data-name="{FIRE_ALARM}"]'
    if exists(driver, alarm_row):
        raise Failure("the fire alarm shows before it was raised")
    sim.console("set input 1 1")
    until("the fire alarm among the active alarms, in English",
          lambda: fire in text_of(driver, alarm_row), patience=2 * ROUND_S + PATIENCE)
    if not text_of(driver, alarm_row + " .since").startswith("20"):
        raise Failure(f"the alarm's begin time is {text_of(driver, alarm_row + ' .since')!r}")
    until("the summary counts the alarm as unacknowledged",
          lambda: "1 unacknowledged" in text_of(driver, card(1, ".alarms")))

    # Acknowledged: refused without the token, taken with it.
    set_input(driver, "#token", "")
    click(driver, alarm_row + " .ack-button")
    until("the acknowledgement without the token refused",
          lambda: "refused" in text_of(driver, "#command-result"))
    if exists(driver, alarm_row + ".acknowledged"):
        raise Failure("an acknowledgement without the token was taken")
    set_input(driver, "#token", token)
    click(driver, alarm_row + " .ack-button")
    until("the alarm acknowledged", lambda: exists(driver, alarm_row + ".acknowledged"))
    if "by operator" not in text_of(driver, alarm_row + " .ack"):
        raise Failure(f"the acknowledgement reads {text_of(driver, alarm_row + ' .ack')!r}")

    # It ends, and both its begin and end are in the alarm history.
    sim.console("set input 1 0")
    until("the fire alarm gone", lambda: not exists(driver, alarm_row))
    history_row = f'#alarm-history-table tr[data-name="{FIRE_ALARM}"][data-event="{{}}"]'
    until("the alarm's begin and end in the alarm history",
          lambda: exists(driver, history_row.format("begin"))
          and exists(driver, history_row.format("end")), patience=PATIENCE + 10)
    if fire not in text_of(driver, history_row.format("end")):
        raise Failure(f"the history's end reads {text_of(driver, history_row.format('end'))!r}")

    # The trend holds the history's points, and redraws at once for another value.
    if not driver.execute_script("return typeof Chart !== 'undefined'"):
        raise Failure("Chart.js did not load from the host")
    def trend_with_the_value():
        # Asked again each time, as choosing a value or a period asks it at once.
        shown = driver.execute_script("""
            const info = document.getElementById('trend-info');
            const drawn = typeof trendChart !== 'undefined' && trendChart && info.dataset.to;
            const answer = drawn ? {
                key: info.dataset.key, from: info.dataset.from, to: info.dataset.to,
                points: trendChart.data.datasets[0].data.filter((p) => p.y !== null)
                                                        .map((p) => [p.x, p.y]),
                ticks: trendChart.scales.x.ticks.map((t) => t.value)} : null;
            document.getElementById('trend-period').dispatchEvent(new Event('change'));
            return answer;""")
        if shown and shown["key"] == TEMPERATURE and 23.1 in [v for _, v in shown["points"]]:
            return shown
        return None

    shown = until("the trend of the return-air temperature holding the 23.1 the unit served",
                  trend_with_the_value)
    # No line across a gap longer than three of the points' usual spacing,
    # whether rounds a second apart or a week thinned to spans of minutes.
    gaps = driver.execute_script("""
        const at = (xs) => withGaps(xs.map((x) => ({x, y: 1}))).filter((p) => p.y === null).length;
        return [at([0, 1, 2, 3, 10, 11, 12]), at([0, 300, 600, 900, 1200]),
                at([0, 300, 600, 3000, 3300, 3600])];""")
    if gaps != [1, 0, 1]:
        raise Failure(f"the trend's gaps are {gaps}, not [1, 0, 1]")
    # Ticks at whole steps of the host's clock: whole minutes, or tens of
    # seconds for a range shorter than two minutes.
    offset = api(url, "/api/site")["utc_offset_s"]
    ticks = shown["ticks"]
    step = ticks[1] - ticks[0] if len(ticks) > 1 else 0
    span = int(shown["to"]) - int(shown["from"])
    if (len(ticks) < 2 or step not in (10, 15, 30) and step % 60 != 0
            or span >= 120 and step % 60 != 0 or any((t + offset) % step for t in ticks)):
        raise Failure(f"the trend's ticks are not at whole steps of the clock: {ticks} over {span} s")
    query = urllib.parse.urlencode({"key": TEMPERATURE, "from": shown["from"], "to": shown["to"]})

    def stored_in_range():
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as connection:
            return connection.execute(
                "SELECT count(*) FROM records WHERE data_id = 1 AND time BETWEEN ? AND ?",
                (int(shown["from"]), int(shown["to"]))).fetchone()[0]

    stored_before = stored_in_range()
    history = api(url, "/api/devices/1/history?" + query)
    stored_after = stored_in_range()
    last = shown["points"][-1][0]
    if [p for p in history["points"] if p[0] <= last] != shown["points"]:
        raise Failure(f"the chart holds {shown['points'][:5]}..., the history {history['points'][:5]}...")
    if not stored_before <= history["records"] <= stored_after or stored_before == 0:
        raise Failure(f"the trend counts {history['records']} rounds, the database holds "
                      f"{stored_before} to {stored_after}")
    humidity_key = driver.execute_script("""
        const s = document.getElementById('trend-key');
        const o = [...s.options].find((o) => o.dataset.id === 'return_air_humidity');
        s.value = o.value; s.dispatchEvent(new Event('change')); return o.value;""")
    until("the trend redrawn for the humidity",
          lambda: driver.execute_script(
              "return document.getElementById('trend-info').dataset.key;") == humidity_key)

    # A setpoint in tenths from the page: refused without the token, applied with it.
    set_input(driver, "#temperature", "27.5")
    set_input(driver, "#token", "")
    click(driver, "#command-temperature")
    until("the command without the token refused",
          lambda: "refused" in text_of(driver, "#command-result"))
    if "token" not in text_of(driver, "#command-result"):
        raise Failure(f"the refusal says {text_of(driver, '#command-result')!r}")
    if sim.console("get hr 8") != "240":
        raise Failure("a command without the token reached the unit")
    set_input(driver, "#token", token)
    click(driver, "#command-temperature")
    until("the setpoint confirmed",
          lambda: "confirmed by the unit" in text_of(driver, "#command-result"))
    written = sim.console("get hr 8")
    if written != "275":
        raise Failure(f"the unit's setpoint register holds {written}, not 275")
    until("the new setpoint beside the actual value",
          lambda: text_of(driver, "#temperature-row .setpoint") == "27.5 °C")

    # Unit 2, never answered: marked stale, no commands offered.
    click(driver, card(2, "button"))
    until("unit 2 shown as stale with no commands",
          lambda: driver.execute_script("""
            return !document.getElementById('stale-note').hidden &&
                   document.getElementById('command-form').hidden &&
                   document.getElementById('device-title').innerText.includes(arguments[0]);""",
                                        "hall B"))
    click(driver, card(1, "button"))
    until("unit 1 shown again", lambda: "hall A" in text_of(driver, "#device-title"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--vornhost", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--emulator", default="", help="command before a program of the build")
    parser.add_argument("--out", required=True, help="folder for the screenshot and logs")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    shots = []
    for old in os.listdir(args.out):
        if old.endswith(".png"):
            os.remove(os.path.join(args.out, old))
    english = english_names(args.plugin)
    prefix = shlex.split(args.emulator)

    with tempfile.TemporaryDirectory(prefix="page-test-") as work:
        try:
            driver = start_browser(work)
        except (WebDriverException, OSError) as error:
            print(f"page test SKIPPED: Chromium cannot start here: {error}", file=sys.stderr)
            return SKIPPED
        sim = host = None
        try:
            sim = Sim(prefix + [args.sim])
            token = os.urandom(24).hex()
            token_path = os.path.join(work, "page.token")
            with open(os.open(token_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(token + "\n")
            db = os.path.join(work, "history.db")
            site = {
                "plugin": args.plugin,
                "history_db": db,
                "devices": [
                    {"type": "kr40", "data_id": 1, "link": sim.link, "interval_ms": 300,
                     "label": "CRAC-1 hall A"},
                    {"type": "kr40", "data_id": 2, "link": f"tcp:127.0.0.1:{free_port()}",
                     "interval_ms": 1000, "timeout_ms": 200, "label": "CRAC-2 hall B"},
                ],
                "http": {"listen": "127.0.0.1:0", "commands": True, "token_file": token_path},
            }
            config = os.path.join(work, "site.json")
            with open(config, "w") as f:
                json.dump(site, f)
            host = Child("vornhost", prefix + [args.vornhost, "run", "--config", config])
            line = host.wait_for("err", lambda l: "the page is on http://" in l)
            url = line.split("the page is on ", 1)[1].split(" ", 1)[0]
            check_page(driver, url, sim, token, db, english)
            # The page as the checks left it, at both sizes, while the host still serves it.
            check_sizes(driver, args.out, shots)
            if host.stop() != 0:
                raise Failure(f"vornhost ended with {host.process.returncode}:\n" +
                              "\n".join(host.seen[-30:]))
            if any(token in line for line in host.seen):
                raise Failure("the token is in vornhost's log")
            print("page test: every check passed")
            return 0
        except Failure as failure:
            print(f"page test FAILED: {failure}", file=sys.stderr)
            return 1
        finally:
            try:
                if not shots:
                    driver.save_screenshot(os.path.join(args.out, "page-failed.png"))
            except WebDriverException:
                pass
            driver.quit()
            for child in (host, sim):
                if child:
                    child.stop()
            if host:
                with open(os.path.join(args.out, "vornhost.log"), "w") as log:
                    log.write("\n".join(host.seen))


if __name__ == "__main__":
    sys.exit(main())
