"""Differential test: bpreg against python's re over random expressions and texts.

The expected result is the earliest end of a match over all start offsets (only offset 0 for an
anchored expression), found with re.fullmatch over every substring. Every text is also scanned
split into chunks at random places: the result must not depend on the split.
"""
import random
import re
import subprocess
import sys

LETTERS = set(range(65, 91)) | set(range(97, 123))
DIGITS = set(range(48, 58))
CLASSES = {
    'a': LETTERS,
    'd': DIGITS,
    'w': LETTERS | DIGITS,
    's': {32, 9, 10, 13},
    'p': {v for v in range(33, 127)} - LETTERS - DIGITS,
    '.': set(range(256)),
}
ALPHABET = b'abcxAB1 -.|*^]\\\x80\xff\r'
OPERATORS = set(b'|?*+[\\^')
IN_BRACKET_SPECIAL = set(b']^-\\')


def class_set(letter):
    base = CLASSES[letter.lower()]
    return set(range(256)) - base if letter.isupper() else set(base)


def byte_text(b, special):
    """Our spelling of one literal byte."""
    if b in special:
        return b'\\' + bytes([b])
    if b >= 0x80 or b < 0x20:
        return b'\\x%02x' % b
    return bytes([b])


def random_atom(rng):
    """(our text, accepted byte set) of one position."""
    kind = rng.random()
    if kind < 0.55:
        b = rng.choice(ALPHABET)
        return byte_text(b, OPERATORS), {b}
    if kind < 0.75:
        letter = rng.choice('adwsp.ADWSP')
        return b'\\' + letter.encode(), class_set(letter)
    items, accepted = [], set()
    for _ in range(rng.randint(1, 3)):
        r = rng.random()
        if r < 0.5:
            b = rng.choice(ALPHABET)
            items.append(byte_text(b, IN_BRACKET_SPECIAL))
            accepted.add(b)
        elif r < 0.8:
            lo, hi = sorted(rng.sample(range(32, 127), 2))
            items.append(byte_text(lo, IN_BRACKET_SPECIAL) + b'-' + byte_text(hi, IN_BRACKET_SPECIAL))
            accepted |= set(range(lo, hi + 1))
        else:
            letter = rng.choice('adwsp.ADWSP')
            items.append(b'\\' + letter.encode())
            accepted |= class_set(letter)
    if rng.random() < 0.3:
        return b'[^' + b''.join(items) + b']', set(range(256)) - accepted
    return b'[' + b''.join(items) + b']', accepted


def py_set(accepted):
    if not accepted:
        return b'[^\\x00-\\xff]'
    return b'[' + b''.join(b'\\x%02x' % v for v in sorted(accepted)) + b']'


def random_expression(rng):
    anchored = rng.random() < 0.2
    alternatives = 1 if anchored else rng.randint(1, 3)
    ours, python, positions = [], [], 0
    for _ in range(alternatives):
        n = rng.randint(1, 5)
        o, p = b'', b''
        for k in range(n):
            text, accepted = random_atom(rng)
            q = b'' if k == n - 1 or rng.random() < 0.5 else rng.choice([b'?', b'*', b'+'])
            o += text + q
            p += py_set(accepted) + q
        positions += n
        ours.append(o)
        python.append(p)
    if positions > 32:
        return random_expression(rng)
    our = (b'^' if anchored else b'') + b'|'.join(ours)
    py = re.compile(b'(?:' + b'|'.join(python) + b')', re.DOTALL)
    return our, py, anchored


def earliest_end(py, text, anchored):
    for end in range(1, len(text) + 1):
        for start in ([0] if anchored else range(end)):
            if py.fullmatch(text, start, end):
                return end - 1
    return -1


def main():
    probe = sys.argv[1]
    rng = random.Random(20261212)
    cases, expected = [], []
    for _ in range(1500):
        our, py, anchored = random_expression(rng)
        for _ in range(4):
            text = bytes(rng.choice(ALPHABET + b'bbaa') for _ in range(rng.randint(0, 20)))
            want = earliest_end(py, text, anchored)
            splits = ['-'] + [','.join(str(c) for c in sorted(rng.sample(range(len(text) + 1), min(k, len(text) + 1))))
                              for k in (1, 2, 5)]
            for s in splits:
                cases.append('%s %s %s' % (our.hex() or '-', text.hex() or '-', s or '-'))
                expected.append((our, text, s, want))
    out = subprocess.run([probe], input='\n'.join(cases) + '\n', capture_output=True, text=True, check=True).stdout
    failures = 0
    for (our, text, split, want), line in zip(expected, out.splitlines(), strict=True):
        rc, end = map(int, line.split())
        if rc != 0 or end != want:
            failures += 1
            if failures <= 20:
                print('pattern %r text %r split %s: rc %d end %d, re says %d' % (our, text, split, rc, end, want))
    print('%d cases, %d failures' % (len(cases), failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
