#!/usr/bin/python3
"""The page in the engine it ships in: j8_remote's test build on an X server
and session bus of its own, every command answered from a scenario file (the
shell's --scripted stub bridge), driven by WebKitWebDriver.

Usage: page.py <j8_remote> [test name...]"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.webdriver import WebDriver

APP = sys.argv[1]
TIMEOUT = 15.0


def start_display():
    r, w = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x1000x24", "-noreset", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            raise RuntimeError("Xvfb did not start")
        num += c
    os.close(r)
    return x, f":{num.decode().strip()}"


def start_bus(env):
    p = subprocess.Popen(["dbus-daemon", "--session", "--print-address", "--nofork"], stdout=subprocess.PIPE, env=env, text=True)
    return p, p.stdout.readline().strip()


# A daemon answer that serves every route the screens read: its members are
# read by /v1/info (an object), /v1/approvals (member approvals), /v1/files/list
# (members path and entries) alike.
def daemon(status=200, **json_members):
    return {"status": status, "headers": {}, "json": json_members, "text": "", "ms": 3}


SELF_ONLY = {"available": True, "self_id": "me", "self_name": "desk", "devices": []}
TWO = {"available": True, "self_id": "me", "self_name": "desk",
       "devices": [{"id": "d1", "name": "studio", "os": "linux", "lan_address": "192.168.1.5"}]}
SIGNED_IN = {"status": 200, "json": {"signed_in": True, "device_status": "approved", "role": "home", "mode": "direct", "can_init": False, "device_name": "desk"}}
SIGNED_OUT = {"status": 200, "json": {"signed_in": False, "device_status": "signed_out", "mode": "direct", "role": None, "can_init": True}}


def base(**over):
    commands = {
        "account_call": SIGNED_IN,
        "direct_devices": SELF_ONLY,
        "daemon_call": daemon(os="Debian GNU/Linux 13", capabilities=[], approvals=[]),
        "tray_update": None,
        "notify_linux": None,
        "j8code_installed": False,
        "local_home": "/home/ana",
        "local_hostname": "desk",
        "local_list": [{"name": "notes.txt", "path": "/home/ana/notes.txt", "kind": "file", "size": 1536, "modified": None}],
    }
    commands.update(over)
    return commands


class Page:
    def __init__(self, commands, onboarded=True, confirm=True):
        self.dir = tempfile.mkdtemp(prefix="j8-ui-wd-")
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.record = os.path.join(self.dir, "calls.jsonl")
        with open(self.scenario, "w") as f:
            json.dump({"commands": commands, "record": self.record, "confirm": confirm}, f)
        self.x, display = start_display()
        env = dict(os.environ, DISPLAY=display, HOME=self.dir, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"), XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.bus, addr = start_bus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = addr
        self.env = env
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
        try:
            options = Options()
            options.binary_location = APP
            options.add_argument("--automation")
            options.add_argument("--scripted")
            options.add_argument(self.scenario)
            options.set_capability("browserName", "j8_remote")
            self.driver = WebDriver(executable_path="/usr/bin/WebKitWebDriver", options=options)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(20)
        if onboarded:
            self.reload("localStorage.setItem('j8stream.onboarded','1');")
        self.wait_js("return document.getElementById('root').childElementCount > 0")

    def reload(self, before=""):
        self.js(before + "window.__before_reload = 1; location.reload();")
        self.wait_js("return window.__before_reload === undefined && document.readyState === 'complete'")

    def wait_js(self, script, timeout=TIMEOUT):
        end = time.time() + timeout
        while True:
            try:
                v = self.js(script)
            except Exception:
                v = None
            if v:
                return v
            if time.time() > end:
                raise AssertionError(f"never true: {script}")
            time.sleep(0.15)

    def click_row(self, name):
        self.wait_js("return [...document.querySelectorAll('[role=option]')].some(e => e.textContent.includes(%s))" % json.dumps(name))
        self.js("[...document.querySelectorAll('[role=option]')].find(e => e.textContent.includes(arguments[0])).click()", name)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self):
        return self.js("return document.body.innerText")

    def wait_text(self, *needles, timeout=TIMEOUT):
        end = time.time() + timeout
        while True:
            t = self.text() or ""
            if all(n in t for n in needles):
                return t
            if time.time() > end:
                raise AssertionError(f"page never showed {needles!r}; it shows:\n{t}")
            time.sleep(0.15)

    def click(self, label, tag="button"):
        end = time.time() + TIMEOUT
        while True:
            for e in self.driver.find_elements(By.TAG_NAME, tag):
                if e.text.strip() == label and e.is_enabled():
                    e.click()
                    return
            if time.time() > end:
                raise AssertionError(f"no enabled {tag} {label!r}")
            time.sleep(0.15)

    def click_containing(self, label, tag="button"):
        end = time.time() + TIMEOUT
        while True:
            for e in self.driver.find_elements(By.TAG_NAME, tag):
                if label in e.text and e.is_enabled():
                    e.click()
                    return
            if time.time() > end:
                raise AssertionError(f"no enabled {tag} with {label!r}")
            time.sleep(0.15)

    def go(self, route):
        self.js(f"location.hash = {json.dumps(route)}")

    def calls(self, cmd=None):
        try:
            with open(self.record) as f:
                rows = [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            rows = []
        return [r for r in rows if cmd is None or r["cmd"] == cmd]

    def wait_call(self, cmd, pred=lambda a: True):
        end = time.time() + TIMEOUT
        while time.time() < end:
            for c in self.calls(cmd):
                if pred(c["args"]):
                    return c["args"]
            time.sleep(0.15)
        raise AssertionError(f"no call of {cmd} that matches; calls: {[c['cmd'] for c in self.calls()]}")

    def policy_errors(self):
        return self.js("return (window.__cspViolations || []).slice()")

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        for p in (self.bus, self.x):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


@test
def computers_and_no_policy_errors():
    p = Page(base(direct_devices=TWO))
    try:
        # Policy violations of the page's own loading, seen from inside it.
        p.js("window.__cspViolations = []; document.addEventListener('securitypolicyviolation', e => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));")
        p.wait_text("Computers", "desk", "studio", "This computer")
        # studio's daemon has no stream host service: its stream button is off and says why,
        # and its page offers no stream controls or pairing.
        stream = p.driver.find_element(By.CSS_SELECTOR, "#computer-acct\\.d1 button.large")
        assert (stream.is_enabled(), stream.get_attribute("title")) == (False, "Streaming is not available on that computer."), stream.get_attribute("title")
        p.go("/computers/acct.d1")
        p.wait_text("Connection", "Streaming is not available on that computer.")
        assert "Pair with" not in p.text() and "Dirure controls" not in p.text()
        p.go("/")
        p.go("/settings")
        p.wait_text("Open-source licenses")
        p.click_containing("Preact")  # the standard licence texts: a chunk of their own
        p.wait_text("Permission is hereby granted")
        p.click_containing("WebKitGTK")
        p.wait_text("GNU Lesser General Public License (LGPL-2.1+)")
        p.go("/computers/acct.me/terminal")  # the terminal chunk with its style sheet
        p.wait_text("A real shell on desk")
        p.wait_js("return !!document.querySelector('.xterm')")
        assert p.policy_errors() == [], p.policy_errors()
        # The inline theme script runs under the policy: dark before the first paint.
        p.reload("localStorage.setItem('j8stream.theme', 'dark');")
        p.wait_text("A real shell on desk")
        assert p.js("return document.documentElement.dataset.themeAtStart") == "dark"
    finally:
        p.close()


@test
def app_events_move_the_page():
    p = Page(base(direct_devices=TWO))
    try:
        p.go("/settings")
        p.wait_text("Open at login")
        # What the shell runs for a deep link to studio's card (the same call its evaluate_javascript makes).
        p.js("window.__j8_native.event('j8stream-open', 'computers/acct.d1')")
        p.wait_js("return location.hash === '#/'")
        p.wait_js("return document.getElementById('computer-acct.d1')?.dataset.highlight === 'flash'")
        p.js("window.__j8_native.event('tray-open-approvals', null)")
        p.wait_js("return location.hash === '#/approvals'")
        p.go("/nowhere")
        p.wait_js("return location.hash === '#/'")
    finally:
        p.close()


@test
def onboarding_shows_on_first_run():
    p = Page(base(), onboarded=False)
    try:
        p.wait_text("Your computers", "Skip for now")
        p.click("Skip for now")
        assert p.js("return localStorage.getItem('j8stream.onboarded')") == "1"
    finally:
        p.close()


@test
def join_code_copied():
    # One answer serves the status poll and the invite alike (the scenario is per command).
    invite = {"id": "i1", "join_code": "j8j3.AAAABBBBCCCCDDDDEEEE", "expires_at": 4102444800, "addresses": []}
    p = Page(base(account_call={"status": 200, "json": dict(SIGNED_IN["json"], **invite)}))
    try:
        p.wait_text("Computers")
        p.click("Add computer")
        p.click("Make a join code")
        p.wait_text("j8j3.AAAABBBBCCCCDDDDEEEE")
        p.click("Copy")
        p.wait_text("Join code copied.")
        call = p.wait_call("account_call", lambda a: a.get("path") == "/v1/account/invite")
        assert (call["method"], call["body"]) == ("POST", {}), call
    finally:
        p.close()


@test
def sign_in_steps():
    p = Page(base(account_call=SIGNED_OUT,
                  login_start={"channel": {"arg": "onEvent", "messages": [{"event": "code_needed"}]}, "value": None},
                  login_code=None, login_cancel=None), onboarded=False)
    try:
        p.wait_text("Sign in to J8")
        field = p.driver.find_element(By.CSS_SELECTOR, "input[type=email]")
        field.send_keys("ana@example.com")
        p.click("Send code")
        p.wait_text("Check your email", "ana@example.com")
        p.driver.find_element(By.CSS_SELECTOR, "input[autocomplete=one-time-code]").send_keys("123456")
        assert p.wait_call("login_code")["code"] == "123456"
        assert p.wait_call("login_start")["email"] == "ana@example.com"
    finally:
        p.close()


@test
def files_listing_with_transfer_progress():
    odd = " ..\\odd <b>name</b>.txt "
    listing = daemon(os="Linux", capabilities=[], approvals=[], path="/home/ana",
                     entries=[{"name": "photo.jpg", "kind": "file", "size": 153600}, {"name": odd, "kind": "file", "size": 3}])
    p = Page(base(daemon_call=listing, files_upload={"channel": {"arg": "onEvent", "messages": [
        {"type": "hashing"}, {"type": "progress", "done": 50, "total": 100, "bps": 2048, "resumed_from": 0}]}, "value": None},
        files_download={"channel": {"arg": "onEvent", "messages": [{"type": "error", "code": "local_io", "message": "invalid file name"}]}, "value": None},
        transfer_cancel=None))
    try:
        p.go("/computers/acct.me/files")
        p.wait_text("notes.txt", "1.5 KB", "photo.jpg", "150 KB")
        p.click_row("notes.txt")
        p.click("Send to desk")
        p.wait_text("50% · 2.0 KB/s")
        up = p.wait_call("files_upload")
        assert (up["localPath"], up["remotePath"]) == ("/home/ana/notes.txt", "/home/ana/notes.txt"), up
        # A name from the other computer is drawn as text and handed over exactly as listed.
        assert p.js("return !!document.querySelector('.files b')") is False
        p.click_row("odd <b>name</b>")
        p.click("Download to this computer")
        down = p.wait_call("files_download")
        assert (down["name"], down["remotePath"], down["localDir"]) == (odd, "/home/ana/" + odd, "/home/ana"), down
        p.wait_text("invalid file name", "Failed")
    finally:
        p.close()


@test
def terminal_echo_through_a_channel():
    import base64
    out = base64.b64encode(b"hello from the shell\r\n").decode()
    p = Page(base(ws_open={"channel": {"arg": "onEvent", "messages": [{"kind": "open"}, {"kind": "binary", "data": out}]}, "value": 7},
                  ws_send=None, ws_close=None))
    try:
        p.go("/computers/acct.me/terminal")
        p.wait_text("Connected")
        end = time.time() + TIMEOUT
        while "hello from the shell" not in p.js("return document.querySelector('.xterm-rows') ? document.querySelector('.xterm-rows').innerText : ''"):
            assert time.time() < end, "the shell's output never showed"
            time.sleep(0.2)
        p.driver.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").send_keys("echo hi")
        sent = p.wait_call("ws_send", lambda a: a.get("kind") == "binary")
        assert sent["id"] == 7
        resize = p.wait_call("ws_send", lambda a: a.get("kind") == "text")
        assert json.loads(resize["data"])["type"] == "resize"
        assert p.wait_call("ws_open")["path"].startswith("/v1/terminal?cols=")
    finally:
        p.close()


@test
def terminal_escapes_stay_in_the_terminal():
    import base64
    from selenium.webdriver.common.action_chains import ActionChains
    # A remote shell writes the clipboard (OSC 52) and prints two links (OSC 8): one https, one file:.
    out = (b"\x1b]52;c;" + base64.b64encode(b"written by the remote shell") + b"\x07"
           b"\x1b]8;;https://example.org/docs\x07DOCS-LINK\x1b]8;;\x07 "
           b"\x1b]8;;file:///etc/passwd\x07FILE-LINK\x1b]8;;\x07\r\n")
    p = Page(base(ws_open={"channel": {"arg": "onEvent", "messages": [{"kind": "open"}, {"kind": "binary", "data": base64.b64encode(out).decode()}]}, "value": 7},
                  ws_send=None, ws_close=None))
    try:
        # Every road to this computer's clipboard is watched.
        p.js("window.__writes = []; const w = (t) => (window.__writes.push(String(t)), Promise.resolve());"
             "navigator.clipboard.writeText = w; navigator.clipboard.write = w;"
             "document.execCommand = (c) => (window.__writes.push('exec ' + c), true);"
             # The opener is a framework function, not a scripted command: its calls are kept here.
             "window.__opened = []; const h = window.webkit.messageHandlers.j8, post = h.postMessage;"
             "h.postMessage = (m) => m.cmd === 'opener:open_url' ? (window.__opened.push(m.args.url), Promise.resolve(null)) : post.call(h, m);")
        p.go("/computers/acct.me/terminal")
        p.wait_js("return (document.querySelector('.xterm-rows') || {}).innerText?.includes('DOCS-LINK')")
        time.sleep(0.5)
        assert p.js("return window.__writes") == [], p.js("return window.__writes")
        assert p.js("return window.__opened") == [], "a link opened without a click"
        screen = p.driver.find_element(By.CSS_SELECTOR, ".xterm-screen")
        # Offsets of a text's middle from the middle of the terminal's screen, where the pointer goes.
        where = ("const s = document.querySelector('.xterm-screen').getBoundingClientRect();"
                 "const e = [...document.querySelectorAll('.xterm-rows span')].find(x => x.textContent.includes(arguments[0]));"
                 "if (!e) return null; const r = e.getBoundingClientRect();"
                 "return [Math.round(r.left + 4 - (s.left + s.width / 2)), Math.round(r.top + r.height / 2 - (s.top + s.height / 2))];")
        for text in ("FILE-LINK", "DOCS-LINK"):
            off = p.js(where, text)
            assert off is not None, text
            ActionChains(p.driver).move_to_element_with_offset(screen, off[0], off[1]).pause(0.3).click().perform()
            time.sleep(0.5)
        urls = p.js("return window.__opened")
        assert urls == ["https://example.org/docs"], urls
    finally:
        p.close()


@test
def approve_and_deny():
    now = int(time.time())
    req = {"id": "r1", "caller": "phone", "scope": "run", "endpoint": "POST /v1/run", "summary": "uptime", "created_at": now, "expires_at": now + 120}
    p = Page(base(daemon_call=daemon(os="Linux", capabilities=[], approvals=[req]),
                  approver_decide={"status": 200, "json": {"ok": True}, "text": ""}))
    try:
        p.go("/approvals")
        p.wait_text("1 waiting", "Run a command", "uptime")
        p.click("Approve")
        p.wait_text("Approved on desk.")
        d = p.wait_call("approver_decide")
        assert (d["decision"], d["id"], d["ip"], d["signed"]) == ("approve", "r1", "local", False), d
        p.click("Deny")
        p.wait_text("Denied on desk.")
    finally:
        p.close()


@test
def settings_screen():
    p = Page(base(approver_info={"pubkey": "ed25519:AAAA\"x", "fingerprint": "0123456789abcdef"}, j8_status={"found": True},
                  login_item_status=False, login_item_set_enabled=None, stream_setup_status={"os": "linux", "state": "not_enabled", "address": None, "holders": [], "message": None},
                  stream_env={"installed": False, "path": None, "configured": None, "can_configure": False}))
    try:
        p.go("/settings")
        p.wait_text("Settings", "Open at login", "Enable streaming", "Open-source licenses")
        p.click("Approver key")
        p.wait_text("Fingerprint 0123456789abcdef", 'j8 approver add ed25519:AAAA"x --label "J8 Remote (desk)"')
        p.driver.find_element(By.CSS_SELECTOR, "button[role=switch][aria-label='Open J8 Remote at login']").click()
        assert p.wait_call("login_item_set_enabled")["on"] is True
    finally:
        p.close()


OFF = {"available": True, "self_id": "me", "self_name": "desk",
       "devices": [{"id": "d1", "name": "studio", "os": "linux", "lan_address": None}]}
MACS = "localStorage.setItem('j8stream.macs', JSON.stringify({'acct.d1': [{ip: '192.168.1.20', mac: 'bb:bb:bb:bb:bb:bb'}, {ip: '192.168.1.21', mac: 'cc:cc:cc:cc:cc:cc'}]}));"


@test
def wake_from_here():
    # Every probe fails, so studio is offline and no computer can relay: the packet goes from here.
    for wol, toast in [(None, "Sent a wake packet from this computer. It only reaches studio on the same network."),
                       ({"error": "bad_request: invalid MAC address"}, "bad_request: invalid MAC address")]:
        p = Page(base(direct_devices=OFF, daemon_call={"error": "unreachable: no route"}, wol_send=wol))
        try:
            p.reload(MACS)
            p.wait_text("studio", "Offline")
            p.click("Wake")
            p.wait_text(toast)
            assert p.wait_call("wol_send") == {"mac": "bb:bb:bb:bb:bb:bb"}
        finally:
            p.close()


def failure_texts_case(code_text, needle):
    p = Page(base(ws_open={"error": code_text}, ws_close=None))
    try:
        p.go("/computers/acct.me/terminal")
        p.wait_text(needle)
    finally:
        p.close()


@test
def failure_texts():
    for text, needle in [
        ("forbidden: the policy says no", "Blocked by that computer's policy"),
        ("unreachable: no route to desk", "Cannot reach J8 on that computer"),
        ("approve_on_device: approve it on desk", "approve it on desk"),
        ("http_423: j8d refused the connection (Locked)", "That computer is locked"),
        ("presence_required: someone must confirm at desk", "someone must confirm at desk"),
        ("unsupported: ws_open is not available in this build", "Not available on that computer"),
    ]:
        failure_texts_case(text, needle)


def main():
    names = set(sys.argv[2:])
    failed = []
    for t in TESTS:
        if names and t.__name__ not in names:
            continue
        start = time.time()
        try:
            t()
            print(f"ok   {t.__name__} ({time.time() - start:.1f} s)", flush=True)
        except Exception:
            failed.append(t.__name__)
            print(f"FAIL {t.__name__}\n{traceback.format_exc()}", flush=True)
    if failed:
        print(f"failed: {', '.join(failed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
