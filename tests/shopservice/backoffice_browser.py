#!/usr/bin/python3
"""The back office in a real browser: headless Chromium, driven through chromedriver, against the
pelvanto-service executable over HTTP and over HTTPS (a self-signed certificate made here, which
only this run's browser profile is told to accept).

A page change or a header that breaks a real browser fails here: the login, teams (a name of 40
Chinese characters, deletion through its confirmation page), assignment, paging (a page past the
last shows the last), search (30 Chinese characters, whole), the message (700 Chinese characters,
kept whole and handed whole to an installation's handshake), a stale form, logout; at a desktop
width and at a phone's 390 px, where the page must not scroll sideways; the cookie's flags; and
no Content-Security-Policy violation or script error in the browser's log.

Usage: backoffice_browser.py --service PATH-TO-pelvanto-service
Exit status 0 passed, 1 failed, 77 skipped (only when Chromium or chromedriver is not installed).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

SKIP = 77
PASSWORD = "店长的密码 2026"
MULTIPLIERS = (1.31, 2.07)
HANDSHAKE_PATH = "/newtaobao/admin/domain5.8.php"
INSTALLATIONS = 60  # two pages of 50
DEADLINE = 30  # seconds any single condition may take to hold (a loaded machine, sanitizers)


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def find_browser():
    """Chromium and its driver, or None when either is not installed."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        return None
    return chromium, driver


class Service:
    """pelvanto-service as a child process on a free loopback port (the system picks it)."""

    def __init__(self, executable, folder, tls):
        self.folder = folder
        self.tls = tls
        self.cert = os.path.join(folder, "cert.pem")
        hashed = subprocess.run([executable, "hash-password"], input=PASSWORD + "\n", capture_output=True,
                                text=True, check=True, timeout=120).stdout.strip()
        expect(hashed.startswith("admin_password_hash = "), "hash-password wrote: " + hashed)
        config = os.path.join(folder, "service.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(hashed + "\n")
            f.write("signature_multiplier_1 = %s\nsignature_multiplier_2 = %s\n" % MULTIPLIERS)
            f.write("registrations_per_minute = 0\n")
        arguments = [executable, "--listen", "127.0.0.1:0", "--database", os.path.join(folder, "shops.db"),
                     "--config", config]
        if tls:
            key = os.path.join(folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=120)
            arguments += ["--tls-cert", self.cert, "--tls-key", key]
        self.log = open(os.path.join(folder, "service.log"), "w+b")
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline().strip()
        match = re.fullmatch(r"pelvanto-service listening on 127\.0\.0\.1:(\d+)", line)
        expect(match, "the service did not start: %r\n%s" % (line, self.errors()))
        self.port = int(match.group(1))
        self.base = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)

    def errors(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-8000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def handshake(self, installation):
        """The raw body of a signed handshake, as the program sends it."""
        seconds = int(time.time())
        first = "%.13g" % (seconds * MULTIPLIERS[0])
        stamp = "%.13g" % (seconds * MULTIPLIERS[1])
        inner = hashlib.md5((first + stamp).encode()).hexdigest()[:10]
        sign = hashlib.md5((inner + installation).encode()).hexdigest()
        url = "%s%s?ym=%s&sign=%s&singkey=%s" % (self.base, HANDSHAKE_PATH, installation, sign, stamp)
        context = ssl.create_default_context(cafile=self.cert) if self.tls else None
        with urllib.request.urlopen(url, timeout=DEADLINE, context=context) as reply:
            expect(reply.status == 200, "handshake answered %d" % reply.status)
            return reply.read()


class Browser:
    def __init__(self, chromium, chromedriver, folder, tls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        options.add_argument("--headless=new")
        options.add_argument("--window-size=1280,900")
        options.add_argument("--user-data-dir=" + os.path.join(folder, "profile"))
        options.add_argument("--disable-dev-shm-usage")
        options.add_argument("--no-first-run")
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        if tls:
            # This run's own profile only: the certificate was made a moment ago by this test.
            options.add_argument("--ignore-certificate-errors")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=DriverService(executable_path=chromedriver,
                                                             log_path=os.path.join(folder, "chromedriver.log")),
                                       options=options)
        self.driver.set_page_load_timeout(DEADLINE * 2)
        self.console = []

    def quit(self):
        self.driver.quit()

    def drain_logs(self):
        """Everything the browser's console said so far; keeps it for the final check."""
        entries = self.driver.get_log("browser")
        self.console += entries
        return entries

    def responses(self):
        """The headers of each response the browser received, by URL (the performance log)."""
        seen = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.responseReceived":
                response = message["params"]["response"]
                seen.append((response["url"], {k.lower(): v for k, v in response["headers"].items()}))
        return seen

    def wait(self, condition, what):
        end = time.monotonic() + DEADLINE
        while True:
            try:
                value = condition()
                if value:
                    return value
            except Exception:  # the page is being replaced; try again
                if time.monotonic() > end:
                    raise
            if time.monotonic() > end:
                raise Failure("waited in vain for " + what + " on " + self.driver.current_url)
            time.sleep(0.05)

    def by_xpath(self, xpath):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.XPATH, xpath)

    def all_by_xpath(self, xpath):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.XPATH, xpath)

    def submit(self, button_xpath, then):
        """Clicks a form's button and waits for the page it leads to."""
        old = self.by_xpath("/html")
        self.by_xpath(button_xpath).click()
        self.wait(lambda: self.driver.execute_script("return document.readyState") == "complete" and
                  not same(old, self.by_xpath("/html")) and then(), "the page after " + button_xpath)

    def notice(self):
        found = self.all_by_xpath("//p[@class='notice']")
        return found[0].text if found else ""

    def text(self):
        return self.by_xpath("/html/body").text

    def js(self, script):
        return self.driver.execute_script(script)


