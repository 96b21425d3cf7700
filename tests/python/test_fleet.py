"""`varnel fleet`: many repositories on the local pool and on a real Dask
cluster on loopback; a member that fails, times out or loses its process
never touches the others, whose results are those of `varnel analyze`."""

import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

from helpers import build_history, git, varnel
from varnel.config import Config, settings_file, settings_text
from varnel.lorekeep import SQLiteKnowledgeStore
from varnel.report import attention

# Three copies of one history learn the same patterns: each is a community pattern of three repositories.
SHARED = ("alpha", "beta", "gamma")
KNOWLEDGE = Path("phase4") / "knowledge.db"


def fast_history(repo: Path, commits: int) -> None:
    """A history of `commits` commits, made at once by git fast-import."""
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    chunks = []
    for i in range(commits):
        message = f"change {i}\n"
        chunks.append(f"commit refs/heads/main\ncommitter Dev <dev@example.com> {1_700_000_000 + i * 3600} +0000\n"
                      f"data {len(message)}\n{message}")
        for k in range(1 + i % 7):
            blob = f"{i}\n"
            chunks.append(f"M 100644 inline src/d{(i + k) % 9}/f{k}.py\ndata {len(blob)}\n{blob}")
        chunks.append("\n")
    subprocess.run(["git", "-C", str(repo), "fast-import", "--quiet"], input="".join(chunks).encode(), check=True)
    git(repo, "reset", "-q", "--hard", "main")


@pytest.fixture(scope="module")
def histories(tmp_path_factory):
    """{name: repository}: three copies of one history, a larger one that
    cannot finish within a second, and a directory that is no repository."""
    root = tmp_path_factory.mktemp("histories")
    first = root / SHARED[0]
    first.mkdir()
    git(first, "init", "-q", "-b", "main")
    build_history(first)
    for name in SHARED[1:]:
        subprocess.run(["git", "clone", "-q", str(first), str(root / name)], check=True)
    fast_history(root / "slow", 3000)
    (root / "broken").mkdir()
    (root / "broken" / "README").write_text("not a repository\n")
    return {name: root / name for name in (*SHARED, "slow", "broken")}


@pytest.fixture(scope="module")
def alone(histories, tmp_path_factory):
    """{name: the report record of `varnel analyze` on it alone}, for the shared histories."""
    out = {}
    for name in SHARED:
        workspace = tmp_path_factory.mktemp("alone") / name
        done = varnel("analyze", str(histories[name]), "--workspace", str(workspace), "--quiet", "--format", "json")
        assert done.returncode == 0, done.stderr
        out[name] = workspace
    return out


def fleet_file(path: Path, histories: dict, extra: str = "", **tables) -> Path:
    lines = [extra]
    for name in (*SHARED, "broken", "slow"):
        lines += ["[[repo]]", f'path = "{histories[name]}"']
        lines += ["timeout = 1"] if name == "slow" else []
    path.write_text("\n".join(lines) + "\n")
    return path


def essence(workspace: Path) -> dict:
    """What a run found, without when it ran: the report record's findings and the judged signals."""
    record = json.loads((workspace / "phase5" / "report.json").read_text())
    signals = {p.name: p.read_bytes() for p in sorted((workspace / "phase2").glob("*.json"))}
    advisory = record["advisory"] or {}
    return {"level": record["level"], "findings": record["findings"], "departures": record["departures"],
            "second_look": record["second_look"], "commits": record["commits"], "signals": signals,
            "changes": advisory.get("changes"), "knowledge": (workspace / "phase4" / "phase4_summary.json").is_file()}


def patterns(database: Path, scope: str) -> list[tuple]:
    store = SQLiteKnowledgeStore(database)
    try:
        return sorted((p["fingerprint"], p["occurrence_count"], p["repo_count"])
                      for p in store.list_patterns(scope=scope))
    finally:
        store.close()


def rows(report: dict) -> dict:
    return {r["name"]: r for r in report["rows"]}


