"""An operator signs in, opens the pipeline, presses Run, sees the run finish, and finds the new
run in the Runs tab beside the earlier one.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the operator's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")

    b.step("the operator signs in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')

    b.step("the operator opens the pipeline and presses Run")
    b.click(f'[data-pipeline="{pipeline}"]')
    b.click("#run-button")
    b.wait_for_text("#flash .info", f"{pipeline}: the run finished ok")
    b.shot("run-finished")

    b.step("the Runs tab lists the new run with the earlier one")
    b.find('#tabs button[data-tab="Runs"]').click()

    def two_runs():
        rows = b.driver.find_elements(By.CSS_SELECTOR, "#runs-table tr.click")
        return len(rows) == 2 and "manual" in rows[0].text and "ok" in rows[0].text
    b.wait_for("two runs, the newest a manual one that ended ok", two_runs)
    b.shot("runs-after-run")


if __name__ == "__main__":
    sys.exit(run(scenario))
