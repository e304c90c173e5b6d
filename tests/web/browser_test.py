#!/usr/bin/env python3
"""The web pages in a real headless Chromium (Debian's chromium and chromium-driver through
Selenium): a list's archive imported from an mbox and a post sent by the running daemon,
browsed month, thread and message; quoted-printable, base64 and ISO-8859-1 texts decoded; a
word of a base64 body found by the search; a hostile message shown as text that runs
nothing; the one-click link of a delivered post followed to the end.

browser_test.py --build DIR --artifacts DIR  (exit 77: skipped, with the reason printed)
"""
import argparse
import base64
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # pragma: no cover - reported as a skip
    webdriver = None


def message(headers, body):
    return "".join(f"{k}: {v}\n" for k, v in headers) + "\n" + body


def quoted_printable_post():
    return message([("From", "Anna Berg <anna@example.org>"), ("To", "friends@example.org"),
                    ("Subject", "Meeting on Friday"), ("Date", "Mon, 02 Nov 2026 10:00:00 +0000"),
                    ("Message-ID", "<thread-start@example.org>"), ("MIME-Version", "1.0"),
                    ("Content-Type", "text/plain; charset=utf-8"),
                    ("Content-Transfer-Encoding", "quoted-printable")],
                   "We meet in the Caf=C3=A9 at noon; the r=C3=A9sum=C3=A9 comes=\n later.\n")


def base64_reply():
    text = "Yes, and bring the quartzite samples along.\n".encode()
    return message([("From", "Bob <bob@example.org>"), ("To", "friends@example.org"),
                    ("Subject", "Re: Meeting on Friday"), ("Date", "Mon, 02 Nov 2026 11:00:00 +0000"),
                    ("Message-ID", "<reply-1@example.org>"),
                    ("In-Reply-To", "<thread-start@example.org>"),
                    ("References", "<thread-start@example.org>"), ("MIME-Version", "1.0"),
                    ("Content-Type", "text/plain; charset=utf-8"),
                    ("Content-Transfer-Encoding", "base64")],
                   base64.encodebytes(text).decode())


def latin1_reply():
    body = "Gr\xfc\xdfe aus K\xf6ln, die Stra\xdfe ist gesperrt.\n".encode("latin-1")
    return message([("From", "=?iso-8859-1?q?J=FCrgen_M=FCller?= <juergen@example.org>"),
                    ("To", "friends@example.org"),
                    ("Subject", "=?iso-8859-1?q?Re=3A_Meeting_on_Friday_=28K=F6ln=29?="),
                    ("Date", "Mon, 02 Nov 2026 12:00:00 +0000"),
                    ("Message-ID", "<reply-2@example.org>"),
                    ("In-Reply-To", "<reply-1@example.org>"),
                    ("References", "<thread-start@example.org> <reply-1@example.org>"),
                    ("MIME-Version", "1.0"), ("Content-Type", "text/plain; charset=iso-8859-1"),
                    ("Content-Transfer-Encoding", "8bit")],
                   body.decode("latin-1"))


def hostile_post():
    html = ("<p>Click <a href=\"javascript:alert(3)\">here</a></p>"
            "<script>alert(4)</script><img src=x onerror=\"alert(5)\">")
    return message([("From", "\"<script>alert(1)</script>\" <evil@example.org>"),
                    ("To", "friends@example.org"),
                    ("Subject", "<script>alert(2)</script> =?utf-8?q?broken <a href=\"javascript:alert(6)\">x</a>"),
                    ("Date", "Tue, 03 Nov 2026 09:00:00 +0000"),
                    ("Message-ID", "<hostile@example.org>"), ("MIME-Version", "1.0"),
                    ("Content-Type", "multipart/alternative; boundary=\"b1\"")],
                   "--b1\nContent-Type: text/plain; charset=utf-8\n\n"
                   "Visit javascript:alert(7) or <script>alert(8)</script> now.\n"
                   "--b1\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n--b1--\n")


