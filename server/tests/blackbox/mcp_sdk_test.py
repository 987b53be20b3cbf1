"""A real MCP client against the real server: the official TypeScript SDK
(pinned in server/tests/mcp_sdk/package.json) connects over streamable HTTP
and over stdio through --mcp-stdio, lists the tools and calls a few.

The SDK is installed with npm into a cache under the build folder. When npm
cannot fetch it (no registry reachable) the test is skipped, saying so."""

import json
import os
import shutil
import subprocess
import sys

from harness import Server, check, main

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_DIR = os.path.join(HERE, "..", "mcp_sdk")
SKIP = 77


def sdk_cache():
    build = os.environ.get("BRINDLEX_BUILD_DIR") or os.path.join(HERE, "..", "..", "..", "build")
    cache = os.path.join(build, "cache", "mcp-sdk")
    os.makedirs(cache, exist_ok=True)
    for name in ("package.json", "sdk_client.mjs"):
        shutil.copyfile(os.path.join(SDK_DIR, name), os.path.join(cache, name))
    marker = os.path.join(cache, "node_modules", "@modelcontextprotocol", "sdk", "package.json")
    want = json.load(open(os.path.join(SDK_DIR, "package.json")))["dependencies"]["@modelcontextprotocol/sdk"]
    have = json.load(open(marker))["version"] if os.path.exists(marker) else None
    if have != want:
        if not shutil.which("npm") or not shutil.which("node"):
            print("SKIP: node and npm are needed for the MCP SDK test")
            sys.exit(SKIP)
        done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=cache,
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            print("SKIP: npm could not fetch @modelcontextprotocol/sdk %s:\n%s" % (want, done.stderr[-2000:]))
            sys.exit(SKIP)
    return cache


def test_sdk_over_http_and_stdio(exe):
    cache = sdk_cache()
    with Server(exe).start() as srv:
        srv.load_registry()
        for args in (["http", str(srv.port), srv.token], ["stdio", os.path.abspath(exe), srv.home]):
            done = subprocess.run(["node", "sdk_client.mjs"] + args, cwd=cache, capture_output=True, text=True,
                                  timeout=120)
            print(done.stdout.strip())
            check(done.returncode == 0, "SDK client over %s failed:\n%s\n%s" % (args[0], done.stdout, done.stderr))
        srv.assert_healthy(None, "the MCP SDK client")


if __name__ == "__main__":
    main([test_sdk_over_http_and_stdio])