def assert_fleet_ran(directory: Path, alone: dict, report: dict) -> None:
    """The shared members as alone, the broken and slow ones recorded, the community patterns counted."""
    found = rows(report)
    assert {name: found[name]["status"] for name in found} == {
        **{name: "analysed" for name in SHARED}, "broken": "failed", "slow": "timeout"}
    assert "not a git repository" in found["broken"]["cause"]
    assert "stopped after 1 second (" in found["slow"]["cause"]
    assert [r["name"] for r in report["rows"][:2]] == ["broken", "slow"]  # what failed first
    for name in SHARED:
        assert essence(directory / name) == essence(alone[name]), name
    own = patterns(alone[SHARED[0]] / KNOWLEDGE, "local")
    assert own, "the shared history learns patterns"
    community = [(fp, occurrences // 3, count) for fp, occurrences, count in patterns(directory / "knowledge.db",
                                                                                      "community")]
    assert community == [(fp, occurrences, 3) for fp, occurrences, _ in own]
    assert [p["repo_count"] for p in report["community_patterns"]] == [3] * len(own)
    for name in SHARED:
        assert patterns(directory / name / KNOWLEDGE, "local") == own  # learned as alone
        assert [c for _, _, c in patterns(directory / name / KNOWLEDGE, "community")] == [3] * len(own)
    # The slow member's run was ended before it published: nothing half-written reads as results.
    assert not (directory / "slow" / "phase5").exists()


class TestFleetFile:
    @pytest.mark.parametrize("text, message", [
        ('[[repo]]\npath = "a"\nurl = "https://h/x.git"\n', "either path"),
        ("[[repo]]\nname = \"x\"\n", "not neither"),
        ('[[repo]]\npath = "a"\nwindow = 0\n', "window must be a whole number"),
        ('[[repo]]\npath = "a"\nwindw = 10\n', "unknown setting(s) windw"),
        ('[[repo]]\nurl = "ext::sh -c touch% /tmp/pwned"\n', "only https, ssh, file"),
        ('[[repo]]\nurl = "http://example.com/x.git"\n', "only https, ssh, file"),
        ('[[repo]]\nurl = "--upload-pack=touch /tmp/x"\n', "only https, ssh, file"),
        ('[[repo]]\npath = "a/x"\n[[repo]]\npath = "b/X"\n', "two repositories named x and X"),
        ('[[repo]]\npath = "a"\nname = "report.md"\n', "not a usable name"),
        ('[[repo]]\npath = "a"\n[[repo]]\npath = "./a"\nname = "again"\n', "are the same repository"),
        ('[[repo]]\npath = "a"\nname = "../escape"\n', "not a usable name"),
        ('[fleet]\nworkers = 0\n[[repo]]\npath = "a"\n', "workers must be a whole number"),
        ('[fleet]\nthreads = 2\n[[repo]]\npath = "a"\n', "unknown setting(s) threads"),
        ("[fleet]\nworkers = 2\n", "no repositories"),
        ("[[repo]\n", "Expected"),
    ])
    def test_a_wrong_fleet_file_is_refused_before_anything_runs(self, tmp_path, text, message):
        fleet = tmp_path / "fleet.toml"
        fleet.write_text(text)
        done = varnel("fleet", "run", str(fleet))
        assert done.returncode == 2 and message in done.stderr, done.stderr
        assert done.stderr.count("\n") == 1 and not (tmp_path / "fleet.varnel").exists()

    def test_settings_are_written_for_a_member_as_they_were_given(self, tmp_path):
        config = Config(scope="caf\u00e9 \"q\" \x7f", quiet_metrics=("git/a\\b",), significance_threshold=2.5,
                        keep_unrelated_histories=True, window=30)
        (tmp_path / "s.toml").write_text(settings_text(config))
        assert settings_file(tmp_path / "s.toml") == config

    def test_a_url_that_cannot_be_cloned_is_reported_without_its_credentials(self, tmp_path):
        fleet = tmp_path / "fleet.toml"
        fleet.write_text('[[repo]]\nurl = "https://bot:s3cret@127.0.0.1:9/team/api.git"\n')
        done = varnel("fleet", "run", str(fleet), "--format", "json")
        assert done.returncode == 0, done.stderr
        (row,) = json.loads(done.stdout)["rows"]
        assert (row["name"], row["status"], row["source"]) == ("api", "failed", "https://127.0.0.1:9/team/api.git")
        assert row["cause"].startswith("cannot clone or fetch https://127.0.0.1:9/team/api.git: ")
        assert "s3cret" not in done.stdout + done.stderr + (tmp_path / "fleet.varnel" / "report.md").read_text()

    def test_a_directory_of_other_files_is_never_taken_for_the_fleets(self, tmp_path):
        fleet = tmp_path / "fleet.toml"
        fleet.write_text('[[repo]]\npath = "a"\n')
        (tmp_path / "src").mkdir()
        (tmp_path / "src" / "report.md").write_text("mine\n")
        done = varnel("fleet", "run", str(fleet), "--dir", str(tmp_path / "src"))
        assert done.returncode == 2 and "no .varnel-fleet marker" in done.stderr
        assert (tmp_path / "src" / "report.md").read_text() == "mine\n"

    def test_repository_text_in_the_report_is_inert(self, tmp_path):
        fleet = tmp_path / "fleet.toml"
        fleet.write_text('[[repo]]\npath = "gone/[x](http://e.com) <b>@team"\nname = "gone"\n')
        assert varnel("fleet", "run", str(fleet), "--quiet").returncode == 0
        shown = (tmp_path / "fleet.varnel" / "report.md").read_text()
        assert "| gone | failed: " in shown and "\\[x\\](http" in shown and "<b>" not in shown
        assert "@team" not in shown
        assert "&lt;b&gt;" in (tmp_path / "fleet.varnel" / "report.html").read_text()

    def test_status_before_any_run_says_so(self, tmp_path):
        fleet = tmp_path / "fleet.toml"
        fleet.write_text('[[repo]]\npath = "a"\n')
        done = varnel("fleet", "status", str(fleet))
        assert done.returncode == 2 and "no fleet report" in done.stderr


