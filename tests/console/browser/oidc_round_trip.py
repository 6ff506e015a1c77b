"""A person signs in through the identity provider: the console's OIDC login sends the browser to
the provider, the provider sends it back to the callback, and the callback's page opens the
console signed in as the mapped identity. Chromium carries the login cookie across the
provider's redirect and the session cookie onto the console, as a person's browser must.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_LABEL (the console label the
provider's identity maps to) and SORBEL_TEST_ROLE (the role it is mapped to).
"""

import sys

from console_browser import env, run


def scenario(b):
    label, role = env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_ROLE")

    b.step("a signed-out browser gets the sign-in page")
    b.open("/")
    b.wait_for_title("Sorbel - Sign in")
    b.shot("sign-in-page")

    b.step("the OIDC login goes to the provider and back to the console")
    b.open("/auth/oidc/login")
    b.wait_for_title("Sorbel - Management Console")
    b.expect(b.driver.current_url == b.base + "/",
             f"the browser ends on the console's own page, not {b.driver.current_url}")
    b.wait_for_text("#who", f"Signed in as {label} ({role})")
    b.wait_for_css('#tabs button[data-tab="Runs"]')
    b.shot("console-signed-in")

    b.step("the session holds on a reload")
    b.open("/")
    b.wait_for_text("#who", f"Signed in as {label} ({role})")


if __name__ == "__main__":
    sys.exit(run(scenario))
