"""The reference site (docs/conf.py): Sphinx builds README.md, the pages of
docs/ and the API reference from the package under test with warnings as
errors; every link of the built pages lands on a page and an anchor that
exist, and nothing is loaded from outside; the reference has an entry for
every public name of the package and every inspector command and option;
and headless Chromium renders a few pages with their navigation and finds a
method through the site's search. Screenshots: build/test-artifacts/site/.
One build per run, on one worker."""
import argparse
import ast
import html.parser
import importlib
import os
import pathlib
import posixpath
import struct
import subprocess
import sys
import tomllib
import urllib.parse
import zlib

import pytest

import pkcs11_lowlevel
from pkcs11_lowlevel import inspector

from support.browser import Browser


pytestmark = [pytest.mark.tooling, pytest.mark.xdist_group("site")]

ROOT = pathlib.Path(__file__).parent.parent
ARTIFACTS = ROOT / "build" / "test-artifacts" / "site"
MODULES = ["helpers", "aio", "interop", "uri", "kinds", "curves", "providers"]

pytest.importorskip("sphinx", reason="Sphinx and the site's extensions are in the package's test extra "
                                     "(pip install .[test])")


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site built from this tree's docs/ and the package under test:
    (Sphinx's output, the HTML directory)."""
    out = tmp_path_factory.mktemp("site")
    build = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                            "-d", str(out / "doctrees"), str(ROOT / "docs"), str(out / "html")],
                           capture_output=True, text=True, cwd=str(out), timeout=900)
    return build, out / "html"


@pytest.fixture(scope="module")
def html_dir(site):
    build, html = site
    if build.returncode != 0:
        pytest.fail("the docs build failed:\n" + build.stdout + build.stderr)
    return html


def test_the_test_extra_has_the_docs_extra():
    with open(ROOT / "pyproject.toml", "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    assert set(extras["docs"]) <= set(extras["test"]), set(extras["docs"]) - set(extras["test"])


def test_the_site_builds_without_a_warning(site):
    build, html = site
    assert build.returncode == 0, build.stdout + build.stderr
    assert build.stderr == "", build.stderr
    for page in ["index.html", "concepts.html", "providers/softhsm2.html", "reference/helpers.html",
                 "reference/lowlevel.html", "reference/inspector.html"]:
        assert (html / page).exists(), page


class Page(html.parser.HTMLParser):
    """The ids, links and loaded resources of one HTML page."""

    def __init__(self, text):
        super().__init__()
        self.ids, self.links, self.resources = set(), [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])
        elif tag in ("script", "img") and attrs.get("src"):
            self.resources.append(attrs["src"])
        elif tag == "link" and attrs.get("href") and attrs.get("rel") in ("stylesheet", "icon", "preload"):
            self.resources.append(attrs["href"])


def test_every_link_of_the_site_lands_and_nothing_is_fetched(html_dir):
    pages = {p.relative_to(html_dir).as_posix(): Page(p.read_text()) for p in html_dir.rglob("*.html")}
    broken = []
    for name, page in pages.items():
        for src in page.resources:
            assert not urllib.parse.urlsplit(src).scheme, (name, src)   # the site works offline
            assert (html_dir / posixpath.dirname(name) / urllib.parse.urlsplit(src).path).exists(), (name, src)
        for href in page.links:
            parts = urllib.parse.urlsplit(href)
            if parts.scheme in ("http", "https", "mailto"):
                continue
            assert not parts.scheme, (name, href)
            target = posixpath.normpath(posixpath.join(posixpath.dirname(name), parts.path)) if parts.path else name
            if target.endswith("/"):
                target += "index.html"
            if target not in pages:
                if not (html_dir / target).exists():
                    broken.append((name, href))
                continue
            if parts.fragment and urllib.parse.unquote(parts.fragment) not in pages[target].ids:
                broken.append((name, href))
    assert not broken, broken


def inventory(html_dir):
    """The names objects.inv gives, with their pages."""
    data = (html_dir / "objects.inv").read_bytes()
    header = data.split(b"\n", 4)
    assert header[0] == b"# Sphinx inventory version 2", header[0]
    entries = {}
    for line in zlib.decompress(header[4]).decode().splitlines():
        name, role, _, location = line.split(" ", 4)[:4]
        entries[name] = (role, location.split("#")[0])
    return entries


