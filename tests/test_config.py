import os
import re
from pathlib import Path

import pytest
import yaml

from tidewall.core import ConfigAdaptor as config_reader
from tidewall.core.ConfigAdaptor import ConfigAdaptor, ConfigError
from tidewall.lib.aws_cred import AwsClientManager
from tidewall.lib.test import DEFAULT_SETTINGS as TEST_SETTINGS

VPC = "vpc-0123456789abcdef0"
CHECKOUT = Path(__file__).resolve().parent.parent
# A row of a reference table in docs/configuration.md: its first cell is the key, in backquotes.
_KEY_ROW = re.compile(r"\|\s*`([A-Za-z_][A-Za-z0-9_.]*)`\s*\|")


@pytest.fixture
def base(tmp_path):
    return {
        "controller_ip": "127.0.0.1:8443",
        "controller_user": "admin",
        "controller_password_env": "TIDEWALL_PASSWORD",
        "aws_account_name": "aws-dev",
        "region": "us-east-1",
        "vpc_id": VPC,
        "s3_bucket": "tidewall-backup",
        "backup_root": str(tmp_path / "backups"),
        "spoke_gw_name": "spoke-1",
    }


class TestForms:
    def test_yaml_file_and_mapping_read_alike(self, base, tmp_path):
        path = tmp_path / "config.yaml"
        path.write_text(yaml.safe_dump(base))
        from_file, from_map = ConfigAdaptor(str(path)), ConfigAdaptor(base)
        assert from_file.as_dict() == from_map.as_dict()
        assert ConfigAdaptor(path).vpc_id == VPC
        assert from_file.raw == base

    def test_adaptor_passes_through(self, base):
        ca = ConfigAdaptor(base)
        assert ConfigAdaptor(ca) is ca

    def test_defaults(self, base):
        ca = ConfigAdaptor(base)
        assert (ca.hs_mode, ca.tag_route_table, ca.enable_test) == (2, False, False)
        assert ca.spoke_gw_size is None and ca.spoke_gw_tag is None and ca.aws is None
        assert ca.backup_prefix == "tidewall-backups"
        del base["backup_root"]
        assert ConfigAdaptor(base).backup_root == os.path.expanduser("~/.tidewall/backups")

    def test_backup_descriptor(self, base, tmp_path):
        base["backup_prefix"] = "/team/backups/"
        des = ConfigAdaptor(base).backup_descriptor
        assert (des.bucket, des.prefix) == ("tidewall-backup", f"team/backups/aws-dev/{VPC}")
        expected = str(tmp_path / "backups" / "aws-dev" / VPC)
        assert des.local_path == expected and not os.path.exists(expected)
        assert des.getAbsolutePath() == expected and os.path.isdir(expected)

    def test_as_dict_can_hide_secrets(self, base):
        base["aws"] = {"access_key_id": "AKIA1", "secret_access_key": "s3cr3t", "session_token": "tok"}
        ca = ConfigAdaptor(base)
        assert ca.as_dict()["aws"]["secret_access_key"] == "s3cr3t"
        hidden = ca.as_dict(redact=True)["aws"]
        assert hidden["secret_access_key"] == hidden["session_token"] == "***"
        assert hidden["access_key_id"] == "AKIA1"


class TestWaitsAndRetries:
    def test_waits_default_and_partial_override(self, base):
        waits = ConfigAdaptor(base).waits
        assert waits["poll_interval"] == 5.0 and waits["time_scale"] == 1.0
        base["waits"] = {"timeout": 60, "time_scale": 0.01}
        waits = ConfigAdaptor(base).waits
        assert (waits["timeout"], waits["time_scale"], waits["not_found_grace"]) == (60.0, 0.01, 60.0)

    @pytest.mark.parametrize(
        "waits, field",
        [
            ({"timeout": 0}, "waits.timeout"),
            ({"poll_interval": True}, "waits.poll_interval"),
            ({"poll_interval": float("nan")}, "waits.poll_interval"),
            ({"poll_intervall": 5}, "waits.poll_intervall"),
            ({"poll_interval": 40}, "waits.max_poll_interval"),
            ("fast", "waits"),
        ],
    )
    def test_bad_waits(self, base, waits, field):
        base["waits"] = waits
        with pytest.raises(ConfigError) as e:
            ConfigAdaptor(base)
        assert e.value.field == field

    @pytest.mark.parametrize(
        "egress, expected",
        [
            (None, {"keep": True, "grace": 5.0}),
            ({"keep": False}, {"keep": False, "grace": 5.0}),
            ({"grace": 0}, {"keep": True, "grace": 0.0}),
            ({"keep": "no"}, "egress.keep"),
            ({"grace": -1}, "egress.grace"),
            ({"grace": True}, "egress.grace"),
            ({"kept": True}, "egress.kept"),
            ("on", "egress"),
        ],
    )
    def test_egress(self, base, egress, expected):
        if egress is not None:
            base["egress"] = egress
        if isinstance(expected, dict):
            assert ConfigAdaptor(base).egress == expected
            return
        with pytest.raises(ConfigError) as e:
            ConfigAdaptor(base)
        assert e.value.field == expected

    def test_retry_settings(self, base):
        base["aws"] = {"profile": "p"}
        aws = ConfigAdaptor(base).aws
        assert (aws["retry_mode"], aws["max_attempts"]) == ("adaptive", 10)
        base["aws"] = {"retry_mode": "legacy"}
        with pytest.raises(ConfigError, match="aws.retry_mode"):
            ConfigAdaptor(base)
        base["aws"] = {"max_attempts": 0}
        with pytest.raises(ConfigError, match="aws.max_attempts"):
            ConfigAdaptor(base)


