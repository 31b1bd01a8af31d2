#!/usr/bin/env python3
"""The commissioning walkthrough (docs/commissioning.md) run as it is written,
against the simulator, from steps 2 to 6: its fenced commands and its site
file, in a scratch folder that stands for the clone (build/ holds the
programs). Only the simulator's port is changed, to a free one. Everything
the walkthrough makes must lie in the folder that .gitignore keeps out."""

import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PATIENCE = 60  # seconds, for anything the walkthrough waits for


def fenced(text):
    """(language, body) of each fenced block, in order."""
    return re.findall(r"^```(\w+)\n(.*?)^```", text, re.M | re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def made_in(clone):
    """Every file and folder under the clone, build/ (a link) not followed."""
    found = set()
    for folder, dirs, files in os.walk(clone):
        for name in dirs + files:
            found.add(pathlib.Path(folder) / name)
    return found


def fail(why):
    print("walkthrough: " + why, file=sys.stderr)
    sys.exit(1)


def run(command, cwd):
    done = subprocess.run(["bash", "-e", "-c", command], cwd=cwd, capture_output=True, text=True,
                          timeout=PATIENCE)
    if done.returncode != 0:
        fail(f"exit {done.returncode} from:\n{command}\n{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    for name in ("doc", "gitignore", "build", "emulator"):
        parser.add_argument("--" + name, default="")
    args = parser.parse_args()
    if args.emulator:
        print("walkthrough: the programs run on this machine only; skipped")
        sys.exit(77)

    text = pathlib.Path(args.doc).read_text(encoding="utf-8")
    port = free_port()
    text = text.replace("127.0.0.1:5020", f"127.0.0.1:{port}")
    blocks = fenced(text)
    sh = [body for language, body in blocks if language == "sh"]
    sites = [body for language, body in blocks if language == "json"]
    # The steps as the walkthrough orders them; a changed walkthrough fails here.
    shapes = [("build", "cmake --build"), ("simulator", "kr40-sim --listen"),
              ("snapshot", "vornhost snapshot"), ("control", "vornhost control"),
              ("run", "vornhost run --config"), ("history", "vornhost history")]
    if len(sh) != len(shapes) or not sites:
        fail(f"{len(sh)} command blocks and {len(sites)} site files, not the walkthrough's steps")
    for (step, words), body in zip(shapes, sh):
        if words not in body:
            fail(f"the {step} step's block does not hold \"{words}\":\n{body}")
    saved = re.search(r"Save this as `([^`]+)`", text)
    if not saved:
        fail("no \"Save this as `FILE`\" for the site file")
    site_path = saved.group(1)
    folder = site_path.split("/")[0]
    if f"/{folder}/" not in pathlib.Path(args.gitignore).read_text().splitlines():
        fail(f"{folder}/, where the walkthrough works, is not in .gitignore")

    clone = pathlib.Path(tempfile.mkdtemp(prefix="walkthrough-"))
    sim = host = None
    try:
        # The clone's build folder: the programs, and the device profile beside the plug-in.
        (clone / "build").symlink_to(args.build, target_is_directory=True)
        vornhost = str(clone / "build" / "vornhost" / "vornhost")
        before = made_in(clone)

        sim = subprocess.Popen("exec " + sh[1].strip(), shell=True, cwd=clone,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if "listening" not in sim.stdout.readline():
            fail("the simulator did not start")
        document = run(sh[2], clone)
        if "\"开关机\"" not in document:
            fail("the snapshot holds no power state:\n" + document)
        if not run(sh[3], clone).startswith("result 1: confirmed by the unit"):
            fail("the setpoint was not confirmed")

        (clone / site_path).parent.mkdir(parents=True, exist_ok=True)
        (clone / site_path).write_text(sites[0], encoding="utf-8")
        host = subprocess.Popen("exec " + sh[4].strip(), shell=True, cwd=clone,
                                stderr=subprocess.PIPE, text=True)
        db = clone / folder / "history.db"
        deadline = time.monotonic() + PATIENCE
        while True:
            if host.poll() is not None:
                fail("run ended early:\n" + host.stderr.read())
            if time.monotonic() > deadline:
                fail("run stored no two records in time")
            if db.exists():
                done = subprocess.run([vornhost, "history", "--db", str(db)],
                                      capture_output=True, text=True)
                rows = done.stdout.splitlines()[1:]
                if done.returncode == 0 and rows and int(rows[0].split()[1]) >= 2:
                    break
            time.sleep(0.2)
        host.send_signal(signal.SIGTERM)
        if host.wait(timeout=PATIENCE) != 0:
            fail("run did not end cleanly:\n" + host.stderr.read())
        host = None
        run(sh[5], clone)

        made = made_in(clone) - before
        astray = sorted(str(p.relative_to(clone)) for p in made
                        if p.relative_to(clone).parts[0] != folder)
        if astray:
            fail("made outside " + folder + "/: " + ", ".join(astray))
        if not (clone / folder / "unit1.csv").exists():
            fail("export made no " + folder + "/unit1.csv")
        print("walkthrough: steps 2 to 6 ran as written")
    finally:
        for process in (host, sim):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(clone, ignore_errors=True)


if __name__ == "__main__":
    main()
