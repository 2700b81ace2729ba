"""Headless Chromium (Debian's `chromium`) driven through the DevTools
protocol over a pipe: no port, no driver, one browser per test. Pages are
opened, JavaScript is evaluated in them and screenshots are taken as a user's
browser would render them."""
import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import time

import pytest

# Guards against a browser that stops answering; never a measure of speed.
STUCK = 120


def chromium_path():
    path = shutil.which("chromium") or shutil.which("chromium-browser")
    if not path:
        pytest.fail("Chromium is not installed (Debian package chromium; scripts/setup.sh installs it)")
    return path


def _above_ten(fd):
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


class Browser:
    """One headless browser with one tab. Commands go to fd 3 of the
    browser and answers come from its fd 4, each a JSON message ending in
    NUL (--remote-debugging-pipe)."""

    def __init__(self, profile, width=1280, height=900):
        self._log_path = os.path.join(str(profile), "chromium.log")
        os.makedirs(str(profile), exist_ok=True)
        self._log = open(self._log_path, "wb")
        # Chromium reads commands from its fd 3 and answers on its fd 4: the
        # pipes' ends go there through the shell that starts it (bash: from
        # numbers above 10, so that no redirection overwrites another).
        to_browser, self._commands = os.pipe()
        self._answers, from_browser = os.pipe()
        to_browser, from_browser = _above_ten(to_browser), _above_ten(from_browser)
        start = 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_browser, from_browser, to_browser, from_browser)
        self.process = subprocess.Popen(
            ["/bin/bash", "-c", start, chromium_path(), "--headless", "--remote-debugging-pipe", "--no-sandbox",
             "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--disable-sync", "--user-data-dir=%s" % profile, "--window-size=%d,%d" % (width, height),
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log,
            pass_fds=(to_browser, from_browser))
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.errors = []
        self.session = None
        target = self.command("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.command("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.command("Page.enable")
        self.command("Runtime.enable")
        self.command("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                     mobile=False)

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._commands, data):]

    def _receive(self):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._answers], [], [], STUCK)
            if not ready:
                raise AssertionError("Chromium gave no answer in %d s" % STUCK)
            chunk = os.read(self._answers, 1 << 20)
            if not chunk:
                with open(self._log_path, errors="replace") as log:
                    raise AssertionError("Chromium ended: %s" % log.read())
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def _event(self, message):
        self._events.append(message)
        if message.get("method") == "Runtime.exceptionThrown":
            self.errors.append(message["params"]["exceptionDetails"])
        elif message.get("method") == "Runtime.consoleAPICalled" and message["params"]["type"] == "error":
            self.errors.append(message["params"]["args"])

    def command(self, method, browser=False, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if self.session and not browser:
            message["sessionId"] = self.session
        self._send(message)
        while True:
            answer = self._receive()
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            self._event(answer)

    def wait_for_event(self, method):
        """The first event `method` of the tab since the last open()."""
        seen = 0
        while True:
            for message in self._events[seen:]:
                if message.get("method") == method and message.get("sessionId") == self.session:
                    return message["params"]
            seen = len(self._events)
            self._event(self._receive())

    def open(self, url):
        """Opens `url` and returns once its load event has fired."""
        self._events.clear()
        result = self.command("Page.navigate", url=url)
        if result.get("errorText"):
            raise AssertionError("%s: %s" % (url, result["errorText"]))
        self.wait_for_event("Page.loadEventFired")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-able)."""
        result = self.command("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_until(self, expression):
        """Evaluates `expression` until it is true (a page's script at work)."""
        deadline = time.monotonic() + STUCK
        while not self.evaluate(expression):
            if time.monotonic() > deadline:
                raise AssertionError("never true in %d s: %s" % (STUCK, expression))
            time.sleep(0.1)

    def screenshot(self, path):
        data = self.command("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))

    def close(self):
        try:
            self.command("Browser.close", browser=True)
        except AssertionError:
            pass
        try:
            self.process.wait(timeout=STUCK)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._commands)
        os.close(self._answers)
        self._log.close()
