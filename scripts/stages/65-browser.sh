# The commissioning page in a real browser: headless Chromium driven by Selenium through
# chromedriver (Debian's chromium, chromium-driver and python3-selenium) against the
# native build's gateway host polling a simulated meter on a free loopback port. Bounded
# waits; the browser and the host are stopped whatever happens.
# A font with the signal names' Chinese characters, for the screenshot.
stage_packages() { echo chromium chromium-driver python3-selenium libjs-chart.js fonts-wqy-microhei; }
stage_run() {
  [ -x "$BUILD/tools/qm412c-host" ] || cmake --build "$BUILD" -j "$JOBS"
  timeout 180 /usr/bin/python3 "$ROOT/tests/browser/page_test.py" --build "$BUILD"
}