class TestRefusals:
    @pytest.mark.parametrize(
        "field",
        [
            "controller_ip",
            "controller_user",
            "controller_password_env",
            "aws_account_name",
            "region",
            "vpc_id",
            "s3_bucket",
            "spoke_gw_name",
        ],
    )
    def test_missing_required_field(self, base, field):
        del base[field]
        with pytest.raises(ConfigError, match=f"'{field}' is required") as err:
            ConfigAdaptor(base)
        assert err.value.field == field

    @pytest.mark.parametrize(
        "field, value",
        [
            ("controller_ip", "https://10.0.0.1"),
            ("controller_ip", "10.0.0.1:99999"),
            ("controller_user", ""),
            ("controller_password_env", "MY-PASSWORD"),
            ("controller_password_env", "1PASS"),
            ("aws_account_name", "../etc"),
            ("aws_account_number", "1234"),
            ("region", "US East"),
            ("vpc_id", "vpc-xyz"),
            ("vpc_id", "subnet-0123456789abcdef0"),
            ("vpc_id", 12),
            ("s3_bucket", "Bad_Bucket"),
            ("backup_prefix", "a/../b"),
            ("spoke_gw_name", ["x"]),
            ("spoke_gw_size", ""),
            ("hs_mode", 3),
            ("hs_mode", "2"),
            ("hs_mode", True),
            ("enable_test", "yes"),
            ("enable_test", 1),
            ("tag_route_table", "true"),
            ("aws", "default"),
        ],
    )
    def test_malformed_field(self, base, field, value):
        base[field] = value
        with pytest.raises(ConfigError, match=f"'{field}'") as err:
            ConfigAdaptor(base)
        assert err.value.field == field

    def test_literal_password_is_refused(self, base):
        base["controller_password"] = "secret"
        with pytest.raises(ConfigError, match="controller_password_env") as err:
            ConfigAdaptor(base)
        assert "secret" not in str(err.value)

    def test_unknown_keys_are_named(self, base):
        base["regoin"] = "us-east-1"
        base["colour"] = "blue"
        with pytest.raises(ConfigError, match=r"'regoin' \(did you mean 'region'\?\).*'colour'"):
            ConfigAdaptor(base)

    @pytest.mark.parametrize(
        "aws, field",
        [
            ({"acess_key_id": "A"}, "aws.acess_key_id"),
            ({"access_key_id": "A"}, "aws.secret_access_key"),
            ({"secret_access_key": "S"}, "aws.access_key_id"),
            ({"session_token": "T"}, "aws.session_token"),
            ({"profile": "p", "access_key_id": "A", "secret_access_key": "S"}, "aws.profile"),
            ({"endpoint_url": "localhost:5000"}, "aws.endpoint_url"),
            ({"profile": 7}, "aws.profile"),
        ],
    )
    def test_malformed_aws_section(self, base, aws, field):
        base["aws"] = aws
        with pytest.raises(ConfigError, match=field.replace(".", r"\.")) as err:
            ConfigAdaptor(base)
        assert err.value.field == field

    def test_account_number_from_yaml_int(self, base):
        base["aws_account_number"] = 123456789012
        assert ConfigAdaptor(base).aws_account_number == "123456789012"

    @pytest.mark.parametrize(
        "content, match",
        [
            ("- a\n- b\n", "mapping"),
            ("a: [1,\n", "not valid YAML"),
            ("a: " + "[" * 100_000 + "]" * 100_000 + "\n", "nested too deeply"),
            ("a: b\n" + "#" * (2 << 20) + "\n", "larger than 1024 KiB"),
        ],
    )
    def test_bad_yaml_file(self, tmp_path, content, match):
        path = tmp_path / "c.yaml"
        path.write_text(content)
        with pytest.raises(ConfigError, match=match):
            ConfigAdaptor(str(path))

    def test_missing_file(self, tmp_path):
        with pytest.raises(ConfigError, match="not found"):
            ConfigAdaptor(str(tmp_path / "nope.yaml"))


