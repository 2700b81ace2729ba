"""Slots, tokens and mechanisms: C_GetSlotList, C_GetMechanismList,
C_InitToken and C_WaitForSlotEvent, against the fake provider (what reaches
the provider, what the list or result holds afterwards, providers that
report more than they were offered), SoftHSM2 (a token initialised through
the module, checked with softhsm2-util) and OpenSC's pkcs11-spy over
SoftHSM2 (what a real provider receives)."""
import os
import textwrap

import pytest

from pkcs11_lowlevel.LowLevel import CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED

from fake import CK_UNAVAILABLE_INFORMATION
from support.constants import TOP_BIT, ULONG_BITS, signed
from support.processes import calls, run_python


SPY = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"




def ulonglist(ll, values=()):
    lst = ll.new_ckulonglist()
    for v in values:
        ll.ckulonglist_append(lst, v)
    return lst


def items(ll, lst):
    return [ll.ckulonglist___getitem__(lst, i) for i in range(ll.ckulonglist_size(lst))]


class TestGetSlotList:
    @pytest.mark.parametrize("slots", [[], [1], [5, 3, 9, 0, 2 ** 32 + 7]])
    def test_count_then_fetch(self, ll, fake_lib, fake, slots):
        fake.set_ulongs("C_GetSlotList", slots)
        lst = ulonglist(ll, [77, 78])   # what the list held before is dropped
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, 1, lst) == 0
        assert items(ll, lst) == slots
        # Two calls even for no slots; the second offers a buffer of the
        # count the first one reported.
        assert calls(fake, "C_GetSlotList") == [
            "C_GetSlotList tokenPresent=0x1 pSlotList=null *pulCount=0x0",
            "C_GetSlotList tokenPresent=0x1 pSlotList=ptr *pulCount=0x%x" % len(slots)]

    @pytest.mark.parametrize("present, sent", [(True, 1), (False, 0), (0, 0), (255, 0xff)])
    def test_token_present_reaches_the_provider(self, ll, fake_lib, fake, present, sent):
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, present, ulonglist(ll)) == 0
        assert {line.split()[1] for line in calls(fake, "C_GetSlotList")} == {"tokenPresent=0x%x" % sent}

    @pytest.mark.parametrize("present, error", [(256, OverflowError), (-1, OverflowError), (1.0, TypeError),
                                                ("1", TypeError)])
    def test_token_present_refused(self, ll, fake_lib, fake, present, error):
        lst = ulonglist(ll, [4])
        with pytest.raises(error) as e:
            ll.CPKCS11Lib_C_GetSlotList(fake_lib, present, lst)
        assert str(e.value) == "in method 'CPKCS11Lib_C_GetSlotList', argument 2 of type 'unsigned char'"
        assert items(ll, lst) == [4] and calls(fake, "C_GetSlotList") == []

    def test_list_argument(self, ll, fake_lib, fake):
        with pytest.raises(ValueError) as e:
            ll.CPKCS11Lib_C_GetSlotList(fake_lib, 1, None)
        assert str(e.value) == ("invalid null reference in method 'CPKCS11Lib_C_GetSlotList', "
                                "argument 3 of type 'std::vector< unsigned long > &'")
        plain = [1, 2]
        with pytest.raises(TypeError) as e:
            ll.CPKCS11Lib_C_GetSlotList(fake_lib, 1, plain)
        assert str(e.value) == "in method 'CPKCS11Lib_C_GetSlotList', argument 3 of type 'std::vector< unsigned long > &'"
        assert plain == [1, 2] and calls(fake, "C_GetSlotList") == []

    def test_not_loaded_leaves_the_list(self, ll, lib):
        lst = ulonglist(ll, [3])
        assert ll.CPKCS11Lib_C_GetSlotList(lib, 1, lst) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert items(ll, lst) == [3]

    @pytest.mark.parametrize("call, rv", [(1, 0x5), (1, TOP_BIT | 0x1234), (2, 0x30), (2, TOP_BIT)])
    def test_failure_empties_the_list(self, ll, fake_lib, fake, call, rv):
        fake.set_ulongs("C_GetSlotList", [1, 2])
        fake.set_rv("C_GetSlotList", rv, call=call)
        lst = ulonglist(ll, [9, 9, 9])
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, 0, lst) == signed(rv)
        assert items(ll, lst) == []
        assert fake.call_count("C_GetSlotList") == call   # no second call after a failed first

    @pytest.mark.parametrize("first", [0, 2])
    def test_slots_added_between_the_calls_no_retry(self, ll, fake_lib, fake, first):
        fake.set_ulongs("C_GetSlotList", [1, 2, 3])
        fake.set_claimed_len("C_GetSlotList", first, call=1)
        lst = ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, 0, lst) == CKR_BUFFER_TOO_SMALL
        assert items(ll, lst) == [] and fake.call_count("C_GetSlotList") == 2

    @pytest.mark.parametrize("claim", [3, 1000, CK_UNAVAILABLE_INFORMATION])
    def test_fetch_claiming_more_than_the_buffer_reads_only_the_buffer(self, ll, fake_lib, fake, claim):
        fake.set_ulongs("C_GetSlotList", [7, 8])
        fake.set_claimed_len("C_GetSlotList", claim, call=2)
        lst = ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, 0, lst) == 0
        assert items(ll, lst) == [7, 8]

    def test_fetch_claiming_fewer_keeps_fewer(self, ll, fake_lib, fake):
        fake.set_ulongs("C_GetSlotList", [7, 8])
        fake.set_claimed_len("C_GetSlotList", 1, call=2)
        lst = ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetSlotList(fake_lib, 0, lst) == 0
        assert items(ll, lst) == [7]

    @pytest.mark.fresh_interpreter
    def test_unavailable_count_is_a_memory_error(self, fake_path):
        # No buffer can hold CK_UNAVAILABLE_INFORMATION slots: MemoryError,
        # with the list already emptied and no second call.
        out = run_python(textwrap.dedent("""
            from pkcs11_lowlevel import LowLevel as L
            from fake import FakeProvider, CK_UNAVAILABLE_INFORMATION
            fake = FakeProvider(%r)
            fake.set_claimed_len("C_GetSlotList", CK_UNAVAILABLE_INFORMATION, call=1)
            lib = L.CPKCS11Lib()
            assert lib.Load(%r) == 0
            lst = L.ckulonglist([5])
            try:
                lib.C_GetSlotList(0, lst)
            except MemoryError:
                print("MemoryError", list(lst), fake.call_count("C_GetSlotList"))
            lib.Unload()
            """ % (fake_path, fake_path)))
        assert out.returncode == 0, out.stderr
        assert out.stdout.split("\n")[0] == "MemoryError [] 1"


