"""Shared fixtures: the fake platform HTTPS server of tests/fixtures, started for one test."""

import contextlib
import json
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

import child_process

SERVER = Path(__file__).resolve().parents[1] / "fixtures" / "fake_platform.py"


class FakePlatform:
    """A running fake platform: its address, the CA file to trust, and the requests it got."""

    def __init__(self, directory: Path, process: subprocess.Popen[str], port: int) -> None:
        self.directory = directory
        self.process = process
        self.address = f"127.0.0.1:{port}"
        self.ca_file = str(directory / "ca.pem")

    def requests(self) -> list[dict[str, object]]:
        log = self.directory / "requests.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines() if line]

    def env(self, **extra: str) -> dict[str, str]:
        """The environment variables a service needs to reach this platform."""
        return {
            "VANDO_PLATFORM_API_ADDRESS": self.address,
            "VANDO_PLATFORM_API_CA_FILE": self.ca_file,
            "VANDO_SESSION_ID_COOKIE_NAME": "session",
            "VANDO_SESSION_ID_COOKIE_VALUE": "abc",
            "VANDO_PLATFORM_API_KEY": "k3y",
            **extra,
        }


@pytest.fixture
def fake_platform(tmp_path_factory: pytest.TempPathFactory) -> Iterator:
    """Starts a fake platform with the configuration given (a dict; see fake_platform.py)."""
    with contextlib.ExitStack() as servers:

        def start(config: dict[str, object]) -> FakePlatform:
            directory = tmp_path_factory.mktemp("platform")
            config_file = directory / "config.json"
            config_file.write_text(json.dumps({"cookie": "session=abc", "api_key": "k3y", **config}))
            # Ended when the test ends (its standard input must stay open until then).
            process = servers.enter_context(child_process.started(
                [sys.executable, str(SERVER), "--dir", str(directory), "--config", str(config_file)],
                cwd=directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            ))
            line = child_process.readline(process)
            assert line, "the fake platform did not start"
            return FakePlatform(directory, process, json.loads(line)["port"])

        yield start
