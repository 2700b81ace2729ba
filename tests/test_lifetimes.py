"""Object lifetimes across the boundary: memory that a mechanism, a view, a
pointer, an iterator or a second library object refers to, objects deleted
while a call converts its arguments, deleted twice or used after their
delete, and raw-memory access past an object. Each case runs in a fresh
interpreter (under AddressSanitizer and UndefinedBehaviorSanitizer when the
suite runs through scripts/sanitize.sh, with the reports sent to the case's
own standard error) and must end cleanly with the sound result."""
import pytest

from pkcs11_lowlevel.LowLevel import CKR_CRYPTOKI_NOT_INITIALIZED

from support.cases import STALE_VIEW, run_case


# Every case loads the fake provider or may: without it they are skipped.
pytestmark = pytest.mark.usefixtures("fake_path")


# -- 1: a list that is the IV and the output of C_GenerateRandom -------------
@pytest.mark.fresh_interpreter
def test_random_iv_written_into_the_parameter_list_is_the_one_used(softhsm, softhsm_slot):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key, data = bytes(range(16)), b"sixteen byte msg and a tail"
    lines = run_case("""
        lib = L.CPKCS11Lib()
        assert lib.Load(%r) == 0
        s = L.CK_SESSION_HANDLE()
        assert lib.C_OpenSession(%d, L.CKF_SERIAL_SESSION | L.CKF_RW_SESSION, s) == 0
        assert lib.C_Login(s, L.CKU_USER, %r) == 0
        template = []
        for setter, kind, value in (("SetNum", L.CKA_CLASS, L.CKO_SECRET_KEY), ("SetNum", L.CKA_KEY_TYPE, L.CKK_AES),
                                    ("SetBool", L.CKA_TOKEN, False), ("SetBool", L.CKA_ENCRYPT, True),
                                    ("SetBin", L.CKA_VALUE, %r)):
            a = L.CK_ATTRIBUTE_SMART()
            getattr(a, setter)(kind, value)
            template.append(a)
        key = L.CK_OBJECT_HANDLE()
        assert lib.C_CreateObject(s, template, key) == 0
        iv = L.ckbytelist(16)
        mech = L.CK_MECHANISM()
        mech.mechanism = L.CKM_AES_CBC_PAD
        mech.pParameter = iv
        mech.ulParameterLen = 16
        assert lib.C_GenerateRandom(s, iv) == 0
        assert lib.C_EncryptInit(s, mech, key) == 0
        out = L.ckbytelist()
        assert lib.C_Encrypt(s, %r, out) == 0
        assert lib.C_Encrypt(s, %r, out) == 0
        print(bytes(iv).hex())
        print(bytes(out).hex())
        lib.Unload()
        """ % (softhsm.path, softhsm_slot, softhsm.user_pin.encode(), key, data, data),
        env={"SOFTHSM2_CONF": str(softhsm.conf)})
    iv, ciphertext = bytes.fromhex(lines[0]), bytes.fromhex(lines[1])
    assert iv != bytes(16)
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    assert unpadder.update(padded) + unpadder.finalize() == data


# -- 2: what a mechanism points at -------------------------------------------
GCM = """
    fake, lib, s = loaded()
    iv = L.ckbytelist(b"0123456789ab")
    g = L.CK_GCM_PARAMS()
    g.pIv = iv
    g.ulIvLen = 12
    g.ulTagBits = 128
    mech = L.CK_MECHANISM()
    mech.mechanism = L.CKM_AES_GCM
    mech.pParameter = g
    mech.ulParameterLen = L.CK_GCM_PARAMS_LENGTH
"""
LIST_PARAMETER = """
    fake, lib, s = loaded()
    iv = L.ckbytelist(b"0123456789abcdef")
    mech = L.CK_MECHANISM()
    mech.mechanism = L.CKM_AES_CBC
    mech.pParameter = iv
    mech.ulParameterLen = 16
"""


@pytest.mark.parametrize("setup, change", [
    (GCM, "ll.delete_ckbytelist(iv)"),
    (GCM, "g.ulIvLen = 64"),
    (GCM, "ll.delete_CK_GCM_PARAMS(g)"),
    (LIST_PARAMETER, "ll.delete_ckbytelist(iv)"),
    (LIST_PARAMETER, "mech.ulParameterLen = 64"),
], ids=["gcm-iv-deleted", "gcm-iv-length-too-large", "gcm-record-deleted", "parameter-list-deleted",
        "parameter-length-too-large"])