def stub_members():
    """Every public class of LowLevel.pyi with its public methods and members."""
    stubs = pathlib.Path(pkcs11_lowlevel.__file__).parent / "LowLevel.pyi"
    tree = ast.parse(stubs.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            yield node.name, {n.name for n in node.body if isinstance(n, ast.FunctionDef) and not
                              n.name.startswith("_") and n.name != "thisown"}
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            yield node.name, set()


def test_the_reference_has_every_public_name(html_dir):
    entries = inventory(html_dir)
    missing = []
    for module_name in MODULES:
        module = importlib.import_module("pkcs11_lowlevel." + module_name)
        for name in module.__all__:
            obj = getattr(module, name)
            canonical = "%s.%s" % (getattr(obj, "__module__", ""), getattr(obj, "__qualname__", ""))
            if "%s.%s" % (module.__name__, name) not in entries and canonical not in entries:
                missing.append("%s.%s" % (module.__name__, name))
    names = importlib.import_module("pkcs11_lowlevel.names")
    missing += ["pkcs11_lowlevel.names." + n for n, f in vars(names).items()
                if callable(f) and getattr(f, "__module__", None) == names.__name__ and not n.startswith("_")
                and "pkcs11_lowlevel.names." + n not in entries]
    lowlevel = []
    for cls, methods in stub_members():
        full = "pkcs11_lowlevel.LowLevel." + cls
        lowlevel.append(full)
        missing += [n for n in [full] + ["%s.%s" % (full, m) for m in methods] if n not in entries]
    assert not missing, missing
    assert {entries[n][1] for n in lowlevel} == {"reference/lowlevel.html"}
    assert entries["pkcs11_lowlevel.helpers.caller_sized"] == ("py:function", "reference/helpers.html")


def test_the_reference_has_every_inspector_command_and_option(html_dir):
    page = Page((html_dir / "reference" / "inspector.html").read_text())
    text = (html_dir / "reference" / "inspector.html").read_text()
    p = inspector.parser()
    commands = next(a for a in p._actions if a.choices and isinstance(a.choices, dict)).choices
    assert {"info", "slots", "objects", "sign", "verify"} <= set(commands)
    for name, sub in commands.items():
        assert "python-m-pkcs11_lowlevel-" + name in page.ids, name
        for action in sub._actions:
            if action.help == "==SUPPRESS==" or isinstance(action, argparse._HelpAction):
                continue
            for option in action.option_strings:
                assert option in text, (name, option)


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", data[16:24])


# Furo's layout: the navigation in .sidebar-tree, the page in article[role=main].
LAYOUT = """(() => {
  const tree = document.querySelector('.sidebar-tree');
  const main = document.querySelector('article[role=main]');
  const heading = main && main.querySelector('h1');
  const box = e => { const r = e.getBoundingClientRect(); return {left: r.left, right: r.right, top: r.top,
                                                                     width: r.width, height: r.height}; };
  return {
    tree: tree && box(tree),
    links: Array.from(document.querySelectorAll('.sidebar-brand, .sidebar-tree a.reference')).map(a => a.href),
    current: tree ? Array.from(tree.querySelectorAll('li.current-page > a')).map(a => a.textContent.trim()) : [],
    heading: heading && heading.textContent.replace('\\u00b6', '').trim(),
    headingBox: heading && box(heading),
    font: getComputedStyle(document.body).fontFamily,
  };
})()"""


@pytest.mark.parametrize("page, title", [
    ("index.html", "pkcs11-lowlevel"),
    ("reference/helpers.html", "pkcs11_lowlevel.helpers"),
    ("providers/softhsm2.html", "SoftHSM2"),
])
def test_pages_render_in_a_browser_with_their_navigation(html_dir, tmp_path, page, title):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    pages = sorted(p.relative_to(html_dir).as_posix() for p in html_dir.rglob("*.html")
                   if p.name not in ("genindex.html", "search.html", "py-modindex.html"))
    browser = Browser(tmp_path / "profile", width=1280, height=900)
    try:
        browser.open((html_dir / page).as_uri())
        layout = browser.evaluate(LAYOUT)
        shot = ARTIFACTS / (page.replace("/", "-").replace(".html", ".png"))
        browser.screenshot(shot)
        assert browser.errors == [], browser.errors
    finally:
        browser.close()
    assert layout["heading"] == title, layout
    # The stylesheet applied: the navigation is a column beside the page,
    # both on screen, in the theme's font.
    tree, heading = layout["tree"], layout["headingBox"]
    assert tree and tree["width"] > 150 and tree["height"] > 300, layout
    assert heading["left"] >= tree["right"] and 0 <= heading["top"] < 900, layout
    assert "sans-serif" in layout["font"], layout
    # Every page of the site is in the navigation, and this one is marked.
    reachable = {urllib.parse.urlsplit(link).path for link in layout["links"]} | {(html_dir / page).as_uri()[7:]}
    assert {(html_dir / p).as_posix() for p in pages} <= reachable, sorted(reachable)
    if page != "index.html":
        assert layout["current"] == [title], layout
    assert png_size(shot) == (1280, 900)


def test_the_search_finds_a_method_in_a_browser(html_dir, tmp_path):
    browser = Browser(tmp_path / "profile")
    try:
        browser.open((html_dir / "search.html").as_uri() + "?q=C_GetSlotList")
        browser.wait_until("document.querySelectorAll('#search-results li a').length > 0")
        found = browser.evaluate("Array.from(document.querySelectorAll('#search-results li a'))"
                                 ".map(a => a.getAttribute('href'))")
        assert browser.errors == [], browser.errors
    finally:
        browser.close()
    assert "reference/lowlevel.html#pkcs11_lowlevel.LowLevel.CPKCS11Lib.C_GetSlotList" in found, found
