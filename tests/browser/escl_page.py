#!/usr/bin/python3
"""The network scanner's own page in Debian's Chromium, driven through its
WebDriver, headless: what a person does on it, what another site tries.

Usage: escl_page.py SCENARIO PORT OUTDIR
Prints one line per check; exits 1 when one fails, 0 otherwise."""

import fcntl
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

SCENARIO, PORT, OUT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
BASE = "http://127.0.0.1:%d" % PORT
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def status_xml():
    with urllib.request.urlopen(BASE + "/eSCL/ScannerStatus", timeout=5) as r:
        return r.read().decode()


def scanner_state():
    m = re.search(r"<pwg:State>(\w+)</pwg:State>", status_xml())
    return m.group(1) if m else ""


def browser(width=1280, height=900, language="en"):
    profile = tempfile.mkdtemp(prefix="chromium-", dir=OUT)
    downloads = os.path.join(OUT, "downloads")
    os.makedirs(downloads, exist_ok=True)
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--hide-scrollbars",
                 "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height), "--lang=" + language):
        o.add_argument(flag)
    o.add_experimental_option("prefs", {"intl.accept_languages": language,
                                        "download.default_directory": downloads,
                                        "download.prompt_for_download": False,
                                        "profile.default_content_setting_values.automatic_downloads": 1})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_path=os.path.join(OUT, "chromedriver.log")),
                         options=o)
    d.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    d.set_page_load_timeout(20)
    return d, downloads


def wait(d, condition, seconds=20, what="condition"):
    # A condition that meets an element the page has just built again is
    # asked again, not taken as failed.
    from selenium.common.exceptions import StaleElementReferenceException
    try:
        return WebDriverWait(d, seconds, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(lambda _: condition())
    except Exception:
        check(False, "waited %d s for %s" % (seconds, what))
        return None


def open_page(d, what="the printer on the page"):
    d.get(BASE + "/")
    wait(d, lambda: d.find_elements(By.CSS_SELECTOR, "section.printer"), 10, what)


def card(d):
    return d.find_element(By.CSS_SELECTOR, "section.printer")


def choose(d, name, value):
    el = card(d).find_element(By.CSS_SELECTOR, '[data-id="%s"]' % name)
    d.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))", el, value)


def page_count(d):
    return len(d.find_elements(By.CSS_SELECTOR, "#pages li"))


def previews_loaded(d):
    return d.execute_script(
        "return [...document.querySelectorAll('#pages img')].every(i => i.complete && i.naturalWidth > 0)")


def scan(d, mode, area="a4", fmt="pdf", dpi="100", keyboard=False):
    before = page_count(d)
    choose(d, "mode", mode)
    choose(d, "area", area)
    choose(d, "format", fmt)
    choose(d, "dpi", dpi)
    if keyboard:
        # From the last setting to Scan with Tab, pressed with Enter.
        card(d).find_element(By.CSS_SELECTOR, '[data-id="format"]').send_keys(Keys.TAB)
        check(d.switch_to.active_element.text == "Scan", "Tab leads from the format to Scan")
        d.switch_to.active_element.send_keys(Keys.ENTER)
    else:
        card(d).find_element(By.CSS_SELECTOR, "button.scan").click()
    ok = wait(d, lambda: page_count(d) == before + 1 and previews_loaded(d), 30, "a %s page in the document" % mode)
    return bool(ok)


def overflow(d):
    """Elements that reach past the window's right edge, and the page's width."""
    return d.execute_script("""
        const w = document.documentElement.clientWidth, out = [];
        for (const el of document.querySelectorAll('body *')) {
          const r = el.getBoundingClientRect();
          if (r.width && getComputedStyle(el).visibility !== 'hidden' && (r.right > w + 0.5 || r.left < -0.5))
            out.push(el.tagName + '.' + el.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
        }
        return [out, document.documentElement.scrollWidth, w];""")


def unnamed_controls(d):
    """Controls in Chromium's accessibility tree without a name."""
    d.execute_cdp_cmd("Accessibility.enable", {})
    tree = d.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    roles = {"button", "link", "combobox", "textbox", "spinbutton", "checkbox", "radio", "slider",
             "progressbar", "listbox", "menuitem", "tab", "switch", "searchbox"}
    missing, seen = [], 0
    for n in tree:
        role = n.get("role", {}).get("value", "")
        if n.get("ignored") or role not in roles:
            continue
        seen += 1
        if not n.get("name", {}).get("value", "").strip():
            missing.append(role + " " + str(n.get("backendDOMNodeId")))
    return missing, seen


