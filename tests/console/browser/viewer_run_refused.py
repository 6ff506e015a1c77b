"""A viewer signs in: the People and Audit tabs are not offered, and no control the viewer's role
cannot use is shown (Run now on the card, Save on the Schedules tab, the plan and backfill
controls); the page's own run request, made anyway, is refused with the server's 403 text.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the viewer's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run

# The request the Run button would make, made from the page through its own call function.
RUN_ANYWAY = """
const done = arguments[arguments.length - 1];
api('POST', '/api/run/async', {file: arguments[0], params: {}}).then(r => done(r.status));
"""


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

    b.step("the card offers the log but no Run")
    b.click(f'[data-pipeline="{pipeline}"]')
    b.wait_for_css("#logs-button")
    b.expect(not b.driver.find_elements(By.CSS_SELECTOR, "#run-button"), "a viewer is offered Run now")

    b.step("no tab offers a control the role cannot use")
    offered = {
        "Schedules": "#schedule-table button",
        "Plans": "#view button",
        "Catalog": "#view button",
        "Backfills": "#view .panel button",
    }
    for tab, css in offered.items():
        b.click(f'#tabs button[data-tab="{tab}"]')
        b.wait_for_text("#view h1", tab)
        b.wait_for(f"the {tab} tab to load", lambda: "Loading" not in b.find("#view").text)
        shown = [el.text for el in b.driver.find_elements(By.CSS_SELECTOR, css)]
        b.expect(not shown, f"the {tab} tab offers a viewer {shown}")
    b.shot("viewer-tabs")

    b.step("a run asked for anyway is the server's to refuse")
    status = b.driver.execute_async_script(RUN_ANYWAY, pipeline + ".json")
    b.expect(status == 403, f"the run request answered {status}, not 403")
    b.wait_for_text("#flash .error", "this needs the operator role; you have viewer")
    b.shot("viewer-run-refused")


if __name__ == "__main__":
    sys.exit(run(scenario))