class TestGetMechanismList:
    def test_one_call_into_1024_entries(self, ll, fake_lib, fake):
        lst = ulonglist(ll, [1, 2, 3, 4, 5, 6, 7, 8])
        assert ll.CPKCS11Lib_C_GetMechanismList(fake_lib, 9, lst) == 0
        assert items(ll, lst) == [ll.CKM_RSA_PKCS_KEY_PAIR_GEN, ll.CKM_RSA_PKCS, ll.CKM_SHA256,
                                  ll.CKM_AES_KEY_GEN, ll.CKM_AES_CBC, ll.CKM_AES_GCM]
        assert calls(fake, "C_GetMechanismList") == [
            "C_GetMechanismList slotID=0x9 pMechanismList=ptr *pulCount=0x400"]

    @pytest.mark.parametrize("count, rv", [(0, 0), (1024, 0), (1025, CKR_BUFFER_TOO_SMALL)])
    def test_limits(self, ll, fake_lib, fake, count, rv):
        mechanisms = [0x80000000 + i for i in range(count)]
        fake.set_ulongs("C_GetMechanismList", mechanisms)
        lst = ulonglist(ll, [1])
        assert ll.CPKCS11Lib_C_GetMechanismList(fake_lib, 1, lst) == rv
        assert items(ll, lst) == (mechanisms if rv == 0 else [])
        assert fake.call_count("C_GetMechanismList") == 1

    @pytest.mark.parametrize("claim", [1025, 100000, CK_UNAVAILABLE_INFORMATION])
    def test_count_beyond_the_buffer_reads_only_the_buffer(self, ll, fake_lib, fake, claim):
        fake.set_ulongs("C_GetMechanismList", [0x1, 0x2, 0x3])
        fake.set_claimed_len("C_GetMechanismList", claim)
        lst = ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetMechanismList(fake_lib, 1, lst) == 0
        got = items(ll, lst)
        # The whole buffer and nothing past it; what the provider did not
        # write is zero.
        assert len(got) == 1024 and got[:3] == [1, 2, 3] and set(got[3:]) == {0}

    @pytest.mark.parametrize("rv", [0x3, TOP_BIT | 0x5])
    def test_failure_empties_the_list(self, ll, fake_lib, fake, rv):
        fake.set_rv("C_GetMechanismList", rv)
        fake.write_on_error("C_GetMechanismList")
        lst = ulonglist(ll, [1])
        assert ll.CPKCS11Lib_C_GetMechanismList(fake_lib, 1, lst) == signed(rv)
        assert items(ll, lst) == []

    def test_not_loaded_and_argument_errors(self, ll, lib):
        lst = ulonglist(ll, [3])
        assert ll.CPKCS11Lib_C_GetMechanismList(lib, 1, lst) == CKR_CRYPTOKI_NOT_INITIALIZED
        assert items(ll, lst) == [3]
        with pytest.raises(ValueError) as e:
            ll.CPKCS11Lib_C_GetMechanismList(lib, 1, None)
        assert str(e.value) == ("invalid null reference in method 'CPKCS11Lib_C_GetMechanismList', "
                                "argument 3 of type 'std::vector< unsigned long > &'")
        with pytest.raises(TypeError):
            ll.CPKCS11Lib_C_GetMechanismList(lib, 1, [])