class TestAwsClientManager:
    def test_region_endpoint_and_cache(self, base):
        base["aws"] = {
            "endpoint_url": "http://127.0.0.1:5999",
            "access_key_id": "A",
            "secret_access_key": "S",
        }
        mgr = AwsClientManager(base)
        ec2, cw, s3c = mgr.getEc2Client(), mgr.getCwClient(), mgr.getS3Client()
        for client in (ec2, cw, s3c):
            assert client.meta.region_name == "us-east-1"
            assert client.meta.endpoint_url == "http://127.0.0.1:5999"
        assert mgr.getEc2Client() is ec2 and mgr.getS3Client() is s3c
        assert mgr.session.get_credentials().access_key == "A"

    def test_default_chain_without_aws_section(self, base, monkeypatch):
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "FROMENV")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "x")
        mgr = AwsClientManager(ConfigAdaptor(base))
        assert mgr.session.get_credentials().access_key == "FROMENV"
        assert "amazonaws.com" in mgr.getEc2Client().meta.endpoint_url

    def test_unknown_profile_is_a_config_error(self, base, tmp_path, monkeypatch):
        monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "none"))
        monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))
        base["aws"] = {"profile": "no-such-profile"}
        with pytest.raises(ConfigError, match="aws.profile"):
            AwsClientManager(base)


class TestRetryAndEndpointPrecedence:
    """The tool's configuration wins; otherwise the environment, then the profile; then the defaults."""

    @pytest.fixture
    def outside(self, tmp_path, monkeypatch):
        for name in ("AWS_RETRY_MODE", "AWS_MAX_ATTEMPTS", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"):
            monkeypatch.delenv(name, raising=False)
        profile = tmp_path / "aws-config"
        profile.write_text("[profile p]\nretry_mode = legacy\nmax_attempts = 4\n")
        monkeypatch.setenv("AWS_CONFIG_FILE", str(profile))
        monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))
        return monkeypatch

    @pytest.mark.parametrize(
        "aws, env, expected",
        [
            ({}, {}, ("adaptive", 10)),
            ({}, {"AWS_RETRY_MODE": "standard", "AWS_MAX_ATTEMPTS": "3"}, ("standard", 3)),
            ({"profile": "p"}, {}, ("legacy", 4)),
            ({"profile": "p"}, {"AWS_MAX_ATTEMPTS": "6"}, ("legacy", 6)),
            (
                {"profile": "p", "retry_mode": "adaptive", "max_attempts": 2},
                {"AWS_RETRY_MODE": "standard"},
                ("adaptive", 2),
            ),
        ],
    )
    def test_retries(self, base, outside, aws, env, expected):
        for name, value in env.items():
            outside.setenv(name, value)
        base["aws"] = aws
        mgr = AwsClientManager(base)
        assert (mgr.retry_mode, mgr.max_attempts) == expected
        retries = mgr.getEc2Client().meta.config.retries
        assert (retries["mode"], retries["total_max_attempts"]) == expected

    @pytest.mark.parametrize(
        "aws, env, ec2, s3",
        [
            (
                {"endpoint_url": "http://all:1", "endpoint_urls": {"s3": "http://s3:2"}},
                {},
                "http://all:1",
                "http://s3:2",
            ),
            ({}, {"AWS_ENDPOINT_URL_S3": "http://s3:3"}, None, "http://s3:3"),
            (
                {"endpoint_urls": {"ec2": "http://ec2:4"}},
                {"AWS_ENDPOINT_URL": "http://env:5"},
                "http://ec2:4",
                "http://env:5",
            ),
            (
                {"endpoint_url": "http://all:1"},
                {"AWS_ENDPOINT_URL_S3": "http://s3:3"},
                "http://all:1",
                "http://all:1",
            ),
        ],
    )
    def test_endpoints(self, base, outside, aws, env, ec2, s3):
        for name, value in env.items():
            outside.setenv(name, value)
        base["aws"] = dict(aws, access_key_id="A", secret_access_key="S")
        mgr = AwsClientManager(base)
        assert mgr.getEc2Client().meta.endpoint_url == (ec2 or "https://ec2.us-east-1.amazonaws.com")
        s3c = mgr.getS3Client()
        assert (s3c.meta.endpoint_url, s3c.meta.config.s3["addressing_style"]) == (s3, "path")

    @pytest.mark.parametrize(
        "aws, field",
        [
            ({"endpoint_urls": {"s4": "http://x:1"}}, "aws.endpoint_urls.s4"),
            ({"endpoint_urls": {"s3": "s3.local"}}, "aws.endpoint_urls.s3"),
            ({"endpoint_urls": "http://x:1"}, "aws.endpoint_urls"),
        ],
    )
    def test_bad_endpoint_urls(self, base, aws, field):
        base["aws"] = aws
        with pytest.raises(ConfigError) as e:
            ConfigAdaptor(base)
        assert e.value.field == field

    def test_the_iam_policy_lets_s3_use_the_buckets_kms_key_and_nothing_else(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "docs", "iam-policy.json")) as f:
            statements = yaml.safe_load(f)["Statement"]
        (kms,) = [s for s in statements if any(a.startswith("kms:") for a in s["Action"])]
        assert sorted(kms["Action"]) == ["kms:Decrypt", "kms:GenerateDataKey"]
        assert kms["Resource"].startswith("arn:aws:kms:") and "*" not in kms["Resource"]
        assert kms["Condition"]["StringLike"]["kms:ViaService"] == "s3.*.amazonaws.com"