def test_a_fleet_on_the_local_pool(tmp_path, histories, alone):
    fleet = fleet_file(tmp_path / "fleet.toml", histories, "[fleet]\nworkers = 2\n")
    done = varnel("fleet", "run", str(fleet), "--format", "json")
    assert done.returncode == 0, done.stderr
    directory = tmp_path / "fleet.varnel"
    report = json.loads(done.stdout)
    assert report == json.loads((directory / "report.json").read_text())
    assert_fleet_ran(directory, alone, report)
    assert "[5/5]" in done.stderr  # a line per member as it finishes
    status = varnel("fleet", "status", str(fleet))
    assert status.returncode == 0 and status.stdout == (directory / "report.md").read_text()
    assert "| broken | failed: " in status.stdout and "## Community patterns" in status.stdout
    assert "<table>" in (directory / "report.html").read_text()

    # The next run reads the fleet's records: each advisory matches the community patterns, counted.
    again = varnel("fleet", "run", str(fleet), "--quiet", "--format", "json")
    assert again.returncode == 0, again.stderr
    for name in SHARED:
        advisory = json.loads((directory / name / "phase5" / "report.json").read_text())["advisory"] or {}
        counts = {m["repo_count"] for m in advisory.get("pattern_matches") or []}
        assert 3 in counts, name
        assert json.loads((directory / name / "fleet-record.json").read_text())["repositories"] == 3
    # --fail-on looks at the members' levels; a member's failure never makes the run fail.
    worst = max((r["level"] for r in json.loads(again.stdout)["rows"] if r["level"]),
                key=["all_clear", "watch", "review", "action_needed"].index)
    gated = varnel("fleet", "run", str(fleet), "--quiet", "--fail-on", "watch")
    assert gated.returncode == (0 if worst == "all_clear" else 1)