class TestInitToken:
    @pytest.mark.parametrize("label, sent", [
        ("A" * 32, b"A" * 32),
        ("short", b"short" + b" " * 27),
        ("", b" " * 32),
        ("\u00e9t\u00e9", "\u00e9t\u00e9".encode() + b" " * 27),
        ("\u00e9" * 15 + "x", ("\u00e9" * 15 + "x").encode() + b" "),   # 31 bytes: one blank
        ("\u00e9" * 16, ("\u00e9" * 16).encode()),                      # exactly 32 bytes
        ("L" * 40, b"L" * 32),                                          # read up to 32
    ])
    def test_label_reaches_the_provider_as_32_bytes(self, ll, fake_lib, fake, label, sent):
        assert ll.CPKCS11Lib_C_InitToken(fake_lib, 3, b"so-pin", label) == 0
        assert fake.last_input("C_InitToken.pLabel") == sent
        assert len(sent) == 32

    def test_none_label_is_a_null_pointer(self, ll, fake_lib, fake):
        assert ll.CPKCS11Lib_C_InitToken(fake_lib, 3, b"so-pin", None) == CKR_ARGUMENTS_BAD
        assert calls(fake, "C_InitToken")[0].endswith("pLabel=null")

    @pytest.mark.parametrize("pin, logged", [
        (b"1234", "pPin=ptr ulPinLen=0x4 pPin[]=31323334"),
        ([0, 255], "pPin=ptr ulPinLen=0x2 pPin[]=00ff"),
        (b"", "pPin=null ulPinLen=0x0"),
    ])
    def test_pin_and_slot(self, ll, fake_lib, fake, pin, logged):
        assert ll.CPKCS11Lib_C_InitToken(fake_lib, 2 ** 32 + 1, pin, "t") == 0
        assert calls(fake, "C_InitToken") == [
            "C_InitToken slotID=0x100000001 %s pLabel=ptr pLabel[]=74%s" % (logged, "20" * 31)]

    @pytest.mark.parametrize("args, argnum, type_text, error", [
        ((1, "1234", "t"), 3, "std::vector< unsigned char >", TypeError),
        ((1, b"1234", b"label"), 4, "char const *", TypeError),
        ((1, b"1234", 5), 4, "char const *", TypeError),
        ((-1, b"1234", "t"), 2, "unsigned long", OverflowError),
        ((1, [256], "t"), 3, "std::vector< unsigned char >", TypeError),
    ])
    def test_argument_errors(self, ll, fake_lib, fake, args, argnum, type_text, error):
        with pytest.raises(error) as e:
            ll.CPKCS11Lib_C_InitToken(fake_lib, *args)
        assert str(e.value) == "in method 'CPKCS11Lib_C_InitToken', argument %d of type '%s'" % (argnum, type_text)
        assert calls(fake, "C_InitToken") == []

    def test_forced_code_and_not_loaded(self, ll, lib, fake, fake_path):
        assert ll.CPKCS11Lib_C_InitToken(lib, 1, b"", "t") == CKR_CRYPTOKI_NOT_INITIALIZED
        assert ll.CPKCS11Lib_Load(lib, fake_path) == 0
        fake.set_rv("C_InitToken", TOP_BIT | 0x77)
        assert ll.CPKCS11Lib_C_InitToken(lib, 1, b"", "t") == signed(TOP_BIT | 0x77)