class TestExactChecksAndSecrets:
    @pytest.mark.parametrize(
        "field, value",
        [
            ("vpc_id", VPC + "\n"),
            ("region", "us-east-1\n"),
            ("s3_bucket", "tidewall-backup\n"),
            ("aws_account_name", "aws-dev\n"),
            ("controller_password_env", "TIDEWALL_PASSWORD\n"),
            ("journal_key_env", "TIDEWALL_KEY\n"),
            ("controller_ip", "127.0.0.1:8443\n"),
            ("aws_account_number", "123456789012\n"),
            ("region", "us-east-\u0661"),  # a digit of another script
            ("controller_user", "admin\x1b[2J"),
            ("spoke_gw_name", "spoke\n12:00:00 INFO  forged"),
            ("backup_prefix", "team\rbackups"),
        ],
    )
    def test_whole_values_only_and_no_control_characters(self, base, field, value):
        base[field] = value
        with pytest.raises(ConfigError) as err:
            ConfigAdaptor(base)
        assert err.value.field == field
        text = str(err.value)
        assert "\n" not in text and "\x1b" not in text and "\r" not in text

    @pytest.mark.parametrize(
        "aws, field",
        [
            (
                {"access_key_id": "AKIA1", "secret_access_key": ["wJalr-Secret-Value"]},
                "aws.secret_access_key",
            ),
            (
                {"access_key_id": "AKIA1", "secret_access_key": "wJalr-Secret-Value\n"},
                "aws.secret_access_key",
            ),
            (
                {"access_key_id": "AKIA1", "secret_access_key": "x", "session_token": 4242424242},
                "aws.session_token",
            ),
            ({"endpoint_url": "https://admin:wJalr-Secret-Value@s3.local:9000"}, "aws.endpoint_url"),
            ({"endpoint_url": "https://s3.local\n"}, "aws.endpoint_url"),
            ({"retry_mode": "wJalr-Secret-Value"}, "aws.retry_mode"),
            ("AKIA1:wJalr-Secret-Value", "aws"),
        ],
    )
    def test_aws_values_are_never_shown(self, base, aws, field):
        base["aws"] = aws
        with pytest.raises(ConfigError) as err:
            ConfigAdaptor(base)
        assert err.value.field == field
        for secret in ("wJalr-Secret-Value", "4242424242"):
            assert secret not in str(err.value)

    def test_credentials_in_a_controller_url_are_not_shown(self, base):
        base["controller_ip"] = "admin:Pa55-w0rd@10.0.0.1"
        with pytest.raises(ConfigError) as err:
            ConfigAdaptor(base)
        assert "Pa55-w0rd" not in str(err.value) and "***@10.0.0.1" in str(err.value)

    def test_a_yaml_error_shows_where_not_the_text_around_it(self, tmp_path):
        path = tmp_path / "config.yaml"
        path.write_text('aws:\n  secret_access_key: "wJalr-Secret-Value\n  other: [\n')
        with pytest.raises(ConfigError) as err:
            ConfigAdaptor(str(path))
        assert "wJalr-Secret-Value" not in str(err.value) and "line" in str(err.value)

    def test_configured_aws_secrets_are_masked_in_output(self, base):
        from tidewall.core import redact

        base["aws"] = {
            "access_key_id": "AKIA1",
            "secret_access_key": "wJalr-Secret-Value",
            "session_token": "IQoJ-tok",
        }
        ConfigAdaptor(base)
        assert redact.redact("key wJalr-Secret-Value token IQoJ-tok") == "key *** token ***"

    def test_the_backup_descriptor_carries_the_journal_owner(self, base):
        base["journal_key_env"] = "TIDEWALL_KEY"
        ca = ConfigAdaptor(base)
        context = ca.backup_descriptor.context
        assert context.owner() == {
            "account": "aws-dev",
            "vpc_id": VPC,
            "region": "us-east-1",
            "bucket": "tidewall-backup",
            "prefix": f"tidewall-backups/aws-dev/{VPC}",
        }
        assert (context.key_env, context.spoke_gw_name) == ("TIDEWALL_KEY", "spoke-1")
        # This machine's record of the journal sits next to the backup folder, never inside it.
        assert os.path.dirname(context.seen_path) == os.path.dirname(ca.backup_descriptor.local_path)


