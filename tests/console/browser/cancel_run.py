"""An operator starts a pipeline that runs until stopped: the card shows it running with a
Cancel button, a second start of the same pipeline is refused with the server's 409, and
Cancel ends the run, which the page reports, naming the pipeline, as a run that did not succeed.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the operator's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run

# The page's own request, made once more from the page while the first run holds the pipeline.
SECOND_START = """
const done = arguments[arguments.length - 1];
fetch('/api/run/async', {method: 'POST', credentials: 'same-origin',
  headers: {'Content-Type': 'application/json', 'X-Sorbel-Session': localStorage.getItem('sorbel-session')},
  body: JSON.stringify({file: arguments[0]})})
  .then(r => done(r.status), e => done('failed: ' + e));
"""


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")

    b.step("the operator signs in and starts the slow pipeline")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.click(f'[data-pipeline="{pipeline}"]')
    b.click("#run-button")
    b.wait_for_css("#cancel-button")
    b.shot("running")

    b.step("a second start of the same pipeline is refused")
    status = b.driver.execute_async_script(SECOND_START, pipeline + ".json")
    b.expect(status == 409, f"the second start answered {status}, not 409")

    b.step("the operator presses Cancel and the run ends")
    b.click("#cancel-button")

    def finished_cancelled():
        notes = b.driver.find_elements(By.CSS_SELECTOR, "#flash .error")
        return any(f"{pipeline}: the run was cancelled" in n.text for n in notes)
    b.wait_for(f"the error note '{pipeline}: the run was cancelled'", finished_cancelled)
    b.wait_for_css("#run-button")
    b.shot("cancelled")


if __name__ == "__main__":
    sys.exit(run(scenario))
