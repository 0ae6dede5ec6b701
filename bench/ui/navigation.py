#!/usr/bin/python3
"""Navigation to the Computers screen with 50 stub computers against the same
document with an empty root ("?empty"), both in j8_remote's WebKitGTK, every
command answered by the scripted stub bridge. Prints the median of the rounds;
target: ratio empty/ours >= 0.3.

Usage: bench/ui/navigation.py <j8_remote of the test build> [rounds]"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../app/ui/tests/webdriver"))
APP = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
sys.argv = [sys.argv[0], APP]
import page as P  # noqa: E402

FIFTY = {"available": True, "self_id": "me", "self_name": "desk",
         "devices": [{"id": f"d{i:02}", "name": f"computer {i:02}", "os": ["linux", "windows", "macos"][i % 3],
                      "lan_address": f"192.168.1.{i + 10}"} for i in range(49)]}

# The page's own mark of the first drawing of the cards (ms since navigation start).
CARDS = """
const n = arguments[0], done = arguments[arguments.length - 1];
const check = () => {
  const m = performance.getEntriesByName('j8:computers')[0];
  if (m && document.querySelectorAll('article.computer').length >= n) done([m.startTime, m.detail]);
  else setTimeout(check, 5);
};
check();"""
LOADED = """
const done = arguments[arguments.length - 1];
const nav = performance.getEntriesByType('navigation')[0];
requestAnimationFrame(() => done([nav.loadEventEnd, document.getElementById('root').childElementCount]));"""


def main():
    p = P.Page(P.base(direct_devices=FIFTY))
    ours, empty = [], []
    try:
        for _ in range(ROUNDS):
            p.driver.get("j8remote-app://localhost/?empty#/")
            t, children = p.driver.execute_async_script(LOADED)
            assert children == 0
            empty.append(t)
            p.driver.get("j8remote-app://localhost/#/")
            t, count = p.driver.execute_async_script(CARDS, 50)
            assert count == 50, count
            ours.append(t)
    finally:
        p.close()
    e, o = statistics.median(empty), statistics.median(ours)
    print(f"empty root: median {e:.1f} ms; Computers with 50 computers: median {o:.1f} ms ({ROUNDS} rounds)")
    print(f"ratio empty/ours {e / o:.2f} (target >= 0.3)")


if __name__ == "__main__":
    main()
