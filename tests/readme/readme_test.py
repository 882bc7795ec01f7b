#!/usr/bin/python3
"""The README's ```sh blocks, run in order as one shell session the way a
user would paste them: in a throwaway folder where `build` is the build
directory, with a throwaway HOME, TMPDIR and XDG_RUNTIME_DIR, and the user
PIN typed for OpenSSH through SSH_ASKPASS. Every command must work, except
that a command ending in `# fails: CODE` must fail and print CODE. What the
README starts (ssh-agent, p11-kit server) it must also stop.
Usage: readme_test.py BUILD_DIR README"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

USER_PIN = "30571946"
FENCE = re.compile(r"^(?P<indent> *)```(?P<info>\S*)\s*$")
FAILS = re.compile(r"^(?P<command>.*\S)\s+# fails: (?P<code>\S+)\s*$")


def sh_blocks(path):
    """(line number of the fence, lines) of every ```sh block."""
    blocks = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            fence = FENCE.match(line)
            if current is None:
                if fence:
                    current = (number, fence.group("info"), len(fence.group("indent")), [])
                continue
            if fence and fence.group("info") == "":
                if current[1] == "sh":
                    blocks.append((current[0], current[3]))
                current = None
                continue
            current[3].append((number, line[current[2]:]))
    if current is not None:
        sys.exit(f"FAIL: README.md:{current[0]}: block never closed")
    return blocks


def expect_failure(number, command, code):
    """Shell lines that run `command` and stop the session unless it fails
    and names `code`."""
    where = shlex.quote(f"README.md:{number}: {command}")
    return (f"if out=$( {{ set +x; {command} ; }} 2>&1 ); then\n"
            f"  echo \"FAIL: worked, but the README says it fails with {code}: \"{where}\n"
            f"  echo \"$out\"; exit 1\nfi\n"
            f"case \"$out\" in *{code}*) ;; *)\n"
            f"  echo \"FAIL: failed without {code}: \"{where}; echo \"$out\"; exit 1;;\nesac\n")


def session(blocks):
    script = [
        "set -eo pipefail",
        "trap 'echo \"FAIL: README command failed: $BASH_COMMAND\" >&2' ERR",
        # Whatever the README leaves running fails the test below and is
        # stopped here. (An ended daemon may stay a zombie.)
        "running() { local s; s=$(ps -o stat= -p \"$1\" 2>/dev/null) && [ \"${s#Z}\" = \"$s\" ]; }",
        "stop() { for p in \"${SSH_AGENT_PID:-}\" \"${P11_KIT_SERVER_PID:-}\"; do",
        "  if [ -n \"$p\" ] && running \"$p\"; then kill \"$p\"; fi; done; }",
        "trap stop EXIT",
        "PS4='+ '",
    ]
    for start, lines in blocks:
        script.append(f"set +x; echo '== README.md:{start}'; set -x")
        for number, line in lines:
            fails = FAILS.match(line)
            script.append(expect_failure(number, fails.group("command"), fails.group("code"))
                          if fails else line)
    script += [
        "set +x",
        "if [ -n \"${SSH_AGENT_PID:-}\" ] && running \"$SSH_AGENT_PID\"; then",
        "  echo 'FAIL: the README leaves ssh-agent running'; exit 1; fi",
        "if [ -n \"${P11_KIT_SERVER_PID:-}\" ] && running \"$P11_KIT_SERVER_PID\"; then",
        "  echo 'FAIL: the README leaves p11-kit server running'; exit 1; fi",
        "echo 'README: every block ran'",
    ]
    return "\n".join(script) + "\n"


def main():
    build = os.path.realpath(sys.argv[1])
    blocks = sh_blocks(sys.argv[2])
    if not blocks:
        sys.exit("FAIL: the README has no sh blocks")
    work = tempfile.mkdtemp(prefix="talvo-readme-")
    try:
        os.symlink(build, os.path.join(work, "build"))
        for d in ("home", "tmp", "run"):
            os.mkdir(os.path.join(work, d), 0o700)
        askpass = os.path.join(work, "askpass")
        with open(askpass, "w") as f:
            f.write(f"#!/bin/sh\necho {USER_PIN}\n")
        os.chmod(askpass, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "SSH_", "P11_KIT_", "TALVO_", "GNUTLS_"))
               and k not in ("DISPLAY", "OPENSSL_CONF")}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
                   XDG_RUNTIME_DIR=os.path.join(work, "run"), SSH_ASKPASS=askpass,
                   SSH_ASKPASS_REQUIRE="force")
        run = subprocess.run(["bash", "-c", session(blocks)], cwd=work, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        print(run.stdout)
        if run.returncode != 0:
            sys.exit(f"FAIL: the README's commands stopped (exit {run.returncode})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