class TestWaitForSlotEvent:
    def test_int_slot(self, ll, fake_lib, fake):
        fake.set_out_ulong("C_WaitForSlotEvent", 2 ** 32 + 5)
        result = ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, ll.CKF_DONT_BLOCK, 4)
        assert result == [0, 2 ** 32 + 5]
        assert calls(fake, "C_WaitForSlotEvent") == [
            "C_WaitForSlotEvent flags=0x1 pSlot=ptr *pSlot=0x4 pReserved=null"]

    @pytest.mark.parametrize("name", ["CK_SESSION_HANDLE", "CK_OBJECT_HANDLE"])
    def test_holder_slot(self, ll, fake_lib, fake, name):
        holder = getattr(ll, "new_" + name)()
        getattr(ll, name + "_assign")(holder, 6)
        fake.set_out_ulong("C_WaitForSlotEvent", 9)
        rv, slot = ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, 0, holder)
        assert rv == 0 and getattr(ll, name + "_value")(holder) == 9
        assert "*pSlot=0x6" in calls(fake, "C_WaitForSlotEvent")[0]
        # A non-owning unsigned long * over the holder's own storage.
        assert "unsigned long *" in repr(slot) and int(slot) == int(holder)
        assert not slot.own()
        assert ll.CK_SESSION_HANDLE_value(ll.CK_SESSION_HANDLE_frompointer(slot)) == 9

    def test_none_slot(self, ll, fake_lib, fake):
        assert ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, 0, None) == [CKR_ARGUMENTS_BAD, None]
        assert "pSlot=null" in calls(fake, "C_WaitForSlotEvent")[0]

    def test_forced_code(self, ll, fake_lib, fake):
        fake.set_rv("C_WaitForSlotEvent", ll.CKR_NO_EVENT)
        assert ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, ll.CKF_DONT_BLOCK, 3) == [ll.CKR_NO_EVENT, 3]
        fake.set_rv("C_WaitForSlotEvent", TOP_BIT | 1)
        assert ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, 0, 3) == [signed(TOP_BIT | 1), 3]

    def test_not_loaded(self, ll, lib):
        assert ll.CPKCS11Lib_C_WaitForSlotEvent(lib, 0, 5) == [CKR_CRYPTOKI_NOT_INITIALIZED, 5]

    @pytest.mark.parametrize("slot, error", [(-1, OverflowError), (2 ** ULONG_BITS, OverflowError),
                                             ("1", TypeError), (1.0, TypeError), (b"", TypeError)])
    def test_slot_refused(self, ll, fake_lib, fake, slot, error):
        with pytest.raises(error) as e:
            ll.CPKCS11Lib_C_WaitForSlotEvent(fake_lib, 0, slot)
        assert str(e.value) == "in method 'CPKCS11Lib_C_WaitForSlotEvent', argument 3 of type 'unsigned long'"
        assert calls(fake, "C_WaitForSlotEvent") == []


