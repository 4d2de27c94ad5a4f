#!/usr/bin/python3
"""The commissioning page in a real browser: headless Chromium, driven by Selenium through
chromedriver, against a gateway host polling a simulated meter on a loopback port.

  page_test.py --build BUILD                 the checks
  page_test.py --build BUILD --screenshot F  the same run, then the meter page saved as F

The simulated meter's phase A voltage ramps past its limit and back, and the meter goes
silent for a while: the page must show the values served, the alarm raised then cleared
without a reload, a plot with one point per stored round and a gap for the silence, a write
confirmed with the token and refused without it, and a line name holding markup as text.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import SessionNotCreatedException, TimeoutException, \
    WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOKEN = "page-token-7f3a"
LINE_NAME = '<script>window.__injected=1</script><img src=x onerror="window.__injected=2">cab-1'
SILENT_FROM, SILENT_UNTIL = 18, 27  # the simulator's rounds (each read of register 4000)
WAIT_S = 40


def fixture(directory):
    """The gateway file, the meter's settings (a limit on phase A) and its scenario."""
    scenario = {
        "slave": 1,
        "circuits": [
            {"circuit_number": 1, "current_a": 12.5, "current_b": 11.75, "current_c": 13.25,
             "active_power_total": 7.851, "power_factor_total": 0.95},
            {"circuit_number": 2, "current_a": 22.5, "current_b": 21.75, "current_c": 23.25},
            {"circuit_number": 3, "current_a": 32.5},
            {"circuit_number": 4, "current_a": 42.5},
        ],
        # Past the 250 V limit at round 3, back under the 240 V recovery at round 6.
        "voltage": {"voltage_a": [231.5, 236.0, 253.5, 255.0, 252.0, 238.5, 231.5],
                    "voltage_b": 229.75, "voltage_c": 230.25, "frequency": 50.02},
        "ratio": {"pt_ratio": 1, "ct_rated_current": [100, 100, 150, 150, 200, 200,
                                                      250, 250, 300, 300, 400, 400]},
        "faults": [{"kind": "silent", "round": SILENT_FROM, "until_round": SILENT_UNTIL}],
    }
    settings = {
        "appSetting": {"b_mode": 5},
        "thresholdSetting": {"ua": {"ID": "0418101", "SignalName": "A相电压", "UpValue": "250",
                                    "UpReconverValue": "240", "UpAlarmLevel": "2"}},
    }
    gateway = {
        "lines": [{"name": LINE_NAME, "device": "simulated", "response_timeout_ms": 300,
                   "retries": 1, "backoff_after": 0,
                   "meters": [{"data_id": 17, "slave": 1, "interval_ms": 1000,
                               "settings": "settings.json", "scenario": "scenario.json",
                               "allow_writes": True}]}],
        "metrics": {"address": "127.0.0.1", "port": 0, "write_token_file": "token"},
    }
    for name, doc in (("scenario.json", scenario), ("settings.json", settings),
                      ("gateway.json", gateway)):
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False, indent=1)
    token = os.path.join(directory, "token")
    with open(token, "w", encoding="utf-8") as f:
        f.write(TOKEN + "\n")
    os.chmod(token, 0o600)


def start_gateway(build, directory):
    host = os.path.join(build, "tools", "qm412c-host")
    err = open(os.path.join(directory, "host.err"), "w+", encoding="utf-8")
    proc = subprocess.Popen([host, "--gateway", "gateway.json", "--simulate", "--history",
                             "history.db"], cwd=directory, stdout=subprocess.DEVNULL,
                            stderr=err, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        err.seek(0)
        hit = re.search(r"page on (http://127\.0\.0\.1:\d+/)", err.read())
        if hit:
            return proc, hit.group(1)
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    err.seek(0)
    stop(proc)
    raise SystemExit("the gateway did not start its page:\n" + err.read())


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def browser(directory):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1900",
                "--no-proxy-server", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--disable-default-apps", "--lang=en-GB",
                "--user-data-dir=" + os.path.join(directory, "profile")):
        o.add_argument(arg)
    # A browser that fails to come up on a loaded machine is started once more.
    try:
        d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    except SessionNotCreatedException:
        time.sleep(1)
        d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.set_page_load_timeout(20)
    d.set_script_timeout(20)
    return d


def wait(driver, what, test):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.2).until(lambda d: test(d))
    except TimeoutException:
        raise AssertionError("timed out waiting for " + what) from None


def rows(driver, table):
    # In one step: the page replaces its rows at every poll.
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr'))"
        ".map(tr => Array.from(tr.cells).map(td => td.textContent))", table)


def grid_row(grid, label):
    for line in grid.splitlines():
        if line.split() and line.split()[0] == label:
            return line.split()[1:]
    return None


def write(driver, token, expect):
    driver.find_element(By.ID, "write-address").clear()
    driver.find_element(By.ID, "write-address").send_keys("4200")
    driver.find_element(By.ID, "write-values").clear()
    driver.find_element(By.ID, "write-values").send_keys("5")
    driver.find_element(By.ID, "write-token").clear()
    if token:
        driver.find_element(By.ID, "write-token").send_keys(token)
    driver.find_element(By.ID, "write-send").click()
    alert = wait(driver, "the confirmation", lambda d: d.switch_to.alert)
    assert "4200=5" in alert.text, alert.text
    alert.accept()
    outcome = lambda d: d.find_element(By.ID, "write-outcome")
    try:
        WebDriverWait(driver, WAIT_S, poll_frequency=0.2).until(
            lambda d: outcome(d).get_attribute("data-outcome") is not None)
    except TimeoutException:
        raise AssertionError("no outcome: " + outcome(driver).text) from None
    assert outcome(driver).get_attribute("data-outcome") == expect, outcome(driver).text
    return driver.find_element(By.ID, "write-outcome").text


