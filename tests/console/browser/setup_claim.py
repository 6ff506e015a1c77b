"""A person claims an unclaimed console through /setup: a wrong setup code is refused with the
server's text, the right one makes them administrator and shows their token once, "Continue to
the console" leads to the sign-in page, and that token signs them in as the administrator.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_SETUP_CODE (the code the
server printed) and SORBEL_TEST_LABEL (the name to claim with).
"""

import sys

from console_browser import env, run


def scenario(b):
    code, label = env("SORBEL_TEST_SETUP_CODE"), env("SORBEL_TEST_LABEL")

    b.step("the setup page asks for a name and the setup code")
    b.open("/setup")
    b.wait_for_title("Set up this Sorbel server")
    b.wait_for_text("#step-claim", "Take ownership of this server")
    b.shot("setup-page")

    b.step("a wrong code is refused with the server's reason")
    b.find("#label").send_keys(label)
    b.find("#code").send_keys("0" * len(code))
    b.find("#claim").click()
    b.wait_for_text("#error", "that setup code is not the one this server printed")
    b.expect(b.find("#claim").is_enabled(), "the claim button is enabled again after a refusal")
    b.shot("wrong-code")

    b.step("the right code (with the blanks a paste brings) claims the server")
    b.find("#code").clear()
    b.find("#code").send_keys(f" {code} \n")
    b.wait_for_css("#step-done")
    b.wait_for_text("#step-done", "You are the administrator")
    token = b.find("#key").text.strip()
    b.expect(len(token) >= 32, "the new administrator's token is shown")
    b.shot("claimed")

    b.step("Continue to the console leads to sign-in, where the new token works")
    b.find("#continue").click()
    b.sign_in(token)
    b.wait_for_title("Sorbel - Management Console")
    b.wait_for_text("#who", f"Signed in as {label} (admin)")
    b.wait_for_css('#tabs button[data-tab="People"]')
    b.find('#tabs button[data-tab="People"]').click()
    b.wait_for_text("#view", label)
    b.shot("console-as-administrator")

    b.step("the setup page is gone once the server is claimed")
    b.open("/setup")
    b.wait_for("the 410 answer", lambda: "this server has already been set up" in b.visible_text())


if __name__ == "__main__":
    sys.exit(run(scenario))