@pytest.mark.fresh_interpreter
def test_init_refuses_a_parameter_that_is_gone_or_too_short(setup, change):
    lines = run_case(setup + """
    %s
    outcome(lambda: lib.C_EncryptInit(s, mech, L.CK_OBJECT_HANDLE()))
    print(fake.call_count("C_EncryptInit"))
    """ % change)
    assert lines[0].startswith("raised ValueError: "), lines
    assert lines[1] == "0"


@pytest.mark.parametrize("setup, key, expected", [
    (GCM, "C_EncryptInit.pParameter.pIv", "X123456789ab"),
    (LIST_PARAMETER, "C_EncryptInit.pParameter", "X123456789abcdef"),
])
@pytest.mark.fresh_interpreter
def test_init_reads_the_current_bytes_of_a_grown_list(setup, key, expected):
    lines = run_case(setup + """
    for _ in range(4096):
        iv.append(7)                       # the storage moves
    iv[0] = ord("X")
    print(lib.C_EncryptInit(s, mech, L.CK_OBJECT_HANDLE()))
    print(fake.last_input(%r))
    """ % key)
    assert lines == ["0", repr(expected.encode())]


# -- 3: use after delete, and a second delete --------------------------------
@pytest.mark.parametrize("make, use, function", [
    ("L.CK_ATTRIBUTE_SMART()", "obj.GetLen()", "CK_ATTRIBUTE_SMART_GetLen"),
    ("L.CPKCS11Lib()", "obj.C_Finalize()", "CPKCS11Lib_C_Finalize"),
    ("L.CK_INFO()", "obj.GetManufacturerID()", "CK_INFO_GetManufacturerID"),
    ("L.CK_SESSION_HANDLE()", "obj.value()", "CK_SESSION_HANDLE_value"),
    ("L.CK_MECHANISM()", "obj.mechanism", "CK_MECHANISM_mechanism_get"),
    ("L.CK_GCM_PARAMS()", "obj.ulIvLen", "CK_GCM_PARAMS_ulIvLen_get"),
    ("L.ckbytelist(b'abc').begin()", "obj.value()", "SwigPyIterator_value"),
])
@pytest.mark.fresh_interpreter
def test_use_after_delete_is_refused(make, use, function):
    cls = make.split("(")[0].split(".")[1] if "begin" not in make else "SwigPyIterator"
    lines = run_case("""
        obj = %s
        raw = obj.this
        outcome(lambda: ll.delete_%s(obj))
        outcome(lambda: %s)
        outcome(lambda: ll.%s(raw))
        outcome(lambda: ll.delete_%s(obj))
        outcome(lambda: ll.delete_%s(raw))
        del obj, raw
        gc.collect()
        """ % (make, cls, use, function, cls, cls))
    message = "raised TypeError: in method '%s', argument 1 of type " % function
    assert lines[0] == "returned None"
    assert lines[1].startswith(message) and lines[2].startswith(message), lines
    assert lines[3:] == ["returned None", "returned None"]


# -- 4: deleting a view frees nothing ----------------------------------------
@pytest.mark.parametrize("action", [
    "outcome(lambda: ll.delete_CK_ATTRIBUTE_SMART(lst[1]))",
    "v = lst[1]\nv.thisown = True\nprint('view owns', v.thisown)\ndel v\ngc.collect()",
])
@pytest.mark.fresh_interpreter
def test_deleting_an_element_view_leaves_the_list_intact(action):
    lines = run_case("""
        lst = attrs(3)
        %s
        lst.append(L.CK_ATTRIBUTE_SMART())
        print(nums(lst), len(lst))
        del lst
        gc.collect()
        """ % action.replace("\n", "\n        "))
    assert lines[-1] == "[0, 1, 2, 0] 4"
    if "thisown" in action:
        assert lines[0] == "view owns False"


@pytest.mark.fresh_interpreter
def test_deleting_a_version_view_leaves_the_record_intact():
    lines = run_case("""
        info = L.CK_INFO()
        version = info.cryptokiVersion
        outcome(lambda: ll.delete_CK_VERSION(info.cryptokiVersion))
        outcome(lambda: ll.delete_CK_VERSION(version))
        print(version.major, info.cryptokiVersion.minor, repr(info.GetManufacturerID()))
        del info, version
        gc.collect()
        """)
    assert lines[-1] == "0 0 %r" % ("\0" * 32)


