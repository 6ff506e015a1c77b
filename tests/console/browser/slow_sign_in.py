"""A person who takes a while to type their token: the sign-in page stays open for eight seconds
before the token is sent, longer than the server gives a connection to send its request. The
browser keeps a spare connection open beside the page's meanwhile, and sends the sign-in on it;
the server must have closed that idle connection without an answer, so that the browser sends
the sign-in afresh rather than reading a refusal as its reply.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the account's token)
and SORBEL_TEST_LABEL (its account name).
"""

import sys
import time

from console_browser import env, run

TYPING_SECONDS = 8


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")

    b.step("the sign-in page opens")
    b.open("/")
    b.wait_for_title("Sorbel - Sign in")
    field = b.wait_for_css("#token")

    b.step(f"the person takes {TYPING_SECONDS} s before signing in")
    time.sleep(TYPING_SECONDS)
    field.send_keys(token)
    b.find("#submit").click()

    b.step("the sign-in goes through")
    b.wait_for_title("Sorbel - Management Console")
    b.wait_for_text("#who", f"Signed in as {label}")
    b.shot("signed-in")


if __name__ == "__main__":
    sys.exit(run(scenario))
