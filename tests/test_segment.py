"""The path segment encoder against urllib.parse.quote(text, safe=""): every
code-point boundary it decides on, texts of each of the interpreter's three
string widths long enough to leave the on-stack buffer, arbitrary texts, and
a service address that is not ASCII, which joins the URL another way.

The URL is read off the recording stand-in for `requests`: the real one
would un-escape some bytes on its way to the wire.
"""

import urllib.parse
from datetime import timedelta

import pytest
from hypothesis import HealthCheck, given, settings as hsettings, strategies as st

import informations
from support import warning

EMOJI = "\U0001f3ac"


def quote(text):
    return urllib.parse.quote(text, safe="")


def full_info_url(fake_requests, text):
    """The URL getVodInfosFull(text) hands to `requests`."""
    fake_requests.calls.clear()
    # The stand-in answers 200 "null"; False would mean the call failed.
    assert informations.getVodInfosFull(text) is None
    (made,) = fake_requests.calls
    method, url = made.args
    assert method == "GET" and type(url) is str
    return url


@pytest.fixture
def prefix(known_settings):
    return f"http://{known_settings.apiIp}:{known_settings.apiPort}/info/full/"


# --------------------------------------------------------------------------
# Code-point boundaries

# Each range end the encoder tests, and the code point just past it.
BOUNDARIES = [
    "A", "Z", "a", "z", "0", "9",
    "@", "[", "`", "{", "/", ":",
    "-", ".", "_", "~", "%", " ", "+",
    "\x00", "\x01", "\x7f",              # ASCII ends
    "\x80", "\xbf", "\xc0", "\xff",      # latin-1: the widest one-byte string
    "\u0100", "\u07ff",                  # two UTF-8 bytes
    "\u0800", "\u0fff", "\u1000", "\u20ac", "\ud7ff",  # three, up to the surrogates
    "\ue000", "\uffff",                  # three again, after them, to the end of the BMP
    "\U00010000", "\U0003ffff", "\U00040000", "\U0010ffff",  # four
]

# The code point among neighbours: the wide stores of one code point pass its
# own characters and must be overwritten by the next one's. The neighbours
# also pick the string's width, so each code point goes through every copy of
# the encoder that can hold it.
CONTEXTS = [
    "{0}",
    "a{0}z",
    "{0}{0}{0}",
    "\xff{0}\xe9",
    "\u20ac{0}\u20ac",
    EMOJI + "{0}" + EMOJI,
]


@pytest.mark.parametrize("char", BOUNDARIES, ids=[f"U+{ord(c):04X}" for c in BOUNDARIES])
def test_boundary_code_point_is_quoted(fake_requests, prefix, char):
    # "." alone is a dot segment, refused rather than encoded.
    texts = [t for t in (context.format(char) for context in CONTEXTS) if t not in (".", "..")]
    sent = {text: full_info_url(fake_requests, text) for text in texts}
    assert sent == {text: prefix + quote(text) for text in texts}


SURROGATES = ["\ud800", "\udbff", "\udc00", "\udfff"]


@pytest.mark.parametrize("char", SURROGATES, ids=[f"U+{ord(c):04X}" for c in SURROGATES])
def test_surrogate_is_the_codecs_error(fake_requests, log, char):
    # UTF-8 has no bytes for a lone surrogate: the call fails with the
    # codec's own error and sends nothing.
    for context in CONTEXTS:
        text = context.format(char)
        with pytest.raises(UnicodeEncodeError) as reference:
            text.encode("utf-8")
        log.clear()
        assert informations.getVodInfosFull(text) is False, ascii(text)
        assert log.entries == [warning(str(reference.value))]
    assert fake_requests.calls == []


# --------------------------------------------------------------------------
# Long texts: past the 8192 bytes kept on the stack

STACK = 8192