def pdf_pages(path):
    info = subprocess.run(["pdfinfo", "-f", "1", "-l", "99", path], capture_output=True, text=True).stdout
    return [tuple(float(x) for x in m) for m in re.findall(r"Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", info)]


def downloaded(folder, suffix, seconds=15, before=()):
    """A file of that suffix that was not there before, once written."""
    end = time.time() + seconds
    while time.time() < end:
        names = sorted(n for n in os.listdir(folder) if n.endswith(suffix) and n not in before)
        if names:
            time.sleep(0.2)
            return os.path.join(folder, names[0])
        time.sleep(0.1)
    return None


def files(folder):
    return set(os.listdir(folder))


def document():
    d, downloads = browser()
    try:
        open_page(d)
        check(d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "en", "English for an English browser")
        check(card(d).find_element(By.CSS_SELECTOR, "button.scan").text == "Scan", "the Scan button in English")
        check(scanner_state() == "Idle", "the printer idle before")
        check(not d.find_element(By.ID, "pdf").is_displayed() and d.find_element(By.ID, "doc-empty").is_displayed(),
              "no download offered for an empty document, a word on what to do instead")
        # A grey A4 page: its preview shows, at A4's proportions.
        if check(scan(d, "gray"), "a grey A4 scan shown as a preview"):
            img = d.find_element(By.CSS_SELECTOR, "#pages img")
            w, h = d.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", img)
            check(abs(w / h - 210 / 297) < 0.01 and w == round(210 / 25.4 * 100), "the preview is the A4 page at 100 dpi: %dx%d" % (w, h))
        check(scan(d, "color", fmt="png", keyboard=True), "a colour page added with the keyboard alone, kept as PNG")
        check(d.find_element(By.ID, "count").text == "(2 pages)", "two pages counted")
        # Reorder: the colour page first, and back.
        d.find_elements(By.CSS_SELECTOR, "#pages li")[1].find_element(By.CSS_SELECTOR, "button.up").click()
        wait(d, lambda: d.execute_script("return document.activeElement.closest('li') === document.querySelector('#pages li')"),
             5, "the moved page first, focus kept on it")
        d.save_screenshot(os.path.join(OUT, "desktop.png"))
        missing, seen = unnamed_controls(d)
        check(seen >= 10 and not missing, "every control of %d has a name in the accessibility tree %s" % (seen, missing))
        # Installable: a manifest, and a service worker that keeps the page's
        # own files, never the page itself or anything of /api/.
        kept = d.execute_script("""
            return navigator.serviceWorker.ready.then(r => caches.open('pelorin-files-1'))
              .then(c => c.keys()).then(k => k.map(r => new URL(r.url).pathname));""")
        check("/app.js" in kept and "/" not in kept and not any(k.startswith("/api/") for k in kept),
              "the service worker keeps the page's files alone: %s" % sorted(kept))
        manifest = d.execute_script("return fetch('/manifest.webmanifest').then(r => r.json())")
        check(manifest.get("start_url") == "/" and any(i["sizes"] == "512x512" for i in manifest["icons"]),
              "the manifest names the page and its icons")
        sizes = d.execute_script("""
            return Promise.all(['/', '/app.js', '/app.css', '/texts/en.json'].map(
              u => fetch(u).then(r => r.text()).then(t => new Blob([t]).size)));""")
        check(sum(sizes) < 100 * 1024, "the page's files: %d bytes" % sum(sizes))
        # One PDF of both pages at their true size; they stay for another save.
        choose(d, "format", "pdf")
        check(d.find_element(By.ID, "pdf").is_displayed() and not d.find_element(By.ID, "images").is_displayed(),
              "the Format setting PDF offers the PDF alone")
        d.find_element(By.ID, "pdf").click()
        pdf = downloaded(downloads, ".pdf")
        if check(pdf is not None, "the document downloaded as PDF"):
            pages = pdf_pages(pdf)
            a4 = (210 / 25.4 * 72, 297 / 25.4 * 72)
            check(len(pages) == 2 and all(abs(p[0] - a4[0]) < 1 and abs(p[1] - a4[1]) < 1 for p in pages),
                  "2 pages of A4's true size: %s" % pages)
            shutil.copy(pdf, os.path.join(OUT, "document.pdf"))
            render = subprocess.run(["pdftoppm", "-r", "20", "-gray", pdf, os.path.join(OUT, "render")],
                                    capture_output=True, text=True)
            check(render.returncode == 0 and not render.stderr, "the PDF renders without complaint " + render.stderr[:200])
        wait(d, lambda: "Saved" in d.find_element(By.ID, "keep").text, 10, "the page saying the document is saved")
        check(page_count(d) == 2, "the pages kept after the download")
        before = files(downloads)
        # A moment later, as a person would: the file's name has the second.
        time.sleep(1)
        d.find_element(By.ID, "pdf").click()
        again = downloaded(downloads, ".pdf", before=before)
        check(again is not None and len(pdf_pages(again)) == 2,
              "the same PDF downloaded a second time: %s of %s" % (again, sorted(files(downloads))))
        # Cleared when the person says so, and only then.
        d.find_element(By.ID, "clear").click()
        alert = wait(d, lambda: d.switch_to.alert, 5, "the question before clearing")
        if alert:
            check("2" in alert.text, "the question names the pages: " + alert.text)
            alert.accept()
        wait(d, lambda: page_count(d) == 0, 10, "the pages gone once cleared")
        check(d.switch_to.active_element.get_attribute("id") == "doc-title", "the keyboard at the document's heading")
        # Chinese for a Chinese browser; the switch back to English.
        d.execute_cdp_cmd("Network.enable", {})
        d.execute_cdp_cmd("Network.setUserAgentOverride",
                          {"userAgent": d.execute_script("return navigator.userAgent"), "acceptLanguage": "zh-CN,zh;q=0.9"})
        d.get(BASE + "/")
        wait(d, lambda: d.find_elements(By.CSS_SELECTOR, "section.printer .state") and
             card(d).find_element(By.CSS_SELECTOR, ".state").text, 10, "the page in Chinese")
        check(d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN", "Chinese for a Chinese browser")
        check(card(d).find_element(By.CSS_SELECTOR, "button.scan").text == "扫描" and
              card(d).find_element(By.CSS_SELECTOR, ".state").text == "就绪", "the buttons and the state in Chinese")
        d.find_element(By.CSS_SELECTOR, 'nav a[lang="en"]').click()
        wait(d, lambda: d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "en", 10, "the switch to English")
        check(d.find_element(By.TAG_NAME, "h1").text == "Scanner", "switched to English on the page")
        # A phone: 360 px wide, nothing cut off, with a page in the document.
        d.set_window_size(360, 800)
        open_page(d, "the page at 360 px")
        width = d.execute_script("return document.documentElement.clientWidth")
        check(scan(d, "gray", "glass", "jpeg"), "a scan at 360 px")
        out, scroll, client = overflow(d)
        check(width <= 360 and not out and scroll <= client, "nothing past the right edge at %d px: %s %d/%d" % (width, out[:5], scroll, client))
        d.save_screenshot(os.path.join(OUT, "phone.png"))
        d.get(BASE + "/?lang=zh-CN")
        wait(d, lambda: page_count(d) == 1 and previews_loaded(d), 10, "the page at 360 px in Chinese")
        out, scroll, client = overflow(d)
        check(not out and scroll <= client, "nothing past the right edge in Chinese: %s %d/%d" % (out[:5], scroll, client))
        d.save_screenshot(os.path.join(OUT, "phone-zh.png"))
        d.get(BASE + "/?lang=en")
        wait(d, lambda: page_count(d) == 1 and previews_loaded(d), 10, "the page at 360 px in English again")
        # A full-height shot for the docs.
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(360, min(height + 300, 2400))
        d.save_screenshot(os.path.join(OUT, "phone-full.png"))
        # The Format setting JPEG: each page as an image, kept, then removed
        # with its own button.
        check(d.find_element(By.ID, "images").is_displayed() and not d.find_element(By.ID, "pdf").is_displayed(),
              "the Format setting JPEG offers the images alone")
        d.find_element(By.ID, "images").click()
        check(downloaded(downloads, ".jpg") is not None, "the page downloaded as a JPEG image")
        check(page_count(d) == 1, "the page kept after the download")
        d.find_element(By.CSS_SELECTOR, "#pages li button.remove").click()
        wait(d, lambda: page_count(d) == 0, 10, "the page gone once removed")
    finally:
        d.quit()


class Attacker(http.server.BaseHTTPRequestHandler):
    page = ""

    def do_GET(self):
        body = Attacker.page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def cross_site():
    d, _ = browser()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        # The person's own session, with a page in it.
        open_page(d)
        check(scan(d, "gray"), "the person's own page scanned")
        page_id = d.find_element(By.CSS_SELECTOR, "#pages li").get_attribute("data-id")
        jobs_before = status_xml().count("<scan:JobInfo>")
        # Another site on another loopback port: the same site for cookies.
        Attacker.page = """<!DOCTYPE html><html><body><form id="f" method="POST" enctype="text/plain"
          action="%(base)s/api/scan"><input name='{"printer":"eSCL","mode":"gray","dpi":100,"format":"pdf","width":210,"height":297,"x":"' value='"}'></form>
          <script>
          const base = %(base)r, out = {};
          const tryIt = (name, p) => p.then(r => { out[name] = 'read ' + r.status; }, e => { out[name] = 'refused'; });
          const body = JSON.stringify({printer: 'eSCL', mode: 'gray', dpi: 100, format: 'pdf', width: 210, height: 297});
          Promise.all([
            tryIt('scan-json', fetch(base + '/api/scan', {method: 'POST', credentials: 'include',
              headers: {'Content-Type': 'application/json', 'X-Pelorin-Token': 'guess'}, body})),
            tryIt('scan-simple', fetch(base + '/api/scan', {method: 'POST', mode: 'no-cors', credentials: 'include',
              headers: {'Content-Type': 'text/plain'}, body})),
            tryIt('page', fetch(base + '/api/page/%(page)s', {credentials: 'include'})),
            tryIt('state', fetch(base + '/api/state', {credentials: 'include'})),
            new Promise(done => { const i = new Image(); i.onload = () => { out.img = 'loaded'; done(); };
              i.onerror = () => { out.img = 'refused'; done(); }; i.src = base + '/api/page/%(page)s'; }),
          ]).then(() => { document.title = 'done ' + JSON.stringify(out); });
          </script></body></html>""" % {"base": BASE, "page": page_id}
        evil = "http://127.0.0.1:%d/" % server.server_address[1]
        d.get(evil)
        wait(d, lambda: d.title.startswith("done"), 15, "the other site's tries")
        result = json.loads(d.title[5:]) if d.title.startswith("done") else {}
        print("     other site:", result, flush=True)
        check(result.get("scan-json") == "refused" and result.get("scan-simple") in ("refused", "read 0"),
              "the other site's scan requests refused or unanswered")
        check(result.get("page") == "refused" and result.get("state") == "refused" and result.get("img") == "refused",
              "the other site cannot read a page or the state")
        # A plain form post, the oldest trick: cookie sent, but no token and the wrong Origin.
        d.get(evil)
        d.execute_script("document.getElementById('f').submit()")
        time.sleep(1)
        check("err-forbidden" in d.page_source or "415" in d.page_source or "JSON" in d.page_source,
              "the form post refused: %s" % d.page_source[:160].replace("\n", " "))
        time.sleep(0.5)
        check(status_xml().count("<scan:JobInfo>") == jobs_before and scanner_state() == "Idle",
              "no scan started by the other site")
        # Eighty requests for the page itself, as images and as fetches that
        # carry no cookie: they make no session, so none of the person's goes.
        Attacker.page = """<!DOCTYPE html><html><body><script>
          const base = %(base)r; let left = 160, made = 0;
          const one = () => { if (--left === 0) document.title = 'done ' + made; };
          for (let i = 0; i < 80; ++i) {
            const img = new Image(); img.onload = img.onerror = one; img.src = base + '/?n=' + i;
            fetch(base + '/?f=' + i, {mode: 'no-cors', credentials: 'omit'}).then(one, one);
          }
          </script></body></html>""" % {"base": BASE}
        d.get(evil)
        wait(d, lambda: d.title.startswith("done"), 20, "the other site's eighty requests")
        # The person's page is still there for them.
        d.get(BASE + "/")
        wait(d, lambda: page_count(d) == 1 and previews_loaded(d), 10, "the person's page still there")
    finally:
        server.shutdown()
        d.quit()


def cancel():
    d, _ = browser()
    try:
        open_page(d)
        choose(d, "mode", "gray")
        settings = card(d).find_element(By.CSS_SELECTOR, "fieldset.settings")
        top = settings.rect["y"]
        card(d).find_element(By.CSS_SELECTOR, "button.scan").send_keys(Keys.ENTER)
        bar = card(d).find_element(By.CSS_SELECTOR, ".progress")
        wait(d, lambda: bar.is_displayed() and scanner_state() == "Processing", 10, "the scan under way")
        wait(d, lambda: "cancel" in (d.switch_to.active_element.get_attribute("class") or ""), 5,
             "the keyboard at Cancel while the printer scans")
        check(not settings.is_enabled() or d.execute_script("return arguments[0].disabled", settings),
              "the settings locked during the scan")
        check(settings.rect["y"] == top, "nothing moved when the scan started: %s -> %s" % (top, settings.rect["y"]))
        time.sleep(1.5)
        d.save_screenshot(os.path.join(OUT, "scanning.png"))
        check("Scanning" in card(d).find_element(By.CSS_SELECTOR, ".state").text, "the state says Scanning with the time")
        # The printer's configured waits (30 s and a twentieth), before any
        # scan of this mode was timed.
        elapsed = card(d).find_element(By.CSS_SELECTOR, ".elapsed").text
        check(elapsed.endswith("/ ~30 s"), "the estimate follows the printer's waits: %r" % elapsed)
        check(float(bar.find_element(By.TAG_NAME, "progress").get_attribute("value")) > 0, "the progress moves")
        start = time.time()
        card(d).find_element(By.CSS_SELECTOR, "button.cancel").click()
        while scanner_state() != "Idle" and time.time() - start < 5:
            time.sleep(0.02)
        freed = time.time() - start
        check(freed < 1.0, "Cancel freed the printer in %.2f s" % freed)
        wait(d, lambda: not bar.is_displayed(), 5, "the progress gone")
        check(page_count(d) == 0, "no page from the cancelled scan")
        check(card(d).find_element(By.CSS_SELECTOR, "button.scan").is_enabled(), "Scan can be pressed again")
        check(not d.execute_script("return arguments[0].disabled", settings), "the settings free again")
    finally:
        d.quit()


def held():
    # Another program holds the printer: the page says so before Scan is
    # pressed, and once it lets go, both the state and the message clear.
    lock = open(os.environ["PELORIN_TEST_LOCK"], "a+")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    d, _ = browser()
    try:
        open_page(d)
        wait(d, lambda: "another program" in card(d).find_element(By.CSS_SELECTOR, ".state").text, 10,
             "the state saying another program holds the printer, before Scan")
        card(d).find_element(By.CSS_SELECTOR, "button.scan").click()
        message = card(d).find_element(By.CSS_SELECTOR, ".message")
        wait(d, lambda: message.text, 10, "a message")
        check("another program" in message.text, "the message says another program uses it: " + message.text)
        d.save_screenshot(os.path.join(OUT, "held.png"))
        check(page_count(d) == 0, "no page")
        lock.close()
        wait(d, lambda: card(d).find_element(By.CSS_SELECTOR, ".state").text == "Ready", 8, "Ready once it is free")
        wait(d, lambda: not message.text, 8, "the message gone with the state it reported")
    finally:
        d.quit()


def box_of(pdf):
    """Page rotation and the crop box's size in points, from pdfinfo -box."""
    info = subprocess.run(["pdfinfo", "-box", pdf], capture_output=True, text=True).stdout
    rot = re.search(r"Page rot:\s+(\d+)", info)
    crop = re.search(r"CropBox:\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", info)
    c = [float(v) for v in crop.groups()] if crop else [0, 0, 0, 0]
    return (int(rot.group(1)) if rot else -1), (c[2] - c[0], c[3] - c[1])


def press(d, css, keys=None):
    """Clicks an element (or types keys into it) that the page may just be
    building again after a change of the document."""
    from selenium.common.exceptions import StaleElementReferenceException
    for _ in range(20):
        try:
            el = d.find_element(By.CSS_SELECTOR, css)
            el.send_keys(keys) if keys else el.click()
            return
        except StaleElementReferenceException:
            time.sleep(0.1)
    check(False, "could not press " + css)


def clear_document(d):
    """Clear document, and yes to the question before it."""
    d.find_element(By.ID, "clear").click()
    alert = wait(d, lambda: d.switch_to.alert, 5, "the question before clearing")
    if alert:
        alert.accept()
    wait(d, lambda: page_count(d) == 0, 10, "the document cleared")


def natural(d):
    return d.execute_script("const i = document.querySelector('#pages img'); return [i.naturalWidth, i.naturalHeight]")


def edit():
    # A page turned a quarter and cut on its preview, with a mouse, then with
    # the keyboard; the PDF's page says so by its rotation and crop box, the
    # image is the part kept.
    from selenium.webdriver.common.action_chains import ActionChains
    d, downloads = browser()
    try:
        d.set_window_size(360, 800)
        open_page(d)
        check(scan(d, "gray", "a4", "png"), "an A4 page scanned, kept as PNG")
        check(natural(d) == [827, 1169], "the preview upright: %s" % natural(d))
        press(d, "#pages li button.rotate")
        wait(d, lambda: natural(d) == [1169, 827], 10, "the preview turned a quarter")
        press(d, "#pages li button.crop")
        dialog = d.find_element(By.ID, "crop-dialog")
        wait(d, lambda: dialog.is_displayed() and d.execute_script("return document.getElementById('crop-img').complete"),
             10, "the page to crop on")
        check(d.switch_to.active_element.get_attribute("id") == "crop-box", "the keyboard at the crop box")
        img = d.find_element(By.ID, "crop-img")
        w, h = img.rect["width"], img.rect["height"]
        out, scroll, client = overflow(d)
        check(w <= 360 and scroll <= client, "the page to crop fits a phone: %dx%d, %s" % (w, h, out[:3]))
        # From 10 % across and 20 % down to 60 % and 50 %, as a finger would.
        ActionChains(d).move_to_element_with_offset(img, int(-w / 2 + 0.1 * w), int(-h / 2 + 0.2 * h)).click_and_hold() \
            .move_by_offset(int(0.25 * w), int(0.15 * h)).move_by_offset(int(0.25 * w), int(0.15 * h)).release().perform()
        d.save_screenshot(os.path.join(OUT, "crop.png"))
        d.find_element(By.ID, "crop-apply").click()
        wait(d, lambda: not dialog.is_displayed(), 5, "the crop dialog closed")
        wait(d, lambda: abs(natural(d)[0] - 0.5 * 1169) < 6 and abs(natural(d)[1] - 0.3 * 827) < 6, 10,
             "the preview the part kept: %s" % natural(d))
        choose(d, "format", "pdf")
        d.find_element(By.ID, "pdf").click()
        pdf = downloaded(downloads, ".pdf")
        if check(pdf is not None, "the document downloaded"):
            rot, size = box_of(pdf)
            a4 = (210 / 25.4 * 72, 297 / 25.4 * 72)
            check(rot == 90 and abs(size[0] - 0.3 * a4[0]) < 3 and abs(size[1] - 0.5 * a4[1]) < 3,
                  "the PDF's page turned and cut: %s %s" % (rot, size))
            shutil.copy(pdf, os.path.join(OUT, "edited.pdf"))
        choose(d, "format", "png")
        before = files(downloads)
        d.find_element(By.ID, "images").click()
        png = downloaded(downloads, ".png", before=before)
        if check(png is not None, "the page downloaded as an image"):
            size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, text=True).stdout.split()
            check(size == [str(v) for v in natural(d)], "the image the part kept: %s" % size)
        # The keyboard alone: the frame moved a tenth to the right, kept.
        press(d, "#pages li button.crop", Keys.ENTER)
        wait(d, lambda: dialog.is_displayed(), 5, "the crop dialog by the keyboard")
        label = d.switch_to.active_element.get_attribute("aria-label")
        for _ in range(10):
            d.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        moved = d.switch_to.active_element.get_attribute("aria-label")
        check("from 20 %" in moved and "from 10 %" in label, "the frame moved with the arrows: %s -> %s" % (label, moved))
        d.switch_to.active_element.send_keys(Keys.ENTER)
        wait(d, lambda: not dialog.is_displayed(), 5, "the crop kept with Enter")
        check(d.execute_script("return document.activeElement.classList.contains('crop')"), "the keyboard back at Crop")
        # And the whole page again.
        press(d, "#pages li button.crop")
        wait(d, lambda: dialog.is_displayed(), 5, "the crop dialog")
        d.find_element(By.ID, "crop-whole").click()
        wait(d, lambda: natural(d) == [1169, 827], 10, "the whole turned page again")
        # Remove with the keyboard: it goes on at the page that took its place.
        check(scan(d, "gray", "a4", "png"), "a second page")
        press(d, "#pages li button.remove", Keys.ENTER)
        wait(d, lambda: page_count(d) == 1, 10, "one page removed")
        check(d.execute_script("""const a = document.activeElement;
                                  return a.classList.contains('remove') && a.closest('li') === document.querySelector('#pages li');"""),
              "the keyboard at the Remove of the page that took its place")
        clear_document(d)
    finally:
        d.quit()


