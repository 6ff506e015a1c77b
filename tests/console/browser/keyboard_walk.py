"""The console by keyboard alone, with what a screen reader needs: every field has a name of its
own (not just a placeholder), the notes are announced, the badges are readable (WCAG AA, 4.5:1),
and Tab and Enter reach a pipeline's card, its log, a run's log and the Cancel of a run that
another tab started.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (an operator's token),
SORBEL_TEST_LABEL (its account name), SORBEL_TEST_PIPELINE (a pipeline run once) and
SORBEL_TEST_SLOW (a pipeline that runs until stopped).
"""

import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from console_browser import env, run

# Fields in the view without a name of their own; empty when each has one.
UNNAMED_FIELDS = """
return [...document.querySelectorAll('#view input, #view select, #view textarea')]
  .filter(el => el.offsetParent !== null && el.type !== 'hidden')
  .filter(el => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
  .map(el => el.outerHTML.slice(0, 120));
"""

# Text and background contrast of each badge kind and of the two notes, as WCAG computes it.
CONTRASTS = """
const lum = c => {
  const [r, g, b] = c.match(/\\d+(\\.\\d+)?/g).slice(0, 3).map(Number).map(v => v / 255)
    .map(v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const badges = document.createElement('div');
badges.innerHTML = ['ok', 'bad', 'warn', 'run', 'cancel', ''].map(k => '<span class="badge ' + k + '">x</span>').join('');
document.getElementById('view').appendChild(badges);
const notes = ['info', 'error'].map(k => {
  const d = document.createElement('div');
  d.className = k;
  document.getElementById('flash').appendChild(d);
  return d;
});
const out = {};
for (const el of [...badges.children, ...notes]) {
  const st = getComputedStyle(el);
  const a = lum(st.color), b = lum(st.backgroundColor);
  out[(el.tagName === 'SPAN' ? 'badge ' : 'note ') + el.className] = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}
badges.remove();
notes.forEach(n => n.remove());
return out;
"""

START_ELSEWHERE = """
const done = arguments[arguments.length - 1];
fetch('/api/run/async', {method: 'POST', credentials: 'same-origin',
  headers: {'Content-Type': 'application/json', 'X-Sorbel-Session': localStorage.getItem('sorbel-session')},
  body: JSON.stringify({file: arguments[0]})})
  .then(r => done(r.status), e => done('failed: ' + e));
"""


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")
    pipeline, slow = env("SORBEL_TEST_PIPELINE"), env("SORBEL_TEST_SLOW")
    keys = ActionChains(b.driver)

    def press(key):
        keys.send_keys(key).perform()
        keys.reset_actions()

    focused = b.focused

    def tab_to(wanted, limit=80):
        """Presses Tab until the focused element's key (or id) is `wanted`."""
        seen = []
        for _ in range(limit):
            press(Keys.TAB)
            now = focused()
            if now == wanted:
                return
            seen.append(now)
        raise AssertionError(f"Tab never reached {wanted!r}; it went through {seen}")

    b.step("the operator signs in by keyboard")
    b.open("/")
    b.wait_for_title("Sorbel - Sign in")
    field = b.wait_for_css("#token")
    field.send_keys(token + Keys.ENTER)
    b.wait_for_text("#who", f"Signed in as {label} (operator)")
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')

    b.step("fields have names, notes are announced, badges are readable")
    for tab in ("Overview", "Runs", "Schedules", "Plans", "Backfills"):
        b.click(f'#tabs button[data-tab="{tab}"]')
        b.wait_for_css("#view h1")
        unnamed = b.driver.execute_script(UNNAMED_FIELDS)
        b.expect(not unnamed, f"fields of the {tab} tab named only by a placeholder or nothing: {unnamed}")
    flash = b.find("#flash")
    b.expect(flash.get_attribute("aria-live") == "polite", "the notes are not a live region")
    for kind, ratio in b.driver.execute_script(CONTRASTS).items():
        b.expect(ratio >= 4.5, f"{kind} has a contrast of {ratio:.2f}:1, under 4.5:1")
    b.click('#tabs button[data-tab="Overview"]')
    b.wait_for_css(f'[data-pipeline="{pipeline}"]')

    b.step("Tab and Enter open the pipeline's card")
    b.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
    tab_to(f"open:{pipeline}")
    press(Keys.ENTER)
    b.wait_for_css("#run-button")
    b.expect(focused() == f"open:{pipeline}", f"the focus left the card when it opened: {focused()!r}")
    b.shot("card-open")

    b.step("its log opens and closes by keyboard, the focus going there and back")
    tab_to(f"logs:{pipeline}")
    press(Keys.ENTER)
    b.wait_for_text("#log-title", f"Log of {pipeline}")
    b.wait_for(f"the focus on the log", lambda: focused() == "log-title")
    press(Keys.TAB)
    b.expect(focused() == "log-close", f"Tab from the log's title went to {focused()!r}")
    press(Keys.ENTER)
    b.wait_for("the log to close", lambda: not b.find("#log-panel").is_displayed())
    b.expect(focused() == f"logs:{pipeline}", f"closing the log left the focus on {focused()!r}")

    b.step("a run's row opens that run's log by keyboard")
    tab_to("log:card:0")
    press(Keys.ENTER)
    b.wait_for_text("#log-title", f"Log of {pipeline}")
    b.wait_for_text("#log-body", "run_finished  ok")
    b.shot("run-log")
    press(Keys.TAB)
    press(Keys.ENTER)

    b.step("a run another tab started is offered for cancelling here, with since when it runs")
    status = b.driver.execute_async_script(START_ELSEWHERE, slow + ".json")
    b.expect(status == 202, f"the start answered {status}")
    b.driver.refresh()
    b.wait_for_css(f'[data-pipeline="{slow}"] .run-since')
    card = b.find(f'[data-pipeline="{slow}"]').text
    b.expect("Running since" in card, f"the card does not say since when it runs: {card!r}")
    b.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
    tab_to(f"open:{slow}")
    press(Keys.ENTER)
    b.wait_for_css("#cancel-button")
    b.shot("running-elsewhere")
    tab_to(f"cancel:{slow}")
    press(Keys.ENTER)

    b.step("the cancelled run is shown apart from failures, the keyboard back on Run now")
    b.wait_for_css(f'[data-pipeline="{slow}"] #run-button')
    b.wait_for("the focus on Run now", lambda: focused() == f"run:{slow}")
    b.wait_for_css(f'[data-pipeline="{slow}"] .badge.cancel')
    bad = b.driver.find_elements("css selector", f'[data-pipeline="{slow}"] .badge.bad')
    b.expect(not bad, "the cancelled run wears the error badge")
    b.wait_for_text("#tile-cancelled", "1")
    b.wait_for_text("#tile-failed", "0")
    b.shot("cancelled")


if __name__ == "__main__":
    sys.exit(run(scenario))
