"""The Runs tab as the server pages it: the newest page first with a way to older runs, the
outcome filter applied by the server over every kept run (not only the page shown), a row's Log
showing that run's lines alone, and a tab that shows what the server holds when it is chosen,
with the timer off.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (an operator's token),
SORBEL_TEST_LABEL (its account name), SORBEL_TEST_PIPELINE (a pipeline run twice, with its log)
and SORBEL_TEST_MANY (a pipeline with 62 kept runs, every tenth failed, the oldest first).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run

# A run of the pipeline made from the page's session, outside the page's own state.
RUN_BEHIND_ITS_BACK = """
const done = arguments[arguments.length - 1];
fetch('/api/run', {method: 'POST', credentials: 'same-origin',
  headers: {'Content-Type': 'application/json', 'X-Sorbel-Session': localStorage.getItem('sorbel-session')},
  body: JSON.stringify({file: arguments[0], params: {}})}).then(r => done(r.status), e => done('failed: ' + e));
"""


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")
    pipeline, many = env("SORBEL_TEST_PIPELINE"), env("SORBEL_TEST_MANY")

    def rows():
        return b.driver.find_elements(By.CSS_SELECTOR, "#runs-table tr.click")

    def focused_heading():
        return b.driver.execute_script(
            "const el = document.activeElement; return el && el.tagName === 'H1' ? el.textContent : '';")

    b.step("the operator signs in; the timer is switched off")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.wait_for_css(f'[data-pipeline="{many}"]')
    b.driver.execute_script("document.getElementById('auto').checked = false;")

    b.step("the Runs tab shows the newest page, the keyboard on its heading")
    b.click('#tabs button[data-tab="Runs"]')
    b.wait_for_text("#runs-count", "Showing 50 of 64 runs")
    b.expect(len(rows()) == 50, f"the first page has {len(rows())} rows, not 50")
    b.expect(focused_heading() == "Runs", "choosing the tab did not put the keyboard on its heading")
    b.shot("first-page")

    b.step("Older runs brings the rest, the oldest last")
    b.click("#older-runs")
    b.wait_for_text("#runs-count", "Showing 64 of 64 runs")
    b.expect(not b.driver.find_elements(By.CSS_SELECTOR, "#older-runs"), "Older runs is offered after the last page")
    last = rows()[-1].find_element(By.CSS_SELECTOR, "td[title]").get_attribute("title")
    b.expect(last.startswith("2026-01-01T00:00"), f"the last row is not the oldest run: {last}")

    b.step("Not OK is applied by the server to every kept run")
    b.driver.find_element(By.CSS_SELECTOR, 'select[aria-label="Outcome"] option[value="failed"]').click()
    b.wait_for_text("#runs-count", "Showing 7 of 7 runs")
    statuses = [r.find_elements(By.CSS_SELECTOR, "td")[2].text for r in rows()]
    b.expect(statuses == ["error"] * 7, f"the failed runs are {statuses}")
    oldest = rows()[-1].find_element(By.CSS_SELECTOR, "td[title]").get_attribute("title")
    b.expect(oldest.startswith("2026-01-01T00:00"), f"the oldest failure is missing: {oldest}")
    b.driver.find_element(By.CSS_SELECTOR, 'select[aria-label="Outcome"] option[value="all"]').click()
    b.wait_for_text("#runs-count", "Showing 50 of 64 runs")

    b.step("the older run's Log shows that run's lines only")
    mine = [r for r in rows() if r.find_elements(By.CSS_SELECTOR, "td")[0].text == pipeline]
    b.expect(len(mine) == 2, f"{pipeline} has {len(mine)} rows, not 2")
    mine[1].find_element(By.CSS_SELECTOR, "button.log-button").click()
    b.wait_for_text("#log-title", f"Log of {pipeline}, run ")
    b.wait_for_text("#log-body", "run_finished")
    body = b.find("#log-body").text
    b.expect(body.count("run_started") == 1 and body.count("run_finished") == 1,
             f"the log holds more than one run: {body!r}")
    b.shot("one-runs-log")
    b.click("#log-close")

    b.step("a run made meanwhile shows as soon as the tab is chosen again")
    status = b.driver.execute_async_script(RUN_BEHIND_ITS_BACK, pipeline + ".json")
    b.expect(status == 200, f"the run answered {status}")
    b.click('#tabs button[data-tab="Overview"]')
    b.click('#tabs button[data-tab="Runs"]')
    b.wait_for_text("#runs-count", "of 65 runs")
    first = rows()[0].find_elements(By.CSS_SELECTOR, "td")
    b.expect(first[0].text == pipeline and first[1].text == "just now",
             f"the newest row is not the run just made: {[c.text for c in first]}")
    b.shot("fresh-after-switch")


if __name__ == "__main__":
    sys.exit(run(scenario))