def _processes() -> dict[int, tuple[int, str]]:
    """{pid: (parent pid, command line)} of every process."""
    out = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            out[int(entry.name)] = (parent, cmdline)
    return out


def _descends(pid: int, ancestor: int, table: dict) -> bool:
    while pid in table and pid > 1:
        if pid == ancestor:
            return True
        pid = table[pid][0]
    return False


def _kill_member_once(workspaces: list[Path], under: int | None = None, seconds: float = 120) -> dict:
    """Kills the first analysis of one of `workspaces` seen running: that
    process, or, with `under`, the whole process group of `under` (a worker)
    when the analysis runs below it. Says which workspace's it was."""
    killed = {}

    def watch():
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            table = _processes()
            for pid, (_, cmdline) in table.items():
                for workspace in workspaces:
                    if "varnel.fleet.member" in cmdline and f"--workspace {workspace} " in cmdline \
                            and (under is None or _descends(pid, under, table)):
                        time.sleep(0.3)  # mid-job: past its start
                        try:
                            os.killpg(under, signal.SIGKILL) if under is not None else os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            continue  # it finished meanwhile: wait for another
                        killed["workspace"] = workspace
                        return
            time.sleep(0.02)

    killed["thread"] = threading.Thread(target=watch, daemon=True)
    killed["thread"].start()
    return killed


def test_a_member_whose_process_is_killed_mid_job_is_run_again(tmp_path, histories, alone):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text("[fleet]\nworkers = 1\n" + "".join(f'[[repo]]\npath = "{histories[n]}"\n' for n in SHARED))
    killed = _kill_member_once([tmp_path / "fleet.varnel" / "beta"])
    done = varnel("fleet", "run", str(fleet), "--format", "json")
    killed["thread"].join()
    assert done.returncode == 0 and "workspace" in killed, done.stderr
    found = rows(json.loads(done.stdout))
    assert (found["beta"]["status"], found["beta"]["attempts"]) == ("analysed", 2)
    for name in SHARED:
        assert essence(tmp_path / "fleet.varnel" / name) == essence(alone[name])