# -- 5: a stale element view reached around its proxy ------------------------


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("route", ["raw", "container-removed", "chained"])
def test_stale_view_is_refused_by_every_route(route):
    setup = {
        "raw": "target = view.this\nlst.clear()",
        # The view keeps its list alive: the list must shrink under it.
        "container-removed": "del view.__swig_container\ntarget = view\nlst.clear()\ndel lst\ngc.collect()",
        "chained": "target = L.CK_DATE()\nll.CK_DATE_swiginit(target, view.this)\nlst.clear()",
    }[route]
    lines = run_case("""
        lst = attrs(2)
        view = lst[0]
        %s
        outcome(lambda: ll.CK_ATTRIBUTE_SMART_GetNum(target))
        outcome(lambda: ll.CK_ATTRIBUTE_SMART_SetNum(target, 0x100, 7))
        """ % setup.replace("\n", "\n        "))
    assert lines == [STALE_VIEW % ("GetNum", "const "), STALE_VIEW % ("SetNum", "")]


# -- 6: a pointer keeps its holder alive ------------------------------------
@pytest.mark.fresh_interpreter
def test_pointer_from_cast_keeps_its_holder_alive():
    lines = run_case("""
        fake, lib, s = loaded()
        p = L.CK_SESSION_HANDLE().cast()
        for _ in range(100):
            L.CK_SESSION_HANDLE().assign(0xdead)     # reuse any freed holder
        gc.collect()
        box = L.CK_SESSION_HANDLE.frompointer(p)
        print(box.value())
        fake.set_out_ulong("C_GetObjectSize", 1234)
        print(lib.C_GetObjectSize(s, L.CK_OBJECT_HANDLE(), p), box.value())
        """)
    assert lines == ["0", "0 1234"]


# -- 7: an argument deleted while a later one is converted -------------------
@pytest.mark.parametrize("victim, cls, call, after", [
    ("lib", "CPKCS11Lib", "lib.C_CreateObject(s, seq, L.CK_OBJECT_HANDLE())", "lib.C_GetInfo(L.CK_INFO())"),
    ("mech", "CK_MECHANISM",
     "lib.C_GenerateKeyPair(s, mech, seq, [], L.CK_OBJECT_HANDLE(), L.CK_OBJECT_HANDLE())", "mech.mechanism"),
    ("s", "CK_SESSION_HANDLE", "lib.C_Login(s, L.CKU_USER, seq)", "s.value()"),
    ("target", "ckbytelist", "target.__setitem__(slice(0, 1), seq)", "list(target)"),
])
@pytest.mark.fresh_interpreter
def test_deleting_an_argument_during_conversion_is_refused(victim, cls, call, after):
    lines = run_case("""
        fake, lib, s = loaded()
        mech = L.CK_MECHANISM()
        mech.mechanism = L.CKM_AES_KEY_GEN
        target = L.ckbytelist(b"abc")
        victim = %s

        # An overloaded method reads the sequence twice: once to choose its
        # form, before the call holds anything, then to convert it.
        reads = [0]
        last_read = 2 if %r == "target" else 1

        class Seq:
            def __len__(self):
                return 1
            def __getitem__(self, i):
                if i:
                    raise IndexError(i)
                reads[0] += 1
                if reads[0] == last_read:
                    ll.delete_%s(victim)
                return L.CK_ATTRIBUTE_SMART() if %r in ("lib", "mech") else 1

        seq = Seq()
        before = %s
        outcome(lambda: %s)
        print(before == %s)
        """ % (victim, victim, cls, victim, after, call, after))
    assert lines[0].startswith("raised TypeError: "), lines
    assert lines[1] == "True"


# -- 8: two library objects sharing one provider -----------------------------
@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("first, second", [("a", "b"), ("b", "a")])
def test_unloading_one_of_two_sharing_objects(first, second):
    lines = run_case("""
        fake, a, s = loaded()
        b = L.CPKCS11Lib()
        b.Duplicate(a)
        print({first}.Unload())
        print({second}.C_GetInfo(L.CK_INFO()))
        print(b.Unload())
        """.format(first=first, second=second))
    assert lines == ["True", str(CKR_CRYPTOKI_NOT_INITIALIZED), "False"]


