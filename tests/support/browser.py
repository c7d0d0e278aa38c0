"""Headless Chromium for the tests that read the live view as a person's
browser would, and a wait for what the page shows."""
import os
import tempfile
import time


def headless_chromium(chromium, chromedriver, window="1000,1150"):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = chromium
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=" + window,
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="anc-chromium-")):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def until(condition, timeout, what, fail):
    """condition()'s first true value within timeout seconds, else fail(what)."""
    end = time.time() + timeout
    while time.time() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    fail(what)
