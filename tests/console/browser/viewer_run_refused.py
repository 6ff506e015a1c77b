"""A viewer signs in: the People and Audit tabs are not offered, the pipeline's card still offers
Run (the server decides), and pressing it shows the server's own 403 text.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the viewer's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")

    b.step("the viewer signs in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (viewer)")
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')
    tabs = [t.text for t in b.driver.find_elements(By.CSS_SELECTOR, "#tabs button")]
    b.expect("People" not in tabs and "Audit" not in tabs,
             f"a viewer is offered neither People nor Audit: {tabs}")
    b.expect("Runs" in tabs, f"a viewer still sees the Runs tab: {tabs}")
    b.shot("viewer-overview")

    b.step("the viewer opens the pipeline and presses Run")
    b.click(f'[data-pipeline="{pipeline}"]')
    b.click("#run-button")
    b.wait_for_text("#flash .error", "this needs the operator role; you have viewer")
    notes = b.find("#flash").text
    b.expect("Starting" not in notes, f"the refusal is not shown beside a starting note: {notes!r}")
    b.shot("viewer-run-refused")


if __name__ == "__main__":
    sys.exit(run(scenario))