def attachment_post():
    return message([("From", "Carla <carla@example.org>"), ("To", "friends@example.org"),
                    ("Subject", "The minutes"), ("Date", "Wed, 04 Nov 2026 09:00:00 +0000"),
                    ("Message-ID", "<minutes@example.org>"), ("MIME-Version", "1.0"),
                    ("Content-Type", "multipart/mixed; boundary=\"m1\"")],
                   "--m1\nContent-Type: text/plain; charset=utf-8\n\nThe minutes are attached.\n"
                   "--m1\nContent-Type: text/html; name=\"minutes.html\"\n"
                   "Content-Disposition: attachment; filename=\"minutes.html\"\n"
                   "Content-Transfer-Encoding: base64\n\n" +
                   base64.encodebytes(b"<script>alert(9)</script>minutes").decode() + "--m1--\n")


def mbox(messages):
    out = []
    for m in messages:
        out.append("From sender@example.org Mon Nov  2 10:00:00 2026\n")
        out.append(re.sub(r"(?m)^From ", ">From ", m))
        out.append("\n")
    return "".join(out)


def one_click_links(data):
    """The one-click link of each recipient of a forward file: a "V001" file holds after
    its recipient list one block of header fields per recipient, "LENGTH:FIELDS"."""
    if not data.startswith(b"V001"):
        return {}
    start = data.index(b"(", 10)
    end = data.index(b")", start)
    recipients = data[start + 1:end].decode().split(",")
    links = {}
    position = end + 1
    for recipient in recipients:
        colon = data.index(b":", position)
        length = int(data[position:colon])
        block = data[colon + 1:colon + 1 + length].decode()
        position = colon + 1 + length
        m = re.search(r"List-Unsubscribe: <(http[^>]+)>", block)
        if m and "List-Unsubscribe-Post: List-Unsubscribe=One-Click" in block:
            links[recipient] = m.group(1)
    return links


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=30, what="the condition"):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Site:
    """A data directory in local mode with the list "friends", the daemon and vorna-web."""

    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="vorna-browser-")
        self.events = os.path.join(self.dir, "events")
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        for d in ("MailRoot/friends", "MailRoot/forward", "MailRoot/VornaVorna"):
            os.makedirs(os.path.join(self.dir, d))
        with open(os.path.join(self.dir, "VORNA.TNI"), "w") as f:
            f.write(f"""[$SYS]
   LocalPilcor=(1) 1
   MailDomain=example.org
   MailRoot=MailRoot\\
   AdminCheckInterval=3600
   TransLevel=(1) 3
   TransLogFile=VORNA.LOG
   WebBaseURL={self.base}
[/$SYS]
[friends]
   Abbreviation=friends
   interval=3600
   Add2369Headers=(1) 1
   ArcEnabled=(1) 1
   WebArchive=(1) 1
   Nonsub=(1) 2
   [Owners]
      owner@example.org
   [/Owners]
   [Members]
      alice@example.org
      bob@example.org
   [/Members]
[/friends]
""")
        os.chmod(os.path.join(self.dir, "VORNA.TNI"), 0o600)
        self.env = dict(os.environ, VORNA_EVENTS=self.events)
        self.processes = []

    def run(self, *argv):
        return subprocess.run(list(argv), cwd=self.dir, env=self.env, capture_output=True,
                              text=True, timeout=120)

    def vornactl(self, *args):
        return self.run(os.path.join(self.build, "vornactl"), *args)

    def start(self, name, *argv):
        out = open(os.path.join(self.dir, name + ".out"), "w")
        p = subprocess.Popen(list(argv), cwd=self.dir, env=self.env, stdout=out,
                             stderr=subprocess.STDOUT)
        self.processes.append(p)
        return p

    def output(self, name):
        with open(os.path.join(self.dir, name + ".out"), errors="replace") as f:
            return f.read()

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Browser(unittest.TestCase):
    site = None
    driver = None

    @classmethod
    def setUpClass(cls):
        cls.site = Site(ARGS.build)
        site = cls.site
        with open(os.path.join(site.dir, "history.mbox"), "w", encoding="latin-1") as f:
            f.write(mbox([quoted_printable_post(), base64_reply(), latin1_reply(),
                          hostile_post(), attachment_post()]))
        imported = site.vornactl("archive", "import", "friends", "history.mbox")
        assert imported.returncode == 0, imported.stdout + imported.stderr
        site.start("vorna-web", os.path.join(ARGS.build, "vorna-web"), "--listen",
                   f"127.0.0.1:{site.port}")
        wait_for(lambda: "listens on" in site.output("vorna-web"), what="vorna-web")
        site.start("daemon", os.path.join(ARGS.build, "vorna"), "T")
        wait_for(lambda: "Vorna has started" in site.output("daemon"), what="the daemon")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1200,900",
                  "--user-data-dir=" + os.path.join(site.dir, "chromium")):
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        if cls.site:
            cls.site.stop()

    def shot(self, name):
        os.makedirs(ARGS.artifacts, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.artifacts, name + ".png"))

    def open(self, path):
        self.driver.get(self.site.base + path)

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def no_alert(self):
        try:
            alert = self.driver.switch_to.alert
        except NoAlertPresentException:
            return
        text = alert.text
        alert.dismiss()
        self.fail(f"a script ran: alert({text})")

    def page_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def click(self, link_text):
        self.driver.find_element(By.PARTIAL_LINK_TEXT, link_text).click()

    def test_1_browse_lists_months_thread_and_messages(self):
        self.open("/")
        self.assertIn("friends", self.text())
        self.shot("1-lists")
        self.click("friends")
        self.assertIn("2026-11", self.text())
        self.shot("2-months")
        self.click("2026-11")
        body = self.text()
        self.assertIn("Meeting on Friday", body)
        # The thread: the start, the base64 reply under it, the ISO-8859-1 reply under that.
        items = self.driver.find_elements(By.CSS_SELECTOR, "ul.thread li")
        order = [i.text for i in items]
        start = next(k for k, t in enumerate(order) if t.startswith("Meeting on Friday"))
        self.assertTrue(order[start + 1].startswith("Re: Meeting on Friday"), order)
        self.assertEqual(items[start].get_attribute("class"), "d0")
        self.assertEqual(items[start + 1].get_attribute("class"), "d1")
        self.assertEqual(items[start + 2].get_attribute("class"), "d2")
        self.assertIn("Köln", order[start + 2])
        self.shot("3-month-by-thread")
        self.click("Meeting on Friday")
        self.assertIn("We meet in the Café at noon; the résumé comes later.", self.text())
        self.shot("4-quoted-printable")
        self.driver.back()
        items = self.driver.find_elements(By.CSS_SELECTOR, "ul.thread li a")
        items[start + 1].click()
        self.assertIn("bring the quartzite samples along", self.text())
        self.shot("5-base64")
        self.driver.back()
        self.driver.find_elements(By.CSS_SELECTOR, "ul.thread li a")[start + 2].click()
        body = self.text()
        self.assertIn("Grüße aus Köln, die Straße ist gesperrt.", body)
        self.assertIn("Jürgen Müller", body)
        self.assertIn("Re: Meeting on Friday (Köln)", body)
        self.shot("6-iso-8859-1")
        self.open("/lists/friends/2026-11/date")
        self.assertIn("by date", self.driver.title)
        self.assertEqual(self.page_errors(), [])

    def test_2_search_finds_a_word_of_a_base64_body(self):
        self.open("/lists/friends/")
        box = self.driver.find_element(By.NAME, "q")
        box.send_keys("quartzite")
        box.submit()
        wait_for(lambda: "found" in self.text(), 10, "the results")
        self.assertIn("1 messages found", self.text())
        self.shot("7-search")
        self.click("Re: Meeting on Friday")
        self.assertIn("quartzite", self.text())
        # Query syntax is only text.
        self.open("/lists/friends/search?q=%22quartz*%20OR%20NEAR(")
        self.assertNotIn("error", self.text().lower())

    def test_3_hostile_message_shows_as_text_and_runs_nothing(self):
        self.open("/lists/friends/2026-11/date")
        self.no_alert()
        self.assertIn("<script>alert(2)</script>", self.text())
        hostile = [a for a in self.driver.find_elements(By.CSS_SELECTOR, "ul.thread li a")
                   if "alert(2)" in a.text]
        self.assertEqual(len(hostile), 1)
        hostile[0].click()
        self.no_alert()
        body = self.text()
        self.assertIn("<script>alert(2)</script>", body)
        self.assertIn("javascript:alert(7)", body)
        self.assertIn("<script>alert(8)</script>", body)
        # No link or element of the mail became live markup.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "script"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "a[href^='javascript']"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "img"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "[onerror]"), [])
        self.shot("8-hostile")
        self.assertEqual(self.page_errors(), [])
        # An HTML attachment is only downloaded, never shown as a page of the site.
        self.open("/lists/friends/2026-11/date")
        self.click("The minutes")
        link = self.driver.find_element(By.PARTIAL_LINK_TEXT, "minutes.html")
        href = link.get_attribute("href")
        import urllib.request
        with urllib.request.urlopen(href) as reply:
            self.assertEqual(reply.headers.get_content_type(), "application/octet-stream")
            self.assertIn("attachment", reply.headers.get("Content-Disposition"))
            self.assertIn(b"alert(9)", reply.read())
        self.no_alert()

    def test_4_one_click_link_of_a_delivered_post(self):
        site = self.site
        with open(os.path.join(site.dir, "MailRoot/friends/post.MSG"), "w") as f:
            f.write("From: Alice <alice@example.org>\nTo: friends@example.org\n"
                    "Subject: A post with a link to leave\nMessage-ID: <live-post@example.org>\n\n"
                    "Hello, everyone.\n")
        result = site.vornactl("post", "received")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        def bob_link():
            for name in sorted(glob.glob(os.path.join(site.dir, "MailRoot/forward/*"))):
                with open(name, "rb") as f:
                    links = one_click_links(f.read())
                if "bob@example.org" in links:
                    return links["bob@example.org"]
            return None
        link = wait_for(bob_link, 60, "the post to Bob")
        self.assertTrue(link.startswith(site.base + "/unsubscribe/"), link)
        # The daemon kept the post's original: the web archive shows it.
        month = time.strftime("%Y-%m")

        def month_listed():
            self.open("/lists/friends/")
            return month in self.text()
        wait_for(month_listed, 30, "the post's month in the archive")
        self.click(month)
        self.assertIn("A post with a link to leave", self.text())
        # A GET (a link scanner) changes nothing.
        self.driver.get(link)
        self.assertIn("friends", self.text())
        self.shot("9-one-click-page")
        members = site.vornactl("members", "friends").stdout
        self.assertIn("bob@example.org", members)
        self.driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        wait_for(lambda: "bob@example.org" not in site.vornactl("members", "friends").stdout,
                 30, "Bob to leave")
        self.shot("10-one-click-done")
        self.assertIn("alice@example.org", site.vornactl("members", "friends").stdout)
        self.assertEqual(self.page_errors(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(ARGS.build)
    ARGS.artifacts = os.path.abspath(ARGS.artifacts)
    for need, why in ((webdriver, "python3-selenium is not installed"),
                      (os.path.exists("/usr/bin/chromium") or None, "chromium is not installed"),
                      (os.path.exists("/usr/bin/chromedriver") or None,
                       "chromium-driver is not installed")):
        if need is None:
            print(f"SKIPPED: {why}")
            return 77
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Browser)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
