import os

import pytest
import yaml

from tidewall.core.ConfigAdaptor import ConfigAdaptor, ConfigError
from tidewall.lib.aws_cred import AwsClientManager

VPC = "vpc-0123456789abcdef0"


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

    @pytest.mark.parametrize("content, match", [("- a\n- b\n", "mapping"), ("a: [1,\n", "not valid YAML")])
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