# -- 9: a provider whose function list has a null entry ----------------------
@pytest.mark.parametrize("function, call", [
    ("C_GetInfo", "lib.C_GetInfo(L.CK_INFO())"),
    ("C_GenerateRandom", "lib.C_GenerateRandom(s, L.ckbytelist(4))"),
    ("C_FindObjectsFinal", "lib.C_FindObjectsFinal(s)"),
    ("C_Finalize", "lib.C_Finalize()"),
])
@pytest.mark.fresh_interpreter
def test_null_function_list_entry_is_not_called(function, call):
    lines = run_case("""
        fake = FakeProvider(FAKE)
        fake.reset()
        fake.null_entry(%r)
        lib = L.CPKCS11Lib()
        print(lib.Load(FAKE))
        s = L.CK_SESSION_HANDLE()
        lib.C_OpenSession(1, L.CKF_SERIAL_SESSION, s)
        outcome(lambda: %s)
        print(fake.call_count(%r))
        print(lib.Unload())
        """ % (function, call, function))
    assert lines == ["0", "returned %d" % 0x54, "0", "True"]


# -- 10: iterator arithmetic that fails ---------------------------------------
@pytest.mark.fresh_interpreter
def test_failing_iterator_arithmetic_leaves_the_iterator_alone():
    lines = run_case("""
        lst = L.ckbytelist(b"abc")
        watch = weakref.ref(lst)
        it = lst.begin() + 2
        outcome(lambda: it.__iadd__(2))
        outcome(lambda: it.__isub__(3))
        outcome(lambda: it + 5)
        outcome(lambda: it - 3)
        def augmented():
            global it
            it += 2
        outcome(augmented)
        print(it.value())
        r = it.__iadd__(0)
        print(r is it)
        del r
        print(it.value())
        outcome(lambda: ll.SwigPyIterator___iadd__(None, 1))
        del it, lst
        gc.collect()
        print(watch() is None)
        """)
    stop = "raised StopIteration: "
    assert lines[:5] == [stop] * 5
    assert lines[5:8] == [str(ord("c")), "True", str(ord("c"))]
    assert lines[8].startswith("raised TypeError: in method 'SwigPyIterator___iadd__', argument 1 of type")
    assert lines[9] == "True"


# -- 11: huge slices and iterator arguments ----------------------------------
@pytest.mark.parametrize("make, items", [
    ("L.ckbytelist(b'abcdefghij')", "list"),
    ("L.ckulonglist(range(10))", "list"),
    ("attrs(10)", "nums"),
])
@pytest.mark.fresh_interpreter
def test_huge_slice_bounds_behave_like_a_python_list(make, items):
    lines = run_case("""
        big = 10**20
        lst, ref = %(make)s, list(range(10))
        def values(x):
            return %(items)s(x)
        print(values(lst[big:-big:-3]) == values(%(make)s)[big:-big:-3])
        print(values(lst[-big:big:4]) == values(%(make)s)[-big:big:4])
        lst2, ref2 = %(make)s, values(%(make)s)
        del lst2[big:-big:-3]
        del ref2[big:-big:-3]
        print(values(lst2) == ref2)
        lst3, ref3 = %(make)s, values(%(make)s)
        replacement = %(make)s[:4]
        lst3[big:-big:-3] = replacement
        ref3[big:-big:-3] = values(replacement)
        print(values(lst3) == ref3)
        """ % {"make": make, "items": items})
    assert lines == ["True"] * 4


@pytest.mark.fresh_interpreter
def test_iterator_sub_and_advance_limits():
    lines = run_case("""
        lst = L.ckbytelist(b"abc")
        it = lst.begin()
        outcome(lambda: ll.SwigPyIterator___sub__(it, 1, 2))
        outcome(lambda: it.advance(-2**63))
        outcome(lambda: it.advance(2**63 - 1))
        print(it.value())
        """)
    assert lines[0].startswith("raised TypeError: "), lines
    assert lines[1:] == ["raised StopIteration: ", "raised StopIteration: ", str(ord("a"))]


