"""Runs SWIG, or copies what the same run wrote before.

    swig_cached.py CACHE_DIR BUILD_DIR --inputs FILE... --outputs FILE... -- SWIG ARGS...

SWIG's output depends only on its version, its arguments and the files it
reads, not on the Python it is built for, so the build trees of one source
tree (each Python version, the sanitizer builds) can share it. The key is a
digest of SWIG's version text, the arguments (with the build tree's path
left out) and the contents of the input files; an empty CACHE_DIR runs SWIG
every time."""
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    cache, build = argv[0], argv[1]
    inputs = argv[argv.index("--inputs") + 1:argv.index("--outputs")]
    outputs = argv[argv.index("--outputs") + 1:argv.index("--")]
    command = argv[argv.index("--") + 1:]
    if not cache:
        return subprocess.call(command)
    digest = hashlib.sha256()
    digest.update(subprocess.run([command[0], "-version"], capture_output=True, check=True).stdout)
    for arg in command[1:]:
        digest.update(arg.replace(build, "<build>").encode() + b"\0")
    # By name and contents, not by path: the generated inputs lie in each
    # build tree.
    for name, data in sorted((os.path.basename(name), pathlib.Path(name).read_bytes()) for name in set(inputs)):
        digest.update(name.encode() + b"\0" + hashlib.sha256(data).digest())
    entry = pathlib.Path(cache) / digest.hexdigest()
    stored = [entry / ("%d-%s" % (i, os.path.basename(out))) for i, out in enumerate(outputs)]
    if not all(path.exists() for path in stored):
        status = subprocess.call(command)
        if status:
            return status
        # Written whole, then renamed: a parallel build never reads half an entry.
        entry.parent.mkdir(parents=True, exist_ok=True)
        staging = pathlib.Path(tempfile.mkdtemp(dir=entry.parent))
        for out, path in zip(outputs, stored):
            shutil.copyfile(out, staging / path.name)
        try:
            staging.rename(entry)
        except OSError:
            shutil.rmtree(staging)      # another build stored the same entry first
        return 0
    for out, path in zip(outputs, stored):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(path, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
