#!/usr/bin/env python3
"""Makes a component feed for the update stand-ins.

    make_feed.py FEED --signer CERT --key KEY \
        --component CLASS:TYPE:PLATFORM:LANGUAGE:REGION:OEM:VERSION:SOURCE_DIR ...

Each component's directory is zipped into FEED/packages/c<class>t<type>_<version>_merged.zip, the
index lists class, type, platform, language, region, oem, version, package, size and SHA-256, and
`openssl cms` signs the index (detached, DER) into FEED/index.p7s. Components already in FEED's index
stay unless a new one has the same class, type and version.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import zipfile


def zip_dir(source, target):
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(source):
            dirs.sort()
            if root != source and not dirs and not files:  # an empty folder goes in as its own entry
                info = zipfile.ZipInfo(os.path.relpath(root, source) + "/", date_time=(2026, 1, 1, 0, 0, 0))
                info.external_attr = (0o40000 | (os.stat(root).st_mode & 0o777)) << 16
                z.writestr(info, b"")
            for name in sorted(files):
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source)
                info = zipfile.ZipInfo(rel, date_time=(2026, 1, 1, 0, 0, 0))
                info.external_attr = (os.stat(path).st_mode & 0o777) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("feed")
    ap.add_argument("--signer", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--component", action="append", default=[])
    a = ap.parse_args()

    os.makedirs(os.path.join(a.feed, "packages"), exist_ok=True)
    index_path = os.path.join(a.feed, "index")
    lines = []
    if os.path.exists(index_path):
        with open(index_path) as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
    for spec in a.component:
        parts = spec.split(":", 7)
        if len(parts) != 8:
            sys.exit("bad component " + spec)
        cls, typ, plat, lang, region, oem, version, source = parts
        package = "packages/c%st%s_%s_merged.zip" % (cls, typ, version)
        path = os.path.join(a.feed, package)
        zip_dir(source, path)
        data = open(path, "rb").read()
        lines = [l for l in lines if l.split()[:2] != [cls, typ] or l.split()[6] != version]
        lines.append(" ".join([cls, typ, plat, lang, region, oem, version, package, str(len(data)),
                               hashlib.sha256(data).hexdigest()]))
    with open(index_path, "w") as f:
        f.write("# class type platform language region oem version package size sha256\n")
        for l in lines:
            if not l.startswith("#"):
                f.write(l + "\n")
    subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", index_path, "-signer", a.signer,
                    "-inkey", a.key, "-outform", "DER", "-out", os.path.join(a.feed, "index.p7s")],
                   check=True)


if __name__ == "__main__":
    main()
