"""The `vexa` command through Click's runner, over HTTP against the local service.

Results are compared with what the library itself returns for the same
request, so the tests check the command line, not the service.
"""

from __future__ import annotations

import asyncio
import io
import json
import os
import re
import socket
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Coroutine, Iterator, TypeVar

import pytest
from click.testing import CliRunner, Result
from conftest import TEST_API_KEY, make_zip

pytestmark = pytest.mark.apart_from_clients

T = TypeVar("T")

# Unset for every run: the tests give connection options explicitly, and the
# terminal-dependent output is tested only where a test asks for it.
CLEAN_ENV: dict[str, str | None] = {
    "VEXA_BASE_URL": None,
    "VEXA_API_KEY": None,
    "COLUMNS": None,
    "TTY_COMPATIBLE": None,
    "TTY_INTERACTIVE": None,
    "FORCE_COLOR": None,
}


@dataclass
class Vexa:
    """Runs `vexa ARGS --base-url ... --api-key ...` in-process through Click's runner."""

    base_url: str
    api_key: str | None

    def __call__(
        self, *args: str, input: str | None = None, env: dict[str, str] | None = None, connect: bool = True
    ) -> Result:
        from vexa.cli.app import cli

        connection = ["--base-url", self.base_url] if connect else []
        if connect and self.api_key:
            connection += ["--api-key", self.api_key]
        result = CliRunner().invoke(
            cli, [*args, *connection], input=input, env={**CLEAN_ENV, **(env or {})}, catch_exceptions=False
        )
        # Whatever the command, the API key never reaches the output.
        assert TEST_API_KEY not in result.stdout + result.stderr
        return result

    def ok(self, *args: str, **options: Any) -> str:
        """Stdout of a run that must succeed with nothing on stderr."""
        result = self(*args, **options)
        assert (result.exit_code, result.stderr) == (0, ""), result.stderr
        return result.stdout

    def json(self, *args: str, **options: Any) -> Any:
        return json.loads(self.ok(*args, "--json", **options))

    def library(self) -> Any:
        import vexa

        return vexa.AsyncClient(self.base_url, api_key=self.api_key)


def run_async(coroutine: Coroutine[Any, Any, T]) -> T:
    return asyncio.run(coroutine)


def one_error_line(result: Result) -> str:
    """The single stderr line of a failed run that printed nothing on stdout."""
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("error: ")
    return lines[0]


@pytest.fixture
def vexa_cli(service: Any) -> Vexa:
    """The command line against the session's service."""
    return Vexa(service.base_url, TEST_API_KEY)


@pytest.fixture
def fresh_vexa(service_factory: Callable[..., Any], fast_polls: list[Any]) -> Vexa:
    """The command line against a service of its own (listings hold only this test's jobs)."""
    return Vexa(service_factory().base_url, TEST_API_KEY)


