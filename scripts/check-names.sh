#!/usr/bin/env bash
# Fails, listing file:line: name and the form wanted, when an identifier of the tree is
# not named as .clang-tidy says (readability-identifier-naming). Every C++ file in git
# is checked: the Linux files through a throwaway Linux build directory's
# compile_commands.json (Qt's generated headers made, nothing else built), the win32_*
# files and the other Windows-only programs through a throwaway mingw-w64 one, parsed by
# clang with mingw's headers, and the two host programs the Wine tests build themselves
# (tests/wine/*.cpp) with the flags those tests use. Headers are checked through the
# files that include them; one that no checked file includes is an error.
# "scripts/check-names.sh --fix" renames instead: clang-tidy's fixes, exported per file,
# deduplicated and applied with clang-apply-replacements; the files renamed in are then
# laid out again with clang-format.
# Runs ZANDREL_JOBS (or scripts/jobs.sh's count) clang-tidys at once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/jobs.sh

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *)
    echo "usage: scripts/check-names.sh [--fix]" >&2
    exit 2
    ;;
esac
for tool in clang-tidy clang-apply-replacements clang-format cmake ninja python3 x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" > /dev/null || {
    echo "check-names: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 2
  }
done
jobs="$(zandrel_jobs 512)"
began=$SECONDS
work="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-names.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The compile databases. Qt's moc and uic outputs are the only things made: by running
# CMake's autogen for each target that has one (its ninja target would first build the
# libraries the target links).
timeout 600 cmake -S . -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$work/linux.log" 2>&1 || {
  cat "$work/linux.log" >&2
  exit 2
}
while read -r info; do
  timeout 300 cmake -E cmake_autogen "$info" RelWithDebInfo > "$work/autogen.log" 2>&1 || {
    cat "$work/autogen.log" >&2
    exit 2
  }
done < <(find "$work/linux" -name AutogenInfo.json)
timeout 600 cmake -S . -B "$work/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZANDREL_BUILD_UI=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$work/windows.log" 2>&1 || {
  cat "$work/windows.log" >&2
  exit 2
}

# clang finds no C++ library in mingw's "12-posix" directory by itself: the mingw g++'s
# own C++ include directories are handed to it.
mingw_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
while read -r dir; do
  mingw_args+=("--extra-arg=-isystem$(readlink -f "$dir")")
done < <(x86_64-w64-mingw32-g++-posix -xc++ -E -v /dev/null 2>&1 |
  sed -n '/<\.\.\.> search starts/,/End of search/p' | grep '/include/c++')

# Which database checks which file: "linux", "windows" or "host" per line, then the file.
# Fails when a file in git is in no database, or a header is included by no checked file.
JOBS="$jobs" python3 - "$root" "$work" > "$work/plan" << 'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
root, work = sys.argv[1:3]
git = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True,
                     capture_output=True, text=True).stdout.split()
sources = [os.path.join(root, f) for f in git if f.endswith(".cpp")]
headers = {os.path.join(root, f) for f in git if f.endswith(".h")}
dbs = {}
for name in ("linux", "windows"):
    dbs[name] = {e["file"]: e for e in json.load(open(f"{work}/{name}/compile_commands.json"))}
# The programs tests/wine/*.sh compile on the host without CMake.
host = []
for f in ("tests/wine/pty_modem_shim.cpp", "tests/wine/serial_peer.cpp"):
    path = os.path.join(root, f)
    if path in sources:
        host.append({"directory": root, "file": path,
                     "command": f"c++ -std=c++20 -O2 -Wall -Wextra -fPIC -c {shlex.quote(path)}"})
os.makedirs(f"{work}/host", exist_ok=True)
json.dump(host, open(f"{work}/host/compile_commands.json", "w"))
dbs["host"] = {e["file"]: e for e in host}
plan, missing = [], []
for f in sources:
    for name in ("linux", "windows", "host"):
        if f in dbs[name]:
            plan.append((name, f))
            break
    else:
        missing.append(f)