def check(driver, url, directory):
    driver.get(url + "#meter=17")
    driver.execute_script("window.__loaded = 1;")  # gone if the page reloads

    # The grid as --show prints it, with the values the simulator served.
    grid = wait(driver, "the grid", lambda d: (lambda t: t if "回路1" in t else None)(
        d.find_element(By.ID, "grid").text))
    assert grid_row(grid, "A相电流") == ["12.5", "22.5", "32.5", "42.5"], grid
    assert grid_row(grid, "B相电流")[:2] == ["11.75", "21.75"], grid
    assert "50.02" in grid and "229.75" in grid, grid
    print("page: the grid shows the served values")

    # The alarm raised, then cleared, on the same page.
    wait(driver, "the alarm raised", lambda d: any(
        r[2] == "A相电压" for r in rows(d, "active-alarms")))
    wait(driver, "the alarm cleared", lambda d: not rows(d, "active-alarms") and
         [r[1] for r in rows(d, "alarm-log")][:2] == ["cleared", "raised"])
    assert driver.execute_script("return window.__loaded") == 1, "the page was reloaded"
    print("page: alarm raised then cleared without a reload")

    # Markup in a name from the gateway file is shown as text and never runs.
    line_cells = [r[:3] for r in rows(driver, "lines")]
    assert line_cells == [[LINE_NAME, "serial", "up"]], line_cells
    assert driver.execute_script("return window.__injected") is None, "markup ran"
    assert not driver.find_elements(By.CSS_SELECTOR, "#lines img, #meters img")
    print("page: a name holding <script> shown as text")

    # Writes: refused without the token (or with a wrong one), confirmed with it.
    done = lambda d: d.execute_script(
        "return fetch('/api/meter?data_id=17').then(r => r.json()).then(m => m.writes_done)")
    before = done(driver)
    text = write(driver, "", "refused")
    assert "401" in text, text
    text = write(driver, TOKEN + "x", "refused")
    assert "403" in text, text
    time.sleep(2)  # two rounds: a refused write would have run by now
    assert done(driver) == before, "a refused write reached the meter"
    text = write(driver, TOKEN, "confirmed")
    assert text.startswith("4200=5: confirmed"), text
    assert any(r[1] == "4200=5" and r[3] == "confirmed" for r in rows(driver, "writes"))
    print("page: write confirmed with the token, refused without it")

    # The plot: once the meter has been silent and answered again.
    wait(driver, "the meter back after its silence", lambda d: d.execute_script(
        "return fetch('/api/meter?data_id=17').then(r => r.json())"
        ".then(m => m.state === 'online' && m.round >= 20)"))
    time.sleep(3)  # the history writer's batch of the latest rounds stored
    Select(driver.find_element(By.ID, "plot-what")).select_by_visible_text("phase voltages")
    Select(driver.find_element(By.ID, "plot-span")).select_by_value("hour")
    driver.find_element(By.ID, "plot-draw").click()
    wait(driver, "the plot", lambda d: d.execute_script(
        "const c = Chart.getChart('plot'); return c && c.data.datasets.length === 3"))
    data = driver.execute_script(
        "return Chart.getChart('plot').data.datasets.map(s => ({label: s.label, "
        "points: s.data.map(p => [p.x, p.y])}))")
    assert [s["label"] for s in data] == ["A相电压", "B相电压", "C相电压"], data
    points = data[0]["points"]
    plotted = [p for p in points if p[1] is not None]
    gaps = [i for i, p in enumerate(points) if p[1] is None]
    last = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(plotted[-1][0] / 1000))
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(directory, "history.db"), uri=True)
    stored = db.execute("SELECT COUNT(*) FROM history WHERE data_id = 17 AND time <= ?",
                        (last,)).fetchone()[0]
    db.close()
    assert len(plotted) == stored, (len(plotted), stored)
    assert len(gaps) == 1 and 0 < gaps[0] < len(points) - 1, gaps
    pause_ms = points[gaps[0] + 1][0] - points[gaps[0] - 1][0]
    assert pause_ms > 4000, pause_ms
    assert all(p[1] == 229.75 for p in data[1]["points"] if p[1] is not None)
    info = driver.find_element(By.ID, "plot-info").text
    assert info == "%d rounds, 1 gaps" % len(plotted), info
    print("page: plot of %d stored rounds with a gap of %.1f s" % (stored, pause_ms / 1000))
    assert driver.execute_script("return window.__loaded") == 1, "the page was reloaded"
    # The page and its library work under the page's own policy: nothing refused.
    refused = [e["message"] for e in driver.get_log("browser")
               if "Content Security Policy" in e["message"]]
    assert not refused, refused


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    directory = tempfile.mkdtemp(prefix="qm412c-browser-")
    fixture(directory)
    gateway, url = start_gateway(os.path.abspath(args.build), directory)
    driver = None
    started = time.monotonic()
    try:
        driver = browser(directory)
        check(driver, url, directory)
        if args.screenshot:
            driver.set_window_size(1280, 1900)
            time.sleep(1.5)
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1280, min(height + 40, 3000))
            time.sleep(1.5)
            driver.save_screenshot(os.path.abspath(args.screenshot))
            print("page: screenshot in " + args.screenshot)
    except (AssertionError, WebDriverException) as e:
        with open(os.path.join(directory, "host.err"), encoding="utf-8") as f:
            sys.stderr.write(f.read()[-3000:])
        message = e.msg if isinstance(e, WebDriverException) else str(e)
        sys.stderr.write("page: FAILED: %s: %s\n" % (type(e).__name__, message))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        stop(gateway)
        shutil.rmtree(directory, ignore_errors=True)
    print("page: passed in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