def searchable():
    # Two pages as one searchable PDF: the text found in Chinese without
    # spaces between the characters, English words one space apart.
    d, downloads = browser()
    try:
        open_page(d)
        choose(d, "format", "spdf")
        hint = card(d).find_element(By.CSS_SELECTOR, ".languages")
        check(hint.is_displayed() and "Chinese" in hint.text and "English" in hint.text,
              "the page says which languages are read: " + hint.text)
        options = card(d).find_elements(By.CSS_SELECTOR, ".treatment input")
        check(len(options) == 3 and all(o.is_displayed() and o.is_selected() for o in options),
              "upright, straight and cut offered, each on")
        for n in (1, 2):
            check(scan(d, "gray", "glass", "spdf", "300"), "page %d scanned" % n)
        wait(d, lambda: d.execute_script("""return [...document.querySelectorAll('#pages .text-state')]
                                                .filter(e => e.textContent.includes('searchable')).length""") == 2,
             60, "both pages searchable")
        d.save_screenshot(os.path.join(OUT, "searchable.png"))
        check(d.find_element(By.ID, "pdf").is_displayed(), "the PDF offered for a searchable PDF")
        d.find_element(By.ID, "pdf").click()
        pdf = downloaded(downloads, ".pdf", 30)
        if check(pdf is not None, "the searchable PDF downloaded"):
            shutil.copy(pdf, os.path.join(OUT, "searchable.pdf"))
            text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout
            print("     pdftotext:", text.replace("\n", " | ")[:300], flush=True)
            check(len(pdf_pages(pdf)) == 2, "two pages")
            check(text.count("扫描仪驱动程序已经安装完成") == 2, "the Chinese phrase on both pages, whole")
            check(text.count("Place the document on the glass.") == 2, "the English sentence on both pages")
        clear_document(d)
    finally:
        d.quit()


def hidden_tab():
    # A scan that ends while the page is not looked at says so in its title.
    d, _ = browser()
    try:
        open_page(d)
        title = d.title
        choose(d, "mode", "gray")
        card(d).find_element(By.CSS_SELECTOR, "button.scan").click()
        wait(d, lambda: scanner_state() == "Processing", 10, "the scan under way")
        # The window put away, as when the person turns to another program.
        d.minimize_window()
        check(d.execute_script("return document.hidden"), "the scanner's page hidden")
        wait(d, lambda: d.title.startswith("Scan done"), 30, "the title telling of the page")
        print("     title: %r (was %r)" % (d.title, title), flush=True)
        d.maximize_window()
        wait(d, lambda: d.title == title, 5, "the title back once the page is looked at")
        check(page_count(d) == 1, "the page in the document")
        press(d, "#pages li button.remove")
        wait(d, lambda: page_count(d) == 0, 10, "the page removed")
    finally:
        d.quit()


{"document": document, "cross-site": cross_site, "cancel": cancel, "held": held, "hidden-tab": hidden_tab, "edit": edit,
 "searchable": searchable}[SCENARIO]()
print("failures: %d" % len(failures))
sys.exit(1 if failures else 0)
