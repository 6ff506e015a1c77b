"""An admin schedules a pipeline at nine on Mondays in Tokyo: the Schedules tab says which zone a
cron is read in (the server's when none is set), takes the zone with the cron, refuses a zone
that does not exist with the server's words, and then shows the zone beside the cron and the
next run at nine in that zone, on the tab and on the pipeline's card.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (an admin's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import sys

from selenium.webdriver.common.by import By

from console_browser import env, run


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")
    row_css = f'tr[data-schedule="{pipeline}"]'

    b.step("the Schedules tab names the zone a cron is read in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label}")
    b.click('#tabs button[data-tab="Schedules"]')
    b.wait_for_css(row_css)
    headers = [th.text for th in b.driver.find_elements(By.CSS_SELECTOR, "#schedule-table th")]
    b.expect("Time zone" in headers, f"no time zone column: {headers}")
    b.expect(not any("local time" in h for h in headers), f"a header still says local time: {headers}")
    server_zone = b.driver.execute_script("return S.summary.timeZone")
    b.expect(server_zone and server_zone in b.find("#view").text,
             f"the tab does not name the server's zone {server_zone!r}")

    def fill(zone):
        row = b.find(row_css)
        enabled = row.find_element(By.CSS_SELECTOR, ".s-enabled")
        if not enabled.is_selected():
            enabled.click()
        for css, value in ((".s-cron", "0 9 * * 1"), (".s-zone", zone)):
            box = row.find_element(By.CSS_SELECTOR, css)
            box.clear()
            box.send_keys(value)
        row.find_element(By.CSS_SELECTOR, "button").click()

    b.step("a zone that does not exist is refused with the server's words")
    fill("Mars/Olympus")
    b.wait_for_text("#flash .error", "unknown time zone Mars/Olympus")

    b.step("a real zone is saved and shown with the cron and the next run")
    fill("Asia/Tokyo")
    b.wait_for_text("#flash .info", "Schedule saved")
    b.wait_for_text(row_css, "09:00 Asia/Tokyo")
    b.shot("schedule-saved")
    b.click('#tabs button[data-tab="Overview"]')
    card = f'[data-pipeline="{pipeline}"]'
    b.wait_for_text(card, "Schedule: 0 9 * * 1 (Asia/Tokyo)")
    b.wait_for_text(card, "09:00 Asia/Tokyo")
    b.shot("card")


if __name__ == "__main__":
    sys.exit(run(scenario))
