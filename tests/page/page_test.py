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
    found = driver.find_elements(By.CSS_SELECTOR, selector)
    return found[0].text if found else ""


def check_page(driver, url, sim, token, db):
    driver.get(url)

    # The device list shows the unit online.
    until("device 1 online in the list",
          lambda: text_of(driver, '#device-list li[data-id="1"] .state') == "online")

    # The values table shows the simulator's return-air temperature.
    sim.console("set ir 3 231")
    until("23.1 as the return-air temperature",
          lambda: text_of(driver, f'#values-table tr[data-key="{TEMPERATURE}"] .value') == "23.1")

    # An alarm raised in the unit shows within a few refreshes, and goes when cleared.
    alarm_row = f'#alarm-table tr[data-name="{FIRE_ALARM}"]'
    if driver.find_elements(By.CSS_SELECTOR, alarm_row):
        raise Failure("the fire alarm shows before it was raised")
    sim.console("set input 1 1")
    until("the fire alarm among the active alarms",
          lambda: driver.find_elements(By.CSS_SELECTOR, alarm_row)
          and driver.find_element(By.CSS_SELECTOR, "#alarm-table").is_displayed())
    begin = text_of(driver, alarm_row + " td:last-child")
    if not begin.startswith("20"):
        raise Failure(f"the alarm's begin time is {begin!r}")
    until("the fire input marked in the alarm inputs",
          lambda: driver.find_elements(By.CSS_SELECTOR, f'#inputs li.active[data-key="{FIRE_ALARM}"]'))
    sim.console("set input 1 0")
    until("the fire alarm gone", lambda: not driver.find_elements(By.CSS_SELECTOR, alarm_row))

    # The trend chart holds the history's points.
    if not driver.execute_script("return typeof Chart !== 'undefined'"):
        raise Failure("Chart.js did not load from the host")
    driver.find_element(By.CSS_SELECTOR, '#trend-period option[value="900"]').click()
    driver.find_element(By.ID, "trend-show").click()
    shown = until("the trend of the last 15 minutes", lambda: driver.execute_script("""
        const info = document.getElementById('trend-info');
        if (typeof trendChart === 'undefined' || !trendChart || info.dataset.to === undefined ||
            Number(info.dataset.to) - Number(info.dataset.from) !== 900) return null;
        return {key: info.dataset.key, from: info.dataset.from, to: info.dataset.to,
                points: trendChart.data.datasets[0].data.map((p) => [p.x, p.y])};"""))
    if shown["key"] != TEMPERATURE or not shown["points"]:
        raise Failure(f"the trend shows {shown['key']} with {len(shown['points'])} points")
    query = urllib.parse.urlencode({"key": TEMPERATURE, "from": shown["from"], "to": shown["to"]})

    def stored_in_range():
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as connection:
            return connection.execute(
                "SELECT count(*) FROM records WHERE data_id = 1 AND time BETWEEN ? AND ?",
                (int(shown["from"]), int(shown["to"]))).fetchone()[0]

    # The run goes on storing rounds: the trend counts what the database held
    # at some moment between these two counts.
    stored_before = stored_in_range()
    history = api(url, "/api/devices/1/history?" + query)
    stored_after = stored_in_range()
    # Rounds stored since the chart asked may follow its last point; none may
    # differ or be missing before it.
    last = shown["points"][-1][0]
    if [p for p in history["points"] if p[0] <= last] != shown["points"]:
        raise Failure(f"the chart holds {shown['points'][:5]}..., the history {history['points'][:5]}...")
    if not stored_before <= history["records"] <= stored_after or stored_before == 0:
        raise Failure(f"the trend counts {history['records']} rounds, the database holds "
                      f"{stored_before} to {stored_after}")
    if 23.1 not in [value for _, value in shown["points"]]:
        raise Failure("the trend does not hold the 23.1 the unit served")

    # A setpoint from the page: refused without the token, applied with it.
    result = driver.find_element(By.ID, "command-result")
    temperature = driver.find_element(By.ID, "temperature")
    temperature.clear()
    temperature.send_keys("27")
    driver.find_element(By.ID, "token").clear()
    driver.find_element(By.ID, "command-temperature").click()
    until("the command without the token refused", lambda: "refused" in result.text)
    if "token" not in result.text:
        raise Failure(f"the refusal says {result.text!r}")
    if sim.console("get hr 8") != "240":
        raise Failure("a command without the token reached the unit")
    driver.find_element(By.ID, "token").send_keys(token)
    driver.find_element(By.ID, "command-temperature").click()
    until("the setpoint confirmed", lambda: "confirmed by the unit" in result.text)
    if "temperature 27: result 1" not in result.text:
        raise Failure(f"the result says {result.text!r}")
    written = sim.console("get hr 8")
    if written != "270":
        raise Failure(f"the unit's setpoint register holds {written}, not 270")
    until("the new setpoint among the values",
          lambda: text_of(driver, '#values-table tr[data-key="回风温度设定目标值"] .value') == "27")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--vornhost", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--emulator", default="", help="command before a program of the build")
    parser.add_argument("--out", required=True, help="folder for the screenshot and logs")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    shot = os.path.join(args.out, "page.png")
    if os.path.exists(shot):
        os.remove(shot)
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
                "devices": [{"type": "kr40", "data_id": 1, "link": sim.link, "interval_ms": 300}],
                "http": {"listen": "127.0.0.1:0", "commands": True, "token_file": token_path},
            }
            config = os.path.join(work, "site.json")
            with open(config, "w") as f:
                json.dump(site, f)
            host = Child("vornhost", prefix + [args.vornhost, "run", "--config", config])
            line = host.wait_for("err", lambda l: "the page is on http://" in l)
            url = line.split("the page is on ", 1)[1].split(" ", 1)[0]
            check_page(driver, url, sim, token, db)
            # The page as the checks left it, while the host still serves it.
            driver.save_screenshot(shot)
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
                if not os.path.exists(shot):
                    driver.save_screenshot(shot)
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