def test_an_interrupted_fleet_ends_every_analysis_it_started(tmp_path, histories):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text("[fleet]\nworkers = 2\n" + f'[[repo]]\npath = "{histories["slow"]}"\n'
                     + "".join(f'[[repo]]\npath = "{histories[n]}"\n' for n in SHARED))

    def ours() -> list[str]:
        return [c for _, c in _processes().values() if "varnel.fleet.member" in c and str(tmp_path) in c]

    process = subprocess.Popen([sys.executable, "-m", "varnel", "fleet", "run", str(fleet)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not ours():
        time.sleep(0.05)
    assert ours(), "the fleet started its analyses"
    interrupted = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    # The slow history alone takes far longer: the fleet did not wait for its jobs.
    assert time.monotonic() - interrupted < 8
    assert process.returncode == 130 and "interrupted" in stderr, stderr
    assert not ours()


def test_a_member_given_by_url_is_cloned_then_fetched(tmp_path, histories, alone):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(f'[[repo]]\nurl = "file://{histories["alpha"]}"\n')
    assert varnel("fleet", "run", str(fleet), "--quiet").returncode == 0
    directory = tmp_path / "fleet.varnel"
    assert (directory / ".clones" / "alpha.git" / "HEAD").is_file()
    assert essence(directory / "alpha") == essence(alone["alpha"])
    done = varnel("fleet", "run", str(fleet), "--quiet", "--format", "json")
    assert done.returncode == 0 and rows(json.loads(done.stdout))["alpha"]["status"] == "analysed"


class TestPooledTrackRecord:
    RULE = {"metric": "files_touched", "direction": "up", "threshold": 3.0}

    def record(self, flagged, hits, closed, positives, top=None, precision=None):
        held = None if top is None else {"commits": closed, "positives": positives, "top": top,
                                         "precision": precision, "base_rate": positives / closed, "auc": 0.7,
                                         "lift": precision * closed / positives}
        return {"labels": {"szz": {"closed": closed, "positives": positives}}, "ranking": {"held_out": held},
                "rules": [{**self.RULE, "labels": {"szz": {"flagged": flagged, "hits": hits}}}]}

    def test_counts_are_pooled_and_a_young_repository_says_so(self):
        from varnel.worth.pooled import pool

        pooled = pool([self.record(20, 8, 400, 40, top=20, precision=0.4),
                       self.record(30, 9, 600, 60, top=30, precision=0.3), self.record(0, 0, 10, 0)])
        rule = pooled["rules"][0]
        assert (rule["flagged"], rule["hits"], rule["repositories"]) == (50, 17, 3)
        assert rule["lift"] == round(round(17 / 50, 6) / round(100 / 1010, 6), 6)
        assert (pooled["ranking"]["repositories"], pooled["ranking"]["top"], pooled["ranking"]["hits"]) == (2, 50, 17)
        young = self.record(2, 0, 10, 1)
        said = attention.track_record(young, "git", "files_touched", "up", 3.0, pooled)
        assert said.startswith("across 3 repositories of this fleet, commits flagged like this were later blamed "
                               "for bugs 3.4x as often")
        assert attention.track_record(young, "git", "files_touched", "up", 3.0) == "too little history to tell"

    def test_a_young_repositorys_second_look_raises_the_level_only_on_a_pooled_lift_of_two(self):
        from varnel.worth.assess import Worth
        from varnel.worth.pooled import pool
        from varnel.worth.ranking import Ranking

        unmeasured = Ranking(model=None, source="prior", trained_on=0, held_out=None, threshold=0.5)
        strong = pool([self.record(20, 8, 400, 40, top=40, precision=0.5)])  # five times the base rate
        weak = pool([self.record(20, 8, 400, 40, top=40, precision=0.15)])  # 1.5 times
        assert Worth({}, {}, unmeasured, {}, strong).proven
        assert not Worth({}, {}, unmeasured, {}, weak).proven
        assert not Worth({}, {}, unmeasured, {}, None).proven


@pytest.fixture
def cluster(tmp_path):
    """A Dask scheduler and two workers on loopback, each a process (group) of its own."""
    pytest.importorskip("distributed")
    dask = shutil.which("dask", path=sysconfig.get_path("scripts")) or shutil.which("dask")
    assert dask, "the dask command comes with distributed"
    scheduler_file = tmp_path / "scheduler.json"
    started = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(scheduler_file)], start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    deadline = time.monotonic() + 60
    while not scheduler_file.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    address = json.loads(scheduler_file.read_text())["address"]
    workers = [subprocess.Popen([dask, "worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                                 "--no-dashboard", "--host", "127.0.0.1"], start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
    started += workers
    from distributed import Client

    with Client(address, timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
    yield address, workers
    for process in started:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def test_a_fleet_on_a_dask_cluster_survives_a_worker_killed_mid_job(tmp_path, histories, alone, cluster):
    address, workers = cluster
    fleet = fleet_file(tmp_path / "fleet.toml", histories, "[fleet]\nretries = 0\n")
    # Whichever member the first worker takes, its worker dies under it: the job runs on the other.
    directory = tmp_path / "fleet.varnel"
    killed = _kill_member_once([directory / name for name in (*SHARED, "slow", "broken")], under=workers[0].pid)
    done = varnel("fleet", "run", str(fleet), "--scheduler", address, "--format", "json")
    killed["thread"].join()
    assert done.returncode == 0, done.stderr
    assert "workspace" in killed, "a worker was killed mid-job"
    report = json.loads(done.stdout)
    assert report["executor"] == f"on the Dask cluster at {address}"
    assert_fleet_ran(directory, alone, report)