@pytest.fixture
def in_tmp(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """Runs the test in tmp_path, which holds app.zip."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "app.zip").write_bytes(make_zip({"main.py": "print('app')\n"}))
    yield tmp_path


# --- code -------------------------------------------------------------------------


def test_code_round_trip(vexa_cli: Vexa, in_tmp: Path) -> None:
    zip_bytes = (in_tmp / "app.zip").read_bytes()
    code_id = vexa_cli.ok("code", "upload", "app.zip", "--name", "cli-app", "--metadata", '{"owner": "cli"}').strip()
    assert code_id and "\n" not in code_id

    listed = {item["code_id"]: item for item in vexa_cli.json("code", "list")}
    assert (listed[code_id]["code_name"], listed[code_id]["code_type"]) == ("cli-app", "python")
    table_rows = [line for line in vexa_cli.ok("code", "list").splitlines() if code_id in line]
    assert len(table_rows) == 1 and "cli-app" in table_rows[0] and "python" in table_rows[0]

    expected_info = run_async(vexa_cli.library().code.get_info(code_id)).model_dump(mode="json")
    assert vexa_cli.json("code", "info", code_id) == expected_info
    record = vexa_cli.ok("code", "info", code_id)
    assert {line.split()[0]: line.split()[1] for line in record.splitlines()}["code_name"] == "cli-app"
    assert vexa_cli.json("code", "metadata", code_id) == {"owner": "cli"}

    assert vexa_cli.ok("code", "download", code_id).strip() == f"Saved {len(zip_bytes)} bytes to {code_id}.zip"
    assert (in_tmp / f"{code_id}.zip").read_bytes() == zip_bytes
    assert vexa_cli.json("code", "download", code_id, "copy.zip") == {
        "code_id": code_id,
        "path": "copy.zip",
        "size": len(zip_bytes),
    }

    assert vexa_cli.ok("code", "delete", code_id).strip() == f"Code with id={code_id} deleted"
    assert code_id not in {item["code_id"] for item in vexa_cli.json("code", "list")}
    assert one_error_line(vexa_cli("code", "info", code_id)).startswith("error: 404 Not Found for GET ")


def test_list_filters_by_type(vexa_cli: Vexa, in_tmp: Path) -> None:
    uploaded = {
        code_type: vexa_cli.json("code", "upload", "app.zip", "--type", code_type)["code_id"]
        for code_type in ("python", "web")
    }
    for code_type, code_id in uploaded.items():
        listed = vexa_cli.json("code", "list", "--type", code_type)
        assert {item["code_type"] for item in listed} == {code_type}
        assert code_id in {item["code_id"] for item in listed}
        vexa_cli.ok("code", "delete", code_id)


METADATA = {"owner": "cli", "numbers": [1, 2.5, None], "text": "ü ß [bold]not markup[/bold]"}


@pytest.mark.parametrize("source", ["literal", "@file", "stdin"])
def test_metadata_sources(vexa_cli: Vexa, in_tmp: Path, source: str) -> None:
    text = json.dumps(METADATA)
    (in_tmp / "meta.json").write_text(text, encoding="utf-8")
    argument, stdin = {"literal": (text, None), "@file": ("@meta.json", None), "stdin": ("-", text)}[source]
    code_id = vexa_cli.ok("code", "upload", "app.zip", "--metadata", argument, input=stdin).strip()
    assert vexa_cli.json("code", "metadata", code_id) == METADATA
    vexa_cli.ok("code", "delete", code_id)


@pytest.mark.parametrize(
    ("args", "stdin", "message"),
    [
        (["code", "upload", "app.zip", "--metadata", "{bad"], None, "not valid JSON in the argument: "),
        (["code", "upload", "app.zip", "--metadata", "-"], "[1,", "not valid JSON in stdin: "),
        (["code", "upload", "app.zip", "--metadata", "@nothing.json"], None, "cannot read nothing.json: "),
        (["code", "ingest", "app.zip", "--metadata", "@bad.json"], None, "not valid JSON in bad.json: "),
    ],
)
def test_bad_metadata_is_a_usage_error_and_uploads_nothing(
    vexa_cli: Vexa, in_tmp: Path, args: list[str], stdin: str | None, message: str
) -> None:
    (in_tmp / "bad.json").write_text("{'single': 'quotes'}", encoding="utf-8")
    before = vexa_cli.json("code", "list")
    result = vexa_cli(*args, input=stdin)
    assert result.exit_code == 2
    assert one_error_line(result).startswith(f"error: Invalid value for '--metadata': {message}")
    assert vexa_cli.json("code", "list") == before


# --- errors and exit statuses -----------------------------------------------------------

MISSING = "no-such-id"


@pytest.mark.parametrize(
    ("args", "method", "path"),
    [
        (["code", "info", MISSING], "GET", f"/code/{MISSING}/info"),
        (["code", "metadata", MISSING], "GET", f"/code/{MISSING}/metadata"),
        (["code", "delete", MISSING], "DELETE", f"/code/{MISSING}"),
        (["code", "download", MISSING, "out.zip"], "GET", f"/code/{MISSING}/download"),
        (["jobs", "get", MISSING], "GET", f"/jobs/{MISSING}"),
        (["jobs", "status", MISSING], "GET", f"/jobs/{MISSING}/status"),
        (["jobs", "stage", MISSING], "GET", f"/jobs/{MISSING}/stage"),
        (["jobs", "error", MISSING], "GET", f"/jobs/{MISSING}/error"),
        (["jobs", "stream", MISSING], "GET", f"/jobs/{MISSING}/stream"),
        (["jobs", "wait", MISSING], "GET", f"/jobs/{MISSING}"),
        (["jobs", "result", MISSING, "out.zip"], "GET", f"/jobs/{MISSING}/result"),
        (["jobs", "terminate", MISSING], "POST", f"/jobs/{MISSING}/terminate"),
        (["web", "wait", MISSING], "GET", f"/jobs/{MISSING}"),
        (["web", "run", "--code-id", MISSING], "POST", f"/jobs/code/{MISSING}/run/web"),
    ],
)
@pytest.mark.parametrize("as_json", [False, True])
def test_http_errors_are_one_line_with_exit_1(
    vexa_cli: Vexa, in_tmp: Path, args: list[str], method: str, path: str, as_json: bool
) -> None:
    result = vexa_cli(*args, *(["--json"] if as_json else []))
    assert result.exit_code == 1
    line = one_error_line(result)
    assert line.startswith(f"error: 404 Not Found for {method} {vexa_cli.base_url}{path}: ")
    assert MISSING in line.split(": ", 2)[2]  # the service's detail names what is missing
    assert sorted(path.name for path in in_tmp.iterdir()) == ["app.zip"]  # no partial download left


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["code", "upload"], "error: Missing argument 'PATH' (see 'vexa code upload --help')"),
        (["code", "upload", "absent.zip"], "error: Invalid value for 'PATH': Path 'absent.zip' does not exist"),
        (["code", "upload", "empty"], "error: empty holds no files to zip"),
        (["web", "run", "empty"], "error: empty holds no files to zip"),
        (["code", "list", "--json", "-q"], "error: give --json or --quiet, not both"),
        (["code", "list", "--type", "java"], "error: Invalid value for '--type': 'java' is not one of"),
        (["jobs", "list", "--status", "done"], "error: Invalid value for '--status': 'done' is not one of"),
        (["jobs", "wait", "j", "--timeout", "-1"], "error: Invalid value for '--timeout': -1.0 is not in the range"),
        (["web", "run"], "error: give either a zip file or folder PATH, or --code-id (see 'vexa web run --help')"),
        (["web", "run", "app.zip", "--code-id", "c"], "error: give either a zip file or folder PATH, or --code-id"),
        (["code", "frobnicate"], "error: No such command 'frobnicate' (see 'vexa code --help')"),
        (["code", "download", "c", "absent/c.zip"], "error: Invalid value for '[OUT]': directory 'absent' does not"),
        (["jobs", "result", "j", "absent/j.zip"], "error: Invalid value for '[OUT]': directory 'absent' does not"),
    ],
)
def test_usage_errors_are_one_line_with_exit_2(vexa_cli: Vexa, in_tmp: Path, args: list[str], message: str) -> None:
    (in_tmp / "empty" / "__pycache__").mkdir(parents=True)
    (in_tmp / "empty" / "__pycache__" / "app.cpython-310.pyc").write_bytes(b"")
    result = vexa_cli(*args)
    assert result.exit_code == 2
    assert one_error_line(result).startswith(message)


@pytest.mark.parametrize(
    ("base_url", "message"),
    [
        (None, "error: no service URL: pass --base-url or set VEXA_BASE_URL"),
        ("127.0.0.1:8000", "error: Invalid value for '--base-url': not an http:// or https:// URL with a host"),
        ("ftp://127.0.0.1", "error: Invalid value for '--base-url': not an http:// or https:// URL with a host"),
        (
            "env:ftp://127.0.0.1",
            "error: VEXA_BASE_URL is not an http:// or https:// URL with a host: 'ftp://127.0.0.1'",
        ),
    ],
)
def test_base_url_is_required_and_checked(vexa_cli: Vexa, base_url: str | None, message: str) -> None:
    from_env = base_url is not None and base_url.startswith("env:")
    option = [] if base_url is None or from_env else ["--base-url", base_url]
    env = {"VEXA_BASE_URL": base_url.removeprefix("env:")} if from_env and base_url else None
    result = vexa_cli("code", "list", *option, connect=False, env=env)
    assert result.exit_code == 2
    assert one_error_line(result) == f"{message} (see 'vexa code list --help')"


def test_connection_from_environment(vexa_cli: Vexa) -> None:
    env = {"VEXA_BASE_URL": vexa_cli.base_url + "/", "VEXA_API_KEY": TEST_API_KEY}
    listed = vexa_cli.json("code", "list", connect=False, env=env)
    assert listed == vexa_cli.json("code", "list")
    refused = vexa_cli("code", "list", connect=False, env={"VEXA_BASE_URL": vexa_cli.base_url})
    assert refused.exit_code == 1
    assert one_error_line(refused).startswith("error: 401 Unauthorized for GET ")
    assert one_error_line(refused).endswith("; the service wants an API key: set VEXA_API_KEY or pass --api-key")


def test_wrong_api_key_is_refused_and_never_printed(vexa_cli: Vexa) -> None:
    result = Vexa(vexa_cli.base_url, "wrong-secret-key")("code", "list")
    assert result.exit_code == 1
    line = one_error_line(result)
    assert line.startswith(f"error: 401 Unauthorized for GET {vexa_cli.base_url}/code/info")
    assert line.endswith("; the service refused the API key: check VEXA_API_KEY or --api-key")
    assert "wrong-secret-key" not in line


def test_unreachable_service_names_the_url_and_hides_the_key() -> None:
    with socket.socket() as sock:  # a port that nothing listens on
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    secret = "s3cret-key-value"
    base_url = f"http://me:{secret}@127.0.0.1:{port}"
    result = Vexa(base_url, secret)("jobs", "list", "--json")
    assert result.exit_code == 1
    line = one_error_line(result)
    assert line.startswith(f"error: cannot reach the service at http://me:[REDACTED]@127.0.0.1:{port}: ")
    assert f"(GET http://me:[REDACTED]@127.0.0.1:{port}/jobs)" in line
    assert secret not in line


@pytest.mark.parametrize(
    ("args", "answer", "message"),
    [
        (["jobs", "get", "j"], {"body": b"<html>not JSON</html>"}, "unexpected answer from the service at {url}: "),
        (["jobs", "get", "j"], {"body": {"id": "j"}}, "unexpected answer from the service at {url}: 1 validation"),
        (["code", "list"], {"status": 500, "body": b"<h1>boom</h1>"}, "500 Internal Server Error for GET {url}/"),
        (["code", "list"], {"drop": True}, "cannot reach the service at {url}: "),
        (["jobs", "stream", "j", "--read-timeout", "0.1"], {"hold": True}, "the service at {url} did not answer"),
    ],
    ids=["not-json", "not-a-job", "server-error", "dropped", "silent"],
)
def test_faulty_service_answers_are_one_line_with_exit_1(
    recorder: Any, args: list[str], answer: dict[str, Any], message: str
) -> None:
    scripted = recorder.set_default(**answer)
    try:
        result = Vexa(recorder.base_url, TEST_API_KEY)(*args)
    finally:
        scripted.release()
    assert result.exit_code == 1
    line = one_error_line(result)
    assert line.startswith("error: " + message.format(url=recorder.base_url))
    assert_plain_words(line)


# An exception class name as Python prints it: "ReadTimeout", "JSONDecodeError", "httpx.ConnectError".
CLASS_NAME = re.compile(r"\b(?:[a-z_]+\.)*[A-Z][a-z]+(?:[A-Z][a-z]*)+\b|\b\w+(?:Error|Exception|Timeout)\b")


def assert_plain_words(line: str) -> None:
    assert CLASS_NAME.search(line) is None, line


@pytest.mark.parametrize(
    ("base_url", "api_key", "args", "message"),
    [
        ("http://127.0.0.1:{closed}", TEST_API_KEY, ["code", "list"], "cannot reach the service at http://127.0.0.1:"),
        (
            "http://127.0.0.1:{closed}",
            TEST_API_KEY,
            ["jobs", "get", "j"],
            "cannot reach the service at http://127.0.0.1:",
        ),
        ("{service}", "bad\nkey", ["code", "list"], "The API key contains a control character (U+000A at position 3)"),
        ("{service}", "", ["code", "delete", "absent"], "401 Unauthorized for DELETE "),
        ("{service}", TEST_API_KEY, ["jobs", "wait", "absent"], "404 Not Found for GET "),
    ],
)
def test_errors_are_plain_words(
    vexa_cli: Vexa, in_tmp: Path, base_url: str, api_key: str, args: list[str], message: str
) -> None:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        closed = sock.getsockname()[1]
    result = Vexa(base_url.format(closed=closed, service=vexa_cli.base_url), api_key or None)(*args)
    assert result.exit_code == 1
    line = one_error_line(result)
    assert line.startswith("error: " + message)
    assert_plain_words(line)


# --- jobs -----------------------------------------------------------------------------------


def _ingest(vexa_cli: Vexa, name: str = "job-app") -> str:
    job = vexa_cli.json("code", "ingest", "app.zip", "--name", name)
    assert (job["job_type"], job["job_status"]) == ("ingest", "queued")
    return str(job["job_id"])


def test_job_queries_match_the_library(fresh_vexa: Vexa, in_tmp: Path) -> None:
    job_id = _ingest(fresh_vexa)
    waited = fresh_vexa.json("jobs", "wait", job_id)
    assert (waited["job_status"], waited["job_stage"]) == ("finished", "post_running")

    jobs = fresh_vexa.library().jobs
    job = run_async(jobs.get(job_id))
    assert fresh_vexa.json("jobs", "get", job_id) == job.model_dump(mode="json")
    assert fresh_vexa.json("jobs", "latest") == job.model_dump(mode="json")
    for command, expected in [("status", "finished"), ("stage", "post_running"), ("error", None)]:
        assert fresh_vexa.json("jobs", command, job_id) == expected
    assert fresh_vexa.ok("jobs", "status", job_id) == "finished\n"

    record = dict(line.split(None, 1) for line in fresh_vexa.ok("jobs", "get", job_id).splitlines())
    assert {key: value.strip() for key, value in record.items() if key in ("job_id", "job_status")} == {
        "job_id": job_id,
        "job_status": "finished",
    }

    result_bytes = run_async(jobs.get_result(job_id)).zip_bytes
    saved = fresh_vexa.ok("jobs", "result", job_id)
    assert saved.strip() == f"Saved {len(result_bytes)} bytes to {job_id}-result.zip"
    assert (in_tmp / f"{job_id}-result.zip").read_bytes() == result_bytes


@pytest.fixture(scope="module")
def two_ended_jobs(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Vexa]:
    """A service of its own holding one finished and one failed ingestion job."""
    from conftest import _start_service

    from vexa.types import CodeType, CodeZip

    service = _start_service(tmp_path_factory.mktemp("listings"), TEST_API_KEY)
    vexa_cli = Vexa(service.base_url, TEST_API_KEY)

    async def run_two() -> None:
        client = vexa_cli.library()
        code_zip = CodeZip(zip_bytes=make_zip({"main.py": "print(1)\n"}))
        started = [await client.code.ingest(code_zip, name, CodeType.PYTHON) for name in ("ok-app", "fail-app")]
        for job in started:
            await client.jobs.await_stage(job.job_id, timeout=30)

    run_async(run_two())
    yield vexa_cli
    service.stop()


@pytest.mark.parametrize(
    "filters",
    [
        {},
        {"--type": "ingest"},
        {"--type": "web"},
        {"--status": "finished"},
        {"--status": "failed"},
        {"--stage": "post_running"},
        {"--type": "ingest", "--status": "failed", "--stage": "post_running"},
    ],
    ids=lambda filters: " ".join(f"{k}={v}" for k, v in filters.items()) or "all",
)
def test_job_listings_match_the_library(two_ended_jobs: Vexa, filters: dict[str, str]) -> None:
    options = [part for pair in filters.items() for part in pair]
    keywords = {f"job_{key[2:]}": value for key, value in filters.items()}
    expected = run_async(two_ended_jobs.library().jobs.list(**keywords))
    listed = two_ended_jobs.json("jobs", "list", *options)
    assert listed == [job.model_dump(mode="json") for job in expected]
    table = two_ended_jobs.ok("jobs", "list", *options)
    assert [job.job_id for job in expected] == [line.split()[0] for line in table.splitlines() if line.startswith("j_")]
    if not expected:
        assert table == "No jobs.\n"


@pytest.mark.parametrize(
    ("name", "status", "exit_code"),
    [("job-app", "finished", 0), ("fail-app", "failed", 4), ("timeout-app", "timeout", 4)],
)
@pytest.mark.parametrize("as_json", [False, True])
def test_wait_exit_status_tells_whether_the_job_finished(
    fresh_vexa: Vexa, in_tmp: Path, name: str, status: str, exit_code: int, as_json: bool
) -> None:
    job_id = _ingest(fresh_vexa, name)
    result = fresh_vexa("jobs", "wait", job_id, *(["--json"] if as_json else []))
    assert result.exit_code == exit_code
    job = run_async(fresh_vexa.library().jobs.get(job_id))
    assert (job.job_status.value, job.job_stage.value) == (status, "post_running")  # type: ignore[union-attr]
    # The job is shown either way; the failure is one more line on stderr.
    if as_json:
        assert json.loads(result.stdout) == job.model_dump(mode="json")
    else:
        assert f"job_status  {status}" in result.stdout
    if exit_code == 0:
        assert result.stderr == ""
    else:
        assert job.error and result.stderr == f"error: job {job_id} ended {status}: {job.error.splitlines()[-1]}\n"
        assert fresh_vexa.ok("jobs", "error", job_id) == job.error + "\n"


def test_stream_follows_the_job_and_splits_its_streams(fresh_vexa: Vexa, in_tmp: Path) -> None:
    job_id = _ingest(fresh_vexa)
    human = fresh_vexa(*["jobs", "stream", job_id])  # follows the running job to its end
    assert human.exit_code == 0
    lines = run_async(_collect(fresh_vexa.library().jobs.stream_output(job_id)))
    assert {line.stream for line in lines} == {"stdout", "stderr"}
    assert human.stdout.splitlines() == [line.text for line in lines if line.stream == "stdout"]
    assert human.stderr.splitlines() == [line.text for line in lines if line.stream == "stderr"]
    as_json = fresh_vexa.ok("jobs", "stream", job_id, "--json")
    assert [json.loads(text) for text in as_json.splitlines()] == [line.model_dump(mode="json") for line in lines]


async def _collect(stream: Any) -> list[Any]:
    return [item async for item in stream]


def test_wait_timeout_exits_3(fresh_vexa: Vexa, in_tmp: Path) -> None:
    job_id = _ingest(fresh_vexa, "hold-app")  # stays queued
    result = fresh_vexa("jobs", "wait", job_id, "--timeout", "0.01")
    assert result.exit_code == 3
    assert one_error_line(result) == f"error: Job {job_id} did not reach stage post_running within 0.01 seconds"


def test_wait_for_running_on_an_ended_job_exits_1(fresh_vexa: Vexa, in_tmp: Path) -> None:
    job_id = _ingest(fresh_vexa)
    fresh_vexa.ok("jobs", "wait", job_id)
    result = fresh_vexa("jobs", "wait", job_id, "--stage", "running")
    assert result.exit_code == 1
    assert one_error_line(result) == f"error: Job {job_id} is in stage POST_RUNNING"


def test_latest_without_jobs(fresh_vexa: Vexa) -> None:
    assert fresh_vexa.json("jobs", "latest") is None
    assert fresh_vexa.ok("jobs", "latest") == "No jobs.\n"
    assert fresh_vexa.json("jobs", "list") == []


NO_ERROR_TEXTS = {
    "finished": "has no error: it finished.",
    "stopped": "has no error: it was stopped before it finished.",
    "failed": "ended failed without an error message.",
    "queued": "has no error so far: it is queued, stage pre_running.",
}


@pytest.mark.parametrize("state", list(NO_ERROR_TEXTS))
def test_error_of_a_job_without_one_says_what_happened(
    service_factory: Callable[..., Any], fast_polls: list[Any], in_tmp: Path, state: str
) -> None:
    service = service_factory()
    vexa_cli = Vexa(service.base_url, TEST_API_KEY)
    job_id = vexa_cli.json("code", "ingest", "app.zip", "--name", "hold")["job_id"]  # stays queued
    if state == "finished":
        service.runner.release(job_id)
        vexa_cli("jobs", "wait", job_id)
    elif state == "stopped":
        vexa_cli.ok("jobs", "terminate", job_id)
    elif state == "failed":
        service.runner.force_state(job_id, job_status="failed", job_stage="post_running")
    assert vexa_cli.ok("jobs", "status", job_id) == f"{state}\n"
    assert vexa_cli.ok("jobs", "error", job_id) == f"Job {job_id} {NO_ERROR_TEXTS[state]}\n"
    assert vexa_cli.json("jobs", "error", job_id) is None


def test_clear_forgets_ended_jobs_their_output_and_results(
    service_factory: Callable[..., Any], fast_polls: list[Any], in_tmp: Path
) -> None:
    import sqlite3

    data_dir = in_tmp / "data"
    service = service_factory(data_dir=data_dir)
    vexa_cli = Vexa(service.base_url, TEST_API_KEY)
    ended = [_ingest(vexa_cli, name) for name in ("job-app", "fail-app")]
    for job_id in ended:
        vexa_cli("jobs", "wait", job_id)
    running = [
        vexa_cli.json("code", "ingest", "app.zip", "--name", "hold")["job_id"],
        vexa_cli.json("web", "run", "app.zip")["job_id"],
    ]
    result_bytes = sum(path.stat().st_size for path in (data_dir / "results").glob("*.zip"))

    cleared = vexa_cli.json("jobs", "clear")
    assert sorted(cleared["job_ids"]) == sorted(ended) and cleared["result_bytes"] == result_bytes > 0
    assert sorted(job["job_id"] for job in vexa_cli.json("jobs", "list")) == sorted(running)
    for job_id in ended:
        assert one_error_line(vexa_cli("jobs", "get", job_id)).startswith("error: 404 Not Found for GET ")
    assert list((data_dir / "results").glob("*.zip")) == []
    assert len(vexa_cli.json("code", "list")) == 4  # the code stays
    assert vexa_cli.ok("jobs", "clear") == "No ended jobs to clear\n"
    assert vexa_cli.ok("jobs", "clear", "-q") == ""

    # Forgotten for good: a restart finds neither the records nor their output lines.
    service.stop()
    restarted = Vexa(service_factory(data_dir=data_dir).base_url, TEST_API_KEY)
    assert sorted(job["job_id"] for job in restarted.json("jobs", "list")) == sorted(running)
    with sqlite3.connect(data_dir / "vexa.sqlite3") as database:
        (lines,) = database.execute("SELECT COUNT(*) FROM job_lines WHERE job_id IN (?, ?)", ended).fetchone()
    assert lines == 0
    # The two the stop cut off ended then, with a result each.
    assert re.fullmatch(r"Cleared 2 ended jobs \(\d+(\.\d)? kB of results\)\n", restarted.ok("jobs", "clear"))


@pytest.mark.parametrize("status", [404, 405])
def test_clear_is_refused_clearly_by_a_service_without_it(recorder: Any, status: int) -> None:
    scripted = recorder.set_default(status=status, body={"detail": "Not Found"})
    try:
        result = Vexa(recorder.base_url, TEST_API_KEY)("jobs", "clear")
    finally:
        scripted.release()
    assert result.exit_code == 1
    assert one_error_line(result) == (
        f"error: the service at {recorder.base_url} cannot clear jobs: only the local service (vexa service) can"
    )
    [request] = recorder.requests
    assert (request.method, request.path) == ("DELETE", "/jobs/ended")


# --- web ------------------------------------------------------------------------------------


@pytest.mark.parametrize("source", ["zip", "stored"])
def test_web_job_lifecycle(fresh_vexa: Vexa, in_tmp: Path, source: str) -> None:
    if source == "zip":
        run_args = ["web", "run", "app.zip"]
    else:
        code_id = fresh_vexa.json("code", "upload", "app.zip", "--type", "web")["code_id"]
        run_args = ["web", "run", "--code-id", code_id]
    started = fresh_vexa.json(*run_args)
    job_id = started["job_id"]
    library = fresh_vexa.library()
    assert started["job_type"] == "web"
    assert started["url"] == library.web.get_url(job_id)
    assert fresh_vexa.ok("web", "url", job_id) == library.web.get_url(job_id) + "\n"

    healthy = fresh_vexa.json("web", "wait", job_id, "--timeout", "30")
    assert (healthy["job_id"], healthy["job_stage"], healthy["url"]) == (job_id, "running", started["url"])
    assert (fresh_vexa.ok("jobs", "health", job_id), fresh_vexa.json("jobs", "health", job_id)) == ("healthy\n", True)
    assert [job["job_id"] for job in fresh_vexa.json("web", "list", "--stage", "running")] == [job_id]

    assert fresh_vexa.ok("jobs", "terminate", job_id) == f"Job {job_id} terminated\n"
    assert fresh_vexa.ok("jobs", "status", job_id) == "stopped\n"
    unhealthy = fresh_vexa("jobs", "health", job_id)
    assert (unhealthy.exit_code, unhealthy.stdout, unhealthy.stderr) == (3, "not healthy\n", "")
    assert fresh_vexa.json("web", "list", "--stage", "running") == []


def test_web_run_with_wait(fresh_vexa: Vexa, in_tmp: Path) -> None:
    job = fresh_vexa.json("web", "run", "app.zip", "--wait", "--timeout", "30")
    assert (job["job_stage"], job["job_status"]) == ("running", "started")
    assert run_async(fresh_vexa.library().jobs.is_healthy(job["job_id"])) is True


@pytest.mark.parametrize("command", [["web", "run", "fail.zip", "--wait"], ["web", "wait"]])
@pytest.mark.parametrize("as_json", [False, True])
def test_a_web_job_that_ends_before_its_page_answers_exits_4(
    service_factory: Callable[..., Any], fast_polls: list[Any], in_tmp: Path, command: list[str], as_json: bool
) -> None:
    fresh_vexa = Vexa(service_factory(simulate=False).base_url, TEST_API_KEY)  # a real app: it exits at once
    (in_tmp / "fail.zip").write_bytes(make_zip({"main.py": "import sys\nsys.exit('no page today')\n"}))
    if command[1] == "wait":
        command = [*command, fresh_vexa.json("web", "run", "fail.zip")["job_id"]]
    result = fresh_vexa(*command, "--timeout", "30", *(["--json"] if as_json else []))
    assert result.exit_code == 4, result.stderr
    library = fresh_vexa.library()
    [job] = run_async(library.jobs.list())
    assert (job.job_status.value, job.job_stage.value) == ("failed", "post_running")  # type: ignore[union-attr]
    # The job is shown as it ended, as `jobs wait` shows one; the reason is one line on stderr.
    if as_json:
        assert json.loads(result.stdout) == {**job.model_dump(mode="json"), "url": library.web.get_url(job.job_id)}
    else:
        assert "job_status  failed" in result.stdout
    assert job.error and result.stderr == f"error: job {job.job_id} ended failed: {job.error.splitlines()[-1]}\n"


# --- folders, quiet output, table width, overwriting ----------------------------------------

# path in the folder -> whether the zip holds it
FOLDER_FILES = {
    "main.py": True,
    "pkg/__init__.py": True,
    "pkg/data/table.csv": True,
    ".env.example": True,
    "__pycache__/main.cpython-310.pyc": False,
    "pkg/__pycache__/mod.cpython-310.pyc": False,
    ".git/HEAD": False,
    ".venv/pyvenv.cfg": False,
    ".venv/lib/site.py": False,
    "env2/pyvenv.cfg": False,  # any folder with a pyvenv.cfg is a virtual environment
    "env2/bin/python": False,
}


def make_folder(root: Path) -> Path:
    folder = root / "my-app"
    for name in FOLDER_FILES:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(f"content of {name}\n", encoding="utf-8")
    (folder / "linked").symlink_to(folder / "pkg", target_is_directory=True)  # links to folders: left out
    return folder


def zip_entries(zip_bytes: bytes) -> dict[str, str]:
    with zipfile.ZipFile(io.BytesIO(zip_bytes)) as archive:
        return {name: archive.read(name).decode("utf-8") for name in archive.namelist()}


@pytest.mark.parametrize("command", [["code", "upload"], ["code", "ingest"], ["web", "run"]])
@pytest.mark.parametrize("where", ["path", "cwd"])
def test_folders_are_zipped_without_caches_repositories_and_environments(
    fresh_vexa: Vexa, in_tmp: Path, command: list[str], where: str
) -> None:
    folder = make_folder(in_tmp)
    if where == "cwd":
        os.chdir(folder)
    first = fresh_vexa.json(*command, str(folder) if where == "path" else ".")
    code_id = first["code_id"]
    client = fresh_vexa.library()
    stored = run_async(client.code.download(code_id)).zip_bytes
    expected = [name for name, kept in FOLDER_FILES.items() if kept]
    assert list(zip_entries(stored)) == sorted(expected)  # in path order
    assert zip_entries(stored) == {name: f"content of {name}\n" for name in expected}
    assert run_async(client.code.get_info(code_id)).code_name == "my-app"
    # The same files give the same bytes.
    second_id = fresh_vexa.json(*command, str(folder))["code_id"]
    assert run_async(client.code.download(second_id)).zip_bytes == stored


@pytest.mark.parametrize("command", [["code", "upload"], ["code", "ingest"], ["web", "run"]])
@pytest.mark.parametrize(
    ("source", "name", "expected"),
    [("app.zip", None, "app"), ("Café app", None, "Café app"), ("Café app", 'a "name" \\ too', 'a "name" \\ too')],
    ids=["zip", "folder", "given"],
)
def test_code_is_named_after_its_file_or_folder_unless_named(
    fresh_vexa: Vexa, in_tmp: Path, command: list[str], source: str, name: str | None, expected: str
) -> None:
    (in_tmp / "Café app").mkdir()
    (in_tmp / "Café app" / "main.py").write_text("print(1)\n")
    printed = fresh_vexa.json(*command, source, *(["--name", name] if name is not None else []))
    assert fresh_vexa.json("code", "info", printed["code_id"])["code_name"] == expected


def test_a_name_names_only_uploaded_code(fresh_vexa: Vexa, in_tmp: Path) -> None:
    result = fresh_vexa("web", "run", "--code-id", "c_1", "--name", "other")
    assert result.exit_code == 2
    assert one_error_line(result).startswith("error: --name names uploaded code; stored code keeps its name")


@pytest.mark.parametrize(
    ("args", "id_field", "many"),
    [
        (["code", "upload", "app.zip"], "code_id", False),
        (["code", "ingest", "app.zip"], "job_id", False),
        (["web", "run", "app.zip"], "job_id", False),
        (["code", "list"], "code_id", True),
        (["jobs", "list"], "job_id", True),
        (["jobs", "list", "--type", "web"], "job_id", True),
        (["web", "list"], "job_id", True),
        (["jobs", "latest"], "job_id", False),
    ],
)
def test_quiet_prints_only_the_ids(fresh_vexa: Vexa, in_tmp: Path, args: list[str], id_field: str, many: bool) -> None:
    fresh_vexa.ok("web", "run", "app.zip")
    fresh_vexa.ok("code", "ingest", "app.zip")
    quiet = fresh_vexa.ok(*args, "-q")
    if many:
        listed = fresh_vexa.json(*args)
        assert listed and quiet == "".join(f"{item[id_field]}\n" for item in listed)
    else:
        assert re.fullmatch(r"[cj]_[0-9a-f]+\n", quiet), quiet
        listed = fresh_vexa.json("code" if id_field == "code_id" else "jobs", "list")
        assert quiet.strip() in {item[id_field] for item in listed}
        if args[:2] == ["jobs", "latest"]:
            assert quiet.strip() == fresh_vexa.json("jobs", "latest")["job_id"]


def test_quiet_wait_prints_the_id_and_keeps_the_exit_status(fresh_vexa: Vexa, in_tmp: Path) -> None:
    finished, failed = _ingest(fresh_vexa), _ingest(fresh_vexa, "fail-app")
    assert fresh_vexa.ok("jobs", "wait", finished, "--quiet") == finished + "\n"
    result = fresh_vexa("jobs", "wait", failed, "-q")
    assert (result.exit_code, result.stdout) == (4, failed + "\n")
    assert result.stderr.startswith(f"error: job {failed} ended failed: ")


LONG_NAME = "a-rather-long-application-name-that-will-not-fit-in-its-column"


@pytest.mark.parametrize("command", [["code", "list"], ["jobs", "list"], ["web", "list"]])
@pytest.mark.parametrize("columns", ["80", None])
def test_tables_fit_80_columns(fresh_vexa: Vexa, in_tmp: Path, command: list[str], columns: str | None) -> None:
    for name in (LONG_NAME, "timeout-app", "short"):  # a long name; the longest status and stage
        fresh_vexa.ok("code", "ingest", "app.zip", "--name", name)
        fresh_vexa.ok("web", "run", "app.zip")
    listed = fresh_vexa.json(*command)
    table = fresh_vexa.ok(*command, env={"COLUMNS": columns} if columns else None)
    lines = table.splitlines()
    id_field = "code_id" if command[0] == "code" else "job_id"
    # Every ID is whole, at the start of its row.
    assert [line.split()[0] for line in lines if re.match(r"[cj]_", line)] == [item[id_field] for item in listed]
    if columns or command[0] != "code":  # piped without COLUMNS, a long name stays on one line
        assert max(map(len, lines)) <= 80, table
    if columns and command[0] == "code":
        assert LONG_NAME not in table and LONG_NAME[:12] in table and LONG_NAME[-6:] in table  # wrapped, not cut


@pytest.mark.parametrize("command", [["code", "download", "{code_id}"], ["jobs", "result", "{job_id}"]])
def test_downloads_replace_a_file_only_with_force(fresh_vexa: Vexa, in_tmp: Path, command: list[str]) -> None:
    job = fresh_vexa.json("code", "ingest", "app.zip")
    fresh_vexa.ok("jobs", "wait", job["job_id"])
    args = [part.format(code_id=job["code_id"], job_id=job["job_id"]) for part in command]
    target = in_tmp / "out.zip"
    target.write_bytes(b"keep me")
    refused = fresh_vexa(*args, "out.zip")
    assert refused.exit_code == 2
    assert one_error_line(refused) == "error: out.zip already exists; --force replaces it"
    assert target.read_bytes() == b"keep me"
    saved = fresh_vexa.json(*args, "out.zip", "--force")
    assert saved["size"] == target.stat().st_size and zipfile.is_zipfile(target)
    default = in_tmp / (f"{args[2]}.zip" if command[0] == "code" else f"{args[2]}-result.zip")
    default.write_bytes(b"keep me too")
    assert one_error_line(fresh_vexa(*args)) == f"error: {default.name} already exists; --force replaces it"
    assert default.read_bytes() == b"keep me too"


@pytest.mark.parametrize("api_key", [TEST_API_KEY, None], ids=["with-key", "without-key"])
@pytest.mark.parametrize("as_json", [False, True])
def test_web_open_print(service_factory: Callable[..., Any], in_tmp: Path, api_key: str | None, as_json: bool) -> None:
    from vexa._browser import browser_token, web_job_address, web_job_token

    service = service_factory(api_key=api_key)
    vexa_cli = Vexa(service.base_url, api_key)
    job_id = vexa_cli.json("web", "run", "app.zip")["job_id"]
    page = f"http://{web_job_address(job_id)}:{service.port}/"
    printed = vexa_cli.ok("web", "open", job_id, "--print", *(["--json"] if as_json else []))
    expected = page if api_key is None else f"{page}?token={web_job_token(api_key, job_id)}"
    assert (json.loads(printed) if as_json else printed) == (expected if as_json else expected + "\n")
    # The page's token opens that page only: it is neither the key nor the dashboard's token.
    assert web_job_token(TEST_API_KEY, "j_1234") not in {TEST_API_KEY, browser_token(TEST_API_KEY)}
    assert web_job_token(TEST_API_KEY, "j_1234") != web_job_token(TEST_API_KEY, "j_1235")


@pytest.mark.parametrize("command", [["web", "url"], ["web", "open", "--print"], ["web", "open"]])
def test_only_web_jobs_have_a_page(fresh_vexa: Vexa, in_tmp: Path, command: list[str]) -> None:
    job_id = _ingest(fresh_vexa)
    refused = fresh_vexa(*command[:2], job_id, *command[2:])
    assert refused.exit_code == 1
    assert one_error_line(refused) == f"error: job {job_id} is not a web job (its type is ingest): it has no page"
    missing = fresh_vexa(*command[:2], "j_missing", *command[2:])
    assert missing.exit_code == 1
    assert one_error_line(missing).startswith(f"error: 404 Not Found for GET {fresh_vexa.base_url}/jobs/j_missing")


# --- shape of the command tree ------------------------------------------------------------

REQUIRED_COMMANDS = {
    "service",
    *(f"code {name}" for name in "upload list info metadata download delete ingest".split()),
    *(f"jobs {name}" for name in "list get status stage error latest stream wait health result terminate".split()),
    *(f"web {name}" for name in "run open url wait list".split()),
}


def test_every_command_has_help_and_json() -> None:
    import click

    commands = command_tree()
    assert REQUIRED_COMMANDS <= set(commands)
    for path, command in commands.items():
        assert (command.help or "").strip(), f"{path} has no help"
        if path != "service" and not isinstance(command, click.Group):  # the service is no client of one
            option_names = {name for param in command.params for name in param.opts}
            assert {"--json", "--base-url", "--api-key"} <= option_names, path


def command_tree() -> dict[str, Any]:
    """Every command and group of `vexa` by its path ("" for `vexa` itself)."""
    import click

    from vexa.cli.app import cli

    def walk(command: click.Command, path: str) -> dict[str, click.Command]:
        found = {path: command}
        if isinstance(command, click.Group):
            context = click.Context(command)
            for name in command.list_commands(context):
                sub = command.get_command(context, name)
                assert sub is not None, name
                found.update(walk(sub, f"{path} {name}".strip()))
        return found

    return walk(cli, "")


def test_every_help_fits_80_columns_and_cuts_nothing(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    from vexa.cli.app import cli

    # Not through CliRunner, which formats help 80 wide whatever the terminal:
    # a real 80-column terminal leaves Click 78.
    for name in CLEAN_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("COLUMNS", "80")
    for path in command_tree():
        assert cli.main([*path.split(), "--help"], prog_name="vexa", standalone_mode=False) == 0
        shown = capsys.readouterr().out
        assert shown.startswith(f"Usage: {' '.join(['vexa', *path.split()])} ")
        lines = shown.splitlines()
        assert max(map(len, lines)) <= 80, shown
        # Click shortens a command's summary with "..." when it is too long for its line.
        listed = lines[lines.index("Commands:") + 1 :] if "Commands:" in lines else []
        assert not [line for line in listed if line.endswith("...")], shown


def test_version_is_the_installed_package() -> None:
    import importlib.metadata

    from vexa.cli.app import cli

    for option in ("--version", "-V"):
        version = CliRunner().invoke(cli, [option], env=CLEAN_ENV)
        assert (version.exit_code, version.stdout) == (0, f"vexa {importlib.metadata.version('vexa')}\n")


# --- progress -------------------------------------------------------------------------------


@dataclass
class CountingTransfer:
    totals: list[int | None]
    received: int = 0

    def begin(self, total: int | None) -> None:
        self.totals.append(total)

    def advance(self, count: int) -> None:
        self.received += count


def test_transfers_count_every_byte(service: Any, tmp_path: Path) -> None:
    import httpx

    import vexa
    from vexa.cli.transport import AsyncCountingTransport, CountingTransport, Meter
    from vexa.types import CodeType, CodeZip

    # Incompressible and several of httpx's 64 KiB chunks long.
    zip_bytes = make_zip({"main.py": "print(1)\n", "blob.bin": bytes(range(256)) * 1200})
    meter = Meter()
    with httpx.Client(transport=CountingTransport(meter)) as http_client:
        client = vexa.Client(service.base_url, TEST_API_KEY, http_client=http_client)
        meter.counter = upload = CountingTransfer([])
        code_id = client.code.upload(CodeZip(zip_bytes=zip_bytes), "counted", CodeType.PYTHON, {"m": 1})
        # The whole multipart body: the zip, the metadata and the parts' headers.
        [upload_total] = upload.totals
        assert upload_total is not None and len(zip_bytes) < upload_total < len(zip_bytes) + 1024
        assert upload.received == upload_total

        meter.counter = download = CountingTransfer([])
        client.code.download(code_id, tmp_path / "copy.zip")
        assert client.code.get_info(code_id).code_id == code_id  # a JSON answer: not counted
        assert (download.totals, download.received) == ([len(zip_bytes)], len(zip_bytes))
        assert (tmp_path / "copy.zip").read_bytes() == zip_bytes
        meter.counter = None
        client.code.delete(code_id)

    async def job_result() -> tuple[CountingTransfer, bytes]:
        meter.counter = counted = CountingTransfer([])
        async with httpx.AsyncClient(transport=AsyncCountingTransport(meter)) as http_client:
            async_client = vexa.AsyncClient(service.base_url, TEST_API_KEY, http_client=http_client)
            job = await async_client.web.run(CodeZip(zip_bytes=zip_bytes))
            await async_client.jobs.terminate(job.job_id)
            result = await async_client.jobs.get_result(job.job_id)
        return counted, result.zip_bytes

    counted, result_bytes = run_async(job_result())
    # The web run's upload, then the result's download; nothing of the JSON answers.
    assert counted.totals[1:] == [len(result_bytes)]
    assert counted.received == (counted.totals[0] or 0) + len(result_bytes)
    assert len(zip_bytes) < (counted.totals[0] or 0) < len(zip_bytes) + 1024


def test_progress_and_stage_show_on_a_terminal_only(fresh_vexa: Vexa, in_tmp: Path) -> None:
    terminal = {"TTY_COMPATIBLE": "1", "TTY_INTERACTIVE": "1"}
    shown = fresh_vexa("code", "upload", "app.zip", env=terminal)
    assert shown.exit_code == 0 and "Uploading app.zip" in shown.stderr
    job_id = _ingest(fresh_vexa, "hold-app")
    waited = fresh_vexa("jobs", "wait", job_id, "--timeout", "0.01", env=terminal)
    assert waited.exit_code == 3
    assert f"Waiting for job {job_id}: queued · pre_running" in waited.stderr

    assert fresh_vexa("code", "upload", "app.zip").stderr == ""
    assert fresh_vexa("jobs", "wait", job_id, "--timeout", "0.01").stderr.startswith("error: ")
