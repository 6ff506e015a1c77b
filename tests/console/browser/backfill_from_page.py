"""An operator opens the Backfills tab, picks a pipeline kept in a subfolder (so its id and its
path differ), previews a three-day range and then starts the backfill; the list shows it.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the operator's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's display name).
"""

import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from console_browser import env, run


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")

    b.step("the operator signs in and opens the Backfills tab")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.find('#tabs button[data-tab="Backfills"]').click()
    b.wait_for_css("#bf-pipeline")

    b.step("the operator previews three days")
    Select(b.find("#bf-pipeline")).select_by_visible_text(pipeline)
    b.find("#bf-from").send_keys("2024-01-01")
    b.find("#bf-to").send_keys("2024-01-03")
    b.click('button[onclick="createBackfill(true)"]')
    b.wait_for_text("#backfill-detail", '"count": 3')
    b.shot("preview")

    b.step("the operator starts the backfill and sees it listed")
    b.click('button[onclick="createBackfill(false)"]')
    b.wait_for_text("#flash .info", "Backfill started")

    def listed():
        rows = b.driver.find_elements(By.CSS_SELECTOR, "#view table tr")
        return any("pipes/daily" in r.text or "daily" in r.text for r in rows[1:])
    b.wait_for("the new backfill in the list", listed)
    b.shot("listed")


if __name__ == "__main__":
    sys.exit(run(scenario))
