"""What the page says and where the keyboard goes: the server's zone as TZ sets it, a schedule
mistake made by editing schedules.json shown on the Schedules tab, a failed run announced as an
error that names the pipeline without the SQL the engine ran, and the keyboard kept on the run
control through Run now.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (an operator's token),
SORBEL_TEST_LABEL (its account name), SORBEL_TEST_PIPELINE (a pipeline that runs well),
SORBEL_TEST_BROKEN (one whose run fails), SORBEL_TEST_ZONE (the server's TZ) and
SORBEL_TEST_BAD_ZONE (the zone schedules.json gives the first pipeline).
"""

import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from console_browser import env, run


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")
    pipeline, broken = env("SORBEL_TEST_PIPELINE"), env("SORBEL_TEST_BROKEN")
    zone, bad_zone = env("SORBEL_TEST_ZONE"), env("SORBEL_TEST_BAD_ZONE")

    def press(key):
        ActionChains(b.driver).send_keys(key).perform()

    focused = b.focused

    b.step("the operator signs in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')

    b.step("a section chosen by keyboard takes the keyboard to its heading")
    b.driver.execute_script("document.querySelector('#tabs button[data-tab=\"Schedules\"]').focus();")
    press(Keys.ENTER)
    b.wait_for_text("#view h1", "Schedules")
    b.wait_for("the focus on the heading", lambda: focused() == "H1")

    b.step("the server's zone is TZ's, and a schedule mistake made in the file is shown")
    b.wait_for_text("#view", f"uses the server's, {zone}.")
    b.wait_for_text(f'[data-schedule="{pipeline}"]', f"This schedule does not fire: unknown time zone {bad_zone}")
    b.shot("schedules")

    b.step("Run now by keyboard keeps the keyboard on the run control")
    b.click('#tabs button[data-tab="Overview"]')
    b.driver.execute_script(f"document.querySelector('[data-key=\"open:{pipeline}\"]').focus();")
    press(Keys.ENTER)
    b.wait_for_css("#run-button")
    b.driver.execute_script("document.getElementById('run-button').focus();")
    press(Keys.ENTER)
    b.wait_for_text("#flash .info", f"{pipeline}: the run finished ok")
    b.wait_for("the focus back on Run now", lambda: focused() == f"run:{pipeline}")
    b.shot("after-run-now")

    b.step("a failed run is an error note naming the pipeline, without the engine's SQL")
    b.click(f'[data-key="close:{pipeline}"]')
    b.click(f'[data-pipeline="{broken}"]')
    b.click("#run-button")
    b.wait_for_text("#flash .error", f"{broken}: the run failed: ")
    notes = " ".join(n.text for n in b.driver.find_elements(By.CSS_SELECTOR, "#flash div"))
    b.expect("LINE 1" not in notes and "SELECT" not in notes, f"the note shows the engine's SQL: {notes!r}")
    b.expect(not any(f"{broken}" in n.text for n in b.driver.find_elements(By.CSS_SELECTOR, "#flash .info")),
             "the failed run is also announced in a success note")
    b.click('#tabs button[data-tab="Runs"]')
    b.wait_for_css("#runs-table tr.click")
    table = b.find("#runs-table").text
    b.expect("LINE 1" not in table, f"the Runs tab shows the engine's SQL: {table!r}")
    b.shot("failed-run")


if __name__ == "__main__":
    sys.exit(run(scenario))
