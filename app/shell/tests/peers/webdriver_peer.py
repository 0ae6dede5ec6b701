#!/usr/bin/python3
"""WebKitWebDriver as a peer of the shell's tests: starts the app through the
driver (binary and arguments from the command line), then runs scripts in
its page. One JSON request per line on standard input ({"js": ...} runs an
async script whose last argument is the callback); one JSON answer per line
on standard output ({"value": ...} or {"error": ...})."""
import json
import sys

from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.webdriver import WebDriver


def main():
    options = Options()
    options.binary_location = sys.argv[1]
    for a in sys.argv[2:]:
        options.add_argument(a)
    # The driver matches the name the app gives its automation sessions.
    options.set_capability("browserName", "j8_remote")
    driver = WebDriver(executable_path="/usr/bin/WebKitWebDriver", options=options)
    driver.set_script_timeout(30)
    try:
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            req = json.loads(line)
            if "quit" in req:
                break
            try:
                if "get" in req:
                    driver.get(req["get"])
                    value = driver.current_url
                else:
                    value = driver.execute_async_script(req["js"])
                print(json.dumps({"value": value}), flush=True)
            except Exception as e:  # the test reads the failure
                print(json.dumps({"error": str(e).splitlines()[0] if str(e) else type(e).__name__}), flush=True)
    finally:
        try:
            driver.quit()
        except Exception:  # the app may close its window first
            pass


if __name__ == "__main__":
    main()