def included(item):
    name, f = item
    entry = dbs[name][f]
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    out, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w == "-o":
            skip = True
        elif w != "-c":
            out.append(w)
    run = subprocess.run(out + ["-MM", "-MG", "-MF", "/dev/stdout"], cwd=entry["directory"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        sys.exit(f"check-names: cannot list what {f} includes")
    deps = run.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    return {os.path.normpath(os.path.join(entry["directory"], d)) for d in deps}

with ThreadPoolExecutor(max_workers=int(os.environ["JOBS"])) as pool:
    seen = set().union(*pool.map(included, plan))
for h in sorted(headers - seen):
    missing.append(h)
if missing:
    sys.stderr.write("check-names: no checked file compiles or includes these:\n")
    for f in missing:
        sys.stderr.write(f"  {os.path.relpath(f, root)}\n")
    sys.exit(1)
for name, f in plan:
    print(name, f)
PY

mkdir -p "$work/fixes" "$work/out"
i=0
while read -r db file; do
  i=$((i + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    extra=()
    [ "$db" = windows ] && extra=("${mingw_args[@]}")
    timeout 300 clang-tidy -p "$work/$db" --quiet "${extra[@]}" \
      --export-fixes="$work/fixes/$i.yaml" "$file" > "$work/out/$i.txt" 2>&1 ||
      echo "$file" > "$work/out/$i.failed"
  ) &
done < "$work/plan"
wait

# Lists what is misnamed (each place once, however many files include it), and with
# --fix applies the renames, each once.
status=0
python3 - "$root" "$work" "$fix" << 'PY' > "$work/report" || status=$?
import glob, os, re, subprocess, sys, yaml
root, work, fix = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
found, fixes, broken = {}, {}, []
for y in glob.glob(f"{work}/fixes/*.yaml"):
    with open(y) as f:
        doc = yaml.safe_load(f) or {}
    for d in doc.get("Diagnostics") or []:
        m = d["DiagnosticMessage"]
        if d["DiagnosticName"] != "readability-identifier-naming":
            continue
        if not m["FilePath"]:
            # A name defined on the command line (-DNAME): CMake's to choose, not ours.
            continue
        path, offset = os.path.normpath(m["FilePath"]), m["FileOffset"]
        wanted = None
        old = re.match(r"invalid case style for .* '(.*)'", m["Message"])
        for r in m.get("Replacements") or []:
            key = (os.path.normpath(r["FilePath"]), r["Offset"], r["Length"])
            # clang-tidy 14 puts a variable that a lambda captures by [&] or [=] in place
            # of that & or =: only replacements of the old name itself are kept.
            with open(key[0], "rb") as src:
                src.seek(key[1])
                if not old or src.read(key[2]).decode("utf-8", "replace") != old.group(1):
                    continue
            fixes[key] = r["ReplacementText"]
            if key[0] == path and key[1] == offset:
                wanted = r["ReplacementText"]
        found.setdefault((path, offset), (m["Message"], wanted))
for t in glob.glob(f"{work}/out/*.failed"):
    out = open(t[: -len(".failed")] + ".txt").read()
    errors = [l for l in out.splitlines() if ": error: " in l and "readability-identifier-naming" not in l]
    if errors or "identifier-naming" not in out:
        broken.append((open(t).read().strip(), errors or out.splitlines()[-20:]))
def line_of(path, offset):
    with open(path, "rb") as f:
        return f.read(offset).count(b"\n") + 1
rows = []
for (path, offset), (message, wanted) in found.items():
    m = re.match(r"invalid case style for (.*) '(.*)'", message)
    kind, name = (m.group(1), m.group(2)) if m else (message, "?")
    rows.append((os.path.relpath(path, root), line_of(path, offset), name, kind, wanted))
rows.sort()
for f, line, name, kind, wanted in rows:
    print(f"{f}:{line}: {name} ({kind}): wanted {wanted or '(no automatic rename)'}")
for f, lines in broken:
    print(f"check-names: clang-tidy could not check {os.path.relpath(f, root)}:", file=sys.stderr)
    for l in lines:
        print(f"  {l}", file=sys.stderr)
if fix and fixes:
    # clang-tidy renames a member everywhere but in designated initializers
    # ({.Name = ...}): those are renamed here, in every C++ file, for each public member
    # (only an aggregate's can be designated) whose every declaration gets the same new
    # name.
    members = {}
    for f, line, name, kind, wanted in rows:
        if kind == "public member" and wanted:
            members.setdefault(name, set()).add(wanted)
    members = {n: w.pop() for n, w in members.items() if len(w) == 1}
    if members:
        names = "|".join(re.escape(n) for n in sorted(members))
        designator = re.compile(r"[{,]\s*\.(" + names + r")\s*=(?!=)")
        for f in subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True,
                                capture_output=True, text=True).stdout.split():
            path = os.path.join(root, f)
            with open(path, "rb") as src:
                data = src.read().decode("utf-8")
            for m in designator.finditer(data):
                offset = len(data[: m.start(1)].encode("utf-8"))
                fixes[(path, offset, len(m.group(1).encode("utf-8")))] = members[m.group(1)]
    by_file = {}
    for (path, offset, length), text in sorted(fixes.items()):
        by_file.setdefault(path, []).append({"FilePath": path, "Offset": offset,
                                             "Length": length, "ReplacementText": text})
    os.makedirs(f"{work}/merged")
    with open(f"{work}/renamed", "w") as f:
        f.write("".join(p + "\n" for p in sorted(by_file)))
    with open(f"{work}/merged/renames.yaml", "w") as f:
        yaml.safe_dump({"MainSourceFile": "", "Diagnostics": [
            {"DiagnosticName": "readability-identifier-naming",
             "DiagnosticMessage": {"Message": "rename", "FilePath": p, "FileOffset": r[0]["Offset"],
                                   "Replacements": r}} for p, r in by_file.items()]}, f)
    print(f"check-names: {len(rows)} names to rename, {len(fixes)} places", file=sys.stderr)
if broken:
    sys.exit(2)
if rows and not fix:
    sys.exit(10)
PY
cat "$work/report"
if [ "$fix" -eq 1 ] && [ -d "$work/merged" ]; then
  clang-apply-replacements "$work/merged"
  # A rename makes lines longer or shorter, and so the comments aligned beside them: the
  # files renamed in are laid out again as .clang-format says.
  mapfile -t renamed < "$work/renamed"
  clang-format -i "${renamed[@]}"
fi
checked="$(wc -l < "$work/plan")"
took=$((SECONDS - began))
if [ "$status" -eq 0 ]; then
  if [ "$fix" -eq 1 ]; then
    echo "Renamed what clang-tidy could in $checked files (and the headers they include) in $took s; run it again to see what is left."
  else
    echo "All $checked C++ files (and the headers they include) are named as .clang-tidy says; checked in $took s."
  fi
else
  if [ "$status" -eq 10 ]; then
    echo "$(wc -l < "$work/report") names are not as .clang-tidy says (scripts/check-names.sh --fix renames what it can); $checked files checked in $took s." >&2
    exit 1
  fi
  exit "$status"
fi
