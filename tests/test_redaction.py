"""Nothing secret and no raw control character reaches a console line, a log, an error text or a traceback:
the redaction filter, request errors without query strings, the end of the controller session, and the
command line's output with -v and -vv."""

import io
import logging
import socket

import pytest
import requests
import yaml

from tidewall import cli, runner
from tidewall.core import redact
from tidewall.core.Globals import Globals
from tidewall.lib.corvane_backend import _send_corvane_api, endSession, getCid, guard_requests

pytestmark = pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")

CID = "3f9a0c1e77b2d54e8a6b0c91"


@pytest.fixture(autouse=True)
def no_secrets():
    redact.forget_secrets()
    yield
    redact.forget_secrets()
    Globals.reset()


def closed_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"https://127.0.0.1:{port}/v2/api"


class TestRedact:
    @pytest.mark.parametrize(
        "text",
        [
            f"GET https://10.1.2.3/v2/api?CID={CID}&action=get_gateway_info&gateway_name=gw",
            f"body: b'CID={CID}&action=enable_snat'",
            f'{{"return": true, "CID": "{CID}", "action": "login"}}',
            f"{{'CID': '{CID}', 'action': 'list_accounts'}}",
            f"[('CID', '{CID}'), ('action', 'x')]",
        ],
        ids=["url", "form", "json", "dict-repr", "pairs"],
    )
    def test_cid_values_in_every_form(self, text):
        out = redact.redact(text)
        assert CID not in out and "***" in out
        assert "action" in out  # only the value goes

    @pytest.mark.parametrize(
        "text, secret",
        [
            ("{'X-Amz-Security-Token': b'FQoGZXIvYXdzEJr//////////wEaDNm', 'Host': 'h'}", "FQoGZXIvYXdzEJr"),
            ("x-amz-date:20240101T000000Z\nx-amz-security-token:FQoGZXIvYXdzEJr\n", "FQoGZXIvYXdzEJr"),
            ("https://b.s3/k?X-Amz-Security-Token=FQoGZXIvYXdzEJr&X-Amz-Signature=ab12", "FQoGZXIvYXdzEJr"),
            ("username=admin&password=Tr0ub4dor%263", "Tr0ub4dor"),
            ('{"SecretAccessKey": "wJalrXUtnFEMI/K7MDENG", "SessionToken": "IQoJb3JpZ2lu"}', "wJalrXUtnFEMI"),
        ],
        ids=["header-dict", "canonical-request", "presigned-url", "form-password", "sts-json"],
    )
    def test_aws_and_password_fields(self, text, secret):
        assert secret not in redact.redact(text)

    def test_registered_secrets_anywhere_and_short_values_ignored(self):
        redact.add_secret("hunter2-but-longer")
        redact.add_secret("ab")
        out = redact.redact("the password hunter2-but-longer was wrong; ab stays")
        assert out == "the password *** was wrong; ab stays"

    def test_query_strings_are_stripped(self):
        text = (
            "HTTPSConnectionPool(host='127.0.0.1', port=9): Max retries exceeded with url: "
            f"/v2/api?CID={CID}&action=get_gateway_info (Caused by NewConnectionError('refused'))"
        )
        out = redact.strip_query(text)
        assert "url: /v2/api (Caused by" in out and CID not in out
        assert redact.strip_query(f"see https://h/v2/api?CID={CID} now") == "see https://h/v2/api now"

    def test_control_characters_are_escaped(self):
        text = "gw\x1b[31m\r\n12:00:00 INFO  forged line\u202e\x00"
        assert redact.escape_controls(text) == "gw\\x1b[31m\\r\\n12:00:00 INFO  forged line\\u202e\\x00"
        assert redact.escape_controls("a\nb\x1b", keep_newlines=True) == "a\nb\\x1b"


class TestFilter:
    def log(self, *args, exc_info=None):
        stream = io.StringIO()
        handler = redact.install_redaction(logging.StreamHandler(stream))
        redact.install_redaction(handler)  # once is enough
        seen = []
        other = logging.Handler()
        other.emit = seen.append
        logger = logging.getLogger("tidewall.test.redaction")
        logger.addHandler(handler)
        logger.addHandler(other)
        logger.propagate = False
        try:
            logger.error(*args, exc_info=exc_info)
        finally:
            logger.removeHandler(handler)
            logger.removeHandler(other)
            logger.propagate = True
        # Other handlers get the record as it was logged.
        assert seen[0].args == args[1:] and seen[0].msg == args[0]
        return stream.getvalue()

    def test_one_record_is_one_clean_line(self):
        redact.add_secret(CID)
        out = self.log("  Returned: %s  Result: %s", True, f"gw\x1b[2J\n00:00:00 INFO  {CID} forged")
        assert out.count("\n") == 1 and "\x1b" not in out and CID not in out
        assert "\\x1b[2J\\n00:00:00 INFO  *** forged" in out

    def test_tracebacks_keep_their_lines_and_lose_their_secrets(self):
        try:
            raise requests.ConnectionError(f"Max retries exceeded with url: /v2/api?CID={CID}&a=b\x1b[0m")
        except requests.ConnectionError as e:
            out = self.log("failed: %s", e, exc_info=e)
        assert "Traceback (most recent call last)" in out and out.count("\n") > 3
        assert CID not in out and "\x1b" not in out


