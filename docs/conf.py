"""The reference site: README.md and the Markdown pages of docs/ (read with
MyST, as they stand on the repository) and an API reference made from the
built package, its docstrings, its type stubs and the inspector's argparse
parser.

    python -m sphinx -W -b html docs build/site

The package is imported as installed, or from a build tree named by
PKCS11_LOWLEVEL_PATH (an in-place build: build/dev). Nothing is fetched
while the site is built: no intersphinx, and the theme's assets ship with it.
"""
import os
import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))
if os.environ.get("PKCS11_LOWLEVEL_PATH"):
    sys.path.insert(0, os.environ["PKCS11_LOWLEVEL_PATH"])

project = "pkcs11-lowlevel"
author = "the pkcs11-lowlevel developers"
copyright = "the pkcs11-lowlevel developers"
try:
    from importlib.metadata import version as _version
    release = _version("pkcs11-lowlevel")
except Exception:
    release = ""

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
    "package_docs",
    "lowlevel_reference",
]

root_doc = "index"
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_ext"]

# GitHub-style anchors for the headings the pages link to
# (concepts.md#output-conventions, README's #installing).
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
# The aliases of the helpers' signatures stay names instead of their long
# expansions.
autodoc_type_aliases = {
    "Template": "pkcs11_lowlevel.helpers.Template",
    "TemplateValue": "pkcs11_lowlevel.helpers.TemplateValue",
    "Parameter": "pkcs11_lowlevel.helpers.Parameter",
    "Mechanism": "pkcs11_lowlevel.helpers.Mechanism",
    "AttributeValue": "pkcs11_lowlevel.helpers.AttributeValue",
}
python_use_unqualified_type_names = True
add_module_names = False

html_theme = "furo"
html_title = "pkcs11-lowlevel"
html_static_path = []
html_show_sourcelink = False
# Search results without a summary: the summary is fetched from each page,
# which a browser refuses for a site opened from disk (file://).
html_show_search_summary = False
html_last_updated_fmt = None
pygments_style = "sphinx"

