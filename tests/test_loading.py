"""Loading and unloading a provider; the library object's life cycle."""
import re

import pytest

from pkcs11_lowlevel.LowLevel import CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_CRYPTOKI_NOT_INITIALIZED

from support.processes import provider_library


def failure_lines(text, operation):
    return re.findall(r"^%s failed with error -?\d+: .+$" % re.escape(operation), text, re.M)


class TestLoad:
    def test_fake_provider_is_loaded_and_initialised(self, ll, lib, fake, fake_path):
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        assert fake.call_count("C_GetFunctionList") == 1
        init = [line for line in fake.log() if line.startswith("C_Initialize")]
        assert len(init) == 1
        # OS locking allowed, no mutex callbacks, nothing reserved.
        assert "flags=0x2" in init[0]
        for field in ("CreateMutex", "DestroyMutex", "LockMutex", "UnlockMutex", "pReserved"):
            assert "%s=null" % field in init[0]
        # Already initialised by Load: the provider's own answer comes back.
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_ALREADY_INITIALIZED
        assert ll.CPKCS11Lib_C_Finalize(lib) == 0

    def test_missing_path(self, ll, lib, capfd):
        assert ll.CPKCS11Lib_Load(lib, "/nonexistent/libnothing.so") == -1
        out = capfd.readouterr().out
        assert len(failure_lines(out, "LoadLibrary()")) == 1
        assert "/nonexistent/libnothing.so" in out
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is False

    def test_none_path_opens_nothing(self, ll, lib, capfd):
        assert ll.CPKCS11Lib_Load(lib, None) == -1
        assert len(failure_lines(capfd.readouterr().out, "LoadLibrary()")) == 1
        assert ll.CPKCS11Lib_Unload(lib) is False

    def test_library_without_function_list(self, ll, lib, capfd):
        assert ll.CPKCS11Lib_Load(lib, provider_library("no_function_list")) == -4
        out = capfd.readouterr().out
        assert len(failure_lines(out, "GetProcAddress()")) == 1
        assert "C_GetFunctionList" in out
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is False

    @pytest.mark.parametrize("rv, expected", [
        (5, 5),                                     # CKR_GENERAL_ERROR
        (0x80000001, 0x80000001),                   # vendor-defined: positive at 64 bits
        (0x8000000000000001, -0x7FFFFFFFFFFFFFFF),  # top bit of CK_ULONG set: negative
    ])
    def test_get_function_list_fails(self, ll, lib, fake, fake_path, rv, expected):
        fake.set_rv("C_GetFunctionList", rv)
        assert ll.CPKCS11Lib_Load(lib, fake_path) == expected
        assert fake.call_count("C_Initialize") == 0
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is False

    def test_get_function_list_ok_without_a_list(self, ll, lib, fake, fake_path, capfd):
        fake.null_function_list(True)
        assert ll.CPKCS11Lib_Load(lib, fake_path) == -4
        assert capfd.readouterr().out == ""
        assert fake.call_count("C_Initialize") == 0
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is False

    @pytest.mark.parametrize("rv, expected", [
        (5, 5),
        (0x8000000000000005, -0x7FFFFFFFFFFFFFFB),
    ])
    def test_initialize_fails_object_stays_loaded(self, ll, lib, fake, fake_path, rv, expected):
        fake.set_rv("C_Initialize", rv)
        assert ll.CPKCS11Lib_Load(lib, fake_path) == expected
        # Loaded although not initialised: calls reach the provider.
        fake.set_rv("C_Initialize", 0)
        assert ll.CPKCS11Lib_C_Initialize(lib) == 0
        assert ll.CPKCS11Lib_Unload(lib) is True
        assert fake.call_count("C_Finalize") == 1

    def test_already_initialised_counts_as_success(self, ll, lib, fake, fake_path):
        fake.set_rv("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED)
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0

    def test_non_ascii_path_reaches_the_loader_as_utf8(self, ll, lib, capfd):
        assert ll.CPKCS11Lib_Load(lib, "/nonexistent/bibliothèque-π.so") == -1
        assert "/nonexistent/bibliothèque-π.so" in capfd.readouterr().out


class TestUnloadAndDuplicate:
    def test_new_object_is_unloaded(self, ll, lib, fake):
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is False
        assert fake.log() == []

    def test_unload_finalises_once_then_reports_nothing_held(self, ll, lib, fake, fake_path):
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        fake.set_rv("C_Finalize", 5)  # ignored by Unload
        assert ll.CPKCS11Lib_Unload(lib) is True
        assert fake.call_count("C_Finalize") == 1
        assert ll.CPKCS11Lib_Unload(lib) is False
        assert fake.call_count("C_Finalize") == 1
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED

    def test_finalize_keeps_the_object_loaded(self, ll, lib, fake, fake_path):
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        assert ll.CPKCS11Lib_C_Finalize(lib) == 0
        fake.set_rv("C_Finalize", CKR_CRYPTOKI_NOT_INITIALIZED)
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Unload(lib) is True
        assert fake.call_count("C_Finalize") == 3

    def test_duplicate_shares_the_provider(self, ll, lib, fake, fake_path):
        other = ll.new_CPKCS11Lib()
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        assert ll.CPKCS11Lib_Duplicate(other, lib) is None
        assert ll.CPKCS11Lib_C_Finalize(other) == 0
        assert fake.call_count("C_Finalize") == 1
        assert ll.CPKCS11Lib_Unload(lib) is True
        # Only the unloaded one is unloaded; `other` is dropped unused.
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        ll.delete_CPKCS11Lib(other)

    def test_duplicate_of_unloaded_object(self, ll, lib):
        other = ll.new_CPKCS11Lib()
        ll.CPKCS11Lib_Duplicate(lib, other)
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED

    def test_delete_leaves_provider_initialised(self, ll, lib, fake, fake_path):
        first = ll.new_CPKCS11Lib()
        assert ll.CPKCS11Lib_Load(first, fake_path) == 0
        ll.delete_CPKCS11Lib(first)
        assert fake.call_count("C_Finalize") == 0
        fake.set_rv("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED)
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0

    def test_proxy_class(self, fake_path, fake):
        from pkcs11_lowlevel import LowLevel

        lib = LowLevel.CPKCS11Lib()
        assert lib.Load(fake_path) == 0
        assert lib.C_Initialize() == CKR_CRYPTOKI_ALREADY_INITIALIZED
        assert lib.Unload() is True


class TestSoftHSM:
    def test_load_initialise_finalise_unload(self, ll, lib, softhsm):
        assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
        assert ll.CPKCS11Lib_C_Initialize(lib) == CKR_CRYPTOKI_ALREADY_INITIALIZED
        assert ll.CPKCS11Lib_C_Finalize(lib) == 0
        assert ll.CPKCS11Lib_C_Finalize(lib) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_C_Initialize(lib) == 0
        assert ll.CPKCS11Lib_Unload(lib) is True
        assert ll.CPKCS11Lib_Unload(lib) is False

    def test_second_object_on_an_initialised_provider(self, ll, lib, softhsm):
        other = ll.new_CPKCS11Lib()
        assert ll.CPKCS11Lib_Load(lib, softhsm.path) == 0
        assert ll.CPKCS11Lib_Load(other, softhsm.path) == 0
        assert ll.CPKCS11Lib_Unload(other) is True
        ll.delete_CPKCS11Lib(other)

    def test_function_list_layout_matches_the_provider(self, softhsm):
        import subprocess

        checker = provider_library("fake_provider").replace("libfake_provider.so", "layout_check")
        result = subprocess.run([checker, softhsm.path], capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "68 entries match" in result.stdout
