"""The template routines, driven through the test-only executable
template_check (tests/core), which plays each provider call and prints what
the caller sees. Run it from a sanitizer build too: reads past a buffer, use
after free and leaks fail the scenario there.

The executable is PKCS11_TEST_CORE, or template_check in the core/ directory
beside PKCS11_TEST_PROVIDERS (both from a build with
-DPKCS11_LOWLEVEL_BUILD_TESTS=ON)."""
import os
import pathlib
import subprocess

import pytest

from support.constants import ULONG_SIZE, ulong_bytes


RECORD = 3 * ULONG_SIZE  # CK_ATTRIBUTE: type, pValue, ulValueLen


def num(n):
    return ulong_bytes(n).hex()


@pytest.fixture(scope="module")
def template_check():
    path = os.environ.get("PKCS11_TEST_CORE")
    if not path and os.environ.get("PKCS11_TEST_PROVIDERS"):
        path = str(pathlib.Path(os.environ["PKCS11_TEST_PROVIDERS"]).parent / "core" / "template_check")
    if not path:
        pytest.skip("neither PKCS11_TEST_CORE nor PKCS11_TEST_PROVIDERS is set "
                    "(build with -DPKCS11_LOWLEVEL_BUILD_TESTS=ON)")
    if not os.path.exists(path):
        pytest.fail("template_check is missing at %s; rebuild the tests" % path)

    def run(name):
        proc = subprocess.run([path, name], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "Sanitizer" not in proc.stderr, proc.stderr
        return proc.stdout.splitlines()

    return run


SCENARIOS = {
    # Every kind goes out as a copy and comes back unchanged; the template
    # does not follow later changes of the list.
    "round_trip": [
        "record count=6 null=0",
        "record 0 type=1 len=1 pValue=copy value=01",
        "record 1 type=161 len=%d pValue=copy value=%s" % (ULONG_SIZE, num(32)),
        "record 2 type=3 len=2 pValue=copy value=6162",
        "record 3 type=102 len=3 pValue=copy value=010203",
        "record 4 type=0 len=0 pValue=null value=-",
        "record 5 type=40000211 len=%d pValue=copy value=(1 records)" % RECORD,
        "after-change 010203",
        "read 0 type=1 len=1 value=01",
        "read 1 type=161 len=%d value=%s" % (ULONG_SIZE, num(32)),
        "read 2 type=3 len=2 value=6162",
        "read 3 type=102 len=3 value=010203",
        "read 4 type=0 len=0 value=-",
        "read 5 type=40000211 len=%d value=(1 records)" % RECORD,
        "nested 0 type=0 len=%d value=%s" % (ULONG_SIZE, num(3)),
        "freed count=0 null=1",
    ],
    "empty_list": ["record count=0 null=1", "size=0"],
    "all_empty_values": [
        "record count=2 null=0",
        "record 0 type=11 len=0 pValue=null value=-",
        "record 1 type=3 len=0 pValue=null value=-",
    ],
    # An empty value asks for the length; the zero bytes it comes back with
    # are offered on the second call.
    "length_query_then_fetch": [
        "query 0 type=11 len=5 value=0000000000",
        "offered len=5 null=0",
        "fetch 0 type=11 len=5 value=68656c6c6f",
    ],
    "shorter_than_buffer": ["read 0 type=11 len=20 value=" + "ab" * 20],
    # A length beyond the buffer offered is never read; it is taken as the
    # room the provider needs.
    "larger_than_buffer": [
        "read 0 type=11 len=5000 value=(long)",
        "read 1 type=102 len=2 value=7879",
    ],
    "unavailable": [
        "read 0 type=11 len=0 value=-",
        "read 1 type=102 len=2 value=6964",
        "read 2 type=3 len=0 value=-",
        "capacity>=1024 1 1",
    ],
    "untouched": [
        "read 0 type=11 len=3 value=616263",
        "read 1 type=102 len=4 value=00000000",
    ],
    "provider_moves_pvalue": ["read 0 type=11 len=4 value=01020304"],
    # A length too large to hold fails as a whole: no element changes.
    "huge_length_query": [
        "bad_alloc",
        "read 0 type=11 len=0 value=-",
        "read 1 type=102 len=4 value=6b656570",
    ],
    # Only one copy of the outer attribute is left, yet its records, two
    # levels down, lead to live buffers.
    "nested_lifetime": [
        "len=%d records=4" % (4 * RECORD),
        "same-inner=1",
        "inner 0 type=100 len=%d value=%s" % (ULONG_SIZE, num(0x1F)),
        "inner 1 type=102 len=2 value=696e",
        "inner 2 type=3 len=0 value=-",
        "inner 3 type=40000212 len=%d value=(1 records)" % RECORD,
        "inner   0 type=108 len=1 value=01",
    ],
    # A nested value that went through C_GetAttributeValue keeps its inner
    # buffers, which the provider filled.
    "nested_through_read": ["inner 0 type=11 len=4 value=deadbeef"],
    # An element given its own list packs its value from before the call.
    "set_list_empty_and_self": [
        "empty type=40000211 len=0",
        "self 0 type=0 len=%d value=%s" % (ULONG_SIZE, num(4)),
        "self 1 type=102 len=2 value=6d65",
    ],
    # Each allocation in turn fails; no object is left half-changed.
    "allocation_failure": ["failures>0 1 successes>0 1"],
}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenario(template_check, name):
    assert template_check(name) == SCENARIOS[name]


def test_every_scenario_is_checked(template_check):
    assert sorted(template_check("list")) == sorted(SCENARIOS)