LONG_TEXTS = {
    # One-byte strings: up to six characters per code point.
    "latin-1 widest": "\xe9" * 1500,
    "latin-1 mixed": "\xe9\xe9\xff\xffa\xc0 " * 250,
    "latin-1 ends in ASCII": "\xff" * 1500 + "a",
    # Two-byte strings: up to nine.
    "three-byte": "\u20ac" * 3000,
    "three-byte ends in ASCII": "\u20ac" * 3000 + "z",
    "BMP mixed": "\u20ac\u07ff\xe9a/\uffff" * 600,
    # Four-byte strings: up to twelve.
    "emoji": EMOJI * 3000,
    "emoji ends in ASCII": EMOJI * 3000 + "~",
    "all widths": ("a\xe9\u20ac" + EMOJI + "\U0010ffff/ ~\x00") * 400,
}
# Around the length where the room for the widest text of a width (its
# characters and the seven the last store may pass) leaves the stack: the
# last length kept there, then the next two, the second of which no longer
# fits there in any width.
for char, per in [("\xe9", 6), ("\u20ac", 9), ("\U0010ffff", 12)]:
    last_on_stack = (STACK - 7) // per
    for n in range(last_on_stack, last_on_stack + 3):
        LONG_TEXTS[f"U+{ord(char):04X} x {n}"] = char * n


@pytest.mark.parametrize("text", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_long_text_is_quoted(fake_requests, prefix, text):
    url = full_info_url(fake_requests, text)
    # Compared whole: a diff of two 36 kB texts is unreadable, so show
    # where they part first.
    expected = prefix + quote(text)
    if url != expected:
        at = next((i for i, (a, b) in enumerate(zip(url, expected)) if a != b), min(len(url), len(expected)))
        pytest.fail(f"lengths {len(url)} != {len(expected)} or differ at {at}: "
                    f"{url[at - 20:at + 20]!r} != {expected[at - 20:at + 20]!r}")


# --------------------------------------------------------------------------
# Any text

CHARACTERS = st.characters(blacklist_categories=("Cs",))
TEXTS = st.one_of(
    st.text(alphabet=CHARACTERS, max_size=3000),
    # Generated texts stay short; runs of a repeated piece reach the lengths
    # where the buffer moves to the heap, in any mix of widths.
    st.lists(st.tuples(st.text(alphabet=CHARACTERS, min_size=1, max_size=10), st.integers(1, 150)),
             min_size=1, max_size=4)
    .map(lambda runs: "".join(piece * n for piece, n in runs)),
)


@hsettings(
    max_examples=200,
    deadline=timedelta(seconds=2),
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                           HealthCheck.data_too_large],
)
@given(text=TEXTS.filter(lambda t: t not in (".", "..")))  # those two are refused on purpose
def test_any_text_is_quoted(fake_requests, prefix, text):
    assert full_info_url(fake_requests, text) == prefix + quote(text)


# --------------------------------------------------------------------------
# A service address or port that is not ASCII

NAMES = {
    "short": "film \xe7/7",
    "long": ("\xe9" + EMOJI + "a ") * 1000,
}

# function, its positional arguments after the name, address and port settings, path
SERVICES = [
    ("getVodInfosFull", (), "apiIp", "apiPort", "/info/full/"),
    ("change_status", ("done",), "apiVodIp", "apiVodPort", "/schedule/"),
]


@pytest.mark.parametrize("function, extra, ip, port, path", SERVICES, ids=[s[0] for s in SERVICES])
@pytest.mark.parametrize("address, port_text", [
    ("h\xf4te", None),
    ("\u4e3b\u673a.example", None),
    (None, "\uff18\uff11"),            # full-width "81"
    ("h\xf4te", "\uff18\uff11"),
], ids=["latin-1 address", "BMP address", "full-width port", "both"])
@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
def test_non_ascii_address_joins_the_same_url(known_settings, fake_requests, function, extra, ip, port,
                                              path, address, port_text, name):
    if address is not None:
        setattr(known_settings, ip, address)
    if port_text is not None:
        setattr(known_settings, port, port_text)
    getattr(informations, function)(name, *extra)
    (made,) = fake_requests.calls
    address_text = format(getattr(known_settings, ip))
    port_value = format(getattr(known_settings, port))
    assert made.args[1] == f"http://{address_text}:{port_value}{path}" + quote(name)
