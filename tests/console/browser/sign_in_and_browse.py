"""A person with an admin token: a wrong token is refused with the page's own text, the right one
signs in, the overview shows the pipeline and its run, the Runs tab opens the run's log, and
signing out lands back on the sign-in page, which stays there on a reload.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the admin's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the id of the pipeline, run
once).
"""

import sys

from console_browser import env, run


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")
    pipeline = env("SORBEL_TEST_PIPELINE")

    b.step("a signed-out browser opening the console gets the sign-in page")
    b.open("/")
    b.wait_for_title("Sorbel - Sign in")
    b.shot("sign-in-page")

    b.step("a wrong token is refused")
    b.sign_in("not-" + token)
    b.wait_for_text("#error", "That token was not accepted.")
    b.expect(b.find("#submit").is_enabled(), "the Sign in button stays disabled after a refusal")
    b.shot("wrong-token")

    b.step("the right token opens the console")
    b.sign_in(token)
    b.wait_for_title("Sorbel - Management Console")
    b.wait_for_text("#who", f"Signed in as {label} (admin)")
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')
    b.wait_for_text("#tile-runs", "1")
    card = b.find(f'[data-pipeline="{pipeline}"]').text
    b.expect("ok" in card, f"the pipeline's card shows its last run ok: {card!r}")
    for tab in ("Overview", "Runs", "Schedules", "People", "Audit"):
        b.wait_for_css(f'#tabs button[data-tab="{tab}"]')
    b.shot("overview")

    b.step("the Runs tab lists the run, and its row opens its pipeline's log")
    b.find('#tabs button[data-tab="Runs"]').click()
    row = b.wait_for_css("#runs-table tr.click")
    b.expect(pipeline in row.text, f"the run row names the pipeline: {row.text!r}")
    b.click("#runs-table tr.click")
    b.wait_for_css("#log-panel")
    b.wait_for_text("#log-title", f"Log of {pipeline}")
    b.wait_for_text("#log-body", "run_finished  ok")
    b.shot("run-log")

    b.step("signing out goes back to the sign-in page")
    b.find("#sign-out").click()
    b.wait_for_title("Sorbel - Sign in")
    b.open("/")
    b.wait_for_title("Sorbel - Sign in")
    b.shot("signed-out")


if __name__ == "__main__":
    sys.exit(run(scenario))
