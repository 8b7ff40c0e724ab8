"""The forms a writer may leave a secret in, for the tests that search for secrets that must stay home:
a 64-bit number's texts and bytes, its 32-bit halves as decimal words, and any bytes' hex and Base64.
Python standard library only.

    import sys; sys.path.insert(0, 'tests/tools')
    import secret_forms
    secret_forms.number_bytes(v)    # {form: bytes}: signed and unsigned decimal, 8 bytes either way round,
                                    # the two big-endian 32-bit words low half first (a compiled image's)
    secret_forms.halves(v)          # [low, high]: each a set of its decimal texts, unsigned and signed
    secret_forms.base64_cores(data) # [(k, core)]: the Base64 of data after k bytes (k = 0, 1, 2), cut to the
                                    # characters that data alone decides
    secret_forms.encodings(data)    # {suffix: bytes}: data as it is, hex in either case, and every Base64
                                    # core in the standard and the URL alphabet
"""
import base64
import struct


def number_bytes(v):
    u = v % (1 << 64)
    return {"decimal": str(v).encode(), "unsigned decimal": str(u).encode(), "big-endian": struct.pack(">Q", u),
            "little-endian": struct.pack("<Q", u), "image words": struct.pack(">II", u & 0xffffffff, u >> 32)}


def halves(v):
    u = v % (1 << 64)
    out = []
    for word in (u & 0xffffffff, u >> 32):
        signed = word - (1 << 32) if word >= 1 << 31 else word
        out.append({str(word).encode(), str(signed).encode()})
    return out


def base64_cores(data):
    # After k bytes of something else the first characters also carry those bytes' bits, and the last
    # ones what follows: only the characters in between are data's in any text that holds it.
    out = []
    for k in range(3):
        b = base64.b64encode(b"\0" * k + data)
        out.append((k, b[(8 * k + 5) // 6:(8 * (k + len(data))) // 6]))
    return out


def url_alphabet(core):
    return core.replace(b"+", b"-").replace(b"/", b"_")


def encodings(data):
    out = {"": data, " hex": data.hex().encode(), " HEX": data.hex().upper().encode()}
    for k, core in base64_cores(data):
        out[" base64+%d" % k] = core
        out[" base64url+%d" % k] = url_alphabet(core)
    return out