def documented_keys():
    lines = (CHECKOUT / "docs" / "configuration.md").read_text(encoding="utf-8").splitlines()
    return {m.group(1) for m in map(_KEY_ROW.match, lines) if m}


def reader_keys(monkeypatch):
    """Every key the reader accepts: its fields, and the keys of each mapping field that refuses unknown keys
    (found by handing each field an empty mapping and noting what `_reject_unknown` is told is known)."""
    sections = {}
    real = config_reader._reject_unknown

    def noting(mapping, known, prefix=""):
        sections[prefix] = list(known)
        return real(mapping, known, prefix)

    monkeypatch.setattr(config_reader, "_reject_unknown", noting)
    for name, (_required, _default, check) in config_reader._FIELDS.items():
        try:
            check(name, {})
        except ConfigError:
            pass
    keys = set(config_reader._FIELDS) | {f"input_test_config.{k}" for k in TEST_SETTINGS}
    return keys | {prefix + key for prefix, known in sections.items() if prefix for key in known}


class TestDocumentation:
    def test_documented_keys_and_the_readers_keys_match(self, monkeypatch):
        reader, documented = reader_keys(monkeypatch), documented_keys()
        assert {"waits.timeout", "aws.retry_mode", "input_test_config.expect_eip"} <= reader
        problems = [
            f"configuration key '{k}' is read by the configuration reader but has no row in docs/configuration.md"
            for k in sorted(reader - documented)
        ] + [
            f"configuration key '{k}' has a row in docs/configuration.md but the configuration reader does not "
            "know it"
            for k in sorted(documented - reader)
        ]
        assert not problems, "\n".join(problems)

    def test_the_example_configuration_is_accepted(self):
        ca = ConfigAdaptor(CHECKOUT / "docs" / "example-config.yaml")
        assert ca.vpc_id == "vpc-0123456789abcdef0" and ca.enable_test is True

    def test_every_docs_page_is_linked_from_the_readme_and_every_local_link_resolves(self):
        readme = CHECKOUT / "README.md"
        pages = [readme, *sorted((CHECKOUT / "docs").glob("*.md"))]
        linked = set(re.findall(r"\]\((docs/[^)#\s]+)", readme.read_text(encoding="utf-8")))
        problems = [f"{p.relative_to(CHECKOUT)} is not linked from README.md" for p in pages[1:]]
        problems = [p for p in problems if p.split(" ")[0] not in linked]
        for page in pages:
            for target, anchor in re.findall(
                r"\]\(([^)#\s:]*)(?:#([^)\s]*))?\)", page.read_text(encoding="utf-8")
            ):
                path = page.parent / target if target else page
                if not path.exists():
                    problems.append(f"{page.relative_to(CHECKOUT)} links to {target}, which does not exist")
                elif anchor and anchor not in anchors(path):
                    problems.append(
                        f"{page.relative_to(CHECKOUT)} links to {target}#{anchor}: no such heading"
                    )
        assert not problems, "\n".join(problems)


def anchors(path):
    """The anchors of a markdown page's headings, made as the usual renderers make them."""
    headings = re.findall(r"^#+ (.+)$", path.read_text(encoding="utf-8"), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}