def same(a, b):
    return a.id == b.id


def check_layout(b, width, page):
    """The page fits the viewport: nothing makes it scroll sideways."""
    inner = b.js("return window.innerWidth")
    scroll = b.js("return document.documentElement.scrollWidth")
    expect(scroll <= inner, "%s at %d px: the page is %d px wide in a %d px viewport" % (page, width, scroll, inner))
    if width:
        # The viewport is the device's width (without <meta name=viewport> a phone lays the page
        # out 980 px wide and shrinks it).
        expect(inner == width, "%s: the viewport is %d px wide on a %d px screen" % (page, inner, width))


def run(chromium, chromedriver, executable, tls):
    scheme = "https" if tls else "http"
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="backoffice-browser-")
    service = browser = None
    try:
        service = Service(executable, folder, tls)
        installations = ["%016x" % (0xa000 + i) for i in range(INSTALLATIONS)]
        for installation in installations:
            json.loads(service.handshake(installation))
        browser = b = Browser(chromium, chromedriver, folder, tls)
        d = b.driver
        admin = service.base + "/admin/"

        # The login page.
        d.get(admin)
        password = b.wait(lambda: b.by_xpath("//input[@type='password']"), "the login page")
        expect(password.get_attribute("autocomplete") == "current-password", "the password field's autocomplete")
        expect(b.by_xpath("//meta[@name='viewport']").get_attribute("content") ==
               "width=device-width, initial-scale=1", "the viewport")
        check_layout(b, 0, "login page")
        headers = [h for url, h in b.responses() if url == admin]
        expect(headers, "no response for " + admin + " in the performance log")
        expect("default-src 'none'" in headers[-1].get("content-security-policy", ""), "the policy header")
        hsts = headers[-1].get("strict-transport-security")
        expect(hsts == "max-age=31536000" if tls else hsts is None, "Strict-Transport-Security: %r" % hsts)
        password.send_keys(PASSWORD)
        b.submit("//button[@type='submit']", lambda: b.all_by_xpath("//form[@action='/admin/logout']"))
        expect(d.current_url == admin, "after the login: " + d.current_url)

        # The session cookie: not for scripts, not for other sites, Secure over TLS.
        cookie = d.get_cookie("pelvanto_admin")
        expect(cookie, "no session cookie")
        expect(cookie["httpOnly"] and cookie.get("sameSite") == "Strict" and cookie["path"] == "/admin" and
               cookie["secure"] == tls, "the session cookie's flags: %r" % cookie)
        expect(b.js("return document.cookie") == "", "the page's scripts would see the cookie")

        # A team of 40 Chinese characters (the field allows 100); the notice shows once.
        long_name = "长" * 40
        b.by_xpath("//input[@name='name']").send_keys(long_name)
        b.submit("//form[@action='/admin/teams']//button", lambda: b.notice())
        expect(b.notice() == "团队已创建。", "creating a team of 40 长: " + b.notice())
        expect(d.current_url == admin, "no notice in the address: " + d.current_url)
        expect(b.all_by_xpath("//td[text()='%s']" % long_name), "the team is not listed whole")
        old = b.by_xpath("/html")
        d.refresh()
        b.wait(lambda: not same(old, b.by_xpath("/html")) and b.all_by_xpath("//form[@action='/admin/logout']"),
               "the reloaded page")
        expect(b.notice() == "", "the notice shows again on reload: " + b.notice())
        expect(len(b.all_by_xpath("//td[text()='%s']" % long_name)) == 1, "a reload created the team again")
        search_name = "搜" * 30
        b.by_xpath("//input[@name='name']").send_keys(search_name)
        b.submit("//form[@action='/admin/teams']//button", lambda: b.notice())
        expect(b.notice() == "团队已创建。", "creating a team of 30 搜: " + b.notice())

        # Assignment: the newest installation joins the long-named team, the next the other.
        from selenium.webdriver.support.select import Select
        for installation, team in ((installations[-1], long_name), (installations[-2], search_name)):
            row = "//tr[td/code[text()='%s']]" % installation
            Select(b.by_xpath(row + "//select")).select_by_visible_text(team)
            b.submit(row + "//button", lambda: b.notice())
            expect(b.notice() == "安装的团队已更改。", "assigning: " + b.notice())
            chosen = Select(b.by_xpath(row + "//select")).first_selected_option.text
            expect(chosen == team, "the installation's team is now %r" % chosen)

        # Paging: 60 installations are two pages; a page past the last is the last.
        def listed():
            return [e.text for e in b.all_by_xpath("//tr/td[1]/code")]

        expect("共 %d 个安装，第 1 / 2 页" % INSTALLATIONS in b.text(), "the first page's caption")
        expect(len(listed()) == 50, "the first page lists %d" % len(listed()))
        b.submit("//a[text()='下一页']", lambda: "第 2 / 2 页" in b.text())
        expect(listed() == installations[:10][::-1], "the second page: %r" % listed())
        for page, caption, rows in (("99", "第 2 / 2 页", 10), ("0", "第 1 / 2 页", 50)):
            d.get(admin + "?page=" + page)
            b.wait(lambda: caption in b.text(), "page=%s shown as %s" % (page, caption))
            expect(len(listed()) == rows, "page=%s lists %d" % (page, len(listed())))

        # Search: 30 Chinese characters (90 bytes) are searched whole.
        d.get(admin)
        b.wait(lambda: b.all_by_xpath("//input[@name='q']"), "the dashboard")
        b.by_xpath("//input[@name='q']").send_keys(search_name)
        b.submit("//form[@method='get' and @action='/admin/']//button", lambda: "共 1 个安装" in b.text())
        expect(listed() == [installations[-2]], "searching 30 搜 lists %r" % listed())
        expect(b.by_xpath("//input[@name='q']").get_attribute("value") == search_name, "the search field was cut")
        expect(b.notice() == "", "searching: " + b.notice())

        # The message: 700 Chinese characters are kept whole, and an installation's next
        # handshake gets them whole, as valid UTF-8.
        d.get(admin)
        area = b.wait(lambda: b.by_xpath("//textarea[@name='message']"), "the message box")
        expect(area.get_attribute("maxlength") == "800", "the message box's maxlength")
        message = "消" * 700
        area.send_keys(message)
        b.submit("//form[@action='/admin/message']//button", lambda: b.notice())
        expect(b.notice() == "启动消息已保存，安装在下次启动时看到它。", "saving the message: " + b.notice())
        expect(b.by_xpath("//textarea[@name='message']").get_attribute("value") == message,
               "the message was not kept whole")
        body = service.handshake(installations[0])
        try:
            received = json.loads(body.decode("utf-8", "strict"))["data"][0].get("msg")
        except UnicodeDecodeError as e:
            raise Failure("the handshake is no valid UTF-8: %s" % e)
        expect(received == message, "the handshake's msg: %r" % received)

        # A form of an older page (the session replaced in another tab) changes nothing and
        # leads to the current page; a reload then posts nothing again.
        first_tab = d.current_window_handle
        d.switch_to.new_window("tab")
        d.get(admin)
        b.wait(lambda: b.all_by_xpath("//form[@action='/admin/logout']"), "the dashboard in a second tab")
        b.submit("//form[@action='/admin/logout']//button", lambda: b.all_by_xpath("//input[@type='password']"))
        b.by_xpath("//input[@type='password']").send_keys(PASSWORD)
        b.submit("//button[@type='submit']", lambda: b.all_by_xpath("//form[@action='/admin/logout']"))
        d.close()
        d.switch_to.window(first_tab)
        area = b.by_xpath("//textarea[@name='message']")
        area.clear()
        area.send_keys("旧页面的消息")
        b.submit("//form[@action='/admin/message']//button", lambda: b.notice())
        expect(b.notice() == "表单已过期，页面已刷新，请重新操作。", "a stale form: " + b.notice())
        expect(d.current_url == admin, "a stale form leads to " + d.current_url)
        expect(b.by_xpath("//textarea[@name='message']").get_attribute("value") == message,
               "a stale form changed the message")
        old = b.by_xpath("/html")
        d.refresh()
        b.wait(lambda: not same(old, b.by_xpath("/html")) and b.all_by_xpath("//textarea"), "the reloaded page")
        expect(b.notice() == "", "the reload: " + b.notice())

        # The layout at a desktop width, and at a phone's 390 px: the page never scrolls
        # sideways; the installations' table scrolls inside its own box, the text area fits.
        check_layout(b, 0, "dashboard")
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        try:
            d.get(admin)
            b.wait(lambda: b.all_by_xpath("//textarea"), "the dashboard at 390 px")
            check_layout(b, 390, "dashboard")
            box = b.js("var t = document.getElementsByTagName('table')[1].parentNode;"
                       "return [t.className, getComputedStyle(t).overflowX, t.scrollWidth, t.clientWidth,"
                       " t.getBoundingClientRect().right];")
            expect(box[0] == "wide" and box[1] == "auto", "the installations' table is not in a scrolling box")
            expect(box[2] > box[3], "at 390 px the installations' table fits without scrolling: %r" % box)
            expect(box[4] <= 390, "the table's box reaches %r px" % box[4])
            right = b.js("return document.getElementsByTagName('textarea')[0].getBoundingClientRect().right")
            expect(right <= 390, "the text area reaches %r px" % right)
            b.submit("//tr[td[text()='%s']]//button[text()='删除']" % long_name,
                     lambda: "确认删除" in b.text())
            check_layout(b, 390, "delete confirmation")
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # Deleting a team asks first: 取消 keeps it, 确认删除 deletes it.
        d.get(admin)
        delete = "//tr[td[text()='%s']]//button[text()='删除']" % long_name
        b.wait(lambda: b.all_by_xpath(delete), "the team's delete button")
        b.submit(delete, lambda: "确认删除" in b.text())
        expect(long_name in b.text() and "1 个成员" in b.text(), "the confirmation page: " + b.text())
        check_layout(b, 0, "delete confirmation")
        b.submit("//a[text()='取消']", lambda: b.all_by_xpath("//textarea"))
        expect(b.all_by_xpath("//td[text()='%s']" % long_name), "取消 deleted the team")
        b.submit(delete, lambda: "确认删除" in b.text())
        b.submit("//button[text()='确认删除']", lambda: b.notice())
        expect(b.notice() == "团队已删除，其成员不再属于任何团队。", "deleting: " + b.notice())
        expect(not b.all_by_xpath("//td[text()='%s']" % long_name), "the team is still listed")
        row = "//tr[td/code[text()='%s']]" % installations[-1]
        expect(Select(b.by_xpath(row + "//select")).first_selected_option.text == "（无团队）",
               "the deleted team's member still has it")

        # Logout: the cookie is gone and the page asks for the password.
        b.submit("//form[@action='/admin/logout']//button", lambda: b.all_by_xpath("//input[@type='password']"))
        expect(d.get_cookie("pelvanto_admin") is None, "the session cookie outlived the logout")
        d.get(admin)
        b.wait(lambda: b.all_by_xpath("//input[@type='password']"), "the login page after logout")

        # Not one policy violation, script error or failed load in the whole run.
        b.drain_logs()
        bad = [e for e in b.console
               if "Content Security Policy" in e["message"] or "Refused to" in e["message"] or
               e["level"] == "SEVERE"]
        expect(not bad, "the browser's console:\n" + "\n".join("%s %s" % (e["level"], e["message"]) for e in bad))
        print("%s: passed in %.1f s (console: %d entries, none a violation)" %
              (scheme, time.monotonic() - started, len(b.console)))
        passed = True
    except Exception as e:
        print("%s: FAILED: %s" % (scheme, e))
        if not isinstance(e, Failure):
            traceback.print_exc()
        if browser:
            try:
                print("at " + browser.driver.current_url + ":\n" + browser.text()[:3000])
                print("console:", browser.drain_logs())
            except Exception:
                pass
        if service:
            print("service log:\n" + service.errors())
        passed = False
    finally:
        if browser:
            browser.quit()
        if service:
            status = service.stop()
            if status != 0:
                # A sanitizer's report (a leak, undefined behaviour) ends the service so.
                print("%s: FAILED: the service ended with status %s\n%s" % (scheme, status, service.errors()))
                passed = False
        shutil.rmtree(folder, ignore_errors=True)
    return passed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True, help="the pelvanto-service executable")
    arguments = parser.parse_args()
    found = find_browser()
    if not found:
        print("SKIPPED: Chromium or chromedriver is not installed (scripts/bootstrap installs chromium and "
              "chromium-driver)")
        return SKIP
    try:
        import selenium  # noqa: F401 (python3-selenium; a missing module with Chromium present fails)
    except ImportError as e:
        print("FAILED: Chromium is installed but python3-selenium is not importable by %s: %s" %
              (sys.executable, e))
        return 1
    started = time.monotonic()
    ok = True
    for tls in (False, True):
        ok = run(found[0], found[1], arguments.service, tls) and ok
    print("back office in Chromium: %s in %.1f s" % ("passed" if ok else "FAILED", time.monotonic() - started))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