class TestControllerRequests:
    def test_a_get_of_the_spoke_module_that_cannot_connect_names_no_query(self):
        spoke = pytest.importorskip("tidewall.lib.spoke")
        guard_requests(spoke)
        guard_requests(spoke)  # idempotent
        Globals.dry_run = False
        with pytest.raises(requests.ConnectionError) as err:
            spoke.changeSpokeSize(CID, closed_url(), "egress-spoke", "t3.small")
        assert CID not in str(err.value) and "?" not in str(err.value)
        assert err.value.__suppress_context__

    def test_send_corvane_api_get_names_no_query(self):
        with pytest.raises(requests.ConnectionError) as err:
            _send_corvane_api(api_endpoint_url=closed_url(), request_method="GET", payload={"CID": CID})
        assert CID not in str(err.value)

    def test_login_registers_password_and_cid_and_the_session_is_ended(
        self, controller, controller_credentials
    ):
        user, password = controller_credentials
        _version, cid = getCid(controller.address, user, password)
        assert redact.redact(f"{password} {cid}") == "*** ***"
        assert endSession(controller.address, cid) is True
        reply = requests.post(controller.url, data={"CID": cid, "action": "list_accounts"}, verify=False)
        assert reply.json()["return"] is False  # the CID opens nothing any more

    def test_a_controller_without_logout_or_unreachable_is_no_error(
        self, controller, controller_credentials, monkeypatch
    ):
        _version, cid = getCid(controller.address, *controller_credentials)
        from tidewall.sandbox.controller.api import ControllerApi

        actions = {k: v for k, v in ControllerApi.ACTIONS.items() if k != "logout"}
        monkeypatch.setattr(ControllerApi, "ACTIONS", actions)
        assert endSession(controller.address, cid) is False
        assert endSession(closed_url().split("/")[2], cid) is False
        assert endSession(controller.address, None) is False

    def test_the_runner_ends_the_session_after_a_command(
        self, controller, controller_credentials, monkeypatch
    ):
        _version, cid = getCid(controller.address, *controller_credentials)
        Globals.CID, Globals.controller_ip = cid, controller.address
        runner.end_controller_session()
        assert Globals.CID is None
        assert controller.requests[-1].action == "logout"


class TestCommandLine:
    @pytest.fixture
    def config(self, tmp_path, monkeypatch):
        from moto.server import ThreadedMotoServer

        server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        server.start()
        host, port = server.get_host_and_port()
        endpoint = f"http://{host}:{port}"
        import boto3

        boto3.client(
            "s3",
            region_name="us-east-1",
            endpoint_url=endpoint,
            aws_access_key_id="AKIAIOSFODNN7EXAMPLE",
            aws_secret_access_key="x",
            aws_session_token="y",
        ).create_bucket(Bucket="redaction-bucket")
        vpc_id = boto3.client(
            "ec2",
            region_name="us-east-1",
            endpoint_url=endpoint,
            aws_access_key_id="AKIAIOSFODNN7EXAMPLE",
            aws_secret_access_key="x",
        ).create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"]
        monkeypatch.setenv("TIDEWALL_REDACTION_PW", "never-shown-pw-41")
        data = {
            "controller_ip": "127.0.0.1:9",
            "controller_user": "admin",
            "controller_password_env": "TIDEWALL_REDACTION_PW",
            "aws_account_name": "acct",
            "region": "us-east-1",
            "vpc_id": vpc_id,
            "s3_bucket": "redaction-bucket",
            "backup_root": str(tmp_path / "backups"),
            "spoke_gw_name": "egress-spoke",
            "aws": {
                "access_key_id": "AKIAIOSFODNN7EXAMPLE",
                "secret_access_key": "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY",
                "session_token": "IQoJb3JpZ2luX2VjEJr-session-token-value",
                "endpoint_url": endpoint,
            },
        }
        path = tmp_path / "config.yaml"
        path.write_text(yaml.safe_dump(data))
        yield str(path), data
        server.stop()
        logging.getLogger().handlers[:] = [
            h for h in logging.getLogger().handlers if not getattr(h, "_tidewall_console", False)
        ]

    @pytest.mark.parametrize("argv", [["-v", "status"], ["status", "-vv"], ["-v", "status", "-v"]])
    def test_status_with_v_and_vv_shows_no_secret(self, config, capsys, argv):
        path, data = config
        assert cli.main([*argv, "--config", path]) == 0
        out = capsys.readouterr()
        text = out.out + out.err
        for secret in (data["aws"]["secret_access_key"], data["aws"]["session_token"], "never-shown-pw-41"):
            assert secret not in text
        wire = "botocore" in out.err
        assert wire == (argv.count("-v") + 2 * argv.count("-vv") >= 2), out.err[-2000:]
        if wire:
            assert "x-amz-security-token" in out.err.lower()  # the header is there, its value is not

    def test_a_get_that_cannot_connect_shows_no_cid(self, config, capsys, monkeypatch):
        spoke = pytest.importorskip("tidewall.lib.spoke")
        path, _data = config

        class Migration:
            @classmethod
            def execute(cls, ca):
                Globals.CID, Globals.controller_ip = CID, closed_url().split("/")[2]
                spoke.changeSpokeSize(CID, closed_url(), "egress-spoke", "t3.small")

        monkeypatch.setattr(runner, "Manager", Migration)
        monkeypatch.setattr(runner, "check_vpc_ready", lambda ca, clients: None)
        for verbose in ([], ["-v"]):
            assert cli.main([*verbose, "execute", "--yes", "--config", path]) == 1
            err = capsys.readouterr().err
            assert "cannot reach 127.0.0.1" in err and CID not in err
            assert ("Traceback" in err) == bool(verbose)