# -- 12: raw memory past an object -------------------------------------------
@pytest.mark.fresh_interpreter
def test_raw_memory_access_stays_within_the_object():
    lines = run_case("""
        outcome(lambda: ll.memmove(L.CK_SESSION_HANDLE(), "x" * 4096))
        outcome(lambda: ll.memmove(L.ckbytelist(b"ab"), "A" * 8))
        outcome(lambda: ll.cdata(L.CK_SESSION_HANDLE(), 1 << 16))
        outcome(lambda: ll.memmove(L.CK_SESSION_HANDLE(), None))
        for target in (L.ckbytelist(b"abcdefgh"), L.CK_ATTRIBUTE_SMART(), L.CPKCS11Lib(),
                       L.ckbytelist(b"abcdefgh").begin()):
            outcome(lambda: ll.memmove(target, "a"))
        h = L.CK_SESSION_HANDLE()
        h.assign(0x41)
        data = ll.cdata(h, 8)
        print(len(data), data[0])
        """)
    # An attribute's type, its first member, may be written; nothing else of
    # a list, an attribute, the library object or an iterator.
    assert [line.split(":")[0] for line in lines[:8]] == \
        ["raised ValueError"] * 3 + ["raised TypeError", "raised ValueError", "returned None"] + \
        ["raised ValueError"] * 2, lines
    assert lines[8] == "8 A"


# -- 13: the flat module alone --------------------------------------------------
@pytest.mark.fresh_interpreter
def test_flat_module_imported_first_alone():
    run_case("""
        from pkcs11_lowlevel import _LowLevel
        for _ in range(100):
            _LowLevel.new_CK_ATTRIBUTE_SMART()
        lst = _LowLevel.new_ckbytelist()
        for _ in range(100):
            _LowLevel.ckbytelist_get_allocator(lst)
        """, prelude="")


# -- 14: a NUL inside a path or a label --------------------------------------
@pytest.mark.fresh_interpreter
def test_nul_in_path_or_label_is_refused_before_any_call():
    lines = run_case("""
        fake = FakeProvider(FAKE)
        fake.reset()
        lib = L.CPKCS11Lib()
        outcome(lambda: lib.Load(FAKE + "\\0/other.so"))
        print(lib.C_GetInfo(L.CK_INFO()), fake.call_count("C_GetFunctionList"))
        fake, lib, s = loaded()
        outcome(lambda: lib.C_InitToken(1, b"1234", "label\\0x"))
        print(fake.call_count("C_InitToken"))
        """)
    assert lines[0].startswith("raised ValueError: "), lines
    assert lines[1] == "%d 0" % CKR_CRYPTOKI_NOT_INITIALIZED
    assert lines[2].startswith("raised ValueError: "), lines
    assert lines[3] == "0"


@pytest.mark.fresh_interpreter
def test_proxies_keep_this_in_a_slot_that_only_their_classes_can_name():
    """A proxy holds its pointer object in a slot, not a dictionary; other
    attributes still go to one, subclasses convert, and a class that borrows
    the slot's descriptor (whose offset belongs to another layout) is not
    read through it."""
    lines = run_case("""
        t = attrs(2)
        made = [L.ckbytelist(b"ab"), L.CK_SESSION_HANDLE(), next(iter(t)), L.CK_MECHANISM(), t[0]]
        print([(sorted(vars(o)), type(o.this).__name__) for o in made])
        made[0].note = 1
        print(vars(made[0]), bytes(made[0]), ll.ckbytelist_size(made[0]))
        class Sub(L.ckbytelist):
            pass
        print(bytes(Sub(b"xyz")), ll.ckbytelist_size(Sub(b"xyz")))
        class Borrowed:
            this = L.ckbytelist.this
        class Other:
            __slots__ = ("this",)
        class BorrowedOther:
            this = Other.this
        for cls in (Borrowed, BorrowedOther):
            outcome(lambda: ll.ckbytelist_size(cls()))
        """)
    refused = ("raised TypeError: in method 'ckbytelist_size', argument 1 of type "
               "'std::vector< unsigned char > const *'")
    # An element view keeps its list in the dictionary.
    assert lines[0] == repr([([], "SwigPyObject")] * 4 + [(["__swig_container"], "SwigPyObject")])
    assert lines[1:] == ["{'note': 1} b'ab' 2", "b'xyz' 3", refused, refused]
