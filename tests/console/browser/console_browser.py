"""What the console's browser scenarios share: a headless Chromium through chromedriver, the
console's address, screenshots at the main steps, and waits that fail with what the page showed.

A scenario reads its inputs from the environment (never from its arguments, so that tokens stay
out of process listings) and ends with exit code 0 when every step held; a failed step raises,
prints what it expected, saves a screenshot named "failed" and ends with exit code 1.
Nothing here prints a token.
"""

import os
import sys
import traceback

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Every wait for the page is bounded; the calling test bounds the whole script as well.
STEP_SECONDS = 20


class StepFailed(Exception):
    pass


# The scenario's inputs (tokens among them) are taken out of the environment before anything is
# started, so that neither chromedriver nor the browser inherits them.
_INPUTS = {name: os.environ.pop(name) for name in list(os.environ) if name.startswith("SORBEL_TEST_")}


def env(name):
    value = _INPUTS.get(name) or os.environ.get(name)
    if not value:
        raise StepFailed(f"the scenario needs {name} in its environment")
    return value


class Browser:
    def __init__(self):
        self.base = env("SORBEL_CONSOLE_URL").rstrip("/")
        self.shots = env("SORBEL_BROWSER_SHOTS")
        self.shot_count = 0
        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--ignore-certificate-errors", "--no-first-run", "--window-size=1280,900",
                     "--disable-extensions", "--disable-background-networking"):
            options.add_argument(flag)
        options.binary_location = "/usr/bin/chromium"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(STEP_SECONDS)

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the browser may already be gone; nothing is left to save
            pass

    def step(self, text):
        print(f"step: {text}", flush=True)

    def shot(self, name):
        self.shot_count += 1
        path = os.path.join(self.shots, f"{self.shot_count:02d}-{name}.png")
        self.driver.save_screenshot(path)

    def open(self, path):
        self.driver.get(self.base + path)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait_for(self, what, condition):
        try:
            # The console redraws its views every few seconds: an element read while it is
            # replaced is simply read again at the next poll.
            return WebDriverWait(self.driver, STEP_SECONDS, poll_frequency=0.1,
                                 ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: condition())
        except TimeoutException:
            raise StepFailed(f"timed out waiting for {what}; the page at {self.driver.current_url} "
                             f"shows: {self.visible_text()[:600]!r}")

    def wait_for_css(self, css):
        return self.wait_for(f"an element {css!r}", lambda: self._displayed(css))

    def click(self, css):
        """Clicks the first shown element matching css. The console redraws its views every few
        seconds, so an element found a moment ago may have been replaced: find it again."""
        def clicked():
            found = self._displayed(css)
            if not found:
                return False
            try:
                found.click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait_for(f"a click on {css!r}", clicked)

    def _displayed(self, css):
        found = self.driver.find_elements(By.CSS_SELECTOR, css)
        return found[0] if found and found[0].is_displayed() else None

    def wait_for_text(self, css, expected):
        def holds():
            found = self.driver.find_elements(By.CSS_SELECTOR, css)
            return found and expected in found[0].text
        self.wait_for(f"{expected!r} in {css!r}", holds)

    def wait_for_title(self, title):
        self.wait_for(f"the title {title!r}", lambda: self.driver.title == title)

    def focused(self):
        """What has the keyboard: its data-key, else its id, else its tag name."""
        return self.driver.execute_script(
            "const el = document.activeElement; return el ? (el.dataset.key || el.id || el.tagName) : '';")

    def visible_text(self):
        try:
            return self.driver.find_element(By.TAG_NAME, "body").text
        except Exception:
            return "(no page)"

    def expect(self, condition, text):
        if not condition:
            raise StepFailed(text)

    def sign_in(self, token):
        """Types a token into the sign-in page's field and submits it as a person would."""
        self.wait_for_title("Sorbel - Sign in")
        field = self.wait_for_css("#token")
        field.clear()
        field.send_keys(token)
        self.find("#submit").click()


def run(scenario):
    """Runs `scenario(browser)` and turns its outcome into the exit code."""
    browser = None
    try:
        browser = Browser()
        scenario(browser)
        print("scenario passed", flush=True)
        return 0
    except Exception as failure:  # every failure, the browser's own included, fails the test
        print(f"scenario failed: {failure}", flush=True)
        if not isinstance(failure, StepFailed):
            traceback.print_exc()
        if browser is not None:
            try:
                browser.shot("failed")
            except Exception:
                pass
        return 1
    finally:
        if browser is not None:
            browser.close()


if __name__ == "__main__":
    sys.exit("console_browser.py is a module for the scenario scripts")