class TestSoftHSM:
    def test_slot_list_matches_softhsm2_util(self, ll, softhsm_lib, softhsm):
        every, present = ulonglist(ll), ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetSlotList(softhsm_lib, False, every) == 0
        assert ll.CPKCS11Lib_C_GetSlotList(softhsm_lib, True, present) == 0
        assert set(items(ll, every)) == set(softhsm.show_slots())
        assert softhsm.token_slot() in items(ll, present)

    def test_mechanism_list(self, ll, softhsm_lib, softhsm):
        lst = ulonglist(ll)
        assert ll.CPKCS11Lib_C_GetMechanismList(softhsm_lib, softhsm.token_slot(), lst) == 0
        got = items(ll, lst)
        assert {ll.CKM_SHA256, ll.CKM_AES_CBC, ll.CKM_RSA_PKCS} <= set(got) and len(got) == len(set(got))
        assert ll.CPKCS11Lib_C_GetMechanismList(softhsm_lib, 0xDEAD, lst) == ll.CKR_SLOT_ID_INVALID
        assert items(ll, lst) == []

    def test_wait_for_slot_event_without_blocking(self, ll, softhsm_lib):
        assert ll.CPKCS11Lib_C_WaitForSlotEvent(softhsm_lib, ll.CKF_DONT_BLOCK, 0) == [ll.CKR_NO_EVENT, 0]

    def test_init_token_on_a_free_slot(self, ll, softhsm_lib, softhsm):
        free = [slot for slot, info in softhsm.show_slots().items()
                if info.get("Token info", {}).get("Initialized", "").strip() == "no"]
        assert free, "SoftHSM2 always offers one free slot"
        label = "init-\u00e9"    # 7 bytes in UTF-8, padded by the module
        assert ll.CPKCS11Lib_C_InitToken(softhsm_lib, free[0], b"so-pin-1", label) == 0
        slots = softhsm.show_slots()
        tokens = [info["Token info"] for info in slots.values() if "Token info" in info]
        # softhsm2-util prints the label field as stored: 32 bytes, blank-padded.
        assert any(t["Label"].rstrip() == label and len(t["Label"].encode()) == 32 for t in tokens), tokens
        # Re-initialising with the wrong SO PIN is refused by the token.
        info = ll.new_CK_TOKEN_INFO()
        assert ll.CPKCS11Lib_C_GetTokenInfo(softhsm_lib, free[0], info) == 0
        assert ll.CK_TOKEN_INFO_GetLabel(info) == label + " " * (32 - len(label.encode()))
        assert ll.CPKCS11Lib_C_InitToken(softhsm_lib, free[0], b"wrong", label) == ll.CKR_PIN_INCORRECT


@pytest.mark.fresh_interpreter
def test_what_softhsm2_receives_through_pkcs11_spy(softhsm, tmp_path):
    """C_GetSlotList and C_Login with an empty PIN, as OpenSC's spy logs
    them between the module and SoftHSM2."""
    if not os.path.exists(SPY):
        pytest.fail("pkcs11-spy is not installed (Debian package opensc-pkcs11)")
    log = tmp_path / "spy.log"
    out = run_python(textwrap.dedent("""
        from pkcs11_lowlevel import LowLevel as L
        lib = L.CPKCS11Lib()
        assert lib.Load(%r) == 0
        slots = L.ckulonglist()
        print(lib.C_GetSlotList(True, slots), list(slots))
        session = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(%d, L.CKF_SERIAL_SESSION, session) == 0
        print(lib.C_Login(session, L.CKU_USER, L.ckbytelist()))
        lib.Unload()
        """ % (SPY, softhsm.token_slot())),
        env={"PKCS11SPY": softhsm.path, "PKCS11SPY_OUTPUT": str(log),
             # pkcs11-spy's own allocations are never freed, and it is
             # unloaded before they could be named in a suppression.
             **({"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"}
                if "ASAN_OPTIONS" in os.environ else {})})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("0 [") and str(softhsm.token_slot()) in lines[0]
    assert lines[1] == str(CKR_ARGUMENTS_BAD)     # SoftHSM2's answer to a null PIN
    text = log.read_text()
    entries = text.split("\n\n")
    slot_calls = [e for e in entries if ": C_GetSlotList\n" in e]
    assert len(slot_calls) == 2
    assert all("[in] tokenPresent = 0x1" in e for e in slot_calls)
    # The size query, then the fetch with a buffer of that count.
    count = len(lines[0].split(","))
    assert "Count is %d" % count in slot_calls[0]
    assert "Slot %d" % softhsm.token_slot() in slot_calls[1]
    assert all("[out] *pulCount = 0x%x" % count in e for e in slot_calls)
    login = [e for e in entries if ": C_Login\n" in e]
    assert len(login) == 1
    assert "[in] pPin[ulPinLen] NULL [size : 0x0 (0)]" in login[0]
    assert "Returned:  7 CKR_ARGUMENTS_BAD" in login[0]
