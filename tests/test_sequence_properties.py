"""Random sequences of operations on ckbytelist, ckulonglist and ckattrlist,
checked step by step against a plain Python list as the model: indexing,
slices with steps, assignment and deletion, insert and erase through
iterators, resize, pop, swap, and views and iterators kept across changes
(each either still agrees with the model or is refused, never reads freed
memory). Derandomized, with modest example counts, so the suite stays fast
and repeatable; the sanitizer run checks the memory side."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from pkcs11_lowlevel import LowLevel as L

from support.constants import ULONG_MAX
from support.messages import exactly


SETTINGS = settings(max_examples=150, derandomize=True, database=None, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


class Kind:
    """How elements of one list type are made, compared and drawn."""

    def __init__(self, cls, element):
        self.cls, self.element = cls, element

    def make(self, value):
        return value

    def read(self, item):
        return item


class AttrKind(Kind):
    def make(self, value):
        a = L.CK_ATTRIBUTE_SMART()
        a.SetNum(value[0], value[1])
        return a

    def read(self, item):
        return (item.GetType(), item.GetNum())


KINDS = {
    "ckbytelist": Kind(L.ckbytelist, st.integers(0, 255)),
    "ckulonglist": Kind(L.ckulonglist, st.integers(0, ULONG_MAX)),
    "ckattrlist": AttrKind(L.ckattrlist, st.tuples(st.sampled_from([L.CKA_CLASS, L.CKA_KEY_TYPE, L.CKA_VALUE_LEN, L.CKA_MODULUS_BITS]),
                                             st.integers(0, 1000))),
}

index = st.integers(-12, 12)
bound = st.one_of(st.none(), st.integers(-12, 12))
step = st.one_of(st.none(), st.integers(-4, 4).filter(bool))


def operations(element):
    values = st.lists(element, max_size=6)
    return st.lists(st.one_of(
        st.tuples(st.just("get"), index),
        st.tuples(st.just("getslice"), bound, bound, step),
        st.tuples(st.just("set"), index, element),
        st.tuples(st.just("setslice"), bound, bound, values),
        st.tuples(st.just("setext"), bound, bound, step, values),
        st.tuples(st.just("del"), index),
        st.tuples(st.just("delslice"), bound, bound, step),
        st.tuples(st.just("insert"), st.integers(0, 12), element),
        st.tuples(st.just("insertn"), st.integers(0, 12), st.integers(0, 3), element),
        st.tuples(st.just("erase"), st.integers(0, 12)),
        st.tuples(st.just("erase2"), st.integers(0, 12), st.integers(0, 12)),
        st.tuples(st.just("resize"), st.integers(0, 10)),
        st.tuples(st.just("resizev"), st.integers(0, 10), element),
        st.tuples(st.just("append"), element),
        st.tuples(st.just("pop")),
        st.tuples(st.just("swap"), values),
        st.tuples(st.just("clear")),
        st.tuples(st.just("view"), index),
        st.tuples(st.just("iter"), st.integers(0, 12)),
    ), max_size=25)


def default(kind):
    return (0, 0) if isinstance(kind, AttrKind) else 0


def apply(kind, lst, model, op, views, iterators):
    name, args = op[0], op[1:]
    if name == "get":
        i, = args
        if -len(model) <= i < len(model):
            assert kind.read(lst[i]) == model[i]
        else:
            with pytest.raises(IndexError, match=exactly("index out of range")):
                lst[i]
    elif name == "getslice":
        s = slice(*args)
        assert [kind.read(x) for x in lst[s]] == model[s]
    elif name == "set":
        i, v = args
        if -len(model) <= i < len(model):
            lst[i] = kind.make(v)
            model[i] = v
    elif name == "setslice":
        start, stop, vs = args
        lst[start:stop] = kind.cls([kind.make(v) for v in vs])
        model[start:stop] = vs
    elif name == "setext":
        start, stop, stp, vs = args
        s = slice(start, stop, stp)
        size = len(model[s])
        vs = (vs * (size + 1))[:size] if vs else [default(kind)] * size
        lst[s] = kind.cls([kind.make(v) for v in vs])
        model[s] = vs
    elif name == "del":
        i, = args
        if -len(model) <= i < len(model):
            del lst[i]
            del model[i]
    elif name == "delslice":
        s = slice(*args)
        del lst[s]
        del model[s]
    elif name == "insert":
        pos, v = args
        pos = min(pos, len(model))
        it = lst.insert(lst.begin() + pos, kind.make(v))
        model.insert(pos, v)
        assert kind.read(it.value()) == v
    elif name == "insertn":
        pos, n, v = args
        pos = min(pos, len(model))
        lst.insert(lst.begin() + pos, n, kind.make(v))
        model[pos:pos] = [v] * n
    elif name == "erase":
        pos, = args
        if pos < len(model):
            lst.erase(lst.begin() + pos)
            del model[pos]
    elif name == "erase2":
        a, b = sorted(args)
        b = min(b, len(model))
        a = min(a, b)
        lst.erase(lst.begin() + a, lst.begin() + b)
        del model[a:b]
    elif name == "resize":
        n, = args
        lst.resize(n)
        model[:] = (model + [default(kind)] * n)[:n]
    elif name == "resizev":
        n, v = args
        lst.resize(n, kind.make(v))
        model[:] = (model + [v] * n)[:n]
    elif name == "append":
        lst.append(kind.make(args[0]))
        model.append(args[0])
    elif name == "pop":
        if model:
            assert kind.read(lst.pop()) == model.pop()
        else:
            with pytest.raises(IndexError, match=exactly("pop from empty container")):
                lst.pop()
    elif name == "swap":
        other = kind.cls([kind.make(v) for v in args[0]])
        lst.swap(other)
        assert [kind.read(x) for x in other] == model
        model[:] = args[0]
    elif name == "clear":
        lst.clear()
        model.clear()
    elif name == "view":
        i, = args
        if isinstance(kind, AttrKind) and -len(model) <= i < len(model):
            views.append((i % len(model), lst[i]))
    elif name == "iter":
        pos, = args
        if pos < len(model):
            iterators.append((pos, lst.begin() + pos))


def check_kept(kind, model, views, iterators):
    """A view or iterator kept across changes reads the element now at its
    place, or is refused; it never reads what is no longer there."""
    for pos, view in views:
        try:
            got = kind.read(view)
        except ValueError:
            continue
        assert pos < len(model) and got == model[pos]
    for pos, it in iterators:
        try:
            got = kind.read(it.value())
        except (StopIteration, ValueError, IndexError):
            continue
        assert pos < len(model) and got == model[pos]


def run(kind, initial, ops):
    lst = kind.cls([kind.make(v) for v in initial])
    model = list(initial)
    views, iterators = [], []
    for op in ops:
        apply(kind, lst, model, op, views, iterators)
        assert [kind.read(x) for x in lst] == model
        assert len(lst) == len(model) and bool(lst) == bool(model)
        check_kept(kind, model, views, iterators)


@SETTINGS
@given(st.lists(KINDS["ckbytelist"].element, max_size=8), operations(KINDS["ckbytelist"].element))
def test_ckbytelist_behaves_as_a_list(initial, ops):
    run(KINDS["ckbytelist"], initial, ops)


@SETTINGS
@given(st.lists(KINDS["ckulonglist"].element, max_size=8), operations(KINDS["ckulonglist"].element))
def test_ckulonglist_behaves_as_a_list(initial, ops):
    run(KINDS["ckulonglist"], initial, ops)


@SETTINGS
@given(st.lists(KINDS["ckattrlist"].element, max_size=8), operations(KINDS["ckattrlist"].element))
def test_ckattrlist_behaves_as_a_list(initial, ops):
    run(KINDS["ckattrlist"], initial, ops)
